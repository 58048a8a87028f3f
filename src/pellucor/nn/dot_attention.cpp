// pellucor.nn.dot_attention: scaled dot-product attention on NumPy arrays.
#include "native/native.hpp"

namespace py = pybind11;
using native::Args;
using native::Param;
using native::steal;

namespace {

native::Module mod;

py::object np() { return mod.global(NATIVE_STR("np")); }

// X with its last two axes exchanged, leading axes in place (a view).
py::object swap_last(py::handle X) {
    static PyObject* pair = py::make_tuple(-1, -2).release().ptr();  // module constant
    long n = native::getattr(X, NATIVE_STR("ndim")).cast<long>();
    py::tuple lead(n > 2 ? n - 2 : 0);
    for (long i = 0; i < n - 2; ++i) lead[i] = py::int_(i);
    return native::call_method(X, NATIVE_STR("transpose"), steal(PySequence_Concat(lead.ptr(), pair)));
}

py::object last_axis_length(py::handle X) {
    return steal(PySequence_GetItem(native::getattr(X, NATIVE_STR("shape")).ptr(), -1));
}

// The rows whose keys are all masked, as a boolean array that broadcasts
// against the scores, or None when there is no such row.
py::object masked_rows(py::handle np_, py::handle mask) {
    py::object rows;
    if (native::call_method(np_, NATIVE_STR("ndim"), mask).cast<long>() == 0)
        rows = native::call_method(np_, NATIVE_STR("asarray"), mask,
                                   native::kw(NATIVE_STR("dtype"), reinterpret_cast<PyObject*>(&PyBool_Type)));
    else
        rows = native::call_method(np_, NATIVE_STR("all"), mask, native::kw(NATIVE_STR("axis"), py::int_(-1)),
                                   native::kw(NATIVE_STR("keepdims"), Py_True));
    if (!native::to_bool(native::call_method(rows, NATIVE_STR("any")))) return py::none();
    return rows;
}

py::object __init__(const Args& a) {
    py::handle self = a[0];
    native::setattr(self, NATIVE_STR("eps"), py::float_(1e10));
    native::setattr(self, NATIVE_STR("softmax"),
                    native::call(mod.global(NATIVE_STR("Softmax")), native::kw(NATIVE_STR("dim"), py::int_(-1))));
    return py::none();
}

py::object forward(const Args& a) {
    py::handle self = a[0], Q = a[1], K = a[2], V = a[3], mask = a[4];
    native::setattr(self, NATIVE_STR("V"), V);
    native::setattr(self, NATIVE_STR("K"), K);
    native::setattr(self, NATIVE_STR("Q"), Q);
    py::object d_k = last_axis_length(K);
    py::object scores = native::call_method(np(), NATIVE_STR("matmul"), Q, swap_last(K));
    py::object root = native::call_method(np(), NATIVE_STR("sqrt"), d_k);
    scores = steal(PyNumber_InPlaceTrueDivide(scores.ptr(), root.ptr()));
    py::object rows = py::none();
    if (!mask.is_none()) {
        py::object neg = steal(PyNumber_Negative(native::getattr(self, NATIVE_STR("eps")).ptr()));
        scores = native::call_method(np(), NATIVE_STR("where"), mask, neg, scores);
        rows = masked_rows(np(), mask);
    }
    py::object weights =
        native::call_method(native::getattr(self, NATIVE_STR("softmax")), NATIVE_STR("forward"), scores);
    native::setattr(self, NATIVE_STR("attention_scores"), weights);
    native::setattr(self, NATIVE_STR("masked_rows"), rows);
    return native::call_method(np(), NATIVE_STR("matmul"), weights, V);
}

py::object backward(const Args& a) {
    py::handle self = a[0], d_output = a[1];
    py::object A = native::getattr(self, NATIVE_STR("attention_scores"));
    py::object V = native::getattr(self, NATIVE_STR("V"));
    py::object K = native::getattr(self, NATIVE_STR("K"));
    py::object Q = native::getattr(self, NATIVE_STR("Q"));
    py::object rows = native::getattr(self, NATIVE_STR("masked_rows"));
    py::object d_V = native::call_method(np(), NATIVE_STR("matmul"), swap_last(A), d_output);
    py::object d_attention_scores = native::call_method(np(), NATIVE_STR("matmul"), d_output, swap_last(V));
    py::object d_scaled =
        native::call_method(native::getattr(self, NATIVE_STR("softmax")), NATIVE_STR("backward"), d_attention_scores);
    // A plain float divisor keeps the gradient in the type of the scores (float32 stays float32).
    py::float_ root(native::to_double(native::call_method(np(), NATIVE_STR("sqrt"), last_axis_length(K))));
    d_scaled = steal(PyNumber_TrueDivide(d_scaled.ptr(), root.ptr()));
    // A row whose keys are all masked holds constant scores: no gradient reaches Q or K from it.
    if (!rows.is_none())
        native::call_method(np(), NATIVE_STR("copyto"), d_scaled, py::float_(0.0),
                            native::kw(NATIVE_STR("where"), rows));
    py::object d_Q = native::call_method(np(), NATIVE_STR("matmul"), d_scaled, K);
    py::object d_K = native::call_method(np(), NATIVE_STR("matmul"), swap_last(d_scaled), Q);
    return py::make_tuple(d_Q, d_K, d_V);
}

}  // namespace

PYBIND11_MODULE(dot_attention, m) {
    mod.init(m);
    m.attr("np") = py::module_::import("numpy");
    native::import_from(mod, ".activation", {"Softmax"});

    native::ClassBuilder(mod, "ScaledDotProductAttention", py::tuple(), "\n    Scaled Dot Product Attention\n    ")
        .def("__init__", {"self"}, __init__, "Initialize the ScaledDotProductAttention class.")
        .def("forward", {"self", "Q", "K", "V", Param("mask").none()}, forward,
             ":param Q: Query matrix of shape (N, ..., H, L, E) where L is target sequence length\n"
             ":param K: Key matrix of shape (N, ..., H, S, E) where S is source sequence length\n"
             ":param V: Value matrix of shape (N, ..., H, S, Ev) where Ev is value dimension\n"
             ":param mask: Boolean mask matrix of shape (N, ..., H, L, S) or broadcastable shape where 1/True "
             "indicates a position to ignore\n"
             ":return: Output matrix of shape (N, ..., H, L, Ev)")
        .def("backward", {"self", "d_output"}, backward,
             ":param d_output: Gradient of loss wrt output of shape (N, ..., H, L, Ev)\n"
             ":return: Gradient of loss wrt input Q, K, V")
        .finish();
}
