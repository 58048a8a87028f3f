// pellucor.nn.attention_heads: multi-head attention on NumPy arrays.
#include "native/native.hpp"

namespace py = pybind11;
using native::Args;
using native::Param;
using native::steal;

namespace {

native::Module mod;
PyObject* head_axes;  // (0, 2, 1, 3): moves the head axis forward, and back again

py::object np() { return mod.global(NATIVE_STR("np")); }

py::object axis_length(py::handle x, Py_ssize_t axis) {
    return steal(PySequence_GetItem(native::getattr(x, NATIVE_STR("shape")).ptr(), axis));
}

py::object new_linear(py::handle width) { return native::call(mod.global(NATIVE_STR("Linear")), width, width); }

py::object __init__(const Args& a) {
    py::handle self = a[0], embed_dim = a[1], num_heads = a[2];
    if (native::compare(native::mod(embed_dim, num_heads), py::int_(0), Py_NE))
        throw py::value_error("embed_dim must be divisible by num_heads");
    native::setattr(self, NATIVE_STR("embed_dim"), embed_dim);
    native::setattr(self, NATIVE_STR("num_heads"), num_heads);
    native::setattr(self, NATIVE_STR("attention"), native::call(mod.global(NATIVE_STR("ScaledDotProductAttention"))));
    native::setattr(self, NATIVE_STR("q_proj"), new_linear(embed_dim));
    native::setattr(self, NATIVE_STR("k_proj"), new_linear(embed_dim));
    native::setattr(self, NATIVE_STR("v_proj"), new_linear(embed_dim));
    native::setattr(self, NATIVE_STR("out_proj"), new_linear(embed_dim));
    return py::none();
}

py::object init_weights(const Args& a) {
    py::handle self = a[0];
    native::call_method(native::getattr(self, NATIVE_STR("q_proj")), NATIVE_STR("init_weights"), a[1], a[2]);
    native::call_method(native::getattr(self, NATIVE_STR("k_proj")), NATIVE_STR("init_weights"), a[3], a[4]);
    native::call_method(native::getattr(self, NATIVE_STR("v_proj")), NATIVE_STR("init_weights"), a[5], a[6]);
    native::call_method(native::getattr(self, NATIVE_STR("out_proj")), NATIVE_STR("init_weights"), a[7], a[8]);
    return py::none();
}

py::object forward(const Args& a) {
    py::handle self = a[0], query = a[1], key = a[2], value = a[3];
    native::setattr(self, NATIVE_STR("N"), axis_length(query, 0));
    native::setattr(self, NATIVE_STR("L"), axis_length(query, 1));
    native::setattr(self, NATIVE_STR("S"), axis_length(key, 1));
    native::setattr(self, NATIVE_STR("E"), axis_length(query, 2));
    py::object q = native::call_method(native::getattr(self, NATIVE_STR("q_proj")), NATIVE_STR("forward"), query);
    py::object k = native::call_method(native::getattr(self, NATIVE_STR("k_proj")), NATIVE_STR("forward"), key);
    py::object v = native::call_method(native::getattr(self, NATIVE_STR("v_proj")), NATIVE_STR("forward"), value);
    q = native::call_method(self, NATIVE_STR("_split_heads"), q);
    k = native::call_method(self, NATIVE_STR("_split_heads"), k);
    v = native::call_method(self, NATIVE_STR("_split_heads"), v);
    py::object mask = native::call_method(self, NATIVE_STR("_merge_masks"), a[4], a[5]);
    py::object attn_outputs =
        native::call_method(native::getattr(self, NATIVE_STR("attention")), NATIVE_STR("forward"), q, k, v, mask);
    py::object attn_output = native::call_method(self, NATIVE_STR("_concat_heads"), attn_outputs);
    return native::call_method(native::getattr(self, NATIVE_STR("out_proj")), NATIVE_STR("forward"), attn_output);
}

py::object backward(const Args& a) {
    py::handle self = a[0], d_output = a[1];
    py::object d_attn_output =
        native::call_method(native::getattr(self, NATIVE_STR("out_proj")), NATIVE_STR("backward"), d_output);
    py::object d_attn_outputs = native::call_method(self, NATIVE_STR("_split_heads"), d_attn_output);
    auto [d_q, d_k, d_v] = native::unpack<3>(
        native::call_method(native::getattr(self, NATIVE_STR("attention")), NATIVE_STR("backward"), d_attn_outputs));
    d_q = native::call_method(self, NATIVE_STR("_concat_heads"), d_q);
    d_k = native::call_method(self, NATIVE_STR("_concat_heads"), d_k);
    d_v = native::call_method(self, NATIVE_STR("_concat_heads"), d_v);
    d_q = native::call_method(native::getattr(self, NATIVE_STR("q_proj")), NATIVE_STR("backward"), d_q);
    d_k = native::call_method(native::getattr(self, NATIVE_STR("k_proj")), NATIVE_STR("backward"), d_k);
    d_v = native::call_method(native::getattr(self, NATIVE_STR("v_proj")), NATIVE_STR("backward"), d_v);
    return py::make_tuple(d_q, d_k, d_v);
}

// mask expanded by two unit axes at `first` and `second`, broadcast to (N, H, L, S) as a view.
py::object expand_mask(py::handle np_, py::handle mask, int first, int second, py::handle target) {
    py::object x =
        native::call_method(np_, NATIVE_STR("expand_dims"), mask, native::kw(NATIVE_STR("axis"), py::int_(first)));
    x = native::call_method(np_, NATIVE_STR("expand_dims"), x, native::kw(NATIVE_STR("axis"), py::int_(second)));
    return native::call_method(np_, NATIVE_STR("broadcast_to"), x, target);
}

py::object _merge_masks(const Args& a) {
    py::handle self = a[0], key_padding_mask = a[1], attn_mask = a[2];
    if (key_padding_mask.is_none() && attn_mask.is_none()) return py::none();
    py::object np_ = np();
    py::tuple target =
        py::make_tuple(native::getattr(self, NATIVE_STR("N")), native::getattr(self, NATIVE_STR("num_heads")),
                       native::getattr(self, NATIVE_STR("L")), native::getattr(self, NATIVE_STR("S")));
    py::object key_mask, attention_mask;
    if (!key_padding_mask.is_none()) key_mask = expand_mask(np_, key_padding_mask, 1, 2, target);
    if (!attn_mask.is_none()) attention_mask = expand_mask(np_, attn_mask, 0, 0, target);
    if (key_mask && attention_mask) return native::call_method(np_, NATIVE_STR("logical_or"), key_mask, attention_mask);
    // A single mask stays a broadcast view when it is boolean already.
    return native::call_method(np_, NATIVE_STR("asarray"), key_mask ? key_mask : attention_mask,
                               native::kw(NATIVE_STR("dtype"), reinterpret_cast<PyObject*>(&PyBool_Type)));
}

py::object _split_heads(const Args& a) {
    py::handle self = a[0], x = a[1];
    py::tuple shape = py::make_tuple(native::getattr(self, NATIVE_STR("N")), axis_length(x, 1),
                                     native::getattr(self, NATIVE_STR("num_heads")), -1);
    return native::call_method(native::call_method(x, NATIVE_STR("reshape"), shape), NATIVE_STR("transpose"),
                               head_axes);
}

py::object _concat_heads(const Args& a) {
    py::handle self = a[0], x = a[1];
    py::tuple shape = py::make_tuple(native::getattr(self, NATIVE_STR("N")), axis_length(x, 2), -1);
    return native::call_method(native::call_method(x, NATIVE_STR("transpose"), head_axes), NATIVE_STR("reshape"),
                               shape);
}

}  // namespace

PYBIND11_MODULE(attention_heads, m) {
    mod.init(m);
    native::import_from(mod, ".linear", {"Linear"});
    native::import_from(mod, ".dot_attention", {"ScaledDotProductAttention"});
    m.attr("np") = py::module_::import("numpy");
    head_axes = py::make_tuple(0, 2, 1, 3).release().ptr();  // module constant, never freed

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
