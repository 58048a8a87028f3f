// Report text: lines built the way `"prefix " + str(value) + ...` builds them.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "access.hpp"

namespace native {
namespace py = pybind11;

namespace detail {
// Appends the UTF-8 form of one part; false when a str has none (a lone surrogate).
inline bool utf8_part(std::string& out, const char* s) {
    out += s;
    return true;
}
inline bool utf8_part(std::string& out, const std::string& s) {
    out += s;
    return true;
}
inline bool utf8_part(std::string& out, py::handle h) {
    py::object s = steal(guard(PyObject_Str, h.ptr()));
    Py_ssize_t n = 0;
    const char* data = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (!data) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    out.append(data, static_cast<size_t>(n));
    return true;
}

inline PyObject* text_part(const char* s) { return PyUnicode_FromString(s); }
inline PyObject* text_part(const std::string& s) {
    return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}
inline PyObject* text_part(py::handle h) { return guard(PyObject_Str, h.ptr()); }

// The parts as str objects joined: the way for text that has no UTF-8 form.
template <class... A>
py::str joined(const A&... parts) {
    py::tuple items(sizeof...(A));
    Py_ssize_t i = 0;
    auto put = [&](PyObject* part) {
        if (!part) throw py::error_already_set();
        PyTuple_SET_ITEM(items.ptr(), i++, part);  // our own new tuple
    };
    (put(text_part(parts)), ...);
    PyObject* empty = PyUnicode_FromStringAndSize("", 0);
    if (!empty) throw py::error_already_set();
    PyObject* r = PyUnicode_Join(empty, items.ptr());
    Py_DECREF(empty);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(r);
}
}  // namespace detail

// str_cat("├── LR: ", lr, " steps") == "├── LR: " + str(lr) + " steps".
// C strings are UTF-8; Python objects go through the interpreter's str(). The
// line is assembled as UTF-8 and decoded once: no container and no str object
// per literal, which matters in per-epoch and per-batch reports.
template <class... A>
py::str str_cat(const A&... parts) {
    std::string out;
    out.reserve(64);
    if (!(detail::utf8_part(out, parts) && ...)) return detail::joined(parts...);
    PyObject* r = PyUnicode_DecodeUTF8(out.data(), static_cast<Py_ssize_t>(out.size()), nullptr);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(r);
}

// format(value, spec), as an f-string field `{value:spec}` formats it.
inline py::str format(py::handle value, py::handle spec) {
    PyObject* r = guard(PyObject_Format, value.ptr(), spec.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(r);
}
inline py::str format(py::handle value, const char* spec) { return format(value, py::str(spec)); }

}  // namespace native
