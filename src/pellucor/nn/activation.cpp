// pellucor.nn.activation: softmax on NumPy arrays with its backward pass.
#include "native/native.hpp"

namespace py = pybind11;
using native::Args;
using native::Param;
using native::steal;

namespace {

native::Module mod;

py::object np() { return mod.global(NATIVE_STR("np")); }

bool is_float_array(py::handle x) {
    py::object kind = native::getattr(native::getattr(x, NATIVE_STR("dtype")), NATIVE_STR("kind"));
    return native::equals(kind, "f");
}

py::object __init__(const Args& a) {
    native::setattr(a[0], NATIVE_STR("dim"), native::to_int(a[1], "dim"));
    return py::none();
}

py::object forward(const Args& a) {
    py::handle self = a[0], Z = a[1];
    py::object np_ = np();
    py::object dim = native::getattr(self, NATIVE_STR("dim"));
    // Shifted by the row maximum, so the largest exponent is exp(0).
    py::object top = native::call_method(np_, NATIVE_STR("max"), Z, native::kw(NATIVE_STR("axis"), dim),
                                         native::kw(NATIVE_STR("keepdims"), Py_True));
    py::object A = native::call_method(np_, NATIVE_STR("subtract"), Z, top);
    if (is_float_array(A))
        native::call_method(np_, NATIVE_STR("exp"), A, native::kw(NATIVE_STR("out"), A));
    else
        A = native::call_method(np_, NATIVE_STR("exp"), A);
    py::object total = native::call_method(A, NATIVE_STR("sum"), native::kw(NATIVE_STR("axis"), dim),
                                           native::kw(NATIVE_STR("keepdims"), Py_True));
    native::call_method(np_, NATIVE_STR("true_divide"), A, total, native::kw(NATIVE_STR("out"), A));
    native::setattr(self, NATIVE_STR("A"), A);
    return A;
}

py::object backward(const Args& a) {
    py::handle self = a[0], dLdA = a[1];
    py::object A = native::getattr(self, NATIVE_STR("A"));
    py::object dim = native::getattr(self, NATIVE_STR("dim"));
    py::object np_ = np();
    static PyObject* rows = native::intern("...i,...i->...");
    py::object last = py::int_(-1);
    // dL/dZ = A * (dL/dA - sum(dL/dA * A)) along dim; the sum is one contraction.
    py::object dot = native::call_method(np_, NATIVE_STR("einsum"), rows,
                                         native::call_method(np_, NATIVE_STR("moveaxis"), dLdA, dim, last),
                                         native::call_method(np_, NATIVE_STR("moveaxis"), A, dim, last));
    dot = native::call_method(np_, NATIVE_STR("expand_dims"), dot, dim);
    py::object dLdZ = steal(PyNumber_Subtract(dLdA.ptr(), dot.ptr()));
    native::call_method(np_, NATIVE_STR("multiply"), dLdZ, A, native::kw(NATIVE_STR("out"), dLdZ));
    return dLdZ;
}

}  // namespace

PYBIND11_MODULE(activation, m) {
    mod.init(m);
    m.attr("np") = py::module_::import("numpy");
    py::object int_type = py::module_::import("builtins").attr("int");

    native::ClassBuilder(mod, "Softmax", py::tuple(),
                         "Softmax over one axis of an array, guarded against overflow by subtracting the "
                         "largest entry of each slice.")
        .def("__init__", {"self", Param("dim").dflt(-1).annot(int_type)}, __init__, "Normalises over the axis dim.")
        .def("forward", {"self", "Z"}, forward,
             ":param Z: Array of scores of any shape\n"
             ":return: Softmax of Z over dim, same shape; kept for backward")
        .def("backward", {"self", "dLdA"}, backward,
             ":param dLdA: Gradient of loss wrt the output of the most recent forward\n"
             ":return: Gradient of loss wrt the input of the most recent forward")
        .finish();
}
