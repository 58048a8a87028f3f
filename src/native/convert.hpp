// Argument conversion on entry, and unpacking, with the interpreter's messages.
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <string>

#include "access.hpp"
#include "object.hpp"

namespace native {
namespace py = pybind11;

[[noreturn]] inline void argument_type_error(const char* name, const char* expected, py::handle got) {
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name, expected,
                 Py_TYPE(got.ptr())->tp_name);
    throw py::error_already_set();
}

// int parameter: an exact int is kept; any other number goes through int().
inline py::int_ to_int(py::handle v, const char* name) {
    if (PyLong_CheckExact(v.ptr())) return py::reinterpret_borrow<py::int_>(v);
    if (!PyNumber_Check(v.ptr())) argument_type_error(name, "int", v);
    PyObject* r = guard(PyNumber_Long, v.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::int_>(r);
}

inline long long to_long(py::handle v, const char* name) {
    py::int_ i = to_int(v, name);
    long long r = PyLong_AsLongLong(i.ptr());  // an int: no Python code runs
    if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
    return r;
}

// float parameter: the interpreter's float conversion of a number.
inline py::float_ to_float(py::handle v) {
    if (PyFloat_CheckExact(v.ptr())) return py::reinterpret_borrow<py::float_>(v);
    double d = guard(PyFloat_AsDouble, v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return py::float_(d);
}

inline double to_double(py::handle v) {
    double d = guard(PyFloat_AsDouble, v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
}

// bool parameter: the truth value.
inline bool to_bool(py::handle v) {
    int r = guard(PyObject_IsTrue, v.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

namespace detail {
template <class T>
bool exact(py::handle v);
template <>
inline bool exact<py::str>(py::handle v) {
    return PyUnicode_CheckExact(v.ptr());
}
template <>
inline bool exact<py::dict>(py::handle v) {
    return PyDict_CheckExact(v.ptr());
}
template <>
inline bool exact<py::list>(py::handle v) {
    return PyList_CheckExact(v.ptr());
}
template <>
inline bool exact<py::tuple>(py::handle v) {
    return PyTuple_CheckExact(v.ptr());
}
template <class T>
const char* type_name();
template <>
inline const char* type_name<py::str>() {
    return "str";
}
template <>
inline const char* type_name<py::dict>() {
    return "dict";
}
template <>
inline const char* type_name<py::list>() {
    return "list";
}
template <>
inline const char* type_name<py::tuple>() {
    return "tuple";
}
}  // namespace detail

// str, dict, list or tuple parameter: exactly that type, no subclass, no None.
template <class T>
T expect(py::handle v, const char* name) {
    if (!detail::exact<T>(v)) argument_type_error(name, detail::type_name<T>(), v);
    return py::reinterpret_borrow<T>(v);
}

// The same, with None admitted (returned as None).
template <class T>
py::object expect_optional(py::handle v, const char* name) {
    if (v.is_none()) return py::none();
    return expect<T>(v, name);
}

namespace detail {
enum class TooFew { Interpreter, NeedMore };

[[noreturn]] inline void too_few_values(TooFew wording, size_t expected, size_t got) {
    if (wording == TooFew::Interpreter)
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)", expected, got);
    else
        PyErr_Format(PyExc_ValueError, "need more than %zu value%s to unpack", got, got == 1 ? "" : "s");
    throw py::error_already_set();
}

template <size_t N>
std::array<Obj, N> unpack(py::handle value, TooFew wording) {
    std::array<Obj, N> out;
    PyObject* v = value.ptr();
    auto too_many = [] {
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zu)", N);
        throw py::error_already_set();
    };
    if (PyTuple_CheckExact(v) || PyList_CheckExact(v)) {  // read at once: no Python code runs until done
        const size_t n = static_cast<size_t>(PySequence_Fast_GET_SIZE(v));
        if (n < N) too_few_values(wording, N, n);
        if (n > N) too_many();
        PyObject** items = PySequence_Fast_ITEMS(v);
        for (size_t i = 0; i < N; ++i) out[i] = py::reinterpret_borrow<py::object>(items[i]);
        return out;
    }
    PyObject* it = guard(PyObject_GetIter, v);
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(v)->tp_name);
        }
        throw py::error_already_set();
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    for (size_t i = 0; i < N; ++i) {
        PyObject* item = guard(PyIter_Next, it);
        if (!item) {
            if (PyErr_Occurred()) throw py::error_already_set();
            too_few_values(wording, N, i);
        }
        out[i] = py::reinterpret_steal<py::object>(item);
    }
    PyObject* extra = guard(PyIter_Next, it);  // at most N + 1 items are fetched
    if (extra) {
        Py_DECREF(extra);
        too_many();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return out;
}
}  // namespace detail

// Unpacks an iterable into exactly N items, as `a, b = value` does.
template <size_t N>
std::array<Obj, N> unpack(py::handle value) {
    return detail::unpack<N>(value, detail::TooFew::Interpreter);
}

// As unpack, with the other wording for too few items: "need more than 1 value
// to unpack" (the count, and "s" unless it is 1).
template <size_t N>
std::array<Obj, N> unpack_need_more(py::handle value) {
    return detail::unpack<N>(value, detail::TooFew::NeedMore);
}

}  // namespace native
