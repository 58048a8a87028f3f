// pellucor.nn.dot_attention: scaled dot-product attention on NumPy arrays.
#include <algorithm>

#include "native/native.hpp"

namespace py = pybind11;
using namespace native::literals;
using native::None;
using native::Obj;
using native::Param;
using native::tup;

namespace {

native::Module mod;

struct State {
    Obj bool_type;  // builtins.bool
};
State* st;

Obj np() { return mod.global("np"_n); }

// X with its last two axes exchanged, leading axes in place (a view).
Obj swap_last(Obj X) {
    long long lead = std::max(X.attr("ndim"_n).to_long() - 2, 0LL);
    py::tuple axes(lead + 2);  // (0, ..., n - 3, -1, -2)
    for (long long i = 0; i < lead; ++i) axes[i] = py::int_(i);
    axes[lead] = py::int_(-1);
    axes[lead + 1] = py::int_(-2);
    return X.call("transpose"_n, axes);
}

// The rows whose keys are all masked, as a boolean array that broadcasts
// against the scores, or None when there is no such row.
Obj masked_rows(Obj np, Obj mask) {
    Obj rows;
    if (np.call("ndim"_n, mask) == 0)
        rows = np.call("asarray"_n, mask, "dtype"_kw = st->bool_type);
    else
        rows = np.call("all"_n, mask, "axis"_kw = -1, "keepdims"_kw = true);
    if (!rows.call("any"_n)) return None;
    return rows;
}

// The score written into masked positions: -eps, or the most negative finite
// value of the scores' float type where -eps does not fit in it (float16): an
// overflow to -inf would make a row masked throughout NaN.
Obj masked_score(Obj np, Obj scores, Obj neg) {
    Obj dtype = scores.attr("dtype"_n);
    if (dtype.attr("kind"_n) != "f"_n) return neg;
    Obj lowest = np.call("finfo"_n, dtype).attr("min"_n);
    if (neg < lowest.call("item"_n)) return lowest;  // compared as Python floats: no cast to float16
    return neg;
}

void __init__(Obj self) {
    self.set_attr("eps"_n, 1e10);
    self.set_attr("softmax"_n, mod.global("Softmax"_n)("dim"_kw = -1));
}

Obj forward(Obj self, Obj Q, Obj K, Obj V, Obj mask) {
    self.set_attr("V"_n, V);
    self.set_attr("K"_n, K);
    self.set_attr("Q"_n, Q);
    Obj d_k = K.attr("shape"_n)[-1];
    Obj scores = np().call("matmul"_n, Q, swap_last(K));
    Obj root = np().call("sqrt"_n, d_k);
    scores /= root;
    Obj rows = None;
    if (!mask.is_none()) {
        Obj neg = masked_score(np(), scores, -self.attr("eps"_n));
        scores = np().call("where"_n, mask, neg, scores);
        rows = masked_rows(np(), mask);
    }
    Obj weights = self.attr("softmax"_n).call("forward"_n, scores);
    self.set_attr("attention_scores"_n, weights);
    self.set_attr("masked_rows"_n, rows);
    return np().call("matmul"_n, weights, V);
}

Obj backward(Obj self, Obj d_output) {
    Obj A = self.attr("attention_scores"_n), V = self.attr("V"_n), K = self.attr("K"_n), Q = self.attr("Q"_n);
    Obj rows = self.attr("masked_rows"_n);
    Obj d_V = np().call("matmul"_n, swap_last(A), d_output);
    Obj d_attention_scores = np().call("matmul"_n, d_output, swap_last(V));
    Obj d_scaled = self.attr("softmax"_n).call("backward"_n, d_attention_scores);
    // A plain float divisor keeps the gradient in the type of the scores (float32 stays float32).
    double root = np().call("sqrt"_n, K.attr("shape"_n)[-1]).to_double();
    d_scaled = d_scaled / root;
    // A row whose keys are all masked holds constant scores: no gradient reaches Q or K from it.
    if (!rows.is_none()) np().call("copyto"_n, d_scaled, 0.0, "where"_kw = rows);
    Obj d_Q = np().call("matmul"_n, d_scaled, K);
    Obj d_K = np().call("matmul"_n, swap_last(d_scaled), Q);
    return tup(d_Q, d_K, d_V);
}

}  // namespace

PYBIND11_MODULE(dot_attention, m) {
    mod.init(m);
    mod.set("np", native::import("numpy"));
    native::import_from(mod, ".activation", {"Softmax"});
    st = new State{native::import("builtins").attr("bool"_n)};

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
