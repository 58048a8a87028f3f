// `from .sibling import Name` for an extension module.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "call.hpp"

namespace native {
namespace py = pybind11;

// Imports `module` (leading dots make it relative to the package of `m`, as in
// an import statement) and returns its attribute `name`. Failures raise the
// interpreter's ImportError, with the texts of `from module import name`.
// Call it from the module initialiser: `m.name` must already be set.
inline py::object import_from(const Module& m, const char* module, const char* name) {
    std::string target = module;
    size_t level = target.find_first_not_of('.');
    if (level == std::string::npos) level = target.size();
    target = target.substr(level);
    if (level > 0) {
        std::string package = m.name;
        for (size_t i = 0; i < level; ++i) {
            auto dot = package.rfind('.');
            if (dot == std::string::npos) {
                PyErr_SetString(PyExc_ImportError, "attempted relative import beyond top-level package");
                throw py::error_already_set();
            }
            package.resize(dot);
        }
        target = target.empty() ? package : package + "." + target;
    }
    py::object mod = py::module_::import(target.c_str());
    PyObject* value = PyObject_GetAttrString(mod.ptr(), name);
    if (value) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    // A submodule that is imported but not yet bound on its package.
    std::string full = target + "." + name;
    PyObject* sub = PyImport_GetModule(py::str(full).ptr());
    if (sub) return py::reinterpret_steal<py::object>(sub);
    if (PyErr_Occurred()) throw py::error_already_set();
    PyObject* file = PyModule_GetFilenameObject(mod.ptr());
    if (!file) PyErr_Clear();
    py::object path = file ? py::reinterpret_steal<py::object>(file) : py::none();
    py::str message = file ? py::str("cannot import name '{}' from '{}' ({})").format(name, target, path)
                           : py::str("cannot import name '{}' from '{}' (unknown location)").format(name, target);
    PyErr_SetImportError(message.ptr(), py::str(target).ptr(), path.ptr());
    throw py::error_already_set();
}

}  // namespace native
