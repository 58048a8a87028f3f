// velmora.model.encoder_blocks: the pre-layer-norm encoder layer.
#include "layer_init.hpp"
#include "native/native.hpp"

namespace py = pybind11;
using namespace native::literals;
using native::Obj;
using native::Param;
using native::tup;

namespace {

// Module handle from which the shared layer helpers read SelfAttentionLayer and FeedForwardLayer.
// Both are imported from .sublayers at module init.
native::Module mod;

struct State {
    Obj module_init;  // torch.nn.Module.__init__
};
State* st;

// Sizes are converted and Module.__init__ runs before self_attn and ffn are assigned.
void __init__(Obj self, Obj d_model, Obj num_heads, Obj d_ff, Obj dropout) {
    layers::Sizes s = layers::begin_init(st->module_init, self, d_model, num_heads, d_ff, dropout);
    layers::add_attention(mod, self, "self_attn"_n, "SelfAttentionLayer"_n, s);
    layers::add_ffn(mod, self, s);
}

Obj forward(Obj self, Obj x, Obj key_padding_mask) {
    // Only key_padding_mask is passed; no attn_mask reaches the self-attention sublayer.
    auto [h, weights] = native::unpack<2>(self.attr("self_attn"_n)(x, "key_padding_mask"_kw = key_padding_mask));
    return tup(self.attr("ffn"_n)(h), weights);
}

}  // namespace

// SelfAttentionLayer and FeedForwardLayer must be imported here, before any layer is constructed,
// because the helpers look them up by name.
PYBIND11_MODULE(encoder_blocks, m) {
    mod.init(m);
    Obj nn = native::import("torch.nn"), torch = native::import("torch"), typing = native::import("typing");
    mod.set("nn", nn);
    mod.set("torch", torch);
    mod.set("Tuple", typing.attr("Tuple"_n));
    mod.set("Optional", typing.attr("Optional"_n));
    native::import_from(mod, ".sublayers", {"SelfAttentionLayer", "FeedForwardLayer"});
    st = new State{nn.attr("Module"_n).attr("__init__"_n)};

    Obj tensor = torch.attr("Tensor"_n);
    native::ClassBuilder(mod, "SelfAttentionEncoderLayer", py::make_tuple(nn.attr("Module"_n)),
                         "Pre-LN encoder layer: bidirectional self-attention, then a feed-forward sublayer.")
        .def("__init__", layers::init_params(), __init__)
        .def("forward",
             {"self", Param("x").annot(tensor),
              Param("key_padding_mask").none().annot(typing.attr("Optional"_n)[tensor])},
             forward,
             native::Doc("Returns (x, mha_attn_weights): the layer output and the self-attention weights "
                         "(batch, length, length).",
                         typing.attr("Tuple"_n)[tup(tensor, tensor)]))
        .finish();
}
