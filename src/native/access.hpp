// Checked reads of objects that Python code can reach or replace.
//
// An attribute such as `self._tokens` or `self.vocab` may hold anything by the
// time a method reads it, and a list may change while a loop over it runs
// Python code. The CPython macros (PyTuple_GET_ITEM, PyList_GET_SIZE,
// PySequence_Fast_ITEMS, PyUnicode_READ, ...) and PyDict_GetItem* check
// nothing, so module code does not use them: it reads through these helpers,
// which take the direct path only for a type they have just checked and
// otherwise do what the Python expression does, raising its ordinary error.
//
//   guard(f, args...)     f(args...), a call into the interpreter (see below)
//   without_gil(f)        f() with the GIL released, for blocking system calls
//   steal(r)              own a new reference; null raises the pending error
//   item_at(seq, i)       seq[i] for an integer index
//   lookup(mapping, key)  mapping[key], or an empty object when the key is missing
//   contains(c, x)        x in c
//   each(obj)             for x in obj, each item owned while the loop body runs
//   items(mapping)        for pair in mapping.items()
//   list_of(n, f)         [f(i) for i in range(n)]; list_of(vector) for numbers
//   Chars(text)           the characters of a str, read in place
//   index_in(size, i)     a Python index into a C++ container of `size` items
//   Nested(where)         one level of a C++ recursion over Python data
#pragma once

#include <cxxabi.h>
#include <pybind11/pybind11.h>
#include <unistd.h>

#include <type_traits>
#include <vector>

namespace native {
namespace py = pybind11;

// glibc's forced unwind carries no exception object: a handler of
// abi::__forced_unwind& binds its reference to null, which UBSan's null check
// reports. Functions with such a handler are left out of that check.
#define NATIVE_CATCHES_FORCED_UNWIND __attribute__((no_sanitize("null")))

namespace detail {
inline bool finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing();
#else
    return _Py_IsFinalizing();
#endif
}
}  // namespace detail

// guard(f, args...) is f(args...), for a C-API function that may run Python
// code. When the interpreter is finalising, a thread that wants the GIL back
// (a daemon thread still inside a call at exit) is ended by a forced unwind
// (abi::__forced_unwind) from within f. It holds no GIL then, so the C++
// frames above must not run: their destructors would release Python objects
// while the main thread tears the interpreter down. The thread waits instead
// for the process to end, as Python 3.14 makes such threads do. Any other
// forced unwind (pthread_cancel, pthread_exit) goes on.
template <class F, class... A>
NATIVE_CATCHES_FORCED_UNWIND auto guard(F f, A... args) -> decltype(f(args...)) {
    try {
        return f(args...);
    } catch (abi::__forced_unwind&) {
        if (detail::finalizing())
            for (;;) pause();
        throw;
    }
}

// without_gil(f) is f() run with the GIL released, so that other threads run
// while f blocks (open, read). f touches no Python object and throws nothing.
// The GIL is taken back through guard(): a thread that returns from f while
// the interpreter finalises is ended there, and waits as guard() says. (An
// RAII release, such as py::gil_scoped_release, takes it back in a destructor,
// where that unwind ends the process: std::terminate.)
template <class F>
auto without_gil(F f) -> decltype(f()) {
    static_assert(noexcept(f()), "without_gil runs code that cannot throw");
    PyThreadState* state = PyEval_SaveThread();
    if constexpr (std::is_void_v<decltype(f())>) {
        f();
        guard(PyEval_RestoreThread, state);
    } else {
        auto result = f();
        guard(PyEval_RestoreThread, state);
        return result;
    }
}

// Owns a new reference from the C API; a null result raises the pending error.
inline py::object steal(PyObject* r) {
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// seq[i]; a negative index counts from the end. Exact tuples and lists are
// read directly, the bound checked at the moment of reading; anything else
// goes through its own __getitem__, as `seq[i]` does.
inline py::object item_at(py::handle seq, Py_ssize_t i) {
    PyObject* s = seq.ptr();
    const bool tuple = PyTuple_CheckExact(s);
    if (tuple || PyList_CheckExact(s)) {
        if (i < 0) i += tuple ? PyTuple_GET_SIZE(s) : PyList_GET_SIZE(s);
        PyObject* r = tuple ? PyTuple_GetItem(s, i) : PyList_GetItem(s, i);  // IndexError when out of range
        if (!r) throw py::error_already_set();
        return py::reinterpret_borrow<py::object>(r);
    }
    py::object index = steal(PyLong_FromSsize_t(i));
    return steal(guard(PyObject_GetItem, s, index.ptr()));
}

// mapping[key], or an empty object when the key is missing (a KeyError). An
// exact dict is read directly; any other object answers through __getitem__,
// so a list raises its TypeError and a dict subclass applies __missing__.
inline py::object lookup(py::handle mapping, py::handle key) {
    PyObject* m = mapping.ptr();
    if (PyDict_CheckExact(m)) {
        PyObject* v = guard(PyDict_GetItemWithError, m, key.ptr());  // a key's __eq__ may run
        if (!v && PyErr_Occurred()) throw py::error_already_set();
        return py::reinterpret_borrow<py::object>(v);
    }
    PyObject* v = guard(PyObject_GetItem, m, key.ptr());
    if (!v) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
        PyErr_Clear();
        return py::object();
    }
    return py::reinterpret_steal<py::object>(v);
}

// x in c
inline bool contains(py::handle container, py::handle x) {
    const int r = guard(PySequence_Contains, container.ptr(), x.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// for (py::handle x : each(obj)): the object's own iterator, each item owned
// while the loop body runs; a list that the body changes is walked as Python
// walks it. (pybind11's range-for over a py::list, py::tuple or py::dict reads
// the item array as it was when the loop began: only for containers that no
// Python code can reach while the loop runs.)
class Iter {
public:
    explicit Iter(py::handle obj) : it_(steal(guard(PyObject_GetIter, obj.ptr()))) {}
    Iter(const Iter&) = delete;
    Iter& operator=(const Iter&) = delete;

    struct iterator {
        Iter* owner;
        py::handle operator*() const { return owner->value_; }
        iterator& operator++() {
            owner->next();
            return *this;
        }
        bool operator!=(const iterator&) const { return static_cast<bool>(owner->value_); }  // only against end()
    };
    iterator begin() {
        next();
        return {this};
    }
    iterator end() { return {this}; }

private:
    void next() {
        value_ = py::reinterpret_steal<py::object>(guard(PyIter_Next, it_.ptr()));
        if (!value_ && PyErr_Occurred()) throw py::error_already_set();
    }
    py::object it_, value_;
};

inline Iter each(py::handle obj) { return Iter(obj); }

// for (py::handle pair : items(mapping)): the (key, value) pairs of
// mapping.items(); a dict that changes size meanwhile raises RuntimeError.
inline Iter items(py::handle mapping) {
    py::object view = steal(guard(PyObject_CallMethod, mapping.ptr(), "items", static_cast<const char*>(nullptr)));
    return Iter(view);
}

// [f(i) for i in range(n)], where f(i) returns the item as a py::object.
template <class F>
    requires std::is_invocable_v<F&, Py_ssize_t>  // so that list_of(0, n) is the list [0, n]
py::list list_of(Py_ssize_t n, F&& f) {
    py::list out(n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object v = f(i);
        if (!v) throw py::error_already_set();
        PyList_SET_ITEM(out.ptr(), i, v.release().ptr());  // our own new list, filled once in order
    }
    return out;
}

inline py::list list_of(const std::vector<long long>& values) {
    return list_of(static_cast<Py_ssize_t>(values.size()),
                   [&](Py_ssize_t i) { return steal(PyLong_FromLongLong(values[static_cast<size_t>(i)])); });
}

inline py::list list_of(const std::vector<double>& values) {
    return list_of(static_cast<Py_ssize_t>(values.size()),
                   [&](Py_ssize_t i) { return steal(PyFloat_FromDouble(values[static_cast<size_t>(i)])); });
}

// The characters of a str, read in place: `for ch in text` without a new
// object per step until one is asked for.
class Chars {
public:
    explicit Chars(py::handle text) {
        if (!PyUnicode_Check(text.ptr())) {
            PyErr_Format(PyExc_TypeError, "expected str, got %.200s", Py_TYPE(text.ptr())->tp_name);
            throw py::error_already_set();
        }
#if PY_VERSION_HEX < 0x030C0000
        if (PyUnicode_READY(text.ptr()) < 0) throw py::error_already_set();
#endif
        text_ = py::reinterpret_borrow<py::object>(text);
        kind_ = PyUnicode_KIND(text.ptr());
        data_ = PyUnicode_DATA(text.ptr());
        size_ = PyUnicode_GET_LENGTH(text.ptr());
    }
    Py_ssize_t size() const { return size_; }
    // text[i] as a one-character str, 0 <= i < size().
    py::object at(Py_ssize_t i) const {
        if (i < 0 || i >= size_) {
            PyErr_SetString(PyExc_IndexError, "string index out of range");
            throw py::error_already_set();
        }
        return steal(PyUnicode_FromOrdinal(static_cast<int>(PyUnicode_READ(kind_, data_, i))));
    }

private:
    py::object text_;  // keeps the characters alive
    int kind_ = 0;
    const void* data_ = nullptr;
    Py_ssize_t size_ = 0;
};

// The position that index i names in a C++ container of `size` items, as a
// list reads it: a negative index counts from the end; outside, IndexError.
inline size_t index_in(size_t size, long long i) {
    const long long n = static_cast<long long>(size);
    if (i < 0) i += n;
    if (i < 0 || i >= n) {
        PyErr_SetString(PyExc_IndexError, "list index out of range");
        throw py::error_already_set();
    }
    return static_cast<size_t>(i);
}

// Held for one level of a C++ recursion over Python data (nested lists and
// dicts, which may contain themselves): the interpreter's recursion limit
// bounds it, with the RecursionError a Python function would raise.
class Nested {
public:
    explicit Nested(const char* where) {
        if (Py_EnterRecursiveCall(where)) throw py::error_already_set();
    }
    Nested(const Nested&) = delete;
    Nested& operator=(const Nested&) = delete;
    ~Nested() { Py_LeaveRecursiveCall(); }
};

}  // namespace native
