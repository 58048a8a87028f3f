// velmora.trainers.training_core: BaseTrainer, the abstract base of the
// trainers: device, experiment directory and model summary, tracking run,
// metric history and report, attention heat maps, generated-text files and
// checkpoints.
//
// Every library name (torch, wandb, plt, sns, json, os, shutil, summary, the
// model classes) is read from the module namespace when a method runs, as a
// Python module's globals are, so it can be replaced after import.
#include <limits>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "native/native.hpp"
#include "native/plain.hpp"

namespace py = pybind11;
using namespace native::literals;
using native::None;
using native::Obj;
using native::Param;
using native::sl;
using native::str_cat;
using native::tup;
using native::Where;

namespace {

native::Module mod;

struct State {
    Obj dict, list, tuple, set;  // builtins
    Obj ordered_dict, counter;   // collections
};
State* st;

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
Obj current_lr(const Obj& self) { return self.attr("optimizer"_n).attr("param_groups"_n)[0]["lr"_n]; }

Obj open_text(const Obj& path) { return mod.global("open"_n)(path, "w", "encoding"_kw = "utf-8"); }

// Abstract methods: the trainers implement them.
template <class... P>
void pass(P...) {}

// ---------------------------------------------------------------- construction

void __init__(Obj self, Obj model, Obj tokenizer, Obj config, Obj run_name, Obj config_file, Obj device) {
    native::expect<py::dict>(config, "config");
    native::expect<py::str>(run_name, "run_name");
    native::expect<py::str>(config_file, "config_file");
    native::expect_optional<py::str>(device, "device");

    Obj torch = mod.global("torch"_n);
    if (device.is_none()) device = native::obj(torch.attr("cuda"_n).call("is_available"_n) ? "cuda" : "cpu");
    native::print(str_cat("Using device: ", device));
    self.set_attr("device"_n, device);
    self.set_attr("model"_n, model.call("to"_n, device));
    self.set_attr("tokenizer"_n, tokenizer);
    self.set_attr("config"_n, config);
    self.set_attr("optimizer"_n, None);
    self.set_attr("scheduler"_n, None);
    self.set_attr("scaler"_n, torch.attr("amp"_n).attr("GradScaler"_n)("device"_kw = device));
    self.set_attr("use_wandb"_n, config["training"_n].call("get"_n, "use_wandb"_n, false));

    auto [expt_root, checkpoint_dir, attn_dir, text_dir, best_model_path, last_model_path] =
        native::unpack<6>(self.call("_init_experiment"_n, run_name, config_file));
    self.set_attr("expt_root"_n, expt_root);
    self.set_attr("checkpoint_dir"_n, checkpoint_dir);
    self.set_attr("attn_dir"_n, attn_dir);
    self.set_attr("text_dir"_n, text_dir);
    self.set_attr("best_model_path"_n, best_model_path);
    self.set_attr("last_model_path"_n, last_model_path);

    self.set_attr("current_epoch"_n, 0);
    self.set_attr("best_metric"_n, std::numeric_limits<double>::infinity());
    self.set_attr("training_history"_n, native::list_of());
}

// Runs the model once on dummy inputs through torchinfo and returns the summary.
Obj model_summary(const Obj& self) {
    Obj model = self.attr("model"_n), config = self.attr("config"_n);
    Obj torch = mod.global("torch"_n), summary = mod.global("summary"_n);
    Obj long_t = torch.attr("long"_n);

    if (native::isinstance(model, mod.global("DecoderOnlyTransformer"_n))) {
        Obj batch_size = config["data"_n].call("get"_n, "batch_size"_n, 8);
        Obj max_len = model.attr("max_len"_n);
        return summary(model, "input_size"_kw = native::list_of(tup(batch_size, max_len), tup(batch_size)),
                       "dtypes"_kw = native::list_of(long_t, long_t));
    }
    if (native::isinstance(model, mod.global("EncoderDecoderTransformer"_n))) {
        Obj data = config["data"_n];
        Obj batch_size = data.call("get"_n, "batch_size"_n, 8);
        const long frames = 1000;
        Obj num_feats = data["num_feats"_n];
        Obj device = self.attr("device"_n);

        Obj features = torch.call("randn"_n, batch_size, frames, num_feats).call("to"_n, device);
        Obj tokens =
            torch.call("randint"_n, 0, model.attr("num_classes"_n), tup(batch_size, frames / 10)).call("to"_n, device);
        Obj source_lengths = torch.call("randint"_n, frames / 2, frames, tup(batch_size)).call("to"_n, device);
        Obj target_lengths = torch.call("randint"_n, frames / 20, frames / 10, tup(batch_size)).call("to"_n, device);
        Obj input_data = native::list_of(features, tokens, source_lengths, target_lengths);
        Obj dtypes = native::list_of(torch.attr("float32"_n), long_t, long_t, long_t);
        return summary(model, "input_data"_kw = input_data, "dtypes"_kw = dtypes);
    }
    native::raise(PyExc_NotImplementedError, "Model architecture summary not implemented");
}

Obj _init_experiment(Obj self, Obj run_name, Obj config_file) {
    native::expect<py::str>(run_name, "run_name");
    native::expect<py::str>(config_file, "config_file");

    Obj expt_root = mod.global("Path"_n)(mod.global("os"_n).call("getcwd"_n)) / "expts" / run_name;
    expt_root.call("mkdir"_n, "parents"_kw = true, "exist_ok"_kw = true);

    mod.global("shutil"_n).call("copy2"_n, config_file, expt_root / "config.yaml");

    // The file is emptied before the model is examined; a failing summary leaves it empty.
    native::with(open_text(expt_root / "model_arch.txt"),
                 [&](Obj f) { f.call("write"_n, native::str(model_summary(self))); });

    Obj checkpoint_dir = expt_root / "checkpoints", attn_dir = expt_root / "attn", text_dir = expt_root / "text";
    for (const Obj& dir : {checkpoint_dir, attn_dir, text_dir}) dir.call("mkdir"_n, "exist_ok"_kw = true);
    Obj best_model_path = checkpoint_dir / "checkpoint-best-metric-model.pth";
    Obj last_model_path = checkpoint_dir / "checkpoint-last-epoch-model.pth";

    if (self.attr("use_wandb"_n)) {
        Obj config = self.attr("config"_n);
        Obj training = config["training"_n];
        Obj run_id = training.call("get"_n, "wandb_run_id"_n, None);
        Obj wandb = mod.global("wandb"_n);
        const bool resume = run_id && run_id.call("lower"_n) != "none";
        Obj project = training.call("get"_n, "wandb_project"_n, "default-project");
        Obj run = resume ? wandb.call("init"_n, "project"_kw = project, "id"_kw = run_id, "resume"_kw = "must",
                                      "config"_kw = config)
                         : wandb.call("init"_n, "project"_kw = project, "config"_kw = config, "name"_kw = run_name);
        self.set_attr("wandb_run"_n, run);
    }
    return tup(expt_root, checkpoint_dir, attn_dir, text_dir, best_model_path, last_model_path);
}

// ---------------------------------------------------------------- metrics

const char* split_prefix(bool last) { return last ? "└──" : "├──"; }

const char* metric_prefix(bool last_split, bool last_metric) {
    if (last_split) return last_metric ? "    └──" : "    ├──";
    return last_metric ? "│   └──" : "│   ├──";
}

void _log_metrics(Obj self, Obj metrics, Obj step) {
    native::expect<py::dict>(metrics, "metrics");
    step = native::to_int(step, "step");

    Obj history = self.attr("training_history"_n);
    Obj entry = native::dict_of("epoch"_kw = step);
    native::dict_update(entry, metrics);  // as {"epoch": step, **metrics} merges
    entry.set_item("lr"_n, current_lr(self));
    history.call("append"_n, entry);

    if (self.attr("use_wandb"_n)) {
        Obj record = native::dict_of();
        for (py::handle split_pair : native::items(metrics)) {
            auto [split, values] = native::unpack<2>(split_pair);
            for (py::handle pair : native::items(values)) {
                auto [name, value] = native::unpack<2>(pair);
                record.set_item(str_cat(split, "/", name), value);
            }
        }
        record.set_item("learning_rate"_n, current_lr(self));
        mod.global("wandb"_n).call("log"_n, record, "step"_kw = step);
    }

    native::print(str_cat("\n📊 Metrics (Epoch ", step, "):"));
    Obj sorted = mod.global("sorted"_n);
    Obj splits = sorted(metrics);
    const Py_ssize_t n = native::len(splits);
    Py_ssize_t i = 0;
    for (Obj split : splits) {
        const bool last_split = ++i == n;
        native::print(str_cat(split_prefix(last_split), " ", split.call("upper"_n), ":"));
        Obj pairs = sorted(metrics[split].call("items"_n));
        const Py_ssize_t m = native::len(pairs);
        Py_ssize_t j = 0;
        for (Obj pair : pairs) {
            auto [name, value] = native::unpack<2>(pair);
            native::print(
                str_cat(metric_prefix(last_split, ++j == m), " ", name, ": ", native::format(value, ".4f"_n.get())));
        }
    }
    native::print("└── TRAINING:");
    native::print(str_cat("    └── learning_rate: ", native::format(current_lr(self), ".6f"_n.get())));
}

// ---------------------------------------------------------------- artefacts

void _save_attention_plot(Obj self, Obj attn_weights, Obj epoch, Obj attn_type) {
    epoch = native::to_int(epoch, "epoch");
    native::expect<py::str>(attn_type, "attn_type");

    if (native::isinstance(attn_weights, mod.global("torch"_n).attr("Tensor"_n)))
        attn_weights = attn_weights.call("cpu"_n).call("detach"_n).call("numpy"_n);
    Obj plt = mod.global("plt"_n);
    Obj figure = plt.call("figure"_n, "figsize"_kw = tup(10, 8));
    Obj plot_path;
    try {
        mod.global("sns"_n).call("heatmap"_n, attn_weights, "cmap"_kw = "viridis", "cbar"_kw = true);
        plt.call("title"_n, str_cat("Attention Weights - Epoch ", epoch));
        plt.call("xlabel"_n, "Source Sequence");
        plt.call("ylabel"_n, "Target Sequence");
        plot_path = mod.global("os"_n).attr("path"_n).call("join"_n, self.attr("attn_dir"_n),
                                                           str_cat(attn_type, "_attention_epoch", epoch, ".png"));
        plt.call("savefig"_n, plot_path);
    } catch (py::error_already_set&) {
        // Release the half-drawn figure; the failure goes on to the caller.
        try {
            plt.call("close"_n, figure);
        } catch (py::error_already_set&) {
        }
        throw;
    }
    plt.call("close"_n);

    if (self.attr("use_wandb"_n)) {
        Obj wandb = mod.global("wandb"_n);
        Obj record = native::dict_of();
        record.set_item(str_cat(attn_type, "_attention"), wandb.call("Image"_n, plot_path));
        wandb.call("log"_n, record, "step"_kw = epoch);
    }
}

void _save_generated_text(Obj self, Obj text, Obj suffix) {
    native::expect<py::str>(suffix, "suffix");

    Obj path =
        mod.global("os"_n).attr("path"_n).call("join"_n, self.attr("text_dir"_n), str_cat("text_", suffix, ".json"));
    native::with(open_text(path), [&](Obj f) { mod.global("json"_n).call("dump"_n, text, f, "indent"_kw = 4); });
    if (self.attr("use_wandb"_n)) mod.global("wandb"_n).call("save"_n, path);
}

// ---------------------------------------------------------------- checkpoints

// After a save or its read back failed: where the first object at fault sits
// in the record, found with the loader itself, in pickling order. At a value
// that does not come back alone from torch.save through weights-only loading,
// the first of its parts that does not is looked into in turn; where none
// fails, the value is at fault. Parts: a dict's keys and values (a key, then
// its value), an OrderedDict's items then its attributes, the items of a list
// or tuple, a set's elements; for an object whose type loads (a tensor, an
// object of a registered type), its __dict__ values and slot values. Each
// object alone is saved and loaded once.
class Culprit {
public:
    explicit Culprit(Obj torch) : torch_(std::move(torch)) {}

    // "cannot save <where>: ..." for the first value of `record` at fault;
    // empty when every value loads alone (the failure was not about one), or
    // when torch.save failed on a value whose type loads (not about its type:
    // a tensor of a dtype that it cannot store).
    Obj in(const Obj& record) {
        for (py::handle pair : native::items(record)) {
            auto [key, value] = native::unpack<2>(pair);
            const Alone how = alone(value);
            if (how != kLoads) return find(value, Where{nullptr, Where::kRoot, key}, how);
        }
        return Obj();
    }

private:
    enum Alone { kLoads, kUnsaved, kUnread };

    Alone alone(const Obj& v) {
        auto at = seen_.find(v.ptr());
        if (at != seen_.end()) return at->second.second;
        Obj buffer = native::import("io").attr("BytesIO"_n)();
        Alone how = kUnsaved;
        try {
            torch_.call("save"_n, v, buffer);
            how = kUnread;
            buffer.call("seek"_n, 0);
            torch_.call("load"_n, buffer, "map_location"_kw = "cpu", "weights_only"_kw = true);
            how = kLoads;
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
        seen_.emplace(v.ptr(), std::make_pair(v, how));  // holds v: its id stays taken
        return how;
    }

    Obj find(const Obj& v, const Where& where, Alone how) {
        native::Nested depth(" while looking for the object at fault");
        const bool mapping =
            native::is_type(v, st->dict) || native::is_type(v, st->ordered_dict) || native::is_type(v, st->counter);
        const bool container =
            mapping || native::is_type(v, st->list) || native::is_type(v, st->tuple) || native::is_type(v, st->set);
        Obj type = py::type::of(v);
        if (!container && alone(type) != kLoads) return native::unloadable(native::describe(&where), v);

        struct Active {  // v while it is looked into
            std::unordered_set<PyObject*>& values;
            PyObject* v;
            ~Active() { values.erase(v); }
        } active{active_, v.ptr()};
        active_.insert(v.ptr());
        Obj found;
        bool decided = false;
        // The first part that does not load alone decides; one that is being
        // looked into already (it holds itself) is passed over.
        auto part = [&](const Obj& x, const Where& at) {
            if (decided || active_.count(x.ptr())) return;
            const Alone x_how = alone(x);
            if (x_how == kLoads) return;
            decided = true;
            found = find(x, at, x_how);
        };
        auto attributes = [&](const Obj& own) {
            if (!native::is_type(own, st->dict)) return;
            for (py::handle pair : native::items(own)) {
                auto [name, value] = native::unpack<2>(pair);
                part(value, Where{&where, Where::kAttr, name});
            }
        };
        if (mapping) {
            for (py::handle pair : native::items(v)) {
                auto [key, value] = native::unpack<2>(pair);
                part(key, Where{&where, Where::kKeyOf, {}});
                part(value, Where{&where, Where::kKey, key});
            }
            if (native::is_type(v, st->ordered_dict)) attributes(v.attr("__dict__"_n));
        } else if (container) {
            const auto kind = native::is_type(v, st->set) ? Where::kElementOf : Where::kIndex;
            Py_ssize_t i = 0;
            for (Obj x : v) part(x, Where{&where, kind, {}, i++});
        } else {
            attributes(v.attr_or("__dict__"_n, None));
            Obj getattr = mod.global("getattr"_n);
            for (Obj name : native::import("copyreg").call("_slotnames"_n, type))
                part(getattr(v, name, None), Where{&where, Where::kAttr, name});  // a slot not set: None
        }
        if (decided) return found;
        if (container || how == kUnread) return native::unloadable(native::describe(&where), v);
        return Obj();
    }

    Obj torch_;
    std::unordered_map<PyObject*, std::pair<Obj, Alone>> seen_;
    std::unordered_set<PyObject*> active_;  // the values being looked into
};

// ".<name>.<16 hex>.partial", the name of a new file beside `target`: the
// name part is cut, on a character boundary, to keep it within the folder's
// limit on a name's length in bytes (255 where it is not known).
Obj temporary_name(const Obj& os, const Obj& target) {
    Obj name = target.attr("name"_n);
    Obj token = os.call("urandom"_n, 8).call("hex"_n);
    long long limit = 255;
    try {
        limit = os.call("pathconf"_n, target.attr("parent"_n), "PC_NAME_MAX").to_long();
    } catch (py::error_already_set& e) {  // not known here (no such folder, no pathconf)
        if (!e.matches(PyExc_Exception)) throw;
    }
    if (limit <= 0) limit = 255;        // no limit given
    const long long room = limit - 26;  // the two dots, the token and ".partial"
    Obj fsencode = os.attr("fsencode"_n);
    if (native::len(fsencode(name)) > room) {
        long long used = 0;
        Py_ssize_t n = 0;
        for (Obj ch : name) {
            used += native::len(fsencode(ch));
            if (used > room) break;
            ++n;
        }
        name = name[sl(0, n)];
    }
    return str_cat(".", name, ".", token, ".partial");
}

void save_checkpoint(Obj self, Obj filename) {
    native::expect<py::str>(filename, "filename");

    Obj path = self.attr("checkpoint_dir"_n) / filename;
    Obj record = native::dict_of();
    record.set_item("epoch"_n, self.attr("current_epoch"_n));
    record.set_item("model_state_dict"_n, self.attr("model"_n).call("state_dict"_n));
    record.set_item("optimizer_state_dict"_n, self.attr("optimizer"_n).call("state_dict"_n));
    Obj scheduler = self.attr("scheduler"_n);
    record.set_item("scheduler_state_dict"_n, scheduler ? scheduler.call("state_dict"_n) : Obj(None));
    record.set_item("scaler_state_dict"_n, self.attr("scaler"_n).call("state_dict"_n));
    record.set_item("best_metric"_n, self.attr("best_metric"_n));
    record.set_item("training_history"_n, self.attr("training_history"_n));
    record.set_item("config"_n, self.attr("config"_n));
    // NumPy values become Python numbers and lists; the trainer's own objects are not changed.
    native::Loadable loadable;
    for (Obj key : record) record.set_item(key, loadable(record[key], key));

    // Written to a new file of its own beside the file the name leads to (through
    // symbolic links, as torch.save writes through them), read back with
    // weights-only loading, then renamed over it: a save that fails or does not
    // load (a full disk, an interrupt, an object the loader refuses) leaves the
    // previous file as it was, and of two saves of one name the later rename
    // wins. Mode "x" creates the file (O_EXCL: no existing file or link is
    // opened) with the umask's mode, as any new file.
    Obj os = mod.global("os"_n), torch = mod.global("torch"_n);
    Obj target = mod.global("Path"_n)(os.attr("path"_n).call("realpath"_n, path));
    Obj partial = target.call("with_name"_n, temporary_name(os, target));
    Obj file = mod.global("open"_n)(partial, "x+b");
    try {
        try {
            native::with(file, [&](Obj f) { torch.call("save"_n, record, f); });
            // Its tensors are mapped, neither read nor copied.
            torch.call("load"_n, partial, "map_location"_kw = "cpu", "mmap"_kw = true, "weights_only"_kw = true);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            Obj text = Culprit(torch).in(record);
            if (!text.ptr()) throw;
            std::string message = text.cast<std::string>();
            py::raise_from(e, PyExc_TypeError, message.c_str());
            throw py::error_already_set();
        }
        os.call("replace"_n, partial, target);
    } catch (py::error_already_set&) {
        try {
            partial.call("unlink"_n, "missing_ok"_kw = true);
        } catch (py::error_already_set&) {
        }
        throw;
    }

    if (self.attr("use_wandb"_n)) mod.global("wandb"_n).call("save"_n, native::str(path));
}

// A component as it was before a load: its attribute dictionary (a failed load
// may have rebound attributes) and, where asked, a deep copy of its own state
// (for loads that write into what it holds: a module's tensors, a scaler's
// scale, the schedulers inside a sequential one).
struct Snapshot {
    std::optional<Obj> attributes;
    std::optional<Obj> state;
};

Snapshot snapshot(const Obj& component, bool with_state) {
    Snapshot s;
    Obj attributes = component.attr_or("__dict__"_n, None);
    if (native::isinstance(attributes, st->dict)) s.attributes = attributes.call("copy"_n);
    if (with_state) s.state = native::import("copy").attr("deepcopy"_n)(component.call("state_dict"_n));
    return s;
}

void put_back(const Obj& component, const Snapshot& s) {
    if (s.attributes) {
        Obj attributes = component.attr("__dict__"_n);
        attributes.call("clear"_n);
        attributes.call("update"_n, *s.attributes);
    }
    if (s.state) component.call("load_state_dict"_n, *s.state);
}

// attempt() of `self.<name>.load_state_dict(fetch())`. A component whose load
// fails is put back as it was, so what is reported as not restored is
// unchanged; a failure to put it back is raised.
template <class F>
bool attempt_load(const char* warning, const Obj& self, const Obj& name, bool with_state, F&& fetch) {
    Obj component;
    Snapshot before;
    bool taken = false, loaded;
    try {
        loaded = attempt(warning, [&] {
            component = self.attr(name);
            Obj state = fetch();
            Obj load = component.attr("load_state_dict"_n);
            before = snapshot(component, with_state);
            taken = true;
            load(state);
        });
    } catch (py::error_already_set&) {  // not an Exception: it goes on once the component is back
        if (taken) put_back(component, before);
        throw;
    }
    if (!loaded && taken) put_back(component, before);
    return loaded;
}

void load_checkpoint(Obj self, Obj filename) {
    native::expect<py::str>(filename, "filename");

    Obj path = self.attr("checkpoint_dir"_n) / filename;
    if (!path.call("exists"_n)) native::raise(PyExc_FileNotFoundError, str_cat("No checkpoint found at ", path));
    Obj checkpoint;
    try {
        checkpoint = mod.global("torch"_n).call("load"_n, path, "map_location"_kw = self.attr("device"_n),
                                                "weights_only"_kw = true);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        std::string message = str_cat("Failed to load checkpoint file: ", e.value());
        py::raise_from(e, PyExc_RuntimeError, message.c_str());
        throw py::error_already_set();
    }

    auto entry = [&checkpoint](const Obj& key) { return [&checkpoint, key] { return checkpoint[key]; }; };
    // A module copies the tensors that fit before it reports the others, so it
    // needs a copy of its state; an optimizer only rebinds its attributes.
    Obj status = native::dict_of();
    status.set_item("model"_n, attempt_load("Warning: Failed to load model state: ", self, "model"_n, true,
                                            entry("model_state_dict"_n)));
    status.set_item("optimizer"_n, attempt_load("Warning: Failed to load optimizer state: ", self, "optimizer"_n, false,
                                                entry("optimizer_state_dict"_n)));
    Obj scheduler_state = checkpoint.call("get"_n, "scheduler_state_dict"_n, None);
    if (scheduler_state && self.attr("scheduler"_n)) {
        status.set_item("scheduler"_n, attempt_load("Warning: Failed to load scheduler state: ", self, "scheduler"_n,
                                                    true, [&] { return scheduler_state; }));
    }
    status.set_item("scaler"_n, attempt_load("Warning: Failed to load scaler state: ", self, "scaler"_n, true,
                                             entry("scaler_state_dict"_n)));
    // All three are read before any is set: a record that lacks one changes none.
    status.set_item("training_state"_n, attempt("Warning: Failed to load training state: ", [&] {
                        Obj epoch = checkpoint["epoch"_n];
                        Obj best_metric = checkpoint["best_metric"_n];
                        Obj history = checkpoint["training_history"_n];
                        self.set_attr("current_epoch"_n, epoch);
                        self.set_attr("best_metric"_n, best_metric);
                        self.set_attr("training_history"_n, history);
                    }));

    Obj successful_loads = native::list_of(), failed_loads = native::list_of();
    for (Obj name : status) (status[name] ? successful_loads : failed_loads).call("append"_n, name);
    if (native::len(successful_loads) == 0)
        native::raise(PyExc_RuntimeError, "Failed to load any checkpoint components");

    Obj sep = native::obj(", ");
    native::print(str_cat("Checkpoint loaded from epoch ", checkpoint.call("get"_n, "epoch"_n, "unknown")));
    native::print(str_cat("Successfully loaded: ", sep.call("join"_n, successful_loads)));
    if (native::len(failed_loads) > 0) native::print(str_cat("Failed to load: ", sep.call("join"_n, failed_loads)));
}

void cleanup(Obj self) {
    if (self.attr("use_wandb"_n) && self.attr("wandb_run"_n)) mod.global("wandb"_n).call("finish"_n);
}

}  // namespace

PYBIND11_MODULE(training_core, m) {
    mod.init(m);
    mod.set("wandb", native::import("wandb"));
    mod.set("json", native::import("json"));
    native::import_from(mod, "pathlib", {"Path"});
    Obj torch = native::import("torch");
    mod.set("torch", torch);
    mod.set("plt", native::import("matplotlib.pyplot"));
    mod.set("sns", native::import("seaborn"));
    native::import_from(mod, "torch", {"nn"});
    native::import_from(mod, "velmora.data.tokenizer", {"Q7Tokenizer"});
    native::import_from(mod, "velmora.utils", {"optimizer_factory"});
    native::import_from(mod, "velmora.model", {"DecoderOnlyTransformer", "EncoderDecoderTransformer"});
    mod.set("os", native::import("os"));
    mod.set("shutil", native::import("shutil"));
    native::import_from(mod, "abc", {"ABC", "abstractmethod"});
    native::import_from(mod, "typing", {"Dict", "Any", "Optional", "Tuple"});
    native::import_from(mod, "torchinfo", {"summary"});

    Obj builtins = native::import("builtins");
    Obj collections = native::import("collections");
    st = new State{builtins.attr("dict"_n), builtins.attr("list"_n),           builtins.attr("tuple"_n),
                   builtins.attr("set"_n),  collections.attr("OrderedDict"_n), collections.attr("Counter"_n)};

    Obj Dict = mod.global("Dict"_n), Any = mod.global("Any"_n), Tuple = mod.global("Tuple"_n);
    Obj str_t = builtins.attr("str"_n), int_t = builtins.attr("int"_n), none_t = None;
    Obj Tensor = torch.attr("Tensor"_n), path_t = mod.global("Path"_n);
    Obj config_t = Dict[tup(str_t, Any)];
    Obj metrics_t = Dict[tup(str_t, builtins.attr("float"_n))];
    Obj dataloader_t = torch.attr("utils"_n).attr("data"_n).attr("DataLoader"_n);

    native::ClassBuilder(mod, "BaseTrainer", py::make_tuple(mod.global("ABC"_n)),
                         "Base trainer: device, experiment directory, tracking, metrics, plots and checkpoints.")
        .def("__init__",
             {"self", Param("model").annot(mod.global("nn"_n).attr("Module"_n)),
              Param("tokenizer").annot(mod.global("Q7Tokenizer"_n)), Param("config").annot(config_t),
              Param("run_name").annot(str_t), Param("config_file").annot(str_t),
              Param("device").none().annot(mod.global("Optional"_n)[str_t])},
             __init__, native::Doc("Set up the device, the experiment directory and the tracking run.", none_t))
        .def_abstract("_train_epoch", {"self", Param("dataloader").annot(dataloader_t)}, pass<Obj, Obj>,
                      native::Doc("Train for one epoch.", Tuple[tup(metrics_t, Dict[tup(str_t, Tensor)])]))
        .def_abstract("_validate_epoch", {"self", Param("dataloader").annot(dataloader_t)}, pass<Obj, Obj>,
                      native::Doc("Validate for one epoch.", metrics_t))
        .def_abstract(
            "train",
            {"self", Param("train_dataloader").annot(dataloader_t), Param("val_dataloader").annot(dataloader_t)},
            pass<Obj, Obj, Obj>, native::Doc("Run the full training loop.", none_t))
        .def_abstract("evaluate", {"self", Param("dataloader").annot(dataloader_t)}, pass<Obj, Obj>,
                      native::Doc("Evaluate the model.", config_t))
        .def("_init_experiment", {"self", Param("run_name").annot(str_t), Param("config_file").annot(str_t)},
             _init_experiment,
             native::Doc("Create the experiment directory with the configuration copy and the model summary;\n"
                         "open the tracking run when tracking is on. Returns (expt_root, checkpoint_dir,\n"
                         "attn_dir, text_dir, best_model_path, last_model_path).",
                         Tuple[tup(path_t, path_t, path_t, path_t, path_t, path_t)]))
        .def("_log_metrics", {"self", Param("metrics").annot(Dict[tup(str_t, metrics_t)]), Param("step").annot(int_t)},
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
             native::Doc("Save the model, optimizer, scheduler, scaler and training state.\n\n"
                         "NumPy scalars and arrays (in the history, the configuration or a state dict) are\n"
                         "stored as the Python numbers and lists their tolist() gives. The record is written\n"
                         "to a new temporary file beside the file the name leads to (through symbolic links),\n"
                         "read back with weights-only loading, and only then renamed over it. A record that\n"
                         "does not load raises TypeError naming where the first object at fault sits\n"
                         "(training_history[3]['val']['extra']), with the loader's error as its cause, and\n"
                         "leaves the previous file as it was; so do NumPy keys that would become equal.\n"
                         "Without an optimizer (None) the save raises the AttributeError of\n"
                         "optimizer.state_dict.",
                         none_t))
        .def("load_checkpoint", {"self", Param("filename").annot(str_t)}, load_checkpoint,
             native::Doc("Restore what can be restored from a checkpoint file in the checkpoint folder.\n\n"
                         "current_epoch becomes the epoch that wrote the record, so a training loop called next\n"
                         "runs that epoch again; to go on after it, add 1 to current_epoch. Every training call\n"
                         "starts its best value afresh, so its first epoch replaces the best checkpoint (the\n"
                         "README's \"Resuming a run\" keeps the earlier one).",
                         none_t))
        .def("cleanup", {"self"}, cleanup, native::Doc("Finish the tracking run.", none_t))
        .finish();
}
