// velmora.utils.optimizer_factory: an SGD, Adam or AdamW optimizer with
// parameter groups built from the `optimizer` configuration section.
#include "native/native.hpp"

namespace py = pybind11;
using native::Args;
using native::equals;
using native::get;
using native::item;
using native::steal;
using native::str_cat;

namespace {

native::Module mod;

// rate * decay_rate ** (number of dots in the name)
py::object decayed(py::handle rate, py::handle decay_rate, py::handle name) {
    PyObject* dot = NATIVE_STR(".");
    Py_ssize_t depth = PyUnicode_Count(name.ptr(), dot, 0, PY_SSIZE_T_MAX);
    if (depth < 0) throw py::error_already_set();
    py::object scale = steal(PyNumber_Power(decay_rate.ptr(), py::int_(depth).ptr(), Py_None));
    return steal(PyNumber_Multiply(rate.ptr(), scale.ptr()));
}

py::dict group(py::handle params, py::handle lr, py::handle name) {
    py::dict g;
    g["params"] = params;
    g["lr"] = lr;
    g["name"] = name;
    return g;
}

bool requires_grad(py::handle param) { return native::to_bool(native::getattr(param, NATIVE_STR("requires_grad"))); }

// The first pattern that occurs in the name decides; a non-string pattern
// fails in the substring test.
bool matches(py::handle patterns, py::handle name) {
    for (py::handle pattern : patterns) {
        int r = PySequence_Contains(name.ptr(), pattern.ptr());
        if (r < 0) throw py::error_already_set();
        if (r) return true;
    }
    return false;
}

void pattern_groups(py::handle model, py::handle configured, py::handle base_lr, py::list& parameter_groups) {
    native::print(py::str("├── Parameter Groups:"));
    py::set assigned;
    for (py::handle group_cfg : configured) {
        py::object group_lr = get(group_cfg, NATIVE_STR("lr"), base_lr);
        py::object patterns = item(group_cfg, NATIVE_STR("patterns"));
        native::print(str_cat("│   ├── Group: ", item(group_cfg, NATIVE_STR("name"))));
        native::print(str_cat("│   │   ├── LR: ", group_lr));
        native::print(str_cat("│   │   └── Patterns: ", patterns));
        py::object decay = get(group_cfg, NATIVE_STR("layer_decay"), py::dict());
        py::object use_layer_decay = get(decay, NATIVE_STR("enabled"), py::bool_(false));
        py::object decay_rate = get(decay, NATIVE_STR("decay_rate"), py::float_(1.0));
        bool use_decay = native::to_bool(use_layer_decay);

        py::list taken;
        for (py::handle entry : native::call_method(model, NATIVE_STR("named_parameters"))) {
            auto [name, param] = native::unpack<2>(entry);
            if (!requires_grad(param)) continue;
            if (!matches(patterns, name)) continue;
            if (assigned.contains(name)) continue;
            assigned.add(name);
            py::object lr = use_decay ? decayed(group_lr, decay_rate, name) : group_lr;
            taken.append(group(param, lr, name));
        }
        for (py::handle g : taken) parameter_groups.append(g);
    }

    py::list remainder;
    for (py::handle entry : native::call_method(model, NATIVE_STR("named_parameters"))) {
        auto [name, param] = native::unpack<2>(entry);
        if (requires_grad(param) && !assigned.contains(name)) remainder.append(group(param, base_lr, name));
    }
    if (py::len(remainder) > 0) {
        native::print(py::str("│   └── Default Group (unmatched parameters)"));
        for (py::handle g : remainder) parameter_groups.append(g);
    }
}

void model_layer_decay(py::handle model, py::handle opt_config, py::list& parameter_groups) {
    py::object base_lr = item(opt_config, NATIVE_STR("lr"));
    py::object decay_rate = item(item(opt_config, NATIVE_STR("layer_decay")), NATIVE_STR("decay_rate"));
    native::print(py::str("├── Layer-wise Decay: Enabled"));
    native::print(str_cat("│   └── Decay Rate: ", decay_rate));

    py::dict layer_lrs;
    py::str prefix("model.");
    for (py::handle entry : native::call_method(model, NATIVE_STR("named_parameters"))) {
        auto [name, param] = native::unpack<2>(entry);
        if (!requires_grad(param)) continue;
        py::object lr = decayed(base_lr, decay_rate, name);
        layer_lrs[name] = lr;
        parameter_groups.append(group(param, lr, steal(PyNumber_Add(prefix.ptr(), name.ptr()))));
    }

    native::print(py::str("├── Layer Learning Rates (sample):"));
    size_t counter = 0;
    for (auto kv : layer_lrs) {
        if (counter == 3) {
            native::print(str_cat("│   └── ... (", py::int_(py::len(layer_lrs) - 3), " more layers)"));
            break;
        }
        native::print(str_cat("│   ├── ", kv.first, ": ", native::format(kv.second, ".6f")));
        ++counter;
    }
}

// Prints the three settings of the optimizer's sub-section (each looked up
// just before its line) and builds the optimizer with the keywords in order.
py::object sgd(py::handle opt_config, const py::list& groups) {
    native::print(py::str("└── SGD Specific:"));
    native::print(str_cat("    ├── Momentum: ", item(item(opt_config, NATIVE_STR("sgd")), NATIVE_STR("momentum"))));
    native::print(str_cat("    ├── Nesterov: ", item(item(opt_config, NATIVE_STR("sgd")), NATIVE_STR("nesterov"))));
    native::print(str_cat("    └── Dampening: ", item(item(opt_config, NATIVE_STR("sgd")), NATIVE_STR("dampening"))));
    py::object cls =
        native::getattr(native::getattr(mod.global(NATIVE_STR("torch")), NATIVE_STR("optim")), NATIVE_STR("SGD"));
    py::object momentum = item(item(opt_config, NATIVE_STR("sgd")), NATIVE_STR("momentum"));
    py::object weight_decay = item(opt_config, NATIVE_STR("weight_decay"));
    py::object nesterov = item(item(opt_config, NATIVE_STR("sgd")), NATIVE_STR("nesterov"));
    py::object dampening = item(item(opt_config, NATIVE_STR("sgd")), NATIVE_STR("dampening"));
    return native::call(cls, groups, native::kw(NATIVE_STR("momentum"), momentum),
                        native::kw(NATIVE_STR("weight_decay"), weight_decay),
                        native::kw(NATIVE_STR("nesterov"), nesterov), native::kw(NATIVE_STR("dampening"), dampening));
}

// Adam and AdamW: the same settings from the sub-section `key`.
py::object adam(py::handle opt_config, const py::list& groups, PyObject* key, const char* heading,
                PyObject* class_name) {
    native::print(py::str(heading));
    native::print(str_cat("    ├── Betas: ", item(item(opt_config, key), NATIVE_STR("betas"))));
    native::print(str_cat("    ├── Epsilon: ", item(item(opt_config, key), NATIVE_STR("eps"))));
    native::print(str_cat("    └── AMSGrad: ", item(item(opt_config, key), NATIVE_STR("amsgrad"))));
    py::object cls = native::getattr(native::getattr(mod.global(NATIVE_STR("torch")), NATIVE_STR("optim")), class_name);
    py::object betas = item(item(opt_config, key), NATIVE_STR("betas"));
    py::object eps = item(item(opt_config, key), NATIVE_STR("eps"));
    py::object weight_decay = item(opt_config, NATIVE_STR("weight_decay"));
    py::object amsgrad = item(item(opt_config, key), NATIVE_STR("amsgrad"));
    return native::call(cls, groups, native::kw(NATIVE_STR("betas"), betas), native::kw(NATIVE_STR("eps"), eps),
                        native::kw(NATIVE_STR("weight_decay"), weight_decay),
                        native::kw(NATIVE_STR("amsgrad"), amsgrad));
}

py::object optimizer_factory(const Args& a) {
    py::handle model = a[0], opt_config = a[1];
    py::object opt_name = native::call_method(item(opt_config, NATIVE_STR("name")), NATIVE_STR("lower"));
    py::object base_lr = item(opt_config, NATIVE_STR("lr"));

    native::print(py::str("\n🔧 Configuring Optimizer:"));
    native::print(str_cat("├── Type: ", native::call_method(opt_name, NATIVE_STR("upper"))));
    native::print(str_cat("├── Base LR: ", base_lr));
    native::print(str_cat("├── Weight Decay: ", item(opt_config, NATIVE_STR("weight_decay"))));

    py::list parameter_groups;
    py::object configured = get(opt_config, NATIVE_STR("param_groups"), py::list());
    if (native::to_bool(configured)) {
        pattern_groups(model, configured, base_lr, parameter_groups);
    } else {
        py::object layer_decay = get(opt_config, NATIVE_STR("layer_decay"), py::dict());
        if (native::to_bool(get(layer_decay, NATIVE_STR("enabled"), py::bool_(false)))) {
            model_layer_decay(model, opt_config, parameter_groups);
        } else {
            native::print(py::str("├── Layer-wise Decay: Disabled"));
            py::object params = native::call_method(model, NATIVE_STR("parameters"));
            parameter_groups.append(group(params, item(opt_config, NATIVE_STR("lr")), py::str("model")));
        }
    }

    if (equals(opt_name, "sgd")) return sgd(opt_config, parameter_groups);
    if (equals(opt_name, "adam"))
        return adam(opt_config, parameter_groups, NATIVE_STR("adam"), "└── Adam Specific:", NATIVE_STR("Adam"));
    if (equals(opt_name, "adamw"))
        return adam(opt_config, parameter_groups, NATIVE_STR("adamw"), "└── AdamW Specific:", NATIVE_STR("AdamW"));
    PyErr_SetObject(PyExc_ValueError, str_cat("Unsupported optimizer: ", opt_name).ptr());
    throw py::error_already_set();
}

}  // namespace

PYBIND11_MODULE(optimizer_factory, m) {
    mod.init(m);
    m.attr("torch") = py::module_::import("torch");

    native::def(mod, "optimizer_factory", {"model", "opt_config"}, optimizer_factory,
                "Build an SGD, Adam or AdamW optimizer for the model from the `optimizer` config section.\n\n"
                "Parameters are grouped by name patterns (`param_groups`), by model-wide layer-wise\n"
                "learning-rate decay (`layer_decay`), or as one group; the set-up is printed as a tree.");
}
