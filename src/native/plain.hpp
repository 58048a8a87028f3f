// Data as PyTorch's weights-only loading reads it back, checked before it is
// written, so that what is saved also loads.
//
//   loadable(value, root)   value, or a converted copy of the parts that need it
//
// Weights-only loading reads tensors (exactly torch.Tensor or
// torch.nn.Parameter), None, bool, int, float, complex, str, bytes, bytearray,
// torch dtypes, devices, sizes, layouts and quantisation schemes, and exact
// dicts, lists, tuples, sets, OrderedDicts and Counters of them; besides, the
// types registered with torch.serialization.add_safe_globals. NumPy scalars and
// arrays become what their tolist() gives: Python numbers, strings and nested
// lists of them (a 0-d array gives its number, as a NumPy scalar does), also as
// dict keys and set elements; keys or elements that would become equal (NaT and
// None) are refused rather than merged. Anything else raises TypeError naming
// where it sits, written from `root` as the expression that reads it
// ("training_history[3]['val']['extra']", "a key of config['data']"). A tensor's
// own attributes are pickled with it and must be loadable as they are: NumPy
// values there are refused too (converting them would mean a new tensor).
//
// An object of a registered type is pickled as copyreg.__newobj__(cls) and a
// state that the loader puts into its __dict__ and slots; that state is walked
// as a tensor's attributes are. An object pickled in any other way (a reduction
// of its own, arguments for __new__, a __setstate__, a state of another shape,
// a name the loader does not look up) cannot be vouched for here: it is listed
// in `unchecked`, and the file written must be read back before it is used.
//
// The value itself is never changed: a container that holds something to
// convert is copied, one that does not is returned as it is (so a model's
// state dict keeps its identity, and an OrderedDict copy keeps its attributes,
// such as a state dict's _metadata). The walk is bounded by the recursion
// limit (Nested), for data that contains itself too.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "access.hpp"
#include "names.hpp"
#include "object.hpp"

namespace native {
namespace py = pybind11;

// "cannot save <where>: weights-only loading cannot read back an object of type '<type of value>'"
inline py::object unloadable(py::handle where, py::handle value) {
    Obj t = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())));
    Obj module = t.attr("__module__"_n), name = t.attr("__qualname__"_n);
    if (!(PyUnicode_Check(module.ptr()) && PyUnicode_CompareWithASCIIString(module.ptr(), "builtins") == 0))
        name = steal(PyUnicode_FromFormat("%S.%S", module.ptr(), name.ptr()));
    return steal(PyUnicode_FromFormat("cannot save %S: weights-only loading cannot read back an object of type '%S'",
                                      where.ptr(), name.ptr()));
}

namespace detail {

// The types the walk tells apart, resolved on first use: a tuple of our own,
// read with PyTuple_GET_ITEM at the fixed positions below.
enum PlainType { kTensor, kParameter, kDtype, kDevice, kSize, kLayout, kQscheme, kOrderedDict, kCounter,
                 kNpGeneric, kNpArray, kPlainTypes };

inline PyObject* plain_types() {
    static constinit std::atomic<PyObject*> slot{nullptr};
    return once(slot, [] {
        Obj torch = import("torch"), collections = import("collections"), np = import("numpy");
        Obj types[kPlainTypes] = {torch.attr("Tensor"_n),        torch.attr("nn"_n).attr("Parameter"_n),
                                  torch.attr("dtype"_n),         torch.attr("device"_n),
                                  torch.attr("Size"_n),          torch.attr("layout"_n),
                                  torch.attr("qscheme"_n),       collections.attr("OrderedDict"_n),
                                  collections.attr("Counter"_n), np.attr("generic"_n),
                                  np.attr("ndarray"_n)};
        py::tuple t(static_cast<size_t>(kPlainTypes));
        for (int i = 0; i < kPlainTypes; ++i) {
            if (!PyType_Check(types[i].ptr())) {
                PyErr_Format(PyExc_TypeError, "expected a type, got %.200s", Py_TYPE(types[i].ptr())->tp_name);
                throw py::error_already_set();
            }
            PyTuple_SET_ITEM(t.ptr(), i, types[i].release().ptr());  // our own new tuple
        }
        return t.release().ptr();
    });
}

// Where a value sits: a chain of steps from the root, on the walk's stack.
struct Where {
    enum Kind { kRoot, kKey, kIndex, kAttr, kKeyOf, kElementOf };
    const Where* up;
    Kind kind;
    py::handle name;  // the root's text, a key or an attribute name
    Py_ssize_t index = 0;
};

// "config['data']['fn']", "training_history[3]", "a key of config['data']".
inline py::object describe(const Where* leaf) {
    std::vector<const Where*> chain;
    for (const Where* w = leaf; w; w = w->up) chain.push_back(w);
    Obj parts = steal(PyList_New(0));
    auto add = [&](py::object part) {
        if (PyList_Append(parts.ptr(), part.ptr()) < 0) throw py::error_already_set();
    };
    const char* prefix = nullptr;
    for (auto it = chain.rbegin(); it != chain.rend() && !prefix; ++it) {
        const Where& w = **it;
        switch (w.kind) {
            case Where::kRoot: add(native::str(w.name)); break;
            case Where::kKey: add(py::str("[")), add(native::repr(w.name)), add(py::str("]")); break;
            case Where::kIndex: add(py::str("[" + std::to_string(w.index) + "]")); break;
            case Where::kAttr: add(py::str(".")), add(native::str(w.name)); break;
            case Where::kKeyOf: prefix = "a key of "; break;
            case Where::kElementOf: prefix = "an element of "; break;
        }
    }
    Obj path = steal(PyUnicode_Join(py::str("").ptr(), parts.ptr()));
    if (!prefix) return path;
    return steal(PyUnicode_FromFormat("%s%U", prefix, path.ptr()));
}

class Plain {
public:
    // `unchecked`: the list that receives (where, object) for each registered
    // object the walk cannot vouch for.
    explicit Plain(py::handle unchecked) : types_(plain_types()), unchecked_(unchecked) {
        if (!PyList_Check(unchecked.ptr())) {
            PyErr_Format(PyExc_TypeError, "expected a list, got %.200s", Py_TYPE(unchecked.ptr())->tp_name);
            throw py::error_already_set();
        }
    }

    py::object walk(py::handle v, const Where& where) {
        PyObject* o = v.ptr();
        PyTypeObject* t = Py_TYPE(o);
        if (t == &PyFloat_Type || t == &PyLong_Type || t == &PyUnicode_Type || t == &PyBool_Type || o == Py_None ||
            t == &PyBytes_Type || t == &PyByteArray_Type || t == &PyComplex_Type || is(t, kDtype) ||
            is(t, kDevice) || is(t, kSize) || is(t, kLayout) || is(t, kQscheme))
            return py::reinterpret_borrow<py::object>(v);
        if (is(t, kTensor) || is(t, kParameter)) {
            tensor_attributes(v, where);
            return py::reinterpret_borrow<py::object>(v);
        }
        Nested depth(" while converting data to save");
        if (t == &PyDict_Type || is(t, kOrderedDict) || is(t, kCounter)) return mapping(v, where);
        if (t == &PyList_Type || t == &PyTuple_Type) return sequence(v, where, t == &PyTuple_Type);
        if (t == &PySet_Type) return set(v, where);
        if (numpy(o)) {
            if (!convert_) refuse(v, where);
            py::object p = steal(guard(PyObject_CallMethod, o, "tolist", static_cast<const char*>(nullptr)));
            if (numpy(p.ptr())) refuse(v, where);  // no Python value (numpy.longdouble)
            return walk(p, where);                 // an object array's items are walked in their turn
        }
        if (Registered how = registered(t)) return instance(v, where, how);
        refuse(v, where);
    }

private:
    PyObject* type(PlainType i) const { return PyTuple_GET_ITEM(types_, i); }
    bool is(PyTypeObject* t, PlainType i) const { return reinterpret_cast<PyObject*>(t) == type(i); }
    bool numpy(PyObject* o) const {
        return PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(type(kNpGeneric))) ||
               PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(type(kNpArray)));
    }

    [[noreturn]] static void refuse(py::handle v, const Where& where) {
        Obj text = unloadable(describe(&where), v);
        PyErr_SetObject(PyExc_TypeError, text.ptr());
        throw py::error_already_set();
    }

    // Two keys of a dict, or two elements of a set, that would be saved as one.
    [[noreturn]] static void merged(py::handle a, py::handle b, py::handle saved, const Where& where) {
        const char* what = where.kind == Where::kKeyOf ? "keys" : "elements";
        Obj text = steal(PyUnicode_FromFormat("cannot save %S: the %s %R and %R would both be saved as %R",
                                              describe(&where).ptr(), what, a.ptr(), b.ptr(), saved.ptr()));
        PyErr_SetObject(PyExc_TypeError, text.ptr());
        throw py::error_already_set();
    }

    // Saved values as they are met: {saved: original}; two originals saved as
    // one are refused.
    static void note(py::handle seen, py::handle original, py::handle saved, const Where& where) {
        PyObject* earlier = guard(PyDict_GetItemWithError, seen.ptr(), saved.ptr());
        if (earlier) merged(earlier, original, saved, where);
        if (PyErr_Occurred() || guard(PyDict_SetItem, seen.ptr(), saved.ptr(), original.ptr()) < 0)
            throw py::error_already_set();
    }

    enum Registered { kNo, kByName, kOtherwise };

    // Whether type t is registered with torch.serialization.add_safe_globals,
    // alone or as (type, name); kByName when under the name its pickle gives,
    // "module.qualname" (the loader looks the type up by that name; a nested
    // class is reached through getattr, which it refuses). The registry is
    // read once per walk, when first needed.
    Registered registered(PyTypeObject* t) {
        if (!safe_globals_)
            safe_globals_ = import("torch").attr("serialization"_n).call("get_safe_globals"_n);
        Obj type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(t));
        Obj module = type.attr("__module__"_n), qualname = type.attr("__qualname__"_n);
        Obj path;
        if (PyUnicode_CheckExact(module.ptr()) && PyUnicode_CheckExact(qualname.ptr()) &&
            PyUnicode_FindChar(qualname.ptr(), '.', 0, PyUnicode_GET_LENGTH(qualname.ptr()), 1) == -1)
            path = steal(PyUnicode_FromFormat("%U.%U", module.ptr(), qualname.ptr()));
        Registered found = kNo;
        for (py::handle entry : each(safe_globals_)) {
            PyObject* e = entry.ptr();
            const bool pair = PyTuple_CheckExact(e) && PyTuple_GET_SIZE(e) == 2;
            // The tuple is held by the loop; its size is checked just above.
            if ((pair ? PyTuple_GET_ITEM(e, 0) : e) != reinterpret_cast<PyObject*>(t)) continue;
            Obj name = pair ? Obj(PyTuple_GET_ITEM(e, 1)) : path;
            // Two exact str: the comparison cannot fail.
            if (path.ptr() && PyUnicode_CheckExact(name.ptr()) && PyUnicode_Compare(name.ptr(), path.ptr()) == 0)
                return kByName;
            found = kOtherwise;
        }
        return found;
    }

    // An object of a registered type (see the top of this file). Its state is
    // checked, not converted: it is returned as it is.
    py::object instance(py::handle v, const Where& where, Registered how) {
        std::optional<py::object> state = how == kByName ? standard_state(v) : std::nullopt;
        PyObject* s = state ? state->ptr() : nullptr;
        if (s && s != Py_None) {
            PyObject* slots = nullptr;
            if (PyTuple_CheckExact(s) && PyTuple_GET_SIZE(s) == 2) {  // (__dict__ or None, slots)
                slots = PyTuple_GET_ITEM(s, 1);                        // size just checked; held by `state`
                s = PyTuple_GET_ITEM(s, 0);
                if (!PyDict_CheckExact(slots) || !(s == Py_None || PyDict_CheckExact(s))) s = nullptr;
            } else if (!PyDict_CheckExact(s)) {
                s = nullptr;
            }
            if (s) checked([&] {
                    if (s != Py_None) attribute_walk(s, where);
                    if (slots) attribute_walk(slots, where);
                });
        }
        if (!s && PyList_Append(unchecked_.ptr(), py::make_tuple(describe(&where), v).ptr()) < 0)
            throw py::error_already_set();
        return py::reinterpret_borrow<py::object>(v);
    }

    // The state in `copyreg.__newobj__, (cls,), state` as pickle protocol 2
    // (torch.save's) reduces v with object's own reduction, when nothing else
    // rebuilds it (a __setstate__ would take the state in the loader's place).
    std::optional<py::object> standard_state(py::handle v) {
        PyObject* t = reinterpret_cast<PyObject*>(Py_TYPE(v.ptr()));
        Obj object = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
        Obj type = py::reinterpret_borrow<py::object>(t);
        Obj copyreg = import("copyreg");
        if (!type.attr("__reduce_ex__"_n).is(object.attr("__reduce_ex__"_n)) ||
            !type.attr("__reduce__"_n).is(object.attr("__reduce__"_n)) ||
            native::contains(copyreg.attr("dispatch_table"_n), type) || Obj(v).has_attr("__setstate__"_n))
            return std::nullopt;
        Obj reduced = Obj(v).call("__reduce_ex__"_n, 2);
        PyObject* r = reduced.ptr();
        if (!PyTuple_CheckExact(r) || PyTuple_GET_SIZE(r) != 5) return std::nullopt;
        // Read from our own check of the tuple's type and size, held by `reduced`.
        PyObject* args = PyTuple_GET_ITEM(r, 1);
        if (PyTuple_GET_ITEM(r, 0) != copyreg.attr("__newobj__"_n).ptr() || !PyTuple_CheckExact(args) ||
            PyTuple_GET_SIZE(args) != 1 || PyTuple_GET_ITEM(args, 0) != t || PyTuple_GET_ITEM(r, 3) != Py_None ||
            PyTuple_GET_ITEM(r, 4) != Py_None)
            return std::nullopt;
        return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(r, 2));
    }

    // f() with NumPy values refused instead of converted.
    template <class F>
    void checked(F&& f) {
        const bool convert = std::exchange(convert_, false);
        try {
            f();
        } catch (...) {
            convert_ = convert;
            throw;
        }
        convert_ = convert;
    }

    static py::object items_of(py::handle mapping) {
        return steal(guard(PyObject_CallMethod, mapping.ptr(), "items", static_cast<const char*>(nullptr)));
    }

    // The (key, value) pairs, and for an OrderedDict its attributes, which are
    // pickled with it.
    py::object mapping(py::handle v, const Where& where) {
        // A snapshot of the pairs, taken at once: an exact dict's own, those of
        // an OrderedDict or a Counter through items() (an OrderedDict's order).
        PyObject* o = v.ptr();
        py::object pairs =
            PyDict_CheckExact(o) ? steal(PyDict_Items(o)) : steal(guard(PySequence_List, items_of(v).ptr()));
        struct Entry {
            py::object key, saved_key, value;
        };
        std::vector<Entry> out;
        out.reserve(static_cast<size_t>(PyList_GET_SIZE(pairs.ptr())));
        bool changed = false, keys_changed = false;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pairs.ptr()); ++i) {  // our own new list, unchanged meanwhile
            py::handle pair = PyList_GET_ITEM(pairs.ptr(), i);
            py::object key = item_at(pair, 0), value = item_at(pair, 1);
            py::object k = walk(key, Where{&where, Where::kKeyOf, {}});
            py::object x = walk(value, Where{&where, Where::kKey, key});
            keys_changed = keys_changed || !k.is(key);
            changed = changed || keys_changed || !x.is(value);
            out.push_back({std::move(key), std::move(k), std::move(x)});
        }
        if (keys_changed) {  // distinct keys that convert to equal ones
            py::object seen = steal(PyDict_New());
            for (auto& e : out) note(seen, e.key, e.saved_key, Where{&where, Where::kKeyOf, {}});
        }
        py::object attributes;
        if (is(Py_TYPE(v.ptr()), kOrderedDict)) {
            py::object own = steal(guard(PyObject_GetAttr, v.ptr(), "__dict__"_n.get()));
            if (native::len(own) > 0) {
                attributes = attribute_walk(own, where);
                changed = changed || !attributes.is(own);
            }
        }
        if (!changed) return py::reinterpret_borrow<py::object>(v);
        py::object copy = steal(guard(PyObject_CallNoArgs, reinterpret_cast<PyObject*>(Py_TYPE(v.ptr()))));
        for (auto& e : out)
            if (guard(PyObject_SetItem, copy.ptr(), e.saved_key.ptr(), e.value.ptr()) < 0)
                throw py::error_already_set();
        if (attributes) {
            py::object own = steal(guard(PyObject_GetAttr, copy.ptr(), "__dict__"_n.get()));
            if (guard(PyDict_Update, own.ptr(), attributes.ptr()) < 0) throw py::error_already_set();
        }
        return copy;
    }

    // An attribute dictionary: {name: value}, each value walked at `where.name`.
    py::object attribute_walk(py::handle own, const Where& where) {
        py::object out = steal(PyDict_New());
        bool changed = false;
        for (py::handle pair : items(own)) {
            py::object name = item_at(pair, 0), value = item_at(pair, 1);
            py::object x = walk(value, Where{&where, Where::kAttr, name});
            changed = changed || !x.is(value);
            if (guard(PyObject_SetItem, out.ptr(), name.ptr(), x.ptr()) < 0) throw py::error_already_set();
        }
        return changed ? out : py::reinterpret_borrow<py::object>(own);
    }

    // A tensor's attributes are pickled with it; they are checked, not converted.
    void tensor_attributes(py::handle v, const Where& where) {
        py::object own = steal(guard(PyObject_GetAttr, v.ptr(), "__dict__"_n.get()));
        if (native::len(own) == 0) return;
        Nested depth(" while converting data to save");
        checked([&] { attribute_walk(own, where); });
    }

    py::object sequence(py::handle v, const Where& where, bool tuple) {
        // Read by index, the bound checked at each step (item_at), as a list
        // changed meanwhile is walked by Python.
        std::vector<py::object> out;
        out.reserve(static_cast<size_t>(native::len(v)));
        bool changed = false;
        for (Py_ssize_t i = 0; i < native::len(v); ++i) {
            py::object item = item_at(v, i);
            py::object x = walk(item, Where{&where, Where::kIndex, {}, i});
            changed = changed || !x.is(item);
            out.push_back(std::move(x));
        }
        if (!changed) return py::reinterpret_borrow<py::object>(v);
        const auto n = static_cast<Py_ssize_t>(out.size());
        py::object copy = steal(tuple ? PyTuple_New(n) : PyList_New(n));
        for (Py_ssize_t j = 0; j < n; ++j) {  // our own new tuple or list, filled once in order
            PyObject* x = out[static_cast<size_t>(j)].release().ptr();
            if (tuple)
                PyTuple_SET_ITEM(copy.ptr(), j, x);
            else
                PyList_SET_ITEM(copy.ptr(), j, x);
        }
        return copy;
    }

    py::object set(py::handle v, const Where& where) {
        std::vector<std::pair<py::object, py::object>> out;  // (element, saved element)
        bool changed = false;
        for (py::handle item : each(v)) {
            py::object x = walk(item, Where{&where, Where::kElementOf, {}});
            changed = changed || !x.is(item);
            out.emplace_back(py::reinterpret_borrow<py::object>(item), std::move(x));
        }
        if (!changed) return py::reinterpret_borrow<py::object>(v);
        py::object seen = steal(PyDict_New());  // distinct elements that convert to equal ones
        for (auto& [item, x] : out) note(seen, item, x, Where{&where, Where::kElementOf, {}});
        return steal(guard(PySet_New, seen.ptr()));
    }

    PyObject* types_;
    bool convert_ = true;
    py::object safe_globals_;
    py::handle unchecked_;  // a list, held by the caller
};

}  // namespace detail

// `value` as weights-only loading reads it back (see the top of this file);
// `root` names it in the TypeError for what cannot be. The registered objects
// that the walk cannot vouch for are appended to the list `unchecked` as
// (where, object), where as the TypeError would name it.
inline py::object loadable(py::handle value, py::handle root, py::handle unchecked) {
    return detail::Plain(unchecked).walk(value, detail::Where{nullptr, detail::Where::kRoot, root});
}

}  // namespace native
