// Calling into Python: interned names, vectorcall with keywords, module
// namespaces read at call time, print, warnings and `with` blocks.
#pragma once

#include <cxxabi.h>
#include <pybind11/pybind11.h>

#include "names.hpp"

#include <string>
#include <type_traits>
#include <utility>

#include "access.hpp"

namespace native {
namespace py = pybind11;


// NATIVE_STR("forward"): the interned name, created once per call site.
#define NATIVE_STR(lit) (::native::Name<lit>::get())

// Keeps an object alive for the rest of the process (module state that must
// never be destroyed after the interpreter finalises).
template <class T>
T& keep(T obj) {
    return *new T(std::move(obj));
}

struct KW {
    PyObject* name;
    PyObject* value;
};
inline KW kw(PyObject* name, py::handle value) { return KW{name, value.ptr()}; }

namespace detail {
template <size_t N>
struct Packed {
    PyObject* items[N + 1];  // items[0] is free for the callee's self
    PyObject* kwvals[N + 1];
    PyObject* kwnames[N + 1];
    size_t np = 0;
    size_t nk = 0;
    void put(const KW& k) {
        kwnames[nk] = k.name;
        kwvals[nk++] = k.value;
    }
    void put(py::handle h) { items[1 + np++] = h.ptr(); }
    PyObject* finish() {  // moves keyword values behind the positionals; returns kwnames or null
        if (nk == 0) return nullptr;
        PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(nk));
        if (!t) throw py::error_already_set();
        for (size_t i = 0; i < nk; ++i) {
            items[1 + np + i] = kwvals[i];
            Py_INCREF(kwnames[i]);
            PyTuple_SET_ITEM(t, static_cast<Py_ssize_t>(i), kwnames[i]);  // our own new tuple
        }
        return t;
    }
};

inline py::object check(PyObject* r) {
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}
}  // namespace detail

// call(f, a, b, kw(NATIVE_STR("key"), v)): positional handles, then keywords.
template <class... A>
py::object call(py::handle f, const A&... args) {
    detail::Packed<sizeof...(A)> p;
    (p.put(args), ...);
    PyObject* kwnames = p.finish();
    PyObject* r = guard(PyObject_Vectorcall, f.ptr(), static_cast<PyObject* const*>(p.items + 1),
                        p.np | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames);
    Py_XDECREF(kwnames);
    return detail::check(r);
}

// call_method(obj, NATIVE_STR("name"), args...): obj.name(args...) without a bound-method object.
template <class... A>
py::object call_method(py::handle obj, PyObject* name, const A&... args) {
    detail::Packed<sizeof...(A)> p;
    (p.put(args), ...);
    PyObject* kwnames = p.finish();
    p.items[0] = obj.ptr();
    PyObject* r = guard(PyObject_VectorcallMethod, name, static_cast<PyObject* const*>(p.items),
                        (p.np + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames);
    Py_XDECREF(kwnames);
    return detail::check(r);
}

inline py::object getattr(py::handle obj, PyObject* name) { return steal(guard(PyObject_GetAttr, obj.ptr(), name)); }

inline void setattr(py::handle obj, PyObject* name, py::handle value) {
    if (guard(PyObject_SetAttr, obj.ptr(), name, value.ptr()) < 0) throw py::error_already_set();
}

// The namespace of an extension module, read at call time so that a test (or
// a user) can replace a name after import.
struct Module {
    PyObject* dict = nullptr;
    std::string name;

    void init(py::module_& m) {
        dict = m.attr("__dict__").ptr();
        Py_INCREF(dict);  // module state: never released
        name = py::str(m.attr("__name__"));
    }
    py::object global(PyObject* key) const {
        py::object v = lookup(dict, key);
        if (v) return v;
        PyObject* builtins = PyEval_GetBuiltins();  // the calling frame's: any mapping
        if (builtins) v = lookup(builtins, key);
        if (!v) {
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", key);
            throw py::error_already_set();
        }
        return v;
    }
    template <Lit L, class O = Obj>  // the module's global `name`, as an Obj
    O global(Name<L>) const {
        return global(Name<L>::get());
    }
    void set(const char* key, py::handle value) const {
        if (PyDict_SetItemString(dict, key, value.ptr()) < 0) throw py::error_already_set();
    }
};


inline void warn(py::handle category, const std::string& message, int stacklevel = 1) {
    if (guard(PyErr_WarnEx, category.ptr(), message.c_str(), static_cast<Py_ssize_t>(stacklevel)) < 0)
        throw py::error_already_set();
}

// raise type(message)
[[noreturn]] inline void raise(PyObject* type, py::handle message) {
    PyErr_SetObject(type, message.ptr());
    throw py::error_already_set();
}
[[noreturn]] inline void raise(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    throw py::error_already_set();
}

// Adds a note to a caught Python exception (shown under its message in a
// traceback); a failure to add it is ignored, the exception itself goes on.
inline void add_note(py::error_already_set& e, py::handle note) {
    PyObject* r = guard(PyObject_CallMethod, e.value().ptr(), "add_note", "O", note.ptr());
    if (r)
        Py_DECREF(r);
    else
        PyErr_Clear();
}

// Runs body(entered) inside `with cm as entered:`: __enter__ and __exit__ are
// looked up on the type, __exit__ is always called and may suppress the error.
template <class F>
auto with(py::handle cm, F&& body) -> decltype(body(py::object())) {
    using R = decltype(body(py::object()));
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(cm.ptr())));
    PyObject* enter = guard(PyObject_GetAttr, type.ptr(), NATIVE_STR("__enter__"));
    if (!enter) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the context manager protocol",
                     Py_TYPE(cm.ptr())->tp_name);
        throw py::error_already_set();
    }
    py::object enter_o = py::reinterpret_steal<py::object>(enter);
    PyObject* exit = guard(PyObject_GetAttr, type.ptr(), NATIVE_STR("__exit__"));
    if (!exit) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError,
                     "'%.200s' object does not support the context manager protocol (missed __exit__ method)",
                     Py_TYPE(cm.ptr())->tp_name);
        throw py::error_already_set();
    }
    py::object exit_o = py::reinterpret_steal<py::object>(exit);
    py::object entered = call(enter_o, cm);
    auto on_error = [&](py::error_already_set& e) -> bool {
        py::object tb = e.trace() ? py::reinterpret_borrow<py::object>(e.trace()) : py::none();
        py::object suppress = call(exit_o, cm, e.type(), e.value(), tb);
        int r = guard(PyObject_IsTrue, suppress.ptr());
        if (r < 0) throw py::error_already_set();
        return r == 1;
    };
    bool suppressed = false;
    auto run = [&]() NATIVE_CATCHES_FORCED_UNWIND -> R {
        try {
            return body(entered);
        } catch (py::error_already_set& e) {
            if (!on_error(e)) throw;
        } catch (abi::__forced_unwind&) {
            throw;  // the interpreter ends this thread (at exit): no Python may run
        } catch (...) {
            // A C++ exception: give it its Python form, then treat it as above.
            py::detail::try_translate_exceptions();
            py::error_already_set e;
            if (!on_error(e)) throw e;
        }
        suppressed = true;
        if constexpr (std::is_base_of_v<py::object, R>)
            return R(py::none());
        else if constexpr (!std::is_void_v<R>)
            return R();
    };
    if constexpr (std::is_void_v<R>) {
        run();
        if (!suppressed) call(exit_o, cm, py::none(), py::none(), py::none());
    } else {
        R result = run();
        if (!suppressed) call(exit_o, cm, py::none(), py::none(), py::none());
        return result;
    }
}

}  // namespace native
