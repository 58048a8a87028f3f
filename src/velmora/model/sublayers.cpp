// velmora.model.sublayers: pre-layer-norm attention and feed-forward sublayers.
//
// Each sublayer normalises its input, applies its operation and dropout, and
// adds the result to the input. Masks are boolean, True where attention must
// ignore (velmora.model.masks). Attention weights are averaged over heads.
#include <cmath>

#include "native/native.hpp"

namespace py = pybind11;
using native::Args;
using native::Param;

namespace {

native::Module mod;

struct State {
    py::object torch;
    py::object gelu;         // torch.nn.functional.gelu
    py::object module_init;  // torch.nn.Module.__init__
    py::object LayerNorm, Linear, Dropout;
    py::object neg_inf, zero;
    py::object minus1, minus2, one, two, three;
    py::object pad_index;  // [:, None, None, :]
};
State* st;

py::object binary(PyObject* r) {
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// Converts (d_model, num_heads, dropout), checks the head split and builds the
// parts every attention sublayer shares: norm first, the projections between.
py::object init_attention(const Args& a, bool fused_kv_with_query) {
    py::handle self = a[0];
    py::int_ d_model = native::to_int(a[1], "d_model");
    py::int_ num_heads = native::to_int(a[2], "num_heads");
    py::float_ dropout = native::to_float(a[3]);
    long long d = d_model.cast<long long>(), h = num_heads.cast<long long>();
    if (h <= 0 || d <= 0 || d % h != 0) {
        throw py::value_error(
            py::str("d_model ({}) must be a positive multiple of num_heads ({})").format(d_model, num_heads));
    }
    native::call(st->module_init, self);
    native::setattr(self, NATIVE_STR("num_heads"), num_heads);
    native::setattr(self, NATIVE_STR("head_dim"), py::int_(d / h));
    native::setattr(self, NATIVE_STR("norm"), native::call(st->LayerNorm, d_model));
    if (fused_kv_with_query) {
        native::setattr(self, NATIVE_STR("in_proj"), native::call(st->Linear, d_model, py::int_(3 * d)));
    } else {
        native::setattr(self, NATIVE_STR("q_proj"), native::call(st->Linear, d_model, d_model));
        native::setattr(self, NATIVE_STR("kv_proj"), native::call(st->Linear, d_model, py::int_(2 * d)));
    }
    native::setattr(self, NATIVE_STR("out_proj"), native::call(st->Linear, d_model, d_model));
    native::setattr(self, NATIVE_STR("dropout"), native::call(st->Dropout, dropout));
    return py::none();
}

// One boolean mask broadcastable to (batch, heads, queries, keys), or None.
py::object combine_masks(py::handle key_padding_mask, py::handle attn_mask) {
    py::object mask;
    if (!key_padding_mask.is_none()) mask = binary(PyObject_GetItem(key_padding_mask.ptr(), st->pad_index.ptr()));
    if (!attn_mask.is_none()) {
        py::object am = py::reinterpret_borrow<py::object>(attn_mask);
        py::object ndim = native::getattr(am, NATIVE_STR("ndim"));
        if (native::compare(ndim, st->three, Py_EQ))  // (batch, queries, keys)
            am = native::call_method(am, NATIVE_STR("unsqueeze"), st->one);
        mask = mask ? binary(PyNumber_Or(mask.ptr(), am.ptr())) : am;
    }
    return mask ? mask : py::none();
}

// q, k, v: (batch, heads, length, head_dim). Returns the sublayer output
// (x plus the dropped-out projection) and the head-averaged weights.
py::object attend(py::handle self, py::handle x, py::handle q, py::handle k, py::handle v, py::handle key_padding_mask,
                  py::handle attn_mask) {
    double head_dim = native::to_double(native::getattr(self, NATIVE_STR("head_dim")));
    py::object scaled = binary(PyNumber_Multiply(q.ptr(), py::float_(1.0 / std::sqrt(head_dim)).ptr()));
    py::object scores = binary(PyNumber_MatrixMultiply(
        scaled.ptr(), native::call_method(k, NATIVE_STR("transpose"), st->minus2, st->minus1).ptr()));
    py::object mask = combine_masks(key_padding_mask, attn_mask);
    if (!mask.is_none()) scores = native::call_method(scores, NATIVE_STR("masked_fill"), mask, st->neg_inf);
    py::object weights = native::call_method(scores, NATIVE_STR("softmax"), st->minus1);
    if (!mask.is_none()) {
        // A query whose keys are all masked attends to nothing instead of producing NaN.
        py::object empty_rows =
            native::call_method(mask, NATIVE_STR("all"), st->minus1, native::kw(NATIVE_STR("keepdim"), Py_True));
        weights = native::call_method(weights, NATIVE_STR("masked_fill"), empty_rows, st->zero);
    }
    py::object context = binary(PyNumber_MatrixMultiply(weights.ptr(), v.ptr()));
    context = native::call_method(native::call_method(context, NATIVE_STR("transpose"), st->one, st->two),
                                  NATIVE_STR("flatten"), st->two);
    py::object out = native::call(native::getattr(self, NATIVE_STR("dropout")),
                                  native::call(native::getattr(self, NATIVE_STR("out_proj")), context));
    return py::make_tuple(binary(PyNumber_Add(x.ptr(), out.ptr())),
                          native::call_method(weights, NATIVE_STR("mean"), st->one));
}

// (batch, length, n * d_model) -> n tensors (batch, heads, length, head_dim).
py::object split_heads(py::handle self, py::handle projected, py::handle n) {
    py::object shape = py::make_tuple(n, native::getattr(self, NATIVE_STR("num_heads")), st->minus1);
    py::object t = native::call_method(projected, NATIVE_STR("unflatten"), st->minus1, shape);
    // (batch, length, n, heads, head_dim) -> (n, batch, heads, length, head_dim)
    t = native::call_method(t, NATIVE_STR("permute"), py::int_(2), py::int_(0), st->three, st->one, py::int_(4));
    return native::call_method(t, NATIVE_STR("unbind"), py::int_(0));
}

py::object self_attention_init(const Args& a) { return init_attention(a, true); }

py::object self_attention_forward(const Args& a) {
    py::handle self = a[0], x = a[1];
    py::object h = native::call(native::getattr(self, NATIVE_STR("norm")), x);
    py::object qkv = native::call(native::getattr(self, NATIVE_STR("in_proj")), h);
    auto [q, k, v] = native::unpack<3>(split_heads(self, qkv, st->three));
    return attend(self, x, q, k, v, a[2], a[3]);
}

py::object cross_attention_init(const Args& a) { return init_attention(a, false); }

py::object cross_attention_forward(const Args& a) {
    py::handle self = a[0], x = a[1], memory = a[2];
    py::object h = native::call(native::getattr(self, NATIVE_STR("norm")), x);
    py::object q = native::call(native::getattr(self, NATIVE_STR("q_proj")), h);
    q = native::call_method(
        native::call_method(q, NATIVE_STR("unflatten"), st->minus1,
                            py::make_tuple(native::getattr(self, NATIVE_STR("num_heads")), st->minus1)),
        NATIVE_STR("transpose"), st->one, st->two);
    py::object kv = native::call(native::getattr(self, NATIVE_STR("kv_proj")), memory);
    auto [k, v] = native::unpack<2>(split_heads(self, kv, st->two));
    return attend(self, x, q, k, v, a[3], a[4]);
}

py::object feed_forward_init(const Args& a) {
    py::handle self = a[0];
    py::int_ d_model = native::to_int(a[1], "d_model");
    py::int_ d_ff = native::to_int(a[2], "d_ff");
    py::float_ dropout = native::to_float(a[3]);
    native::call(st->module_init, self);
    native::setattr(self, NATIVE_STR("norm"), native::call(st->LayerNorm, d_model));
    native::setattr(self, NATIVE_STR("linear1"), native::call(st->Linear, d_model, d_ff));
    native::setattr(self, NATIVE_STR("linear2"), native::call(st->Linear, d_ff, d_model));
    native::setattr(self, NATIVE_STR("dropout"), native::call(st->Dropout, dropout));
    return py::none();
}

py::object feed_forward_forward(const Args& a) {
    py::handle self = a[0], x = a[1];
    py::object h = native::call(native::getattr(self, NATIVE_STR("norm")), x);
    h = native::call(native::getattr(self, NATIVE_STR("linear1")), h);
    h = native::call(st->gelu, h);
    h = native::call(native::getattr(self, NATIVE_STR("linear2")), h);
    h = native::call(native::getattr(self, NATIVE_STR("dropout")), h);
    return binary(PyNumber_Add(x.ptr(), h.ptr()));
}

}  // namespace

PYBIND11_MODULE(sublayers, m) {
    mod.init(m);
    py::object torch = py::module_::import("torch");
    py::object nn = torch.attr("nn");
    m.attr("torch") = torch;
    m.attr("nn") = nn;
    py::object all = native::slice(py::handle(), py::handle());
    st = new State{torch,
                   nn.attr("functional").attr("gelu"),
                   nn.attr("Module").attr("__init__"),
                   nn.attr("LayerNorm"),
                   nn.attr("Linear"),
                   nn.attr("Dropout"),
                   py::float_(-INFINITY),
                   py::float_(0.0),
                   py::int_(-1),
                   py::int_(-2),
                   py::int_(1),
                   py::int_(2),
                   py::int_(3),
                   py::make_tuple(all, py::none(), py::none(), all)};

    py::object tensor = torch.attr("Tensor");
    py::object int_type = py::module_::import("builtins").attr("int");
    py::object float_type = py::module_::import("builtins").attr("float");
    py::object optional_tensor = py::module_::import("typing").attr("Optional")[tensor];
    py::object pair = py::module_::import("typing").attr("Tuple")[py::make_tuple(tensor, tensor)];
    py::object module_base = nn.attr("Module");

    native::ClassBuilder(mod, "SelfAttentionLayer", py::make_tuple(module_base),
                         "Pre-LN multi-head self-attention: x + dropout(attention(norm(x))).")
        .def("__init__",
             {"self", Param("d_model").annot(int_type), Param("num_heads").annot(int_type),
              Param("dropout").annot(float_type)},
             self_attention_init)
        .def("forward",
             {"self", Param("x").annot(tensor),
              Param("key_padding_mask").dflt(py::object(py::none())).annot(optional_tensor),
              Param("attn_mask").dflt(py::object(py::none())).annot(optional_tensor)},
             self_attention_forward,
             native::Doc("Returns (output like x, weights (batch, length, length) averaged over heads).", pair))
        .finish();

    native::ClassBuilder(mod, "CrossAttentionLayer", py::make_tuple(module_base),
                         "Pre-LN multi-head attention from x to y: x + dropout(attention(norm(x), y)).")
        .def("__init__",
             {"self", Param("d_model").annot(int_type), Param("num_heads").annot(int_type),
              Param("dropout").annot(float_type)},
             cross_attention_init)
        .def("forward",
             {"self", Param("x").annot(tensor), Param("y").annot(tensor),
              Param("key_padding_mask").dflt(py::object(py::none())).annot(optional_tensor),
              Param("attn_mask").dflt(py::object(py::none())).annot(optional_tensor)},
             cross_attention_forward,
             native::Doc("Returns (output like x, weights (batch, x length, y length) averaged over heads); "
                         "key_padding_mask covers y.",
                         pair))
        .finish();

    native::ClassBuilder(mod, "FeedForwardLayer", py::make_tuple(module_base),
                         "Pre-LN position-wise feed-forward: x + dropout(linear2(gelu(linear1(norm(x))))).")
        .def("__init__",
             {"self", Param("d_model").annot(int_type), Param("d_ff").annot(int_type),
              Param("dropout").annot(float_type)},
             feed_forward_init)
        .def("forward", {"self", Param("x").annot(tensor)}, feed_forward_forward, native::Doc("", tensor))
        .finish();
}
