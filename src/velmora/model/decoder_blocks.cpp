// velmora.model.decoder_blocks: the pre-layer-norm decoder layers, with and
// without cross-attention over an encoder output.
#include "layer_init.hpp"
#include "native/native.hpp"

namespace py = pybind11;
using namespace native::literals;
using native::None;
using native::Obj;
using native::Param;
using native::tup;

namespace {

// Module handle through which layers::add_attention and add_ffn look up the sublayer classes.
// Those classes are imported from .sublayers when the module initialises.
native::Module mod;

struct State {
    Obj module_init;  // torch.nn.Module.__init__
};
// Set once in PYBIND11_MODULE; it only holds Module.__init__ for begin_init.
State* st;

// begin_init converts the sizes and runs Module.__init__. Only then are self_attn and ffn
// assigned, so torch registers them as submodules.
void self_decoder_init(Obj self, Obj d_model, Obj num_heads, Obj d_ff, Obj dropout) {
    layers::Sizes s = layers::begin_init(st->module_init, self, d_model, num_heads, d_ff, dropout);
    layers::add_attention(mod, self, "self_attn"_n, "SelfAttentionLayer"_n, s);
    layers::add_ffn(mod, self, s);
}

Obj self_decoder_forward(Obj self, Obj x, Obj key_padding_mask, Obj attn_mask) {
    // The masks are passed through unchanged; either may be None.
    auto [h, weights] = native::unpack<2>(
        self.attr("self_attn"_n)(x, "key_padding_mask"_kw = key_padding_mask, "attn_mask"_kw = attn_mask));
    // The attention output feeds the feed-forward sublayer. The weights are returned as the
    // attention layer produced them.
    return tup(self.attr("ffn"_n)(h), weights);
}

void cross_decoder_init(Obj self, Obj d_model, Obj num_heads, Obj d_ff, Obj dropout) {
    layers::Sizes s = layers::begin_init(st->module_init, self, d_model, num_heads, d_ff, dropout);
    layers::add_attention(mod, self, "self_attn"_n, "SelfAttentionLayer"_n, s);
    // The cross-attention sublayer gets the same d_model, num_heads and dropout as self-attention.
    layers::add_attention(mod, self, "cross_attn"_n, "CrossAttentionLayer"_n, s);
    layers::add_ffn(mod, self, s);
}

Obj cross_decoder_forward(Obj self, Obj x, Obj enc_output, Obj dec_key_padding_mask, Obj enc_key_padding_mask,
                          Obj attn_mask) {
    // Order is self-attention over x, cross-attention with h and enc_output, then the
    // feed-forward.
    auto [h, self_weights] = native::unpack<2>(
        self.attr("self_attn"_n)(x, "key_padding_mask"_kw = dec_key_padding_mask, "attn_mask"_kw = attn_mask));
    auto [y, cross_weights] = native::unpack<2>(
        self.attr("cross_attn"_n)(h, enc_output, "key_padding_mask"_kw = enc_key_padding_mask, "attn_mask"_kw = None));
    return tup(self.attr("ffn"_n)(y), self_weights, cross_weights);
}

}  // namespace

// The sublayer classes are imported into this module before any class is built. The relative name
// resolves against this module's package.
PYBIND11_MODULE(decoder_blocks, m) {
    mod.init(m);
    Obj nn = native::import("torch.nn"), torch = native::import("torch"), typing = native::import("typing");
    mod.set("nn", nn);
    mod.set("torch", torch);
    mod.set("Tuple", typing.attr("Tuple"_n));
    mod.set("Optional", typing.attr("Optional"_n));
    native::import_from(mod, ".sublayers", {"SelfAttentionLayer", "CrossAttentionLayer", "FeedForwardLayer"});
    st = new State{nn.attr("Module"_n).attr("__init__"_n)};

    // Optional[Tensor] is the annotation for each mask parameter that may be None.
    Obj tensor = torch.attr("Tensor"_n), optional_tensor = typing.attr("Optional"_n)[tensor];
    py::tuple bases = py::make_tuple(nn.attr("Module"_n));

    native::ClassBuilder(mod, "SelfAttentionDecoderLayer", bases,
                         "Pre-LN decoder layer: masked self-attention, then a feed-forward sublayer.")
        .def("__init__", layers::init_params(), self_decoder_init)
        .def("forward",
             {"self", Param("x").annot(tensor), Param("key_padding_mask").none().annot(optional_tensor),
              Param("attn_mask").none().annot(optional_tensor)},
             self_decoder_forward,
             native::Doc("Returns (x, mha_attn_weights): the layer output and the self-attention weights "
                         "(batch, length, length).",
                         typing.attr("Tuple"_n)[tup(tensor, tensor)]))
        .finish();

    native::ClassBuilder(mod, "CrossAttentionDecoderLayer", bases,
                         "Pre-LN decoder layer: masked self-attention, cross-attention over the encoder output, "
                         "then a feed-forward sublayer.")
        .def("__init__", layers::init_params(), cross_decoder_init)
        .def("forward",
             {"self", Param("x").annot(tensor), Param("enc_output").annot(tensor),
              Param("dec_key_padding_mask").none().annot(optional_tensor),
              Param("enc_key_padding_mask").none().annot(optional_tensor),
              Param("attn_mask").none().annot(optional_tensor)},
             cross_decoder_forward,
             native::Doc("Returns (x, self_attn_weights, cross_attn_weights); the cross-attention weights are "
                         "(batch, target length, source length).",
                         typing.attr("Tuple"_n)[tup(tensor, tensor, tensor)]))
        .finish();
}
