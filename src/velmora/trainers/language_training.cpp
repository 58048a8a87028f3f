// velmora.trainers.language_training: LMTrainer, the trainer of decoder-only
// language models: next-token training with token- and character-level
// perplexity, validation, and evaluation by prompted text generation.
//
// Library names (torch, tqdm, SequenceGenerator) are read from the module
// namespace when a method runs, as a Python module's globals are.
#include <limits>
#include <utility>

#include "epoch_steps.hpp"
#include "native/native.hpp"

namespace py = pybind11;
using namespace native::literals;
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

// The module wrapper through which every method reads its globals (torch, nn, tqdm,
// SequenceGenerator) by name at call time, so each name must be set in module init before a method
// runs.
native::Module mod;

// Python objects fetched once at import and shared by all trainers; cls stays None until the class
// is built at the end of module init.
struct State {
    Obj cls;               // LMTrainer, for super()
    Obj super, list, zip;  // builtins
    Obj index;             // operator.index
    Obj method_type;       // types.MethodType
    // A module-level Python function taking (trainer, x); generate binds it to the trainer with
    // MethodType, so the generator only has to call score_fn(x).
    Obj score_fn;          // _score(trainer, x), bound to a trainer per generation
};
// Created in module init; every method dereferences it, so none may run before the module has
// finished importing.
State* st;

// The batch's items moved to the device, unpacked as (shifted, golden, lengths).
std::array<Obj, 3> batch_on_device(const Obj& batch, const Obj& device) {
    // Every part of the batch is moved with .to(device) before unpacking, so the loader must yield
    // exactly three tensors in the order shifted inputs, golden targets, lengths.
    Obj moved = native::list_of();
    for (Obj part : batch) moved.call("append"_n, part.call("to"_n, device));
    return native::unpack<3>(moved);
}

// Logits (B, T, V) against targets (B, T), both flattened with view.
Obj batch_loss(const Obj& self, const Obj& raw_preds, const Obj& golden) {
    // view(-1, V) flattens batch and time into one axis, e.g. logits (2, 5, 100) become (10, 100)
    // and targets (2, 5) become (10,), the shapes the cross-entropy criterion takes; view needs
    // contiguous tensors.
    Obj flat = raw_preds.call("view"_n, -1, raw_preds.call("size"_n, -1));
    Obj targets = golden.call("view"_n, -1);
    // The criterion from __init__ ignores pad_id targets, so padded positions add nothing to the
    // mean.
    return self.attr("criterion"_n)(flat, targets);
}

// The epoch's metrics from the token-weighted loss sum.
Obj epoch_metrics(const Obj& torch, const Obj& dataloader, const Obj& running, const Obj& total) {
    // The mean loss per token over the epoch; with an empty loader total is still 0 and this
    // division raises ZeroDivisionError.
    Obj avg = running / total;
    // Converts to a per-character loss, e.g. 3.0 nats per token at 4 characters per token gives
    // 0.75, so ppl_token = e^3 ≈ 20.09 and ppl_char = e^0.75 ≈ 2.12.
    Obj avg_char = avg / dataloader.attr("dataset"_n).call("get_avg_chars_per_token"_n);
    Obj ppl_token = exp_tensor(torch, avg), ppl_char = exp_tensor(torch, avg_char);
    // item turns the 0-dimensional tensors into Python floats for logging.
    Obj perplexity_token = ppl_token.call("item"_n), perplexity_char = ppl_char.call("item"_n);
    return native::dict_of("ce_loss_token"_kw = avg, "ce_loss_char"_kw = avg_char,
                           "perplexity_token"_kw = perplexity_token, "perplexity_char"_kw = perplexity_char);
}

// tqdm(total=len(dataloader), ..., desc=desc)
Obj epoch_bar(const Obj& dataloader, const char* desc) {
    Obj tqdm = mod.global("tqdm"_n);
    return progress_bar(tqdm, native::len(dataloader), desc);
}

// ---------------------------------------------------------------- construction

void __init__(Obj self, Obj model, Obj tokenizer, Obj config, Obj run_name, Obj config_file, Obj device) {
    // The base initializer must run first: it sets self.config and self.tokenizer, which the next
    // lines read.
    st->super(st->cls, self).call("__init__"_n, model, tokenizer, config, run_name, config_file, device);
    Obj smoothing = self.attr("config"_n)["training"_n].call("get"_n, "label_smoothing"_n, 0.0);
    // The pad_id of the tokenizer becomes ignore_index, so padding never counts toward the loss or
    // its gradient.
    Obj criterion = mod.global("nn"_n).attr("CrossEntropyLoss"_n)(
        "ignore_index"_kw = self.attr("tokenizer"_n).attr("pad_id"_n), "label_smoothing"_kw = smoothing);
    self.set_attr("criterion"_n, criterion);
}

// The model on one batch: (attention dictionary, mean loss against the golden targets).
std::pair<Obj, Obj> model_loss(const Obj& self, const Obj& shifted, const Obj& golden, const Obj& lengths) {
    // The model takes target_lengths as a keyword and must return two values, logits and the
    // attention dictionary; the pair is returned swapped, attention first.
    auto [preds, weights] = native::unpack<2>(self.attr("model"_n)(shifted, "target_lengths"_kw = lengths));
    return {weights, batch_loss(self, preds, golden)};
}

// running += loss * tokens and total += tokens, tokens being the batch's length sum.
void add_tokens(Obj& running, Obj& total, const Obj& loss, const Obj& lengths) {
    // Weights each batch's mean loss by its token count, e.g. loss 2.0 over 100 tokens and 4.0
    // over 300 give (200 + 1200) / 400 = 3.5 rather than the batch mean 3.0.
    Obj tokens = lengths.call("sum"_n).call("item"_n);
    total = total + tokens;
    running = running + loss.call("item"_n) * tokens;
}

// ---------------------------------------------------------------- epochs

Obj _train_epoch(Obj self, Obj dataloader) {
    Obj torch = mod.global("torch"_n);
    self.attr("model"_n).call("train"_n);
    Obj bar = epoch_bar(dataloader, "[Training LM]");
    Obj running = native::obj(0.0), total_tokens = native::obj(0);
    // Clears gradients before the first backward so the first accumulation group starts from zero.
    self.attr("optimizer"_n).call("zero_grad"_n);

    Obj device = self.attr("device"_n);
    Obj float16 = torch.attr("float16"_n);
    Obj autocast = torch.attr("autocast"_n);
    Obj cuda = torch.attr("cuda"_n);
    // Keeps the attention of the last batch only; stays None when the loader yields nothing.
    Obj attn_weights = None, raw_loss = None;

    long long index = 0;
    for (Obj batch : dataloader) {
        auto [targets_shifted, targets_golden, lengths] = batch_on_device(batch, device);
        // The forward pass and loss run under float16 autocast; backward runs outside it.
        native::with(autocast("device_type"_kw = device, "dtype"_kw = float16), [&](Obj) {
            std::tie(attn_weights, raw_loss) = model_loss(self, targets_shifted, targets_golden, lengths);
        });
        // Token totals use the unscaled loss, so the reported metrics do not depend on the
        // accumulation count.
        add_tokens(running, total_tokens, raw_loss, lengths);

        // Dividing by k makes the gradients summed over k backward passes equal their mean, e.g. k
        // = 4 adds a quarter of each batch's gradient.
        Obj loss = raw_loss / accumulation_steps(self);
        // The scaler multiplies the loss before backward so float16 gradients do not underflow;
        // the gradients keep adding up in .grad until the next optimizer step.
        self.attr("scaler"_n).call("scale"_n, loss).call("backward"_n);
        // With k = 4 the optimizer steps after indices 3, 7, 11 and so on, i.e. after every fourth
        // batch.
        step_if_group_complete(self, torch, index);

        // A running average over the batches seen so far, shown live on the bar.
        Obj avg = running / total_tokens;
        Obj perplexity = exp_tensor(torch, avg);
        bar.call("set_postfix"_n, "ce_loss_token"_kw = native::format(avg, ".4f"),
                 "perplexity_token"_kw = native::format(perplexity, ".4f"), "acc_step"_kw = acc_step(self, index));
        bar.call("update"_n);

        // Nothing of this batch but the attention maps and the loss outlives it.
        targets_shifted = targets_golden = lengths = loss = Obj();
        cuda.call("empty_cache"_n);
        ++index;
    }

    // Uses len(dataloader), e.g. 10 batches with k = 4 leaves 10 % 4 = 2, so batches 8 and 9 get
    // one extra step; with 8 batches no step is added.
    step_trailing_group(self, torch, dataloader);

    Obj metrics = epoch_metrics(torch, dataloader, running, total_tokens);
    bar.call("close"_n);
    // Returns (metrics dict, attention dictionary of the last batch).
    return tup(metrics, attn_weights);
}

// The counterpart of _train_epoch without backward, accumulation or autocast: the forward runs in
// full precision under inference_mode with the model in eval mode.
Obj _validate_epoch(Obj self, Obj dataloader) {
    Obj torch = mod.global("torch"_n);
    self.attr("model"_n).call("eval"_n);
    Obj bar = epoch_bar(dataloader, "[Validating LM]");
    Obj running = native::obj(0.0), total_tokens = native::obj(0);

    Obj device = self.attr("device"_n);
    Obj inference_mode = torch.attr("inference_mode"_n);
    Obj cuda = torch.attr("cuda"_n);
    Obj attn_weights = None;

    for (Obj batch : dataloader) {
        auto [targets_shifted, targets_golden, lengths] = batch_on_device(batch, device);
        Obj loss = None;
        native::with(inference_mode(), [&](Obj) {
            std::tie(attn_weights, loss) = model_loss(self, targets_shifted, targets_golden, lengths);
        });
        // Weights losses by tokens exactly as in training, so train and validation losses compare
        // directly.
        add_tokens(running, total_tokens, loss, lengths);

        Obj avg = running / total_tokens;
        Obj perplexity = exp_tensor(torch, avg);
        bar.call("set_postfix"_n, "ce_loss_token"_kw = native::format(avg, ".4f"),
                 "perplexity_token"_kw = native::format(perplexity, ".4f"));
        bar.call("update"_n);

        // The same release of references before emptying the cache as in training.
        targets_shifted = targets_golden = lengths = loss = Obj();
        cuda.call("empty_cache"_n);
    }

    Obj metrics = epoch_metrics(torch, dataloader, running, total_tokens);
    bar.call("close"_n);
    return tup(metrics, attn_weights);
}

// ---------------------------------------------------------------- recording

// Heat map of the first sequence under the dictionary's first key. A dictionary
// without entries (every layer skipped by layer drop) draws nothing.
void save_first_map(const Obj& self, const Obj& attn, const Obj& epoch, const char* tag) {
    // The keys are listed so the first can be indexed; [0] below picks the first sequence of the
    // batch under that key.
    Obj keys = st->list(attn.call("keys"_n));
    if (native::len(keys) == 0) return;
    self.call("_save_attention_plot"_n, attn[keys[0]][0], epoch, tag);
}

// Runs `epochs` epochs from current_epoch, each one training, validating, generating, stepping a
// plateau scheduler, logging, plotting and checkpointing, in that order.
void train(Obj self, Obj train_dataloader, Obj val_dataloader, Obj epochs) {
    // Converts epochs to an int first, so a value to_int rejects fails before any check or epoch
    // runs.
    epochs = native::to_int(epochs, "epochs");
    if (self.attr("scheduler"_n).is_none()) throw py::value_error("Scheduler is not initialized, initialize it first!");
    if (self.attr("optimizer"_n).is_none()) throw py::value_error("Optimizer is not initialized, initialize it first!");

    // Reset on each call, so the first epoch of every call saves a best checkpoint whenever its
    // validation loss is below infinity, even when resuming.
    Obj best_val_loss = native::obj(std::numeric_limits<double>::infinity());
    // operator.index requires an integer-like current_epoch; e.g. current_epoch 3 and epochs 5 run
    // epochs 3 to 7.
    Obj start = st->index(self.attr("current_epoch"_n));
    Obj stop = start + epochs;
    for (Obj epoch = start; epoch < stop; epoch = epoch + 1) {
        auto [train_metrics, train_attn] = native::unpack<2>(self.call("_train_epoch"_n, train_dataloader));
        auto [val_metrics, val_attn] = native::unpack<2>(self.call("_validate_epoch"_n, val_dataloader));
        // Generation runs every epoch with the default configuration, on prompts drawn from the
        // validation loader.
        Obj gen_results = self.call("generate"_n, val_dataloader);

        Obj scheduler = self.attr("scheduler"_n);
        // A plateau scheduler steps once per epoch on the validation character loss; any other
        // scheduler was already stepped at each optimizer step.
        if (is_plateau(mod.global("torch"_n), scheduler)) scheduler.call("step"_n, val_metrics["ce_loss_char"_n]);

        self.call("_log_metrics"_n, native::dict_of("train"_kw = train_metrics, "val"_kw = val_metrics), epoch);

        save_first_map(self, train_attn, epoch, "train_self");
        save_first_map(self, val_attn, epoch, "val_self");

        // The suffix names the epoch, e.g. "val_epoch_3".
        self.call("_save_generated_text"_n, gen_results, str_cat("val_epoch_", epoch));
        // Written every epoch under the same file name, each time replacing the last.
        self.call("save_checkpoint"_n, "checkpoint-last-epoch-model.pth");

        Obj val_loss = val_metrics["ce_loss_char"_n];
        // The best model is chosen by character-level validation loss, the same metric the plateau
        // scheduler follows.
        if (val_loss < best_val_loss) {
            best_val_loss = val_loss;
            self.set_attr("best_metric"_n, val_loss);
            self.call("save_checkpoint"_n, "checkpoint-best-metric-model.pth");
        }
        // Incremented only after the checkpoints of the epoch are saved, so within the body the
        // attribute equals the loop's epoch.
        self.set_attr("current_epoch"_n, self.attr("current_epoch"_n) + 1);
    }
}

Obj evaluate(Obj self, Obj test_dataloader) {
    // The test pass reuses the validation epoch, so it reports the same metrics without changing
    // weights.
    auto [test_metrics, test_attn] = native::unpack_need_more<2>(self.call("_validate_epoch"_n, test_dataloader));
    self.call("_log_metrics"_n, native::dict_of("test"_kw = test_metrics), self.attr("current_epoch"_n));
    save_first_map(self, test_attn, self.attr("current_epoch"_n), "test_self");

    Obj generation_results = native::dict_of();
    Obj configs = self.call("_get_evaluation_generation_configs"_n);
    // Each named configuration runs on its own; one that fails is left out of generation_results
    // while the others still run.
    for (Obj pair : configs.call("items"_n)) {
        auto [name, config] = native::unpack<2>(pair);
        try {
            Obj results = self.call("generate"_n, test_dataloader, "generation_config"_kw = config);
            generation_results.set_item(name, results);
            Obj suffix = str_cat("test_epoch_", self.attr("current_epoch"_n), "_", name);
            self.call("_save_generated_text"_n, results, suffix);
        } catch (py::error_already_set& e) {
            // Only Exception subclasses are reported and skipped; other BaseException errors such
            // as KeyboardInterrupt propagate.
            if (!e.matches(PyExc_Exception)) throw;
            native::print(str_cat("Could not generate results for ", name, ": ", e.value()));
        }
    }
    return tup(test_metrics, generation_results);
}

// ---------------------------------------------------------------- generation

// The next-token scorer: the trainer's current model's last-position logits.
Obj score(Obj trainer, Obj x) { return trainer.attr("model"_n).call("score"_n, x); }

Obj generate(Obj self, Obj dataloader, Obj generation_config) {
    // Accepts None or a dict; anything else is rejected before any work.
    native::expect_optional<py::dict>(generation_config, "generation_config");
    Obj model = self.attr("model"_n);
    // The default uses 20-token prompts, while a dict without prompt_length falls back to 10
    // below.
    if (generation_config.is_none())
        generation_config =
            native::dict_of("num_samples"_kw = 10, "prompt_length"_kw = 20, "seed"_kw = 62049,
                            "max_length"_kw = model.attr("max_len"_n), "temperature"_kw = 1.0, "beam_width"_kw = 1,
                            "repeat_penalty"_kw = 1.0, "top_k"_kw = 0, "top_p"_kw = 0.0);
    // Every setting is read with a fallback, so a partial dict works; several keys are read again
    // in each branch with the same fallbacks.
    auto get = [&](auto key, auto fallback) { return generation_config.call("get"_n, key, fallback); };

    Obj tokenizer = self.attr("tokenizer"_n), device = self.attr("device"_n);
    // Binding makes scorer(x) call score(self, x), which reads self.model at each call, so the
    // current model is scored.
    Obj scorer = st->method_type(st->score_fn, self);
    // max_length always comes from the model's max_len; a max_length key in the config is never
    // read.
    Obj generator = mod.global("SequenceGenerator"_n)("score_fn"_kw = scorer, "tokenizer"_kw = tokenizer,
                                                      "max_length"_kw = self.attr("model"_n).attr("max_len"_n),
                                                      "device"_kw = device);

    Obj num_samples = get("num_samples"_n, 10), prompt_length = get("prompt_length"_n, 10), seed = get("seed"_n, 62049);
    auto [sampled, originals] =
        native::unpack_need_more<2>(dataloader.attr("dataset"_n)
                                        .call("sample_prompts"_n, "num_samples"_kw = num_samples,
                                              "prompt_length"_kw = prompt_length, "seed"_kw = seed));
    // Only the prompts move to the device; the originals are used only as token lists below.
    Obj prompts = sampled.call("to"_n, device);
    // Generation leaves the model in eval mode; _train_epoch switches it back to train mode when
    // it starts.
    self.attr("model"_n).call("eval"_n);

    Obj seqs, scores;
    native::with(mod.global("torch"_n).attr("inference_mode"_n)(), [&](Obj) {
        // Sampling wins over beam search, e.g. {"beam_width": 10, "top_k": 10} samples and ignores
        // the beam width; {"top_p": 0.9} alone samples with top_k 0.
        if (get("top_k"_n, 0) > 0 || get("top_p"_n, 0) > 0) {
            native::print("Generating with sampling...");
            Obj temperature = get("temperature"_n, 1.0), top_k = get("top_k"_n, 0), top_p = get("top_p"_n, 1.0);
            auto [s, sc] = native::unpack_need_more<2>(generator.call(
                "generate_sample"_n, prompts, "temperature"_kw = temperature, "top_k"_kw = top_k, "top_p"_kw = top_p));
            seqs = s;
            scores = sc;
        } else if (get("beam_width"_n, 1) > 1) {
            native::print("Generating with beam search...");
            Obj beam_width = get("beam_width"_n, 1), temperature = get("temperature"_n, 1.0),
                repeat_penalty = get("repeat_penalty"_n, 1.0);
            auto [s, sc] = native::unpack_need_more<2>(
                generator.call("generate_beam"_n, prompts, "beam_width"_kw = beam_width, "temperature"_kw = temperature,
                               "repeat_penalty"_kw = repeat_penalty));
            // Taking slot 0 of the beam axis turns (n, beam, length) into (n, length) and the
            // scores into (n,), the shapes the other two branches return.
            seqs = s[tup(sl(), 0, sl())];  // the best beam
            scores = sc[tup(sl(), 0)];
        } else {
            native::print("Generating with greedy search...");
            Obj temperature = get("temperature"_n, 1.0), repeat_penalty = get("repeat_penalty"_n, 1.0);
            auto [s, sc] = native::unpack_need_more<2>(generator.call(
                "generate_greedy"_n, prompts, "temperature"_kw = temperature, "repeat_penalty"_kw = repeat_penalty));
            seqs = s;
            scores = sc;
        }
    });

    Obj trimmed = generator.call("post_process_sequence"_n, seqs, tokenizer);

    Obj results = native::list_of();
    // zip stops at its shortest input, so there is one record per row that all four share.
    for (Obj row : st->zip(prompts, trimmed, scores, originals)) {
        auto [prompt, generated, row_score, original] = native::unpack<4>(row);
        Obj prompt_tokens = prompt.call("tolist"_n);
        // Slicing from the prompt length keeps only the continuation, e.g. with a 10-token prompt,
        // tokens 10 onward of both the original and the generated sequence.
        Obj from_p = sl(native::len(prompt_tokens), None);
        Obj original_tokens = original[from_p].call("tolist"_n);
        Obj generated_tokens = generated[from_p].call("tolist"_n);
        Obj record = native::dict_of();
        record.set_item("prompt"_n, tokenizer.call("decode"_n, prompt_tokens));
        record.set_item("original"_n, tokenizer.call("decode"_n, original_tokens));
        record.set_item("generated"_n, tokenizer.call("decode"_n, generated_tokens));
        // item turns the tensor score into a plain float.
        record.set_item("score"_n, row_score.call("item"_n));
        results.call("append"_n, record);
    }
    return results;
}

// Builds the three named configurations that evaluate runs, each with 50 prompts of 10 tokens and
// the same seed.
Obj _get_evaluation_generation_configs(Obj self) {
    Obj max_length = self.attr("model"_n).attr("max_len"_n);
    auto search = [&](double temperature, int beam_width, double repeat_penalty, int top_k, double top_p) {
        return native::dict_of("num_samples"_kw = 50, "prompt_length"_kw = 10, "seed"_kw = 62049,
                               "max_length"_kw = max_length, "temperature"_kw = temperature,
                               "beam_width"_kw = beam_width, "repeat_penalty"_kw = repeat_penalty, "top_k"_kw = top_k,
                               "top_p"_kw = top_p);
    };
    // Beam search uses 10 beams and repeat penalty 1.2; sampling uses top_k 10 with top_p 0.95;
    // max_length is included in each but generate ignores it.
    return native::dict_of("greedy"_kw = search(1.0, 1, 1.0, 0, 0.0), "beam"_kw = search(1.0, 10, 1.2, 0, 0.0),
                           "sample"_kw = search(1.0, 1, 1.0, 10, 0.95));
}

}  // namespace

// Sets the module globals that the methods look up by name at call time; mod.init must come first
// because every later step writes into mod.
PYBIND11_MODULE(language_training, m) {
    mod.init(m);
    native::import_from(mod, ".training_core", {"BaseTrainer"});
    mod.set("torch", native::import("torch"));
    mod.set("nn", native::import("torch.nn"));
    native::import_from(mod, "tqdm", {"tqdm"});
    native::import_from(mod, "typing", {"Dict", "Tuple", "Any", "Optional", "List"});
    native::import_from(mod, "..utils", {"create_scheduler"});
    native::import_from(mod, "..decoding.token_search", {"SequenceGenerator"});

    Obj builtins = native::import("builtins");
    // cls starts as None because the class does not exist yet; it is filled in below, before any
    // method can be called.
    st = new State{None,
                   builtins.attr("super"_n),
                   builtins.attr("list"_n),
                   builtins.attr("zip"_n),
                   native::import("operator").attr("index"_n),
                   native::import("types").attr("MethodType"_n),
                   native::make_function(mod.name, "_score", {"trainer", "x"}, native::bind(score, 2))};

    const char* train_epoch_doc =
        "\n        Train for one epoch.\n\n        Args:\n            dataloader: DataLoader for training data\n"
        "        Returns:\n            Tuple[Dict[str, float], Dict[str, torch.Tensor]]: Training metrics and "
        "attention weights\n        ";
    // Builds LMTrainer with BaseTrainer as its base and keeps the class for the super() call in
    // __init__.
    st->cls =
        native::ClassBuilder(
            mod, "LMTrainer", py::make_tuple(mod.global("BaseTrainer"_n)),
            "\n    Language Model Trainer class that handles the training, validation, and generation loops.\n\n"
            "    The configuration dict needs a 'training' and a 'data' section (KeyError without one).\n"
            "    Keys read:\n"
            "        training.label_smoothing: the loss's label smoothing (default 0.0), read at construction;\n"
            "            the loss ignores the tokenizer's pad_id.\n"
            "        training.gradient_accumulation_steps: batches per optimizer step, required, read at\n"
            "            every training batch.\n"
            "        training.use_wandb (default False), and with it training.wandb_project and\n"
            "            training.wandb_run_id: the tracking run (BaseTrainer).\n"
            "        data.batch_size (default 8): the batch of the model summary (BaseTrainer).\n"
            "    The optimizer and the scheduler are not built from it: assign trainer.optimizer and\n"
            "    trainer.scheduler before train(). generate(dataloader, generation_config=None) continues\n"
            "    prompts drawn from the loader's dataset; see its docstring.\n    ")
            .def("__init__",
                 {"self", "model", "tokenizer", "config", "run_name", "config_file", Param("device").none()}, __init__)
            .def("_train_epoch", {"self", "dataloader"}, _train_epoch,
                 native::Doc(train_epoch_doc, py::str("Tuple[Dict[str, float], Dict[str, torch.Tensor]]")))
            .def("_validate_epoch", {"self", "dataloader"}, _validate_epoch,
                 "\n        Validate for one epoch.\n        ")
            .def("train", {"self", "train_dataloader", "val_dataloader", Param("epochs").annot("int")}, train,
                 "\n        Full training loop for language model training.\n        ")
            .def("evaluate", {"self", "test_dataloader"}, evaluate,
                 "\n        Evaluate the model on the test set.\n        ")
            .def("generate",
                 {"self", "dataloader", Param("generation_config").none().annot("Optional[Dict[str, Any]]")}, generate,
                 native::Doc(
                     "\n        Evaluate the model by generating sequences from prompts.\n\n"
                     "        dataloader: anything whose dataset has sample_prompts(num_samples=, prompt_length=,\n"
                     "        seed=) giving (prompts (n, prompt_length) int64, a list of the n full sequences), as a\n"
                     "        loader over an LMDataset does.\n"
                     "        generation_config: None (greedy search over 10 prompts of 20 tokens, seed 62049), or\n"
                     "        exactly a dict; a missing key takes the default in brackets:\n"
                     "            num_samples (10), prompt_length (10), seed (62049): passed to sample_prompts;\n"
                     "            top_k (0), top_p: sampling when top_k > 0 or top_p > 0 (top_p 1.0 if missing);\n"
                     "            beam_width (1): otherwise beam search when above 1, the best beam kept;\n"
                     "            otherwise greedy search;\n"
                     "            temperature (1.0) for every search, repeat_penalty (1.0) for greedy and beam.\n"
                     "        A max_length key is not read: sequences grow up to the model's max_len.\n\n"
                     "        Returns one dict per prompt: 'prompt', 'original' and 'generated', decoded texts (the\n"
                     "        last two after the prompt), and 'score', the float sum of the log-probabilities of\n"
                     "        the generated tokens.\n        ",
                     py::str("List[Dict[str, Any]]")))
            .def("_get_evaluation_generation_configs", {"self"}, _get_evaluation_generation_configs,
                 native::Doc("\n        Get a list of generation configurations for evaluation.\n        ",
                             py::str("Dict[str, Dict[str, Any]]")))
            .finish();
}
