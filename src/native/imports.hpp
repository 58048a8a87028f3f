// `from .sibling import Name` for an extension module's initialiser: one name
// returned, or several names bound in the module namespace.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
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

// Imports `module` (leading dots make it relative to the package of `m`, as
// in a `from` statement) and binds each of `names` in the namespace of `m`.
// A missing name raises the interpreter's ImportError text.
inline void import_from(const Module& m, const char* module, std::initializer_list<const char*> names) {
    int level = 0;
    while (module[level] == '.') ++level;
    std::string package = m.name;
    if (level > 0) {
        auto dot = package.rfind('.');
        package = dot == std::string::npos ? std::string() : package.substr(0, dot);
    }
    py::dict globals;
    globals["__name__"] = m.name;
    globals["__package__"] = package;
    py::list fromlist;
    for (const char* n : names) fromlist.append(py::str(n));
    PyObject* r = PyImport_ImportModuleLevelObject(py::str(module + level).ptr(), globals.ptr(), nullptr,
                                                   fromlist.ptr(), level);
    if (!r) throw py::error_already_set();
    py::object source = py::reinterpret_steal<py::object>(r);
    for (const char* n : names) {
        PyObject* value = PyObject_GetAttrString(source.ptr(), n);
        if (!value) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
            PyErr_Clear();
            py::object source_name = py::getattr(source, "__name__", py::str("<unknown module name>"));
            py::object file = py::getattr(source, "__file__", py::none());
            if (file.is_none())
                PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%U' (unknown location)", n,
                             source_name.ptr());
            else
                PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%U' (%S)", n, source_name.ptr(),
                             file.ptr());
            throw py::error_already_set();
        }
        m.set(n, py::reinterpret_steal<py::object>(value));
    }
}

}  // namespace native
