// Report text: lines built the way `"prefix " + str(value) + ...` builds them.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "access.hpp"

namespace native {
namespace py = pybind11;

namespace detail {
inline PyObject* text_part(const char* s) { return PyUnicode_FromString(s); }
inline PyObject* text_part(const std::string& s) {
    return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}
inline PyObject* text_part(py::handle h) { return guard(PyObject_Str, h.ptr()); }
}  // namespace detail

// str_cat("├── LR: ", lr, " steps") == "├── LR: " + str(lr) + " steps".
// C strings are UTF-8; Python objects go through the interpreter's str().
template <class... A>
py::str str_cat(const A&... parts) {
    py::tuple items(sizeof...(A));
    Py_ssize_t i = 0;
    auto put = [&](PyObject* part) {
        if (!part) throw py::error_already_set();
        PyTuple_SET_ITEM(items.ptr(), i++, part);  // our own new tuple
    };
    (put(detail::text_part(parts)), ...);
    PyObject* empty = PyUnicode_FromStringAndSize("", 0);
    if (!empty) throw py::error_already_set();
    PyObject* r = PyUnicode_Join(empty, items.ptr());
    Py_DECREF(empty);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(r);
}

// format(value, spec), as an f-string field `{value:spec}` formats it.
inline py::str format(py::handle value, const char* spec) {
    py::str s(spec);
    PyObject* r = guard(PyObject_Format, value.ptr(), s.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(r);
}

}  // namespace native
