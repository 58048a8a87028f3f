// Names as literals: "forward"_n is one interned Python string per literal,
// "dim"_kw = 1 a keyword argument, None the Python None; once(), the objects
// that the layer makes on first use.
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <atomic>
#include <cstddef>

namespace native {

class Obj;

// once(slot, make) is the object in `slot`, made by make() (a new reference)
// on first use and kept for the process. Module state made on first use goes
// through here, never into the initialiser of a function-local static: make()
// may run Python code (an import hook, a finaliser run by the garbage
// collector) and so let another thread take the GIL; that thread would then
// wait in the static's guard while holding the GIL the first one needs. Here
// nothing waits: each thread makes its own, the first one stored is kept and
// the others are released. `slot` is a static std::atomic initialised to null
// (constant initialisation: no guard).
template <class F>
PyObject* once(std::atomic<PyObject*>& slot, F make) {
    PyObject* kept = slot.load(std::memory_order_acquire);
    if (kept) return kept;
    PyObject* made = make();
    if (slot.compare_exchange_strong(kept, made, std::memory_order_acq_rel, std::memory_order_acquire)) return made;
    Py_DECREF(made);
    return kept;
}

// An interned string that lives as long as the process.
inline PyObject* intern(const char* s) {
    PyObject* r = PyUnicode_InternFromString(s);
    if (!r) throw pybind11::error_already_set();
    return r;
}

// A string literal as a template argument: one interned Python string per literal.
template <size_t N>
struct Lit {
    char s[N];
    constexpr Lit(const char (&v)[N]) { std::copy_n(v, N, s); }  // NOLINT: implicit from a literal
};

template <Lit L>
struct Name {
    static PyObject* get() {
        static constinit std::atomic<PyObject*> p{nullptr};
        return once(p, [] { return intern(L.s); });
    }
};

template <Lit L, class T>
struct Kw {
    T value;
    static PyObject* name() { return Name<L>::get(); }
};

template <Lit L>
struct KwName {
    template <class T>
    Kw<L, const T&> operator=(const T& v) const {  // NOLINT: `"dim"_kw = 1` builds a keyword argument
        return {v};
    }
};

// `None` in module code.
struct NoneType {};
inline constexpr NoneType None{};

inline namespace literals {
template <Lit L>
constexpr Name<L> operator""_n() {
    return {};
}
template <Lit L>
constexpr KwName<L> operator""_kw() {
    return {};
}
}  // namespace literals

}  // namespace native
