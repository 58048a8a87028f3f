// velmora.trainers.recognition_training: the speech-recognition trainers.
//
// ASRTrainer trains an encoder-decoder transformer on a joint cross-entropy
// and CTC objective under float16 autocast (float32 on the CPU) with
// gradient accumulation, validates it by recognition (word and character
// error rates) and evaluates it over several decoding configurations, with
// optional shallow fusion of a language model. ProgressiveTrainer runs the
// same loop in stages that choose, freeze and regularise layers, on random
// subsets of the training set.
//
// The library names bound at import (torch, nn, tqdm, tmt, pd, Subset,
// SequenceGenerator) are read from the module namespace when a method runs.
#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "epoch_steps.hpp"
#include "native/native.hpp"

namespace py = pybind11;
using namespace native::literals;
using native::dict_of;
using native::None;
using native::Obj;
using native::Param;
using native::sl;
using native::str_cat;
using native::tup;
using trainers::acc_step;
using trainers::accumulation_steps;
using trainers::exp_tensor;
using trainers::is_plateau;
using trainers::progress_bar;
using trainers::step_if_group_complete;
using trainers::step_trailing_group;

namespace {

// Module handle set up by mod.init when the module loads; every function below reaches torch, nn,
// tqdm, tmt, pd, Subset and SequenceGenerator through mod.global at call time rather than holding
// them.
native::Module mod;

// Builtins cached once at import, plus the two class objects; those are filled in only after each
// ClassBuilder finishes, and parent() depends on them.
struct State {
    Obj super, range, list, int_;  // builtins
    Obj asr_trainer, progressive_trainer;
};
// Allocated once in the module initialiser and kept for the life of the interpreter; every
// function here reads through it.
State* st;

// super(cls, self): the parent behaviour as seen from the class that defines the method.
Obj parent(const Obj& cls, const Obj& self) { return st->super(cls, self); }

// nn.CrossEntropyLoss(ignore_index=self.tokenizer.pad_id, label_smoothing=<label_smoothing()>)
template <class F>
Obj new_ce_criterion(const Obj& self, F&& label_smoothing) {
    // Pad positions are ignored, so padded target slots add nothing to the loss. The smoothing
    // comes from a callable so each caller picks its own source: asr_init reads config.loss with a
    // default of 0.0, configure_stage reads the stage dict, and transition_to_full_training
    // indexes config.loss directly (a KeyError if the key is absent).
    Obj pad_id = self.attr("tokenizer"_n).attr("pad_id"_n);
    Obj smoothing = label_smoothing();
    return mod.global("nn"_n).attr("CrossEntropyLoss"_n)("ignore_index"_kw = pad_id, "label_smoothing"_kw = smoothing);
}

// ================================================================ ASRTrainer

void asr_init(Obj self, Obj model, Obj tokenizer, Obj config, Obj run_name, Obj config_file, Obj device) {
    // The parent initialiser runs first because the lines below read self.config and
    // self.tokenizer, which must exist once it returns.
    parent(st->asr_trainer, self).call("__init__"_n, model, tokenizer, config, run_name, config_file, device);
    self.set_attr("ce_criterion"_n, new_ce_criterion(self, [&] {
                      return self.attr("config"_n)["loss"_n].call("get"_n, "label_smoothing"_n, 0.0);
                  }));
    // Stays None unless ctc_weight is positive; _train_epoch checks ctc_weight before calling it,
    // so the None is not called.
    self.set_attr("ctc_criterion"_n, None);
    self.set_attr("ctc_weight"_n, self.attr("config"_n)["loss"_n].call("get"_n, "ctc_weight"_n, 0.0));
    // The comparison runs in Python, so an int or float weight works. With ctc_weight 0.3 a
    // CTCLoss is built whose blank is the pad id, so the pad token doubles as the CTC blank.
    if (self.attr("ctc_weight"_n) > 0) {
        Obj pad_id = self.attr("tokenizer"_n).attr("pad_id"_n);
        self.set_attr("ctc_criterion"_n,
                      mod.global("nn"_n).attr("CTCLoss"_n)("blank"_kw = pad_id, "zero_infinity"_kw = true));
    }
}

// Mixed precision on accelerators only: float16 autocast. The CPU trains in
// float32: under float16 autocast its LSTM kernels refuse batches of
// equal-length utterances (a oneDNN error) and the convolution backward pass
// is two orders of magnitude slower; on CPUs limited to AVX2, bfloat16 is
// emulated and about seven times slower than float32.
Obj autocast_context(const Obj& torch, const Obj& device) {
    // Only a device equal to the string "cpu" disables autocast; any other device string enables
    // float16.
    return torch.attr("autocast"_n)("device_type"_kw = device, "dtype"_kw = torch.attr("float16"_n),
                                    "enabled"_kw = !(device == "cpu"));
}

// running / total with the interpreter's division (ZeroDivisionError for a total of 0).
Obj average(double running, long long total) { return native::obj(running) / total; }

// Averages are token-weighted: each batch's mean loss is multiplied by its transcript token count,
// summed, and divided by the epoch's total tokens. Example: CE 2.0 over 100 tokens and 4.0 over
// 300 tokens gives (200 + 1200) / 400 = 3.5, not the plain mean 3.0. The step helpers decide, from
// the batch index, when the optimizer steps.
Obj _train_epoch(Obj self, Obj dataloader) {
    Obj torch = mod.global("torch"_n);
    self.attr("model"_n).call("train"_n);
    Obj batch_bar = progress_bar(mod.global("tqdm"_n), native::len(dataloader), "[Training ASR]");

    double running_ce_loss = 0.0, running_ctc_loss = 0.0, running_joint_loss = 0.0;
    long long total_tokens = 0;
    // Each batch overwrites this, so the returned attention is that of the last batch only.
    Obj running_att = None;

    // Cleared once before the loop so the first accumulation group starts from zero gradients.
    self.attr("optimizer"_n).call("zero_grad"_n);

    // Batch index handed to the step helpers and to acc_step for the progress bar.
    long long i = 0;
    for (Obj batch : dataloader) {
        {
            // Device transfer: every item that is not None.
            Obj device = self.attr("device"_n);
            // Items that are None stay None; everything else is moved to self.device. The batch
            // must unpack to five items: features, shifted targets (decoder input), golden
            // targets, feature lengths and transcript lengths.
            py::list moved;
            for (Obj x : batch) moved.append(x.is_none() ? x : x.call("to"_n, device));
            auto [feats, targets_shifted, targets_golden, feat_lengths, transcript_lengths] =
                native::unpack_need_more<5>(moved);
            // Dropping the list leaves the named locals as the only holders of the device tensors,
            // so they are freed when the block ends.
            moved = py::list();

            Obj ce_loss, ctc_loss, loss;
            native::with(autocast_context(torch, device), [&](Obj) {
                // The model returns the decoder output, the attention dict and the CTC inputs (a
                // mapping with log_probs and lengths).
                auto [seq_out, curr_att, ctc_inputs] = native::unpack_need_more<3>(
                    self.attr("model"_n)(feats, targets_shifted, feat_lengths, transcript_lengths));
                running_att = curr_att;
                // Flattens (batch, length, classes) to (batch·length, classes) to match the
                // flattened targets: batch 8, length 50 and 1000 classes give 400 × 1000 logits
                // against 400 targets.
                Obj classes = seq_out.call("size"_n, -1);
                Obj logits = seq_out.call("view"_n, -1, classes);
                ce_loss = self.attr("ce_criterion"_n)(logits, targets_golden.call("view"_n, -1));
                if (self.attr("ctc_weight"_n) > 0) {
                    // CTC runs in float32 (the CPU CTC kernel has no reduced-precision form).
                    Obj log_probs = ctc_inputs["log_probs"_n].call("float"_n);
                    // CTC compares the encoder-side lengths from ctc_inputs with the transcript
                    // lengths over the padded golden targets.
                    ctc_loss = self.attr("ctc_criterion"_n)(log_probs, targets_golden, ctc_inputs["lengths"_n],
                                                            transcript_lengths);
                    // Joint objective, e.g. CE 2.0, CTC 5.0 and weight 0.3 give 2.0 + 1.5 = 3.5.
                    loss = ce_loss + self.attr("ctc_weight"_n) * ctc_loss;
                } else {
                    loss = ce_loss;
                }
            });

            // The batch weight is the sum of transcript lengths, so longer transcripts count more
            // in the epoch averages.
            const long long batch_tokens =
                native::to_long(transcript_lengths.call("sum"_n).call("item"_n), "batch_tokens");
            total_tokens += batch_tokens;
            const double weight = static_cast<double>(batch_tokens);
            running_ce_loss += ce_loss.call("item"_n).to_double() * weight;
            // Without CTC this sum stays 0, so the reported ctc_loss is 0.0.
            if (self.attr("ctc_weight"_n) > 0) running_ctc_loss += ctc_loss.call("item"_n).to_double() * weight;
            running_joint_loss += loss.call("item"_n).to_double() * weight;

            // Dividing by the accumulation count makes the gradients summed over a group equal
            // their mean: with 4 steps a loss of 3.5 contributes 0.875.
            loss = loss / accumulation_steps(self);
            // Backward runs on the loss scaled by self.scaler, so the gradients carry its scale
            // factor until the optimizer step goes through the scaler.
            self.attr("scaler"_n).call("scale"_n, loss).call("backward"_n);
            // The helper decides from i whether this batch closes an accumulation group and, if
            // so, steps.
            step_if_group_complete(self, torch, i);

            // Running averages refreshed each batch for the progress bar only; the returned
            // metrics are recomputed after the loop.
            Obj avg_ce_loss = average(running_ce_loss, total_tokens);
            Obj avg_ctc_loss = average(running_ctc_loss, total_tokens);
            Obj avg_joint_loss = average(running_joint_loss, total_tokens);
            // exp of the token-averaged CE, e.g. 3.5 gives about 33.1.
            Obj perplexity = exp_tensor(torch, avg_ce_loss);
            batch_bar.call("set_postfix"_n, "ce_loss"_kw = native::format(avg_ce_loss, ".4f"),
                           "ctc_loss"_kw = native::format(avg_ctc_loss, ".4f"),
                           "joint_loss"_kw = native::format(avg_joint_loss, ".4f"),
                           "perplexity"_kw = native::format(perplexity, ".4f"), "acc_step"_kw = acc_step(self, i));
            batch_bar.call("update"_n);
        }  // the batch, the outputs and the divided loss are released here
        // Runs after the block scope ends, so the batch tensors released there can be returned to
        // the device allocator.
        torch.attr("cuda"_n).call("empty_cache"_n);
        ++i;
    }

    // Given the loader, so batches after the last complete accumulation group are handled once the
    // loop is done.
    step_trailing_group(self, torch, dataloader);

    Obj ce_loss = average(running_ce_loss, total_tokens);
    Obj ctc_loss = average(running_ctc_loss, total_tokens);
    Obj joint_loss = average(running_joint_loss, total_tokens);
    // Token perplexity exp(CE); the character variant spreads the per-token CE over the dataset's
    // average characters per token: CE 3.0 and 4 characters per token give exp(0.75) ≈ 2.12
    // against exp(3.0) ≈ 20.1.
    Obj perplexity_token = exp_tensor(torch, ce_loss).call("item"_n);
    Obj chars_per_token = dataloader.attr("dataset"_n).call("get_avg_chars_per_token"_n);
    Obj perplexity_char = exp_tensor(torch, ce_loss / chars_per_token).call("item"_n);
    Obj metrics = dict_of("ce_loss"_kw = ce_loss, "ctc_loss"_kw = ctc_loss, "joint_loss"_kw = joint_loss,
                          "perplexity_token"_kw = perplexity_token, "perplexity_char"_kw = perplexity_char);
    batch_bar.call("close"_n);
    // The attention dict goes back to train(), which plots from it.
    return tup(metrics, running_att);
}

// ---------------------------------------------------------------- validation and metrics

Obj _validate_epoch(Obj self, Obj dataloader) {
    // No recognition config is passed, so recognize uses its default: greedy search over the first
    // five batches. Each result must carry "target", so the validation loader has to supply golden
    // targets or the lookup below raises KeyError.
    Obj results = self.call("recognize"_n, dataloader);
    py::list references, hypotheses;
    for (Obj r : results) references.append(r["target"_n]);
    for (Obj r : results) hypotheses.append(r["generated"_n]);
    Obj metrics = self.call("_calculate_asr_metrics"_n, references, hypotheses);
    return tup(metrics, results);
}

Obj _calculate_asr_metrics(Obj /*self*/, Obj references, Obj hypotheses) {
    Obj tmt = mod.global("tmt"_n);
    Obj wer_metric = tmt.attr("WordErrorRate"_n)();
    Obj word_edit_metric = tmt.attr("EditDistance"_n)("reduction"_kw = "mean");
    Obj cer_metric = tmt.attr("CharErrorRate"_n)();

    Obj word_dist = word_edit_metric(hypotheses, references);
    Obj wer = wer_metric(hypotheses, references);
    Obj cer = cer_metric(hypotheses, references);

    word_dist = word_dist.call("item"_n);
    wer = wer.call("item"_n) * 100;
    cer = cer.call("item"_n) * 100;
    return dict_of("word_dist"_kw = word_dist, "wer"_kw = wer, "cer"_kw = cer);
}

// ---------------------------------------------------------------- training loop

// train_attn[key][0] in float32: the map of the batch's first utterance (float16 under autocast).
Obj attention_map(const Obj& train_attn, const Obj& key) { return train_attn[key][0].call("float"_n); }

// Requires the optimizer and scheduler to be set. Epochs are numbered from current_epoch, so with
// current_epoch 3 and epochs 5 the loop runs epochs 3 to 7 and leaves current_epoch at 8.
void asr_train(Obj self, Obj train_dataloader, Obj val_dataloader, Obj epochs) {
    epochs = native::to_int(epochs, "epochs");

    if (self.attr("scheduler"_n).is_none())
        native::raise(PyExc_ValueError, "Scheduler is not initialized, initialize it first!");
    if (self.attr("optimizer"_n).is_none())
        native::raise(PyExc_ValueError, "Optimizer is not initialized, initialize it first!");

    Obj train_max = train_dataloader.attr("dataset"_n).attr("text_max_len"_n);
    Obj val_max = val_dataloader.attr("dataset"_n).attr("text_max_len"_n);
    // The larger of the two datasets' text_max_len, set before the first validation because
    // recognize needs either it or an explicit max_length.
    self.set_attr("text_max_len"_n, train_max > val_max ? train_max : val_max);

    // Local to this call, so the first epoch of every call writes the best checkpoint whatever
    // self.best_metric holds.
    Obj best_val_cer = native::obj(HUGE_VAL);
    Obj torch = mod.global("torch"_n);
    Obj start = self.attr("current_epoch"_n);

    for (Obj epoch : st->range(start, start + epochs)) {
        auto [train_metrics, train_attn] = native::unpack_need_more<2>(self.call("_train_epoch"_n, train_dataloader));
        auto [val_metrics, val_results] = native::unpack_need_more<2>(self.call("_validate_epoch"_n, val_dataloader));

        Obj scheduler = self.attr("scheduler"_n);
        // Only a plateau scheduler is stepped here, with the validation CER; other schedulers are
        // not stepped in this loop.
        if (is_plateau(torch, scheduler)) scheduler.call("step"_n, val_metrics["cer"_n]);

        self.call("_log_metrics"_n, dict_of("train"_kw = train_metrics, "val"_kw = val_metrics), epoch);

        // Plots come from the last training batch: the first key containing "dec_self" and the
        // last key containing "dec_cross", each for the batch's first utterance. No plot is saved
        // when the model returned no attention keys.
        Obj keys = st->list(train_attn.call("keys"_n));
        if (keys) {
            Obj self_keys = native::list_of(), cross_keys = native::list_of();
            for (Obj k : keys)
                if (k.contains("dec_self"_n)) self_keys.call("append"_n, k);
            for (Obj k : keys)
                if (k.contains("dec_cross"_n)) cross_keys.call("append"_n, k);
            if (self_keys)
                self.call("_save_attention_plot"_n, attention_map(train_attn, self_keys[0]), epoch, "decoder_self");
            if (cross_keys)
                self.call("_save_attention_plot"_n, attention_map(train_attn, cross_keys[-1]), epoch, "decoder_cross");
        }

        // The validation transcripts are stored under a name built from the epoch, e.g.
        // "val_epoch_4".
        self.call("_save_generated_text"_n, val_results, str_cat("val_epoch_", epoch));
        // Written every epoch under a fixed name, so each epoch replaces the previous one.
        self.call("save_checkpoint"_n, "checkpoint-last-epoch-model.pth");

        // Only a strictly lower CER saves: an equal CER keeps the earlier best checkpoint.
        if (val_metrics["cer"_n] < best_val_cer) {
            best_val_cer = val_metrics["cer"_n];
            self.set_attr("best_metric"_n, val_metrics["cer"_n]);
            self.call("save_checkpoint"_n, "checkpoint-best-metric-model.pth");
        }
        // Advanced only after the epoch's checkpoints are written.
        self.set_attr("current_epoch"_n, self.attr("current_epoch"_n) + 1);
    }
}

// ---------------------------------------------------------------- recognition

// The next-token scorer of one batch: the model's logits given the batch's
// encoder output, plus the weighted logits of a fusion language model.
struct Scorer {
    // The trainer whose model scores; config supplies lm_model and lm_weight.
    Obj trainer;
    Obj config;
    // Encoder output and padding mask of the current batch, one row per utterance.
    Obj encoder_output;
    Obj pad_mask_src;
    // The held tensors with each utterance's row repeated k times (beam search).
    long long expanded_k = 0;
    // Cached expansion for the last k; reused across decoding steps while k stays the same.
    Obj expanded_output;
    Obj expanded_mask;

    // Drops every held tensor so device memory can be freed while the generator still holds the
    // scoring function.
    void release() {
        encoder_output = None;
        pad_mask_src = None;
        expanded_output = None;
        expanded_mask = None;
        expanded_k = 0;
    }

    // k is read from the row ratio: greedy search passes one row per utterance (k = 1, tensors
    // used as they are); a beam of 10 over 4 utterances passes 40 rows, giving k = 10 and each
    // utterance's encoder row repeated 10 times in place. Beam rows must therefore be grouped by
    // utterance. With no utterances, k is 1.
    Obj operator()(const Obj& x) {
        const long long utterances = native::to_long(encoder_output.call("size"_n, 0), "rows");
        const long long rows = native::to_long(x.call("size"_n, 0), "rows");
        const long long k = utterances > 0 ? rows / utterances : 1;
        Obj output = encoder_output, mask = pad_mask_src;
        if (k > 1) {
            if (expanded_k != k) {
                expanded_output = encoder_output.call("repeat_interleave"_n, k, "dim"_kw = 0);
                expanded_mask = pad_mask_src.call("repeat_interleave"_n, k, "dim"_kw = 0);
                expanded_k = k;
            }
            output = expanded_output;
            mask = expanded_mask;
        }
        Obj logits = trainer.attr("model"_n).call("score"_n, x, output, mask);
        // Shallow fusion: when lm_model is set, lm_weight must be present; e.g. weight 0.3 adds
        // 0.3 × LM logits to the model's logits.
        Obj lm_model = config.call("get"_n, "lm_model"_n, None);
        if (lm_model.is_none()) return logits;
        Obj lm_logits = lm_model.call("score"_n, x);
        return logits + config["lm_weight"_n] * lm_logits;
    }
};

// One generator serves the whole call; each batch is encoded once, a new scorer over that encoding
// becomes the generator's score_fn, and greedy or beam search runs from SOS prompts. Decoded texts
// are paired with golden targets when the loader supplies them.
Obj recognize(Obj self, Obj dataloader, Obj recognition_config, Obj config_name, Obj max_length) {
    if (!max_length.is_none()) max_length = native::to_int(max_length, "max_length");
    native::expect_optional<py::dict>(recognition_config, "recognition_config");
    native::expect_optional<py::str>(config_name, "config_name");

    // Either max_length or a prior train() call (which sets text_max_len) is required.
    if (max_length.is_none() && !self.has_attr("text_max_len"_n))
        native::raise(PyExc_ValueError,
                      "text_max_len is not set. Please run training loop first or provide a max_length");
    // The default config also replaces config_name with "greedy", even when a name was passed.
    if (recognition_config.is_none()) {
        recognition_config = dict_of("num_batches"_kw = 5, "beam_width"_kw = 1, "temperature"_kw = 1.0,
                                     "repeat_penalty"_kw = 1.0, "lm_weight"_kw = 0.0, "lm_model"_kw = None);
        config_name = native::obj("greedy");
    }
    Obj device = self.attr("device"_n);
    Obj lm_model = recognition_config.call("get"_n, "lm_model"_n, None);
    if (!lm_model.is_none()) {
        // The fusion LM is put in eval mode and moved to the trainer's device before any scoring.
        lm_model.call("eval"_n);
        lm_model.call("to"_n, device);
    }
    Obj tokenizer = self.attr("tokenizer"_n);
    Obj generator = mod.global("SequenceGenerator"_n)(
        "score_fn"_kw = None, "tokenizer"_kw = tokenizer,
        "max_length"_kw = max_length.is_none() ? self.attr("text_max_len"_n) : max_length, "device"_kw = device);
    self.attr("model"_n).call("eval"_n);
    Obj batch_bar =
        progress_bar(mod.global("tqdm"_n), native::len(dataloader), str_cat("[Recognizing ASR] : ", config_name));

    py::list results;
    Obj torch = mod.global("torch"_n);
    // Inference mode disables autograd for the whole recognition pass, including the LM scorer.
    native::with(torch.call("inference_mode"_n), [&](Obj) {
        long long i = 0;
        for (Obj batch : dataloader) {
            // Only features, golden targets and feature lengths are used; clearing the array drops
            // the other two items.
            auto items = native::unpack_need_more<5>(batch);
            Obj feats = items[0], targets_golden = items[2], feat_lengths = items[3];
            items = {};

            Obj device_now = self.attr("device"_n);
            feats = feats.call("to"_n, device_now);
            feat_lengths = feat_lengths.call("to"_n, device_now);
            if (!targets_golden.is_none()) targets_golden = targets_golden.call("to"_n, device_now);

            // encode must return four items; the first two (encoder output and padding mask) are
            // kept and the rest dropped.
            auto encoded = native::unpack_need_more<4>(self.attr("model"_n).call("encode"_n, feats, feat_lengths));
            // Shared ownership lets the Python callable keep the scorer alive for as long as the
            // generator holds score_fn.
            auto scorer = std::make_shared<Scorer>(self, recognition_config, encoded[0], encoded[1]);
            encoded = {};
            py::cpp_function get_score([scorer](py::object x) -> py::object { return (*scorer)(x); },
                                       py::name("get_score"), py::arg("x"));
            // Replaced each batch, so the generator scores against the current batch's encoding.
            generator.set_attr("score_fn"_n, get_score);

            Obj batch_size = feats.call("size"_n, 0);
            // One SOS token per utterance: shape (batch, 1).
            Obj prompts = torch.call("full"_n, tup(batch_size, 1), tokenizer.attr("sos_id"_n),
                                     "dtype"_kw = torch.attr("long"_n), "device"_kw = device_now);

            Obj seqs, scores;
            // beam_width is indexed directly, so a custom config must include it; any width of 1
            // or less gives greedy search.
            if (recognition_config["beam_width"_n] > 1) {
                Obj beam_width = recognition_config["beam_width"_n];
                Obj temperature = recognition_config.call("get"_n, "temperature"_n, 1.0);
                Obj repeat_penalty = recognition_config.call("get"_n, "repeat_penalty"_n, 1.0);
                auto found = native::unpack_need_more<2>(
                    generator.call("generate_beam"_n, prompts, "beam_width"_kw = beam_width,
                                   "temperature"_kw = temperature, "repeat_penalty"_kw = repeat_penalty));
                // Index 0 along the beam dimension keeps the first beam of each utterance, for
                // both sequences and scores.
                seqs = found[0][tup(sl(), 0)];
                scores = found[1][tup(sl(), 0)];
            } else {
                Obj temperature = recognition_config.call("get"_n, "temperature"_n, 1.0);
                auto found = native::unpack_need_more<2>(
                    generator.call("generate_greedy"_n, prompts, "temperature"_kw = temperature));
                seqs = found[0];
                scores = found[1];
            }

            // Release the batch's inputs and encoder output before the host-side work.
            feats = None;
            feat_lengths = None;
            prompts = None;
            scorer->release();
            // Clearing the cache here frees the released encoder tensors before the host-side
            // decoding.
            torch.attr("cuda"_n).call("empty_cache"_n);

            // post_process_sequence is applied to predictions and golden targets alike, and both
            // are decoded without special tokens.
            Obj predictions = generator.call("post_process_sequence"_n, seqs, tokenizer);
            Obj decode = tokenizer.attr("decode"_n);
            auto text_of = [&](const Obj& tokens) {
                return decode(tokens.call("tolist"_n), "skip_special_tokens"_kw = true);
            };
            Obj preds = st->list(predictions);
            Obj targets = None;
            // Records are paired only up to the shorter of the two lists; extra predictions are
            // dropped.
            Py_ssize_t n = native::len(preds);
            if (!targets_golden.is_none()) {
                targets = st->list(generator.call("post_process_sequence"_n, targets_golden, tokenizer));
                n = std::min(n, native::len(targets));
            }
            for (Py_ssize_t j = 0; j < n; ++j) {
                Obj record = dict_of();
                if (!targets.is_none()) record.set_item("target"_n, text_of(targets[j]));
                record.set_item("generated"_n, text_of(preds[j]));
                record.set_item("score"_n, scores[j].call("item"_n));
                results.append(record);
            }
            batch_bar.call("update"_n);

            // num_batches None runs the whole loader; otherwise the loop stops after batch index
            // num_batches − 1, so 5 gives five batches and 1 gives one.
            Obj num_batches = recognition_config["num_batches"_n];
            if (!num_batches.is_none() && native::obj(i) >= num_batches - 1) break;
            ++i;
        }
        batch_bar.call("close"_n);
    });
    return results;
}

// ---------------------------------------------------------------- evaluation

Obj _get_evaluation_recognition_configs(Obj /*self*/, Obj lm_model, Obj lm_weight) {
    // The three configs share the same lm_model object and weight and run over the full loader
    // (num_batches None). Widths 1, 10 and 20 give greedy, beam_10 and beam_20.
    lm_weight = native::to_float(lm_weight);
    auto with_beam = [&](int width) {
        return dict_of("num_batches"_kw = None, "temperature"_kw = 1.0, "repeat_penalty"_kw = 1.0,
                       "lm_weight"_kw = lm_weight, "lm_model"_kw = lm_model, "beam_width"_kw = width);
    };
    return dict_of("greedy"_kw = with_beam(1), "beam_10"_kw = with_beam(10), "beam_20"_kw = with_beam(20));
}

// Each configuration runs recognize over the whole loader; its transcripts become a table and are
// also saved under "test_<name>_results".
Obj evaluate(Obj self, Obj dataloader, Obj max_length) {
    if (!max_length.is_none()) max_length = native::to_int(max_length, "max_length");

    // Called without arguments, so lm_model is None and lm_weight 0.0.
    Obj recognition_configs = self.call("_get_evaluation_recognition_configs"_n);
    Obj eval_results = dict_of();
    for (Obj pair : recognition_configs.call("items"_n)) {
        auto [config_name, config] = native::unpack<2>(pair);
        try {
            native::print(str_cat("Evaluating with ", config_name, " config"));
            Obj results = self.call("recognize"_n, dataloader, config, config_name, max_length);
            py::list generated;
            for (Obj r : results) generated.append(r["generated"_n]);
            // ids run from 0 within each configuration's results.
            Obj columns = dict_of("id"_kw = st->range(native::len(generated)), "transcription"_kw = generated);
            eval_results.set_item(config_name, mod.global("pd"_n).attr("DataFrame"_n)(columns));
            self.call("_save_generated_text"_n, results, str_cat("test_", config_name, "_results"));
        } catch (py::error_already_set& e) {
            // Any Exception subclass is printed and the next configuration runs, leaving the
            // failed one out of the returned dict; other errors, such as KeyboardInterrupt,
            // propagate.
            if (!e.matches(PyExc_Exception)) throw;
            native::print(str_cat("Error evaluating with ", config_name, " config: ", e.value()));
        }
    }
    return eval_results;
}

// ================================================================ ProgressiveTrainer

void progressive_init(Obj self, Obj model, Obj tokenizer, Obj config, Obj run_name, Obj config_file, Obj device) {
    // The full block lists are captured once from the model; stages install subsets of them and
    // transition_to_full_training restores them.
    parent(st->progressive_trainer, self).call("__init__"_n, model, tokenizer, config, run_name, config_file, device);
    self.set_attr("current_stage"_n, 0);
    self.set_attr("all_encoder_blocks"_n, st->list(self.attr("model"_n).attr("enc_layers"_n)));
    self.set_attr("all_decoder_blocks"_n, st->list(self.attr("model"_n).attr("dec_layers"_n)));
}

// Separator line of 80 '=' characters.
Obj rule() { return native::obj(std::string(80, '=')); }

// Installs the blocks of self.<all_blocks> at the positions `active` as the
// model's <layers>, and their number as the model's <count>.
void install_layers(const Obj& self, auto all_blocks_name, const Obj& active, auto layers_name, auto count_name) {
    Obj all_blocks = self.attr(all_blocks_name);
    py::list chosen;
    for (Obj i : active) chosen.append(all_blocks[i]);
    Obj model = self.attr("model"_n);
    model.set_attr(layers_name, mod.global("nn"_n).attr("ModuleList"_n)(chosen));
    self.attr("model"_n).set_attr(count_name, native::len(active));
}

// An empty freeze list is accepted and leaves every active layer trainable; otherwise lengths must
// match, e.g. 3 active layers with 2 flags raises ValueError.
void check_freeze_list(const Obj& freeze, const Obj& active, const char* side, const char* which) {
    if (freeze && native::len(freeze) != native::len(active)) {
        std::string message = std::string(side) + " freeze list length (" + std::to_string(native::len(freeze)) +
                              ") must match number of active " + which + " layers (" +
                              std::to_string(native::len(active)) + ")";
        native::raise(PyExc_ValueError, message.c_str());
    }
}

// Sets requires_grad of the listed layers' parameters and reports each layer.
void freeze_layers(const Obj& layers, const Obj& freeze, const Obj& active, Obj& frozen_count, Obj& trainable_count) {
    const bool has_flags = static_cast<bool>(freeze);
    long long idx = 0;
    for (Obj layer : layers) {
        const bool flag = has_flags && freeze[idx];
        for (Obj p : layer.call("parameters"_n)) {
            p.set_attr("requires_grad"_n, !flag);
            Obj numel = p.call("numel"_n);
            if (flag)
                frozen_count = frozen_count + numel;
            else
                trainable_count = trainable_count + numel;
        }
        native::print(str_cat("│   ├── Layer ", native::format(active[idx], ""), ": ", flag ? "Frozen" : "Trainable"));
        ++idx;
    }
}

// Prints the stage report, sets the model-level dropout rate and a new CE criterion, installs the
// active encoder then decoder layers, and applies the freeze flags. The decoder check runs after
// the encoder layers are installed, so a bad decoder list raises with the new encoder layers
// already in place.
void configure_stage(Obj self, Obj stage_config) {
    native::print(str_cat("\n", rule()));
    Obj title = str_cat("Starting Stage: ", native::format(stage_config["name"_n], ""));
    native::print(native::format(title, "^80"));
    native::print(rule());
    native::print("\nConfiguration Details:");
    native::print(
        str_cat("├── Data Subset: ", native::format(stage_config["data_subset"_n] * 100, ".1f"), "% of training data"));
    native::print(str_cat("├── Training Epochs: ", native::format(stage_config["epochs"_n], "")));
    native::print(str_cat("├── Dropout: ", native::format(stage_config["dropout"_n], "")));
    native::print(str_cat("├── Label Smoothing: ", native::format(stage_config["label_smoothing"_n], "")));

    // Sets the rate of the model's dropout attribute only.
    self.attr("model"_n).attr("dropout"_n).set_attr("p"_n, stage_config["dropout"_n]);
    self.set_attr("ce_criterion"_n, new_ce_criterion(self, [&] { return stage_config["label_smoothing"_n]; }));

    // Freeze lists are optional (empty by default); every other stage key is indexed directly and
    // must be present.
    Obj encoder_freeze = stage_config.call("get"_n, "encoder_freeze"_n, native::list_of());
    Obj decoder_freeze = stage_config.call("get"_n, "decoder_freeze"_n, native::list_of());

    Obj encoder_active_layers = stage_config["encoder_active_layers"_n];
    check_freeze_list(encoder_freeze, encoder_active_layers, "Encoder", "encoder");
    install_layers(self, "all_encoder_blocks"_n, encoder_active_layers, "enc_layers"_n, "num_encoder_blocks"_n);

    Obj decoder_active_layers = stage_config["decoder_active_layers"_n];
    check_freeze_list(decoder_freeze, decoder_active_layers, "Decoder", "decoder");
    install_layers(self, "all_decoder_blocks"_n, decoder_active_layers, "dec_layers"_n, "num_decoder_blocks"_n);

    Obj frozen_count = native::obj(0), trainable_count = native::obj(0);
    native::print("├── Encoder Layers:");
    freeze_layers(self.attr("model"_n).attr("enc_layers"_n), encoder_freeze, encoder_active_layers, frozen_count,
                  trainable_count);
    native::print("├── Decoder Layers:");
    freeze_layers(self.attr("model"_n).attr("dec_layers"_n), decoder_freeze, decoder_active_layers, frozen_count,
                  trainable_count);
    native::print(str_cat("├── Frozen Parameters: ", native::format(frozen_count, ",")));
    native::print(str_cat("└── Trainable Parameters: ", native::format(trainable_count, ",")));
}

// Stages run in list order on the full validation loader. parent_train comes from
// super(ProgressiveTrainer, self), so it is ASRTrainer.train and not this class's train override,
// which would restore the full model first. Epoch numbering continues across stages through
// current_epoch.
void progressive_train(Obj self, Obj train_dataloader, Obj val_dataloader, Obj stages) {
    native::expect<py::list>(stages, "stages");
    Obj parent_train = parent(st->progressive_trainer, self).attr("train"_n);
    long long stage_idx = 0;
    for (Obj stage_config : stages) {
        self.set_attr("current_stage"_n, stage_idx);
        self.call("configure_stage"_n, stage_config);
        // A fresh random subset is drawn for each stage.
        Obj subset_loader = self.call("get_subset_dataloader"_n, train_dataloader, stage_config["data_subset"_n]);
        parent_train(subset_loader, val_dataloader, "epochs"_kw = stage_config["epochs"_n]);
        ++stage_idx;
    }
}

void transition_to_full_training(Obj self) {
    native::print("\n=== Transitioning to Full Training ===");
    Obj module_list = mod.global("nn"_n).attr("ModuleList"_n);
    self.attr("model"_n).set_attr("enc_layers"_n, module_list(self.attr("all_encoder_blocks"_n)));
    self.attr("model"_n).set_attr("dec_layers"_n, module_list(self.attr("all_decoder_blocks"_n)));
    self.attr("model"_n).set_attr("num_encoder_blocks"_n, native::len(self.attr("all_encoder_blocks"_n)));
    self.attr("model"_n).set_attr("num_decoder_blocks"_n, native::len(self.attr("all_decoder_blocks"_n)));
    self.set_attr("ce_criterion"_n,
                  new_ce_criterion(self, [&] { return self.attr("config"_n)["loss"_n]["label_smoothing"_n]; }));

    Obj unfrozen_count = native::obj(0);
    for (Obj p : self.attr("model"_n).call("parameters"_n)) {
        p.set_attr("requires_grad"_n, true);
        unfrozen_count = unfrozen_count + p.call("numel"_n);
    }
    native::print(str_cat("├── Total Unfrozen Parameters: ", native::format(unfrozen_count, ",")));
    // Resets the attribute only; train() tracks its own best CER locally.
    self.set_attr("best_metric"_n, HUGE_VAL);
}

// Calling train on this class runs the transition first, so it always trains the full model.
void progressive_full_train(Obj self, Obj train_dataloader, Obj val_dataloader, Obj epochs) {
    self.call("transition_to_full_training"_n);
    parent(st->progressive_trainer, self).attr("train"_n)(train_dataloader, val_dataloader, "epochs"_kw = epochs);
}

Obj get_subset_dataloader(Obj self, Obj dataloader, Obj subset_fraction) {
    Obj dataset = dataloader.attr("dataset"_n);
    Obj total_samples = native::obj(native::len(dataset));
    Obj subset_size = st->int_(total_samples * subset_fraction);
    Obj torch = mod.global("torch"_n);
    Obj indices = torch.call("randperm"_n, total_samples)[sl(None, subset_size)];
    Obj subset_dataset = mod.global("Subset"_n)(dataset, indices);
    // These attributes are copied because the training loop reads text_max_len and
    // get_avg_chars_per_token from the loader's dataset.
    subset_dataset.set_attr("text_max_len"_n, dataset.attr("text_max_len"_n));
    subset_dataset.set_attr("feat_max_len"_n, dataset.attr("feat_max_len"_n));
    subset_dataset.set_attr("get_avg_chars_per_token"_n, dataset.attr("get_avg_chars_per_token"_n));

    // Batch size and worker count come from config.data, not from the given loader; collate_fn
    // comes from the original dataset.
    Obj batch_size = self.attr("config"_n)["data"_n]["batch_size"_n];
    Obj num_workers = self.attr("config"_n)["data"_n]["NUM_WORKERS"_n];
    Obj collate_fn = dataset.attr("collate_fn"_n);
    Obj loader_t = torch.attr("utils"_n).attr("data"_n).attr("DataLoader"_n);
    // An empty subset gives a loader without batches (a random sampler refuses zero samples).
    const bool shuffle = native::len(subset_dataset) > 0;
    return loader_t(subset_dataset, "batch_size"_kw = batch_size, "shuffle"_kw = shuffle,
                    "num_workers"_kw = num_workers, "collate_fn"_kw = collate_fn, "pin_memory"_kw = true);
}

}  // namespace

// Imports run first because the classes read names from the module globals; ASRTrainer is built
// before ProgressiveTrainer, which uses it as its base.
PYBIND11_MODULE(recognition_training, m) {
    mod.init(m);
    native::import_from(mod, ".training_core", {"BaseTrainer"});
    native::import_from(mod, "typing", {"Dict", "Any", "Optional", "List", "Tuple", "Union"});
    Obj torch = native::import("torch");
    mod.set("torch", torch);
    Obj nn = native::import("torch.nn");
    mod.set("nn", nn);
    native::import_from(mod, "tqdm", {"tqdm"});
    mod.set("F", native::import("torch.nn.functional"));
    native::import_from(mod, "..decoding.token_search", {"SequenceGenerator"});
    native::import_from(mod, "..utils", {"create_scheduler", "optimizer_factory"});
    native::import_from(mod, "..model", {"DecoderOnlyTransformer"});
    mod.set("aF", native::import_torchaudio("torchaudio.functional"));
    mod.set("json", native::import("json"));
    mod.set("tmt", native::import("torchmetrics.text"));
    native::import_from(mod, "torch.utils.data", {"Subset"});
    mod.set("pd", native::import("pandas"));

    // Filled before the classes are built; the two class slots start as None until each class is
    // finished.
    Obj builtins = native::import("builtins");
    st = new State{builtins.attr("super"_n),
                   builtins.attr("range"_n),
                   builtins.attr("list"_n),
                   builtins.attr("int"_n),
                   None,
                   None};

    Obj Dict = mod.global("Dict"_n), Any = mod.global("Any"_n), Optional = mod.global("Optional"_n),
        List = mod.global("List"_n), Tuple = mod.global("Tuple"_n), Union = mod.global("Union"_n);
    Obj str_t = builtins.attr("str"_n), int_t = builtins.attr("int"_n), float_t = builtins.attr("float"_n);
    Obj none_t = None;
    Obj config_t = Dict[tup(str_t, Any)];
    Obj metrics_t = Dict[tup(str_t, float_t)];
    Obj results_t = List[config_t];
    Obj texts_t = Union[tup(str_t, List[str_t])];
    Obj loader_t = torch.attr("utils"_n).attr("data"_n).attr("DataLoader"_n);
    Obj Tensor = torch.attr("Tensor"_n);

    // Returns a fresh parameter list for each class's __init__.
    auto init_params = [&]() -> std::vector<Param> {
        return {"self",
                Param("model").annot(nn.attr("Module"_n)),
                "tokenizer",
                Param("config").annot(config_t),
                Param("run_name").annot(str_t),
                Param("config_file").annot(str_t),
                Param("device").none().annot(Optional[str_t])};
    };

    // Stored so parent() in asr_init resolves super() from ASRTrainer.
    st->asr_trainer =
        native::ClassBuilder(mod, "ASRTrainer", py::make_tuple(mod.global("BaseTrainer"_n)),
                             "Speech-recognition trainer: training, validation and recognition loops.\n\n"
                             "Trains an encoder-decoder transformer on the decoder's cross-entropy plus, when\n"
                             "`loss.ctc_weight` is positive, the weighted CTC loss of the encoder's CTC head; runs\n"
                             "the forward pass under float16 autocast (in float32 on the CPU) with gradient scaling\n"
                             "and accumulates gradients over `training.gradient_accumulation_steps` batches.\n"
                             "Recognition uses greedy or beam search, optionally with shallow fusion of a language\n"
                             "model.\n\n"
                             "The CTC loss takes the front end's lengths unchecked: an utterance too short for it\n"
                             "gets 0 (an infinite loss, zeroed by zero_infinity) or below (PyTorch's CTC error).")
            .def("__init__", init_params(), asr_init, native::Doc("", none_t))
            .def("_train_epoch", {"self", Param("dataloader").annot(loader_t)}, _train_epoch,
                 native::Doc("Train for one epoch.\n\n"
                             "Returns the training metrics (ce_loss, ctc_loss, joint_loss, perplexity_token,\n"
                             "perplexity_char) and the attention weights of the last batch.",
                             Tuple[tup(metrics_t, Dict[tup(str_t, Tensor)])]))
            .def("_validate_epoch", {"self", Param("dataloader").annot(loader_t)}, _validate_epoch,
                 native::Doc("Validate by recognising the first batches of the loader.\n\n"
                             "Returns the metrics (word_dist, wer, cer) and the recognition results.",
                             Tuple[tup(metrics_t, results_t)]))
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
                             Dict[tup(str_t, Any)]))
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
                 {"self", Param("lm_model").none().annot(Optional[mod.global("DecoderOnlyTransformer"_n)]),
                  Param("lm_weight").dflt(0.0).annot(float_t)},
                 _get_evaluation_recognition_configs,
                 native::Doc("Recognition configurations for the sequential evaluation: greedy, beam_10 and beam_20.",
                             Dict[tup(str_t, config_t)]))
            .def("_calculate_asr_metrics",
                 {"self", Param("references").annot(texts_t), Param("hypotheses").annot(texts_t)},
                 _calculate_asr_metrics,
                 native::Doc("Mean edit distance (word_dist) and word and character error rates in percent (wer, cer).",
                             metrics_t))
            .finish();

    // Stored so the ProgressiveTrainer methods reach ASRTrainer's __init__ and train through
    // parent().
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
