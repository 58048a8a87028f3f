// velmora.trainers.recognition_training: the speech-recognition trainers.
//
// ASRTrainer trains an encoder-decoder transformer on a joint cross-entropy
// and CTC objective under float16 autocast (bfloat16 on the CPU) with
// gradient accumulation, validates it by recognition (word and character
// error rates) and evaluates it over several decoding configurations, with
// optional shallow fusion of a language model. ProgressiveTrainer runs the
// same loop in stages that choose, freeze and regularise layers, on random
// subsets of the training set.
//
// The library names bound at import (torch, nn, tqdm, tmt, pd, Subset,
// SequenceGenerator) are read from the module namespace when a method runs.
#include <cmath>
#include <memory>
#include <vector>

#include "epoch_steps.hpp"
#include "native/native.hpp"

namespace py = pybind11;
using native::Args;
using native::kw;
using native::Param;
using native::str_cat;
using trainers::acc_step;
using trainers::accumulation_steps;
using trainers::exp_tensor;
using trainers::progress_bar;
using trainers::step_if_group_complete;
using trainers::step_trailing_group;

namespace {

native::Module mod;

struct State {
    py::object super_t;  // builtins.super
    py::object range_t;  // builtins.range
    py::object list_t;   // builtins.list
    py::object asr_trainer;
    py::object progressive_trainer;
};
State* st;

py::object G(PyObject* name) { return mod.global(name); }
// super(cls, self): the parent behaviour as seen from the class that defines the method.
py::object parent(py::handle cls, py::handle self) { return native::call(st->super_t, cls, self); }

// self.config[section][key], read afresh at every use.
py::object config_value(py::handle self, const char* section, const char* key) {
    return native::item(native::item(native::getattr(self, NATIVE_STR("config")), section), key);
}

void empty_cuda_cache(py::handle torch) {
    native::call_method(native::getattr(torch, NATIVE_STR("cuda")), NATIVE_STR("empty_cache"));
}

// nn.CrossEntropyLoss(ignore_index=self.tokenizer.pad_id, label_smoothing=<label_smoothing()>)
template <class F>
py::object new_ce_criterion(py::handle self, F&& label_smoothing) {
    py::object pad_id = native::getattr(native::getattr(self, NATIVE_STR("tokenizer")), NATIVE_STR("pad_id"));
    py::object smoothing = label_smoothing();
    return native::call(native::getattr(G(NATIVE_STR("nn")), NATIVE_STR("CrossEntropyLoss")),
                        kw(NATIVE_STR("ignore_index"), pad_id), kw(NATIVE_STR("label_smoothing"), smoothing));
}

// ================================================================ ASRTrainer

py::object asr_init(const Args& a) {
    py::handle self = a[0];
    native::call_method(parent(st->asr_trainer, self), NATIVE_STR("__init__"), a[1], a[2], a[3], a[4], a[5], a[6]);

    native::setattr(self, NATIVE_STR("ce_criterion"), new_ce_criterion(self, [&] {
                        return native::get(native::item(native::getattr(self, NATIVE_STR("config")), "loss"),
                                           py::str("label_smoothing"), py::float_(0.0));
                    }));
    native::setattr(self, NATIVE_STR("ctc_criterion"), py::none());
    native::setattr(self, NATIVE_STR("ctc_weight"),
                    native::get(native::item(native::getattr(self, NATIVE_STR("config")), "loss"),
                                py::str("ctc_weight"), py::float_(0.0)));
    if (native::compare(native::getattr(self, NATIVE_STR("ctc_weight")), py::int_(0), Py_GT)) {
        py::object pad_id = native::getattr(native::getattr(self, NATIVE_STR("tokenizer")), NATIVE_STR("pad_id"));
        native::setattr(self, NATIVE_STR("ctc_criterion"),
                        native::call(native::getattr(G(NATIVE_STR("nn")), NATIVE_STR("CTCLoss")),
                                     kw(NATIVE_STR("blank"), pad_id), kw(NATIVE_STR("zero_infinity"), Py_True)));
    }
    return py::none();
}

bool ctc_on(py::handle self) {
    return native::compare(native::getattr(self, NATIVE_STR("ctc_weight")), py::int_(0), Py_GT);
}

// The autocast type of a device: float16, except on the CPU, whose autocast
// runs in bfloat16. Under float16 autocast the CPU LSTM kernels refuse
// batches of equal-length utterances (a oneDNN error) and the float16
// convolution backward pass is two orders of magnitude slower than float32.
py::object autocast_dtype(py::handle torch, py::handle device) {
    return native::getattr(torch, native::equals(device, "cpu") ? NATIVE_STR("bfloat16") : NATIVE_STR("float16"));
}

// running / total with the interpreter's division (ZeroDivisionError for a total of 0).
py::object average(double running, long long total) { return native::truediv(py::float_(running), py::int_(total)); }

py::object _train_epoch(const Args& a) {
    py::handle self = a[0], dataloader = a[1];
    py::object torch = G(NATIVE_STR("torch"));

    native::call_method(native::getattr(self, NATIVE_STR("model")), NATIVE_STR("train"));
    py::object batch_bar =
        progress_bar(G(NATIVE_STR("tqdm")), py::int_(py::len(dataloader)), py::str("[Training ASR]"));

    double running_ce_loss = 0.0, running_ctc_loss = 0.0, running_joint_loss = 0.0;
    long long total_tokens = 0;
    py::object running_att = py::none();

    native::call_method(native::getattr(self, NATIVE_STR("optimizer")), NATIVE_STR("zero_grad"));

    long long i = 0;
    for (py::handle batch : dataloader) {
        {
            // Device transfer: every item that is not None.
            py::object device = native::getattr(self, NATIVE_STR("device"));
            py::list moved;
            for (py::handle x : batch)
                moved.append(x.is_none() ? py::none() : native::call_method(x, NATIVE_STR("to"), device));
            auto [feats, targets_shifted, targets_golden, feat_lengths, transcript_lengths] =
                native::unpack_need_more<5>(moved);
            moved = py::list();

            py::object ce_loss, ctc_loss, loss;
            py::object autocast =
                native::call(native::getattr(torch, NATIVE_STR("autocast")), kw(NATIVE_STR("device_type"), device),
                             kw(NATIVE_STR("dtype"), autocast_dtype(torch, device)));
            native::with(autocast, [&](py::object) {
                auto [seq_out, curr_att, ctc_inputs] =
                    native::unpack_need_more<3>(native::call(native::getattr(self, NATIVE_STR("model")), feats,
                                                             targets_shifted, feat_lengths, transcript_lengths));
                running_att = curr_att;
                py::object classes = native::call_method(seq_out, NATIVE_STR("size"), py::int_(-1));
                ce_loss = native::call(native::getattr(self, NATIVE_STR("ce_criterion")),
                                       native::call_method(seq_out, NATIVE_STR("view"), py::int_(-1), classes),
                                       native::call_method(targets_golden, NATIVE_STR("view"), py::int_(-1)));
                if (ctc_on(self)) {
                    // CTC runs in float32 (the CPU CTC kernel has no bfloat16 form).
                    py::object log_probs =
                        native::call_method(native::item(ctc_inputs, "log_probs"), NATIVE_STR("float"));
                    ctc_loss = native::call(native::getattr(self, NATIVE_STR("ctc_criterion")), log_probs,
                                            targets_golden, native::item(ctc_inputs, "lengths"), transcript_lengths);
                    loss = native::add(ce_loss, native::mul(native::getattr(self, NATIVE_STR("ctc_weight")), ctc_loss));
                } else {
                    loss = ce_loss;
                }
            });

            const long long batch_tokens = native::to_long(
                native::call_method(native::call_method(transcript_lengths, NATIVE_STR("sum")), NATIVE_STR("item")),
                "batch_tokens");
            total_tokens += batch_tokens;
            auto host = [](py::handle t) { return native::to_double(native::call_method(t, NATIVE_STR("item"))); };
            running_ce_loss += host(ce_loss) * static_cast<double>(batch_tokens);
            if (ctc_on(self)) running_ctc_loss += host(ctc_loss) * static_cast<double>(batch_tokens);
            running_joint_loss += host(loss) * static_cast<double>(batch_tokens);

            loss = native::truediv(loss, accumulation_steps(self));
            native::call_method(
                native::call_method(native::getattr(self, NATIVE_STR("scaler")), NATIVE_STR("scale"), loss),
                NATIVE_STR("backward"));
            step_if_group_complete(self, torch, i);

            py::object avg_ce_loss = average(running_ce_loss, total_tokens);
            py::object avg_ctc_loss = average(running_ctc_loss, total_tokens);
            py::object avg_joint_loss = average(running_joint_loss, total_tokens);
            py::object perplexity = exp_tensor(torch, avg_ce_loss);
            native::call_method(batch_bar, NATIVE_STR("set_postfix"),
                                kw(NATIVE_STR("ce_loss"), native::format(avg_ce_loss, ".4f")),
                                kw(NATIVE_STR("ctc_loss"), native::format(avg_ctc_loss, ".4f")),
                                kw(NATIVE_STR("joint_loss"), native::format(avg_joint_loss, ".4f")),
                                kw(NATIVE_STR("perplexity"), native::format(perplexity, ".4f")),
                                kw(NATIVE_STR("acc_step"), acc_step(self, i)));
            native::call_method(batch_bar, NATIVE_STR("update"));
        }  // the batch, the outputs and the divided loss are released here
        empty_cuda_cache(torch);
        ++i;
    }

    step_trailing_group(self, torch, dataloader);

    py::object ce_loss = average(running_ce_loss, total_tokens);
    py::object ctc_loss = average(running_ctc_loss, total_tokens);
    py::object joint_loss = average(running_joint_loss, total_tokens);
    py::object perplexity_token = native::call_method(exp_tensor(torch, ce_loss), NATIVE_STR("item"));
    py::object chars_per_token =
        native::call_method(native::getattr(dataloader, NATIVE_STR("dataset")), NATIVE_STR("get_avg_chars_per_token"));
    py::object perplexity_char =
        native::call_method(exp_tensor(torch, native::truediv(ce_loss, chars_per_token)), NATIVE_STR("item"));

    py::dict metrics;
    metrics["ce_loss"] = ce_loss;
    metrics["ctc_loss"] = ctc_loss;
    metrics["joint_loss"] = joint_loss;
    metrics["perplexity_token"] = perplexity_token;
    metrics["perplexity_char"] = perplexity_char;
    native::call_method(batch_bar, NATIVE_STR("close"));
    return py::make_tuple(metrics, running_att);
}

// ---------------------------------------------------------------- validation and metrics

py::object _validate_epoch(const Args& a) {
    py::handle self = a[0], dataloader = a[1];
    py::object results = native::call_method(self, NATIVE_STR("recognize"), dataloader);
    py::list references, hypotheses;
    for (py::handle r : results) references.append(native::item(r, "target"));
    for (py::handle r : results) hypotheses.append(native::item(r, "generated"));
    py::object metrics = native::call_method(self, NATIVE_STR("_calculate_asr_metrics"), references, hypotheses);
    return py::make_tuple(metrics, results);
}

py::object _calculate_asr_metrics(const Args& a) {
    py::handle references = a[1], hypotheses = a[2];
    py::object tmt = G(NATIVE_STR("tmt"));
    py::object wer_metric = native::call(native::getattr(tmt, NATIVE_STR("WordErrorRate")));
    py::object word_edit_metric =
        native::call(native::getattr(tmt, NATIVE_STR("EditDistance")), kw(NATIVE_STR("reduction"), py::str("mean")));
    py::object cer_metric = native::call(native::getattr(tmt, NATIVE_STR("CharErrorRate")));

    py::object word_dist = native::call(word_edit_metric, hypotheses, references);
    py::object wer = native::call(wer_metric, hypotheses, references);
    py::object cer = native::call(cer_metric, hypotheses, references);

    py::dict metrics;
    metrics["word_dist"] = native::call_method(word_dist, NATIVE_STR("item"));
    metrics["wer"] = native::mul(native::call_method(wer, NATIVE_STR("item")), py::int_(100));
    metrics["cer"] = native::mul(native::call_method(cer, NATIVE_STR("item")), py::int_(100));
    return std::move(metrics);
}

// ---------------------------------------------------------------- training loop

// train_attn[key][0] in float32: the map of the batch's first utterance (bfloat16 under CPU autocast).
py::object attention_map(py::handle train_attn, py::handle key) {
    return native::call_method(native::item(native::item(train_attn, key), py::int_(0)), NATIVE_STR("float"));
}

py::object asr_train(const Args& a) {
    py::handle self = a[0], train_dataloader = a[1], val_dataloader = a[2];
    py::int_ epochs = native::to_int(a[3], "epochs");

    if (native::getattr(self, NATIVE_STR("scheduler")).is_none())
        native::raise(PyExc_ValueError, "Scheduler is not initialized, initialize it first!");
    if (native::getattr(self, NATIVE_STR("optimizer")).is_none())
        native::raise(PyExc_ValueError, "Optimizer is not initialized, initialize it first!");

    py::object train_max =
        native::getattr(native::getattr(train_dataloader, NATIVE_STR("dataset")), NATIVE_STR("text_max_len"));
    py::object val_max =
        native::getattr(native::getattr(val_dataloader, NATIVE_STR("dataset")), NATIVE_STR("text_max_len"));
    native::setattr(self, NATIVE_STR("text_max_len"), native::compare(train_max, val_max, Py_GT) ? train_max : val_max);

    py::object best_val_cer = py::float_(HUGE_VAL);
    py::object torch = G(NATIVE_STR("torch"));
    py::object start = native::getattr(self, NATIVE_STR("current_epoch"));
    py::object epoch_range = native::call(st->range_t, start, native::add(start, epochs));

    for (py::handle epoch : epoch_range) {
        auto [train_metrics, train_attn] =
            native::unpack_need_more<2>(native::call_method(self, NATIVE_STR("_train_epoch"), train_dataloader));
        auto [val_metrics, val_results] =
            native::unpack_need_more<2>(native::call_method(self, NATIVE_STR("_validate_epoch"), val_dataloader));

        py::object scheduler = native::getattr(self, NATIVE_STR("scheduler"));
        py::object plateau =
            native::getattr(native::getattr(native::getattr(torch, NATIVE_STR("optim")), NATIVE_STR("lr_scheduler")),
                            NATIVE_STR("ReduceLROnPlateau"));
        if (native::isinstance(scheduler, plateau)) {
            native::call_method(scheduler, NATIVE_STR("step"), native::item(val_metrics, "cer"));
        }

        py::dict metrics;
        metrics["train"] = train_metrics;
        metrics["val"] = val_metrics;
        native::call_method(self, NATIVE_STR("_log_metrics"), metrics, epoch);

        py::list keys = native::call(st->list_t, native::call_method(train_attn, NATIVE_STR("keys")));
        if (py::len(keys) > 0) {
            py::list self_keys, cross_keys;
            py::str dec_self("dec_self"), dec_cross("dec_cross");
            for (py::handle k : keys) {
                int r = PySequence_Contains(k.ptr(), dec_self.ptr());
                if (r < 0) throw py::error_already_set();
                if (r) self_keys.append(k);
            }
            for (py::handle k : keys) {
                int r = PySequence_Contains(k.ptr(), dec_cross.ptr());
                if (r < 0) throw py::error_already_set();
                if (r) cross_keys.append(k);
            }
            const size_t n_self = py::len(self_keys), n_cross = py::len(cross_keys);
            if (n_self > 0) {
                py::object first_self_key = self_keys[0];
                native::call_method(self, NATIVE_STR("_save_attention_plot"), attention_map(train_attn, first_self_key),
                                    epoch, py::str("decoder_self"));
            }
            if (n_cross > 0) {
                py::object last_cross_key = cross_keys[n_cross - 1];
                native::call_method(self, NATIVE_STR("_save_attention_plot"), attention_map(train_attn, last_cross_key),
                                    epoch, py::str("decoder_cross"));
            }
        }

        native::call_method(self, NATIVE_STR("_save_generated_text"), val_results, str_cat("val_epoch_", epoch));
        native::call_method(self, NATIVE_STR("save_checkpoint"), py::str("checkpoint-last-epoch-model.pth"));

        if (native::compare(native::item(val_metrics, "cer"), best_val_cer, Py_LT)) {
            best_val_cer = native::item(val_metrics, "cer");
            native::setattr(self, NATIVE_STR("best_metric"), native::item(val_metrics, "cer"));
            native::call_method(self, NATIVE_STR("save_checkpoint"), py::str("checkpoint-best-metric-model.pth"));
        }
        native::setattr(self, NATIVE_STR("current_epoch"),
                        native::add(native::getattr(self, NATIVE_STR("current_epoch")), py::int_(1)));
    }
    return py::none();
}

// ---------------------------------------------------------------- recognition

// The next-token scorer of one batch: the model's logits given the batch's
// encoder output, plus the weighted logits of a fusion language model.
struct Scorer {
    py::object trainer;
    py::object config;
    py::object encoder_output;
    py::object pad_mask_src;
    // The held tensors with each utterance's row repeated k times (beam search).
    long long expanded_k = 0;
    py::object expanded_output;
    py::object expanded_mask;

    void release() {
        encoder_output = py::none();
        pad_mask_src = py::none();
        expanded_output = py::none();
        expanded_mask = py::none();
        expanded_k = 0;
    }

    py::object operator()(py::handle x) {
        const long long utterances =
            native::to_long(native::call_method(encoder_output, NATIVE_STR("size"), py::int_(0)), "rows");
        const long long rows = native::to_long(native::call_method(x, NATIVE_STR("size"), py::int_(0)), "rows");
        const long long k = utterances > 0 ? rows / utterances : 1;
        py::object output = encoder_output, mask = pad_mask_src;
        if (k > 1) {
            if (expanded_k != k) {
                auto repeat = [k](py::handle t) {
                    return native::call_method(t, NATIVE_STR("repeat_interleave"), py::int_(k),
                                               kw(NATIVE_STR("dim"), py::int_(0)));
                };
                expanded_output = repeat(encoder_output);
                expanded_mask = repeat(pad_mask_src);
                expanded_k = k;
            }
            output = expanded_output;
            mask = expanded_mask;
        }
        py::object logits =
            native::call_method(native::getattr(trainer, NATIVE_STR("model")), NATIVE_STR("score"), x, output, mask);
        py::object lm_model = native::get(config, py::str("lm_model"), py::none());
        if (lm_model.is_none()) return logits;
        py::object lm_logits = native::call_method(lm_model, NATIVE_STR("score"), x);
        return native::add(logits, native::mul(native::item(config, "lm_weight"), lm_logits));
    }
};

py::dict default_recognition_config() {
    py::dict c;
    c["num_batches"] = py::int_(5);
    c["beam_width"] = py::int_(1);
    c["temperature"] = py::float_(1.0);
    c["repeat_penalty"] = py::float_(1.0);
    c["lm_weight"] = py::float_(0.0);
    c["lm_model"] = py::none();
    return c;
}

py::object recognize(const Args& a) {
    py::handle self = a[0], dataloader = a[1];
    py::object max_length = a.is_none(4) ? py::none() : py::object(native::to_int(a[4], "max_length"));
    py::object recognition_config = native::expect_optional<py::dict>(a[2], "recognition_config");
    py::object config_name = native::expect_optional<py::str>(a[3], "config_name");

    if (max_length.is_none()) {
        PyObject* known = PyObject_GetAttr(self.ptr(), NATIVE_STR("text_max_len"));
        if (!known) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
            PyErr_Clear();
            native::raise(PyExc_ValueError,
                          "text_max_len is not set. Please run training loop first or provide a max_length");
        }
        Py_DECREF(known);
    }
    if (recognition_config.is_none()) {
        recognition_config = default_recognition_config();
        config_name = py::str("greedy");
    }
    py::object device = native::getattr(self, NATIVE_STR("device"));
    py::object lm_model = native::get(recognition_config, py::str("lm_model"), py::none());
    if (!lm_model.is_none()) {
        native::call_method(lm_model, NATIVE_STR("eval"));
        native::call_method(lm_model, NATIVE_STR("to"), device);
    }
    py::object tokenizer = native::getattr(self, NATIVE_STR("tokenizer"));
    py::object generator =
        native::call(G(NATIVE_STR("SequenceGenerator")), kw(NATIVE_STR("score_fn"), py::none()),
                     kw(NATIVE_STR("tokenizer"), tokenizer),
                     kw(NATIVE_STR("max_length"),
                        max_length.is_none() ? native::getattr(self, NATIVE_STR("text_max_len")) : max_length),
                     kw(NATIVE_STR("device"), device));
    native::call_method(native::getattr(self, NATIVE_STR("model")), NATIVE_STR("eval"));
    py::object batch_bar = progress_bar(G(NATIVE_STR("tqdm")), py::int_(py::len(dataloader)),
                                        str_cat("[Recognizing ASR] : ", config_name));

    py::list results;
    py::object torch = G(NATIVE_STR("torch"));
    native::with(native::call_method(torch, NATIVE_STR("inference_mode")), [&](py::object) {
        long long i = 0;
        for (py::handle batch : dataloader) {
            auto items = native::unpack_need_more<5>(batch);
            py::object feats = items[0], targets_golden = items[2], feat_lengths = items[3];
            items = {};

            py::object device_now = native::getattr(self, NATIVE_STR("device"));
            feats = native::call_method(feats, NATIVE_STR("to"), device_now);
            feat_lengths = native::call_method(feat_lengths, NATIVE_STR("to"), device_now);
            if (!targets_golden.is_none())
                targets_golden = native::call_method(targets_golden, NATIVE_STR("to"), device_now);

            auto encoded = native::unpack_need_more<4>(native::call_method(native::getattr(self, NATIVE_STR("model")),
                                                                           NATIVE_STR("encode"), feats, feat_lengths));
            auto scorer = std::make_shared<Scorer>();
            scorer->trainer = py::reinterpret_borrow<py::object>(self);
            scorer->config = recognition_config;
            scorer->encoder_output = encoded[0];
            scorer->pad_mask_src = encoded[1];
            encoded = {};
            py::cpp_function get_score([scorer](py::object x) { return (*scorer)(x); }, py::name("get_score"),
                                       py::arg("x"));
            native::setattr(generator, NATIVE_STR("score_fn"), get_score);

            py::object batch_size = native::call_method(feats, NATIVE_STR("size"), py::int_(0));
            py::object prompts =
                native::call_method(torch, NATIVE_STR("full"), py::make_tuple(batch_size, 1),
                                    native::getattr(tokenizer, NATIVE_STR("sos_id")),
                                    kw(NATIVE_STR("dtype"), native::getattr(torch, NATIVE_STR("long"))),
                                    kw(NATIVE_STR("device"), device_now));

            py::object seqs, scores;
            if (native::compare(native::item(recognition_config, "beam_width"), py::int_(1), Py_GT)) {
                py::object beam_width = native::item(recognition_config, "beam_width");
                py::object temperature = native::get(recognition_config, py::str("temperature"), py::float_(1.0));
                py::object repeat_penalty = native::get(recognition_config, py::str("repeat_penalty"), py::float_(1.0));
                auto found = native::unpack_need_more<2>(native::call_method(
                    generator, NATIVE_STR("generate_beam"), prompts, kw(NATIVE_STR("beam_width"), beam_width),
                    kw(NATIVE_STR("temperature"), temperature), kw(NATIVE_STR("repeat_penalty"), repeat_penalty)));
                py::object all = native::slice(py::handle(), py::handle());
                seqs = native::item(found[0], py::make_tuple(all, py::int_(0)));
                scores = native::item(found[1], py::make_tuple(all, py::int_(0)));
            } else {
                py::object temperature = native::get(recognition_config, py::str("temperature"), py::float_(1.0));
                auto found = native::unpack_need_more<2>(native::call_method(
                    generator, NATIVE_STR("generate_greedy"), prompts, kw(NATIVE_STR("temperature"), temperature)));
                seqs = found[0];
                scores = found[1];
            }

            // Release the batch's inputs and encoder output before the host-side work.
            feats = py::none();
            feat_lengths = py::none();
            prompts = py::none();
            scorer->release();
            empty_cuda_cache(torch);

            py::object predictions =
                native::call_method(generator, NATIVE_STR("post_process_sequence"), seqs, tokenizer);
            py::object decode = native::getattr(tokenizer, NATIVE_STR("decode"));
            auto text_of = [&](py::handle tokens) {
                return native::call(decode, native::call_method(tokens, NATIVE_STR("tolist")),
                                    kw(NATIVE_STR("skip_special_tokens"), Py_True));
            };
            auto score_at = [&](size_t j) {
                return native::call_method(native::item(scores, py::int_(j)), NATIVE_STR("item"));
            };
            py::list preds = native::call(st->list_t, predictions);
            if (!targets_golden.is_none()) {
                py::list targets = native::call(
                    st->list_t,
                    native::call_method(generator, NATIVE_STR("post_process_sequence"), targets_golden, tokenizer));
                const size_t n = std::min(py::len(preds), py::len(targets));
                for (size_t j = 0; j < n; ++j) {
                    py::dict record;
                    record["target"] = text_of(targets[j]);
                    record["generated"] = text_of(preds[j]);
                    record["score"] = score_at(j);
                    results.append(record);
                }
            } else {
                const size_t n = py::len(preds);
                for (size_t j = 0; j < n; ++j) {
                    py::dict record;
                    record["generated"] = text_of(preds[j]);
                    record["score"] = score_at(j);
                    results.append(record);
                }
            }
            native::call_method(batch_bar, NATIVE_STR("update"));

            py::object num_batches = native::item(recognition_config, "num_batches");
            if (!num_batches.is_none() && native::compare(py::int_(i), native::sub(num_batches, py::int_(1)), Py_GE)) {
                break;
            }
            ++i;
        }
        native::call_method(batch_bar, NATIVE_STR("close"));
    });
    return std::move(results);
}

// ---------------------------------------------------------------- evaluation

py::object _get_evaluation_recognition_configs(const Args& a) {
    py::handle lm_model = a[1];
    py::float_ lm_weight = native::to_float(a[2]);
    py::dict common;
    common["num_batches"] = py::none();
    common["temperature"] = py::float_(1.0);
    common["repeat_penalty"] = py::float_(1.0);
    common["lm_weight"] = lm_weight;
    common["lm_model"] = lm_model;
    auto with_beam = [&](int width) {
        py::dict c = py::reinterpret_borrow<py::dict>(native::steal(PyDict_Copy(common.ptr())));
        c["beam_width"] = py::int_(width);
        return c;
    };
    py::dict configs;
    configs["greedy"] = with_beam(1);
    configs["beam_10"] = with_beam(10);
    configs["beam_20"] = with_beam(20);
    return std::move(configs);
}

py::object evaluate(const Args& a) {
    py::handle self = a[0], dataloader = a[1];
    py::object max_length = a.is_none(2) ? py::none() : py::object(native::to_int(a[2], "max_length"));

    py::object recognition_configs = native::call_method(self, NATIVE_STR("_get_evaluation_recognition_configs"));
    py::dict eval_results;
    for (py::handle pair : native::call_method(recognition_configs, NATIVE_STR("items"))) {
        auto [config_name, config] = native::unpack<2>(pair);
        try {
            native::print(str_cat("Evaluating with ", config_name, " config"));
            py::object results =
                native::call_method(self, NATIVE_STR("recognize"), dataloader, config, config_name, max_length);
            py::list generated;
            for (py::handle r : results) generated.append(native::item(r, "generated"));
            py::dict columns;
            columns["id"] = native::call(st->range_t, py::int_(py::len(generated)));
            columns["transcription"] = generated;
            py::object results_df =
                native::call(native::getattr(G(NATIVE_STR("pd")), NATIVE_STR("DataFrame")), columns);
            eval_results[config_name] = results_df;
            native::call_method(self, NATIVE_STR("_save_generated_text"), results,
                                str_cat("test_", config_name, "_results"));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            native::print(str_cat("Error evaluating with ", config_name, " config: ", e.value()));
        }
    }
    return std::move(eval_results);
}

// ================================================================ ProgressiveTrainer

py::object progressive_init(const Args& a) {
    py::handle self = a[0];
    native::call_method(parent(st->progressive_trainer, self), NATIVE_STR("__init__"), a[1], a[2], a[3], a[4], a[5],
                        a[6]);
    native::setattr(self, NATIVE_STR("current_stage"), py::int_(0));
    native::setattr(self, NATIVE_STR("all_encoder_blocks"),
                    native::call(st->list_t, native::getattr(native::getattr(self, NATIVE_STR("model")),
                                                             NATIVE_STR("enc_layers"))));
    native::setattr(self, NATIVE_STR("all_decoder_blocks"),
                    native::call(st->list_t, native::getattr(native::getattr(self, NATIVE_STR("model")),
                                                             NATIVE_STR("dec_layers"))));
    return py::none();
}

py::str rule() { return py::str(std::string(80, '=')); }

// Installs the layers of `all_blocks` at the positions `active` as the model's `list_name`.
void install_layers(py::handle self, PyObject* blocks_name, py::handle active, PyObject* list_name,
                    PyObject* count_name) {
    py::object all_blocks = native::getattr(self, blocks_name);
    py::list chosen;
    for (py::handle i : active) chosen.append(native::item(all_blocks, i));
    py::object model = native::getattr(self, NATIVE_STR("model"));
    native::setattr(model, list_name,
                    native::call(native::getattr(G(NATIVE_STR("nn")), NATIVE_STR("ModuleList")), chosen));
    native::setattr(native::getattr(self, NATIVE_STR("model")), count_name, py::int_(py::len(active)));
}

void check_freeze_list(py::handle freeze, py::handle active, const char* side, const char* which) {
    if (native::truth(freeze) && py::len(freeze) != py::len(active)) {
        std::string message = std::string(side) + " freeze list length (" + std::to_string(py::len(freeze)) +
                              ") must match number of active " + which + " layers (" + std::to_string(py::len(active)) +
                              ")";
        native::raise(PyExc_ValueError, message.c_str());
    }
}

// Sets requires_grad of the listed layers' parameters and reports each layer.
void freeze_layers(py::handle layers, py::handle freeze, py::handle active, py::object& frozen_count,
                   py::object& trainable_count) {
    const bool has_flags = native::truth(freeze);
    size_t idx = 0;
    for (py::handle layer : layers) {
        const bool flag = has_flags && native::truth(native::item(freeze, py::int_(idx)));
        for (py::handle p : native::call_method(layer, NATIVE_STR("parameters"))) {
            native::setattr(p, NATIVE_STR("requires_grad"), py::bool_(!flag));
            py::object numel = native::call_method(p, NATIVE_STR("numel"));
            if (flag)
                frozen_count = native::add(frozen_count, numel);
            else
                trainable_count = native::add(trainable_count, numel);
        }
        native::print(str_cat("│   ├── Layer ", native::format(native::item(active, py::int_(idx)), ""), ": ",
                              flag ? "Frozen" : "Trainable"));
        ++idx;
    }
}

py::object configure_stage(const Args& a) {
    py::handle self = a[0], stage_config = a[1];
    native::print(str_cat("\n", rule()));
    py::str title = str_cat("Starting Stage: ", native::format(native::item(stage_config, "name"), ""));
    native::print(native::format(title, "^80"));
    native::print(rule());
    native::print(py::str("\nConfiguration Details:"));
    native::print(str_cat("├── Data Subset: ",
                          native::format(native::mul(native::item(stage_config, "data_subset"), py::int_(100)), ".1f"),
                          "% of training data"));
    native::print(str_cat("├── Training Epochs: ", native::format(native::item(stage_config, "epochs"), "")));
    native::print(str_cat("├── Dropout: ", native::format(native::item(stage_config, "dropout"), "")));
    native::print(str_cat("├── Label Smoothing: ", native::format(native::item(stage_config, "label_smoothing"), "")));

    native::setattr(native::getattr(native::getattr(self, NATIVE_STR("model")), NATIVE_STR("dropout")), NATIVE_STR("p"),
                    native::item(stage_config, "dropout"));
    native::setattr(self, NATIVE_STR("ce_criterion"),
                    new_ce_criterion(self, [&] { return native::item(stage_config, "label_smoothing"); }));

    py::object encoder_freeze = native::get(stage_config, py::str("encoder_freeze"), py::list());
    py::object decoder_freeze = native::get(stage_config, py::str("decoder_freeze"), py::list());

    py::object encoder_active_layers = native::item(stage_config, "encoder_active_layers");
    check_freeze_list(encoder_freeze, encoder_active_layers, "Encoder", "encoder");
    install_layers(self, NATIVE_STR("all_encoder_blocks"), encoder_active_layers, NATIVE_STR("enc_layers"),
                   NATIVE_STR("num_encoder_blocks"));

    py::object decoder_active_layers = native::item(stage_config, "decoder_active_layers");
    check_freeze_list(decoder_freeze, decoder_active_layers, "Decoder", "decoder");
    install_layers(self, NATIVE_STR("all_decoder_blocks"), decoder_active_layers, NATIVE_STR("dec_layers"),
                   NATIVE_STR("num_decoder_blocks"));

    py::object frozen_count = py::int_(0), trainable_count = py::int_(0);
    native::print(py::str("├── Encoder Layers:"));
    freeze_layers(native::getattr(native::getattr(self, NATIVE_STR("model")), NATIVE_STR("enc_layers")), encoder_freeze,
                  encoder_active_layers, frozen_count, trainable_count);
    native::print(py::str("├── Decoder Layers:"));
    freeze_layers(native::getattr(native::getattr(self, NATIVE_STR("model")), NATIVE_STR("dec_layers")), decoder_freeze,
                  decoder_active_layers, frozen_count, trainable_count);
    native::print(str_cat("├── Frozen Parameters: ", native::format(frozen_count, ",")));
    native::print(str_cat("└── Trainable Parameters: ", native::format(trainable_count, ",")));
    return py::none();
}

py::object progressive_train(const Args& a) {
    py::handle self = a[0], train_dataloader = a[1], val_dataloader = a[2];
    py::list stages = native::expect<py::list>(a[3], "stages");
    py::object parent_train = native::getattr(parent(st->progressive_trainer, self), NATIVE_STR("train"));
    size_t stage_idx = 0;
    for (py::handle stage_config : stages) {
        native::setattr(self, NATIVE_STR("current_stage"), py::int_(stage_idx));
        native::call_method(self, NATIVE_STR("configure_stage"), stage_config);
        py::object subset_loader = native::call_method(self, NATIVE_STR("get_subset_dataloader"), train_dataloader,
                                                       native::item(stage_config, "data_subset"));
        native::call(parent_train, subset_loader, val_dataloader,
                     kw(NATIVE_STR("epochs"), native::item(stage_config, "epochs")));
        ++stage_idx;
    }
    return py::none();
}

py::object transition_to_full_training(const Args& a) {
    py::handle self = a[0];
    native::print(py::str("\n=== Transitioning to Full Training ==="));
    py::object module_list = native::getattr(G(NATIVE_STR("nn")), NATIVE_STR("ModuleList"));
    native::setattr(native::getattr(self, NATIVE_STR("model")), NATIVE_STR("enc_layers"),
                    native::call(module_list, native::getattr(self, NATIVE_STR("all_encoder_blocks"))));
    native::setattr(native::getattr(self, NATIVE_STR("model")), NATIVE_STR("dec_layers"),
                    native::call(module_list, native::getattr(self, NATIVE_STR("all_decoder_blocks"))));
    native::setattr(native::getattr(self, NATIVE_STR("model")), NATIVE_STR("num_encoder_blocks"),
                    py::int_(py::len(native::getattr(self, NATIVE_STR("all_encoder_blocks")))));
    native::setattr(native::getattr(self, NATIVE_STR("model")), NATIVE_STR("num_decoder_blocks"),
                    py::int_(py::len(native::getattr(self, NATIVE_STR("all_decoder_blocks")))));
    native::setattr(self, NATIVE_STR("ce_criterion"),
                    new_ce_criterion(self, [&] { return config_value(self, "loss", "label_smoothing"); }));

    py::object unfrozen_count = py::int_(0);
    for (py::handle p : native::call_method(native::getattr(self, NATIVE_STR("model")), NATIVE_STR("parameters"))) {
        native::setattr(p, NATIVE_STR("requires_grad"), Py_True);
        unfrozen_count = native::add(unfrozen_count, native::call_method(p, NATIVE_STR("numel")));
    }
    native::print(str_cat("├── Total Unfrozen Parameters: ", native::format(unfrozen_count, ",")));
    native::setattr(self, NATIVE_STR("best_metric"), py::float_(HUGE_VAL));
    return py::none();
}

py::object progressive_full_train(const Args& a) {
    py::handle self = a[0];
    native::call_method(self, NATIVE_STR("transition_to_full_training"));
    native::call(native::getattr(parent(st->progressive_trainer, self), NATIVE_STR("train")), a[1], a[2],
                 kw(NATIVE_STR("epochs"), a[3]));
    return py::none();
}

py::object get_subset_dataloader(const Args& a) {
    py::handle self = a[0], dataloader = a[1], subset_fraction = a[2];
    py::object dataset = native::getattr(dataloader, NATIVE_STR("dataset"));
    py::int_ total_samples(py::len(dataset));
    py::object subset_size = native::call(py::handle(reinterpret_cast<PyObject*>(&PyLong_Type)),
                                          native::mul(total_samples, subset_fraction));
    py::object torch = G(NATIVE_STR("torch"));
    py::object indices = native::item(native::call_method(torch, NATIVE_STR("randperm"), total_samples),
                                      native::slice(py::handle(), subset_size));
    py::object subset_dataset = native::call(G(NATIVE_STR("Subset")), dataset, indices);
    native::setattr(subset_dataset, NATIVE_STR("text_max_len"), native::getattr(dataset, NATIVE_STR("text_max_len")));
    native::setattr(subset_dataset, NATIVE_STR("feat_max_len"), native::getattr(dataset, NATIVE_STR("feat_max_len")));
    native::setattr(subset_dataset, NATIVE_STR("get_avg_chars_per_token"),
                    native::getattr(dataset, NATIVE_STR("get_avg_chars_per_token")));

    py::object batch_size = config_value(self, "data", "batch_size");
    py::object num_workers = config_value(self, "data", "NUM_WORKERS");
    py::object collate_fn = native::getattr(dataset, NATIVE_STR("collate_fn"));
    py::object loader_t = native::getattr(
        native::getattr(native::getattr(torch, NATIVE_STR("utils")), NATIVE_STR("data")), NATIVE_STR("DataLoader"));
    // An empty subset gives a loader without batches (a random sampler refuses zero samples).
    const bool shuffle = py::len(subset_dataset) > 0;
    return native::call(loader_t, subset_dataset, kw(NATIVE_STR("batch_size"), batch_size),
                        kw(NATIVE_STR("shuffle"), py::bool_(shuffle)), kw(NATIVE_STR("num_workers"), num_workers),
                        kw(NATIVE_STR("collate_fn"), collate_fn), kw(NATIVE_STR("pin_memory"), Py_True));
}

}  // namespace

PYBIND11_MODULE(recognition_training, m) {
    mod.init(m);
    native::import_from(mod, ".training_core", {"BaseTrainer"});
    native::import_from(mod, "typing", {"Dict", "Any", "Optional", "List", "Tuple", "Union"});
    py::object torch = py::module_::import("torch");
    m.attr("torch") = torch;
    m.attr("nn") = py::module_::import("torch.nn");
    native::import_from(mod, "tqdm", {"tqdm"});
    m.attr("F") = py::module_::import("torch.nn.functional");
    native::import_from(mod, "..decoding.token_search", {"SequenceGenerator"});
    native::import_from(mod, "..utils", {"create_scheduler", "optimizer_factory"});
    native::import_from(mod, "..model", {"DecoderOnlyTransformer"});
    m.attr("aF") = py::module_::import("torchaudio.functional");
    m.attr("json") = py::module_::import("json");
    m.attr("tmt") = py::module_::import("torchmetrics.text");
    native::import_from(mod, "torch.utils.data", {"Subset"});
    m.attr("pd") = py::module_::import("pandas");

    py::module_ builtins = py::module_::import("builtins");
    st = new State{builtins.attr("super"), builtins.attr("range"), builtins.attr("list"), py::none(), py::none()};

    py::object Dict = m.attr("Dict"), Any = m.attr("Any"), Optional = m.attr("Optional"), List = m.attr("List"),
               Tuple = m.attr("Tuple"), Union = m.attr("Union");
    py::object str_t = builtins.attr("str"), int_t = builtins.attr("int"), float_t = builtins.attr("float");
    py::object none_t = py::none();
    py::object config_t = Dict[py::make_tuple(str_t, Any)];
    py::object metrics_t = Dict[py::make_tuple(str_t, float_t)];
    py::object results_t = List[config_t];
    py::object texts_t = Union[py::make_tuple(str_t, List[str_t])];
    py::object loader_t = torch.attr("utils").attr("data").attr("DataLoader");
    py::object Tensor = torch.attr("Tensor");

    auto init_params = [&]() -> std::vector<Param> {
        return {"self",
                Param("model").annot(m.attr("nn").attr("Module")),
                "tokenizer",
                Param("config").annot(config_t),
                Param("run_name").annot(str_t),
                Param("config_file").annot(str_t),
                Param("device").none().annot(Optional[str_t])};
    };

    st->asr_trainer =
        native::ClassBuilder(mod, "ASRTrainer", py::make_tuple(m.attr("BaseTrainer")),
                             "Speech-recognition trainer: training, validation and recognition loops.\n\n"
                             "Trains an encoder-decoder transformer on the decoder's cross-entropy plus, when\n"
                             "`loss.ctc_weight` is positive, the weighted CTC loss of the encoder's CTC head; runs\n"
                             "the forward pass under float16 autocast (bfloat16 on the CPU) with gradient scaling\n"
                             "and accumulates gradients over `training.gradient_accumulation_steps` batches.\n"
                             "Recognition uses greedy or beam search, optionally with shallow fusion of a language\n"
                             "model.")
            .def("__init__", init_params(), asr_init, native::Doc("", none_t))
            .def("_train_epoch", {"self", Param("dataloader").annot(loader_t)}, _train_epoch,
                 native::Doc("Train for one epoch.\n\n"
                             "Returns the training metrics (ce_loss, ctc_loss, joint_loss, perplexity_token,\n"
                             "perplexity_char) and the attention weights of the last batch.",
                             Tuple[py::make_tuple(metrics_t, Dict[py::make_tuple(str_t, Tensor)])]))
            .def("_validate_epoch", {"self", Param("dataloader").annot(loader_t)}, _validate_epoch,
                 native::Doc("Validate by recognising the first batches of the loader.\n\n"
                             "Returns the metrics (word_dist, wer, cer) and the recognition results.",
                             Tuple[py::make_tuple(metrics_t, results_t)]))
            .def("train",
                 {"self", Param("train_dataloader").annot(loader_t), Param("val_dataloader").annot(loader_t),
                  Param("epochs").annot(int_t)},
                 asr_train,
                 native::Doc("Full training loop for speech recognition.\n\n"
                             "Args:\n"
                             "    train_dataloader: the training data loader\n"
                             "    val_dataloader: the validation data loader\n"
                             "    epochs: the number of epochs to train",
                             none_t))
            .def("evaluate",
                 {"self", Param("dataloader").annot(loader_t), Param("max_length").none().annot(Optional[int_t])},
                 evaluate,
                 native::Doc("Evaluate the model on the test set with each recognition configuration in turn.\n\n"
                             "Args:\n"
                             "    dataloader: the test data loader\n"
                             "    max_length: optional maximum length of the generated sequence\n\n"
                             "Returns:\n"
                             "    A dictionary of recognition results per configuration, each a table with\n"
                             "    the columns `id` and `transcription`.",
                             Dict[py::make_tuple(str_t, Any)]))
            .def(
                "recognize",
                {"self", Param("dataloader").annot(loader_t),
                 Param("recognition_config").none().annot(Optional[config_t]),
                 Param("config_name").none().annot(Optional[str_t]), Param("max_length").none().annot(Optional[int_t])},
                recognize,
                native::Doc("Recognise speech with greedy or beam search, optionally fused with a language model.\n\n"
                            "Args:\n"
                            "    dataloader: loader of speech batches\n"
                            "    recognition_config: num_batches, beam_width, temperature, repeat_penalty,\n"
                            "        lm_weight and lm_model; by default greedy search over five batches\n"
                            "    config_name: name shown in the progress bar\n"
                            "    max_length: maximum sequence length, by default the training loop's text_max_len\n\n"
                            "Returns:\n"
                            "    One dictionary per utterance with 'target' (when known), 'generated' and 'score'.",
                            results_t))
            .def("_get_evaluation_recognition_configs",
                 {"self", Param("lm_model").none().annot(Optional[m.attr("DecoderOnlyTransformer")]),
                  Param("lm_weight").dflt(0.0).annot(float_t)},
                 _get_evaluation_recognition_configs,
                 native::Doc("Recognition configurations for the sequential evaluation: greedy, beam_10 and beam_20.",
                             Dict[py::make_tuple(str_t, config_t)]))
            .def("_calculate_asr_metrics",
                 {"self", Param("references").annot(texts_t), Param("hypotheses").annot(texts_t)},
                 _calculate_asr_metrics,
                 native::Doc("Mean edit distance (word_dist) and word and character error rates in percent (wer, cer).",
                             metrics_t))
            .finish();

    st->progressive_trainer =
        native::ClassBuilder(
            mod, "ProgressiveTrainer", py::make_tuple(st->asr_trainer),
            "Speech-recognition trainer that trains in stages, then on the full model.\n\n"
            "Each stage is a dictionary:\n"
            "    name: stage name (report)\n"
            "    epochs: number of epochs of the stage\n"
            "    encoder_active_layers, decoder_active_layers: positions of the layers that run,\n"
            "        in running order\n"
            "    encoder_freeze, decoder_freeze: optional, one flag per active layer; true freezes it\n"
            "    dropout: rate of the model-level dropout\n"
            "    label_smoothing: label smoothing of the cross-entropy\n"
            "    data_subset: fraction of the training set drawn at random for the stage")
            .def("__init__", init_params(), progressive_init, native::Doc("", none_t))
            .def("configure_stage", {"self", Param("stage_config").annot(config_t)}, configure_stage,
                 native::Doc("Apply one stage: active and frozen layers, dropout and label smoothing; print a report.",
                             none_t))
            .def("progressive_train",
                 {"self", Param("train_dataloader").annot(loader_t), Param("val_dataloader").annot(loader_t),
                  Param("stages").annot(List[config_t])},
                 progressive_train,
                 native::Doc("Run the stages in order, each on a random subset of the training set.", none_t))
            .def("transition_to_full_training", {"self"}, transition_to_full_training,
                 native::Doc("Restore every layer, make every parameter trainable and reset the best metric.", none_t))
            .def("train", {"self", "train_dataloader", "val_dataloader", "epochs"}, progressive_full_train,
                 native::Doc("Transition to the full model, then run the training loop.\n\n"
                             "The optimizer and scheduler (for example from optimizer_factory and\n"
                             "create_scheduler) must be set before progressive_train and serve every phase.",
                             none_t))
            .def("get_subset_dataloader",
                 {"self", Param("dataloader").annot(loader_t), Param("subset_fraction").annot(float_t)},
                 get_subset_dataloader,
                 native::Doc("A shuffled loader over a random fraction of the loader's dataset.", loader_t))
            .finish();
}
