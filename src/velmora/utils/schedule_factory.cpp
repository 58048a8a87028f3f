// velmora.utils.schedule_factory: learning-rate schedulers from the `scheduler`
// configuration section, with an optional linear warm-up, and a plot of the
// schedule that a scheduler will follow.
#include <cxxabi.h>

#include <utility>
#include <vector>

#include "native/native.hpp"

namespace py = pybind11;
using native::Args;
using native::equals;
using native::floordiv;
using native::get;
using native::item;
using native::kw;
using native::mul;
using native::Param;
using native::steal;
using native::str_cat;

namespace {

native::Module mod;

py::int_ length_int(py::handle obj) { return py::int_(py::len(obj)); }

py::object scheduler_class(PyObject* name) { return native::getattr(mod.global(NATIVE_STR("lr_scheduler")), name); }

// Annotations as text, readable through __annotations__ and inspect.signature.
void annotate(py::object f, std::vector<std::pair<const char*, const char*>> names) {
    py::dict annotations;
    for (auto& [key, value] : names) annotations[key] = py::str(value);
    f.attr("__annotations__") = annotations;
}

// ---------------------------------------------------------------- step counts

py::object epochs_to_steps(py::handle epochs, py::handle train_loader, py::handle gradient_accumulation_steps) {
    py::int_ n_epochs = native::to_int(epochs, "epochs");
    py::int_ factor = native::to_int(gradient_accumulation_steps, "gradient_accumulation_steps");
    return mul(n_epochs, floordiv(length_int(train_loader), factor));
}

py::object _epochs_to_steps(const Args& a) { return epochs_to_steps(a[0], a[1], a[2]); }

// ------------------------------------------------------------------ schedulers

// LinearLR over `steps` steps, then the base scheduler.
py::object warmup_sequence(py::handle optimizer, py::handle base_scheduler, py::handle start_factor,
                           py::handle end_factor, py::handle steps) {
    py::object warmup =
        native::call(scheduler_class(NATIVE_STR("LinearLR")), optimizer, kw(NATIVE_STR("start_factor"), start_factor),
                     kw(NATIVE_STR("end_factor"), end_factor), kw(NATIVE_STR("total_iters"), steps));
    py::list schedulers;
    schedulers.append(warmup);
    schedulers.append(base_scheduler);
    py::list milestones;
    milestones.append(steps);
    return native::call(scheduler_class(NATIVE_STR("SequentialLR")), optimizer,
                        kw(NATIVE_STR("schedulers"), schedulers), kw(NATIVE_STR("milestones"), milestones));
}

py::object create_warmup_scheduler(const Args& a) {
    py::handle optimizer = a[0], base_scheduler = a[1], train_loader = a[3];
    py::dict warmup_config = native::expect<py::dict>(a[2], "warmup_config");
    py::object warmup_epochs = get(warmup_config, NATIVE_STR("epochs"), py::int_(5));
    py::object start_factor = get(warmup_config, NATIVE_STR("start_factor"), py::float_(0.1));
    py::object end_factor = get(warmup_config, NATIVE_STR("end_factor"), py::float_(1.0));
    py::object warmup_steps = mul(length_int(train_loader), warmup_epochs);
    return warmup_sequence(optimizer, base_scheduler, start_factor, end_factor, warmup_steps);
}

bool warmup_enabled(py::handle scheduler_config) {
    py::object warmup = get(scheduler_config, NATIVE_STR("warmup"), py::dict());
    return native::to_bool(get(warmup, NATIVE_STR("enabled"), py::bool_(false)));
}

py::object reduce_on_plateau(py::handle optimizer, py::handle scheduler_config) {
    py::object config = item(scheduler_config, NATIVE_STR("reduce_lr"));
    py::object patience_epochs = get(config, NATIVE_STR("patience"), py::int_(10));
    py::object cooldown_epochs = get(config, NATIVE_STR("cooldown"), py::int_(0));
    py::object mode = get(config, NATIVE_STR("mode"), py::str("min"));
    py::object factor = get(config, NATIVE_STR("factor"), py::float_(0.1));
    py::object threshold = get(config, NATIVE_STR("threshold"), py::float_(1e-4));
    py::object threshold_mode = get(config, NATIVE_STR("threshold_mode"), py::str("rel"));
    py::object min_lr = get(config, NATIVE_STR("min_lr"), py::float_(1e-5));
    py::object eps = get(config, NATIVE_STR("eps"), py::float_(1e-8));
    native::print(py::str("├── ReduceLROnPlateau Settings:"));
    native::print(str_cat("│   ├── Mode: ", mode));
    native::print(str_cat("│   ├── Factor: ", factor));
    native::print(str_cat("│   ├── Patience: ", patience_epochs, " epochs"));
    native::print(str_cat("│   ├── Threshold: ", threshold));
    native::print(str_cat("│   ├── Threshold Mode: ", threshold_mode));
    native::print(str_cat("│   ├── Cooldown: ", cooldown_epochs, " epochs"));
    native::print(str_cat("│   └── Min LR: ", min_lr));
    return native::call(scheduler_class(NATIVE_STR("ReduceLROnPlateau")), optimizer, kw(NATIVE_STR("mode"), mode),
                        kw(NATIVE_STR("factor"), factor), kw(NATIVE_STR("patience"), patience_epochs),
                        kw(NATIVE_STR("threshold"), threshold), kw(NATIVE_STR("threshold_mode"), threshold_mode),
                        kw(NATIVE_STR("cooldown"), cooldown_epochs), kw(NATIVE_STR("min_lr"), min_lr),
                        kw(NATIVE_STR("eps"), eps));
}

py::object cosine(py::handle optimizer, py::handle scheduler_config, py::handle train_loader, py::handle factor) {
    py::object config = item(scheduler_config, NATIVE_STR("cosine"));
    py::object t_max_epochs = get(config, NATIVE_STR("T_max"), py::int_(60));
    py::object t_max_steps =
        native::call(mod.global(NATIVE_STR("_epochs_to_steps")), t_max_epochs, train_loader, factor);
    py::object eta_min = get(config, NATIVE_STR("eta_min"), py::float_(1e-4));
    py::object last_epoch = get(config, NATIVE_STR("last_epoch"), py::int_(-1));
    native::print(py::str("├── Cosine Annealing Settings:"));
    native::print(str_cat("│   ├── T_max: ", t_max_epochs, " epochs (", t_max_steps, " steps)"));
    native::print(str_cat("│   └── Min LR: ", eta_min));
    return native::call(scheduler_class(NATIVE_STR("CosineAnnealingLR")), optimizer,
                        kw(NATIVE_STR("T_max"), t_max_steps), kw(NATIVE_STR("eta_min"), eta_min),
                        kw(NATIVE_STR("last_epoch"), last_epoch));
}

py::object cosine_warm(py::handle optimizer, py::handle scheduler_config, py::handle train_loader, py::handle factor) {
    py::object config = item(scheduler_config, NATIVE_STR("cosine_warm"));
    py::object t0_epochs = get(config, NATIVE_STR("T_0"), py::int_(10));
    py::object t0_steps = native::call(mod.global(NATIVE_STR("_epochs_to_steps")), t0_epochs, train_loader, factor);
    py::object t_mult = get(config, NATIVE_STR("T_mult"), py::int_(2));
    py::object eta_min = get(config, NATIVE_STR("eta_min"), py::float_(1e-4));
    py::object last_epoch = get(config, NATIVE_STR("last_epoch"), py::int_(-1));
    native::print(py::str("├── Cosine Annealing Warm Restarts Settings:"));
    native::print(str_cat("│   ├── T_0: ", t0_epochs, " epochs (", t0_steps, " steps)"));
    native::print(str_cat("│   ├── T_mult: ", t_mult));
    native::print(str_cat("│   └── Min LR: ", eta_min));
    return native::call(scheduler_class(NATIVE_STR("CosineAnnealingWarmRestarts")), optimizer,
                        kw(NATIVE_STR("T_0"), t0_steps), kw(NATIVE_STR("T_mult"), t_mult),
                        kw(NATIVE_STR("eta_min"), eta_min), kw(NATIVE_STR("last_epoch"), last_epoch));
}

py::object create_scheduler(const Args& a) {
    py::handle optimizer = a[0], train_loader = a[2];
    py::dict scheduler_config = native::expect<py::dict>(a[1], "scheduler_config");
    py::int_ factor = native::to_int(a[3], "gradient_accumulation_steps");

    py::object scheduler_name = native::call_method(item(scheduler_config, NATIVE_STR("name")), NATIVE_STR("lower"));
    py::int_ batches = length_int(train_loader);
    py::object steps_per_epoch = floordiv(batches, factor);
    bool step_based = equals(scheduler_name, "cosine") || equals(scheduler_name, "cosine_warm");
    if (step_based && py::cast<long long>(steps_per_epoch) == 0) {
        // A period of zero steps would only fail later, inside training.
        native::raise(
            PyExc_ValueError,
            str_cat("Scheduler '", scheduler_name, "' counts optimizer steps, but the training loader has ", batches,
                    " batches and gradient_accumulation_steps is ", factor,
                    ", which gives 0 optimizer steps per epoch. Use a larger loader or fewer accumulation steps."));
    }

    native::print(py::str("\n📈 Configuring Learning Rate Scheduler:"));
    native::print(str_cat("├── Type: ", native::call_method(scheduler_name, NATIVE_STR("upper"))));

    if (equals(scheduler_name, "reduce_lr") && warmup_enabled(scheduler_config)) {
        native::raise(
            PyExc_ValueError,
            py::str("ReduceLROnPlateau scheduler cannot be combined with warmup. Please either disable warmup "
                    "or use a different scheduler (cosine, cosine_warm)."));
    }

    py::object base_scheduler;
    if (equals(scheduler_name, "reduce_lr")) {
        return reduce_on_plateau(optimizer, scheduler_config);
    } else if (equals(scheduler_name, "cosine")) {
        base_scheduler = cosine(optimizer, scheduler_config, train_loader, factor);
    } else if (equals(scheduler_name, "cosine_warm")) {
        base_scheduler = cosine_warm(optimizer, scheduler_config, train_loader, factor);
    } else {
        native::raise(PyExc_ValueError, str_cat("Unsupported scheduler: ", scheduler_name,
                                                ". Supported: ['reduce_lr', 'cosine', 'cosine_warm']"));
    }

    if (!warmup_enabled(scheduler_config)) {
        native::print(py::str("└── Warmup: Disabled"));
        return base_scheduler;
    }
    py::object warmup_config = item(scheduler_config, NATIVE_STR("warmup"));
    py::object warmup_epochs = get(warmup_config, NATIVE_STR("epochs"), py::int_(5));
    // Counted in optimizer steps, like the cosine periods.
    py::object warmup_steps = mul(warmup_epochs, steps_per_epoch);
    py::object start_factor = get(warmup_config, NATIVE_STR("start_factor"), py::float_(0.1));
    py::object end_factor = get(warmup_config, NATIVE_STR("end_factor"), py::float_(1.0));
    native::print(py::str("├── Warmup Settings:"));
    native::print(str_cat("│   ├── Duration: ", warmup_epochs, " epochs (", warmup_steps, " steps)"));
    native::print(str_cat("│   ├── Start Factor: ", start_factor));
    native::print(str_cat("│   └── End Factor: ", end_factor));
    native::expect<py::dict>(warmup_config, "warmup_config");
    return warmup_sequence(optimizer, base_scheduler, start_factor, end_factor, warmup_steps);
}

// ------------------------------------------------------------------ the plot

const char* const kColors[5] = {"#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd"};
const char* const kStyles[5] = {"-", "--", "-.", ":", "-"};

// Scheduler and optimizer as they were on entry, and the gradients that are
// held aside while the simulation steps the optimizer.
struct Saved {
    py::object scheduler;
    py::object optimizer;
    py::object scheduler_state;
    py::object optimizer_state;
    bool plateau = false;
    std::vector<std::pair<py::object, py::object>> grads;  // (parameter, gradient)
};

// Parameters without a gradient are left alone by an optimizer step, so the
// simulated steps never change a parameter.
void hold_gradients(Saved& saved) {
    for (py::handle group : native::getattr(saved.optimizer, NATIVE_STR("param_groups"))) {
        for (py::handle param : item(group, NATIVE_STR("params"))) {
            py::object grad = native::getattr(param, NATIVE_STR("grad"));
            if (grad.is_none()) continue;
            saved.grads.emplace_back(py::reinterpret_borrow<py::object>(param), grad);
            native::setattr(param, NATIVE_STR("grad"), py::none());
        }
    }
}

void restore(Saved& saved) {
    for (auto& [param, grad] : saved.grads) native::setattr(param, NATIVE_STR("grad"), grad);
    saved.grads.clear();
    native::call_method(saved.optimizer, NATIVE_STR("load_state_dict"), saved.optimizer_state);
    if (saved.plateau) {
        native::call_method(native::getattr(saved.scheduler, NATIVE_STR("__dict__")), NATIVE_STR("update"),
                            saved.scheduler_state);
    } else {
        native::call_method(saved.scheduler, NATIVE_STR("load_state_dict"), saved.scheduler_state);
    }
}

// Appends the current rate of each plotted group: once, or once per batch of
// the loader (one epoch of a plateau scheduler).
void record(py::handle optimizer, const std::vector<py::list>& lrs, bool per_batch, py::handle loader) {
    py::object groups = native::getattr(optimizer, NATIVE_STR("param_groups"));
    for (size_t i = 0; i < lrs.size(); ++i) {
        py::object group = steal(PySequence_GetItem(groups.ptr(), static_cast<Py_ssize_t>(i)));
        py::object lr = item(group, NATIVE_STR("lr"));
        PyObject* list = lrs[i].ptr();
        if (!per_batch) {
            if (PyList_Append(list, lr.ptr()) < 0) throw py::error_already_set();
            continue;
        }
        Py_ssize_t n = PyObject_Length(loader.ptr());
        if (n < 0) throw py::error_already_set();
        py::object run = steal(PySequence_Repeat(py::make_tuple(lr).ptr(), n));
        if (PyList_SetSlice(list, PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, run.ptr()) < 0) throw py::error_already_set();
    }
}

long long as_count(py::handle n) {
    long long r = PyLong_AsLongLong(n.ptr());
    if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
    return r;
}

// Steps the scheduler (and, for a step-based one, the optimizer) through the
// run; returns the number of recorded points.
py::object simulate(const Saved& saved, const std::vector<py::list>& lrs, py::handle num_epochs,
                    py::handle train_loader, py::handle gradient_accumulation_steps) {
    py::handle scheduler = saved.scheduler, optimizer = saved.optimizer;
    if (saved.plateau) {
        long long epochs = as_count(num_epochs);
        py::float_ good(0.0), bad(1.0);
        for (long long e = 0; e < epochs; ++e) {
            record(optimizer, lrs, true, train_loader);
            py::object period =
                steal(PyNumber_Add(native::getattr(scheduler, NATIVE_STR("patience")).ptr(), py::int_(1).ptr()));
            py::object rest = steal(PyNumber_Remainder(py::int_(e).ptr(), period.ptr()));
            native::call_method(scheduler, NATIVE_STR("step"), native::to_bool(rest) ? bad : good);
        }
        return mul(num_epochs, length_int(train_loader));
    }
    py::object total_steps =
        native::call(mod.global(NATIVE_STR("_epochs_to_steps")), num_epochs, train_loader, gradient_accumulation_steps);
    long long steps = as_count(total_steps);
    for (long long s = 0; s < steps; ++s) {
        record(optimizer, lrs, false, train_loader);
        native::call_method(optimizer, NATIVE_STR("step"));
        native::call_method(scheduler, NATIVE_STR("step"));
    }
    return total_steps;
}

void draw(const std::vector<py::list>& lrs, py::handle x) {
    py::object plt = mod.global(NATIVE_STR("plt"));
    native::call_method(plt, NATIVE_STR("figure"), kw(NATIVE_STR("figsize"), py::make_tuple(12, 4)));
    for (size_t i = 0; i < lrs.size(); ++i) {
        native::call_method(plt, NATIVE_STR("plot"), x, lrs[i], kw(NATIVE_STR("label"), str_cat("Group ", py::int_(i))),
                            kw(NATIVE_STR("color"), py::str(kColors[i % 5])),
                            kw(NATIVE_STR("linestyle"), py::str(kStyles[i % 5])),
                            kw(NATIVE_STR("linewidth"), py::int_(2)));
    }
    py::int_ axis_font(12);
    native::call_method(plt, NATIVE_STR("xlabel"), py::str("Epoch"), kw(NATIVE_STR("fontsize"), axis_font));
    native::call_method(plt, NATIVE_STR("ylabel"), py::str("Learning Rate"), kw(NATIVE_STR("fontsize"), axis_font));
    native::call_method(plt, NATIVE_STR("title"), py::str("Learning Rate Schedule"),
                        kw(NATIVE_STR("fontsize"), py::int_(14)), kw(NATIVE_STR("pad"), py::int_(20)));
    native::call_method(plt, NATIVE_STR("grid"), py::bool_(true), kw(NATIVE_STR("alpha"), py::float_(0.3)));
    native::call_method(plt, NATIVE_STR("legend"), kw(NATIVE_STR("bbox_to_anchor"), py::make_tuple(1.05, 1)),
                        kw(NATIVE_STR("loc"), py::str("upper left")));
    native::call_method(plt, NATIVE_STR("yscale"), py::str("log"));
    py::object steps_axis = native::call_method(native::call_method(plt, NATIVE_STR("gca")), NATIVE_STR("twiny"));
    native::call_method(steps_axis, NATIVE_STR("set_xlim"), py::int_(0), length_int(x));
    native::call_method(steps_axis, NATIVE_STR("set_xlabel"), py::str("Steps"), kw(NATIVE_STR("fontsize"), axis_font));
    native::call_method(plt, NATIVE_STR("tight_layout"));
    native::call_method(plt, NATIVE_STR("show"));
}

py::object plot_lr_schedule(const Args& a) {
    py::handle scheduler = a[0], train_loader = a[2];
    py::int_ num_epochs = native::to_int(a[1], "num_epochs");
    py::int_ gradient_accumulation_steps = native::to_int(a[3], "gradient_accumulation_steps");
    py::int_ max_groups = native::to_int(a[4], "max_groups");

    Saved saved;
    saved.scheduler = py::reinterpret_borrow<py::object>(scheduler);
    int plateau = PyObject_IsInstance(scheduler.ptr(), scheduler_class(NATIVE_STR("ReduceLROnPlateau")).ptr());
    if (plateau < 0) throw py::error_already_set();
    saved.plateau = plateau == 1;
    py::object deepcopy = native::getattr(mod.global(NATIVE_STR("copy")), NATIVE_STR("deepcopy"));
    if (saved.plateau) {
        py::dict attributes;
        for (py::handle pair : native::items(native::getattr(scheduler, NATIVE_STR("__dict__")))) {
            auto [name, value] = native::unpack<2>(pair);
            if (!equals(name, "optimizer")) attributes[name] = value;
        }
        saved.scheduler_state = native::call(deepcopy, attributes);
    } else {
        saved.scheduler_state = native::call(deepcopy, native::call_method(scheduler, NATIVE_STR("state_dict")));
    }
    saved.optimizer = native::getattr(scheduler, NATIVE_STR("optimizer"));
    saved.optimizer_state = native::call(deepcopy, native::call_method(saved.optimizer, NATIVE_STR("state_dict")));

    py::object x;
    std::vector<py::list> lrs;
    try {
        hold_gradients(saved);
        Py_ssize_t num_groups = PyObject_Length(native::getattr(saved.optimizer, NATIVE_STR("param_groups")).ptr());
        if (num_groups < 0) throw py::error_already_set();
        py::int_ groups(num_groups);
        bool more = native::compare(groups, max_groups, Py_GT);
        Py_ssize_t groups_to_plot = more ? py::cast<Py_ssize_t>(max_groups) : num_groups;
        if (more) {
            native::print(
                str_cat("Warning: Only showing ", max_groups, " out of ", groups, " parameter groups for clarity"));
        }
        for (Py_ssize_t i = 0; i < groups_to_plot; ++i) lrs.emplace_back();
        py::object points = simulate(saved, lrs, num_epochs, train_loader, gradient_accumulation_steps);
        x = native::call_method(mod.global(NATIVE_STR("np")), NATIVE_STR("linspace"), py::int_(0), num_epochs, points);
    } catch (py::error_already_set& failure) {
        // Put everything back before the failure reaches the caller.
        try {
            restore(saved);
        } catch (py::error_already_set& again) {
            PyException_SetContext(again.value().ptr(), failure.value().inc_ref().ptr());
            throw;
        }
        throw;
    } catch (abi::__forced_unwind&) {
        throw;  // the thread is being ended: no Python may run
    } catch (...) {
        restore(saved);
        throw;
    }
    restore(saved);
    draw(lrs, x);
    return py::none();
}

}  // namespace

PYBIND11_MODULE(schedule_factory, m) {
    mod.init(m);
    py::object torch = py::module_::import("torch");
    m.attr("torch") = torch;
    m.attr("lr_scheduler") = py::module_::import("torch.optim.lr_scheduler");
    m.attr("plt") = py::module_::import("matplotlib.pyplot");
    m.attr("np") = py::module_::import("numpy");
    m.attr("copy") = py::module_::import("copy");

    const char* loader = "torch.utils.data.DataLoader";
    const char* optimizer = "torch.optim.Optimizer";
    const char* lr_sched = "torch.optim.lr_scheduler._LRScheduler";
    const char* config = "Dict[str, Any]";

    annotate(
        native::def(mod, "_epochs_to_steps",
                    {Param("epochs").annot("int"), Param("train_loader").annot(loader),
                     Param("gradient_accumulation_steps").dflt(1).annot("int")},
                    _epochs_to_steps,
                    native::Doc("Convert epochs to total steps based on the train loader length.", py::str("int"))),
        {{"epochs", "int"}, {"train_loader", loader}, {"gradient_accumulation_steps", "int"}, {"return", "int"}});

    annotate(
        native::def(mod, "create_scheduler",
                    {Param("optimizer").annot(optimizer), Param("scheduler_config").annot(config),
                     Param("train_loader").annot(loader), Param("gradient_accumulation_steps").dflt(1).annot("int")},
                    create_scheduler,
                    native::Doc("Create learning rate scheduler based on config settings.\n"
                                "All schedulers except ReduceLROnPlateau are configured to be step-based.",
                                py::str(lr_sched))),
        {{"optimizer", optimizer},
         {"scheduler_config", config},
         {"train_loader", loader},
         {"gradient_accumulation_steps", "int"},
         {"return", lr_sched}});

    annotate(native::def(mod, "create_warmup_scheduler",
                         {Param("optimizer").annot(optimizer), Param("base_scheduler").annot(lr_sched),
                          Param("warmup_config").annot(config), Param("train_loader").annot(loader)},
                         create_warmup_scheduler,
                         native::Doc("Create a warmup scheduler wrapped around the base scheduler.",
                                     py::str("torch.optim.lr_scheduler.SequentialLR"))),
             {{"optimizer", optimizer},
              {"base_scheduler", lr_sched},
              {"warmup_config", config},
              {"train_loader", loader},
              {"return", "torch.optim.lr_scheduler.SequentialLR"}});

    annotate(
        native::def(
            mod, "plot_lr_schedule",
            {Param("scheduler").annot(lr_sched), Param("num_epochs").annot("int"), Param("train_loader").annot(loader),
             Param("gradient_accumulation_steps").dflt(1).annot("int"), Param("max_groups").dflt(5).annot("int")},
            plot_lr_schedule,
            native::Doc("Show how the scheduler moves the learning rate of each parameter group.\n\n"
                        "Steps the scheduler (and its optimizer) through a simulated run of\n"
                        "`num_epochs` epochs, puts both back as they were, and shows the rates\n"
                        "of at most `max_groups` groups against epochs, with steps on a second axis.",
                        py::str("None"))),
        {{"scheduler", lr_sched},
         {"num_epochs", "int"},
         {"train_loader", loader},
         {"gradient_accumulation_steps", "int"},
         {"max_groups", "int"},
         {"return", "None"}});
}
