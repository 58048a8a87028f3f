// velmora.utils.schedule_factory: learning-rate schedulers from the `scheduler`
// configuration section, with an optional linear warm-up, and a plot of the
// schedule that a scheduler will follow.
#include <cxxabi.h>

#include <utility>
#include <vector>

#include "native/native.hpp"

namespace py = pybind11;
using namespace native::literals;
using native::dict_of;
using native::floordiv;
using native::list_of;
using native::None;
using native::Obj;
using native::Param;
using native::print;
using native::str_cat;
using native::tup;

namespace {

// Module namespace holding torch, lr_scheduler, plt, np and copy once the init function has run;
// every helper looks these up by name at call time.
native::Module mod;

// Looked up on each call, so a reassigned lr_scheduler attribute of the module is picked up.
Obj lr_scheduler() { return mod.global("lr_scheduler"_n); }

// ---------------------------------------------------------------- step counts

Obj _epochs_to_steps(Obj epochs, Obj train_loader, Obj gradient_accumulation_steps) {
    // Steps per epoch are the loader length floor-divided by the accumulation factor. Example: 10
    // epochs, 103 batches and accumulation 4 give 10 * 25 = 250; the partial accumulation at the
    // end of each epoch is dropped.
    Obj n_epochs = native::to_int(epochs, "epochs");
    Obj factor = native::to_int(gradient_accumulation_steps, "gradient_accumulation_steps");
    return n_epochs * floordiv(native::len(train_loader), factor);
}

// _epochs_to_steps as the module namespace holds it when called.
Obj epochs_to_steps(Obj epochs, Obj train_loader, Obj factor) {
    // Because the function is fetched from the module namespace, replacing _epochs_to_steps from
    // Python also changes the cosine periods and the plot's step count.
    Obj f = mod.global("_epochs_to_steps"_n);
    return f(epochs, train_loader, factor);
}

// ------------------------------------------------------------------ schedulers

// LinearLR over `steps` steps, then the base scheduler.
Obj warmup_sequence(Obj optimizer, Obj base_scheduler, Obj start_factor, Obj end_factor, Obj steps) {
    // The warm-up scales each group's rate from start_factor to end_factor over steps scheduler
    // steps. SequentialLR switches to the base scheduler once it has been stepped steps times.
    Obj warmup = lr_scheduler().attr("LinearLR"_n)(optimizer, "start_factor"_kw = start_factor,
                                                   "end_factor"_kw = end_factor, "total_iters"_kw = steps);
    return lr_scheduler().attr("SequentialLR"_n)(optimizer, "schedulers"_kw = list_of(warmup, base_scheduler),
                                                 "milestones"_kw = list_of(steps));
}

Obj create_warmup_scheduler(Obj optimizer, Obj base_scheduler, Obj warmup_config, Obj train_loader) {
    native::expect<py::dict>(warmup_config, "warmup_config");
    Obj warmup_epochs = warmup_config.call("get"_n, "epochs"_n, 5);
    Obj start_factor = warmup_config.call("get"_n, "start_factor"_n, 0.1);
    Obj end_factor = warmup_config.call("get"_n, "end_factor"_n, 1.0);
    // Counted in raw batches, without dividing by gradient accumulation, unlike the warm-up inside
    // create_scheduler. Example: 100 batches and 5 epochs give 500 steps whatever the
    // accumulation.
    Obj warmup_steps = native::len(train_loader) * warmup_epochs;
    return warmup_sequence(optimizer, base_scheduler, start_factor, end_factor, warmup_steps);
}

// A missing warmup section and a missing enabled key both read as disabled.
bool warmup_enabled(Obj scheduler_config) {
    return static_cast<bool>(scheduler_config.call("get"_n, "warmup"_n, dict_of()).call("get"_n, "enabled"_n, false));
}

// Patience and cooldown are passed through unchanged, so they count calls to step, even though the
// printout labels them epochs. The result is never wrapped in a warm-up.
Obj reduce_on_plateau(Obj optimizer, Obj scheduler_config) {
    // The reduce_lr subsection itself is required; each key inside it has a default.
    Obj config = scheduler_config["reduce_lr"_n];
    Obj patience_epochs = config.call("get"_n, "patience"_n, 10);
    Obj cooldown_epochs = config.call("get"_n, "cooldown"_n, 0);
    Obj mode = config.call("get"_n, "mode"_n, "min");
    Obj factor = config.call("get"_n, "factor"_n, 0.1);
    Obj threshold = config.call("get"_n, "threshold"_n, 1e-4);
    Obj threshold_mode = config.call("get"_n, "threshold_mode"_n, "rel");
    Obj min_lr = config.call("get"_n, "min_lr"_n, 1e-5);
    Obj eps = config.call("get"_n, "eps"_n, 1e-8);
    print(py::str("├── ReduceLROnPlateau Settings:"));
    print(str_cat("│   ├── Mode: ", mode));
    print(str_cat("│   ├── Factor: ", factor));
    print(str_cat("│   ├── Patience: ", patience_epochs, " epochs"));
    print(str_cat("│   ├── Threshold: ", threshold));
    print(str_cat("│   ├── Threshold Mode: ", threshold_mode));
    print(str_cat("│   ├── Cooldown: ", cooldown_epochs, " epochs"));
    print(str_cat("│   └── Min LR: ", min_lr));
    return lr_scheduler().attr("ReduceLROnPlateau"_n)(
        optimizer, "mode"_kw = mode, "factor"_kw = factor, "patience"_kw = patience_epochs, "threshold"_kw = threshold,
        "threshold_mode"_kw = threshold_mode, "cooldown"_kw = cooldown_epochs, "min_lr"_kw = min_lr, "eps"_kw = eps);
}

// T_max is configured in epochs and converted to optimizer steps. Example: T_max 60 with 50 steps
// per epoch gives T_max_steps 3000.
Obj cosine(Obj optimizer, Obj scheduler_config, Obj train_loader, Obj factor) {
    Obj config = scheduler_config["cosine"_n];
    Obj t_max_epochs = config.call("get"_n, "T_max"_n, 60);
    Obj t_max_steps = epochs_to_steps(t_max_epochs, train_loader, factor);
    Obj eta_min = config.call("get"_n, "eta_min"_n, 1e-4);
    Obj last_epoch = config.call("get"_n, "last_epoch"_n, -1);
    print(py::str("├── Cosine Annealing Settings:"));
    print(str_cat("│   ├── T_max: ", t_max_epochs, " epochs (", t_max_steps, " steps)"));
    print(str_cat("│   └── Min LR: ", eta_min));
    return lr_scheduler().attr("CosineAnnealingLR"_n)(optimizer, "T_max"_kw = t_max_steps, "eta_min"_kw = eta_min,
                                                      "last_epoch"_kw = last_epoch);
}

// T_0 is converted from epochs to steps, and T_mult then lengthens each later cycle. Example: T_0
// 10 epochs at 20 steps per epoch gives cycles of 200, 400, 800 steps with T_mult 2.
Obj cosine_warm(Obj optimizer, Obj scheduler_config, Obj train_loader, Obj factor) {
    Obj config = scheduler_config["cosine_warm"_n];
    Obj t0_epochs = config.call("get"_n, "T_0"_n, 10);
    Obj t0_steps = epochs_to_steps(t0_epochs, train_loader, factor);
    Obj t_mult = config.call("get"_n, "T_mult"_n, 2);
    Obj eta_min = config.call("get"_n, "eta_min"_n, 1e-4);
    Obj last_epoch = config.call("get"_n, "last_epoch"_n, -1);
    print(py::str("├── Cosine Annealing Warm Restarts Settings:"));
    print(str_cat("│   ├── T_0: ", t0_epochs, " epochs (", t0_steps, " steps)"));
    print(str_cat("│   ├── T_mult: ", t_mult));
    print(str_cat("│   └── Min LR: ", eta_min));
    return lr_scheduler().attr("CosineAnnealingWarmRestarts"_n)(optimizer, "T_0"_kw = t0_steps, "T_mult"_kw = t_mult,
                                                                "eta_min"_kw = eta_min, "last_epoch"_kw = last_epoch);
}

Obj create_scheduler(Obj optimizer, Obj scheduler_config, Obj train_loader, Obj gradient_accumulation_steps) {
    native::expect<py::dict>(scheduler_config, "scheduler_config");
    // Converted once here and handed to the cosine helpers, so every step count in this call uses
    // the same integer factor.
    Obj factor = native::to_int(gradient_accumulation_steps, "gradient_accumulation_steps");

    Obj scheduler_name = scheduler_config["name"_n].call("lower"_n);
    Obj batches = native::obj(native::len(train_loader));
    Obj steps_per_epoch = floordiv(batches, factor);
    // Only the cosine schedulers count optimizer steps; reduce_lr is stepped by the caller with a
    // metric.
    bool step_based = scheduler_name == "cosine" || scheduler_name == "cosine_warm";
    // A period of zero steps would only fail later, inside training.
    if (step_based && steps_per_epoch == 0)
        native::raise(
            PyExc_ValueError,
            str_cat("Scheduler '", scheduler_name, "' counts optimizer steps, but the training loader has ", batches,
                    " batches and gradient_accumulation_steps is ", factor,
                    ", which gives 0 optimizer steps per epoch. Use a larger loader or fewer accumulation steps."));

    print(py::str("\n📈 Configuring Learning Rate Scheduler:"));
    print(str_cat("├── Type: ", scheduler_name.call("upper"_n)));

    // Checked before any scheduler is built, so a rejected combination constructs nothing.
    if (scheduler_name == "reduce_lr" && warmup_enabled(scheduler_config))
        native::raise(PyExc_ValueError,
                      "ReduceLROnPlateau scheduler cannot be combined with warmup. Please either disable warmup "
                      "or use a different scheduler (cosine, cosine_warm).");

    Obj base_scheduler;
    // reduce_lr returns at once and skips the warm-up section and its printout.
    if (scheduler_name == "reduce_lr")
        return reduce_on_plateau(optimizer, scheduler_config);
    else if (scheduler_name == "cosine")
        base_scheduler = cosine(optimizer, scheduler_config, train_loader, factor);
    else if (scheduler_name == "cosine_warm")
        base_scheduler = cosine_warm(optimizer, scheduler_config, train_loader, factor);
    else
        native::raise(PyExc_ValueError, str_cat("Unsupported scheduler: ", scheduler_name,
                                                ". Supported: ['reduce_lr', 'cosine', 'cosine_warm']"));

    if (!warmup_enabled(scheduler_config)) {
        print(py::str("└── Warmup: Disabled"));
        return base_scheduler;
    }
    // Indexed directly: warmup_enabled returning true proves the section exists.
    Obj warmup_config = scheduler_config["warmup"_n];
    Obj warmup_epochs = warmup_config.call("get"_n, "epochs"_n, 5);
    // Counted in optimizer steps, like the cosine periods.
    Obj warmup_steps = warmup_epochs * steps_per_epoch;
    Obj start_factor = warmup_config.call("get"_n, "start_factor"_n, 0.1);
    Obj end_factor = warmup_config.call("get"_n, "end_factor"_n, 1.0);
    print(py::str("├── Warmup Settings:"));
    print(str_cat("│   ├── Duration: ", warmup_epochs, " epochs (", warmup_steps, " steps)"));
    print(str_cat("│   ├── Start Factor: ", start_factor));
    print(str_cat("│   └── End Factor: ", end_factor));
    // The dict check on warmup_config runs only after its keys have been read and printed.
    native::expect<py::dict>(warmup_config, "warmup_config");
    return warmup_sequence(optimizer, base_scheduler, start_factor, end_factor, warmup_steps);
}

// ------------------------------------------------------------------ the plot

const char* const kColors[5] = {"#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd"};
// Colours and line styles cycle every five groups; the fifth style repeats the first, so groups 0
// and 4 differ only by colour.
const char* const kStyles[5] = {"-", "--", "-.", ":", "-"};

// Scheduler and optimizer as they were on entry, and the gradients that are
// held aside while the simulation steps the optimizer.
struct Saved {
    Obj scheduler;
    Obj optimizer;
    Obj scheduler_state;
    Obj optimizer_state;
    // True for ReduceLROnPlateau, which is saved and restored through its __dict__ instead of
    // state_dict.
    bool plateau = false;
    std::vector<std::pair<Obj, Obj>> grads;  // (parameter, gradient)
};

// Parameters without a gradient are left alone by an optimizer step, so the
// simulated steps never change a parameter.
void hold_gradients(Saved& saved) {
    for (Obj group : saved.optimizer.attr("param_groups"_n))
        for (Obj param : group["params"_n]) {
            Obj grad = param.attr("grad"_n);
            if (grad.is_none()) continue;
            saved.grads.emplace_back(param, grad);
            // A None gradient is what makes the optimizer skip the parameter. The original
            // gradient object is kept in saved.grads and reattached as it is.
            param.set_attr("grad"_n, None);
        }
}

// Puts the gradients back first, then the optimizer state, then the scheduler state. The gradient
// list is emptied once they are reattached.
void restore(Saved& saved) {
    for (auto& [param, grad] : saved.grads) param.set_attr("grad"_n, grad);
    saved.grads.clear();
    saved.optimizer.call("load_state_dict"_n, saved.optimizer_state);
    if (saved.plateau)
        saved.scheduler.attr("__dict__"_n).call("update"_n, saved.scheduler_state);
    else
        saved.scheduler.call("load_state_dict"_n, saved.scheduler_state);
}

// Appends the current rate of each plotted group: once, or once per batch of
// the loader (one epoch of a plateau scheduler).
void record(Obj optimizer, const std::vector<Obj>& lrs, bool per_batch, Obj loader) {
    Obj groups = optimizer.attr("param_groups"_n);
    for (size_t i = 0; i < lrs.size(); ++i) {
        // Series i reads group i, so only the first lrs.size() groups are recorded.
        Obj lr = groups[i]["lr"_n];
        if (per_batch)
            lrs[i].call("extend"_n, list_of(lr) * native::len(loader));
        else
            lrs[i].call("append"_n, lr);
    }
}

// Steps the scheduler (and, for a step-based one, the optimizer) through the
// run; returns the number of recorded points.
Obj simulate(const Saved& saved, const std::vector<Obj>& lrs, Obj num_epochs, Obj train_loader,
             Obj gradient_accumulation_steps) {
    const Obj &scheduler = saved.scheduler, &optimizer = saved.optimizer;
    Obj range = mod.global("range"_n);
    if (saved.plateau) {
        for (Obj e : range(num_epochs)) {
            record(optimizer, lrs, true, train_loader);
            // The fed metric is 0.0 on epochs divisible by patience+1 and 1.0 on the rest.
            // Example: patience 2 gives 0, 1, 1, 0, 1, 1, which lets the scheduler react without
            // real training.
            Obj period = scheduler.attr("patience"_n) + 1;
            scheduler.call("step"_n, e % period ? 1.0 : 0.0);
        }
        // epochs × batches points, matching the per-batch records above.
        return num_epochs * native::len(train_loader);
    }
    // Example: 3 epochs, 10 batches and accumulation 2 give 15 recorded points.
    Obj total_steps = epochs_to_steps(num_epochs, train_loader, gradient_accumulation_steps);
    for (Obj s : range(total_steps)) {
        record(optimizer, lrs, false, train_loader);
        // optimizer.step comes before scheduler.step, the order PyTorch expects. With the
        // gradients held aside it changes no parameter.
        optimizer.call("step"_n);
        scheduler.call("step"_n);
    }
    return total_steps;
}

// Each recorded point gets an x value in epochs. The twin top axis spans 0 to the point count so
// that it reads in steps.
void draw(const std::vector<Obj>& lrs, Obj x) {
    Obj plt = mod.global("plt"_n);
    plt.call("figure"_n, "figsize"_kw = tup(12, 4));
    for (size_t i = 0; i < lrs.size(); ++i)
        plt.call("plot"_n, x, lrs[i], "label"_kw = str_cat("Group ", native::obj(i)), "color"_kw = kColors[i % 5],
                 "linestyle"_kw = kStyles[i % 5], "linewidth"_kw = 2);
    plt.call("xlabel"_n, "Epoch", "fontsize"_kw = 12);
    plt.call("ylabel"_n, "Learning Rate", "fontsize"_kw = 12);
    plt.call("title"_n, "Learning Rate Schedule", "fontsize"_kw = 14, "pad"_kw = 20);
    plt.call("grid"_n, true, "alpha"_kw = 0.3);
    plt.call("legend"_n, "bbox_to_anchor"_kw = tup(1.05, 1), "loc"_kw = "upper left");
    plt.call("yscale"_n, "log");
    Obj steps_axis = plt.call("gca"_n).call("twiny"_n);
    steps_axis.call("set_xlim"_n, 0, native::len(x));
    steps_axis.call("set_xlabel"_n, "Steps", "fontsize"_kw = 12);
    plt.call("tight_layout"_n);
    plt.call("show"_n);
}

// Saves the scheduler and optimizer state, holds the gradients aside, simulates, restores, and
// only then draws. If the simulation raises, restore runs before the error leaves.
void plot_lr_schedule(Obj scheduler, Obj num_epochs, Obj train_loader, Obj gradient_accumulation_steps,
                      Obj max_groups) {
    num_epochs = native::to_int(num_epochs, "num_epochs");
    gradient_accumulation_steps = native::to_int(gradient_accumulation_steps, "gradient_accumulation_steps");
    max_groups = native::to_int(max_groups, "max_groups");

    Saved saved;
    saved.scheduler = scheduler;
    saved.plateau = native::isinstance(scheduler, lr_scheduler().attr("ReduceLROnPlateau"_n));
    Obj copy = mod.global("copy"_n);
    Obj deepcopy = copy.attr("deepcopy"_n);
    if (saved.plateau) {
        Obj attributes = dict_of();
        // The optimizer reference is left out, so deepcopy does not copy the optimizer, and
        // restore keeps the live one.
        for (Obj pair : scheduler.attr("__dict__"_n).call("items"_n)) {
            auto [name, value] = native::unpack<2>(pair);
            if (name != "optimizer") attributes.set_item(name, value);
        }
        saved.scheduler_state = deepcopy(attributes);
    } else {
        saved.scheduler_state = deepcopy(scheduler.call("state_dict"_n));
    }
    saved.optimizer = scheduler.attr("optimizer"_n);
    saved.optimizer_state = deepcopy(saved.optimizer.call("state_dict"_n));

    Obj x;
    std::vector<Obj> lrs;
    try {
        hold_gradients(saved);
        Obj groups = native::obj(native::len(saved.optimizer.attr("param_groups"_n)));
        bool more = static_cast<bool>(groups > max_groups);
        // Example: with 3 groups and max_groups 5 all three are plotted; with 8 groups only the
        // first five are, after a warning.
        long long groups_to_plot = (more ? max_groups : groups).to_long();
        if (more)
            print(str_cat("Warning: Only showing ", max_groups, " out of ", groups, " parameter groups for clarity"));
        for (long long i = 0; i < groups_to_plot; ++i) lrs.push_back(list_of());
        Obj points = simulate(saved, lrs, num_epochs, train_loader, gradient_accumulation_steps);
        Obj np = mod.global("np"_n);
        // Example: 2 epochs and 5 points give x = 0, 0.5, 1, 1.5, 2.
        x = np.call("linspace"_n, 0, num_epochs, points);
    } catch (py::error_already_set& failure) {
        // Put everything back before the failure reaches the caller.
        try {
            restore(saved);
        } catch (py::error_already_set& again) {
            // If restoring fails too, the first failure becomes the context of the restore error,
            // which is the one that propagates, so both appear in the traceback.
            Obj(again.value()).set_attr("__context__"_n, failure.value());
            throw;
        }
        throw;
    } catch (abi::__forced_unwind&) {
        throw;  // the thread is being ended: no Python may run
    } catch (...) {
        // Any other C++ exception also restores before it continues outward.
        restore(saved);
        throw;
    }
    // Restored before drawing, so a failure while plotting leaves the scheduler and optimizer as
    // they were on entry.
    restore(saved);
    draw(lrs, x);
}

// def with __annotations__ as a Python function has them: the text of each annotation.
template <class F>
void def_annotated(const char* name, std::vector<Param> params, F fn, native::Doc doc) {
    // Each parameter's annotation text, plus the Doc's return type under "return", becomes the
    // function's __annotations__, so introspection sees strings such as "int".
    Obj annotations = dict_of();
    for (const Param& p : params) annotations.set_item(p.name, p.annotation);
    annotations.set_item("return", doc.returns);
    Obj f = native::def(mod, name, std::move(params), fn, doc);
    f.set_attr("__annotations__"_n, annotations);
}

}  // namespace

// The imports are stored in the module namespace before any function is defined, since the helpers
// read them by name.
PYBIND11_MODULE(schedule_factory, m) {
    mod.init(m);
    mod.set("torch", native::import("torch"));
    mod.set("lr_scheduler", native::import("torch.optim.lr_scheduler"));
    mod.set("plt", native::import("matplotlib.pyplot"));
    mod.set("np", native::import("numpy"));
    mod.set("copy", native::import("copy"));

    const char* loader = "torch.utils.data.DataLoader";
    const char* optimizer = "torch.optim.Optimizer";
    const char* lr_sched = "torch.optim.lr_scheduler._LRScheduler";
    const char* config = "Dict[str, Any]";

    // _epochs_to_steps is exposed as well; epochs_to_steps calls it back through the module
    // namespace.
    def_annotated("_epochs_to_steps",
                  {Param("epochs").annot("int"), Param("train_loader").annot(loader),
                   Param("gradient_accumulation_steps").dflt(1).annot("int")},
                  _epochs_to_steps,
                  native::Doc("Convert epochs to total steps based on the train loader length.", py::str("int")));
    def_annotated("create_scheduler",
                  {Param("optimizer").annot(optimizer), Param("scheduler_config").annot(config),
                   Param("train_loader").annot(loader), Param("gradient_accumulation_steps").dflt(1).annot("int")},
                  create_scheduler,
                  native::Doc("Create learning rate scheduler based on config settings.\n"
                              "All schedulers except ReduceLROnPlateau are configured to be step-based.",
                              py::str(lr_sched)));
    def_annotated("create_warmup_scheduler",
                  {Param("optimizer").annot(optimizer), Param("base_scheduler").annot(lr_sched),
                   Param("warmup_config").annot(config), Param("train_loader").annot(loader)},
                  create_warmup_scheduler,
                  native::Doc("Create a warmup scheduler wrapped around the base scheduler.",
                              py::str("torch.optim.lr_scheduler.SequentialLR")));
    def_annotated(
        "plot_lr_schedule",
        {Param("scheduler").annot(lr_sched), Param("num_epochs").annot("int"), Param("train_loader").annot(loader),
         Param("gradient_accumulation_steps").dflt(1).annot("int"), Param("max_groups").dflt(5).annot("int")},
        plot_lr_schedule,
        native::Doc("Show how the scheduler moves the learning rate of each parameter group.\n\n"
                    "Steps the scheduler (and its optimizer) through a simulated run of\n"
                    "`num_epochs` epochs, puts both back as they were, and shows the rates\n"
                    "of at most `max_groups` groups against epochs, with steps on a second axis.",
                    py::str("None")));
}
