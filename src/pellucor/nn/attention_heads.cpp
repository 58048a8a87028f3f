// pellucor.nn.attention_heads: multi-head attention on NumPy arrays.
#include "native/native.hpp"

namespace py = pybind11;
using namespace native::literals;
using native::None;
using native::Obj;
using native::Param;
using native::tup;

namespace {

// Module handle through which the functions look up np, Linear and ScaledDotProductAttention when
// they run; the init function at the bottom fills those globals before the class is built.
native::Module mod;

// Objects built once at import and shared by every instance of the class.
struct State {
    Obj head_axes;  // (0, 2, 1, 3): moves the head axis forward, and back again
    // builtins.bool, the dtype a single mask is converted to in _merge_masks.
    Obj bool_type;
};
State* st;

// Sets up one ScaledDotProductAttention and four embed_dim-by-embed_dim Linear layers. The
// divisibility check guarantees each head gets embed_dim // num_heads columns: 8 and 2 give heads
// of width 4, whereas 8 and 3 raise ValueError.
void __init__(Obj self, Obj embed_dim, Obj num_heads) {
    if (embed_dim % num_heads != 0) throw py::value_error("embed_dim must be divisible by num_heads");
    self.set_attr("embed_dim"_n, embed_dim);
    self.set_attr("num_heads"_n, num_heads);
    self.set_attr("attention"_n, mod.global("ScaledDotProductAttention"_n)());
    self.set_attr("q_proj"_n, mod.global("Linear"_n)(embed_dim, embed_dim));
    self.set_attr("k_proj"_n, mod.global("Linear"_n)(embed_dim, embed_dim));
    self.set_attr("v_proj"_n, mod.global("Linear"_n)(embed_dim, embed_dim));
    self.set_attr("out_proj"_n, mod.global("Linear"_n)(embed_dim, embed_dim));
}

// Hands each weight and bias pair to its own projection, in the order query, key, value, output.
// No shapes are checked here, so a mismatch only shows in the next forward.
void init_weights(Obj self, Obj Wq, Obj bq, Obj Wk, Obj bk, Obj Wv, Obj bv, Obj Wo, Obj bo) {
    self.attr("q_proj"_n).call("init_weights"_n, Wq, bq);
    self.attr("k_proj"_n).call("init_weights"_n, Wk, bk);
    self.attr("v_proj"_n).call("init_weights"_n, Wv, bv);
    self.attr("out_proj"_n).call("init_weights"_n, Wo, bo);
}

// Records N, L, S and E of this call first. _split_heads, _concat_heads and _merge_masks read them
// from self, so they describe the most recent forward, and backward relies on that same N.
Obj forward(Obj self, Obj query, Obj key, Obj value, Obj key_padding_mask, Obj attn_mask) {
    self.set_attr("N"_n, query.attr("shape"_n)[0]);
    self.set_attr("L"_n, query.attr("shape"_n)[1]);
    self.set_attr("S"_n, key.attr("shape"_n)[1]);
    self.set_attr("E"_n, query.attr("shape"_n)[2]);
    // Each input gets its own projection before the split. A query of (2, 5, 8) stays (2, 5, 8)
    // here and becomes (2, 2, 5, 4) with two heads below.
    Obj q = self.attr("q_proj"_n).call("forward"_n, query);
    Obj k = self.attr("k_proj"_n).call("forward"_n, key);
    Obj v = self.attr("v_proj"_n).call("forward"_n, value);
    q = self.call("_split_heads"_n, q);
    k = self.call("_split_heads"_n, k);
    v = self.call("_split_heads"_n, v);
    // Merged into one mask that broadcasts against scores of shape (N, H, L, S); None means the
    // attention layer gets no mask at all.
    Obj mask = self.call("_merge_masks"_n, key_padding_mask, attn_mask);
    Obj attn_outputs = self.attr("attention"_n).call("forward"_n, q, k, v, mask);
    // Per-head outputs (N, H, L, d) go back to (N, L, E) before the output projection mixes the
    // heads.
    Obj attn_output = self.call("_concat_heads"_n, attn_outputs);
    return self.attr("out_proj"_n).call("forward"_n, attn_output);
}

// Retraces forward in reverse: output projection, head split, attention, head concatenation, then
// the three input projections, each of which keeps its own weight gradients. It needs a forward
// first, because the sizes and the stored activations come from it.
Obj backward(Obj self, Obj d_output) {
    Obj d_attn_output = self.attr("out_proj"_n).call("backward"_n, d_output);
    Obj d_attn_outputs = self.call("_split_heads"_n, d_attn_output);
    // The attention layer returns per-head gradients for q, k and v in that order.
    auto [d_q, d_k, d_v] = native::unpack<3>(self.attr("attention"_n).call("backward"_n, d_attn_outputs));
    d_q = self.call("_concat_heads"_n, d_q);
    d_k = self.call("_concat_heads"_n, d_k);
    d_v = self.call("_concat_heads"_n, d_v);
    d_q = self.attr("q_proj"_n).call("backward"_n, d_q);
    d_k = self.attr("k_proj"_n).call("backward"_n, d_k);
    d_v = self.attr("v_proj"_n).call("backward"_n, d_v);
    // Gradients with respect to query, key and value, shaped like those inputs.
    return tup(d_q, d_k, d_v);
}

// mask expanded by two unit axes at `first` and `second`, broadcast to (N, H, L, S) as a view.
Obj expand_mask(Obj np, Obj mask, int first, int second, Obj target) {
    // The second insertion counts positions in the array already expanded once. A (N, S) mask with
    // axes 1 then 2 becomes (N, 1, 1, S); an (L, S) mask with axis 0 twice becomes (1, 1, L, S).
    Obj x = np.call("expand_dims"_n, mask, "axis"_kw = first);
    x = np.call("expand_dims"_n, x, "axis"_kw = second);
    // broadcast_to returns a read-only view, so the mask is never copied to full size and must not
    // be written into.
    return np.call("broadcast_to"_n, x, target);
}

// Returns None when both masks are absent. Otherwise the result is True where a position is to be
// ignored, shaped (N, H, L, S) from the sizes saved by the last forward.
Obj _merge_masks(Obj self, Obj key_padding_mask, Obj attn_mask) {
    if (key_padding_mask.is_none() && attn_mask.is_none()) return None;
    Obj np = mod.global("np"_n);
    Obj N = self.attr("N"_n), H = self.attr("num_heads"_n), L = self.attr("L"_n), S = self.attr("S"_n);
    Obj target = tup(N, H, L, S);
    Obj key_mask = None, attention_mask = None;
    if (!key_padding_mask.is_none()) key_mask = expand_mask(np, key_padding_mask, 1, 2, target);
    if (!attn_mask.is_none()) attention_mask = expand_mask(np, attn_mask, 0, 0, target);
    // With both masks, logical_or allocates a new boolean array that is True where either mask
    // hides the position.
    if (!key_mask.is_none() && !attention_mask.is_none()) return np.call("logical_or"_n, key_mask, attention_mask);
    // A single mask stays a broadcast view when it is boolean already.
    return np.call("asarray"_n, key_mask.is_none() ? attention_mask : key_mask, "dtype"_kw = st->bool_type);
}

// Takes N from the last forward and the length from x itself, so the same call serves queries (L)
// and keys or values (S). The -1 lets reshape infer the head width: (2, 7, 8) with two heads
// becomes (2, 7, 2, 4), then (2, 2, 7, 4).
Obj _split_heads(Obj self, Obj x) {
    Obj N = self.attr("N"_n), length = x.attr("shape"_n)[1];
    return x.call("reshape"_n, tup(N, length, self.attr("num_heads"_n), -1)).call("transpose"_n, st->head_axes);
}

// Undoes _split_heads. The axis order (0, 2, 1, 3) is its own inverse, so (2, 2, 7, 4) transposes
// to (2, 7, 2, 4) and reshapes to (2, 7, 8). The length is read from axis 2 because the head axis
// comes before it.
Obj _concat_heads(Obj self, Obj x) {
    Obj N = self.attr("N"_n), length = x.attr("shape"_n)[2];
    return x.call("transpose"_n, st->head_axes).call("reshape"_n, tup(N, length, -1));
}

}  // namespace

// The imports run before the class is defined so __init__ can find Linear and
// ScaledDotProductAttention among the module globals.
PYBIND11_MODULE(attention_heads, m) {
    mod.init(m);
    native::import_from(mod, ".linear", {"Linear"});
    native::import_from(mod, ".dot_attention", {"ScaledDotProductAttention"});
    mod.set("np", native::import("numpy"));
    st = new State{tup(0, 2, 1, 3), native::import("builtins").attr("bool"_n)};

    native::ClassBuilder(mod, "MultiHeadAttention", py::tuple(), "\n    Multi Head Attention\n    ")
        .def("__init__", {"self", "embed_dim", "num_heads"}, __init__,
             ":param embed_dim: Embedding dimension\n"
             ":param num_heads: Number of attention heads")
        .def("init_weights", {"self", "Wq", "bq", "Wk", "bk", "Wv", "bv", "Wo", "bo"}, init_weights,
             "Initialize the weights and biases with the given values.")
        .def("forward", {"self", "query", "key", "value", Param("key_padding_mask").none(), Param("attn_mask").none()},
             forward,
             ":param query: (N, L, E)\n"
             ":param key: (N, S, E)\n"
             ":param value: (N, S, E)\n"
             ":param key_padding_mask: (N, S) where 1/True indicates positions to ignore\n"
             ":param attn_mask: (L, S) where 1/True indicates positions to ignore\n"
             ":return: (N, L, E)")
        .def("backward", {"self", "d_output"}, backward,
             ":param d_output: Gradient of loss wrt output of shape (N, L, E)\n"
             ":return: Gradient of loss wrt input query, key, value of shapes (N, L, E), (N, S, E), (N, S, E)")
        .def("_merge_masks", {"self", "key_padding_mask", "attn_mask"}, _merge_masks,
             "Merge key_padding_mask and attn_mask into a single mask.\n"
             ":param key_padding_mask: (N, S)\n"
             ":param attn_mask: (L, S)\n"
             ":return: (N, H, L, S)")
        .def("_split_heads", {"self", "x"}, _split_heads,
             "Split the last dimension into (num_heads, d_k).\n"
             "Transpose to move num_heads dimension to the front.\n"
             ":param x: (N, L, embed_dim)\n"
             ":return: (N, num_heads, L, embed_dim // num_heads)")
        .def("_concat_heads", {"self", "x"}, _concat_heads,
             "Concatenate the last dimension into (num_heads, d_k).\n"
             "Transpose to move num_heads dimension to the back.\n"
             ":param x: (N, num_heads, L, embed_dim // num_heads)\n"
             ":return: (N, L, embed_dim)")
        .finish();
}
