// Data for a record that PyTorch's weights-only loading reads back.
//
//   Loadable loadable;  loadable(value, root)   value with its NumPy values converted
//   describe(where)                             where a value sits, as the expression that reads it
//
// Whether a record loads is decided by the loader itself, which reads the
// written file back (save_checkpoint); this file keeps what it does not do.
// NumPy scalars and arrays become what their tolist() gives: Python numbers,
// strings and nested lists of them (a 0-d array gives its number, as a NumPy
// scalar does), inside exact dicts, lists, tuples, sets, OrderedDicts (their
// attributes too, such as a state dict's _metadata) and Counters, also as dict
// keys and set elements; keys or elements that would become equal (NaT and
// None) are refused rather than merged, with a TypeError naming where they sit,
// written from `root` ("a key of training_history[3]['val']['extra']").
// Anything else is returned as it is, not looked into: tensors, objects of
// registered types and the rest are left to the loader.
//
// The value itself is never changed: a container that holds something to
// convert is copied, one that does not is returned as it is (so a model's
// state dict keeps its identity, and an OrderedDict copy keeps its attributes).
// The walk visits each object once (a memo by identity, across the values of
// one Loadable): shared data costs its size, not its number of paths, and the
// copy of a shared container is made once and put at each of its places, so
// that it is still shared after loading. The walk is bounded by the recursion
// limit (Nested); data that contains itself raises RecursionError.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <string>
#include <unordered_map>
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
enum PlainType { kOrderedDict, kCounter, kNpGeneric, kNpArray, kPlainTypes };

inline PyObject* plain_types() {
    static constinit std::atomic<PyObject*> slot{nullptr};
    return once(slot, [] {
        Obj collections = import("collections"), np = import("numpy");
        Obj types[kPlainTypes] = {collections.attr("OrderedDict"_n), collections.attr("Counter"_n),
                                  np.attr("generic"_n), np.attr("ndarray"_n)};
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

}  // namespace detail

// Where a value sits: a chain of steps from the root, on the stack of a walk.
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

namespace detail {

class Plain {
public:
    Plain() : types_(plain_types()) {}

    // Each object is walked once; what was made of it is put at each of its places.
    py::object walk(py::handle v, const Where& where) {
        auto [at, fresh] = memo_.try_emplace(v.ptr());
        if (!fresh) {  // met before, or while it is still being walked: it contains itself
            if (!at->second.saved)
                raise(PyExc_RecursionError, "maximum recursion depth exceeded while converting data to save");
            return at->second.saved;
        }
        at->second.original = py::reinterpret_borrow<py::object>(v);  // holds its id
        py::object saved = convert(v, where);
        memo_[v.ptr()].saved = saved;  // looked up again: the walk may have grown the memo
        return saved;
    }

private:
    py::object convert(py::handle v, const Where& where) {
        PyObject* o = v.ptr();
        PyTypeObject* t = Py_TYPE(o);
        Nested depth(" while converting data to save");
        if (t == &PyDict_Type || is(t, kOrderedDict) || is(t, kCounter)) return mapping(v, where);
        if (t == &PyList_Type || t == &PyTuple_Type) return sequence(v, where, t == &PyTuple_Type);
        if (t == &PySet_Type) return set(v, where);
        if (numpy(o)) {
            py::object p = steal(guard(PyObject_CallMethod, o, "tolist", static_cast<const char*>(nullptr)));
            if (numpy(p.ptr())) return p;  // no Python value (numpy.longdouble): left to the loader
            return walk(p, where);         // an object array's items are walked in their turn
        }
        return py::reinterpret_borrow<py::object>(v);
    }

    PyObject* type(PlainType i) const { return PyTuple_GET_ITEM(types_, i); }
    bool is(PyTypeObject* t, PlainType i) const { return reinterpret_cast<PyObject*>(t) == type(i); }
    bool numpy(PyObject* o) const {
        return PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(type(kNpGeneric))) ||
               PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(type(kNpArray)));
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

    struct Seen {
        py::object original, saved;  // saved: empty while the original is being walked
    };
    PyObject* types_;
    std::unordered_map<PyObject*, Seen> memo_;
};

}  // namespace detail

// `value` as weights-only loading reads it back (see the top of this file);
// `root` names it in a TypeError. One Loadable converts the values of one
// record, so that what they share stays shared.
class Loadable {
public:
    py::object operator()(py::handle value, py::handle root) {
        return plain_.walk(value, Where{nullptr, Where::kRoot, root});
    }

private:
    detail::Plain plain_;
};

}  // namespace native
