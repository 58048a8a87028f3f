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
// dict keys and set elements. Anything else raises TypeError naming where it
// sits, written from `root` as the expression that reads it
// ("training_history[3]['val']['extra']", "a key of config['data']"). A tensor's
// own attributes are pickled with it and must be loadable as they are: NumPy
// values there are refused too (converting them would mean a new tensor).
//
// The value itself is never changed: a container that holds something to
// convert is copied, one that does not is returned as it is (so a model's
// state dict keeps its identity, and an OrderedDict copy keeps its attributes,
// such as a state dict's _metadata). The walk is bounded by the recursion
// limit (Nested), for data that contains itself too.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "access.hpp"
#include "names.hpp"
#include "object.hpp"

namespace native {
namespace py = pybind11;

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
    Plain() : types_(plain_types()) {}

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
        if (user_allowed(t)) return py::reinterpret_borrow<py::object>(v);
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
        Obj t = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(v.ptr())));
        Obj module = t.attr("__module__"_n), name = t.attr("__qualname__"_n);
        if (!(PyUnicode_Check(module.ptr()) && PyUnicode_CompareWithASCIIString(module.ptr(), "builtins") == 0))
            name = steal(PyUnicode_FromFormat("%S.%S", module.ptr(), name.ptr()));
        Obj text = steal(PyUnicode_FromFormat("cannot save %S: weights-only loading cannot read back an object of "
                                              "type '%S'",
                                              describe(&where).ptr(), name.ptr()));
        PyErr_SetObject(PyExc_TypeError, text.ptr());
        throw py::error_already_set();
    }

    // A type registered with torch.serialization.add_safe_globals (alone or
    // as (type, name)); the registry is read once per walk, when first needed.
    bool user_allowed(PyTypeObject* t) {
        if (!safe_globals_)
            safe_globals_ = import("torch").attr("serialization"_n).call("get_safe_globals"_n);
        for (py::handle entry : each(safe_globals_)) {
            py::handle g = entry;
            if (PyTuple_CheckExact(entry.ptr()) && PyTuple_GET_SIZE(entry.ptr()) > 0)
                g = PyTuple_GET_ITEM(entry.ptr(), 0);  // size just checked; the tuple is held by the loop
            if (g.ptr() == reinterpret_cast<PyObject*>(t)) return true;
        }
        return false;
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
        std::vector<std::pair<py::object, py::object>> out;
        out.reserve(static_cast<size_t>(PyList_GET_SIZE(pairs.ptr())));
        bool changed = false;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pairs.ptr()); ++i) {  // our own new list, unchanged meanwhile
            py::handle pair = PyList_GET_ITEM(pairs.ptr(), i);
            py::object key = item_at(pair, 0), value = item_at(pair, 1);
            py::object k = walk(key, Where{&where, Where::kKeyOf, {}});
            py::object x = walk(value, Where{&where, Where::kKey, key});
            changed = changed || !k.is(key) || !x.is(value);
            out.emplace_back(std::move(k), std::move(x));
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
        for (auto& [k, x] : out)
            if (guard(PyObject_SetItem, copy.ptr(), k.ptr(), x.ptr()) < 0) throw py::error_already_set();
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
        const bool convert = std::exchange(convert_, false);
        try {
            attribute_walk(own, where);
        } catch (...) {
            convert_ = convert;
            throw;
        }
        convert_ = convert;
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
        std::vector<py::object> out;
        bool changed = false;
        for (py::handle item : each(v)) {
            py::object x = walk(item, Where{&where, Where::kElementOf, {}});
            changed = changed || !x.is(item);
            out.push_back(std::move(x));
        }
        if (!changed) return py::reinterpret_borrow<py::object>(v);
        py::object copy = steal(PySet_New(nullptr));
        for (auto& x : out)
            if (guard(PySet_Add, copy.ptr(), x.ptr()) < 0) throw py::error_already_set();
        return copy;
    }

    PyObject* types_;
    bool convert_ = true;
    py::object safe_globals_;
};

}  // namespace detail

// `value` as weights-only loading reads it back (see the top of this file);
// `root` names it in the TypeError for what cannot be.
inline py::object loadable(py::handle value, py::handle root) {
    return detail::Plain().walk(value, detail::Where{nullptr, detail::Where::kRoot, root});
}

}  // namespace native
