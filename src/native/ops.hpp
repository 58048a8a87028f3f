// Checked predicates on plain handles, for the native layer and the
// few places that hold a py::handle (module code uses Obj's operators).
#pragma once

#include <pybind11/pybind11.h>

#include "access.hpp"
#include "call.hpp"

namespace native {
namespace py = pybind11;

// compare(a, b, Py_GT) is `a > b` taken by its truth value.
inline bool compare(py::handle a, py::handle b, int op) {
    int r = guard(PyObject_RichCompareBool, a.ptr(), b.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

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

// d.update(mapping) for a dict d, as `{**d, **mapping}` merges: later keys keep
// the position of an equal earlier key and take its value.
inline void dict_update(py::handle d, py::handle mapping) {
    if (guard(PyDict_Update, d.ptr(), mapping.ptr()) < 0) throw py::error_already_set();
}

}  // namespace native
