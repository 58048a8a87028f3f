// pellucor.nn.linear: an affine layer on NumPy arrays with its backward pass.
#include "native/native.hpp"

namespace py = pybind11;
using native::Args;
using native::Param;
using native::steal;

namespace {

native::Module mod;

py::object np() { return mod.global(NATIVE_STR("np")); }

// x viewed as rows of its last axis: (-1, x.shape[-1]).
py::object as_rows(py::handle np_, py::handle x, py::handle shape) {
    py::object width = steal(PySequence_GetItem(shape.ptr(), -1));
    return native::call_method(np_, NATIVE_STR("reshape"), x, py::make_tuple(-1, width));
}

py::object __init__(const Args& a) {
    py::handle self = a[0];
    py::int_ in_features = native::to_int(a[1], "in_features");
    py::int_ out_features = native::to_int(a[2], "out_features");
    py::object np_ = np();
    native::setattr(self, NATIVE_STR("in_features"), in_features);
    native::setattr(self, NATIVE_STR("out_features"), out_features);
    native::setattr(self, NATIVE_STR("W"),
                    native::call_method(np_, NATIVE_STR("zeros"), py::make_tuple(out_features, in_features)));
    native::setattr(self, NATIVE_STR("b"), native::call_method(np_, NATIVE_STR("zeros"), out_features));
    return py::none();
}

py::object init_weights(const Args& a) {
    native::setattr(a[0], NATIVE_STR("W"), a[1]);
    native::setattr(a[0], NATIVE_STR("b"), a[2]);
    return py::none();
}

py::object forward(const Args& a) {
    py::handle self = a[0], A = a[1];
    py::object np_ = np();
    py::object W = native::getattr(self, NATIVE_STR("W"));
    py::object b = native::getattr(self, NATIVE_STR("b"));
    py::object shape = native::call_method(np_, NATIVE_STR("shape"), A);
    // All leading axes as one matrix: a single matrix product.
    py::object Z =
        native::call_method(np_, NATIVE_STR("matmul"), as_rows(np_, A, shape), native::getattr(W, NATIVE_STR("T")));
    // The bias is added in place unless that would change the result's type or shape.
    py::object joint = native::call_method(np_, NATIVE_STR("result_type"), Z, b);
    py::object b_ndim = native::call_method(np_, NATIVE_STR("ndim"), b);
    if (joint.equal(native::getattr(Z, NATIVE_STR("dtype"))) && b_ndim.cast<long>() <= 1)
        native::call_method(np_, NATIVE_STR("add"), Z, b, native::kw(NATIVE_STR("out"), Z));
    else
        Z = steal(PyNumber_Add(Z.ptr(), b.ptr()));
    // Back to the leading axes of A: shape[:-1] + (out_features,).
    py::object lead = steal(PySequence_GetSlice(shape.ptr(), 0, -1));  // shape[:-1]
    py::object width = steal(PySequence_GetItem(native::getattr(Z, NATIVE_STR("shape")).ptr(), -1));
    Z = native::call_method(Z, NATIVE_STR("reshape"), lead + py::make_tuple(width));
    native::setattr(self, NATIVE_STR("A"), A);
    return Z;
}

py::object backward(const Args& a) {
    py::handle self = a[0], dLdZ = a[1];
    py::object A = native::getattr(self, NATIVE_STR("A"));
    py::object W = native::getattr(self, NATIVE_STR("W"));
    py::object np_ = np();
    py::object shape = native::call_method(np_, NATIVE_STR("shape"), A);
    py::object dZ = as_rows(np_, dLdZ, native::call_method(np_, NATIVE_STR("shape"), dLdZ));
    py::object dLdA = native::call_method(np_, NATIVE_STR("matmul"), dZ, W);
    py::object dLdW =
        native::call_method(np_, NATIVE_STR("matmul"), native::getattr(dZ, NATIVE_STR("T")), as_rows(np_, A, shape));
    py::object dLdb = native::call_method(dZ, NATIVE_STR("sum"), native::kw(NATIVE_STR("axis"), py::int_(0)));
    dLdA = native::call_method(dLdA, NATIVE_STR("reshape"), shape);
    native::setattr(self, NATIVE_STR("dLdW"), dLdW);
    native::setattr(self, NATIVE_STR("dLdb"), dLdb);
    return dLdA;
}

}  // namespace

PYBIND11_MODULE(linear, m) {
    mod.init(m);
    m.attr("np") = py::module_::import("numpy");
    py::object int_type = py::module_::import("builtins").attr("int");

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
