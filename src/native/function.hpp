// A Python function type whose body is C++.
//
// Functions are vectorcall objects that bind positional and keyword arguments
// against a declared parameter list with the interpreter's own error wording,
// expose `__signature__` (so inspect.signature and help() read them), act as
// method descriptors inside a class namespace and can be marked abstract.
//
// The types `native.function` and `native.method` exist once per interpreter,
// shared by every extension module: the first module loaded makes them and
// leaves them in the interpreter's state dict under a key that carries
// NATIVE_LAYOUT_VERSION and the C++ ABI (as pybind11 keeps its internals), and
// the others take them from there. Their slots are the first module's code,
// which reads the FunctionObject and FunctionSpec of every module's functions;
// a call, bound or not, goes through the function's own `vectorcall`, the code
// of the module that made it.
#pragma once

#include <cxxabi.h>
#include <pybind11/pybind11.h>
#include <structmember.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "access.hpp"
#include "names.hpp"

namespace native {
namespace py = pybind11;

// The layout of what modules share through the native types. Bump it whenever
// FunctionObject, MethodObject, FunctionSpec, Param, Args or the meaning of
// their fields change: modules of another version then make types of their own.
#ifndef NATIVE_LAYOUT_VERSION
#define NATIVE_LAYOUT_VERSION 1
#endif

enum class Kind { PositionalOrKeyword, VarPositional, KeywordOnly, VarKeyword };

// One declared parameter. A null `default_value` means "required".
struct Param {
    std::string name;
    py::object default_value;
    py::object annotation;
    Kind kind = Kind::PositionalOrKeyword;

    Param(const char* n) : name(n) {}             // NOLINT: implicit from a name
    Param(std::string n) : name(std::move(n)) {}  // NOLINT

    Param&& dflt(py::object v) && {
        default_value = std::move(v);
        return std::move(*this);
    }
    template <class T>
    Param&& dflt(T&& v) && {
        default_value = py::cast(std::forward<T>(v));
        return std::move(*this);
    }
    Param&& none() && {
        default_value = py::none();
        return std::move(*this);
    }
    Param&& annot(py::object a) && {
        annotation = std::move(a);
        return std::move(*this);
    }
    Param&& annot(const char* a) && {
        annotation = py::str(a);
        return std::move(*this);
    }
    Param&& kwonly() && {
        kind = Kind::KeywordOnly;
        return std::move(*this);
    }
};

inline Param star(const char* name) {
    Param p(name);
    p.kind = Kind::VarPositional;
    return p;
}
inline Param starstar(const char* name) {
    Param p(name);
    p.kind = Kind::VarKeyword;
    return p;
}

// The bound arguments of one call. Slots follow the declared parameter order;
// a *args slot holds a tuple and a **kwargs slot a dict.
class Args {
public:
    PyObject* const* slots;
    size_t size;
    py::handle operator[](size_t i) const { return slots[i]; }
    bool is_none(size_t i) const { return slots[i] == Py_None; }
};

using Impl = std::function<py::object(const Args&)>;

struct FunctionSpec {
    std::string name;
    std::string qualname;
    std::string module;
    std::string doc;
    std::vector<Param> params;
    std::vector<PyObject*> names;  // interned parameter names, leaked
    py::object returns;            // return annotation, may be null
    Impl impl;
    size_t n_positional = 0;  // positional-or-keyword parameters
    int var_pos = -1;
    int var_kw = -1;
    bool abstract = false;
};

namespace detail {

struct FunctionObject {
    PyObject_HEAD vectorcallfunc vectorcall;
    FunctionSpec* spec;
    PyObject* dict;
    PyObject* signature;  // cached inspect.Signature
    PyObject* code;       // cached __code__
    PyObject* weakrefs;
};

inline std::string quoted_list(const std::vector<std::string>& names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) {
            if (names.size() > 2) out += ",";
            if (i + 1 == names.size()) out += " and";
            out += " ";
        }
        out += "'" + names[i] + "'";
    }
    return out;
}

inline PyObject* missing_error(const FunctionSpec& s, const std::vector<std::string>& names, bool kwonly) {
    PyErr_Format(PyExc_TypeError, "%s() missing %zu required %s argument%s: %s", s.qualname.c_str(), names.size(),
                 kwonly ? "keyword-only" : "positional", names.size() == 1 ? "" : "s", quoted_list(names).c_str());
    return nullptr;
}

inline PyObject* too_many_error(const FunctionSpec& s, Py_ssize_t given) {
    size_t required = 0;
    for (size_t i = 0; i < s.n_positional; ++i)
        if (!s.params[i].default_value) ++required;
    std::string takes = required == s.n_positional
                            ? std::to_string(s.n_positional)
                            : "from " + std::to_string(required) + " to " + std::to_string(s.n_positional);
    PyErr_Format(PyExc_TypeError, "%s() takes %s positional argument%s but %zd %s given", s.qualname.c_str(),
                 takes.c_str(), (s.n_positional == 1 && required == s.n_positional) ? "" : "s", given,
                 given == 1 ? "was" : "were");
    return nullptr;
}

inline int find_param(const FunctionSpec& s, PyObject* key) {
    const int n = static_cast<int>(s.params.size());
    for (int i = 0; i < n; ++i)  // interned names: pointer match first
        if (s.names[i] == key)
            return s.params[i].kind == Kind::PositionalOrKeyword || s.params[i].kind == Kind::KeywordOnly ? i : -1;
    for (int i = 0; i < n; ++i) {
        if (s.params[i].kind != Kind::PositionalOrKeyword && s.params[i].kind != Kind::KeywordOnly) continue;
        int eq = PyUnicode_Compare(s.names[i], key);
        if (eq == 0) return i;
    }
    return -1;
}

NATIVE_CATCHES_FORCED_UNWIND inline PyObject* call_impl(FunctionSpec& s, PyObject* const* args, size_t nargsf,
                                                       PyObject* kwnames) {
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const size_t nslots = s.params.size();
    PyObject* small[12];
    std::vector<PyObject*> large;
    PyObject** slots = small;
    if (nslots > 12) {
        large.assign(nslots, nullptr);
        slots = large.data();
    } else {
        for (size_t i = 0; i < nslots; ++i) small[i] = nullptr;
    }
    py::object varargs, varkw;  // own the containers for the call

    const Py_ssize_t npos = static_cast<Py_ssize_t>(s.n_positional);
    if (nargs > npos) {
        if (s.var_pos < 0) return too_many_error(s, nargs);
        varargs = py::reinterpret_steal<py::object>(PyTuple_New(nargs - npos));
        if (!varargs) return nullptr;
        for (Py_ssize_t i = npos; i < nargs; ++i) {
            Py_INCREF(args[i]);
            PyTuple_SET_ITEM(varargs.ptr(), i - npos, args[i]);  // our own new tuple
        }
    }
    for (Py_ssize_t i = 0; i < std::min(nargs, npos); ++i) slots[i] = args[i];
    if (s.var_pos >= 0) {
        if (!varargs) varargs = py::reinterpret_steal<py::object>(PyTuple_New(0));
        slots[s.var_pos] = varargs.ptr();
    }
    if (s.var_kw >= 0) {
        varkw = py::reinterpret_steal<py::object>(PyDict_New());
        if (!varkw) return nullptr;
        slots[s.var_kw] = varkw.ptr();
    }
    if (kwnames) {  // the interpreter's own tuple of str, by the vectorcall protocol
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            PyObject* value = args[nargs + k];
            int idx = find_param(s, key);
            if (idx < 0) {
                if (PyErr_Occurred()) return nullptr;
                if (s.var_kw < 0) {
                    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", s.qualname.c_str(),
                                 key);
                    return nullptr;
                }
                if (PyDict_SetItem(varkw.ptr(), key, value) < 0) return nullptr;
                continue;
            }
            if (slots[idx]) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%S'", s.qualname.c_str(), key);
                return nullptr;
            }
            slots[idx] = value;
        }
    }
    std::vector<std::string> missing, missing_kw;
    for (size_t i = 0; i < nslots; ++i) {
        if (slots[i]) continue;
        const Param& p = s.params[i];
        if (p.default_value) {
            slots[i] = p.default_value.ptr();
        } else {
            (p.kind == Kind::KeywordOnly ? missing_kw : missing).push_back(p.name);
        }
    }
    if (!missing.empty()) return missing_error(s, missing, false);
    if (!missing_kw.empty()) return missing_error(s, missing_kw, true);

    try {
        Nested depth(" while calling a Python object");  // as a builtin function counts its calls
        py::object result = s.impl(Args{slots, nslots});
        if (!result) Py_RETURN_NONE;
        return result.release().ptr();
    } catch (abi::__forced_unwind&) {
        throw;  // the interpreter ends this thread (at exit): let the unwinding finish it
    } catch (...) {
        py::detail::try_translate_exceptions();
        return nullptr;
    }
}

inline PyObject* fn_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    return call_impl(*f->spec, args, nargsf, kwnames);
}

inline void fn_dealloc(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    PyTypeObject* tp = Py_TYPE(self);
    if (f->weakrefs) PyObject_ClearWeakRefs(self);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->signature);
    Py_CLEAR(f->code);
    // The FunctionSpec holds Python objects that live as long as the module: leaked on purpose.
    tp->tp_free(self);
    Py_DECREF(tp);
}

// A function bound to an object: what `obj.method` gives. Like a Python bound
// method (`__self__`, `__func__`, equality, pickling by getattr, other
// attributes read from the function), but not a types.MethodType: tools that
// take a MethodType for bytecode (torch.compile, torch.export) treat it as a
// callable they cannot look into, and call it.
struct MethodObject {
    PyObject_HEAD vectorcallfunc vectorcall;
    PyObject* func;  // a FunctionObject
    PyObject* self;
    PyObject* weakrefs;
};

inline PyObject* method_vectorcall(PyObject* bound, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* m = reinterpret_cast<MethodObject*>(bound);
    auto* f = reinterpret_cast<FunctionObject*>(m->func);  // its module's call binds its parameters
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const Py_ssize_t total = nargs + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0);
    if (nargsf & PY_VECTORCALL_ARGUMENTS_OFFSET) {  // the caller lets us use args[-1]
        auto** with_self = const_cast<PyObject**>(args) - 1;
        struct Restore {
            PyObject** slot;
            PyObject* saved;
            ~Restore() { *slot = saved; }
        } restore{with_self, with_self[0]};
        with_self[0] = m->self;
        return f->vectorcall(m->func, with_self, static_cast<size_t>(nargs + 1), kwnames);
    }
    PyObject* small[13];
    std::vector<PyObject*> large;
    PyObject** with_self = small;
    if (total + 1 > 13) {
        large.resize(static_cast<size_t>(total + 1));
        with_self = large.data();
    }
    with_self[0] = m->self;
    for (Py_ssize_t i = 0; i < total; ++i) with_self[i + 1] = args[i];
    return f->vectorcall(m->func, with_self, static_cast<size_t>(nargs + 1), kwnames);
}

inline int method_traverse(PyObject* bound, visitproc visit, void* arg) {
    auto* m = reinterpret_cast<MethodObject*>(bound);
    Py_VISIT(Py_TYPE(bound));
    Py_VISIT(m->func);
    Py_VISIT(m->self);
    return 0;
}

inline int method_clear(PyObject* bound) {
    auto* m = reinterpret_cast<MethodObject*>(bound);
    Py_CLEAR(m->func);
    Py_CLEAR(m->self);
    return 0;
}

inline void method_dealloc(PyObject* bound) {
    PyTypeObject* tp = Py_TYPE(bound);
    PyObject_GC_UnTrack(bound);
    if (reinterpret_cast<MethodObject*>(bound)->weakrefs) PyObject_ClearWeakRefs(bound);
    method_clear(bound);
    tp->tp_free(bound);
    Py_DECREF(tp);
}

// An instance's `__module__` is its function's; the type's own (`type(f).__module__`,
// in the type's dict where instances would find it too) is "native".
inline bool is_module_name(PyObject* name) {
    return PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "__module__") == 0;
}

// Attributes the type does not define are the function's (`__name__`, `__dict__`, ...).
inline PyObject* method_getattro(PyObject* bound, PyObject* name) {
    if (is_module_name(name)) return PyObject_GetAttr(reinterpret_cast<MethodObject*>(bound)->func, name);
    PyObject* found = PyObject_GenericGetAttr(bound, name);
    if (found || !PyErr_ExceptionMatches(PyExc_AttributeError)) return found;
    PyErr_Clear();
    return PyObject_GetAttr(reinterpret_cast<MethodObject*>(bound)->func, name);
}

inline PyObject* method_get_doc(PyObject* bound, void*) {
    return PyObject_GetAttrString(reinterpret_cast<MethodObject*>(bound)->func, "__doc__");
}

// The function's signature without its first parameter (kept when it is *args), as inspect binds a method.
inline PyObject* method_get_signature(PyObject* bound, void*) {
    try {
        py::object sig = py::reinterpret_borrow<py::object>(reinterpret_cast<MethodObject*>(bound)->func)
                             .attr("__signature__");
        py::tuple params(sig.attr("parameters").attr("values")());
        py::object var_positional = py::module_::import("inspect").attr("Parameter").attr("VAR_POSITIONAL");
        if (params.empty()) throw py::value_error("invalid method signature");
        if (py::object(params[0].attr("kind")).equal(var_positional)) return sig.release().ptr();
        return sig.attr("replace")(py::arg("parameters") = params[py::slice(1, params.size(), 1)]).release().ptr();
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
    } catch (...) {
        py::detail::try_translate_exceptions();
        return nullptr;
    }
}

inline PyObject* method_repr(PyObject* bound) {
    auto* m = reinterpret_cast<MethodObject*>(bound);
    return PyUnicode_FromFormat("<bound method %s of %R>",
                                reinterpret_cast<FunctionObject*>(m->func)->spec->qualname.c_str(), m->self);
}

// Equal when bound to the same object (identity) and the same function, as bound methods are.
inline PyObject* method_richcompare(PyObject* a, PyObject* b, int op) {
    if ((op != Py_EQ && op != Py_NE) || Py_TYPE(a) != Py_TYPE(b)) Py_RETURN_NOTIMPLEMENTED;
    auto* x = reinterpret_cast<MethodObject*>(a);
    auto* y = reinterpret_cast<MethodObject*>(b);
    const bool eq = x->self == y->self && x->func == y->func;
    return PyBool_FromLong(op == Py_EQ ? eq : !eq);
}

inline Py_hash_t pointer_hash(const void* p) {  // the interpreter's: low bits rotated away
    auto y = reinterpret_cast<size_t>(p);
    return static_cast<Py_hash_t>((y >> 4) | (y << (8 * sizeof(void*) - 4)));
}

inline Py_hash_t method_hash(PyObject* bound) {
    auto* m = reinterpret_cast<MethodObject*>(bound);
    Py_hash_t h = pointer_hash(m->self) ^ pointer_hash(m->func);
    return h == -1 ? -2 : h;
}

// Pickled as getattr(obj, name), like a Python bound method.
inline PyObject* method_reduce(PyObject* bound, PyObject*) {
    auto* m = reinterpret_cast<MethodObject*>(bound);
    try {
        py::object getattr_fn = py::module_::import("builtins").attr("getattr");
        py::str name(reinterpret_cast<FunctionObject*>(m->func)->spec->name);
        return py::make_tuple(getattr_fn, py::make_tuple(py::handle(m->self), name)).release().ptr();
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
    }
}

// Like a function, it answers to `__get__`, so inspect and help() take it for a routine.
inline PyObject* method_descr_get(PyObject* bound, PyObject*, PyObject*) {
    Py_INCREF(bound);
    return bound;
}

inline PyObject* fn_descr_get(PyObject* self, PyObject* obj, PyObject*);
inline PyTypeObject* function_type();
inline PyTypeObject* method_type();

// method(function, instance): as types.MethodType, for a native function (weakref.WeakMethod makes one so).
inline PyObject* method_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    PyObject *func, *obj;
    if (kwargs && PyDict_GET_SIZE(kwargs)) {
        PyErr_SetString(PyExc_TypeError, "method() takes no keyword arguments");
        return nullptr;
    }
    if (!PyArg_UnpackTuple(args, "method", 2, 2, &func, &obj)) return nullptr;
    if (Py_TYPE(func) != function_type()) {
        PyErr_Format(PyExc_TypeError, "first argument must be a native function, not %.200s", Py_TYPE(func)->tp_name);
        return nullptr;
    }
    if (obj == Py_None) {
        PyErr_SetString(PyExc_TypeError, "instance must not be None");
        return nullptr;
    }
    return fn_descr_get(func, obj, nullptr);
}

// This module's own method type, made once; modules use the shared one (shared_types).
inline PyTypeObject* made_method_type() {
    static constinit std::atomic<PyObject*> type{nullptr};
    return reinterpret_cast<PyTypeObject*>(once(type, [] {
        static PyGetSetDef getset[] = {{"__doc__", method_get_doc, nullptr, nullptr, nullptr},
                                       {"__signature__", method_get_signature, nullptr, nullptr, nullptr},
                                       {nullptr, nullptr, nullptr, nullptr, nullptr}};
        static PyMethodDef methods[] = {{"__reduce__", method_reduce, METH_NOARGS, nullptr},
                                        {nullptr, nullptr, 0, nullptr}};
        static PyMemberDef members[] = {
            {"__func__", T_OBJECT, offsetof(MethodObject, func), READONLY, nullptr},
            {"__self__", T_OBJECT, offsetof(MethodObject, self), READONLY, nullptr},
            {"__vectorcalloffset__", T_PYSSIZET, offsetof(MethodObject, vectorcall), READONLY, nullptr},
            {"__weaklistoffset__", T_PYSSIZET, offsetof(MethodObject, weakrefs), READONLY, nullptr},
            {nullptr, 0, 0, 0, nullptr}};
        static PyType_Slot slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(method_dealloc)},
                                      {Py_tp_traverse, reinterpret_cast<void*>(method_traverse)},
                                      {Py_tp_clear, reinterpret_cast<void*>(method_clear)},
                                      {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
                                      {Py_tp_descr_get, reinterpret_cast<void*>(method_descr_get)},
                                      {Py_tp_new, reinterpret_cast<void*>(method_new)},
                                      {Py_tp_getattro, reinterpret_cast<void*>(method_getattro)},
                                      {Py_tp_repr, reinterpret_cast<void*>(method_repr)},
                                      {Py_tp_richcompare, reinterpret_cast<void*>(method_richcompare)},
                                      {Py_tp_hash, reinterpret_cast<void*>(method_hash)},
                                      {Py_tp_getset, getset},
                                      {Py_tp_methods, methods},
                                      {Py_tp_members, members},
                                      {0, nullptr}};
        static PyType_Spec spec = {"native.method", sizeof(MethodObject), 0,
                                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL, slots};
        PyObject* t = PyType_FromSpec(&spec);
        if (!t) throw py::error_already_set();
        return t;  // module state: never freed
    }));
}

inline PyObject* fn_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    PyTypeObject* tp;
    try {
        tp = method_type();
    } catch (...) {
        py::detail::try_translate_exceptions();
        return nullptr;
    }
    auto* m = PyObject_GC_New(MethodObject, tp);
    if (!m) return nullptr;
    m->vectorcall = method_vectorcall;
    Py_INCREF(self);
    m->func = self;
    Py_INCREF(obj);
    m->self = obj;
    m->weakrefs = nullptr;
    PyObject_GC_Track(m);
    return reinterpret_cast<PyObject*>(m);
}

inline PyObject* fn_repr(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    return PyUnicode_FromFormat("<native function %s>", f->spec->qualname.c_str());
}

inline PyObject* get_str(const std::string& s) { return PyUnicode_FromStringAndSize(s.data(), s.size()); }

inline PyObject* fn_get_name(PyObject* self, void*) {
    return get_str(reinterpret_cast<FunctionObject*>(self)->spec->name);
}
inline PyObject* fn_get_qualname(PyObject* self, void*) {
    return get_str(reinterpret_cast<FunctionObject*>(self)->spec->qualname);
}
inline PyObject* fn_get_module(PyObject* self, void*) {
    return get_str(reinterpret_cast<FunctionObject*>(self)->spec->module);
}
inline PyObject* fn_getattro(PyObject* self, PyObject* name) {
    if (is_module_name(name)) return fn_get_module(self, nullptr);
    return PyObject_GenericGetAttr(self, name);
}
inline int fn_setattro(PyObject* self, PyObject* name, PyObject* value) {
    if (is_module_name(name)) {
        PyErr_Format(PyExc_AttributeError, "attribute '__module__' of '%s' objects is not writable",
                     Py_TYPE(self)->tp_name);
        return -1;
    }
    return PyObject_GenericSetAttr(self, name, value);
}
inline PyObject* fn_get_doc(PyObject* self, void*) {
    auto* s = reinterpret_cast<FunctionObject*>(self)->spec;
    if (s->doc.empty()) Py_RETURN_NONE;
    return get_str(s->doc);
}
inline PyObject* fn_get_abstract(PyObject* self, void*) {
    return PyBool_FromLong(reinterpret_cast<FunctionObject*>(self)->spec->abstract);
}

inline PyObject* fn_get_signature(PyObject* self, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    if (f->signature) {
        Py_INCREF(f->signature);
        return f->signature;
    }
    try {
        py::module_ inspect = py::module_::import("inspect");
        py::object Parameter = inspect.attr("Parameter");
        py::object empty = Parameter.attr("empty");
        py::list params;
        for (const Param& p : f->spec->params) {
            const char* kind = "POSITIONAL_OR_KEYWORD";
            if (p.kind == Kind::VarPositional) kind = "VAR_POSITIONAL";
            if (p.kind == Kind::KeywordOnly) kind = "KEYWORD_ONLY";
            if (p.kind == Kind::VarKeyword) kind = "VAR_KEYWORD";
            params.append(Parameter(p.name, Parameter.attr(kind),
                                    py::arg("default") = p.default_value ? p.default_value : empty,
                                    py::arg("annotation") = p.annotation ? p.annotation : empty));
        }
        py::object returns = f->spec->returns ? f->spec->returns : inspect.attr("Signature").attr("empty");
        py::object sig = inspect.attr("Signature")(params, py::arg("return_annotation") = returns);
        f->signature = sig.inc_ref().ptr();
        return sig.release().ptr();
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
    }
}

// A code object that names the function and the file of its module, with no
// bytecode of the function (executed, it raises AssertionError): what tools
// that read `__code__` for names and places (torch.export) need.
inline PyObject* fn_get_code(PyObject* self, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    if (f->code) {
        Py_INCREF(f->code);
        return f->code;
    }
    try {
        const FunctionSpec& s = *f->spec;
        std::string file = "<" + s.module + ">";
        py::object loaded = py::module_::import("sys").attr("modules").attr("get")(s.module);
        py::object path = loaded.is_none() ? py::none() : py::getattr(loaded, "__file__", py::none());
        if (py::isinstance<py::str>(path)) file = path.cast<std::string>();
        auto empty = py::reinterpret_steal<py::object>(
            reinterpret_cast<PyObject*>(PyCode_NewEmpty(file.c_str(), s.name.c_str(), 1)));
        if (!empty) throw py::error_already_set();
        py::object code = empty.attr("replace")(py::arg("co_qualname") = s.qualname);
        if (!f->code) f->code = code.release().ptr();  // unless another thread made it meanwhile
        Py_INCREF(f->code);
        return f->code;
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
    } catch (...) {
        py::detail::try_translate_exceptions();
        return nullptr;
    }
}

inline PyObject* fn_reduce(PyObject* self, PyObject*) {
    // Pickled by reference, like a Python function: the qualified name is looked up again.
    return fn_get_qualname(self, nullptr);
}

inline py::object new_function(PyTypeObject* tp, const std::string& module, const std::string& qualname,
                               std::vector<Param> params, Impl impl, const std::string& doc, py::object returns) {
    auto* spec = new FunctionSpec();  // lives as long as the process
    spec->module = module;
    spec->qualname = qualname;
    auto dot = qualname.rfind('.');
    spec->name = dot == std::string::npos ? qualname : qualname.substr(dot + 1);
    spec->doc = doc;
    spec->returns = std::move(returns);
    spec->impl = std::move(impl);
    bool after_star = false;
    for (size_t i = 0; i < params.size(); ++i) {
        Param& p = params[i];
        if (p.kind == Kind::VarPositional) {
            spec->var_pos = static_cast<int>(i);
            after_star = true;
        } else if (p.kind == Kind::VarKeyword) {
            spec->var_kw = static_cast<int>(i);
        } else if (after_star) {
            p.kind = Kind::KeywordOnly;
        }
        if (p.kind == Kind::PositionalOrKeyword) ++spec->n_positional;
        PyObject* n = PyUnicode_InternFromString(p.name.c_str());
        if (!n) throw py::error_already_set();
        spec->names.push_back(n);
    }
    spec->params = std::move(params);
    auto* f = PyObject_New(FunctionObject, tp);
    if (!f) throw py::error_already_set();
    f->vectorcall = fn_vectorcall;
    f->spec = spec;
    f->dict = nullptr;
    f->signature = nullptr;
    f->code = nullptr;
    f->weakrefs = nullptr;
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
}

// The type's `__get__` as seen from Python is a Python function that calls the
// slot. A tool that models attribute access by running a descriptor's Python
// `__get__` (torch.compile's tracer) then binds `self` as the interpreter does;
// one that meets a C-level `__get__` it does not know takes the function
// itself, unbound. The interpreter goes on calling the slot.
inline void python_get(PyTypeObject* tp) {
    // bind(function, instance, owner): what the slot gives.
    py::object bind = new_function(tp, "native", "bind", {"function", "instance", "owner"}, [](const Args& a) {
        if (Py_TYPE(a[0].ptr()) != function_type())
            throw py::type_error("bind() takes a native function, an instance and an owner");
        return steal(fn_descr_get(a[0].ptr(), a[1].ptr(), a[2].ptr()));
    }, "", py::object());
    // Globals without `__name__`: a tracer then reads `bind` from this very
    // dict rather than from a module it would import by that name.
    py::dict scope;
    scope["__builtins__"] = py::module_::import("builtins");
    scope["bind"] = bind;
    py::object done = py::reinterpret_steal<py::object>(PyRun_String(
        "def __get__(self, instance, owner=None, /):\n"
        "    'Return an attribute of instance, which is of type owner.'\n"
        "    return bind(self, instance, owner)\n",
        Py_file_input, scope.ptr(), scope.ptr()));
    if (!done) throw py::error_already_set();
    py::object get = scope["__get__"];
    get.attr("__qualname__") = "function.__get__";
    if (PyDict_SetItemString(tp->tp_dict, "__get__", get.ptr()) < 0) throw py::error_already_set();
    PyType_Modified(tp);
}

// This module's own function type, made once; modules use the shared one (shared_types).
inline PyTypeObject* made_function_type() {
    static constinit std::atomic<PyObject*> type{nullptr};
    return reinterpret_cast<PyTypeObject*>(once(type, [] {
        static PyGetSetDef getset[] = {{"__name__", fn_get_name, nullptr, nullptr, nullptr},
                                       {"__qualname__", fn_get_qualname, nullptr, nullptr, nullptr},
                                       {"__doc__", fn_get_doc, nullptr, nullptr, nullptr},
                                       {"__signature__", fn_get_signature, nullptr, nullptr, nullptr},
                                       {"__isabstractmethod__", fn_get_abstract, nullptr, nullptr, nullptr},
                                       {"__code__", fn_get_code, nullptr, nullptr, nullptr},
                                       {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
                                       {nullptr, nullptr, nullptr, nullptr, nullptr}};
        static PyMethodDef methods[] = {{"__reduce__", fn_reduce, METH_NOARGS, nullptr},
                                        {nullptr, nullptr, 0, nullptr}};
        static PyMemberDef members[] = {
            {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
            {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
            {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weakrefs), READONLY, nullptr},
            {nullptr, 0, 0, 0, nullptr}};
        static PyType_Slot slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(fn_dealloc)},
                                      {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
                                      {Py_tp_descr_get, reinterpret_cast<void*>(fn_descr_get)},
                                      {Py_tp_repr, reinterpret_cast<void*>(fn_repr)},
                                      {Py_tp_getattro, reinterpret_cast<void*>(fn_getattro)},
                                      {Py_tp_setattro, reinterpret_cast<void*>(fn_setattro)},
                                      {Py_tp_getset, getset},
                                      {Py_tp_methods, methods},
                                      {Py_tp_members, members},
                                      {0, nullptr}};
        static PyType_Spec spec = {"native.function", sizeof(FunctionObject), 0,
                                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
                                       Py_TPFLAGS_DISALLOW_INSTANTIATION,  // made only by make_function
                                   slots};
        PyObject* t = PyType_FromSpec(&spec);
        if (!t) throw py::error_already_set();
        python_get(reinterpret_cast<PyTypeObject*>(t));
        return t;  // module state: never freed
    }));
}

// The key of the shared types in the interpreter's state dict: the layout's
// version and the C++ ABI, as in PYBIND11_INTERNALS_ID.
#define NATIVE_TYPES_ID                                                                                 \
    "__native_types_v" PYBIND11_TOSTRING(NATIVE_LAYOUT_VERSION) "_" PYBIND11_COMPILER_TYPE PYBIND11_STDLIB \
        PYBIND11_BUILD_ABI PYBIND11_BUILD_TYPE "__"

inline bool type_of_size(PyObject* t, size_t size) {
    return PyType_Check(t) && reinterpret_cast<PyTypeObject*>(t)->tp_basicsize == static_cast<Py_ssize_t>(size);
}

// The tuple (function type, method type) of this interpreter, made by the
// first module that asks and never freed. Read back under the key, it is
// checked as any raw read: a pair of types of this layout's sizes.
inline PyObject* shared_types() {
    static constinit std::atomic<PyObject*> types{nullptr};
    return once(types, [] {
        PyObject* state = PyInterpreterState_GetDict(PyInterpreterState_Get());
        if (!state) {
            PyErr_SetString(PyExc_SystemError, "the interpreter has no state dict");
            throw py::error_already_set();
        }
        py::object key = steal(PyUnicode_InternFromString(NATIVE_TYPES_ID));
        PyObject* kept = PyDict_GetItemWithError(state, key.ptr());
        if (!kept) {
            if (PyErr_Occurred()) throw py::error_already_set();
            py::object made = py::make_tuple(py::handle(reinterpret_cast<PyObject*>(made_function_type())),
                                             py::handle(reinterpret_cast<PyObject*>(made_method_type())));
            // Another thread may have stored its pair meanwhile (making ours ran Python code): theirs is kept.
            kept = PyDict_SetDefault(state, key.ptr(), made.ptr());
            if (!kept) throw py::error_already_set();
        }
        if (!PyTuple_CheckExact(kept) || PyTuple_GET_SIZE(kept) != 2 ||
            !type_of_size(PyTuple_GET_ITEM(kept, 0), sizeof(FunctionObject)) ||
            !type_of_size(PyTuple_GET_ITEM(kept, 1), sizeof(MethodObject))) {
            PyErr_Format(PyExc_TypeError, "%U in the interpreter's state is not a pair of native types", key.ptr());
            throw py::error_already_set();
        }
        Py_INCREF(kept);
        return kept;
    });
}

// The slots of the shared types run in the module that made them, which has
// them from before any other code could reach them: there these throw nothing.
inline PyTypeObject* function_type() {
    return reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(shared_types(), 0));
}
inline PyTypeObject* method_type() { return reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(shared_types(), 1)); }

}  // namespace detail

// Creates a function object. `qualname` is "name" or "Class.name".
inline py::object make_function(const std::string& module, const std::string& qualname, std::vector<Param> params,
                                Impl impl, const std::string& doc = "", py::object returns = py::object()) {
    return detail::new_function(detail::function_type(), module, qualname, std::move(params), std::move(impl), doc,
                                std::move(returns));
}

inline bool is_function(py::handle h) { return Py_TYPE(h.ptr()) == detail::function_type(); }

// Marks a function object abstract (abc reads `__isabstractmethod__`).
inline void set_abstract(py::handle f, bool abstract = true) {
    reinterpret_cast<detail::FunctionObject*>(f.ptr())->spec->abstract = abstract;
}

}  // namespace native
