// pellucor.nn.activation: softmax on NumPy arrays with its backward pass.
#include "native/native.hpp"

namespace py = pybind11;
using namespace native::literals;
using native::Obj;
using native::Param;

namespace {

native::Module mod;

bool is_float_array(Obj x) { return static_cast<bool>(x.attr("dtype"_n).attr("kind"_n) == "f"); }

void __init__(Obj self, Obj dim) { self.set_attr("dim"_n, native::to_int(dim, "dim")); }

Obj forward(Obj self, Obj Z) {
    Obj np = mod.global("np"_n);
    Obj dim = self.attr("dim"_n);
    // Shifted by the row maximum, so the largest exponent is exp(0). The shift
    // can overflow only to -inf (a float16 row holding its type's lowest value),
    // whose exponent is 0 as it should be: no warning for that.
    Obj top = np.call("max"_n, Z, "axis"_kw = dim, "keepdims"_kw = true);
    Obj A = native::with(np.call("errstate"_n, "over"_kw = "ignore"),
                         [&](py::object) -> py::object { return np.call("subtract"_n, Z, top); });
    if (is_float_array(A))
        np.call("exp"_n, A, "out"_kw = A);
    else
        A = np.call("exp"_n, A);
    Obj total = A.call("sum"_n, "axis"_kw = dim, "keepdims"_kw = true);
    np.call("true_divide"_n, A, total, "out"_kw = A);
    self.set_attr("A"_n, A);
    return A;
}

Obj backward(Obj self, Obj dLdA) {
    Obj A = self.attr("A"_n);
    Obj dim = self.attr("dim"_n);
    Obj np = mod.global("np"_n);
    // dL/dZ = A * (dL/dA - sum(dL/dA * A)) along dim; the sum is one contraction.
    Obj dot = np.call("einsum"_n, "...i,...i->..."_n, np.call("moveaxis"_n, dLdA, dim, -1),
                      np.call("moveaxis"_n, A, dim, -1));
    dot = np.call("expand_dims"_n, dot, dim);
    Obj dLdZ = dLdA - dot;
    np.call("multiply"_n, dLdZ, A, "out"_kw = dLdZ);
    return dLdZ;
}

}  // namespace

PYBIND11_MODULE(activation, m) {
    mod.init(m);
    mod.set("np", native::import("numpy"));

    native::ClassBuilder(mod, "Softmax", py::tuple(),
                         "Softmax over one axis of an array, guarded against overflow by subtracting the "
                         "largest entry of each slice.")
        .def("__init__", {"self", Param("dim").dflt(-1).annot(native::import("builtins").attr("int"_n))}, __init__,
             "Normalises over the axis dim.")
        .def("forward", {"self", "Z"}, forward,
             ":param Z: Array of scores of any shape\n"
             ":return: Softmax of Z over dim, same shape; kept for backward")
        .def("backward", {"self", "dLdA"}, backward,
             ":param dLdA: Gradient of loss wrt the output of the most recent forward\n"
             ":return: Gradient of loss wrt the input of the most recent forward")
        .finish();
}
