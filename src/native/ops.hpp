// Checked predicates and lookups on plain handles, for the native layer and the
// few places that hold a py::handle (module code uses Obj's operators).
#pragma once

#include <pybind11/pybind11.h>

#include "access.hpp"
#include "call.hpp"

namespace native {
namespace py = pybind11;

// richcompare(a, b, Py_GT) is `a > b` itself (for tensors, an element-wise result).
inline py::object richcompare(py::handle a, py::handle b, int op) {
    return steal(guard(PyObject_RichCompare, a.ptr(), b.ptr(), op));
}

// compare(a, b, Py_GT) is `a > b` taken by its truth value.
inline bool compare(py::handle a, py::handle b, int op) {
    int r = guard(PyObject_RichCompareBool, a.ptr(), b.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// a == b, taken by its truth value; a text is compared as a str.
inline bool equals(py::handle a, py::handle b) { return compare(a, b, Py_EQ); }
inline bool equals(py::handle a, const char* text) { return compare(a, py::str(text), Py_EQ); }

// isinstance(obj, cls)
inline bool isinstance(py::handle obj, py::handle cls) {
    int r = guard(PyObject_IsInstance, obj.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Whether obj takes part in the number protocol (int(), float() or operator.index()).
inline bool is_number(py::handle obj) { return PyNumber_Check(obj.ptr()) == 1; }

// type(obj) is cls
inline bool is_type(py::handle obj, py::handle cls) {
    return Py_TYPE(obj.ptr()) == reinterpret_cast<PyTypeObject*>(cls.ptr());
}

inline bool truth(py::handle a) {
    int r = guard(PyObject_IsTrue, a.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// obj[key]: a missing key raises the container's own KeyError.
inline py::object item(py::handle obj, py::handle key) { return steal(guard(PyObject_GetItem, obj.ptr(), key.ptr())); }
inline py::object item(py::handle obj, const char* key) { return item(obj, py::str(key)); }

// obj[key] = value
inline void setitem(py::handle obj, py::handle key, py::handle value) {
    if (guard(PyObject_SetItem, obj.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// slice(start, stop, step); a null handle stands for None.
inline py::object slice(py::handle start, py::handle stop, py::handle step = py::handle()) {
    return steal(PySlice_New(start.ptr(), stop.ptr(), step.ptr()));
}

// d.update(mapping) for a dict d, as `{**d, **mapping}` merges: later keys keep
// the position of an equal earlier key and take its value.
inline void dict_update(py::handle d, py::handle mapping) {
    if (guard(PyDict_Update, d.ptr(), mapping.ptr()) < 0) throw py::error_already_set();
}

// mapping.get(key, default), through the mapping's own `get`.
inline py::object get(py::handle mapping, py::handle key, py::handle dflt) {
    return call_method(mapping, NATIVE_STR("get"), key, dflt);
}

}  // namespace native
