// `from .sibling import a, b` for an extension module's initialiser; the
// import of torchaudio.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>

#include "call.hpp"
#include "object.hpp"

namespace native {
namespace py = pybind11;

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
    PyObject* r =
        PyImport_ImportModuleLevelObject(py::str(module + level).ptr(), globals.ptr(), nullptr, fromlist.ptr(), level);
    if (!r) throw py::error_already_set();
    py::object source = py::reinterpret_steal<py::object>(r);
    for (const char* n : names) {
        PyObject* value = PyObject_GetAttrString(source.ptr(), n);
        if (!value) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
            PyErr_Clear();
            py::object source_name = py::getattr(source, "__name__", py::none());
            if (!PyUnicode_Check(source_name.ptr())) source_name = py::str("<unknown module name>");  // for %U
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

// import name, for a torchaudio module. Its compiled libraries link PyTorch's
// CUDA libraries, so under a CPU build of PyTorch the import raises OSError;
// that error is raised again, naming the library and the fix-up that removes
// them, with the original as its cause. Any other error passes unchanged.
inline Obj import_torchaudio(const char* name) {
    try {
        return import(name);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        py::raise_from(e, PyExc_OSError,
                       "velmora needs torchaudio, whose compiled libraries cannot be loaded here (a CPU "
                       "build of PyTorch lacks the CUDA libraries they link); run "
                       "`python -m velmora.torchaudio_cpu` once with this interpreter to remove them");
        throw py::error_already_set();
    }
}

}  // namespace native
