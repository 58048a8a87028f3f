// velmora.trainers.training_core: BaseTrainer, the abstract base of the
// trainers: device, experiment directory and model summary, tracking run,
// metric history and report, attention heat maps, generated-text files and
// checkpoints.
//
// Every library name (torch, wandb, plt, sns, json, os, shutil, summary, the
// model classes) is read from the module namespace when a method runs, as a
// Python module's globals are, so it can be replaced after import.
#include "native/native.hpp"

namespace py = pybind11;
using native::Args;
using native::kw;
using native::Param;
using native::str_cat;

namespace {

native::Module mod;

py::object G(PyObject* name) { return mod.global(name); }

// Runs body(); an Exception (not a BaseException such as KeyboardInterrupt)
// becomes "<warning><text of the exception>" on standard output and false.
template <class F>
bool attempt(const char* warning, F&& body) {
    try {
        body();
        return true;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        native::print(str_cat(warning, e.value()));
        return false;
    }
}

// self.optimizer.param_groups[0]["lr"], read afresh at each use.
py::object current_lr(py::handle self) {
    py::object groups = native::getattr(native::getattr(self, NATIVE_STR("optimizer")), NATIVE_STR("param_groups"));
    return native::item(native::item(groups, py::int_(0)), NATIVE_STR("lr"));
}

py::object open_text(py::handle path) {
    return native::call(G(NATIVE_STR("open")), path, py::str("w"), kw(NATIVE_STR("encoding"), py::str("utf-8")));
}

// ---------------------------------------------------------------- construction

py::object __init__(const Args& a) {
    py::handle self = a[0], model = a[1], tokenizer = a[2];
    py::dict config = native::expect<py::dict>(a[3], "config");
    py::str run_name = native::expect<py::str>(a[4], "run_name");
    py::str config_file = native::expect<py::str>(a[5], "config_file");
    py::object device = native::expect_optional<py::str>(a[6], "device");

    py::object torch = G(NATIVE_STR("torch"));
    if (device.is_none()) {
        bool cuda =
            native::truth(native::call_method(native::getattr(torch, NATIVE_STR("cuda")), NATIVE_STR("is_available")));
        device = py::str(cuda ? "cuda" : "cpu");
    }
    native::print(str_cat("Using device: ", device));
    native::setattr(self, NATIVE_STR("device"), device);
    native::setattr(self, NATIVE_STR("model"), native::call_method(model, NATIVE_STR("to"), device));
    native::setattr(self, NATIVE_STR("tokenizer"), tokenizer);
    native::setattr(self, NATIVE_STR("config"), config);
    native::setattr(self, NATIVE_STR("optimizer"), py::none());
    native::setattr(self, NATIVE_STR("scheduler"), py::none());
    py::object grad_scaler = native::getattr(native::getattr(torch, NATIVE_STR("amp")), NATIVE_STR("GradScaler"));
    native::setattr(self, NATIVE_STR("scaler"), native::call(grad_scaler, kw(NATIVE_STR("device"), device)));
    py::object training = native::item(config, NATIVE_STR("training"));
    native::setattr(self, NATIVE_STR("use_wandb"), native::get(training, NATIVE_STR("use_wandb"), py::bool_(false)));

    auto paths = native::unpack<6>(native::call_method(self, NATIVE_STR("_init_experiment"), run_name, config_file));
    native::setattr(self, NATIVE_STR("expt_root"), paths[0]);
    native::setattr(self, NATIVE_STR("checkpoint_dir"), paths[1]);
    native::setattr(self, NATIVE_STR("attn_dir"), paths[2]);
    native::setattr(self, NATIVE_STR("text_dir"), paths[3]);
    native::setattr(self, NATIVE_STR("best_model_path"), paths[4]);
    native::setattr(self, NATIVE_STR("last_model_path"), paths[5]);

    native::setattr(self, NATIVE_STR("current_epoch"), py::int_(0));
    native::setattr(self, NATIVE_STR("best_metric"), py::float_(Py_HUGE_VAL));
    native::setattr(self, NATIVE_STR("training_history"), py::list());
    return py::none();
}

py::object abstract_body(const Args&) { return py::none(); }

// Runs the model once on dummy inputs through torchinfo and returns the summary.
py::object model_summary(py::handle self) {
    py::object model = native::getattr(self, NATIVE_STR("model"));
    py::object config = native::getattr(self, NATIVE_STR("config"));
    py::object torch = G(NATIVE_STR("torch"));
    py::object summary = G(NATIVE_STR("summary"));
    py::object long_t = native::getattr(torch, NATIVE_STR("long"));

    if (native::isinstance(model, G(NATIVE_STR("DecoderOnlyTransformer")))) {
        py::object data = native::item(config, NATIVE_STR("data"));
        py::object batch_size = native::get(data, NATIVE_STR("batch_size"), py::int_(8));
        py::object max_len = native::getattr(model, NATIVE_STR("max_len"));
        py::list input_size;
        input_size.append(py::make_tuple(batch_size, max_len));
        input_size.append(py::make_tuple(batch_size));
        py::list dtypes;
        dtypes.append(long_t);
        dtypes.append(long_t);
        return native::call(summary, model, kw(NATIVE_STR("input_size"), input_size), kw(NATIVE_STR("dtypes"), dtypes));
    }
    if (native::isinstance(model, G(NATIVE_STR("EncoderDecoderTransformer")))) {
        py::object data = native::item(config, NATIVE_STR("data"));
        py::object batch_size = native::get(data, NATIVE_STR("batch_size"), py::int_(8));
        const long frames = 1000;
        py::object num_feats = native::item(data, NATIVE_STR("num_feats"));
        py::object device = native::getattr(self, NATIVE_STR("device"));
        auto to_device = [&](py::handle t) { return native::call_method(t, NATIVE_STR("to"), device); };

        py::object features =
            to_device(native::call_method(torch, NATIVE_STR("randn"), batch_size, py::int_(frames), num_feats));
        py::object tokens = to_device(native::call_method(torch, NATIVE_STR("randint"), py::int_(0),
                                                          native::getattr(model, NATIVE_STR("num_classes")),
                                                          py::make_tuple(batch_size, py::int_(frames / 10))));
        py::object source_lengths = to_device(native::call_method(torch, NATIVE_STR("randint"), py::int_(frames / 2),
                                                                  py::int_(frames), py::make_tuple(batch_size)));
        py::object target_lengths = to_device(native::call_method(torch, NATIVE_STR("randint"), py::int_(frames / 20),
                                                                  py::int_(frames / 10), py::make_tuple(batch_size)));
        py::list input_data;
        input_data.append(features);
        input_data.append(tokens);
        input_data.append(source_lengths);
        input_data.append(target_lengths);
        py::list dtypes;
        dtypes.append(native::getattr(torch, NATIVE_STR("float32")));
        dtypes.append(long_t);
        dtypes.append(long_t);
        dtypes.append(long_t);
        return native::call(summary, model, kw(NATIVE_STR("input_data"), input_data), kw(NATIVE_STR("dtypes"), dtypes));
    }
    native::raise(PyExc_NotImplementedError, py::str("Model architecture summary not implemented"));
}

py::object _init_experiment(const Args& a) {
    py::handle self = a[0];
    py::str run_name = native::expect<py::str>(a[1], "run_name");
    py::str config_file = native::expect<py::str>(a[2], "config_file");

    py::object cwd =
        native::call(G(NATIVE_STR("Path")), native::call_method(G(NATIVE_STR("os")), NATIVE_STR("getcwd")));
    py::object expt_root = native::truediv(native::truediv(cwd, py::str("expts")), run_name);
    native::call_method(expt_root, NATIVE_STR("mkdir"), kw(NATIVE_STR("parents"), py::bool_(true)),
                        kw(NATIVE_STR("exist_ok"), py::bool_(true)));

    native::call_method(G(NATIVE_STR("shutil")), NATIVE_STR("copy2"), config_file,
                        native::truediv(expt_root, py::str("config.yaml")));

    // The file is emptied before the model is examined; a failing summary leaves it empty.
    native::with(open_text(native::truediv(expt_root, py::str("model_arch.txt"))), [&](py::object f) {
        py::object text = py::str(model_summary(self));
        native::call_method(f, NATIVE_STR("write"), text);
    });

    py::object checkpoint_dir = native::truediv(expt_root, py::str("checkpoints"));
    py::object attn_dir = native::truediv(expt_root, py::str("attn"));
    py::object text_dir = native::truediv(expt_root, py::str("text"));
    for (py::handle dir : {checkpoint_dir, attn_dir, text_dir}) {
        native::call_method(dir, NATIVE_STR("mkdir"), kw(NATIVE_STR("exist_ok"), py::bool_(true)));
    }
    py::object best_model_path = native::truediv(checkpoint_dir, py::str("checkpoint-best-metric-model.pth"));
    py::object last_model_path = native::truediv(checkpoint_dir, py::str("checkpoint-last-epoch-model.pth"));

    if (native::truth(native::getattr(self, NATIVE_STR("use_wandb")))) {
        py::object config = native::getattr(self, NATIVE_STR("config"));
        py::object training = native::item(config, NATIVE_STR("training"));
        py::object run_id = native::get(training, NATIVE_STR("wandb_run_id"), py::none());
        py::object wandb = G(NATIVE_STR("wandb"));
        bool resume = native::truth(run_id);
        if (resume) {
            py::object lowered = native::call_method(run_id, NATIVE_STR("lower"));
            resume = native::compare(lowered, py::str("none"), Py_NE);
        }
        py::object project = native::get(training, NATIVE_STR("wandb_project"), py::str("default-project"));
        py::object run;
        if (resume) {
            run = native::call_method(wandb, NATIVE_STR("init"), kw(NATIVE_STR("project"), project),
                                      kw(NATIVE_STR("id"), run_id), kw(NATIVE_STR("resume"), py::str("must")),
                                      kw(NATIVE_STR("config"), config));
        } else {
            run = native::call_method(wandb, NATIVE_STR("init"), kw(NATIVE_STR("project"), project),
                                      kw(NATIVE_STR("config"), config), kw(NATIVE_STR("name"), run_name));
        }
        native::setattr(self, NATIVE_STR("wandb_run"), run);
    }
    return py::make_tuple(expt_root, checkpoint_dir, attn_dir, text_dir, best_model_path, last_model_path);
}

// ---------------------------------------------------------------- metrics

const char* split_prefix(bool last) { return last ? "└──" : "├──"; }

const char* metric_prefix(bool last_split, bool last_metric) {
    if (last_split) return last_metric ? "    └──" : "    ├──";
    return last_metric ? "│   └──" : "│   ├──";
}

py::object _log_metrics(const Args& a) {
    py::handle self = a[0];
    py::dict metrics = native::expect<py::dict>(a[1], "metrics");
    py::int_ step = native::to_int(a[2], "step");

    py::object history = native::getattr(self, NATIVE_STR("training_history"));
    py::dict entry;
    entry[NATIVE_STR("epoch")] = step;
    native::dict_update(entry, metrics);
    entry[NATIVE_STR("lr")] = current_lr(self);
    if (PyList_Check(history.ptr())) {
        if (PyList_Append(history.ptr(), entry.ptr()) < 0) throw py::error_already_set();
    } else {
        native::call_method(history, NATIVE_STR("append"), entry);
    }

    if (native::truth(native::getattr(self, NATIVE_STR("use_wandb")))) {
        py::dict record;
        for (py::handle split_pair : native::items(metrics)) {
            auto [split, values] = native::unpack<2>(split_pair);
            for (py::handle pair : native::items(values)) {
                auto [name, value] = native::unpack<2>(pair);
                record[str_cat(split, "/", name)] = value;
            }
        }
        record[NATIVE_STR("learning_rate")] = current_lr(self);
        native::call_method(G(NATIVE_STR("wandb")), NATIVE_STR("log"), record, kw(NATIVE_STR("step"), step));
    }

    native::print(str_cat("\n📊 Metrics (Epoch ", step, "):"));
    py::object sorted = G(NATIVE_STR("sorted"));
    py::list splits = native::call(sorted, metrics);
    const size_t n = py::len(splits);
    for (size_t i = 0; i < n; ++i) {
        py::handle split = splits[i];
        const bool last_split = i + 1 == n;
        native::print(str_cat(split_prefix(last_split), " ", native::call_method(split, NATIVE_STR("upper")), ":"));
        py::list pairs = native::call(sorted, native::call_method(native::item(metrics, split), NATIVE_STR("items")));
        const size_t m = py::len(pairs);
        for (size_t j = 0; j < m; ++j) {
            auto [name, value] = native::unpack<2>(pairs[j]);
            native::print(str_cat(metric_prefix(last_split, j + 1 == m), " ", name, ": ",
                                  native::format(value, NATIVE_STR(".4f"))));
        }
    }
    native::print(py::str("└── TRAINING:"));
    native::print(str_cat("    └── learning_rate: ", native::format(current_lr(self), NATIVE_STR(".6f"))));
    return py::none();
}

// ---------------------------------------------------------------- artefacts

py::object _save_attention_plot(const Args& a) {
    py::handle self = a[0];
    py::object weights = py::reinterpret_borrow<py::object>(a[1]);
    py::int_ epoch = native::to_int(a[2], "epoch");
    py::str attn_type = native::expect<py::str>(a[3], "attn_type");

    if (native::isinstance(weights, native::getattr(G(NATIVE_STR("torch")), NATIVE_STR("Tensor")))) {
        weights = native::call_method(
            native::call_method(native::call_method(weights, NATIVE_STR("cpu")), NATIVE_STR("detach")),
            NATIVE_STR("numpy"));
    }
    py::object plt = G(NATIVE_STR("plt"));
    py::object figure =
        native::call_method(plt, NATIVE_STR("figure"), kw(NATIVE_STR("figsize"), py::make_tuple(10, 8)));
    py::object plot_path;
    try {
        native::call_method(G(NATIVE_STR("sns")), NATIVE_STR("heatmap"), weights,
                            kw(NATIVE_STR("cmap"), py::str("viridis")), kw(NATIVE_STR("cbar"), py::bool_(true)));
        native::call_method(plt, NATIVE_STR("title"), str_cat("Attention Weights - Epoch ", epoch));
        native::call_method(plt, NATIVE_STR("xlabel"), py::str("Source Sequence"));
        native::call_method(plt, NATIVE_STR("ylabel"), py::str("Target Sequence"));
        py::object os_path = native::getattr(G(NATIVE_STR("os")), NATIVE_STR("path"));
        plot_path = native::call_method(os_path, NATIVE_STR("join"), native::getattr(self, NATIVE_STR("attn_dir")),
                                        str_cat(attn_type, "_attention_epoch", epoch, ".png"));
        native::call_method(plt, NATIVE_STR("savefig"), plot_path);
    } catch (py::error_already_set&) {
        // Release the half-drawn figure; the failure goes on to the caller.
        try {
            native::call_method(plt, NATIVE_STR("close"), figure);
        } catch (py::error_already_set&) {
        }
        throw;
    }
    native::call_method(plt, NATIVE_STR("close"));

    if (native::truth(native::getattr(self, NATIVE_STR("use_wandb")))) {
        py::object wandb = G(NATIVE_STR("wandb"));
        py::dict record;
        record[str_cat(attn_type, "_attention")] = native::call_method(wandb, NATIVE_STR("Image"), plot_path);
        native::call_method(wandb, NATIVE_STR("log"), record, kw(NATIVE_STR("step"), epoch));
    }
    return py::none();
}

py::object _save_generated_text(const Args& a) {
    py::handle self = a[0], text = a[1];
    py::str suffix = native::expect<py::str>(a[2], "suffix");

    py::object os_path = native::getattr(G(NATIVE_STR("os")), NATIVE_STR("path"));
    py::object path = native::call_method(os_path, NATIVE_STR("join"), native::getattr(self, NATIVE_STR("text_dir")),
                                          str_cat("text_", suffix, ".json"));
    native::with(open_text(path), [&](py::object f) {
        native::call_method(G(NATIVE_STR("json")), NATIVE_STR("dump"), text, f, kw(NATIVE_STR("indent"), py::int_(4)));
    });
    if (native::truth(native::getattr(self, NATIVE_STR("use_wandb")))) {
        native::call_method(G(NATIVE_STR("wandb")), NATIVE_STR("save"), path);
    }
    return py::none();
}

// ---------------------------------------------------------------- checkpoints

// A value as weights-only loading can read it back: the NumPy scalars (and
// zero-dimensional arrays) in it, also inside dicts, lists and tuples, become
// the Python values they hold. What holds none is returned as it is.
py::object plain(py::handle value, py::handle np_generic, py::handle np_ndarray) {
    auto same = [&] { return py::reinterpret_borrow<py::object>(value); };
    if (native::isinstance(value, np_generic)) return native::call_method(value, NATIVE_STR("item"));
    if (native::isinstance(value, np_ndarray)) {
        if (native::equals(native::getattr(value, NATIVE_STR("ndim")), py::int_(0)))
            return native::call_method(value, NATIVE_STR("item"));
        return same();
    }
    bool changed = false;
    if (PyDict_CheckExact(value.ptr())) {
        py::dict out;
        for (py::handle pair : native::items(value)) {
            auto [key, v] = native::unpack<2>(pair);
            py::object p = plain(v, np_generic, np_ndarray);
            changed = changed || !p.is(v);
            native::setitem(out, key, p);
        }
        return changed ? py::object(out) : same();
    }
    const bool tuple = PyTuple_CheckExact(value.ptr());
    if (tuple || PyList_CheckExact(value.ptr())) {
        py::list out;
        for (py::handle v : native::each(value)) {
            py::object p = plain(v, np_generic, np_ndarray);
            changed = changed || !p.is(v);
            out.append(p);
        }
        if (!changed) return same();
        return tuple ? py::object(py::tuple(out)) : py::object(out);
    }
    return same();
}

py::object save_checkpoint(const Args& a) {
    py::handle self = a[0];
    py::str filename = native::expect<py::str>(a[1], "filename");

    py::object path = native::truediv(native::getattr(self, NATIVE_STR("checkpoint_dir")), filename);
    py::dict record;
    record[NATIVE_STR("epoch")] = native::getattr(self, NATIVE_STR("current_epoch"));
    record[NATIVE_STR("model_state_dict")] =
        native::call_method(native::getattr(self, NATIVE_STR("model")), NATIVE_STR("state_dict"));
    record[NATIVE_STR("optimizer_state_dict")] =
        native::call_method(native::getattr(self, NATIVE_STR("optimizer")), NATIVE_STR("state_dict"));
    py::object scheduler = native::getattr(self, NATIVE_STR("scheduler"));
    record[NATIVE_STR("scheduler_state_dict")] =
        native::truth(scheduler) ? native::call_method(scheduler, NATIVE_STR("state_dict")) : py::none();
    record[NATIVE_STR("scaler_state_dict")] =
        native::call_method(native::getattr(self, NATIVE_STR("scaler")), NATIVE_STR("state_dict"));
    record[NATIVE_STR("best_metric")] = native::getattr(self, NATIVE_STR("best_metric"));
    record[NATIVE_STR("training_history")] = native::getattr(self, NATIVE_STR("training_history"));
    record[NATIVE_STR("config")] = native::getattr(self, NATIVE_STR("config"));
    // Metrics computed with NumPy are stored as the numbers they are: weights-only
    // loading refuses NumPy objects, and a record that is written must load.
    py::object np = py::module_::import("numpy");
    py::object np_generic = native::getattr(np, NATIVE_STR("generic"));
    py::object np_ndarray = native::getattr(np, NATIVE_STR("ndarray"));
    for (PyObject* key :
         {NATIVE_STR("epoch"), NATIVE_STR("best_metric"), NATIVE_STR("training_history"), NATIVE_STR("config")})
        record[key] = plain(native::item(record, key), np_generic, np_ndarray);

    // Written beside the target and moved over it, so that a save that fails
    // half-way (a full disk, an interrupt) never destroys the previous file.
    py::object os = G(NATIVE_STR("os"));
    py::object partial = native::call_method(path, NATIVE_STR("with_name"),
                                             str_cat(".", native::getattr(path, NATIVE_STR("name")), ".partial"));
    try {
        native::call_method(G(NATIVE_STR("torch")), NATIVE_STR("save"), record, partial);
        native::call_method(os, NATIVE_STR("replace"), partial, path);
    } catch (py::error_already_set&) {
        try {
            native::call_method(partial, NATIVE_STR("unlink"), kw(NATIVE_STR("missing_ok"), py::bool_(true)));
        } catch (py::error_already_set&) {
        }
        throw;
    }

    if (native::truth(native::getattr(self, NATIVE_STR("use_wandb")))) {
        native::call_method(G(NATIVE_STR("wandb")), NATIVE_STR("save"), py::str(path));
    }
    return py::none();
}

// A component as it was before a load: its attribute dictionary (a failed load
// may have rebound attributes) and, where asked, a deep copy of its own state
// (for loads that write into what it holds: a module's tensors, a scaler's
// scale, the schedulers inside a sequential one).
struct Snapshot {
    py::object attributes;
    py::object state;
};

Snapshot snapshot(py::handle component, bool with_state) {
    Snapshot s;
    py::object attributes = py::getattr(component, "__dict__", py::none());
    if (PyDict_Check(attributes.ptr())) s.attributes = native::call_method(attributes, NATIVE_STR("copy"));
    if (with_state) {
        py::object deepcopy = native::getattr(py::module_::import("copy"), NATIVE_STR("deepcopy"));
        s.state = native::call(deepcopy, native::call_method(component, NATIVE_STR("state_dict")));
    }
    return s;
}

void put_back(py::handle component, const Snapshot& s) {
    if (s.attributes) {
        py::object attributes = native::getattr(component, NATIVE_STR("__dict__"));
        native::call_method(attributes, NATIVE_STR("clear"));
        native::call_method(attributes, NATIVE_STR("update"), s.attributes);
    }
    if (s.state) native::call_method(component, NATIVE_STR("load_state_dict"), s.state);
}

// attempt() of `self.<name>.load_state_dict(fetch())`. A component whose load
// fails is put back as it was, so what is reported as not restored is
// unchanged; a failure to put it back is raised.
template <class F>
bool attempt_load(const char* warning, py::handle self, PyObject* name, bool with_state, F&& fetch) {
    py::object component;
    Snapshot before;
    bool taken = false, loaded;
    try {
        loaded = attempt(warning, [&] {
            component = native::getattr(self, name);
            py::object state = fetch();
            py::object load = native::getattr(component, NATIVE_STR("load_state_dict"));
            before = snapshot(component, with_state);
            taken = true;
            native::call(load, state);
        });
    } catch (py::error_already_set&) {  // not an Exception: it goes on once the component is back
        if (taken) put_back(component, before);
        throw;
    }
    if (!loaded && taken) put_back(component, before);
    return loaded;
}

py::object load_checkpoint(const Args& a) {
    py::handle self = a[0];
    py::str filename = native::expect<py::str>(a[1], "filename");

    py::object path = native::truediv(native::getattr(self, NATIVE_STR("checkpoint_dir")), filename);
    if (!native::truth(native::call_method(path, NATIVE_STR("exists")))) {
        native::raise(PyExc_FileNotFoundError, str_cat("No checkpoint found at ", path));
    }
    py::object checkpoint;
    try {
        checkpoint = native::call_method(G(NATIVE_STR("torch")), NATIVE_STR("load"), path,
                                         kw(NATIVE_STR("map_location"), native::getattr(self, NATIVE_STR("device"))),
                                         kw(NATIVE_STR("weights_only"), py::bool_(true)));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        std::string message = str_cat("Failed to load checkpoint file: ", e.value());
        py::raise_from(e, PyExc_RuntimeError, message.c_str());
        throw py::error_already_set();
    }

    auto entry = [&](PyObject* key) { return [&checkpoint, key] { return native::item(checkpoint, key); }; };
    // A module copies the tensors that fit before it reports the others, so it
    // needs a copy of its state; an optimizer only rebinds its attributes.
    py::dict status;
    status["model"] = attempt_load("Warning: Failed to load model state: ", self, NATIVE_STR("model"), true,
                                   entry(NATIVE_STR("model_state_dict")));
    status["optimizer"] = attempt_load("Warning: Failed to load optimizer state: ", self, NATIVE_STR("optimizer"),
                                       false, entry(NATIVE_STR("optimizer_state_dict")));
    py::object scheduler_state = native::get(checkpoint, NATIVE_STR("scheduler_state_dict"), py::none());
    if (native::truth(scheduler_state) && native::truth(native::getattr(self, NATIVE_STR("scheduler")))) {
        status["scheduler"] = attempt_load("Warning: Failed to load scheduler state: ", self, NATIVE_STR("scheduler"),
                                           true, [&] { return scheduler_state; });
    }
    status["scaler"] = attempt_load("Warning: Failed to load scaler state: ", self, NATIVE_STR("scaler"), true,
                                    entry(NATIVE_STR("scaler_state_dict")));
    // All three are read before any is set: a record that lacks one changes none.
    status["training_state"] = attempt("Warning: Failed to load training state: ", [&] {
        py::object epoch = native::item(checkpoint, NATIVE_STR("epoch"));
        py::object best_metric = native::item(checkpoint, NATIVE_STR("best_metric"));
        py::object history = native::item(checkpoint, NATIVE_STR("training_history"));
        native::setattr(self, NATIVE_STR("current_epoch"), epoch);
        native::setattr(self, NATIVE_STR("best_metric"), best_metric);
        native::setattr(self, NATIVE_STR("training_history"), history);
    });

    py::list successful_loads, failed_loads;
    for (auto kv : status) (kv.second.ptr() == Py_True ? successful_loads : failed_loads).append(kv.first);
    if (py::len(successful_loads) == 0)
        native::raise(PyExc_RuntimeError, py::str("Failed to load any checkpoint components"));

    py::str sep(", ");
    py::object epoch = native::get(checkpoint, NATIVE_STR("epoch"), py::str("unknown"));
    native::print(str_cat("Checkpoint loaded from epoch ", epoch));
    native::print(str_cat("Successfully loaded: ", sep.attr("join")(successful_loads)));
    if (py::len(failed_loads) > 0) native::print(str_cat("Failed to load: ", sep.attr("join")(failed_loads)));
    return py::none();
}

py::object cleanup(const Args& a) {
    py::handle self = a[0];
    if (native::truth(native::getattr(self, NATIVE_STR("use_wandb"))) &&
        native::truth(native::getattr(self, NATIVE_STR("wandb_run")))) {
        native::call_method(G(NATIVE_STR("wandb")), NATIVE_STR("finish"));
    }
    return py::none();
}

}  // namespace

PYBIND11_MODULE(training_core, m) {
    mod.init(m);
    m.attr("wandb") = py::module_::import("wandb");
    m.attr("json") = py::module_::import("json");
    native::import_from(mod, "pathlib", {"Path"});
    py::object torch = py::module_::import("torch");
    m.attr("torch") = torch;
    m.attr("plt") = py::module_::import("matplotlib.pyplot");
    m.attr("sns") = py::module_::import("seaborn");
    native::import_from(mod, "torch", {"nn"});
    native::import_from(mod, "velmora.data.tokenizer", {"Q7Tokenizer"});
    native::import_from(mod, "velmora.utils", {"optimizer_factory"});
    native::import_from(mod, "velmora.model", {"DecoderOnlyTransformer", "EncoderDecoderTransformer"});
    m.attr("os") = py::module_::import("os");
    m.attr("shutil") = py::module_::import("shutil");
    native::import_from(mod, "abc", {"ABC", "abstractmethod"});
    native::import_from(mod, "typing", {"Dict", "Any", "Optional", "Tuple"});
    native::import_from(mod, "torchinfo", {"summary"});

    py::object nn = m.attr("nn"), tokenizer_t = m.attr("Q7Tokenizer"), ABC = m.attr("ABC");
    py::object Dict = m.attr("Dict"), Any = m.attr("Any"), Optional = m.attr("Optional"), Tuple = m.attr("Tuple");
    py::module_ builtins = py::module_::import("builtins");
    py::object str_t = builtins.attr("str"), int_t = builtins.attr("int"), none_t = py::none();
    py::object Tensor = torch.attr("Tensor");
    py::object path_t = m.attr("Path");
    py::object config_t = Dict[py::make_tuple(str_t, Any)];
    py::object metrics_t = Dict[py::make_tuple(str_t, builtins.attr("float"))];
    py::object dataloader_t = torch.attr("utils").attr("data").attr("DataLoader");

    native::ClassBuilder(mod, "BaseTrainer", py::make_tuple(ABC),
                         "Base trainer: device, experiment directory, tracking, metrics, plots and checkpoints.")
        .def("__init__",
             {"self", Param("model").annot(nn.attr("Module")), Param("tokenizer").annot(tokenizer_t),
              Param("config").annot(config_t), Param("run_name").annot(str_t), Param("config_file").annot(str_t),
              Param("device").none().annot(Optional[str_t])},
             __init__, native::Doc("Set up the device, the experiment directory and the tracking run.", none_t))
        .def_abstract(
            "_train_epoch", {"self", Param("dataloader").annot(dataloader_t)}, abstract_body,
            native::Doc("Train for one epoch.", Tuple[py::make_tuple(metrics_t, Dict[py::make_tuple(str_t, Tensor)])]))
        .def_abstract("_validate_epoch", {"self", Param("dataloader").annot(dataloader_t)}, abstract_body,
                      native::Doc("Validate for one epoch.", metrics_t))
        .def_abstract(
            "train",
            {"self", Param("train_dataloader").annot(dataloader_t), Param("val_dataloader").annot(dataloader_t)},
            abstract_body, native::Doc("Run the full training loop.", none_t))
        .def_abstract("evaluate", {"self", Param("dataloader").annot(dataloader_t)}, abstract_body,
                      native::Doc("Evaluate the model.", config_t))
        .def("_init_experiment", {"self", Param("run_name").annot(str_t), Param("config_file").annot(str_t)},
             _init_experiment,
             native::Doc("Create the experiment directory with the configuration copy and the model summary;\n"
                         "open the tracking run when tracking is on. Returns (expt_root, checkpoint_dir,\n"
                         "attn_dir, text_dir, best_model_path, last_model_path).",
                         Tuple[py::make_tuple(path_t, path_t, path_t, path_t, path_t, path_t)]))
        .def("_log_metrics",
             {"self", Param("metrics").annot(Dict[py::make_tuple(str_t, metrics_t)]), Param("step").annot(int_t)},
             _log_metrics,
             native::Doc("Append the epoch's metrics to the history, send them to the tracking run and print them.",
                         none_t))
        .def("_save_attention_plot",
             {"self", Param("attn_weights").annot(Tensor), Param("epoch").annot(int_t),
              Param("attn_type").dflt("self").annot(str_t)},
             _save_attention_plot, native::Doc("Save an attention matrix as a heat-map image.", none_t))
        .def("_save_generated_text", {"self", Param("text").annot(Any), Param("suffix").annot(str_t)},
             _save_generated_text, native::Doc("Write generated or recognised text as a JSON file.", none_t))
        .def("save_checkpoint", {"self", Param("filename").annot(str_t)}, save_checkpoint,
             native::Doc("Save the model, optimizer, scheduler, scaler and training state.", none_t))
        .def("load_checkpoint", {"self", Param("filename").annot(str_t)}, load_checkpoint,
             native::Doc("Restore what can be restored from a checkpoint file in the checkpoint folder.", none_t))
        .def("cleanup", {"self"}, cleanup, native::Doc("Finish the tracking run.", none_t))
        .finish();
}
