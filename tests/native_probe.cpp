// Test-only module: exposes each helper of the native layer to tests/test_native.py.
#include <pybind11/stl.h>

#include <algorithm>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "native/native.hpp"
#include "native/npy.hpp"

namespace py = pybind11;
using native::Args;

using namespace native::literals;
using native::None;
using native::Obj;

// Each def and global lookup in this file goes through this module handle, so the module body
// calls mod.init(m) before anything else registers.
static native::Module mod;

// The module-code idiom: each returns what the same Python expression gives.
static Obj operators(Obj a, Obj b) {
    // The last three entries put a plain number on one side, with the Obj on the left, then on the
    // right, then on the right again. With Python's own rules, a=7 and b=2 give 9, 5, 14, 3.5, 1,
    // 3, 49 and -7 for the first eight entries.
    return native::tup(a + b, a - b, a * b, a / b, a % b, native::floordiv(a, b), native::pow(a, b), -a, a < b,
                       a <= b, a > b, a >= b, a == b, a != b, a + 1, 2.5 * a, 1 - a);
}
// With Python's rules, a=6 and b=3 give (7, 2, 5, -7), since ~6 is -(6+1).
static Obj bits(Obj a, Obj b) { return native::tup(a | b, a & b, a ^ b, ~a); }
// a is returned beside c so a test can see whether c += b and c *= 2 changed the object a also
// refers to, or only rebound c.
static Obj inplace(Obj a, Obj b) {
    Obj c = a;
    c += b;
    c *= 2;
    return native::tup(a, c);
}
// The result is true only when the explicit bool conversion and double negation both say true, so
// the two conversion routes are checked against each other.
static Obj truth(Obj x) { return native::obj(static_cast<bool>(x) && !!x); }
static Obj keywords(Obj f, Obj v) {
    // Three call forms: one positional plus one keyword, two positionals plus two keywords, and no
    // arguments at all.
    return native::tup(f(1, "key"_kw = v), f(v, 2, "key"_kw = 3, "other"_kw = "text"), f());
}
// Popping from the copy rather than x means that for a list such as [4, 5] the result is 4 and x
// keeps both items.
static Obj methods(Obj x) { return x.call("copy"_n).call("pop"_n, 0); }
static Obj indexing(Obj x) {
    // All three reads happen before the mutation. For x=[1, 2, 3, 4] they give 1, [2, 3, 4] and
    // [1, 3], and x then becomes ['set', 2, 3] with length 3.
    Obj first = x[0], tail = x[native::sl(1, None)], every_other = x[native::sl(None, None, 2)];
    x.set_item(0, "set"_n);
    x.del_item(-1);
    return native::tup(first, tail, every_other, x, x.contains("set"), native::len(x));
}
// The key is the two-item tuple (sl(), 1), the form Python builds for t[:, 1].
static Obj table(Obj t) { return t[native::tup(native::sl(), 1)]; }
static Obj attributes(Obj o) {
    // Setting before reading shows that set_attr and attr meet on the same attribute, while
    // has_attr is asked once for a present name and once for an absent one.
    o.set_attr("label"_n, "made");
    return native::tup(o.attr("label"_n), o.has_attr("label"_n), o.has_attr("absent"_n));
}
// Nothing here catches anything, so whatever attr does for a missing name reaches the caller
// unchanged.
static Obj missing(Obj o) { return o.attr("absent"_n); }
static Obj as_index(Obj x) { return native::obj(x.to_index()); }
static Obj as_index_clamped(Obj x) {
    // overflow starts at 0, so the tuple shows 0 whenever to_index leaves the flag untouched.
    int overflow = 0;
    long long value = x.to_index(&overflow);
    return native::tup(value, overflow);
}
static Obj pad_pair(Obj n) { return native::list_of(0, n.to_index()); }  // the list [0, n], not list_of(count, f)
static Obj number(Obj x) { return native::obj(native::is_number(x)); }
// A module global and an import are Obj: their methods are Python's.
static Obj global_method(Obj xs) { return mod.global("separator"_n).call("join"_n, xs); }
static Obj imported(Obj x) { return native::import("math").call("sqrt"_n, x); }
static Obj concat(Obj a, Obj b) { return native::concat(a, b); }
static Obj type_name(Obj x) { return native::type_name(x); }
// The sum starts from the int 0, so an empty xs gives 0, and [1.5, 2] gives 3.5 through Python
// addition.
static Obj total(Obj xs) {
    Obj sum = native::obj(0);
    for (Obj x : xs) sum += x;
    return sum;
}

// A call shape of its own for each I, with twelve keywords: its name tuple is
// made at the first call of fresh_keywords(f, I). A tuple of twelve is rarely
// on the interpreter's free list, so making it allocates and can run the
// garbage collector, and a finaliser can let other threads run meanwhile.
template <int I>
struct Fresh : Obj {
    explicit Fresh(Obj o) : Obj(std::move(o)) {}
};
template <int I>
static Obj call_fresh(Obj f) {
    const Fresh<I> v(native::obj(I));
    return f("k0"_kw = v, "k1"_kw = v, "k2"_kw = v, "k3"_kw = v, "k4"_kw = v, "k5"_kw = v, "k6"_kw = v,
             "k7"_kw = v, "k8"_kw = v, "k9"_kw = v, "k10"_kw = v, "k11"_kw = v);
}
template <int... I>
static Obj fresh_keywords(Obj f, Obj i, std::integer_sequence<int, I...>) {
    // Any Python int that to_long accepts is compared against the compile-time list of shapes.
    const long long shape = i.to_long();
    Obj out;
    if (!((shape == I && (out = call_fresh<I>(f), true)) || ...)) throw py::index_error("no such call shape");
    return out;
}

// The depth of nested lists, one C++ call per level.
static long long depth(py::handle x) {
    native::Nested level(" while measuring a depth");
    long long deepest = 0;
    // Only exact lists count, so tuples, list subclasses and scalars give 0. An empty list also
    // gives 0: [[]] gives 1 and [[], [[]]] gives max(1, 2) = 2.
    if (PyList_CheckExact(x.ptr()))
        for (py::handle item : native::each(x)) deepest = std::max(deepest, 1 + depth(item));
    return deepest;
}

// ---------------------------------------------------------------- function-call probes

// params_N(a0, ..., aN-1): a function of exactly N declared parameters that
// returns them; bound as a method, a0 is the object.
template <size_t N>
static void def_params(const char* name) {
    static const char* const names[] = {"a0", "a1", "a2", "a3", "a4", "a5", "a6",
                                        "a7", "a8", "a9", "a10", "a11", "a12", "a13"};
    // The name table holds fourteen entries, so fourteen is the largest N that compiles.
    static_assert(N <= std::size(names));
    std::vector<native::Param> params(names, names + N);
    native::def(mod, name, std::move(params), [](const Args& a) {
        // The tuple is sized from a.size, so it holds as many items as arguments were bound.
        py::tuple out(a.size);
        for (size_t i = 0; i < a.size; ++i) out[i] = a[i];
        return out;
    });
}

static void function_probes() {
    // Counts from eleven to fourteen declared parameters are each given their own function.
    def_params<11>("params_11");
    def_params<12>("params_12");
    def_params<13>("params_13");
    def_params<14>("params_14");
    // A function that nothing else holds: it dies with its last reference.
    native::def(mod, "fresh_function", {}, [](const Args&) {
        // A new function object is built on every call, so each call gives an object held only by
        // its caller. It returns its single argument with a new reference added.
        return native::make_function("native_probe", "fresh", {"x"}, [](const Args& a) {
            return py::reinterpret_borrow<py::object>(a[0]);
        });
    });
}

// Built a second time, of another layout version, as native_probe_other_layout.
#ifndef NATIVE_PROBE
#define NATIVE_PROBE native_probe
#endif

PYBIND11_MODULE(NATIVE_PROBE, m) {
    mod.init(m);
    native::npy::init();
    // A block-scope declaration lets the module body call a function that is defined after it in
    // the file.
    void npy_rest_probe();  // at the end of the file
    npy_rest_probe();

    // The five slots come back in declaration order. In Python terms, bind(1, 5, 6, c=4, d=0)
    // binds a=1, b=5, rest (6,), c=4 and extra {'d': 0}. c follows the star, so it can only be
    // given by keyword.
    native::def(
        mod, "bind",
        {"a", native::Param("b").dflt(2), native::star("rest"), native::Param("c").dflt(3), native::starstar("extra")},
        [](const Args& a) { return py::make_tuple(a[0], a[1], a[2], a[3], a[4]); }, "Returns its bound arguments.");
    // z is keyword-only, so all three values must be given, with z passed by name.
    native::def(mod, "required", {"x", "y", native::Param("z").kwonly()},
                [](const Args& a) { return py::make_tuple(a[0], a[1], a[2]); });
    native::def(mod, "to_int", {"value"}, [](const Args& a) -> py::object { return native::to_int(a[0], "value"); });
    native::def(mod, "to_float", {"value"}, [](const Args& a) -> py::object { return native::to_float(a[0]); });
    native::def(mod, "to_bool", {"value"},
                [](const Args& a) -> py::object { return py::bool_(native::to_bool(a[0])); });
    native::def(mod, "to_str", {"value"},
                [](const Args& a) -> py::object { return native::expect<py::str>(a[0], "value"); });
    native::def(mod, "to_dict_or_none", {"value"},
                [](const Args& a) { return native::expect_optional<py::dict>(a[0], "value"); });
    native::def(mod, "unpack2", {"value"}, [](const Args& a) {
        auto [x, y] = native::unpack<2>(a[0]);
        return py::make_tuple(x, y);
    });
    native::def(mod, "unpack2_need_more", {"value"}, [](const Args& a) {
        auto [x, y] = native::unpack_need_more<2>(a[0]);
        return py::make_tuple(x, y);
    });
    // The name is converted with Python's str first, so any object can name the global.
    native::def(mod, "lookup", {"name"}, [](const Args& a) { return mod.global(py::str(a[0]).ptr()); });
    native::def(mod, "call", {"f", native::star("args"), native::starstar("kwargs")}, [](const Args& a) {
        // Only to check keyword passing of the fast path: f(1, 2, key=3).
        return native::call(a[0], py::int_(1), py::int_(2), native::kw(NATIVE_STR("key"), py::int_(3)));
    });
    native::def(mod, "call_method", {"obj"},
                [](const Args& a) { return native::call_method(a[0], NATIVE_STR("append"), py::int_(7)); });
    native::def(mod, "with_cm", {"cm", "body"}, [](const Args& a) {
        // body is taken as an owned reference before the lambda captures it by reference for the
        // duration of with.
        py::object body = py::reinterpret_borrow<py::object>(a[1]);
        return native::with(a[0], [&](py::object entered) { return native::call(body, entered); });
    });
    native::def(mod, "say", {native::star("args")}, [](const Args& a) {
        // The first positional is printed through builtins.print with end '!\n', then
        // native::print writes its two values.
        native::call(py::module_::import("builtins").attr("print"), a[0].cast<py::tuple>()[0],
                     native::kw(NATIVE_STR("end"), py::str("!\n")));
        native::print(py::str("second"), py::int_(2));
        return py::none();
    });
    native::def(mod, "warn", {"message"}, [](const Args& a) {
        native::warn(PyExc_UserWarning, py::str(a[0]));
        return py::none();
    });

    native::def(mod, "import_from", {"module", "name"}, [](const Args& a) {
        // The names are copied into std::string so their c_str pointers stay valid for the whole
        // import_from call.
        std::string module = py::str(a[0]), name = py::str(a[1]);
        native::import_from(mod, module.c_str(), {name.c_str()});
        // The global is read back under the same name, so the result shows what import_from bound
        // there.
        return mod.global(py::str(name).ptr());
    });
    native::def(mod, "operators", {"a", "b"}, operators);
    native::def(mod, "bits", {"a", "b"}, bits);
    native::def(mod, "inplace", {"a", "b"}, inplace);
    native::def(mod, "truth", {"x"}, truth);
    native::def(mod, "keywords", {"f", "v"}, keywords);
    native::def(mod, "fresh_keywords", {"f", "i"},
                [](Obj f, Obj i) { return fresh_keywords(f, i, std::make_integer_sequence<int, 8>()); });
    native::def(mod, "methods", {"x"}, methods);
    native::def(mod, "indexing", {"x"}, indexing);
    native::def(mod, "table", {"t"}, table);
    native::def(mod, "attributes", {"o"}, attributes);
    native::def(mod, "missing", {"o"}, missing);
    native::def(mod, "total", {"xs"}, total);
    native::def(mod, "index", {"x"}, as_index);
    native::def(mod, "index_clamped", {"x"}, as_index_clamped);
    native::def(mod, "is_number", {"x"}, number);
    native::def(mod, "pair", {"n"}, pad_pair);
    native::def(mod, "global_method", {"xs"}, global_method);
    native::def(mod, "imported", {"x"}, imported);
    native::def(mod, "concat", {"a", "b"}, concat);
    native::def(mod, "type_name", {"x"}, type_name);
    native::def(mod, "text", {"value", "spec"}, [](const Args& a) -> py::object {
        // For value 5 and spec '03', the format part is what Python's format(5, '03') gives,
        // '005'.
        return native::str_cat("<", a[0], "|", std::string("x"), "> ",
                               native::format(a[0], py::str(a[1]).cast<std::string>().c_str()));
    });

    native::def(mod, "item_at", {"seq", "i"},
                [](const Args& a) { return native::item_at(a[0], a[1].cast<Py_ssize_t>()); });
    native::def(mod, "find", {"mapping", "key"}, [](const Args& a) -> py::object {
        py::object v = native::lookup(a[0], a[1]);
        // A null result means the key was absent, so the flag tells a missing key apart from a key
        // that maps to None.
        if (!v) return py::make_tuple(false, py::none());
        return py::make_tuple(true, v);
    });
    native::def(mod, "contains", {"container", "x"},
                [](const Args& a) -> py::object { return py::bool_(native::contains(a[0], a[1])); });
    native::def(mod, "each", {"obj", "body"}, [](const Args& a) -> py::object {
        py::list seen;
        // seen records the items in the order each yields them, with body called after each one is
        // recorded.
        for (py::handle x : native::each(a[0])) {
            seen.append(x);
            native::call(a[1], x);
        }
        return seen;
    });
    native::def(mod, "items", {"mapping"}, [](const Args& a) -> py::object {
        py::list pairs;
        for (py::handle pair : native::items(a[0])) pairs.append(pair);
        return pairs;
    });
    native::def(mod, "chars", {"text"}, [](const Args& a) -> py::object {
        native::Chars chars(a[0]);
        // The list is built by count and generator, reading one character per index from the Chars
        // view.
        return native::list_of(chars.size(), [&](Py_ssize_t i) { return chars.at(i); });
    });
    native::def(mod, "numbers", {"ints", "floats"}, [](const Args& a) {
        return py::make_tuple(native::list_of(a[0].cast<std::vector<long long>>()),
                              native::list_of(a[1].cast<std::vector<double>>()));
    });

    // Host memory: the n values of obj's buffer as `kind` ("f", "d" or "q"), or None.
    native::def(mod, "host_values", {"obj", "kind", "n"}, [](const Args& a) -> py::object {
        const std::string kind = py::str(a[1]);
        const Py_ssize_t n = a[2].cast<Py_ssize_t>();
        // values(n) returns null when the buffer cannot supply n values of the view's type.
        // Otherwise the n values are copied out with const removed from the element type.
        auto listed = [&](const auto& view) -> py::object {
            const auto* v = view.values(n);
            if (!v) return py::none();
            return py::cast(std::vector<std::remove_cvref_t<decltype(*v)>>(v, v + n));
        };
        if (kind == "f") return listed(native::HostArray<float>(a[0]));
        if (kind == "d") return listed(native::HostArray<double>(a[0]));
        // Any kind other than "f" or "d" is read as long long.
        return listed(native::HostArray<long long>(a[0]));
    });
    native::def(mod, "tensor_values", {"tensor", "n"}, [](const Args& a) -> py::object {
        native::HostArray<float> view = native::tensor_values<float>(a[0]);
        const float* v = view.values(a[1].cast<Py_ssize_t>());
        return v ? py::cast(std::vector<float>(v, v + a[1].cast<Py_ssize_t>())) : py::none();
    });
    native::def(mod, "index_in", {"size", "i"}, [](const Args& a) -> py::object {
        return py::int_(native::index_in(a[0].cast<size_t>(), a[1].cast<long long>()));
    });
    native::def(mod, "depth", {"x"}, [](const Args& a) -> py::object { return py::int_(depth(a[0])); });

    // The .npy reader: None where a file is left to np.load.
    native::def(mod, "load_npy", {"path"}, [](const Args& a) -> py::object {
        py::object array = native::npy::load(a[0], "NumPy");
        return array ? array : py::none();
    });
    // The reader's steps with a call between reading the header (and the
    // file's size) and reading the data, where a file can change: the data read,
    // None where the reader declines the file then, "declined" at the header.
    native::def(mod, "read_npy_after", {"path", "between"}, [](const Args& a) -> py::object {
        native::npy::File file;
        if (!file.open(a[0], "NumPy")) return py::str("declined");
        native::call(a[1]);
        // The buffer is sized from the header read at open time, before the call made by between,
        // not from the file as it is afterwards.
        std::string data(file.header().nbytes, '\0');
        if (!file.read(data.data())) return py::none();
        return py::bytes(data);
    });
    native::def(mod, "load_npy_text", {"path"}, [](const Args& a) -> py::object {
        py::object text = native::npy::load_joined_text(a[0], "NumPy");
        return text ? text : py::none();
    });

    // The base's __init__ is captured once here and called directly from the new class's __init__.
    py::object module_base = py::module_::import("torch").attr("nn").attr("Module");
    py::object module_init = module_base.attr("__init__");
    native::ClassBuilder(mod, "Scale", py::make_tuple(module_base), "Multiplies by a learned factor.")
        .def("__init__",
             {"self", native::Param("factor").dflt(2.0).annot(py::module_::import("builtins").attr("float"))},
             [module_init](const Args& a) {
                 py::object torch = py::module_::import("torch");
                 // torch.nn.Module must run its own __init__ before a Parameter is assigned as an
                 // attribute, so this call comes first.
                 native::call(module_init, a[0]);
                 native::setattr(a[0], NATIVE_STR("weight"),
                                 torch.attr("nn").attr("Parameter")(torch.attr("tensor")(native::to_float(a[1]))));
                 return py::none();
             })
        .def(
            "forward", {"self", native::Param("x").annot("torch.Tensor")},
            [](const Args& a) {
                // PyNumber_Multiply returns a new reference, which reinterpret_steal takes over.
                // The operand order gives x * weight.
                return py::reinterpret_steal<py::object>(
                    PyNumber_Multiply(a[1].ptr(), native::getattr(a[0], NATIVE_STR("weight")).ptr()));
            },
            "forward(x) -> x * weight")
        .def_static(
            "twice", {"x"},
            [](const Args& a) { return py::reinterpret_steal<py::object>(PyNumber_Add(a[0].ptr(), a[0].ptr())); })
        .def_property("double_weight",
                      [](const Args& a) {
                          py::object w = native::getattr(a[0], NATIVE_STR("weight"));
                          // The property computes weight + weight on each read; nothing is stored.
                          return py::reinterpret_steal<py::object>(PyNumber_Add(w.ptr(), w.ptr()));
                      })
        .finish();

    py::object abc = py::module_::import("abc").attr("ABC");
    native::ClassBuilder(mod, "Shape", py::make_tuple(abc))
        .def_abstract("area", {"self"}, [](const Args&) { return py::none(); })
        .def("describe", {"self"}, [](const Args& a) { return native::call_method(a[0], NATIVE_STR("area")); })
        .finish();

    // The plain-function probes are registered last, after both classes.
    function_probes();
}

// ---------------------------------------------------------------- .npy reader: the bytes after the header

// File::rest() with a call between reading the header (and the file's size)
// and reading the rest, where a file can change: the bytes read, "declined"
// at the header.
void npy_rest_probe() {
    native::def(mod, "npy_rest_after", {"path", "between"}, [](const Args& a) -> py::object {
        native::npy::File file;
        if (!file.open(a[0], "NumPy")) return py::str("declined");
        native::call(a[1]);
        // rest() runs only after between has been called, so it reads whatever the file holds at
        // that point.
        return py::bytes(file.rest());
    });
}
