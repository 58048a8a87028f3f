// velmora.model.sublayers: pre-layer-norm attention and feed-forward sublayers.
//
// Each sublayer normalises its input, applies its operation and dropout, and
// adds the result to the input. Masks are boolean, True where attention must
// ignore (velmora.model.masks). Attention weights are averaged over heads.
#include <cmath>

#include "native/native.hpp"

namespace py = pybind11;
using namespace native::literals;
using native::matmul;
using native::None;
using native::Obj;
using native::Param;
using native::sl;
using native::tup;

namespace {

native::Module mod;

struct State {
    Obj gelu;         // torch.nn.functional.gelu
    Obj module_init;  // torch.nn.Module.__init__
    Obj LayerNorm, Linear, Dropout;
    Obj pad_index;  // [:, None, None, :]
};
// Created once in the initialiser and kept for the module's lifetime; every __init__ and forward
// below reads the torch classes through it.
State* st;

// Converts (d_model, num_heads, dropout), checks the head split and builds the
// parts every attention sublayer shares: norm first, the projections between.
template <bool fused_kv_with_query>
void init_attention(Obj self, Obj d_model, Obj num_heads, Obj dropout) {
    // The conversions run before Module.__init__, so an argument that cannot be converted raises
    // before any part of the layer is built.
    d_model = native::to_int(d_model, "d_model");
    num_heads = native::to_int(num_heads, "num_heads");
    dropout = native::to_float(dropout);
    long long d = d_model.to_long(), h = num_heads.to_long();
    // h <= 0 is tested first, so d % h is never reached with a zero divisor. Example: d_model 512
    // with 8 heads gives head_dim 64, while 6 heads raises.
    if (h <= 0 || d <= 0 || d % h != 0)
        throw py::value_error(
            native::str_cat("d_model (", d_model, ") must be a positive multiple of num_heads (", num_heads, ")"));
    // Module.__init__ must precede the set_attr calls below, because torch registers submodules
    // assigned as attributes in dictionaries that it creates.
    st->module_init(self);
    self.set_attr("num_heads"_n, num_heads);
    self.set_attr("head_dim"_n, d / h);
    self.set_attr("norm"_n, st->LayerNorm(d_model));
    if constexpr (fused_kv_with_query) {
        // A single projection yields query, key and value together, 3 * d wide;
        // self_attention_forward splits it with split_heads(n=3).
        self.set_attr("in_proj"_n, st->Linear(d_model, 3 * d));
    } else {
        self.set_attr("q_proj"_n, st->Linear(d_model, d_model));
        // Queries come from x and keys and values from y in cross_attention_forward, so only the
        // key-value projection is fused, 2 * d wide.
        self.set_attr("kv_proj"_n, st->Linear(d_model, 2 * d));
    }
    self.set_attr("out_proj"_n, st->Linear(d_model, d_model));
    self.set_attr("dropout"_n, st->Dropout(dropout));
}

// One boolean mask broadcastable to (batch, heads, queries, keys), or None.
Obj combine_masks(Obj key_padding_mask, Obj attn_mask) {
    Obj mask = None;
    // The (batch, keys) padding mask becomes (batch, 1, 1, keys), which is the same for every head
    // and every query.
    if (!key_padding_mask.is_none()) mask = key_padding_mask[st->pad_index];
    if (!attn_mask.is_none()) {
        // A 2-D (queries, keys) mask broadcasts as it is. The OR then hides a position when either
        // mask hides it.
        if (attn_mask.attr("ndim"_n) == 3) attn_mask = attn_mask.call("unsqueeze"_n, 1);  // (batch, queries, keys)
        mask = mask.is_none() ? attn_mask : mask | attn_mask;
    }
    return mask;
}

// q, k, v: (batch, heads, length, head_dim). Returns the sublayer output
// (x plus the dropped-out projection) and the head-averaged weights.
Obj attend(Obj self, Obj x, Obj q, Obj k, Obj v, Obj key_padding_mask, Obj attn_mask) {
    double head_dim = self.attr("head_dim"_n).to_double();
    // Scaling q before the product gives the same scores as scaling them afterwards; for head_dim
    // 64 the factor is 0.125.
    Obj scaled = q * (1.0 / std::sqrt(head_dim));
    Obj scores = matmul(scaled, k.call("transpose"_n, -2, -1));
    Obj mask = combine_masks(key_padding_mask, attn_mask);
    // A -inf score becomes weight 0 after softmax. A row whose keys are all -inf would turn into
    // NaN, which the step below handles.
    if (!mask.is_none()) scores = scores.call("masked_fill"_n, mask, -INFINITY);
    Obj weights = scores.call("softmax"_n, -1);
    // A query whose keys are all masked attends to nothing instead of producing NaN.
    if (!mask.is_none()) weights = weights.call("masked_fill"_n, mask.call("all"_n, -1, "keepdim"_kw = true), 0.0);
    // The shape goes from (batch, heads, queries, head_dim) to (batch, queries, heads, head_dim)
    // and then to (batch, queries, d_model), with the heads side by side as out_proj takes them.
    Obj context = matmul(weights, v).call("transpose"_n, 1, 2).call("flatten"_n, 2);
    // Dropout acts on the projected output, not on the attention weights that are returned.
    Obj out = self.attr("dropout"_n)(self.attr("out_proj"_n)(context));
    // The residual adds to the un-normalised x. The mean over dim 1 averages the heads, giving
    // weights of shape (batch, queries, keys).
    return tup(x + out, weights.call("mean"_n, 1));
}

// (batch, length, n * d_model) -> n tensors (batch, heads, length, head_dim).
Obj split_heads(Obj self, Obj projected, int n) {
    // Example with d_model 8, 2 heads and n 3: (B, L, 24) becomes (B, L, 3, 2, 4) and yields three
    // (B, 2, L, 4) tensors. The -1 lets head_dim follow from the width.
    Obj t = projected.call("unflatten"_n, -1, tup(n, self.attr("num_heads"_n), -1));
    // (batch, length, n, heads, head_dim) -> (n, batch, heads, length, head_dim)
    return t.call("permute"_n, 2, 0, 3, 1, 4).call("unbind"_n, 0);
}

Obj self_attention_forward(Obj self, Obj x, Obj key_padding_mask, Obj attn_mask) {
    // Pre-LN: only the copy fed to the projection is normalised, and attend adds its result to the
    // original x.
    Obj h = self.attr("norm"_n)(x);
    Obj qkv = self.attr("in_proj"_n)(h);
    auto [q, k, v] = native::unpack<3>(split_heads(self, qkv, 3));
    return attend(self, x, q, k, v, key_padding_mask, attn_mask);
}

Obj cross_attention_forward(Obj self, Obj x, Obj y, Obj key_padding_mask, Obj attn_mask) {
    Obj h = self.attr("norm"_n)(x);
    Obj q = self.attr("q_proj"_n)(h);
    // This is the same split as split_heads with n 1: (B, Lx, d_model) becomes (B, heads, Lx,
    // head_dim).
    q = q.call("unflatten"_n, -1, tup(self.attr("num_heads"_n), -1)).call("transpose"_n, 1, 2);
    // y is projected without this layer's norm; only the query side passes through norm.
    Obj kv = self.attr("kv_proj"_n)(y);
    auto [k, v] = native::unpack<2>(split_heads(self, kv, 2));
    return attend(self, x, q, k, v, key_padding_mask, attn_mask);
}

void feed_forward_init(Obj self, Obj d_model, Obj d_ff, Obj dropout) {
    // Unlike attention, no relation between d_model and d_ff is checked; any positive widths
    // build.
    d_model = native::to_int(d_model, "d_model");
    d_ff = native::to_int(d_ff, "d_ff");
    dropout = native::to_float(dropout);
    st->module_init(self);
    self.set_attr("norm"_n, st->LayerNorm(d_model));
    self.set_attr("linear1"_n, st->Linear(d_model, d_ff));
    self.set_attr("linear2"_n, st->Linear(d_ff, d_model));
    self.set_attr("dropout"_n, st->Dropout(dropout));
}

Obj feed_forward_forward(Obj self, Obj x) {
    Obj h = self.attr("norm"_n)(x);
    h = self.attr("linear1"_n)(h);
    h = st->gelu(h);
    h = self.attr("linear2"_n)(h);
    h = self.attr("dropout"_n)(h);
    // The residual adds to the un-normalised x, so the output has x's shape.
    return x + h;
}

}  // namespace

PYBIND11_MODULE(sublayers, m) {
    mod.init(m);
    Obj torch = native::import("torch"), nn = torch.attr("nn"_n);
    mod.set("torch", torch);
    mod.set("nn", nn);
    // The initializer order must match State's fields: gelu, module_init, LayerNorm, Linear,
    // Dropout, pad_index. The index tuple is built once here instead of on every call.
    st = new State{nn.attr("functional"_n).attr("gelu"_n),
                   nn.attr("Module"_n).attr("__init__"_n),
                   nn.attr("LayerNorm"_n),
                   nn.attr("Linear"_n),
                   nn.attr("Dropout"_n),
                   tup(sl(), None, None, sl())};

    Obj tensor = torch.attr("Tensor"_n), builtins = native::import("builtins"), typing = native::import("typing");
    Obj int_type = builtins.attr("int"_n), float_type = builtins.attr("float"_n);
    Obj optional_tensor = typing.attr("Optional"_n)[tensor];
    Obj pair = typing.attr("Tuple"_n)[tup(tensor, tensor)];
    py::tuple bases = py::make_tuple(nn.attr("Module"_n));
    // All three attention parameter lists are shared by both attention classes, whose __init__
    // differ only in fusing the query projection.
    std::vector<Param> attention_params = {"self", Param("d_model").annot(int_type), Param("num_heads").annot(int_type),
                                           Param("dropout").annot(float_type)};

    native::ClassBuilder(mod, "SelfAttentionLayer", bases,
                         "Pre-LN multi-head self-attention: x + dropout(attention(norm(x))).")
        .def("__init__", attention_params, init_attention<true>)
        .def("forward",
             {"self", Param("x").annot(tensor), Param("key_padding_mask").none().annot(optional_tensor),
              Param("attn_mask").none().annot(optional_tensor)},
             self_attention_forward,
             native::Doc("Returns (output like x, weights (batch, length, length) averaged over heads).", pair))
        .finish();

    native::ClassBuilder(mod, "CrossAttentionLayer", bases,
                         "Pre-LN multi-head attention from x to y: x + dropout(attention(norm(x), y)).")
        .def("__init__", attention_params, init_attention<false>)
        .def(
            "forward",
            {"self", Param("x").annot(tensor), Param("y").annot(tensor),
             Param("key_padding_mask").none().annot(optional_tensor), Param("attn_mask").none().annot(optional_tensor)},
            cross_attention_forward,
            native::Doc("Returns (output like x, weights (batch, x length, y length) averaged over heads); "
                        "key_padding_mask covers y.",
                        pair))
        .finish();

    native::ClassBuilder(mod, "FeedForwardLayer", bases,
                         "Pre-LN position-wise feed-forward: x + dropout(linear2(gelu(linear1(norm(x))))).")
        .def("__init__",
             {"self", Param("d_model").annot(int_type), Param("d_ff").annot(int_type),
              Param("dropout").annot(float_type)},
             feed_forward_init)
        .def("forward", {"self", Param("x").annot(tensor)}, feed_forward_forward, native::Doc("", tensor))
        .finish();
}
