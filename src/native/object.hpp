// Module code that reads like the Python it mirrors.
//
//   Obj x = torch.call("zeros"_n, n, d);              torch.zeros(n, d)
//   x.call("squeeze"_n, 1).call("permute"_n, order)   x.squeeze(1).permute(order)
//   self.attr("tokenizer"_n).attr("pad_id"_n)         self.tokenizer.pad_id
//   torch.call("sum"_n, x, "dim"_kw = 1)              torch.sum(x, dim=1)
//   (a - m) / (s + eps), a > b, -a, a % 2             the same operators, Python's results
//   x[tup(sl(), sl(0, None, 2))]                      x[:, 0::2]
//   x.set_item(k, v)                                  x[k] = v
//   if (a == b) ...                                   truth of the Python result
//
// Names are literals interned once each; calls go through vectorcall with a
// keyword-name tuple built once per call-site shape. Every C-API call here
// checks its error return.
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstring>
#include <limits>
#include <string>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>

#include "access.hpp"
#include "call.hpp"
#include "names.hpp"

namespace native {
namespace py = pybind11;

class Obj;

namespace detail {

// One argument on its way into a call: borrowed when it is already a Python
// object, owned when it was made from a C++ value.
class Arg {
public:
    Arg() = default;
    Arg(PyObject* p, bool owned) : p_(p), owned_(owned) {
        if (!p_) throw py::error_already_set();
    }
    Arg(Arg&& o) noexcept : p_(o.p_), owned_(o.owned_) { o.p_ = nullptr; }
    Arg(const Arg&) = delete;
    Arg& operator=(const Arg&) = delete;
    ~Arg() {
        if (owned_) Py_XDECREF(p_);
    }
    PyObject* get() const { return p_; }

private:
    PyObject* p_ = nullptr;
    bool owned_ = false;
};

template <class T>
inline constexpr bool is_text =
    std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> || std::is_same_v<T, const char*> ||
    std::is_same_v<T, char*> || (std::is_array_v<T> && std::is_same_v<std::remove_extent_t<T>, char>) ||
    (std::is_array_v<T> && std::is_same_v<std::remove_extent_t<T>, const char>);

template <class T>
struct is_name : std::false_type {};
template <Lit L>
struct is_name<Name<L>> : std::true_type {};

template <class T>
struct is_kw : std::false_type {};
template <Lit L, class T>
struct is_kw<Kw<L, T>> : std::true_type {};

template <class T>
using bare = std::remove_cvref_t<T>;

}  // namespace detail

// What a C++ value becomes in Python: handles and objects as they are; bool,
// integers, floating point numbers and text converted; None; a literal name
// as its interned string. A bare PyObject* is not accepted (it would be taken
// for a bool).
template <class T>
concept Pythonic =
    std::derived_from<detail::bare<T>, py::handle> || std::is_same_v<detail::bare<T>, bool> ||
    (std::is_integral_v<detail::bare<T>> && !std::is_same_v<detail::bare<T>, char>) ||
    std::is_floating_point_v<detail::bare<T>> || detail::is_text<std::remove_cvref_t<T>> ||
    detail::is_text<std::decay_t<T>> || std::is_same_v<detail::bare<T>, NoneType> || detail::is_name<detail::bare<T>>::value;

namespace detail {

template <class T>
[[gnu::always_inline]] inline Arg to_arg(const T& v) {
    using B = bare<T>;
    if constexpr (std::derived_from<B, py::handle>) {
        if (!v.ptr()) throw std::logic_error("native: a null object was passed to Python");
        return Arg(v.ptr(), false);
    } else if constexpr (std::is_same_v<B, bool>) {
        return Arg(v ? Py_True : Py_False, false);
    } else if constexpr (std::is_same_v<B, NoneType>) {
        return Arg(Py_None, false);
    } else if constexpr (is_name<B>::value) {
        return Arg(B::get(), false);
    } else if constexpr (std::is_integral_v<B> && std::is_signed_v<B>) {
        return Arg(PyLong_FromLongLong(static_cast<long long>(v)), true);
    } else if constexpr (std::is_integral_v<B>) {
        return Arg(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(v)), true);
    } else if constexpr (std::is_floating_point_v<B>) {
        return Arg(PyFloat_FromDouble(static_cast<double>(v)), true);
    } else {
        std::string_view s(v);
        return Arg(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())), true);
    }
}

template <class T>
[[gnu::always_inline]] inline Arg hold(const T& v) {
    if constexpr (is_kw<bare<T>>::value)
        return to_arg(v.value);
    else
        return to_arg(v);
}

// The keyword-name tuple of one call shape, built once.
template <class... A>
PyObject* kwnames() {
    constexpr size_t nk = (size_t{0} + ... + size_t{is_kw<bare<A>>::value});
    if constexpr (nk == 0) {
        return nullptr;
    } else {
        static constinit std::atomic<PyObject*> names{nullptr};
        return once(names, [] {
            PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(nk));
            if (!t) throw py::error_already_set();
            Py_ssize_t i = 0;
            auto put = [&](PyObject* n) {
                Py_INCREF(n);
                PyTuple_SET_ITEM(t, i++, n);  // a tuple this function just created
            };
            (
                [&] {
                    if constexpr (is_kw<bare<A>>::value) put(bare<A>::name());
                }(),
                ...);
            return t;
        });
    }
}

template <class... A>
constexpr bool keywords_last() {
    bool seen = false, ok = true;
    ((is_kw<bare<A>>::value ? (seen = true) : (ok = ok && !seen)), ...);
    return ok;
}

// Calls `callable(args...)`, or `self.name(args...)` when `self` is given.
template <class... A>
PyObject* vectorcall(PyObject* callable, PyObject* name, PyObject* self, const A&... args) {
    static_assert(keywords_last<A...>(), "keyword arguments come after the positional ones");
    constexpr size_t n = sizeof...(A);
    constexpr size_t nk = (size_t{0} + ... + size_t{is_kw<bare<A>>::value});
    std::array<Arg, n> held{hold(args)...};
    PyObject* items[n + 1];
    items[0] = self;
    for (size_t j = 0; j < n; ++j) items[j + 1] = held[j].get();
    const size_t npos = n - nk;
    PyObject* names = kwnames<A...>();
    if (name) return guard(PyObject_VectorcallMethod, name, +items, (npos + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, names);
    return guard(PyObject_Vectorcall, callable, items + 1, npos | PY_VECTORCALL_ARGUMENTS_OFFSET, names);
}

}  // namespace detail

template <class T>
concept Argument = Pythonic<T> || detail::is_kw<detail::bare<T>>::value;

// A Python object with Python's operators. Results of operations are Obj;
// `if (x)` and `!x` take the truth value as Python does.
class Obj : public py::object {
public:
    Obj() = default;
    Obj(const py::object& o) : py::object(o) {}                // NOLINT: every object is an Obj
    Obj(py::object&& o) noexcept : py::object(std::move(o)) {}  // NOLINT
    Obj(py::handle h) : py::object(py::reinterpret_borrow<py::object>(h)) {}  // NOLINT
    Obj(NoneType) : py::object(py::none()) {}                                 // NOLINT
    template <Lit L>
    Obj(Name<L>) : py::object(py::reinterpret_borrow<py::object>(Name<L>::get())) {}  // NOLINT
    Obj(const Obj&) = default;
    Obj(Obj&&) noexcept = default;
    // Assignment rebinds a named object; `x[k] = v` does not compile (use set_item).
    Obj& operator=(const Obj&) & = default;
    Obj& operator=(Obj&&) & noexcept = default;

    // A new reference from the C API; null raises the pending error.
    [[gnu::always_inline]] static Obj steal(PyObject* p) {
        if (!p) throw py::error_already_set();
        return Obj(py::reinterpret_steal<py::object>(p));
    }

    // self.name
    template <Lit L>
    Obj attr(Name<L>) const {
        return steal(guard(PyObject_GetAttr, ptr(), Name<L>::get()));
    }
    Obj attr(py::handle name) const { return steal(guard(PyObject_GetAttr, ptr(), name.ptr())); }
    // getattr(self, name, default)
    template <Lit L, Pythonic D>
    Obj attr_or(Name<L>, const D& dflt) const {
        PyObject* r = guard(PyObject_GetAttr, ptr(), Name<L>::get());
        if (r) return steal(r);
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        auto d = detail::to_arg(dflt);
        return Obj(py::handle(d.get()));
    }
    // self.name = value
    template <Lit L, Pythonic V>
    void set_attr(Name<L>, const V& value) const {
        auto v = detail::to_arg(value);
        if (guard(PyObject_SetAttr, ptr(), Name<L>::get(), v.get()) < 0) throw py::error_already_set();
    }
    // hasattr(self, name)
    template <Lit L>
    bool has_attr(Name<L>) const {
        PyObject* r = guard(PyObject_GetAttr, ptr(), Name<L>::get());
        if (r) {
            Py_DECREF(r);
            return true;
        }
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return false;
    }

    // self.name(args...)
    template <Lit L, Argument... A>
    Obj call(Name<L>, const A&... args) const {
        return steal(detail::vectorcall(nullptr, Name<L>::get(), ptr(), args...));
    }
    // self(args...)
    template <Argument... A>
    Obj operator()(const A&... args) const {
        return steal(detail::vectorcall(ptr(), nullptr, nullptr, args...));
    }

    // self[key]
    template <Pythonic K>
    Obj operator[](const K& key) const {
        auto k = detail::to_arg(key);
        return steal(guard(PyObject_GetItem, ptr(), k.get()));
    }
    // self[key] = value
    template <Pythonic K, Pythonic V>
    void set_item(const K& key, const V& value) const {
        auto k = detail::to_arg(key);
        auto v = detail::to_arg(value);
        if (guard(PyObject_SetItem, ptr(), k.get(), v.get()) < 0) throw py::error_already_set();
    }
    // del self[key]
    template <Pythonic K>
    void del_item(const K& key) const {
        auto k = detail::to_arg(key);
        if (guard(PyObject_DelItem, ptr(), k.get()) < 0) throw py::error_already_set();
    }
    // key in self
    template <Pythonic K>
    bool contains(const K& key) const {
        auto k = detail::to_arg(key);
        int r = guard(PySequence_Contains, ptr(), k.get());
        if (r < 0) throw py::error_already_set();
        return r == 1;
    }

    // bool(self)
    explicit operator bool() const {
        if (!ptr()) throw std::logic_error("native: the truth of an empty object was asked for");
        int r = guard(PyObject_IsTrue, ptr());
        if (r < 0) throw py::error_already_set();
        return r == 1;
    }
    // int(self) and float(self), as C++ numbers
    long long to_long() const {
        Obj i = steal(guard(PyNumber_Long, ptr()));
        long long r = guard(PyLong_AsLongLong, i.ptr());
        if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
        return r;
    }
    double to_double() const {
        double d = guard(PyFloat_AsDouble, ptr());
        if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        return d;
    }
    // operator.index(self) as a C++ number; out of range: OverflowError, or the bound and *overflow = +-1.
    long long to_index(int* overflow = nullptr) const {
        PyObject* p = ptr();
        Obj i;
        if (!PyLong_CheckExact(p)) {
            i = steal(guard(PyNumber_Index, p));
            p = i.ptr();  // an int: no Python code runs below
        }
        long long r;
        if (overflow) {
            r = PyLong_AsLongLongAndOverflow(p, overflow);
            using limits = std::numeric_limits<long long>;
            if (*overflow) return *overflow > 0 ? limits::max() : limits::min();
        } else {
            r = PyLong_AsLongLong(p);
        }
        if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
        return r;
    }

    Obj operator-() const { return steal(guard(PyNumber_Negative, ptr())); }
    Obj operator~() const { return steal(guard(PyNumber_Invert, ptr())); }

#define NATIVE_INPLACE(op, fn)                               \
    template <Pythonic T>                                    \
    Obj& operator op(const T& other)& {                      \
        auto o = detail::to_arg(other);                      \
        *this = steal(guard(fn, ptr(), o.get()));                   \
        return *this;                                        \
    }
    NATIVE_INPLACE(+=, PyNumber_InPlaceAdd)
    NATIVE_INPLACE(-=, PyNumber_InPlaceSubtract)
    NATIVE_INPLACE(*=, PyNumber_InPlaceMultiply)
    NATIVE_INPLACE(/=, PyNumber_InPlaceTrueDivide)
    NATIVE_INPLACE(|=, PyNumber_InPlaceOr)
    NATIVE_INPLACE(&=, PyNumber_InPlaceAnd)
#undef NATIVE_INPLACE

    // for (Obj item : self)
    class iterator {
    public:
        iterator() = default;
        explicit iterator(py::object it) : it_(std::move(it)) { ++*this; }
        iterator& operator++() {
            PyObject* next = guard(PyIter_Next, it_.ptr());
            if (!next && PyErr_Occurred()) throw py::error_already_set();
            value_ = py::reinterpret_steal<py::object>(next);
            return *this;
        }
        Obj operator*() const;
        bool operator!=(const iterator&) const { return value_.ptr() != nullptr; }
        bool operator==(const iterator& o) const { return !(*this != o); }

    private:
        py::object it_, value_;
    };
    iterator begin() const { return iterator(steal(guard(PyObject_GetIter, ptr()))); }
    iterator end() const { return iterator(); }
};

inline Obj Obj::iterator::operator*() const { return Obj(value_); }

// The result of a binary operator: at least one side is an Obj, the other may
// be any Python object or C++ value.
template <class A, class B>
concept Operands = Pythonic<A> && Pythonic<B> &&
                   (std::is_same_v<detail::bare<A>, Obj> || std::is_same_v<detail::bare<B>, Obj>);

namespace detail {
template <class A, class B>
Obj binary(PyObject* (*fn)(PyObject*, PyObject*), const A& a, const B& b) {
    auto x = to_arg(a);
    auto y = to_arg(b);
    return Obj::steal(guard(fn, x.get(), y.get()));
}
template <class A, class B>
Obj compare(const A& a, const B& b, int op) {
    auto x = to_arg(a);
    auto y = to_arg(b);
    return Obj::steal(guard(PyObject_RichCompare, x.get(), y.get(), op));
}
inline PyObject* power(PyObject* a, PyObject* b) { return PyNumber_Power(a, b, Py_None); }
}  // namespace detail

#define NATIVE_BINARY(op, fn)                   \
    template <class A, class B>                 \
        requires Operands<A, B>                 \
    Obj operator op(const A& a, const B& b) {   \
        return detail::binary(fn, a, b);        \
    }
NATIVE_BINARY(+, PyNumber_Add)
NATIVE_BINARY(-, PyNumber_Subtract)
NATIVE_BINARY(*, PyNumber_Multiply)
NATIVE_BINARY(/, PyNumber_TrueDivide)
NATIVE_BINARY(%, PyNumber_Remainder)
NATIVE_BINARY(|, PyNumber_Or)
NATIVE_BINARY(&, PyNumber_And)
NATIVE_BINARY(^, PyNumber_Xor)
#undef NATIVE_BINARY

#define NATIVE_COMPARE(op, code)                \
    template <class A, class B>                 \
        requires Operands<A, B>                 \
    Obj operator op(const A& a, const B& b) {   \
        return detail::compare(a, b, code);     \
    }
NATIVE_COMPARE(<, Py_LT)
NATIVE_COMPARE(<=, Py_LE)
NATIVE_COMPARE(>, Py_GT)
NATIVE_COMPARE(>=, Py_GE)
NATIVE_COMPARE(!=, Py_NE)
NATIVE_COMPARE(==, Py_EQ)
#undef NATIVE_COMPARE
// Exact match for two Obj, so that C++20 never picks pybind11's identity `handle == handle`.
inline Obj operator==(const Obj& a, const Obj& b) { return detail::compare(a, b, Py_EQ); }
inline Obj operator!=(const Obj& a, const Obj& b) { return detail::compare(a, b, Py_NE); }

// a // b, a ** b, a @ b
template <Pythonic A, Pythonic B>
Obj floordiv(const A& a, const B& b) {
    return detail::binary(PyNumber_FloorDivide, a, b);
}
template <Pythonic A, Pythonic B>
Obj pow(const A& a, const B& b) {
    return detail::binary(detail::power, a, b);
}
template <Pythonic A, Pythonic B>
Obj matmul(const A& a, const B& b) {
    return detail::binary(PyNumber_MatrixMultiply, a, b);
}

// a + b as sequences: a list takes only a list (no __radd__ of b, e.g. an array's, is tried).
template <Pythonic A, Pythonic B>
Obj concat(const A& a, const B& b) {
    return detail::binary(PySequence_Concat, a, b);
}

// A Python object made from a C++ value: obj(3), obj("text"), obj(2.5).
template <Pythonic T>
Obj obj(const T& v) {
    auto a = detail::to_arg(v);
    return Obj(py::handle(a.get()));
}

// (a, b, c)
template <Pythonic... A>
Obj tup(const A&... items) {
    Obj t = Obj::steal(PyTuple_New(static_cast<Py_ssize_t>(sizeof...(A))));
    Py_ssize_t i = 0;
    [[maybe_unused]] auto put = [&](detail::Arg a) {
        Py_INCREF(a.get());
        PyTuple_SET_ITEM(t.ptr(), i++, a.get());  // the tuple created above
    };
    (put(detail::to_arg(items)), ...);
    return t;
}

// [a, b, c]
template <Pythonic... A>
Obj list_of(const A&... items) {
    Obj l = Obj::steal(PyList_New(0));
    [[maybe_unused]] auto put = [&](detail::Arg a) {
        if (PyList_Append(l.ptr(), a.get()) < 0) throw py::error_already_set();
    };
    (put(detail::to_arg(items)), ...);
    return l;
}

// {"a": 1, "b": x} as dict_of("a"_kw = 1, "b"_kw = x); dict_of() is {}.
template <class... K>
    requires(detail::is_kw<detail::bare<K>>::value && ...)
Obj dict_of(const K&... entries) {
    Obj d = Obj::steal(PyDict_New());
    [[maybe_unused]] auto put = [&](PyObject* key, detail::Arg v) {
        if (guard(PyDict_SetItem, d.ptr(), key, v.get()) < 0) throw py::error_already_set();
    };
    (put(detail::bare<K>::name(), detail::to_arg(entries.value)), ...);
    return d;
}

// f(*args, **kwargs): args a tuple (or any iterable), kwargs a dict or None.
inline Obj apply(py::handle f, py::handle args, py::handle kwargs = py::handle()) {
    Obj t = PyTuple_CheckExact(args.ptr()) ? Obj(args) : Obj::steal(guard(PySequence_Tuple, args.ptr()));
    PyObject* k = kwargs && !kwargs.is_none() ? kwargs.ptr() : nullptr;
    if (k && !PyDict_Check(k)) {
        PyErr_Format(PyExc_TypeError, "argument after ** must be a mapping, not %.200s", Py_TYPE(k)->tp_name);
        throw py::error_already_set();
    }
    return Obj::steal(guard(PyObject_Call, f.ptr(), t.ptr(), k));
}

// slice(start, stop, step): sl() is `:`, sl(1, None, 2) is `1::2`.
template <Pythonic A = NoneType, Pythonic B = NoneType, Pythonic C = NoneType>
Obj sl(const A& start = None, const B& stop = None, const C& step = None) {
    auto a = detail::to_arg(start);
    auto b = detail::to_arg(stop);
    auto c = detail::to_arg(step);
    return Obj::steal(PySlice_New(a.get(), b.get(), c.get()));
}

// import name
inline Obj import(const char* name) { return Obj::steal(guard(PyImport_ImportModule, name)); }

// print(...) through the interpreter, so redirection and capture see it;
// print("text", x, "end"_kw = "") as in Python.
template <Argument... A>
void print(const A&... args) {
    static constinit std::atomic<PyObject*> fn{nullptr};
    PyObject* f = once(fn, [] { return import("builtins").attr("print"_n).release().ptr(); });
    Obj::steal(detail::vectorcall(f, nullptr, nullptr, args...));
}

// len(x)
inline Py_ssize_t len(py::handle x) {
    Py_ssize_t n = guard(PyObject_Length, x.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}

// str(x), repr(x)
inline Obj str(py::handle x) { return Obj::steal(guard(PyObject_Str, x.ptr())); }
inline Obj repr(py::handle x) { return Obj::steal(guard(PyObject_Repr, x.ptr())); }
// The name of type(x) as the interpreter's messages print it ('%.200s' of its tp_name: "numpy.dtype[float64]").
inline Obj type_name(py::handle x) {
    const char* name = Py_TYPE(x.ptr())->tp_name;
    return Obj::steal(PyUnicode_DecodeUTF8(name, static_cast<Py_ssize_t>(strnlen(name, 200)), "replace"));
}

// Binds a C++ function whose parameters are Obj to a parameter list: the
// arguments arrive by name, in the declared order.
template <class R, class... P>
Impl bind(R (*fn)(P...), size_t declared) {
    static_assert((std::is_same_v<detail::bare<P>, Obj> && ...), "method parameters are Obj");
    if (declared != sizeof...(P)) throw std::logic_error("native: a method's parameter list and its C++ function differ in length");
    return [fn](const Args& a) -> py::object {
        return [&]<size_t... I>(std::index_sequence<I...>) -> py::object {
            if constexpr (std::is_void_v<R>) {
                fn(Obj(a[I])...);
                return py::none();
            } else if constexpr (std::derived_from<R, py::handle>) {
                return fn(Obj(a[I])...);
            } else {
                return obj(fn(Obj(a[I])...));
            }
        }(std::index_sequence_for<P...>{});
    };
}

}  // namespace native
