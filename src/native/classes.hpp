// Python classes whose methods are C++ functions, created the way a `class`
// statement creates them (so bases such as torch.nn.Module, Dataset or ABC
// and their metaclasses behave as for a class written in Python).
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>
#include <vector>

#include "call.hpp"
#include "function.hpp"
#include "object.hpp"

namespace native {
namespace py = pybind11;

// Options of one function or method.
struct Doc {
    std::string text;
    py::object returns;  // return annotation
    Doc() = default;
    Doc(const char* t) : text(t) {}  // NOLINT
    Doc(const char* t, py::object r) : text(t), returns(std::move(r)) {}
};

// Defines a module-level function and stores it in the module namespace.
// A body is a C++ function whose parameters are the declared ones, in order,
// as Obj (or, for variadic helpers, a function of the bound Args).
template <class F>
Impl body(F&& f, size_t declared) {
    if constexpr (std::is_invocable_v<F, const Args&>)
        return Impl(std::forward<F>(f));
    else
        return bind(+f, declared);
}

template <class F>
py::object def(const Module& m, const char* name, std::vector<Param> params, F&& fn, Doc doc = Doc()) {
    Impl impl = body(std::forward<F>(fn), params.size());
    py::object f = make_function(m.name, name, std::move(params), std::move(impl), doc.text, doc.returns);
    m.set(name, f);
    return f;
}

class ClassBuilder {
public:
    ClassBuilder(const Module& m, const char* name, py::tuple bases, const char* doc = "")
        : module_(m), name_(name), bases_(std::move(bases)), doc_(doc) {}

    // A method; `params` includes `self` as in Python.
    template <class F>
    ClassBuilder& def(const char* name, std::vector<Param> params, F&& fn, Doc doc = Doc()) {
        Impl impl = body(std::forward<F>(fn), params.size());
        entries_.emplace_back(name, method(name, std::move(params), std::move(impl), doc));
        return *this;
    }
    // An abstract method (abc.ABCMeta sees it at class creation).
    template <class F>
    ClassBuilder& def_abstract(const char* name, std::vector<Param> params, F&& fn, Doc doc = Doc()) {
        Impl impl = body(std::forward<F>(fn), params.size());
        py::object f = method(name, std::move(params), std::move(impl), doc);
        set_abstract(f);
        entries_.emplace_back(name, f);
        return *this;
    }
    template <class F>
    ClassBuilder& def_static(const char* name, std::vector<Param> params, F&& fn, Doc doc = Doc()) {
        Impl impl = body(std::forward<F>(fn), params.size());
        py::object f = method(name, std::move(params), std::move(impl), doc);
        entries_.emplace_back(name, py::reinterpret_steal<py::object>(PyStaticMethod_New(f.ptr())));
        return *this;
    }
    template <class F>
    ClassBuilder& def_classmethod(const char* name, std::vector<Param> params, F&& fn, Doc doc = Doc()) {
        Impl impl = body(std::forward<F>(fn), params.size());
        py::object f = method(name, std::move(params), std::move(impl), doc);
        entries_.emplace_back(name, py::reinterpret_steal<py::object>(PyClassMethod_New(f.ptr())));
        return *this;
    }
    // A read-only property computed by getter(self).
    template <class F>
    ClassBuilder& def_property(const char* name, F&& fn, Doc doc = Doc()) {
        py::object f = method(name, {"self"}, body(std::forward<F>(fn), 1), doc);
        py::object prop = py::module_::import("builtins").attr("property")(f);
        entries_.emplace_back(name, prop);
        return *this;
    }
    // A plain class attribute.
    ClassBuilder& attr(const char* name, py::object value) {
        entries_.emplace_back(name, std::move(value));
        return *this;
    }

    // Creates the class, stores it in the module namespace and returns it.
    py::object finish() {
        py::module_ types = py::module_::import("types");
        py::object resolved = types.attr("resolve_bases")(bases_);
        py::tuple prepared = types.attr("prepare_class")(name_, resolved);
        py::object meta = prepared[0];
        py::object ns = prepared[1];
        py::dict kwds = prepared[2];
        ns["__module__"] = module_.name;
        ns["__qualname__"] = name_;
        if (!doc_.empty()) ns["__doc__"] = doc_;
        for (auto& e : entries_) ns[py::str(e.first)] = e.second;
        if (!resolved.is(bases_)) ns["__orig_bases__"] = bases_;
        py::object cls = meta(name_, resolved, ns, **kwds);
        module_.set(name_.c_str(), cls);
        return cls;
    }

private:
    py::object method(const char* name, std::vector<Param> params, Impl impl, const Doc& doc) {
        return make_function(module_.name, name_ + "." + name, std::move(params), std::move(impl), doc.text,
                             doc.returns);
    }

    const Module& module_;
    std::string name_;
    py::tuple bases_;
    std::string doc_;
    std::vector<std::pair<std::string, py::object>> entries_;
};

}  // namespace native
