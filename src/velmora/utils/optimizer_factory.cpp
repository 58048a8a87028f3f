// velmora.utils.optimizer_factory: an SGD, Adam or AdamW optimizer with
// parameter groups built from the `optimizer` configuration section.
#include "native/native.hpp"

namespace py = pybind11;
using namespace native::literals;
using native::dict_of;
using native::list_of;
using native::Obj;
using native::print;
using native::str_cat;

namespace {

// Module namespace that the init function below fills with "torch"; the helpers read it back by
// name, so none of them can run before the module is initialised.
native::Module mod;

// rate * decay_rate ** name.count(".")
Obj decayed(Obj rate, Obj decay_rate, Obj name) { return rate * native::pow(decay_rate, name.call("count"_n, ".")); }

// One optimizer parameter group. params is a single tensor on the pattern and layer-decay paths,
// and the whole parameters() iterator on the single-group path; name is an extra key stored beside
// lr.
Obj group(Obj params, Obj lr, Obj name) { return dict_of("params"_kw = params, "lr"_kw = lr, "name"_kw = name); }

// The first pattern that occurs in the name decides; a non-string pattern
// fails in the substring test.
bool matches(Obj patterns, Obj name) {
    // An empty pattern list matches nothing, so a group configured that way claims no parameters.
    for (Obj pattern : patterns)
        if (name.contains(pattern)) return true;
    return false;
}

// Configured groups claim trainable parameters in config order. A parameter joins the first group
// whose patterns match it, and later groups skip every name already in assigned. Each trainable
// parameter still unclaimed gets its own group at the base rate. Frozen parameters never enter any
// group.
void pattern_groups(Obj model, Obj configured, Obj base_lr, Obj parameter_groups) {
    print(py::str("├── Parameter Groups:"));
    Obj assigned = py::set();
    for (Obj group_cfg : configured) {
        // A group without its own lr falls back to the optimizer's base rate; patterns and name,
        // by contrast, are required keys.
        Obj group_lr = group_cfg.call("get"_n, "lr"_n, base_lr);
        Obj patterns = group_cfg["patterns"_n];
        print(str_cat("│   ├── Group: ", group_cfg["name"_n]));
        print(str_cat("│   │   ├── LR: ", group_lr));
        print(str_cat("│   │   └── Patterns: ", patterns));
        // Layer decay is set per group: when it is enabled but has no decay_rate, the rate is 1.0,
        // which leaves the group rate unchanged.
        Obj decay = group_cfg.call("get"_n, "layer_decay"_n, dict_of());
        Obj use_layer_decay = decay.call("get"_n, "enabled"_n, false);
        Obj decay_rate = decay.call("get"_n, "decay_rate"_n, 1.0);
        bool use_decay = static_cast<bool>(use_layer_decay);

        // named_parameters is walked afresh for each configured group, and once more for the
        // remainder.
        for (Obj entry : model.call("named_parameters"_n)) {
            auto [name, param] = native::unpack<2>(entry);
            // requires_grad is tested first, so a frozen parameter is never recorded in assigned
            // and never reaches the remainder either.
            if (!param.attr("requires_grad"_n) || !matches(patterns, name) || assigned.contains(name)) continue;
            assigned.call("add"_n, name);
            // Example: group lr 1e-3, decay_rate 0.5 and name "blocks.2.attn.weight", which has
            // three dots, give 1e-3 * 0.125 = 1.25e-4.
            Obj lr = use_decay ? decayed(group_lr, decay_rate, name) : group_lr;
            parameter_groups.call("append"_n, group(param, lr, name));
        }
    }

    // Leftovers are not pooled: each one becomes its own group named after the parameter, all at
    // base_lr.
    Obj remainder = list_of();
    for (Obj entry : model.call("named_parameters"_n)) {
        auto [name, param] = native::unpack<2>(entry);
        if (param.attr("requires_grad"_n) && !assigned.contains(name))
            remainder.call("append"_n, group(param, base_lr, name));
    }
    // The default-group heading is printed only when at least one parameter is left over.
    if (native::len(remainder) > 0) {
        print(py::str("│   └── Default Group (unmatched parameters)"));
        parameter_groups.call("extend"_n, remainder);
    }
}

// Reached only when no param_groups are configured. Every trainable parameter gets its own group,
// named with a "model." prefix, whose rate shrinks with the number of dots in its name.
void model_layer_decay(Obj model, Obj opt_config, Obj parameter_groups) {
    Obj base_lr = opt_config["lr"_n];
    // Here layer_decay.decay_rate is a required key, unlike the per-group decay in pattern_groups,
    // where it defaults to 1.0.
    Obj decay_rate = opt_config["layer_decay"_n]["decay_rate"_n];
    print(py::str("├── Layer-wise Decay: Enabled"));
    print(str_cat("│   └── Decay Rate: ", decay_rate));

    // name-to-rate map used only for the sample printout below; it plays no part in the groups.
    Obj layer_lrs = dict_of();
    for (Obj entry : model.call("named_parameters"_n)) {
        auto [name, param] = native::unpack<2>(entry);
        if (!param.attr("requires_grad"_n)) continue;
        Obj lr = decayed(base_lr, decay_rate, name);
        layer_lrs.set_item(name, lr);
        parameter_groups.call("append"_n, group(param, lr, "model." + name));
    }

    print(py::str("├── Layer Learning Rates (sample):"));
    size_t counter = 0;
    // Prints the first three entries in insertion order. With five entries it prints three lines
    // and then "... (2 more layers)"; with three or fewer no summary line appears.
    for (Obj pair : layer_lrs.call("items"_n)) {
        auto [name, lr] = native::unpack<2>(pair);
        if (counter == 3) {
            print(str_cat("│   └── ... (", native::obj(native::len(layer_lrs) - 3), " more layers)"));
            break;
        }
        print(str_cat("│   ├── ", name, ": ", native::format(lr, ".6f")));
        ++counter;
    }
}

// Prints the three settings of the optimizer's sub-section (each looked up
// just before its line) and builds the optimizer with the keywords in order.
Obj sgd(Obj opt_config, Obj groups) {
    print(py::str("└── SGD Specific:"));
    print(str_cat("    ├── Momentum: ", opt_config["sgd"_n]["momentum"_n]));
    print(str_cat("    ├── Nesterov: ", opt_config["sgd"_n]["nesterov"_n]));
    print(str_cat("    └── Dampening: ", opt_config["sgd"_n]["dampening"_n]));
    Obj torch = mod.global("torch"_n);
    Obj cls = torch.attr("optim"_n).attr("SGD"_n);
    Obj momentum = opt_config["sgd"_n]["momentum"_n];
    Obj weight_decay = opt_config["weight_decay"_n];
    Obj nesterov = opt_config["sgd"_n]["nesterov"_n];
    Obj dampening = opt_config["sgd"_n]["dampening"_n];
    return cls(groups, "momentum"_kw = momentum, "weight_decay"_kw = weight_decay, "nesterov"_kw = nesterov,
               "dampening"_kw = dampening);
}

// Adam and AdamW: the same settings from the sub-section `key`.
Obj adam(Obj opt_config, Obj groups, Obj key, const char* heading, Obj class_name) {
    print(py::str(heading));
    print(str_cat("    ├── Betas: ", opt_config[key]["betas"_n]));
    print(str_cat("    ├── Epsilon: ", opt_config[key]["eps"_n]));
    print(str_cat("    └── AMSGrad: ", opt_config[key]["amsgrad"_n]));
    Obj torch = mod.global("torch"_n);
    Obj cls = torch.attr("optim"_n).attr(class_name);
    Obj betas = opt_config[key]["betas"_n];
    Obj eps = opt_config[key]["eps"_n];
    Obj weight_decay = opt_config["weight_decay"_n];
    Obj amsgrad = opt_config[key]["amsgrad"_n];
    return cls(groups, "betas"_kw = betas, "eps"_kw = eps, "weight_decay"_kw = weight_decay, "amsgrad"_kw = amsgrad);
}

// Picks one grouping path: configured param_groups win over model-wide layer_decay, which wins
// over a single group. The groups then go to the optimizer chosen by the lower-cased name.
Obj optimizer_factory(Obj model, Obj opt_config) {
    Obj opt_name = opt_config["name"_n].call("lower"_n);
    Obj base_lr = opt_config["lr"_n];

    print(py::str("\n🔧 Configuring Optimizer:"));
    print(str_cat("├── Type: ", opt_name.call("upper"_n)));
    print(str_cat("├── Base LR: ", base_lr));
    print(str_cat("├── Weight Decay: ", opt_config["weight_decay"_n]));

    Obj parameter_groups = list_of();
    // An empty param_groups list is falsy, so it counts as absent and the layer_decay or
    // single-group path is taken.
    Obj configured = opt_config.call("get"_n, "param_groups"_n, list_of());
    if (configured) {
        pattern_groups(model, configured, base_lr, parameter_groups);
    } else if (opt_config.call("get"_n, "layer_decay"_n, dict_of()).call("get"_n, "enabled"_n, false)) {
        model_layer_decay(model, opt_config, parameter_groups);
    } else {
        print(py::str("├── Layer-wise Decay: Disabled"));
        // On this path all parameters, frozen ones included, go into one group named "model".
        Obj params = model.call("parameters"_n);
        parameter_groups.call("append"_n, group(params, opt_config["lr"_n], "model"_n));
    }

    // The groups are built and the settings printed before the name is checked, so an unsupported
    // name raises only after that output.
    if (opt_name == "sgd") return sgd(opt_config, parameter_groups);
    if (opt_name == "adam") return adam(opt_config, parameter_groups, "adam"_n, "└── Adam Specific:", "Adam"_n);
    if (opt_name == "adamw") return adam(opt_config, parameter_groups, "adamw"_n, "└── AdamW Specific:", "AdamW"_n);
    native::raise(PyExc_ValueError, str_cat("Unsupported optimizer: ", opt_name));
}

}  // namespace

PYBIND11_MODULE(optimizer_factory, m) {
    mod.init(m);
    mod.set("torch", native::import("torch"));

    native::def(mod, "optimizer_factory", {"model", "opt_config"}, optimizer_factory,
                "Build an SGD, Adam or AdamW optimizer for the model from the `optimizer` config section.\n\n"
                "Parameters are grouped by name patterns (`param_groups`), by model-wide layer-wise\n"
                "learning-rate decay (`layer_decay`), or as one group; the set-up is printed as a tree.");
}
