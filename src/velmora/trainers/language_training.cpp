// velmora.trainers.language_training: LMTrainer, the trainer of decoder-only
// language models: next-token training with token- and character-level
// perplexity, validation, and evaluation by prompted text generation.
//
// Library names (torch, tqdm, SequenceGenerator) are read from the module
// namespace when a method runs, as a Python module's globals are.
#include <string>
#include <tuple>
#include <utility>

#include "epoch_steps.hpp"
#include "native/native.hpp"

namespace py = pybind11;
using native::Args;
using native::item;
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
    py::object cls;       // LMTrainer, for super()
    py::object super;     // builtins.super
    py::object score_fn;  // _score(trainer, x), bound to a trainer per generation
    py::object inf;       // float("inf")
};
State* st;

py::object G(PyObject* name) { return mod.global(name); }
py::int_ length_of(py::handle obj) { return py::int_(py::len(obj)); }

// The batch's items moved to the device, unpacked as (shifted, golden, lengths).
std::array<native::Obj, 3> batch_on_device(py::handle batch, py::handle device) {
    py::list moved;
    for (py::handle part : batch) moved.append(native::call_method(part, NATIVE_STR("to"), device));
    return native::unpack<3>(moved);
}

// Logits (B, T, V) against targets (B, T), both flattened with view.
py::object batch_loss(py::handle self, py::handle raw_preds, py::handle golden) {
    py::object vocab = native::call_method(raw_preds, NATIVE_STR("size"), py::int_(-1));
    py::object flat = native::call_method(raw_preds, NATIVE_STR("view"), py::int_(-1), vocab);
    py::object targets = native::call_method(golden, NATIVE_STR("view"), py::int_(-1));
    return native::call(native::getattr(self, NATIVE_STR("criterion")), flat, targets);
}

// The epoch's metrics from the token-weighted loss sum.
py::dict epoch_metrics(py::handle torch, py::handle dataloader, py::handle running, py::handle total) {
    py::object avg = native::truediv(running, total);
    py::object avg_char = native::truediv(avg, native::call_method(native::getattr(dataloader, NATIVE_STR("dataset")),
                                                                   NATIVE_STR("get_avg_chars_per_token")));
    py::object ppl_token = exp_tensor(torch, avg);
    py::object ppl_char = exp_tensor(torch, avg_char);
    py::dict metrics;
    metrics["ce_loss_token"] = avg;
    metrics["ce_loss_char"] = avg_char;
    metrics["perplexity_token"] = native::call_method(ppl_token, NATIVE_STR("item"));
    metrics["perplexity_char"] = native::call_method(ppl_char, NATIVE_STR("item"));
    return metrics;
}

// Iterates a loader, calling body(batch, index) for each batch.
template <class F>
void for_each_batch(py::handle dataloader, F&& body) {
    py::object it = native::steal(PyObject_GetIter(dataloader.ptr()));
    for (long long i = 0;; ++i) {
        PyObject* next = PyIter_Next(it.ptr());
        if (!next) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return;
        }
        body(py::reinterpret_steal<py::object>(next), i);
    }
}

// ---------------------------------------------------------------- construction

py::object __init__(const Args& a) {
    py::handle self = a[0];
    py::object parent = native::call(st->super, st->cls, self);
    native::call_method(parent, NATIVE_STR("__init__"), a[1], a[2], a[3], a[4], a[5], a[6]);
    py::object training = item(native::getattr(self, NATIVE_STR("config")), "training");
    py::object smoothing = native::get(training, py::str("label_smoothing"), py::float_(0.0));
    py::object criterion =
        native::call(native::getattr(G(NATIVE_STR("nn")), NATIVE_STR("CrossEntropyLoss")),
                     kw(NATIVE_STR("ignore_index"),
                        native::getattr(native::getattr(self, NATIVE_STR("tokenizer")), NATIVE_STR("pad_id"))),
                     kw(NATIVE_STR("label_smoothing"), smoothing));
    native::setattr(self, NATIVE_STR("criterion"), criterion);
    return py::none();
}

// The model on one batch: (attention dictionary, mean loss against the golden targets).
std::pair<py::object, py::object> model_loss(py::handle self, py::handle shifted, py::handle golden,
                                             py::handle lengths) {
    py::object out =
        native::call(native::getattr(self, NATIVE_STR("model")), shifted, kw(NATIVE_STR("target_lengths"), lengths));
    auto [preds, weights] = native::unpack<2>(out);
    return {weights, batch_loss(self, preds, golden)};
}

// running += loss * tokens and total += tokens, tokens being the batch's length sum.
void add_tokens(py::object& running, py::object& total, py::handle loss, py::handle lengths) {
    py::object tokens = native::call_method(native::call_method(lengths, NATIVE_STR("sum")), NATIVE_STR("item"));
    total = native::add(total, tokens);
    running = native::add(running, native::mul(native::call_method(loss, NATIVE_STR("item")), tokens));
}

// ---------------------------------------------------------------- epochs

py::object _train_epoch(const Args& a) {
    py::handle self = a[0], dataloader = a[1];
    py::object torch = G(NATIVE_STR("torch"));
    native::call_method(native::getattr(self, NATIVE_STR("model")), NATIVE_STR("train"));
    py::object bar = progress_bar(G(NATIVE_STR("tqdm")), length_of(dataloader), py::str("[Training LM]"));
    py::object running = py::float_(0.0);
    py::object total_tokens = py::int_(0);
    native::call_method(native::getattr(self, NATIVE_STR("optimizer")), NATIVE_STR("zero_grad"));

    py::object device = native::getattr(self, NATIVE_STR("device"));
    py::object float16 = native::getattr(torch, NATIVE_STR("float16"));
    py::object autocast = native::getattr(torch, NATIVE_STR("autocast"));
    py::object cuda = native::getattr(torch, NATIVE_STR("cuda"));
    py::object attn_weights, raw_loss;

    for_each_batch(dataloader, [&](py::object batch, long long index) {
        auto [targets_shifted, targets_golden, lengths] = batch_on_device(batch, device);
        native::with(native::call(autocast, kw(NATIVE_STR("device_type"), device), kw(NATIVE_STR("dtype"), float16)),
                     [&](py::object) {
                         std::tie(attn_weights, raw_loss) = model_loss(self, targets_shifted, targets_golden, lengths);
                     });
        add_tokens(running, total_tokens, raw_loss, lengths);

        py::object loss = native::truediv(raw_loss, accumulation_steps(self));
        native::call_method(native::call_method(native::getattr(self, NATIVE_STR("scaler")), NATIVE_STR("scale"), loss),
                            NATIVE_STR("backward"));
        step_if_group_complete(self, torch, index);

        py::object avg = native::truediv(running, total_tokens);
        py::object perplexity = exp_tensor(torch, avg);
        native::call_method(bar, NATIVE_STR("set_postfix"), kw(NATIVE_STR("ce_loss_token"), native::format(avg, ".4f")),
                            kw(NATIVE_STR("perplexity_token"), native::format(perplexity, ".4f")),
                            kw(NATIVE_STR("acc_step"), acc_step(self, index)));
        native::call_method(bar, NATIVE_STR("update"));

        // Nothing of this batch but the attention maps and the loss outlives it.
        targets_shifted = py::object();
        targets_golden = py::object();
        lengths = py::object();
        loss = py::object();
        native::call_method(cuda, NATIVE_STR("empty_cache"));
    });

    step_trailing_group(self, torch, dataloader);

    py::dict metrics = epoch_metrics(torch, dataloader, running, total_tokens);
    native::call_method(bar, NATIVE_STR("close"));
    return py::make_tuple(metrics, attn_weights ? attn_weights : py::none());
}

py::object _validate_epoch(const Args& a) {
    py::handle self = a[0], dataloader = a[1];
    py::object torch = G(NATIVE_STR("torch"));
    native::call_method(native::getattr(self, NATIVE_STR("model")), NATIVE_STR("eval"));
    py::object bar = progress_bar(G(NATIVE_STR("tqdm")), length_of(dataloader), py::str("[Validating LM]"));
    py::object running = py::float_(0.0);
    py::object total_tokens = py::int_(0);

    py::object device = native::getattr(self, NATIVE_STR("device"));
    py::object inference_mode = native::getattr(torch, NATIVE_STR("inference_mode"));
    py::object cuda = native::getattr(torch, NATIVE_STR("cuda"));
    py::object attn_weights;

    for_each_batch(dataloader, [&](py::object batch, long long) {
        auto [targets_shifted, targets_golden, lengths] = batch_on_device(batch, device);
        py::object loss;
        native::with(native::call(inference_mode), [&](py::object) {
            std::tie(attn_weights, loss) = model_loss(self, targets_shifted, targets_golden, lengths);
        });
        add_tokens(running, total_tokens, loss, lengths);

        py::object avg = native::truediv(running, total_tokens);
        py::object perplexity = exp_tensor(torch, avg);
        native::call_method(bar, NATIVE_STR("set_postfix"), kw(NATIVE_STR("ce_loss_token"), native::format(avg, ".4f")),
                            kw(NATIVE_STR("perplexity_token"), native::format(perplexity, ".4f")));
        native::call_method(bar, NATIVE_STR("update"));

        targets_shifted = py::object();
        targets_golden = py::object();
        lengths = py::object();
        loss = py::object();
        native::call_method(cuda, NATIVE_STR("empty_cache"));
    });

    py::dict metrics = epoch_metrics(torch, dataloader, running, total_tokens);
    native::call_method(bar, NATIVE_STR("close"));
    return py::make_tuple(metrics, attn_weights ? attn_weights : py::none());
}

// ---------------------------------------------------------------- recording

// Heat map of the first sequence under the dictionary's first key. A dictionary
// without entries (every layer skipped by layer drop) draws nothing.
void save_first_map(py::handle self, py::handle attn, py::handle epoch, const char* tag) {
    py::list keys = py::list(native::call_method(attn, NATIVE_STR("keys")));
    if (py::len(keys) == 0) return;
    py::object weights = item(item(attn, keys[0]), py::int_(0));
    native::call_method(self, NATIVE_STR("_save_attention_plot"), weights, epoch, py::str(tag));
}

py::object train(const Args& a) {
    py::handle self = a[0], train_dataloader = a[1], val_dataloader = a[2];
    py::int_ epochs = native::to_int(a[3], "epochs");
    if (native::getattr(self, NATIVE_STR("scheduler")).is_none())
        throw py::value_error("Scheduler is not initialized, initialize it first!");
    if (native::getattr(self, NATIVE_STR("optimizer")).is_none())
        throw py::value_error("Optimizer is not initialized, initialize it first!");

    py::object best_val_loss = st->inf;
    py::object start = native::steal(PyNumber_Index(native::getattr(self, NATIVE_STR("current_epoch")).ptr()));
    py::object stop = native::add(start, epochs);
    py::object plateau_name = py::str("ce_loss_char");
    for (py::object epoch = start; native::compare(epoch, stop, Py_LT); epoch = native::add(epoch, py::int_(1))) {
        auto [train_metrics, train_attn] =
            native::unpack<2>(native::call_method(self, NATIVE_STR("_train_epoch"), train_dataloader));
        auto [val_metrics, val_attn] =
            native::unpack<2>(native::call_method(self, NATIVE_STR("_validate_epoch"), val_dataloader));
        py::object gen_results = native::call_method(self, NATIVE_STR("generate"), val_dataloader);

        py::object scheduler = native::getattr(self, NATIVE_STR("scheduler"));
        py::object plateau = native::getattr(
            native::getattr(native::getattr(G(NATIVE_STR("torch")), NATIVE_STR("optim")), NATIVE_STR("lr_scheduler")),
            NATIVE_STR("ReduceLROnPlateau"));
        if (native::isinstance(scheduler, plateau))
            native::call_method(scheduler, NATIVE_STR("step"), item(val_metrics, plateau_name));

        py::dict metrics;
        metrics["train"] = train_metrics;
        metrics["val"] = val_metrics;
        native::call_method(self, NATIVE_STR("_log_metrics"), metrics, epoch);

        save_first_map(self, train_attn, epoch, "train_self");
        save_first_map(self, val_attn, epoch, "val_self");

        native::call_method(self, NATIVE_STR("_save_generated_text"), gen_results, str_cat("val_epoch_", epoch));
        native::call_method(self, NATIVE_STR("save_checkpoint"), py::str("checkpoint-last-epoch-model.pth"));

        py::object val_loss = item(val_metrics, plateau_name);
        if (native::compare(val_loss, best_val_loss, Py_LT)) {
            best_val_loss = val_loss;
            native::setattr(self, NATIVE_STR("best_metric"), val_loss);
            native::call_method(self, NATIVE_STR("save_checkpoint"), py::str("checkpoint-best-metric-model.pth"));
        }
        native::setattr(self, NATIVE_STR("current_epoch"),
                        native::add(native::getattr(self, NATIVE_STR("current_epoch")), py::int_(1)));
    }
    return py::none();
}

py::object evaluate(const Args& a) {
    py::handle self = a[0], test_dataloader = a[1];
    auto [test_metrics, test_attn] =
        native::unpack_need_more<2>(native::call_method(self, NATIVE_STR("_validate_epoch"), test_dataloader));
    py::dict record;
    record["test"] = test_metrics;
    native::call_method(self, NATIVE_STR("_log_metrics"), record, native::getattr(self, NATIVE_STR("current_epoch")));
    save_first_map(self, test_attn, native::getattr(self, NATIVE_STR("current_epoch")), "test_self");

    py::dict generation_results;
    py::object configs = native::call_method(self, NATIVE_STR("_get_evaluation_generation_configs"));
    for (py::handle pair : native::call_method(configs, NATIVE_STR("items"))) {
        auto [name, config] = native::unpack<2>(pair);
        try {
            py::object results = native::call_method(self, NATIVE_STR("generate"), test_dataloader,
                                                     kw(NATIVE_STR("generation_config"), config));
            native::setitem(generation_results, name, results);
            py::str suffix = str_cat("test_epoch_", native::getattr(self, NATIVE_STR("current_epoch")), "_", name);
            native::call_method(self, NATIVE_STR("_save_generated_text"), results, suffix);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            native::print(str_cat("Could not generate results for ", name, ": ", e.value()));
        }
    }
    return py::make_tuple(test_metrics, generation_results);
}

// ---------------------------------------------------------------- generation

// The next-token scorer: the trainer's current model's last-position logits.
py::object score(const Args& a) {
    return native::call_method(native::getattr(a[0], NATIVE_STR("model")), NATIVE_STR("score"), a[1]);
}

py::object generate(const Args& a) {
    py::handle self = a[0], dataloader = a[1];
    py::object generation_config = native::expect_optional<py::dict>(a[2], "generation_config");
    py::object model = native::getattr(self, NATIVE_STR("model"));
    if (generation_config.is_none()) {
        py::dict defaults;
        defaults["num_samples"] = 10;
        defaults["prompt_length"] = 20;
        defaults["seed"] = 62049;
        defaults["max_length"] = native::getattr(model, NATIVE_STR("max_len"));
        defaults["temperature"] = 1.0;
        defaults["beam_width"] = 1;
        defaults["repeat_penalty"] = 1.0;
        defaults["top_k"] = 0;
        defaults["top_p"] = 0.0;
        generation_config = defaults;
    }
    auto get = [&](const char* key, py::object fallback) {
        return native::get(generation_config, py::str(key), fallback);
    };

    py::object tokenizer = native::getattr(self, NATIVE_STR("tokenizer"));
    py::object device = native::getattr(self, NATIVE_STR("device"));
    py::object scorer = native::steal(PyMethod_New(st->score_fn.ptr(), self.ptr()));
    py::object generator = native::call(
        G(NATIVE_STR("SequenceGenerator")), kw(NATIVE_STR("score_fn"), scorer), kw(NATIVE_STR("tokenizer"), tokenizer),
        kw(NATIVE_STR("max_length"),
           native::getattr(native::getattr(self, NATIVE_STR("model")), NATIVE_STR("max_len"))),
        kw(NATIVE_STR("device"), device));

    py::object num_samples = get("num_samples", py::int_(10));
    py::object prompt_length = get("prompt_length", py::int_(10));
    py::object seed = get("seed", py::int_(62049));
    auto [sampled, originals] = native::unpack_need_more<2>(
        native::call_method(native::getattr(dataloader, NATIVE_STR("dataset")), NATIVE_STR("sample_prompts"),
                            kw(NATIVE_STR("num_samples"), num_samples), kw(NATIVE_STR("prompt_length"), prompt_length),
                            kw(NATIVE_STR("seed"), seed)));
    py::object prompts = native::call_method(sampled, NATIVE_STR("to"), device);
    native::call_method(native::getattr(self, NATIVE_STR("model")), NATIVE_STR("eval"));

    py::object seqs, scores;
    py::object torch = G(NATIVE_STR("torch"));
    native::with(native::call(native::getattr(torch, NATIVE_STR("inference_mode"))), [&](py::object) {
        py::object result;
        const py::object zero = py::int_(0), one = py::int_(1);
        if (native::compare(get("top_k", zero), zero, Py_GT) || native::compare(get("top_p", zero), zero, Py_GT)) {
            native::print(py::str("Generating with sampling..."));
            py::object temperature = get("temperature", py::float_(1.0));
            py::object top_k = get("top_k", zero);
            py::object top_p = get("top_p", py::float_(1.0));
            result = native::call_method(generator, NATIVE_STR("generate_sample"), prompts,
                                         kw(NATIVE_STR("temperature"), temperature), kw(NATIVE_STR("top_k"), top_k),
                                         kw(NATIVE_STR("top_p"), top_p));
            auto [s, sc] = native::unpack_need_more<2>(result);
            seqs = s;
            scores = sc;
        } else if (native::compare(get("beam_width", one), one, Py_GT)) {
            native::print(py::str("Generating with beam search..."));
            py::object beam_width = get("beam_width", one);
            py::object temperature = get("temperature", py::float_(1.0));
            py::object repeat_penalty = get("repeat_penalty", py::float_(1.0));
            result = native::call_method(
                generator, NATIVE_STR("generate_beam"), prompts, kw(NATIVE_STR("beam_width"), beam_width),
                kw(NATIVE_STR("temperature"), temperature), kw(NATIVE_STR("repeat_penalty"), repeat_penalty));
            auto [s, sc] = native::unpack_need_more<2>(result);
            py::object all = native::slice(py::handle(), py::handle());
            seqs = item(s, py::make_tuple(all, zero, all));  // the best beam
            scores = item(sc, py::make_tuple(all, zero));
        } else {
            native::print(py::str("Generating with greedy search..."));
            py::object temperature = get("temperature", py::float_(1.0));
            py::object repeat_penalty = get("repeat_penalty", py::float_(1.0));
            result = native::call_method(generator, NATIVE_STR("generate_greedy"), prompts,
                                         kw(NATIVE_STR("temperature"), temperature),
                                         kw(NATIVE_STR("repeat_penalty"), repeat_penalty));
            auto [s, sc] = native::unpack_need_more<2>(result);
            seqs = s;
            scores = sc;
        }
    });

    py::object trimmed = native::call_method(generator, NATIVE_STR("post_process_sequence"), seqs, tokenizer);

    py::list results;
    py::object its[4] = {native::steal(PyObject_GetIter(prompts.ptr())), native::steal(PyObject_GetIter(trimmed.ptr())),
                         native::steal(PyObject_GetIter(scores.ptr())),
                         native::steal(PyObject_GetIter(originals.ptr()))};
    for (;;) {
        py::object row[4];
        for (int j = 0; j < 4; ++j) {
            PyObject* next = PyIter_Next(its[j].ptr());
            if (!next) {
                if (PyErr_Occurred()) throw py::error_already_set();
                return std::move(results);  // the shortest ran out
            }
            row[j] = py::reinterpret_steal<py::object>(next);
        }
        py::object prompt_tokens = native::call_method(row[0], NATIVE_STR("tolist"));
        py::object from_p = native::slice(length_of(prompt_tokens), py::handle());
        py::object original_tokens = native::call_method(item(row[3], from_p), NATIVE_STR("tolist"));
        py::object generated_tokens = native::call_method(item(row[1], from_p), NATIVE_STR("tolist"));
        py::dict record;
        record["prompt"] = native::call_method(tokenizer, NATIVE_STR("decode"), prompt_tokens);
        record["original"] = native::call_method(tokenizer, NATIVE_STR("decode"), original_tokens);
        record["generated"] = native::call_method(tokenizer, NATIVE_STR("decode"), generated_tokens);
        record["score"] = native::call_method(row[2], NATIVE_STR("item"));
        results.append(record);
    }
}

py::object _get_evaluation_generation_configs(const Args& a) {
    py::dict common;
    common["num_samples"] = 50;
    common["prompt_length"] = 10;
    common["seed"] = 62049;
    common["max_length"] = native::getattr(native::getattr(a[0], NATIVE_STR("model")), NATIVE_STR("max_len"));

    struct Search {
        const char* name;
        double temperature;
        int beam_width;
        double repeat_penalty;
        int top_k;
        double top_p;
    };
    const Search searches[] = {
        {"greedy", 1.0, 1, 1.0, 0, 0.0}, {"beam", 1.0, 10, 1.2, 0, 0.0}, {"sample", 1.0, 1, 1.0, 10, 0.95}};
    py::dict configs;
    for (const Search& s : searches) {
        py::dict config = native::steal(PyDict_Copy(common.ptr()));
        config["temperature"] = s.temperature;
        config["beam_width"] = s.beam_width;
        config["repeat_penalty"] = s.repeat_penalty;
        config["top_k"] = s.top_k;
        config["top_p"] = s.top_p;
        configs[s.name] = config;
    }
    return std::move(configs);
}

}  // namespace

PYBIND11_MODULE(language_training, m) {
    mod.init(m);
    native::import_from(mod, ".training_core", {"BaseTrainer"});
    py::object base = m.attr("BaseTrainer");
    m.attr("torch") = py::module_::import("torch");
    m.attr("nn") = py::module_::import("torch.nn");
    native::import_from(mod, "tqdm", {"tqdm"});
    native::import_from(mod, "typing", {"Dict", "Tuple", "Any", "Optional", "List"});
    native::import_from(mod, "..utils", {"create_scheduler"});
    native::import_from(mod, "..decoding.token_search", {"SequenceGenerator"});

    py::module_ builtins = py::module_::import("builtins");
    st = new State{py::none(), builtins.attr("super"),
                   native::make_function(mod.name, "_score", {"trainer", "x"}, score), py::float_(Py_HUGE_VAL)};

    const char* train_epoch_doc =
        "\n        Train for one epoch.\n\n        Args:\n            dataloader: DataLoader for training data\n"
        "        Returns:\n            Tuple[Dict[str, float], Dict[str, torch.Tensor]]: Training metrics and "
        "attention weights\n        ";
    st->cls =
        native::ClassBuilder(mod, "LMTrainer", py::make_tuple(base),
                             "\n    Language Model Trainer class that handles the training, validation, and generation "
                             "loops.\n    ")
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
                 native::Doc("\n        Evaluate the model by generating sequences from prompts.\n        ",
                             py::str("List[Dict[str, Any]]")))
            .def("_get_evaluation_generation_configs", {"self"}, _get_evaluation_generation_configs,
                 native::Doc("\n        Get a list of generation configurations for evaluation.\n        ",
                             py::str("Dict[str, Dict[str, Any]]")))
            .finish();
}
