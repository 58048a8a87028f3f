// velmora.model.encoder_blocks: the pre-layer-norm encoder layer.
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

py::object __init__(const Args& a) {
    layers::Sizes s = layers::begin_init(a, st->module_init);
    layers::add_attention(mod, a[0], NATIVE_STR("self_attn"), NATIVE_STR("SelfAttentionLayer"), s);
    layers::add_ffn(mod, a[0], s);
    return py::none();
}

py::object forward(const Args& a) {
    py::handle self = a[0];
    py::object result = native::call(native::getattr(self, NATIVE_STR("self_attn")), a[1],
                                     native::kw(NATIVE_STR("key_padding_mask"), a[2]));
    auto [x, weights] = native::unpack<2>(result);
    py::object out = native::call(native::getattr(self, NATIVE_STR("ffn")), x);
    return py::make_tuple(out, weights);
}

}  // namespace

PYBIND11_MODULE(encoder_blocks, m) {
    mod.init(m);
    py::object nn = py::module_::import("torch.nn");
    m.attr("nn") = nn;
    py::object torch = py::module_::import("torch");
    m.attr("torch") = torch;
    py::object typing = py::module_::import("typing");
    m.attr("Tuple") = typing.attr("Tuple");
    m.attr("Optional") = typing.attr("Optional");
    native::import_from(mod, ".sublayers", {"SelfAttentionLayer", "FeedForwardLayer"});
    st = new State{nn.attr("Module").attr("__init__")};

    py::object tensor = torch.attr("Tensor");
    py::object optional_tensor = typing.attr("Optional")[tensor];
    native::ClassBuilder(mod, "SelfAttentionEncoderLayer", py::make_tuple(nn.attr("Module")),
                         "Pre-LN encoder layer: bidirectional self-attention, then a feed-forward sublayer.")
        .def("__init__", layers::init_params(), __init__)
        .def("forward",
             {"self", Param("x").annot(tensor),
              Param("key_padding_mask").dflt(py::object(py::none())).annot(optional_tensor)},
             forward,
             native::Doc("Returns (x, mha_attn_weights): the layer output and the self-attention weights "
                         "(batch, length, length).",
                         typing.attr("Tuple")[py::make_tuple(tensor, tensor)]))
        .finish();
}
