// pellucor.nn.linear: an affine layer on NumPy arrays with its backward pass.
#include "native/native.hpp"

namespace py = pybind11;
using namespace native::literals;
using native::None;
using native::Obj;
using native::Param;
using native::sl;
using native::tup;

namespace {

// Module handle through which each method looks up np when it runs.
native::Module mod;

// x viewed as rows of its last axis: (-1, x.shape[-1]).
Obj as_rows(Obj np, Obj x, Obj shape) { return np.call("reshape"_n, x, tup(-1, shape[-1])); }

// Converts both sizes to ints, then starts W as (out_features, in_features) and b as
// (out_features,), both zero.
void __init__(Obj self, Obj in_features, Obj out_features) {
    in_features = native::to_int(in_features, "in_features");
    out_features = native::to_int(out_features, "out_features");
    Obj np = mod.global("np"_n);
    self.set_attr("in_features"_n, in_features);
    self.set_attr("out_features"_n, out_features);
    self.set_attr("W"_n, np.call("zeros"_n, tup(out_features, in_features)));
    self.set_attr("b"_n, np.call("zeros"_n, out_features));
}

// Replaces W and b with the given objects without any shape or dtype check; a mismatch surfaces in
// the next forward or backward.
void init_weights(Obj self, Obj W, Obj b) {
    self.set_attr("W"_n, W);
    self.set_attr("b"_n, b);
}

// Flattens every leading axis into rows so that one matmul does the work. A of (2, 3, 4) with W of
// (5, 4) gives rows (6, 4); times W.T that is (6, 5), and reshaping with lead (2, 3) gives (2, 3,
// 5). A 1-D A of (4,) goes through (1, 4) and comes back as (5,).
Obj forward(Obj self, Obj A) {
    Obj np = mod.global("np"_n);
    Obj W = self.attr("W"_n), b = self.attr("b"_n);
    Obj shape = np.call("shape"_n, A);
    // All leading axes as one matrix: a single matrix product.
    Obj Z = np.call("matmul"_n, as_rows(np, A, shape), W.attr("T"_n));
    // The bias is added in place unless that would change the result's type or shape.
    Obj joint = np.call("result_type"_n, Z, b);
    Obj b_ndim = np.call("ndim"_n, b);
    // An in-place add needs the sum to keep Z's dtype and shape. A float64 bias on a float32 Z, or
    // a bias with two or more axes, takes the out-of-place add, which promotes or broadcasts
    // instead.
    if (joint == Z.attr("dtype"_n) && b_ndim <= 1)
        np.call("add"_n, Z, b, "out"_kw = Z);
    else
        Z = Z + b;
    // Back to the leading axes of A: shape[:-1] + (out_features,).
    Obj lead = shape[sl(None, -1)];
    // The width comes from Z rather than out_features because an out-of-place add may have
    // broadcast it.
    Obj width = Z.attr("shape"_n)[-1];
    Z = Z.call("reshape"_n, lead + tup(width));
    // Keeps the input for backward, which always uses the A of the most recent forward.
    self.set_attr("A"_n, A);
    return Z;
}

// Works on the same row view as forward. With dLdZ rows (6, 5) and W (5, 4), dLdA is (6, 4) and is
// reshaped back to A's shape; dLdW is (5, 6) times (6, 4), giving (5, 4); dLdb sums the six rows
// into (5,).
Obj backward(Obj self, Obj dLdZ) {
    Obj A = self.attr("A"_n), W = self.attr("W"_n);
    Obj np = mod.global("np"_n);
    Obj shape = np.call("shape"_n, A);
    Obj dZ = as_rows(np, dLdZ, np.call("shape"_n, dLdZ));
    Obj dLdA = np.call("matmul"_n, dZ, W);
    Obj dLdW = np.call("matmul"_n, dZ.attr("T"_n), as_rows(np, A, shape));
    Obj dLdb = dZ.call("sum"_n, "axis"_kw = 0);
    dLdA = dLdA.call("reshape"_n, shape);
    // The gradients are only stored here; W and b stay unchanged.
    self.set_attr("dLdW"_n, dLdW);
    self.set_attr("dLdb"_n, dLdb);
    return dLdA;
}

}  // namespace

// np is stored in the module globals that the methods read through mod.
PYBIND11_MODULE(linear, m) {
    mod.init(m);
    mod.set("np", native::import("numpy"));
    Obj int_type = native::import("builtins").attr("int"_n);

    native::ClassBuilder(mod, "Linear", py::tuple(),
                         "Affine map Z = A @ W.T + b over the last axis of A. W is (out_features, "
                         "in_features) and b is (out_features,), as in torch.nn.Linear; both start at zero.")
        .def("__init__", {"self", Param("in_features").annot(int_type), Param("out_features").annot(int_type)},
             __init__,
             ":param in_features: Width of the input's last axis\n"
             ":param out_features: Width of the output's last axis")
        .def("init_weights", {"self", "W", "b"}, init_weights,
             "Uses W (out_features, in_features) and b (out_features,) from now on.\n"
             ":param W: Weight array\n"
             ":param b: Bias array\n"
             ":return: None")
        .def("forward", {"self", "A"}, forward,
             ":param A: Input of shape (..., in_features)\n"
             ":return: Output of shape (..., out_features)")
        .def("backward", {"self", "dLdZ"}, backward,
             "Stores dLdW and dLdb, summed over the leading axes.\n"
             ":param dLdZ: Gradient of loss wrt the output of the most recent forward, (..., out_features)\n"
             ":return: Gradient of loss wrt the input of the most recent forward, (..., in_features)")
        .finish();
}
