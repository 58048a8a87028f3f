// velmora.model.transformers: the decoder-only language model and the
// encoder-decoder speech-recognition model, decoder initialisation from a
// language-model checkpoint, a parameter-group report and demonstrations.
#include <string>
#include <utility>
#include <vector>

#include "native/native.hpp"

namespace py = pybind11;
using native::Args;
using native::compare;
using native::Param;
using native::steal;

namespace {

native::Module mod;

struct State {
    py::object module_init;  // torch.nn.Module.__init__
    py::object zero, minus1;
    py::object last_step;  // [:, -1, :]
};
State* st;

// nn.<name>, with nn read from the module namespace.
py::object nn(PyObject* name) { return native::getattr(mod.global(NATIVE_STR("nn")), name); }

bool training(py::handle self) { return native::to_bool(native::getattr(self, NATIVE_STR("training"))); }

// Layer drop: training, a positive rate and a fresh draw below it, tested in
// that order, each read afresh for every layer.
bool drop_layer(py::handle self) {
    if (!training(self)) return false;
    if (!compare(native::getattr(self, NATIVE_STR("layer_drop_rate")), st->zero, Py_GT)) return false;
    py::object draw = native::call_method(mod.global(NATIVE_STR("random")), NATIVE_STR("random"));
    return compare(draw, native::getattr(self, NATIVE_STR("layer_drop_rate")), Py_LT);
}

py::object layer_key(Py_ssize_t i, const char* suffix) {
    return steal(PyUnicode_FromFormat("layer%zd%s", i + 1, suffix));
}

void set_item(py::handle dict, py::handle key, py::handle value) {
    if (PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// Runs `body(i, layer)` for every layer of the list that is not dropped.
template <class F>
void run_layers(py::handle self, PyObject* list_name, F&& body) {
    py::object layers = native::getattr(self, list_name);
    py::object it = steal(PyObject_GetIter(layers.ptr()));
    Py_ssize_t i = 0;
    while (PyObject* next = PyIter_Next(it.ptr())) {
        py::object layer = py::reinterpret_steal<py::object>(next);
        if (!drop_layer(self)) body(i, layer);
        ++i;
    }
    if (PyErr_Occurred()) throw py::error_already_set();
}

// nn.ModuleList of n layers, each built as cls(args...).
template <class... A>
py::object layer_list(PyObject* cls_name, py::handle n, const A&... args) {
    py::object cls = mod.global(cls_name);
    py::list layers;
    long long count = PyLong_AsLongLong(n.ptr());
    if (count == -1 && PyErr_Occurred()) throw py::error_already_set();
    for (long long i = 0; i < count; ++i) layers.append(native::call(cls, args...));
    return native::call(nn(NATIVE_STR("ModuleList")), layers);
}

void tie_weights(py::handle self) {
    py::object weight = native::getattr(native::getattr(self, NATIVE_STR("target_embedding")), NATIVE_STR("weight"));
    native::setattr(native::getattr(self, NATIVE_STR("final_linear")), NATIVE_STR("weight"), weight);
}

// x[:, -1]: the states of the last position, (N, d_model).
py::object last_position(py::handle x) { return steal(PyObject_GetItem(x.ptr(), st->last_step.ptr())); }

// final_linear(<norm>(x)). Both act on each position alone, so scoring the next
// token runs them on the last position only.
py::object classify(py::handle self, PyObject* norm, py::handle x) {
    py::object h = native::call(native::getattr(self, norm), x);
    return native::call(native::getattr(self, NATIVE_STR("final_linear")), h);
}

// ---------------------------------------------------------------- DecoderOnlyTransformer

py::object decoder_only_init(const Args& a) {
    py::handle self = a[0];
    py::int_ num_layers = native::to_int(a[1], "num_layers");
    py::int_ d_model = native::to_int(a[2], "d_model");
    py::int_ num_heads = native::to_int(a[3], "num_heads");
    py::int_ d_ff = native::to_int(a[4], "d_ff");
    py::float_ dropout = native::to_float(a[5]);
    py::int_ max_len = native::to_int(a[6], "max_len");
    py::int_ num_classes = native::to_int(a[7], "num_classes");
    bool weight_tying = native::to_bool(a[8]);
    py::float_ layer_drop_rate = native::to_float(a[9]);

    native::call(st->module_init, self);
    native::setattr(self, NATIVE_STR("max_len"), max_len);
    native::setattr(self, NATIVE_STR("layer_drop_rate"), layer_drop_rate);
    native::setattr(self, NATIVE_STR("num_classes"), num_classes);
    native::setattr(self, NATIVE_STR("num_layers"), num_layers);
    native::setattr(self, NATIVE_STR("dec_layers"),
                    layer_list(NATIVE_STR("SelfAttentionDecoderLayer"), num_layers, d_model, num_heads, d_ff, dropout));
    native::setattr(self, NATIVE_STR("target_embedding"),
                    native::call(nn(NATIVE_STR("Embedding")), num_classes, d_model));
    native::setattr(self, NATIVE_STR("position_code"),
                    native::call(mod.global(NATIVE_STR("PositionalEncoding")), d_model, max_len));
    native::setattr(self, NATIVE_STR("final_linear"), native::call(nn(NATIVE_STR("Linear")), d_model, num_classes));
    native::setattr(self, NATIVE_STR("dropout"), native::call(nn(NATIVE_STR("Dropout")), dropout));
    native::setattr(self, NATIVE_STR("norm"), native::call(nn(NATIVE_STR("LayerNorm")), d_model));
    if (weight_tying) tie_weights(self);
    return py::none();
}

// The decoder stack of the language model: the states before the final norm
// and the attention dictionary.
std::pair<py::object, py::dict> decoder_only_states(py::handle self, py::handle padded_targets,
                                                    py::handle target_lengths) {
    if (target_lengths.is_none() && training(self))
        throw py::value_error("target_lengths must be provided during training");
    py::object pad_mask_dec = py::none();
    if (!target_lengths.is_none())
        pad_mask_dec = native::call(mod.global(NATIVE_STR("PadMask")), padded_targets, target_lengths);
    py::object causal_mask = native::call(mod.global(NATIVE_STR("CausalMask")), padded_targets);

    py::object x = native::call(native::getattr(self, NATIVE_STR("target_embedding")), padded_targets);
    x = native::call(native::getattr(self, NATIVE_STR("position_code")), x);
    x = native::call(native::getattr(self, NATIVE_STR("dropout")), x);

    py::dict attention;
    run_layers(self, NATIVE_STR("dec_layers"), [&](Py_ssize_t i, py::handle layer) {
        auto [out, weights] =
            native::unpack<2>(native::call(layer, x, native::kw(NATIVE_STR("key_padding_mask"), pad_mask_dec),
                                           native::kw(NATIVE_STR("attn_mask"), causal_mask)));
        x = out;
        set_item(attention, layer_key(i, "_dec_self"), weights);
    });
    return {x, attention};
}

py::object decoder_only_forward(const Args& a) {
    py::handle self = a[0];
    auto [x, attention] = decoder_only_states(self, a[1], a[2]);
    return py::make_tuple(classify(self, NATIVE_STR("norm"), x), attention);
}

py::object decoder_only_score(const Args& a) {
    py::handle self = a[0];
    if (training(self))
        throw py::value_error("score method is not supported during training, use forward method instead");
    return classify(self, NATIVE_STR("norm"), last_position(decoder_only_states(self, a[1], Py_None).first));
}

// ---------------------------------------------------------------- EncoderDecoderTransformer

py::object encoder_decoder_init(const Args& a) {
    py::handle self = a[0];
    py::int_ input_dim = native::to_int(a[1], "input_dim");
    py::int_ time_reduction = native::to_int(a[2], "time_reduction");
    py::handle reduction_method = a[3];
    py::int_ num_encoder_blocks = native::to_int(a[4], "num_encoder_blocks");
    py::int_ num_encoder_heads = native::to_int(a[5], "num_encoder_heads");
    py::int_ d_ff_encoder = native::to_int(a[6], "d_ff_encoder");
    py::int_ num_decoder_blocks = native::to_int(a[7], "num_decoder_blocks");
    py::int_ num_decoder_heads = native::to_int(a[8], "num_decoder_heads");
    py::int_ d_ff_decoder = native::to_int(a[9], "d_ff_decoder");
    py::int_ d_model = native::to_int(a[10], "d_model");
    py::float_ dropout = native::to_float(a[11]);
    py::int_ max_len = native::to_int(a[12], "max_len");
    py::int_ num_classes = native::to_int(a[13], "num_classes");
    bool weight_tying = native::to_bool(a[14]);
    py::float_ layer_drop_rate = native::to_float(a[15]);
    bool skip_encoder_pe = native::to_bool(a[16]);
    bool skip_decoder_pe = native::to_bool(a[17]);

    native::call(st->module_init, self);
    native::setattr(self, NATIVE_STR("max_len"), max_len);
    native::setattr(self, NATIVE_STR("layer_drop_rate"), layer_drop_rate);
    native::setattr(self, NATIVE_STR("num_classes"), num_classes);
    native::setattr(self, NATIVE_STR("num_encoder_blocks"), num_encoder_blocks);
    native::setattr(self, NATIVE_STR("num_decoder_blocks"), num_decoder_blocks);
    native::setattr(self, NATIVE_STR("skip_encoder_pe"), py::bool_(skip_encoder_pe));
    native::setattr(self, NATIVE_STR("skip_decoder_pe"), py::bool_(skip_decoder_pe));

    native::setattr(self, NATIVE_STR("enc_layers"),
                    layer_list(NATIVE_STR("SelfAttentionEncoderLayer"), num_encoder_blocks, d_model, num_encoder_heads,
                               d_ff_encoder, dropout));
    native::setattr(self, NATIVE_STR("dec_layers"),
                    layer_list(NATIVE_STR("CrossAttentionDecoderLayer"), num_decoder_blocks, d_model, num_decoder_heads,
                               d_ff_decoder, dropout));
    native::setattr(self, NATIVE_STR("source_embedding"),
                    native::call(mod.global(NATIVE_STR("SpeechEmbedding")), input_dim, d_model, time_reduction,
                                 reduction_method, dropout));
    native::setattr(self, NATIVE_STR("target_embedding"),
                    native::call(nn(NATIVE_STR("Embedding")), num_classes, d_model));
    native::setattr(self, NATIVE_STR("position_code"),
                    native::call(mod.global(NATIVE_STR("PositionalEncoding")), d_model, max_len));
    native::setattr(self, NATIVE_STR("final_linear"), native::call(nn(NATIVE_STR("Linear")), d_model, num_classes));
    native::setattr(self, NATIVE_STR("dropout"), native::call(nn(NATIVE_STR("Dropout")), dropout));
    native::setattr(self, NATIVE_STR("encoder_norm"), native::call(nn(NATIVE_STR("LayerNorm")), d_model));
    native::setattr(self, NATIVE_STR("decoder_norm"), native::call(nn(NATIVE_STR("LayerNorm")), d_model));
    py::object ctc_linear = native::call(nn(NATIVE_STR("Linear")), d_model, num_classes);
    py::object log_softmax = native::call(nn(NATIVE_STR("LogSoftmax")), native::kw(NATIVE_STR("dim"), st->minus1));
    native::setattr(self, NATIVE_STR("ctc_head"), native::call(nn(NATIVE_STR("Sequential")), ctc_linear, log_softmax));
    if (weight_tying) tie_weights(self);
    return py::none();
}

py::object encode(const Args& a) {
    py::handle self = a[0], padded_sources = a[1];
    py::object source_lengths = py::reinterpret_borrow<py::object>(a[2]);
    if (source_lengths.is_none()) {
        // Without lengths every row counts as full length.
        py::object torch = mod.global(NATIVE_STR("torch"));
        py::object rows = native::call_method(padded_sources, NATIVE_STR("size"), py::int_(0));
        py::object frames = native::call_method(padded_sources, NATIVE_STR("size"), py::int_(1));
        source_lengths = native::call_method(
            torch, NATIVE_STR("full"), py::make_tuple(rows), frames,
            native::kw(NATIVE_STR("dtype"), native::getattr(torch, NATIVE_STR("long"))),
            native::kw(NATIVE_STR("device"), native::getattr(padded_sources, NATIVE_STR("device"))));
    }
    auto [x_enc, x_enc_lengths] = native::unpack<2>(
        native::call(native::getattr(self, NATIVE_STR("source_embedding")), padded_sources, source_lengths));
    if (!native::to_bool(native::getattr(self, NATIVE_STR("skip_encoder_pe"))))
        x_enc = native::call(native::getattr(self, NATIVE_STR("position_code")), x_enc);
    x_enc = native::call(native::getattr(self, NATIVE_STR("dropout")), x_enc);
    py::object pad_mask_src = native::call(mod.global(NATIVE_STR("PadMask")), x_enc, x_enc_lengths);

    py::dict attention;
    run_layers(self, NATIVE_STR("enc_layers"), [&](Py_ssize_t i, py::handle layer) {
        auto [out, weights] =
            native::unpack<2>(native::call(layer, x_enc, native::kw(NATIVE_STR("key_padding_mask"), pad_mask_src)));
        x_enc = out;
        set_item(attention, layer_key(i, "_enc_self"), weights);
    });

    x_enc = native::call(native::getattr(self, NATIVE_STR("encoder_norm")), x_enc);
    py::object ctc_log_probs = native::call_method(native::call(native::getattr(self, NATIVE_STR("ctc_head")), x_enc),
                                                   NATIVE_STR("transpose"), py::int_(0), py::int_(1));
    py::dict ctc_inputs;
    ctc_inputs["log_probs"] = ctc_log_probs;
    ctc_inputs["lengths"] = x_enc_lengths;
    return py::make_tuple(x_enc, pad_mask_src, attention, ctc_inputs);
}

// The decoder stack of the speech model: the states before the decoder norm
// and the attention dictionary.
std::pair<py::object, py::dict> decoder_states(py::handle self, py::handle padded_targets, py::handle encoder_output,
                                               py::handle target_lengths, py::handle pad_mask_src) {
    py::object pad_mask_tgt = py::none();
    if (!target_lengths.is_none())
        pad_mask_tgt = native::call(mod.global(NATIVE_STR("PadMask")), padded_targets, target_lengths);
    if (pad_mask_tgt.is_none() && training(self)) {
        native::call(native::getattr(mod.global(NATIVE_STR("warnings")), NATIVE_STR("warn")),
                     py::str("pad_mask_tgt is None, unless you are using the decoder as a standalone model or doing "
                             "inference, you should provide target_lengths"));
    }
    py::object causal_mask = native::call(mod.global(NATIVE_STR("CausalMask")), padded_targets);

    py::object x_dec = native::call(native::getattr(self, NATIVE_STR("target_embedding")), padded_targets);
    if (!native::to_bool(native::getattr(self, NATIVE_STR("skip_decoder_pe"))))
        x_dec = native::call(native::getattr(self, NATIVE_STR("position_code")), x_dec);
    x_dec = native::call(native::getattr(self, NATIVE_STR("dropout")), x_dec);

    py::dict attention;
    run_layers(self, NATIVE_STR("dec_layers"), [&](Py_ssize_t i, py::handle layer) {
        auto [out, self_weights, cross_weights] = native::unpack<3>(
            native::call(layer, x_dec, encoder_output, native::kw(NATIVE_STR("dec_key_padding_mask"), pad_mask_tgt),
                         native::kw(NATIVE_STR("enc_key_padding_mask"), pad_mask_src),
                         native::kw(NATIVE_STR("attn_mask"), causal_mask)));
        x_dec = out;
        set_item(attention, layer_key(i, "_dec_self"), self_weights);
        set_item(attention, layer_key(i, "_dec_cross"), cross_weights);
    });

    return {x_dec, attention};
}

py::object decode(const Args& a) {
    py::handle self = a[0];
    auto [x_dec, attention] = decoder_states(self, a[1], a[2], a[3], a[4]);
    return py::make_tuple(classify(self, NATIVE_STR("decoder_norm"), x_dec), attention);
}

py::object encoder_decoder_forward(const Args& a) {
    py::handle self = a[0], padded_sources = a[1], padded_targets = a[2], source_lengths = a[3], target_lengths = a[4];
    if (target_lengths.is_none() && training(self))
        throw py::value_error("target_lengths must be provided during training");
    if (source_lengths.is_none() && training(self))
        throw py::value_error("source_lengths must be provided during training");
    auto [encoder_output, pad_mask_src, enc_running_att, ctc_inputs] =
        native::unpack<4>(native::call_method(self, NATIVE_STR("encode"), padded_sources, source_lengths));
    auto [seq_out, dec_running_att] = native::unpack<2>(
        native::call_method(self, NATIVE_STR("decode"), padded_targets, encoder_output, target_lengths, pad_mask_src));
    py::dict running_att = steal(PyDict_Copy(py::dict(enc_running_att).ptr()));
    if (PyDict_Update(running_att.ptr(), dec_running_att.ptr()) < 0) throw py::error_already_set();
    return py::make_tuple(seq_out, running_att, ctc_inputs);
}

py::object encoder_decoder_score(const Args& a) {
    py::handle self = a[0];
    if (training(self)) throw py::value_error("score method is not supported during training");
    py::object x_dec = decoder_states(self, a[1], a[2], Py_None, a[3]).first;
    return classify(self, NATIVE_STR("decoder_norm"), last_position(x_dec));
}

// Number of distinct layer numbers among keys "dec_layers.<number>.<rest>".
Py_ssize_t count_decoder_layers(py::handle state_dict) {
    py::set numbers;
    const std::string head = "dec_layers.";
    for (py::handle key : state_dict) {
        if (!PyUnicode_Check(key.ptr())) continue;
        std::string k = py::str(key);
        if (k.compare(0, head.size(), head) != 0) continue;
        size_t dot = k.find('.', head.size());
        if (dot == std::string::npos || dot == head.size()) continue;
        std::string number = k.substr(head.size(), dot - head.size());
        if (number.find_first_not_of("0123456789") != std::string::npos) continue;
        numbers.add(py::int_(py::str(number)));
    }
    return static_cast<Py_ssize_t>(py::len(numbers));
}

py::object from_pretrained_decoder(const Args& a) {
    py::handle cls = a[0];
    py::str path = native::expect<py::str>(a[1], "decoder_checkpoint_path");
    py::dict config = native::expect<py::dict>(a[2], "config");

    native::print(py::str("\n=== Initializing Encoder-Decoder from Pretrained Decoder ==="));
    native::print(py::str("Loading checkpoint from: ") + path);
    native::print(py::str("\nCreating new encoder-decoder model..."));
    py::dict kwargs = steal(PyDict_Copy(config.ptr()));
    py::object model = steal(PyObject_Call(cls.ptr(), py::tuple().ptr(), kwargs.ptr()));
    native::print(py::str("Loading pretrained decoder weights..."));
    py::object checkpoint = native::call_method(mod.global(NATIVE_STR("torch")), NATIVE_STR("load"), path,
                                                native::kw(NATIVE_STR("map_location"), py::str("cpu")),
                                                native::kw(NATIVE_STR("weights_only"), Py_True));
    py::object decoder_state_dict = steal(PyObject_GetItem(checkpoint.ptr(), py::str("model_state_dict").ptr()));
    py::list transferred_params, new_params;

    auto transfer_module_weights = [&](py::handle target_module, py::str prefix) {
        py::dict module_state_dict;
        py::object items = native::call_method(decoder_state_dict, NATIVE_STR("items"));
        py::str empty("");
        for (py::handle item : items) {
            auto [k, v] = native::unpack<2>(item);
            if (!native::to_bool(native::call_method(k, NATIVE_STR("startswith"), prefix))) continue;
            set_item(module_state_dict, native::call_method(k, NATIVE_STR("replace"), prefix, empty), v);
        }
        py::object param_count = py::int_(0);
        for (py::handle p : native::call_method(target_module, NATIVE_STR("parameters")))
            param_count = steal(PyNumber_Add(param_count.ptr(), native::call_method(p, NATIVE_STR("numel")).ptr()));
        native::print(py::str("  - Transferring {} ({:,} parameters)").format(prefix, param_count));
        native::call_method(target_module, NATIVE_STR("load_state_dict"), module_state_dict);
        for (py::handle named : native::call_method(target_module, NATIVE_STR("named_parameters"))) {
            auto [name, param] = native::unpack<2>(named);
            transferred_params.append(py::make_tuple(prefix + py::str(name), param));
        }
    };

    native::print(py::str("\nTransferring shared components:"));
    transfer_module_weights(native::getattr(model, NATIVE_STR("target_embedding")), py::str("target_embedding."));
    transfer_module_weights(native::getattr(model, NATIVE_STR("final_linear")), py::str("final_linear."));
    transfer_module_weights(native::getattr(model, NATIVE_STR("decoder_norm")), py::str("norm."));

    py::object in_checkpoint = py::int_(count_decoder_layers(decoder_state_dict));
    py::object in_model = native::getattr(model, NATIVE_STR("num_decoder_blocks"));
    py::object num_layers = compare(in_checkpoint, in_model, Py_LT) ? in_checkpoint : in_model;
    native::print(py::str("\nTransferring decoder layers (found {} layers):").format(num_layers));
    long long n = PyLong_AsLongLong(num_layers.ptr());
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    for (long long i = 0; i < n; ++i) {
        native::print(py::str("\nLayer {}/{}:").format(i + 1, num_layers));
        py::object layer = steal(PySequence_GetItem(native::getattr(model, NATIVE_STR("dec_layers")).ptr(), i));
        std::string base = "dec_layers." + std::to_string(i) + ".";
        transfer_module_weights(native::getattr(layer, NATIVE_STR("self_attn")), py::str(base + "self_attn."));
        transfer_module_weights(native::getattr(layer, NATIVE_STR("ffn")), py::str(base + "ffn."));
    }

    native::print(py::str("\nCollecting new parameters..."));
    std::vector<py::object> transferred;
    for (py::handle pair : transferred_params) transferred.push_back(native::item_at(pair, 1));
    for (py::handle named : native::call_method(model, NATIVE_STR("named_parameters"))) {
        auto [name, param] = native::unpack<2>(named);
        bool is_new = true;
        for (const py::object& t : transferred) is_new = is_new && !t.is(param);
        if (is_new) new_params.append(py::make_tuple(name, param));
    }
    native::print(py::str("\n=== Initialization Complete ==="));
    py::dict param_info;
    param_info["transferred"] = transferred_params;
    param_info["new"] = new_params;
    return py::make_tuple(model, param_info);
}

py::object sum_numel(py::handle params, bool trainable_only) {
    py::object total = py::int_(0);
    for (py::handle p : params) {
        if (trainable_only && !native::to_bool(native::getattr(p, NATIVE_STR("requires_grad")))) continue;
        total = steal(PyNumber_Add(total.ptr(), native::call_method(p, NATIVE_STR("numel")).ptr()));
    }
    return total;
}

py::object log_param_groups(const Args& a) {
    py::list param_groups = native::expect<py::list>(a[1], "param_groups");
    native::print(py::str("\nParameter groups:"));
    py::object total_params = py::int_(0), total_trainable = py::int_(0);
    py::str params_key("params");
    for (py::handle group : native::each(param_groups)) {
        py::object num_params = sum_numel(steal(PyObject_GetItem(group.ptr(), params_key.ptr())), false);
        py::object trainable = sum_numel(steal(PyObject_GetItem(group.ptr(), params_key.ptr())), true);
        total_params = steal(PyNumber_Add(total_params.ptr(), num_params.ptr()));
        total_trainable = steal(PyNumber_Add(total_trainable.ptr(), trainable.ptr()));
        py::object name = steal(PyObject_GetItem(group.ptr(), py::str("name").ptr()));
        native::print(py::str("\n{}:").format(name));
        native::print(py::str("  Parameters: {:,}").format(num_params));
        native::print(py::str("  Trainable: {:,}").format(trainable));
        py::object lr_factor = steal(PyObject_GetItem(group.ptr(), py::str("lr_factor").ptr()));
        native::print(py::str("  LR factor: {}").format(lr_factor));
    }
    native::print(py::str("\nTotal parameters: {:,}").format(total_params));
    native::print(py::str("Total trainable: {:,}").format(total_trainable));
    return py::none();
}

// ---------------------------------------------------------------- demonstrations

py::object random_token_batch(const Args& a) {
    py::int_ max_len = native::to_int(a[0], "max_len");
    py::int_ num_classes = native::to_int(a[1], "num_classes");
    py::object torch = mod.global(NATIVE_STR("torch"));
    py::int_ batch_size(8);
    py::object tokens = native::call_method(torch, NATIVE_STR("randint"), py::int_(0), num_classes,
                                            py::make_tuple(batch_size, max_len));
    py::object lengths =
        steal(PyNumber_Multiply(native::call_method(torch, NATIVE_STR("ones"), batch_size).ptr(), max_len.ptr()));
    return py::make_tuple(tokens, lengths);
}

py::object test_decoder_only(const Args& a) {
    py::int_ num_layers = native::to_int(a[0], "num_layers");
    py::int_ num_heads = native::to_int(a[1], "num_heads");
    py::int_ d_model = native::to_int(a[2], "d_model");
    py::int_ d_ff = native::to_int(a[3], "d_ff");
    py::float_ dropout = native::to_float(a[4]);
    py::int_ max_len = native::to_int(a[5], "max_len");
    py::int_ num_classes = native::to_int(a[6], "num_classes");
    auto [padded_targets, target_lengths] =
        native::unpack<2>(native::call(mod.global(NATIVE_STR("get_decoder_only_inputs")), max_len, num_classes));
    py::object model = native::call(mod.global(NATIVE_STR("DecoderOnlyTransformer")), num_layers, d_model, num_heads,
                                    d_ff, dropout, max_len, num_classes);
    py::list input_data;
    input_data.append(padded_targets);
    input_data.append(target_lengths);
    native::call(mod.global(NATIVE_STR("summary")), model, native::kw(NATIVE_STR("input_data"), input_data));
    return py::none();
}

}  // namespace

PYBIND11_MODULE(transformers, m) {
    mod.init(m);
    py::object nn = py::module_::import("torch.nn");
    m.attr("nn") = nn;
    py::object torch = py::module_::import("torch");
    m.attr("torch") = torch;
    m.attr("random") = py::module_::import("random");
    py::object typing = py::module_::import("typing");
    m.attr("Tuple") = typing.attr("Tuple");
    m.attr("Optional") = typing.attr("Optional");
    m.attr("Literal") = typing.attr("Literal");
    native::import_from(mod, ".masks", {"PadMask", "CausalMask"});
    native::import_from(mod, ".position_code", {"PositionalEncoding"});
    native::import_from(mod, ".decoder_blocks", {"SelfAttentionDecoderLayer", "CrossAttentionDecoderLayer"});
    native::import_from(mod, ".encoder_blocks", {"SelfAttentionEncoderLayer"});
    native::import_from(mod, ".acoustic_frontend", {"SpeechEmbedding"});
    m.attr("warnings") = py::module_::import("warnings");
    m.attr("summary") = py::module_::import("torchinfo").attr("summary");

    py::object all = steal(PySlice_New(nullptr, nullptr, nullptr));
    st = new State{nn.attr("Module").attr("__init__"), py::int_(0), py::int_(-1),
                   py::make_tuple(all, py::int_(-1), all)};

    py::object builtins = py::module_::import("builtins");
    py::object Int = builtins.attr("int"), Float = builtins.attr("float"), Bool = builtins.attr("bool"),
               Str = builtins.attr("str"), Dict = builtins.attr("dict"), List = builtins.attr("list");
    py::object Tensor = torch.attr("Tensor");
    py::object Tuple = typing.attr("Tuple"), OptionalTensor = typing.attr("Optional")[Tensor];
    py::object none = py::none();

    native::ClassBuilder(mod, "DecoderOnlyTransformer", py::make_tuple(nn.attr("Module")),
                         "\n    A Pre-LN Decoder-Only Transformer model.\n    ")
        .def("__init__",
             {"self", Param("num_layers").annot(Int), Param("d_model").annot(Int), Param("num_heads").annot(Int),
              Param("d_ff").annot(Int), Param("dropout").annot(Float), Param("max_len").annot(Int),
              Param("num_classes").annot(Int), Param("weight_tying").dflt(false).annot(Bool),
              Param("layer_drop_rate").dflt(0.0).annot(Float)},
             decoder_only_init)
        .def("forward",
             {"self", Param("padded_targets").annot(Tensor), Param("target_lengths").dflt(none).annot(OptionalTensor)},
             decoder_only_forward,
             native::Doc("Returns (logits (B, T, num_classes), attention dictionary).",
                         Tuple[py::make_tuple(Tensor, Dict)]))
        .def("score", {"self", Param("batch_prompts").annot(Tensor)}, decoder_only_score,
             native::Doc("Next-token logits (N, num_classes) of unpadded prefixes; evaluation mode only.", Tensor))
        .finish();

    native::ClassBuilder(mod, "EncoderDecoderTransformer", py::make_tuple(nn.attr("Module")),
                         "\n    A Pre-LN Encoder-Decoder Transformer model for ASR tasks.\n    ")
        .def("__init__",
             {"self", Param("input_dim").annot(Int), Param("time_reduction").annot(Int),
              Param("reduction_method").annot(typing.attr("Literal")[py::make_tuple("lstm", "conv", "both")]),
              Param("num_encoder_blocks").annot(Int), Param("num_encoder_heads").annot(Int),
              Param("d_ff_encoder").annot(Int), Param("num_decoder_blocks").annot(Int),
              Param("num_decoder_heads").annot(Int), Param("d_ff_decoder").annot(Int), Param("d_model").annot(Int),
              Param("dropout").annot(Float), Param("max_len").annot(Int), Param("num_classes").annot(Int),
              Param("weight_tying").dflt(false).annot(Bool), Param("layer_drop_rate").dflt(0.0).annot(Float),
              Param("skip_encoder_pe").dflt(false).annot(Bool), Param("skip_decoder_pe").dflt(false).annot(Bool)},
             encoder_decoder_init)
        .def("encode", {"self", Param("padded_sources").annot(Tensor), Param("source_lengths").annot(Tensor)}, encode,
             native::Doc("Returns (encoder output, source padding mask, attention dictionary, CTC inputs).",
                         Tuple[py::make_tuple(Tensor, Tensor, Dict, Dict)]))
        .def("decode",
             {"self", Param("padded_targets").annot(Tensor), Param("encoder_output").annot(Tensor),
              Param("target_lengths").dflt(none).annot(OptionalTensor),
              Param("pad_mask_src").dflt(none).annot(OptionalTensor)},
             decode,
             native::Doc("Returns (logits (B, L, num_classes), attention dictionary).",
                         Tuple[py::make_tuple(Tensor, Dict)]))
        .def("forward",
             {"self", Param("padded_sources").annot(Tensor), Param("padded_targets").annot(Tensor),
              Param("source_lengths").dflt(none).annot(OptionalTensor),
              Param("target_lengths").dflt(none).annot(OptionalTensor)},
             encoder_decoder_forward,
             native::Doc("Returns (logits, attention dictionary, CTC inputs).",
                         Tuple[py::make_tuple(Tensor, Dict, Dict)]))
        .def("score",
             {"self", Param("batch_prompts").annot(Tensor), Param("encoder_output").annot(Tensor),
              Param("pad_mask_src").annot(Tensor)},
             encoder_decoder_score,
             native::Doc("Next-token logits (N, num_classes) of the prefixes; evaluation mode only.", Tensor))
        .def_classmethod(
            "from_pretrained_decoder",
            {"cls", Param("decoder_checkpoint_path").annot(Str), Param("config").annot(Dict)}, from_pretrained_decoder,
            native::Doc("Builds a model from config and loads the decoder of a decoder-only checkpoint into it.\n\n"
                        "Returns (model, {'transferred': [(name, param)], 'new': [(name, param)]}).",
                        Tuple[py::make_tuple("EncoderDecoderTransformer", Dict)]))
        .def("log_param_groups", {"self", Param("param_groups").annot(List)}, log_param_groups,
             native::Doc("Prints the element counts, trainable counts and learning-rate factor of each group.", none))
        .finish();

    native::def(mod, "get_decoder_only_inputs",
                {Param("max_len").dflt(300).annot(Int), Param("num_classes").dflt(10000).annot(Int)},
                random_token_batch, "Random token ids (8, max_len) below num_classes and float lengths all max_len.");
    native::def(mod, "get_encoder_decoder_inputs",
                {Param("max_len").dflt(300).annot(Int), Param("num_classes").dflt(10000).annot(Int)},
                random_token_batch, "Random token ids (8, max_len) below num_classes and float lengths all max_len.");
    native::def(mod, "test_decoder_only",
                {Param("num_layers").dflt(12).annot(Int), Param("num_heads").dflt(8).annot(Int),
                 Param("d_model").dflt(512).annot(Int), Param("d_ff").dflt(2048).annot(Int),
                 Param("dropout").dflt(0.1).annot(Float), Param("max_len").dflt(300).annot(Int),
                 Param("num_classes").dflt(1000).annot(Int)},
                test_decoder_only, "Builds a decoder-only model and prints its summary on a random batch.");
}
