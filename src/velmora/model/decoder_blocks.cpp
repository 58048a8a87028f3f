// velmora.model.decoder_blocks: the pre-layer-norm decoder layers, with and
// without cross-attention over an encoder output.
#include "layer_init.hpp"
#include "native/native.hpp"

namespace py = pybind11;
using native::Args;
using native::Param;

namespace {

native::Module mod;

struct State {
    py::object module_init;  // torch.nn.Module.__init__
};
State* st;

py::object self_decoder_init(const Args& a) {
    layers::Sizes s = layers::begin_init(a, st->module_init);
    layers::add_attention(mod, a[0], NATIVE_STR("self_attn"), NATIVE_STR("SelfAttentionLayer"), s);
    layers::add_ffn(mod, a[0], s);
    return py::none();
}

py::object self_decoder_forward(const Args& a) {
    py::handle self = a[0];
    py::object result =
        native::call(native::getattr(self, NATIVE_STR("self_attn")), a[1],
                     native::kw(NATIVE_STR("key_padding_mask"), a[2]), native::kw(NATIVE_STR("attn_mask"), a[3]));
    auto [x, weights] = native::unpack<2>(result);
    py::object out = native::call(native::getattr(self, NATIVE_STR("ffn")), x);
    return py::make_tuple(out, weights);
}

py::object cross_decoder_init(const Args& a) {
    layers::Sizes s = layers::begin_init(a, st->module_init);
    layers::add_attention(mod, a[0], NATIVE_STR("self_attn"), NATIVE_STR("SelfAttentionLayer"), s);
    layers::add_attention(mod, a[0], NATIVE_STR("cross_attn"), NATIVE_STR("CrossAttentionLayer"), s);
    layers::add_ffn(mod, a[0], s);
    return py::none();
}

py::object cross_decoder_forward(const Args& a) {
    py::handle self = a[0], enc_output = a[2];
    py::handle dec_key_padding_mask = a[3], enc_key_padding_mask = a[4], attn_mask = a[5];
    auto [x, self_weights] =
        native::unpack<2>(native::call(native::getattr(self, NATIVE_STR("self_attn")), a[1],
                                       native::kw(NATIVE_STR("key_padding_mask"), dec_key_padding_mask),
                                       native::kw(NATIVE_STR("attn_mask"), attn_mask)));
    auto [y, cross_weights] =
        native::unpack<2>(native::call(native::getattr(self, NATIVE_STR("cross_attn")), x, enc_output,
                                       native::kw(NATIVE_STR("key_padding_mask"), enc_key_padding_mask),
                                       native::kw(NATIVE_STR("attn_mask"), Py_None)));
    py::object out = native::call(native::getattr(self, NATIVE_STR("ffn")), y);
    return py::make_tuple(out, self_weights, cross_weights);
}

}  // namespace

PYBIND11_MODULE(decoder_blocks, m) {
    mod.init(m);
    py::object nn = py::module_::import("torch.nn");
    m.attr("nn") = nn;
    py::object torch = py::module_::import("torch");
    m.attr("torch") = torch;
    py::object typing = py::module_::import("typing");
    m.attr("Tuple") = typing.attr("Tuple");
    m.attr("Optional") = typing.attr("Optional");
    native::import_from(mod, ".sublayers", {"SelfAttentionLayer", "CrossAttentionLayer", "FeedForwardLayer"});
    st = new State{nn.attr("Module").attr("__init__")};

    py::object tensor = torch.attr("Tensor");
    py::object optional_tensor = typing.attr("Optional")[tensor];
    std::vector<Param> init_params = layers::init_params();

    native::ClassBuilder(mod, "SelfAttentionDecoderLayer", py::make_tuple(nn.attr("Module")),
                         "Pre-LN decoder layer: masked self-attention, then a feed-forward sublayer.")
        .def("__init__", init_params, self_decoder_init)
        .def("forward",
             {"self", Param("x").annot(tensor),
              Param("key_padding_mask").dflt(py::object(py::none())).annot(optional_tensor),
              Param("attn_mask").dflt(py::object(py::none())).annot(optional_tensor)},
             self_decoder_forward,
             native::Doc("Returns (x, mha_attn_weights): the layer output and the self-attention weights "
                         "(batch, length, length).",
                         typing.attr("Tuple")[py::make_tuple(tensor, tensor)]))
        .finish();

    native::ClassBuilder(mod, "CrossAttentionDecoderLayer", py::make_tuple(nn.attr("Module")),
                         "Pre-LN decoder layer: masked self-attention, cross-attention over the encoder output, "
                         "then a feed-forward sublayer.")
        .def("__init__", init_params, cross_decoder_init)
        .def("forward",
             {"self", Param("x").annot(tensor), Param("enc_output").annot(tensor),
              Param("dec_key_padding_mask").dflt(py::object(py::none())).annot(optional_tensor),
              Param("enc_key_padding_mask").dflt(py::object(py::none())).annot(optional_tensor),
              Param("attn_mask").dflt(py::object(py::none())).annot(optional_tensor)},
             cross_decoder_forward,
             native::Doc("Returns (x, self_attn_weights, cross_attn_weights); the cross-attention weights are "
                         "(batch, target length, source length).",
                         typing.attr("Tuple")[py::make_tuple(tensor, tensor, tensor)]))
        .finish();
}
