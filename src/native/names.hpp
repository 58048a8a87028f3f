// Names as literals: "forward"_n is one interned Python string per literal,
// "dim"_kw = 1 a keyword argument, None the Python None.
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>

namespace native {

class Obj;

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
        static PyObject* p = intern(L.s);
        return p;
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
