// velmora.model.transformers: the decoder-only language model and the
// encoder-decoder speech-recognition model, decoder initialisation from a
// language-model checkpoint, a parameter-group report and demonstrations.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "native/native.hpp"

namespace py = pybind11;
using namespace native::literals;
using native::dict_of;
using native::list_of;
using native::None;
using native::Obj;
using native::Param;
using native::print;
using native::str_cat;
using native::tup;

namespace {

native::Module mod;

struct State {
    Obj module_init;  // torch.nn.Module.__init__
    Obj last_step;    // [:, -1, :]
    // These are builtin types looked up once: int and str for parsing checkpoint keys, set for
    // collecting layer numbers, dict for copying the encoder's attention dictionary, and range for
    // iterating layer indices.
    Obj int_type, str_type, set_type, dict_type, range_type;
};
// Created in the initialiser and kept for the module's lifetime; every function below assumes it
// is set.
State* st;

// Reads nn.Module's training flag, which train() and eval() switch. It gates layer drop, the
// length checks in forward and the score methods.
bool training(const Obj& self) { return static_cast<bool>(self.attr("training"_n)); }

// Layer drop: training, a positive rate and a fresh draw below it, tested in
// that order, each read afresh for every layer.
bool drop_layer(const Obj& self) {
    // The order matters. In evaluation mode or with a rate of 0 no number is drawn, so Python's
    // random stream is left untouched. Example with rate 0.1: a draw of 0.05 drops the layer, and
    // a draw of 0.3 keeps it.
    if (!training(self) || !(self.attr("layer_drop_rate"_n) > 0)) return false;
    Obj draw = mod.global("random"_n).call("random"_n);
    return static_cast<bool>(draw < self.attr("layer_drop_rate"_n));
}

// Example: i = 0 with suffix "_dec_self" gives "layer1_dec_self", so keys count from 1.
std::string layer_key(Py_ssize_t i, const char* suffix) { return "layer" + std::to_string(i + 1) + suffix; }

// Runs `body(i, layer)` for every layer of the list that is not dropped.
template <class F>
void run_layers(Obj self, Obj layers, F&& body) {
    // i advances for dropped layers too. Keys therefore keep each layer's position, and a dropped
    // layer's key is simply absent from the attention dictionary.
    Py_ssize_t i = 0;
    for (Obj layer : layers) {
        if (!drop_layer(self)) body(i, layer);
        ++i;
    }
}

// nn.ModuleList of n layers, each built as cls(args...).
template <class... A>
Obj layer_list(const Obj& nn, const Obj& cls, const Obj& n, const A&... args) {
    Obj layers = list_of();
    // Each iteration constructs a fresh layer, so the layers share no parameters; a count of 0 or
    // below gives an empty ModuleList. Wrapping the list in ModuleList registers the layers as
    // submodules.
    for (long long i = 0, count = n.to_long(); i < count; ++i) layers.call("append"_n, cls(args...));
    return nn.attr("ModuleList"_n)(layers);
}

void tie_weights(Obj self) {
    // The Embedding weight (num_classes, d_model) has the same shape as the Linear(d_model,
    // num_classes) weight, so the Parameter object itself is assigned and both modules then update
    // one tensor. This must run after both modules exist.
    Obj weight = self.attr("target_embedding"_n).attr("weight"_n);
    self.attr("final_linear"_n).set_attr("weight"_n, weight);
}

// final_linear(norm(x)). Both act on each position alone, so scoring the next
// token runs them on the last position only.
Obj classify(const Obj& self, const Obj& norm, const Obj& x) { return self.attr("final_linear"_n)(norm(x)); }

// ---------------------------------------------------------------- DecoderOnlyTransformer

void decoder_only_init(Obj self, Obj num_layers, Obj d_model, Obj num_heads, Obj d_ff, Obj dropout, Obj max_len,
                       Obj num_classes, Obj weight_tying, Obj layer_drop_rate) {
    // All arguments are converted before Module.__init__, so a value of the wrong type raises
    // before any submodule is built.
    num_layers = native::to_int(num_layers, "num_layers");
    d_model = native::to_int(d_model, "d_model");
    num_heads = native::to_int(num_heads, "num_heads");
    d_ff = native::to_int(d_ff, "d_ff");
    dropout = native::to_float(dropout);
    max_len = native::to_int(max_len, "max_len");
    num_classes = native::to_int(num_classes, "num_classes");
    bool tie = native::to_bool(weight_tying);
    layer_drop_rate = native::to_float(layer_drop_rate);

    // Module.__init__ must come before the first submodule is assigned as an attribute, because
    // torch registers submodules in dictionaries it creates here.
    st->module_init(self);
    Obj nn = mod.global("nn"_n);
    self.set_attr("max_len"_n, max_len);
    self.set_attr("layer_drop_rate"_n, layer_drop_rate);
    self.set_attr("num_classes"_n, num_classes);
    self.set_attr("num_layers"_n, num_layers);
    // Each layer is built as SelfAttentionDecoderLayer(d_model, num_heads, d_ff, dropout) in that
    // positional order.
    self.set_attr("dec_layers"_n, layer_list(nn, mod.global("SelfAttentionDecoderLayer"_n), num_layers, d_model,
                                             num_heads, d_ff, dropout));
    self.set_attr("target_embedding"_n, nn.attr("Embedding"_n)(num_classes, d_model));
    self.set_attr("position_code"_n, mod.global("PositionalEncoding"_n)(d_model, max_len));
    self.set_attr("final_linear"_n, nn.attr("Linear"_n)(d_model, num_classes));
    self.set_attr("dropout"_n, nn.attr("Dropout"_n)(dropout));
    self.set_attr("norm"_n, nn.attr("LayerNorm"_n)(d_model));
    // Tying replaces the fresh weight of final_linear, which was created just above.
    if (tie) tie_weights(self);
}

// The decoder stack of the language model: the states before the final norm
// and the attention dictionary.
std::pair<Obj, Obj> decoder_only_states(const Obj& self, const Obj& padded_targets, const Obj& target_lengths) {
    // This check comes before any work. In evaluation mode None leaves pad_mask_dec as None, and
    // the layers then see only the causal mask.
    if (target_lengths.is_none() && training(self))
        throw py::value_error("target_lengths must be provided during training");
    Obj pad_mask_dec = None;
    if (!target_lengths.is_none()) pad_mask_dec = mod.global("PadMask"_n)(padded_targets, target_lengths);
    // The mask is built from padded_targets, so it is (length, length) and broadcasts over batch
    // and heads inside the layers.
    Obj causal_mask = mod.global("CausalMask"_n)(padded_targets);

    Obj x = self.attr("target_embedding"_n)(padded_targets);
    // PositionalEncoding raises ValueError when the target length exceeds max_len.
    x = self.attr("position_code"_n)(x);
    x = self.attr("dropout"_n)(x);

    Obj attention = dict_of();
    // Each layer's output feeds the next; a dropped layer leaves x unchanged for the following
    // one.
    run_layers(self, self.attr("dec_layers"_n), [&](Py_ssize_t i, Obj layer) {
        auto [out, weights] =
            native::unpack<2>(layer(x, "key_padding_mask"_kw = pad_mask_dec, "attn_mask"_kw = causal_mask));
        x = out;
        attention.set_item(layer_key(i, "_dec_self"), weights);
    });

    return {x, attention};
}

Obj decoder_only_forward(Obj self, Obj padded_targets, Obj target_lengths) {
    auto [x, attention] = decoder_only_states(self, padded_targets, target_lengths);
    return tup(classify(self, self.attr("norm"_n), x), attention);
}

Obj decoder_only_score(Obj self, Obj batch_prompts) {
    if (training(self))
        throw py::value_error("score method is not supported during training, use forward method instead");
    // No lengths are passed, so no padding mask is built and every prompt position is attended to;
    // this is why the prompts must be unpadded.
    Obj x = decoder_only_states(self, batch_prompts, None).first;
    // last_step ([:, -1, :]) reduces (N, length, d_model) to (N, d_model), so only the last
    // position is normalised and projected, giving (N, num_classes).
    return classify(self, self.attr("norm"_n), x[st->last_step]);
}

// ---------------------------------------------------------------- EncoderDecoderTransformer

void encoder_decoder_init(Obj self, Obj input_dim, Obj time_reduction, Obj reduction_method, Obj num_encoder_blocks,
                          Obj num_encoder_heads, Obj d_ff_encoder, Obj num_decoder_blocks, Obj num_decoder_heads,
                          Obj d_ff_decoder, Obj d_model, Obj dropout, Obj max_len, Obj num_classes, Obj weight_tying,
                          Obj layer_drop_rate, Obj skip_encoder_pe, Obj skip_decoder_pe) {
    input_dim = native::to_int(input_dim, "input_dim");
    time_reduction = native::to_int(time_reduction, "time_reduction");
    num_encoder_blocks = native::to_int(num_encoder_blocks, "num_encoder_blocks");
    num_encoder_heads = native::to_int(num_encoder_heads, "num_encoder_heads");
    d_ff_encoder = native::to_int(d_ff_encoder, "d_ff_encoder");
    num_decoder_blocks = native::to_int(num_decoder_blocks, "num_decoder_blocks");
    num_decoder_heads = native::to_int(num_decoder_heads, "num_decoder_heads");
    d_ff_decoder = native::to_int(d_ff_decoder, "d_ff_decoder");
    d_model = native::to_int(d_model, "d_model");
    dropout = native::to_float(dropout);
    max_len = native::to_int(max_len, "max_len");
    num_classes = native::to_int(num_classes, "num_classes");
    bool tie = native::to_bool(weight_tying);
    layer_drop_rate = native::to_float(layer_drop_rate);
    // The skip flags are stored as C++ bools and set as attributes; encode and decoder_states read
    // them on every call.
    bool skip_encoder = native::to_bool(skip_encoder_pe);
    bool skip_decoder = native::to_bool(skip_decoder_pe);

    st->module_init(self);
    Obj nn = mod.global("nn"_n);
    self.set_attr("max_len"_n, max_len);
    self.set_attr("layer_drop_rate"_n, layer_drop_rate);
    self.set_attr("num_classes"_n, num_classes);
    self.set_attr("num_encoder_blocks"_n, num_encoder_blocks);
    self.set_attr("num_decoder_blocks"_n, num_decoder_blocks);
    self.set_attr("skip_encoder_pe"_n, skip_encoder);
    self.set_attr("skip_decoder_pe"_n, skip_decoder);

    self.set_attr("enc_layers"_n, layer_list(nn, mod.global("SelfAttentionEncoderLayer"_n), num_encoder_blocks, d_model,
                                             num_encoder_heads, d_ff_encoder, dropout));
    self.set_attr("dec_layers"_n, layer_list(nn, mod.global("CrossAttentionDecoderLayer"_n), num_decoder_blocks,
                                             d_model, num_decoder_heads, d_ff_decoder, dropout));
    // The front end receives (input_dim, d_model, time_reduction, reduction_method, dropout);
    // reduction_method is passed on without conversion.
    self.set_attr("source_embedding"_n,
                  mod.global("SpeechEmbedding"_n)(input_dim, d_model, time_reduction, reduction_method, dropout));
    self.set_attr("target_embedding"_n, nn.attr("Embedding"_n)(num_classes, d_model));
    // A single PositionalEncoding serves both the encoder and the decoder, so its max_len bounds
    // the reduced source length as well as the target length.
    self.set_attr("position_code"_n, mod.global("PositionalEncoding"_n)(d_model, max_len));
    self.set_attr("final_linear"_n, nn.attr("Linear"_n)(d_model, num_classes));
    self.set_attr("dropout"_n, nn.attr("Dropout"_n)(dropout));
    self.set_attr("encoder_norm"_n, nn.attr("LayerNorm"_n)(d_model));
    self.set_attr("decoder_norm"_n, nn.attr("LayerNorm"_n)(d_model));
    // The CTC head has its own Linear, so weight tying only ever changes final_linear and leaves
    // the CTC head's weight separate.
    Obj ctc_linear = nn.attr("Linear"_n)(d_model, num_classes);
    Obj log_softmax = nn.attr("LogSoftmax"_n)("dim"_kw = -1);
    self.set_attr("ctc_head"_n, nn.attr("Sequential"_n)(ctc_linear, log_softmax));
    if (tie) tie_weights(self);
}

Obj encode(Obj self, Obj padded_sources, Obj source_lengths) {
    if (source_lengths.is_none()) {
        // Without lengths every row counts as full length.
        Obj torch = mod.global("torch"_n);
        Obj rows = padded_sources.call("size"_n, 0);
        Obj frames = padded_sources.call("size"_n, 1);
        source_lengths = torch.call("full"_n, tup(rows), frames, "dtype"_kw = torch.attr("long"_n),
                                    "device"_kw = padded_sources.attr("device"_n));
    }
    // The front end returns the time-reduced sequence and its lengths. The padding mask below must
    // come from these reduced lengths, not from source_lengths, because the time dimension has
    // shrunk.
    auto [x_enc, x_enc_lengths] = native::unpack<2>(self.attr("source_embedding"_n)(padded_sources, source_lengths));
    if (!self.attr("skip_encoder_pe"_n)) x_enc = self.attr("position_code"_n)(x_enc);
    x_enc = self.attr("dropout"_n)(x_enc);
    // PadMask takes the time size from x_enc, so the mask is (batch, T') and matches what the
    // encoder and decoder layers attend over.
    Obj pad_mask_src = mod.global("PadMask"_n)(x_enc, x_enc_lengths);

    Obj attention = dict_of();
    run_layers(self, self.attr("enc_layers"_n), [&](Py_ssize_t i, Obj layer) {
        auto [out, weights] = native::unpack<2>(layer(x_enc, "key_padding_mask"_kw = pad_mask_src));
        x_enc = out;
        attention.set_item(layer_key(i, "_enc_self"), weights);
    });

    // encoder_norm is applied once after the stack, so both the returned encoder output and the
    // CTC head see normalised states.
    x_enc = self.attr("encoder_norm"_n)(x_enc);
    // The log-probabilities (batch, T', num_classes) are transposed to (T', batch, num_classes),
    // the time-first layout that torch's ctc_loss takes.
    Obj ctc_log_probs = self.attr("ctc_head"_n)(x_enc).call("transpose"_n, 0, 1);
    Obj ctc_inputs = dict_of("log_probs"_kw = ctc_log_probs, "lengths"_kw = x_enc_lengths);
    return tup(x_enc, pad_mask_src, attention, ctc_inputs);
}

// The decoder stack of the speech model: the states before the decoder norm
// and the attention dictionary.
std::pair<Obj, Obj> decoder_states(const Obj& self, const Obj& padded_targets, const Obj& encoder_output,
                                   const Obj& target_lengths, const Obj& pad_mask_src) {
    Obj pad_mask_tgt = None;
    // Without target_lengths, pad_mask_tgt stays None. In training this gives only a warning, not
    // an error, because decode can also be called on its own.
    if (!target_lengths.is_none()) pad_mask_tgt = mod.global("PadMask"_n)(padded_targets, target_lengths);
    if (pad_mask_tgt.is_none() && training(self))
        mod.global("warnings"_n)
            .call("warn"_n,
                  "pad_mask_tgt is None, unless you are using the decoder as a standalone model or doing inference, "
                  "you should provide target_lengths");
    // The causal mask covers target positions only; encoder positions are hidden through
    // pad_mask_src alone.
    Obj causal_mask = mod.global("CausalMask"_n)(padded_targets);

    Obj x_dec = self.attr("target_embedding"_n)(padded_targets);
    if (!self.attr("skip_decoder_pe"_n)) x_dec = self.attr("position_code"_n)(x_dec);
    x_dec = self.attr("dropout"_n)(x_dec);

    Obj attention = dict_of();
    run_layers(self, self.attr("dec_layers"_n), [&](Py_ssize_t i, Obj layer) {
        // Each decoder layer takes (x_dec, encoder_output) and three keyword masks and returns the
        // output and two weight tensors; both weight tensors are stored per layer.
        auto [out, self_weights, cross_weights] =
            native::unpack<3>(layer(x_dec, encoder_output, "dec_key_padding_mask"_kw = pad_mask_tgt,
                                    "enc_key_padding_mask"_kw = pad_mask_src, "attn_mask"_kw = causal_mask));
        x_dec = out;
        attention.set_item(layer_key(i, "_dec_self"), self_weights);
        attention.set_item(layer_key(i, "_dec_cross"), cross_weights);
    });

    return {x_dec, attention};
}

Obj decode(Obj self, Obj padded_targets, Obj encoder_output, Obj target_lengths, Obj pad_mask_src) {
    auto [x_dec, attention] = decoder_states(self, padded_targets, encoder_output, target_lengths, pad_mask_src);
    return tup(classify(self, self.attr("decoder_norm"_n), x_dec), attention);
}

Obj encoder_decoder_forward(Obj self, Obj padded_sources, Obj padded_targets, Obj source_lengths, Obj target_lengths) {
    // The target lengths are checked first, then the source lengths, and both checks run before
    // encode does any work.
    if (target_lengths.is_none() && training(self))
        throw py::value_error("target_lengths must be provided during training");
    if (source_lengths.is_none() && training(self))
        throw py::value_error("source_lengths must be provided during training");
    // Calling through self.call looks encode and decode up on the instance, so a subclass that
    // overrides them is used here.
    auto [encoder_output, pad_mask_src, enc_running_att, ctc_inputs] =
        native::unpack<4>(self.call("encode"_n, padded_sources, source_lengths));
    auto [seq_out, dec_running_att] =
        native::unpack<2>(self.call("decode"_n, padded_targets, encoder_output, target_lengths, pad_mask_src));
    // dict(...) copies the encoder's entries, and update adds the decoder's. The suffixes
    // _enc_self, _dec_self and _dec_cross never collide, so no entry is overwritten.
    Obj running_att = st->dict_type(enc_running_att);
    running_att.call("update"_n, dec_running_att);
    return tup(seq_out, running_att, ctc_inputs);
}

Obj encoder_decoder_score(Obj self, Obj batch_prompts, Obj encoder_output, Obj pad_mask_src) {
    if (training(self)) throw py::value_error("score method is not supported during training");
    // No target lengths are passed, so there is no target padding mask; the causal mask and
    // pad_mask_src still apply.
    Obj x_dec = decoder_states(self, batch_prompts, encoder_output, None, pad_mask_src).first;
    return classify(self, self.attr("decoder_norm"_n), x_dec[st->last_step]);
}

// Number of distinct layer numbers among keys "dec_layers.<number>.<rest>".
Py_ssize_t count_decoder_layers(Obj state_dict) {
    // A set is used because each layer contributes many keys but must be counted once.
    Obj numbers = st->set_type();
    for (Obj key : state_dict) {
        // Non-string keys are skipped before startswith is called on them.
        if (!native::isinstance(key, st->str_type) || !key.call("startswith"_n, "dec_layers.")) continue;
        // Example: "dec_layers.3.ffn.linear1.weight" with its first 11 characters ("dec_layers.")
        // removed is "3.ffn.linear1.weight", which partition splits into ("3", ".",
        // "ffn.linear1.weight").
        [[maybe_unused]] auto [number, dot, rest] = native::unpack<3>(key[native::sl(11)].call("partition"_n, "."));
        // An empty dot means no second dot, and the key is skipped. isascii together with isdigit
        // admits only the characters 0-9, which int() accepts; isdigit alone also accepts other
        // Unicode digits that int() rejects.
        if (dot && number.call("isascii"_n) && number.call("isdigit"_n)) numbers.call("add"_n, st->int_type(number));
    }
    // This counts distinct numbers: six keys under "dec_layers.0." and "dec_layers.1." give 2.
    return native::len(numbers);
}

Obj from_pretrained_decoder(Obj cls, Obj decoder_checkpoint_path, Obj config) {
    // Both checks raise before anything is printed or built when the path is not a str or config
    // is not a dict.
    Obj path = native::expect<py::str>(decoder_checkpoint_path, "decoder_checkpoint_path");
    native::expect<py::dict>(config, "config");

    print("\n=== Initializing Encoder-Decoder from Pretrained Decoder ===");
    print("Loading checkpoint from: " + path);
    print("\nCreating new encoder-decoder model...");
    // apply with an empty positional tuple and the copy as keywords calls cls(**config); the
    // constructor receives a copy rather than the caller's dict.
    Obj model = native::apply(cls, tup(), config.call("copy"_n));
    print("Loading pretrained decoder weights...");
    // map_location="cpu" loads every tensor onto the CPU whatever device it was saved from, and
    // weights_only=True limits unpickling to tensors and plain containers.
    Obj checkpoint = mod.global("torch"_n).call("load"_n, path, "map_location"_kw = "cpu", "weights_only"_kw = true);
    Obj decoder_state_dict = checkpoint["model_state_dict"_n];
    Obj transferred_params = list_of(), new_params = list_of();

    // The lambda captures decoder_state_dict and transferred_params by reference. Each call copies
    // one checkpoint subtree into one module of the new model.
    auto transfer_module_weights = [&](Obj target_module, Obj prefix) {
        Obj module_state_dict = dict_of();
        for (Obj item : decoder_state_dict.call("items"_n)) {
            auto [k, v] = native::unpack<2>(item);
            if (!k.call("startswith"_n, prefix)) continue;
            // Example with prefix "final_linear.": "final_linear.weight" becomes "weight", the key
            // used by the target module's own state_dict.
            module_state_dict.set_item(k.call("replace"_n, prefix, ""), v);
        }
        Obj param_count = native::obj(0);
        // The count comes from the target module's own parameters and is printed with thousands
        // separators, for example 262144 as 262,144.
        for (Obj p : target_module.call("parameters"_n)) param_count = param_count + p.call("numel"_n);
        print(str_cat("  - Transferring ", prefix, " (", native::format(param_count, ","), " parameters)"));
        // load_state_dict is strict by default, so a missing or extra key or a shape mismatch
        // raises and stops the whole transfer.
        target_module.call("load_state_dict"_n, module_state_dict);
        for (Obj named : target_module.call("named_parameters"_n)) {
            auto [name, param] = native::unpack<2>(named);
            // Names are recorded with the checkpoint prefix, for example "norm.weight" for
            // decoder_norm's weight, not under the model's own names.
            transferred_params.call("append"_n, tup(prefix + native::str(name), param));
        }
    };

    print("\nTransferring shared components:");
    transfer_module_weights(model.attr("target_embedding"_n), "target_embedding."_n);
    transfer_module_weights(model.attr("final_linear"_n), "final_linear."_n);
    // The checkpoint's final norm, stored under "norm." as DecoderOnlyTransformer names it, goes
    // to decoder_norm.
    transfer_module_weights(model.attr("decoder_norm"_n), "norm."_n);

    Obj in_checkpoint = native::obj(count_decoder_layers(decoder_state_dict));
    Obj in_model = model.attr("num_decoder_blocks"_n);
    // Example: a checkpoint with 6 layers and a model with 4 transfers layers 0 to 3 and ignores
    // the rest. A checkpoint with 2 layers leaves model layers 2 and 3 at their fresh
    // initialisation.
    Obj num_layers = in_checkpoint < in_model ? in_checkpoint : in_model;
    print(str_cat("\nTransferring decoder layers (found ", num_layers, " layers):"));
    for (Obj i : st->range_type(num_layers)) {
        print(str_cat("\nLayer ", i + 1, "/", num_layers, ":"));
        Obj layer = model.attr("dec_layers"_n)[i];
        // The base, such as "dec_layers.0.", serves as the checkpoint's key prefix, and the
        // model's layer of the same index receives it.
        Obj base = str_cat("dec_layers.", i, ".");
        // Only self_attn and ffn are copied; the cross-attention and any other part of the model
        // layer count as new.
        transfer_module_weights(layer.attr("self_attn"_n), base + "self_attn.");
        transfer_module_weights(layer.attr("ffn"_n), base + "ffn.");
    }

    print("\nCollecting new parameters...");
    std::vector<Obj> transferred;
    // Parameters are matched by identity with is, not by value, because == on tensors compares
    // element-wise. A tied weight transferred under two names still matches its single parameter.
    for (Obj pair : transferred_params) transferred.push_back(pair[1]);
    for (Obj named : model.call("named_parameters"_n)) {
        auto [name, param] = native::unpack<2>(named);
        if (std::none_of(transferred.begin(), transferred.end(), [&](const Obj& t) { return t.is(param); }))
            new_params.call("append"_n, tup(name, param));
    }
    print("\n=== Initialization Complete ===");
    return tup(model, dict_of("transferred"_kw = transferred_params, "new"_kw = new_params));
}

Obj sum_numel(Obj params, bool trainable_only) {
    Obj total = native::obj(0);
    for (Obj p : params) {
        // Parameters with requires_grad False, the frozen ones, are left out of the trainable
        // count only.
        if (trainable_only && !p.attr("requires_grad"_n)) continue;
        total = total + p.call("numel"_n);
    }
    return total;
}

void log_param_groups([[maybe_unused]] Obj self, Obj param_groups) {
    // param_groups must be a list; each group must have the keys "params", "name" and "lr_factor".
    native::expect<py::list>(param_groups, "param_groups");
    print("\nParameter groups:");
    Obj total_params = native::obj(0), total_trainable = native::obj(0);
    for (Obj group : native::each(param_groups)) {
        // group["params"] is iterated twice, once for each count, so it must be a re-iterable
        // container rather than a one-shot iterator.
        Obj num_params = sum_numel(group["params"_n], false);
        Obj trainable = sum_numel(group["params"_n], true);
        total_params = total_params + num_params;
        total_trainable = total_trainable + trainable;
        print(str_cat("\n", group["name"_n], ":"));
        print(str_cat("  Parameters: ", native::format(num_params, ",")));
        print(str_cat("  Trainable: ", native::format(trainable, ",")));
        print(str_cat("  LR factor: ", group["lr_factor"_n]));
    }
    print(str_cat("\nTotal parameters: ", native::format(total_params, ",")));
    print(str_cat("Total trainable: ", native::format(total_trainable, ",")));
}

// ---------------------------------------------------------------- demonstrations

Obj random_token_batch(Obj max_len, Obj num_classes) {
    max_len = native::to_int(max_len, "max_len");
    num_classes = native::to_int(num_classes, "num_classes");
    Obj torch = mod.global("torch"_n);
    // The batch size is fixed at 8 whatever the arguments.
    Obj batch_size = native::obj(8);
    // randint's upper bound is exclusive, so the ids lie in [0, num_classes) and are int64.
    Obj tokens = torch.call("randint"_n, 0, num_classes, tup(batch_size, max_len));
    // ones returns floats, so the lengths form a float tensor of max_len values; PadMask accepts
    // float lengths.
    Obj lengths = torch.call("ones"_n, batch_size) * max_len;
    return tup(tokens, lengths);
}

void test_decoder_only(Obj num_layers, Obj num_heads, Obj d_model, Obj d_ff, Obj dropout, Obj max_len,
                       Obj num_classes) {
    num_layers = native::to_int(num_layers, "num_layers");
    num_heads = native::to_int(num_heads, "num_heads");
    d_model = native::to_int(d_model, "d_model");
    d_ff = native::to_int(d_ff, "d_ff");
    dropout = native::to_float(dropout);
    max_len = native::to_int(max_len, "max_len");
    num_classes = native::to_int(num_classes, "num_classes");
    auto [padded_targets, target_lengths] =
        native::unpack<2>(mod.global("get_decoder_only_inputs"_n)(max_len, num_classes));
    Obj model =
        mod.global("DecoderOnlyTransformer"_n)(num_layers, d_model, num_heads, d_ff, dropout, max_len, num_classes);
    // A freshly built module is in training mode, which requires target_lengths; the list supplies
    // forward's padded_targets and target_lengths.
    mod.global("summary"_n)(model, "input_data"_kw = list_of(padded_targets, target_lengths));
}

}  // namespace

PYBIND11_MODULE(transformers, m) {
    mod.init(m);
    Obj nn = native::import("torch.nn"), torch = native::import("torch"), typing = native::import("typing");
    mod.set("nn", nn);
    mod.set("torch", torch);
    mod.set("random", native::import("random"));
    mod.set("Tuple", typing.attr("Tuple"_n));
    mod.set("Optional", typing.attr("Optional"_n));
    mod.set("Literal", typing.attr("Literal"_n));
    // The relative imports load sibling extension modules of the same package, and their names are
    // set as this module's globals, where mod.global finds them at call time.
    native::import_from(mod, ".masks", {"PadMask", "CausalMask"});
    native::import_from(mod, ".position_code", {"PositionalEncoding"});
    native::import_from(mod, ".decoder_blocks", {"SelfAttentionDecoderLayer", "CrossAttentionDecoderLayer"});
    native::import_from(mod, ".encoder_blocks", {"SelfAttentionEncoderLayer"});
    native::import_from(mod, ".acoustic_frontend", {"SpeechEmbedding"});
    mod.set("warnings", native::import("warnings"));
    mod.set("summary", native::import("torchinfo").attr("summary"_n));

    Obj builtins = native::import("builtins");
    Obj Int = builtins.attr("int"_n), Float = builtins.attr("float"_n), Bool = builtins.attr("bool"_n),
        Str = builtins.attr("str"_n), Dict = builtins.attr("dict"_n), List = builtins.attr("list"_n);
    // The initializer order must match State's fields: module_init, last_step, int, str, set,
    // dict, range.
    st = new State{nn.attr("Module"_n).attr("__init__"_n),
                   tup(native::sl(), -1, native::sl()),
                   Int,
                   Str,
                   builtins.attr("set"_n),
                   Dict,
                   builtins.attr("range"_n)};

    Obj Tensor = torch.attr("Tensor"_n), Module = nn.attr("Module"_n);
    Obj Tuple = typing.attr("Tuple"_n), OptionalTensor = typing.attr("Optional"_n)[Tensor];

    native::ClassBuilder(mod, "DecoderOnlyTransformer", py::make_tuple(Module),
                         "\n    A Pre-LN Decoder-Only Transformer model.\n    ")
        .def("__init__",
             {"self", Param("num_layers").annot(Int), Param("d_model").annot(Int), Param("num_heads").annot(Int),
              Param("d_ff").annot(Int), Param("dropout").annot(Float), Param("max_len").annot(Int),
              Param("num_classes").annot(Int), Param("weight_tying").dflt(false).annot(Bool),
              Param("layer_drop_rate").dflt(0.0).annot(Float)},
             decoder_only_init,
             "num_layers: decoder layers; d_model: width of the embeddings and states; num_heads: attention\n"
             "heads per layer (d_model must be a multiple); d_ff: hidden width of the feed-forward sublayers;\n"
             "dropout: rate of the dropout after the position codes and inside every layer; max_len: length\n"
             "of the position-code table, the longest sequence accepted; num_classes: vocabulary size, the\n"
             "width of the logits; weight_tying: the output projection shares the embedding's weight;\n"
             "layer_drop_rate: probability of skipping each layer in training, drawn from Python's random.")
        .def("forward",
             {"self", Param("padded_targets").annot(Tensor), Param("target_lengths").none().annot(OptionalTensor)},
             decoder_only_forward,
             native::Doc("padded_targets: int64 token ids (batch, length), right-padded, length at most max_len;\n"
                         "target_lengths: (batch,) valid tokens per row. target_lengths is required in training\n"
                         "mode (ValueError without it); in evaluation mode None builds no padding mask.\n\n"
                         "Teacher forcing: the inputs begin with the start token and the logits at position t\n"
                         "predict token t + 1, so the loss targets end with the end token: inputs [sos, a, b],\n"
                         "targets [a, b, eos].\n\n"
                         "Returns (logits (batch, length, num_classes), attention dictionary).",
                         Tuple[tup(Tensor, Dict)]))
        .def("score", {"self", Param("batch_prompts").annot(Tensor)}, decoder_only_score,
             native::Doc("Next-token logits (N, num_classes) of unpadded prefixes; evaluation mode only.\n\n"
                         "batch_prompts: int64 token ids (N, length), prefixes of one length without padding.",
                         Tensor))
        .finish();

    native::ClassBuilder(mod, "EncoderDecoderTransformer", py::make_tuple(Module),
                         "\n    A Pre-LN Encoder-Decoder Transformer model for ASR tasks.\n    ")
        .def("__init__",
             {"self", Param("input_dim").annot(Int), Param("time_reduction").annot(Int),
              Param("reduction_method").annot(typing.attr("Literal"_n)[tup("lstm", "conv", "both")]),
              Param("num_encoder_blocks").annot(Int), Param("num_encoder_heads").annot(Int),
              Param("d_ff_encoder").annot(Int), Param("num_decoder_blocks").annot(Int),
              Param("num_decoder_heads").annot(Int), Param("d_ff_decoder").annot(Int), Param("d_model").annot(Int),
              Param("dropout").annot(Float), Param("max_len").annot(Int), Param("num_classes").annot(Int),
              Param("weight_tying").dflt(false).annot(Bool), Param("layer_drop_rate").dflt(0.0).annot(Float),
              Param("skip_encoder_pe").dflt(false).annot(Bool), Param("skip_decoder_pe").dflt(false).annot(Bool)},
             encoder_decoder_init,
             "input_dim: features per frame; time_reduction, reduction_method: the speech front end's\n"
             "subsampling factor and method; num_encoder_blocks, num_encoder_heads, d_ff_encoder and\n"
             "num_decoder_blocks, num_decoder_heads, d_ff_decoder: layers, attention heads (d_model must be a\n"
             "multiple) and feed-forward width of each side; d_model: width of every state; dropout: rate of\n"
             "the front end, the dropout after the position codes and every layer; num_classes: vocabulary\n"
             "size (logits and CTC head); weight_tying: the output projection shares the target embedding's\n"
             "weight; layer_drop_rate: probability of skipping each layer in training, drawn from Python's\n"
             "random; skip_encoder_pe, skip_decoder_pe: that side adds no position codes.\n\n"
             "max_len: length of the position-code table that both sides share. It bounds the target length\n"
             "and also the encoder's length after time reduction (source_embedding.calculate_downsampled_length),\n"
             "unless skip_encoder_pe: encode of 200 frames reduced by 2 with 'conv' under max_len=64 raises\n"
             "ValueError \"Sequence length 97 exceeds the maximum length 64\", naming the reduced length.")
        .def("encode", {"self", Param("padded_sources").annot(Tensor), Param("source_lengths").annot(Tensor)}, encode,
             native::Doc("padded_sources: features (batch, frames, input_dim), right-padded; source_lengths:\n"
                         "(batch,) valid frames per row (None: every row is full length).\n\n"
                         "Returns (encoder output (batch, T', d_model), source padding mask (batch, T'), True at\n"
                         "padding, attention dictionary, CTC inputs {'log_probs': (T', batch, num_classes)\n"
                         "log-probabilities, time first, 'lengths': (batch,) reduced lengths as the front end\n"
                         "returned them}). T' is the length after time reduction; unless skip_encoder_pe, a T'\n"
                         "above max_len raises ValueError \"Sequence length T' exceeds the maximum length max_len\".\n\n"
                         "Not checked (PyTorch's errors propagate): source_lengths, whose reduced values are not\n"
                         "clamped (with 'conv', rows shorter than 2 * s1 + 3 frames, s1 the front end's first time\n"
                         "stride, get CTC lengths of 0 or below), and the feature width (another one than input_dim\n"
                         "meets PyTorch's shape error).",
                         Tuple[tup(Tensor, Tensor, Dict, Dict)]))
        .def("decode",
             {"self", Param("padded_targets").annot(Tensor), Param("encoder_output").annot(Tensor),
              Param("target_lengths").none().annot(OptionalTensor), Param("pad_mask_src").none().annot(OptionalTensor)},
             decode,
             native::Doc("padded_targets: int64 token ids (batch, length), right-padded, beginning with the start\n"
                         "token (teacher forcing: see forward); encoder_output and pad_mask_src: the first two\n"
                         "results of encode (the mask True at padding); target_lengths: (batch,) valid tokens per row (without it, training\n"
                         "mode warns). Mind the order: the lengths come before pad_mask_src here, while\n"
                         "score(batch_prompts, encoder_output, pad_mask_src) takes none.\n\n"
                         "Returns (logits (batch, length, num_classes), attention dictionary).",
                         Tuple[tup(Tensor, Dict)]))
        .def("forward",
             {"self", Param("padded_sources").annot(Tensor), Param("padded_targets").annot(Tensor),
              Param("source_lengths").none().annot(OptionalTensor),
              Param("target_lengths").none().annot(OptionalTensor)},
             encoder_decoder_forward,
             native::Doc("padded_sources: features (batch, frames, input_dim), right-padded; padded_targets:\n"
                         "int64 token ids (batch, length), right-padded; source_lengths, target_lengths: (batch,)\n"
                         "valid frames and tokens per row. Both lengths are required in training mode\n"
                         "(ValueError without them); in evaluation mode None builds no padding mask.\n\n"
                         "Teacher forcing: padded_targets begin with the start token and the logits at position\n"
                         "t predict token t + 1, so the loss targets end with the end token: inputs [sos, a, b],\n"
                         "targets [a, b, eos].\n\n"
                         "Returns (logits (batch, length, num_classes), attention dictionary, CTC inputs as\n"
                         "encode returns them).",
                         Tuple[tup(Tensor, Dict, Dict)]))
        .def("score",
             {"self", Param("batch_prompts").annot(Tensor), Param("encoder_output").annot(Tensor),
              Param("pad_mask_src").annot(Tensor)},
             encoder_decoder_score,
             native::Doc("Next-token logits (N, num_classes) of the prefixes; evaluation mode only.\n\n"
                         "batch_prompts: int64 token ids (N, length), prefixes of one length; encoder_output and\n"
                         "pad_mask_src: the first two results of encode (unlike decode, no target_lengths comes\n"
                         "between them). The rows meet one to one: prompt row i attends to encoder row i.\n"
                         "Nothing is repeated or checked, so give N encoder rows (repeat them for beams: see\n"
                         "SequenceGenerator); one prompt row against several encoder rows is broadcast to each.",
                         Tensor))
        .def_classmethod(
            "from_pretrained_decoder",
            {"cls", Param("decoder_checkpoint_path").annot(Str), Param("config").annot(Dict)}, from_pretrained_decoder,
            native::Doc("Builds a model from config and loads the decoder of a decoder-only checkpoint into it,\n"
                        "printing its progress.\n\n"
                        "config: a dict of constructor arguments by name, as cls(**config) takes them.\n"
                        "decoder_checkpoint_path: a str, the path of a file that torch.load(path,\n"
                        "weights_only=True) reads, holding a dict whose 'model_state_dict' is a\n"
                        "DecoderOnlyTransformer's state_dict(), as the trainers' checkpoints hold it. That model\n"
                        "needs config's d_model, num_classes and d_ff_decoder (its d_ff), or loading fails; its\n"
                        "num_heads should be num_decoder_heads (not checked: the weights load whatever the head\n"
                        "count). Its embedding, output projection and final norm go to target_embedding,\n"
                        "final_linear and decoder_norm; each of its first min(num_decoder_blocks, its layers)\n"
                        "layers gives self_attn and ffn to the layer of that number. Everything else keeps its\n"
                        "fresh initialisation.\n\n"
                        "Returns (model, {'transferred': [(name, param)], 'new': [(name, param)]}).",
                        Tuple[tup("EncoderDecoderTransformer", Dict)]))
        .def("log_param_groups", {"self", Param("param_groups").annot(List)}, log_param_groups,
             native::Doc("Prints the element counts, trainable counts and learning-rate factor of each group.",
                         Obj(None)))
        .finish();

    // Both module functions below are bound to random_token_batch, so they share this
    // documentation and return the same kind of batch.
    const char* inputs_doc = "Random token ids (8, max_len) below num_classes and float lengths all max_len.";
    native::def(mod, "get_decoder_only_inputs",
                {Param("max_len").dflt(300).annot(Int), Param("num_classes").dflt(10000).annot(Int)},
                random_token_batch, inputs_doc);
    native::def(mod, "get_encoder_decoder_inputs",
                {Param("max_len").dflt(300).annot(Int), Param("num_classes").dflt(10000).annot(Int)},
                random_token_batch, inputs_doc);
    native::def(mod, "test_decoder_only",
                {Param("num_layers").dflt(12).annot(Int), Param("num_heads").dflt(8).annot(Int),
                 Param("d_model").dflt(512).annot(Int), Param("d_ff").dflt(2048).annot(Int),
                 Param("dropout").dflt(0.1).annot(Float), Param("max_len").dflt(300).annot(Int),
                 Param("num_classes").dflt(1000).annot(Int)},
                test_decoder_only, "Builds a decoder-only model and prints its summary on a random batch.");
}
