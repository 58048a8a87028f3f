"""optimizer_factory: parameter groups, their order and rates, the set-up report and its errors."""
import copy
import importlib
import inspect

import pytest
import torch
from torch import nn

import velmora.utils
from velmora.utils.optimizer_factory import optimizer_factory

# The package's attribute of that name is the re-exported function.
factory_module = importlib.import_module("velmora.utils.optimizer_factory")


class Block(nn.Module):
    def __init__(self, d):
        super().__init__()
        self.self_attn = nn.Linear(d, d)
        self.ffn = nn.Sequential(nn.Linear(d, d))


class TinyTransformer(nn.Module):
    """Parameter names shaped like the library's models."""

    def __init__(self, d=4, vocab=6):
        super().__init__()
        self.target_embedding = nn.Embedding(vocab, d)
        self.enc_layers = nn.ModuleList([Block(d) for _ in range(2)])
        self.dec_layers = nn.ModuleList([Block(d) for _ in range(2)])
        self.final_linear = nn.Linear(d, vocab)


HEAD = ["", "🔧 Configuring Optimizer:"]
SGD = {"momentum": 0.9, "nesterov": True, "dampening": 0}
ADAM = {"betas": [0.9, 0.98], "eps": 1e-08, "amsgrad": False}


def lines(capsys):
    return capsys.readouterr().out.split("\n")[:-1]


def named(optimizer):
    return [(g["name"], g["lr"]) for g in optimizer.param_groups]


@pytest.fixture
def model():
    torch.manual_seed(0)
    return TinyTransformer()


def test_reexported_with_a_plain_signature():
    assert velmora.utils.optimizer_factory is optimizer_factory
    assert str(inspect.signature(optimizer_factory)) == "(model, opt_config)"
    assert factory_module.torch is torch
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'opt_config'"):
        optimizer_factory(nn.Linear(1, 1))


def test_pattern_groups_order_rates_and_report(model, capsys):
    model.dec_layers[1].ffn[0].bias.requires_grad_(False)
    config = {
        "name": "AdamW",
        "lr": 0.001,
        "weight_decay": 0.01,
        "adamw": dict(ADAM),
        # Ignored under pattern groups.
        "layer_decay": {"enabled": True, "decay_rate": 0.9},
        "param_groups": [
            {"name": "encoder", "patterns": ["enc_layers"], "lr": 0.0005,
             "layer_decay": {"enabled": True, "decay_rate": 0.5}},
            {"name": "nothing", "patterns": ["no_such"], "lr": 0.1},
            # enc_layers.1 was taken by the first group; only the decoder's attention is left.
            {"name": "attention", "patterns": ["self_attn", "enc_layers.1"], "lr": 0.002},
            # Decay on without a rate: 1.0, so exactly the section's lr.
            {"name": "decay_default", "patterns": ["ffn"], "layer_decay": {"enabled": True}},
        ],
    }
    before = copy.deepcopy(config)
    optimizer = optimizer_factory(model, config)

    encoder = []
    for layer in (0, 1):
        encoder += [(f"enc_layers.{layer}.self_attn.weight", 0.0005 * 0.5**3),
                    (f"enc_layers.{layer}.self_attn.bias", 0.0005 * 0.5**3),
                    (f"enc_layers.{layer}.ffn.0.weight", 0.0005 * 0.5**4),
                    (f"enc_layers.{layer}.ffn.0.bias", 0.0005 * 0.5**4)]
    assert named(optimizer) == encoder + [
        ("dec_layers.0.self_attn.weight", 0.002),
        ("dec_layers.0.self_attn.bias", 0.002),
        ("dec_layers.1.self_attn.weight", 0.002),
        ("dec_layers.1.self_attn.bias", 0.002),
        ("dec_layers.0.ffn.0.weight", 0.001),
        ("dec_layers.0.ffn.0.bias", 0.001),
        ("dec_layers.1.ffn.0.weight", 0.001),
        ("target_embedding.weight", 0.001),
        ("final_linear.weight", 0.001),
        ("final_linear.bias", 0.001),
    ]
    assert optimizer.param_groups[0]["lr"] == 0.0000625  # the worked rate, read as the optimizer's lr
    params = dict(model.named_parameters())
    for group in optimizer.param_groups:
        assert list(group)[:3] == ["params", "lr", "name"]
        assert len(group["params"]) == 1 and group["params"][0] is params[group["name"]]
        assert group["weight_decay"] == 0.01 and tuple(group["betas"]) == (0.9, 0.98)
    assert type(optimizer) is torch.optim.AdamW
    assert config == before
    assert lines(capsys) == HEAD + [
        "├── Type: ADAMW",
        "├── Base LR: 0.001",
        "├── Weight Decay: 0.01",
        "├── Parameter Groups:",
        "│   ├── Group: encoder",
        "│   │   ├── LR: 0.0005",
        "│   │   └── Patterns: ['enc_layers']",
        "│   ├── Group: nothing",
        "│   │   ├── LR: 0.1",
        "│   │   └── Patterns: ['no_such']",
        "│   ├── Group: attention",
        "│   │   ├── LR: 0.002",
        "│   │   └── Patterns: ['self_attn', 'enc_layers.1']",
        "│   ├── Group: decay_default",
        "│   │   ├── LR: 0.001",
        "│   │   └── Patterns: ['ffn']",
        "│   └── Default Group (unmatched parameters)",
        "└── AdamW Specific:",
        "    ├── Betas: [0.9, 0.98]",
        "    ├── Epsilon: 1e-08",
        "    └── AMSGrad: False",
    ]


def test_pattern_groups_that_take_everything_print_no_default_group(model, capsys):
    config = {"name": "sgd", "lr": 0.01, "weight_decay": 0.0, "sgd": SGD,
              "param_groups": [{"name": "decoder", "patterns": ["dec_"], "lr": 0.1},
                               {"name": "rest", "patterns": [""]}]}
    optimizer = optimizer_factory(model, config)
    names = [n for n, _ in model.named_parameters()]
    decoder = [n for n in names if n.startswith("dec_")]
    assert named(optimizer) == [(n, 0.1) for n in decoder] + [(n, 0.01) for n in names if n not in decoder]
    out = lines(capsys)
    assert "│   └── Default Group (unmatched parameters)" not in out
    assert out[-4:] == ["└── SGD Specific:", "    ├── Momentum: 0.9", "    ├── Nesterov: True", "    └── Dampening: 0"]


@pytest.mark.parametrize("param_groups", ["absent", None, []])
def test_model_wide_layer_decay(model, capsys, param_groups):
    model.final_linear.bias.requires_grad_(False)
    config = {"name": "SGD", "lr": 0.001, "weight_decay": 0.0, "sgd": SGD,
              "layer_decay": {"enabled": True, "decay_rate": 0.9}}
    if param_groups != "absent":
        config["param_groups"] = param_groups
    optimizer = optimizer_factory(model, config)
    trainable = [(n, p) for n, p in model.named_parameters() if p.requires_grad]
    assert named(optimizer) == [("model." + n, 0.001 * 0.9 ** n.count(".")) for n, _ in trainable]
    assert [g["params"][0] for g in optimizer.param_groups] == [p for _, p in trainable]
    assert type(optimizer) is torch.optim.SGD
    assert optimizer.defaults["momentum"] == 0.9 and optimizer.defaults["nesterov"] is True
    assert lines(capsys) == HEAD + [
        "├── Type: SGD",
        "├── Base LR: 0.001",
        "├── Weight Decay: 0.0",
        "├── Layer-wise Decay: Enabled",
        "│   └── Decay Rate: 0.9",
        "├── Layer Learning Rates (sample):",
        "│   ├── target_embedding.weight: 0.000900",
        "│   ├── enc_layers.0.self_attn.weight: 0.000729",
        "│   ├── enc_layers.0.self_attn.bias: 0.000729",
        "│   └── ... (15 more layers)",
        "└── SGD Specific:",
        "    ├── Momentum: 0.9",
        "    ├── Nesterov: True",
        "    └── Dampening: 0",
    ]


THREE = ["│   ├── target_embedding.weight: 0.000900", "│   ├── final_linear.weight: 0.000900",
         "│   ├── final_linear.bias: 0.000900"]
FOUR = ["│   ├── target_embedding.weight: 0.000900", "│   ├── dec_layers.1.ffn.0.bias: 0.000656",
        "│   ├── final_linear.weight: 0.000900", "│   └── ... (1 more layers)"]


@pytest.mark.parametrize(
    "keep, sample",
    [(["target_embedding.weight", "final_linear.weight", "final_linear.bias"], THREE),
     (["target_embedding.weight", "dec_layers.1.ffn.0.bias", "final_linear.weight", "final_linear.bias"], FOUR)],
)
def test_layer_rate_sample_lists_at_most_three(model, capsys, keep, sample):
    for name, p in model.named_parameters():
        p.requires_grad_(name in keep)
    config = {"name": "adam", "lr": 0.001, "weight_decay": 0, "adam": ADAM,
              "layer_decay": {"enabled": True, "decay_rate": 0.9}}
    optimizer = optimizer_factory(model, config)
    assert [g["name"] for g in optimizer.param_groups] == ["model." + n for n in keep]
    out = lines(capsys)
    assert out[out.index("├── Layer Learning Rates (sample):") + 1:out.index("└── Adam Specific:")] == sample


def test_single_group_holds_every_parameter_frozen_too(model, capsys):
    model.target_embedding.weight.requires_grad_(False)
    config = {"name": "Adam", "lr": 0.003, "weight_decay": 0.1, "adam": dict(ADAM, amsgrad=True),
              "layer_decay": {"enabled": False, "decay_rate": 0.5}}
    optimizer = optimizer_factory(model, config)
    assert type(optimizer) is torch.optim.Adam
    [group] = optimizer.param_groups
    assert group["name"] == "model" and group["lr"] == 0.003
    assert group["params"] == list(model.parameters())
    assert group["amsgrad"] is True and group["weight_decay"] == 0.1 and group["eps"] == 1e-08
    assert lines(capsys) == HEAD + [
        "├── Type: ADAM",
        "├── Base LR: 0.003",
        "├── Weight Decay: 0.1",
        "├── Layer-wise Decay: Disabled",
        "└── Adam Specific:",
        "    ├── Betas: [0.9, 0.98]",
        "    ├── Epsilon: 1e-08",
        "    └── AMSGrad: True",
    ]


BASE = {"name": "sgd", "lr": 0.001, "weight_decay": 0.0, "sgd": SGD}
REPORT = HEAD + ["├── Type: SGD", "├── Base LR: 0.001", "├── Weight Decay: 0.0"]


def without(mapping, *path):
    out = copy.deepcopy(mapping)
    inner = out
    for key in path[:-1]:
        inner = inner[key]
    del inner[path[-1]]
    return out


@pytest.mark.parametrize(
    "config, error, printed",
    [
        (without(BASE, "name"), KeyError("name"), []),
        (without(BASE, "lr"), KeyError("lr"), []),
        (without(BASE, "weight_decay"), KeyError("weight_decay"), REPORT[:-1]),
        (without(BASE, "sgd"), KeyError("sgd"), REPORT + ["├── Layer-wise Decay: Disabled", "└── SGD Specific:"]),
        (without(BASE, "sgd", "nesterov"), KeyError("nesterov"),
         REPORT + ["├── Layer-wise Decay: Disabled", "└── SGD Specific:", "    ├── Momentum: 0.9"]),
        (dict(BASE, layer_decay={"enabled": 1}), KeyError("decay_rate"), REPORT),
        (dict(BASE, param_groups=[{"patterns": ["x"]}]), KeyError("name"), REPORT + ["├── Parameter Groups:"]),
        (dict(BASE, param_groups=[{"name": "x"}]), KeyError("patterns"), REPORT + ["├── Parameter Groups:"]),
        (dict(BASE, name="RMSprop"), ValueError("Unsupported optimizer: rmsprop"),
         HEAD + ["├── Type: RMSPROP", "├── Base LR: 0.001", "├── Weight Decay: 0.0", "├── Layer-wise Decay: Disabled"]),
        (dict(BASE, name=3), AttributeError("'int' object has no attribute 'lower'"), []),
        (dict(BASE, param_groups=[{"name": "x", "patterns": ["nope", 7]}]),
         TypeError("'in <string>' requires string as left operand, not int"),
         REPORT + ["├── Parameter Groups:", "│   ├── Group: x", "│   │   ├── LR: 0.001",
                   "│   │   └── Patterns: ['nope', 7]"]),
    ],
)
def test_errors_and_what_was_printed_before_them(model, capsys, config, error, printed):
    with pytest.raises(type(error)) as info:
        optimizer_factory(model, config)
    assert str(info.value) == str(error)
    assert lines(capsys) == printed


@pytest.mark.parametrize("config", [dict(BASE, param_groups=[{"name": "all", "patterns": [""]}]),
                                    dict(BASE, layer_decay={"enabled": True, "decay_rate": 0.9})])
def test_every_parameter_frozen_leaves_the_optimizers_own_error(model, config):
    model.requires_grad_(False)
    with pytest.raises(ValueError, match="optimizer got an empty parameter list"):
        optimizer_factory(model, config)


@pytest.mark.parametrize(
    "name, cls, kwargs",
    [("SGD", "SGD", [("momentum", 0.9), ("weight_decay", 0.25), ("nesterov", True), ("dampening", 0)]),
     ("adam", "Adam", [("betas", [0.9, 0.98]), ("eps", 1e-08), ("weight_decay", 0.25), ("amsgrad", False)]),
     ("ADAMW", "AdamW", [("betas", [0.8, 0.9]), ("eps", 1e-06), ("weight_decay", 0.25), ("amsgrad", True)])],
)
def test_optimizer_class_is_looked_up_when_called(model, monkeypatch, capsys, name, cls, kwargs):
    seen = {}

    class Recorder:
        def __init__(self, *args, **kwargs):
            seen["args"], seen["kwargs"] = args, kwargs

    monkeypatch.setattr(factory_module, "torch", type("T", (), {"optim": type("O", (), {cls: Recorder})}))
    config = {"name": name, "lr": 0.001, "weight_decay": 0.25, "sgd": SGD, "adam": ADAM,
              "adamw": {"betas": [0.8, 0.9], "eps": 1e-06, "amsgrad": True}}
    assert isinstance(optimizer_factory(model, config), Recorder)
    # Values as the configuration holds them, keywords in order, no lr of the constructor's own.
    assert list(seen["kwargs"].items()) == kwargs
    assert type(seen["kwargs"].get("betas", [])) is list
    [[group]] = seen["args"]
    assert list(group) == ["params", "lr", "name"] and list(group["params"]) == list(model.parameters())
