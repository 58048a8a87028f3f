"""Scheduler factory and schedule plot: report rows, the schedulers built and their rates
against PyTorch's schedulers driven directly, errors, and the plot's state round trip."""
import collections
import copy
import importlib
import inspect
import os

import matplotlib.pyplot as plt
import numpy as np
import pytest
import torch
from torch import nn
from torch.optim import lr_scheduler as L

import velmora.utils
from velmora.utils.schedule_factory import _epochs_to_steps, create_scheduler, create_warmup_scheduler, plot_lr_schedule

# The package's attributes of these names are the re-exported functions.
factory = importlib.import_module("velmora.utils.schedule_factory")

HEAD = ["", "📈 Configuring Learning Rate Scheduler:"]
COLORS = ["#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd"]
STYLES = ["-", "--", "-.", ":", "-"]


class Loader:
    """A training loader as the factories see it: a length, never iterated."""

    def __init__(self, n):
        self.n = n

    def __len__(self):
        return self.n

    def __iter__(self):
        raise AssertionError("the loader must not be iterated")


def make_optimizer(rates=(0.1, 0.01), cls=torch.optim.SGD, **kwargs):
    torch.manual_seed(0)
    layers = nn.ModuleList([nn.Linear(3, 3) for _ in rates])
    groups = [{"params": layer.parameters(), "lr": rate} for layer, rate in zip(layers, rates)]
    return layers, cls(groups, **kwargs)


def lrs(optimizer):
    return [g["lr"] for g in optimizer.param_groups]


def lines(capsys):
    return capsys.readouterr().out.split("\n")[:-1]


@pytest.fixture(autouse=True)
def close_figures():
    yield
    plt.close("all")


def test_module_surface():
    assert velmora.utils.create_scheduler is create_scheduler
    assert velmora.utils.create_warmup_scheduler is create_warmup_scheduler
    assert velmora.utils.plot_lr_schedule is plot_lr_schedule
    assert factory.lr_scheduler is L and factory.np is np and factory.plt is plt and factory.torch is torch
    assert create_scheduler.__doc__ == (
        "Create learning rate scheduler based on config settings.\n"
        "All schedulers except ReduceLROnPlateau are configured to be step-based."
    )
    assert create_warmup_scheduler.__doc__ == "Create a warmup scheduler wrapped around the base scheduler."
    assert _epochs_to_steps.__doc__ == "Convert epochs to total steps based on the train loader length."
    assert create_scheduler.__annotations__ == {
        "optimizer": "torch.optim.Optimizer", "scheduler_config": "Dict[str, Any]",
        "train_loader": "torch.utils.data.DataLoader", "gradient_accumulation_steps": "int",
        "return": "torch.optim.lr_scheduler._LRScheduler"}
    assert create_warmup_scheduler.__annotations__["return"] == "torch.optim.lr_scheduler.SequentialLR"
    assert str(inspect.signature(_epochs_to_steps)) == (
        "(epochs: 'int', train_loader: 'torch.utils.data.DataLoader', "
        "gradient_accumulation_steps: 'int' = 1) -> 'int'")
    assert str(inspect.signature(plot_lr_schedule)) == (
        "(scheduler: 'torch.optim.lr_scheduler._LRScheduler', num_epochs: 'int', "
        "train_loader: 'torch.utils.data.DataLoader', gradient_accumulation_steps: 'int' = 1, "
        "max_groups: 'int' = 5) -> 'None'")


# ----------------------------------------------------------------- step counts

@pytest.mark.parametrize(
    "args, steps",
    [((3, Loader(10), 4), 6), ((3, Loader(10)), 30), ((2.9, Loader(10), 1), 20), ((3, Loader(10), 2.9), 15),
     ((True, Loader(7)), 7), ((np.int64(2), Loader(10), 3), 6), ((3, Loader(10), -3), -12), ((0, Loader(10)), 0)],
)
def test_epochs_to_steps(args, steps):
    result = _epochs_to_steps(*args)
    assert type(result) is int and result == steps


@pytest.mark.parametrize(
    "args, error",
    [(("3", Loader(10)), "Argument 'epochs' has incorrect type (expected int, got str)"),
     ((3, Loader(10), None), "Argument 'gradient_accumulation_steps' has incorrect type (expected int, got NoneType)"),
     ((3, object()), "object of type 'object' has no len()")],
)
def test_epochs_to_steps_refuses(args, error):
    with pytest.raises(TypeError) as info:
        _epochs_to_steps(*args)
    assert str(info.value) == error
    with pytest.raises(ZeroDivisionError):
        _epochs_to_steps(3, Loader(10), 0)


# ----------------------------------------------------------------- factory report

COSINE_ROWS = ["├── Cosine Annealing Settings:", "│   ├── T_max: 60 epochs (600 steps)", "│   └── Min LR: 0.0001",
               "└── Warmup: Disabled"]


@pytest.mark.parametrize(
    "section, factor, rows",
    [({}, 1, COSINE_ROWS),
     ({}, 4, ["├── Cosine Annealing Settings:", "│   ├── T_max: 60 epochs (120 steps)", "│   └── Min LR: 0.0001",
              "└── Warmup: Disabled"]),
     ({}, 3, ["├── Cosine Annealing Settings:", "│   ├── T_max: 60 epochs (180 steps)", "│   └── Min LR: 0.0001",
              "└── Warmup: Disabled"]),
     ({"T_max": 2.5, "eta_min": 0, "last_epoch": -1}, 1,
      ["├── Cosine Annealing Settings:", "│   ├── T_max: 2.5 epochs (20 steps)", "│   └── Min LR: 0",
       "└── Warmup: Disabled"])],
)
def test_cosine_rows_and_scheduler(capsys, section, factor, rows):
    _, optimizer = make_optimizer()
    scheduler = create_scheduler(optimizer, {"name": "cosine", "cosine": section, "other": 1}, Loader(10), factor)
    assert lines(capsys) == HEAD + ["├── Type: COSINE"] + rows
    assert type(scheduler) is L.CosineAnnealingLR
    steps = int(rows[1].split("(")[1].split()[0])
    assert scheduler.T_max == steps and scheduler.eta_min == section.get("eta_min", 1e-4)
    assert scheduler.last_epoch == 0 and scheduler.base_lrs == [0.1, 0.01]


@pytest.mark.parametrize("factor, warmup_steps, t0_steps", [(1, 50, 100), (2, 25, 50)])
def test_warm_restarts_with_warmup_rows_and_scheduler(capsys, factor, warmup_steps, t0_steps):
    _, optimizer = make_optimizer()
    scheduler = create_scheduler(optimizer, {"name": "Cosine_Warm", "cosine_warm": {}, "warmup": {"enabled": True}},
                                 Loader(10), factor)
    assert lines(capsys) == HEAD + [
        "├── Type: COSINE_WARM",
        "├── Cosine Annealing Warm Restarts Settings:",
        f"│   ├── T_0: 10 epochs ({t0_steps} steps)",
        "│   ├── T_mult: 2",
        "│   └── Min LR: 0.0001",
        "├── Warmup Settings:",
        f"│   ├── Duration: 5 epochs ({warmup_steps} steps)",
        "│   ├── Start Factor: 0.1",
        "│   └── End Factor: 1.0",
    ]
    assert type(scheduler) is L.SequentialLR and scheduler._milestones == [warmup_steps]
    warmup, base = scheduler._schedulers
    assert type(warmup) is L.LinearLR and type(base) is L.CosineAnnealingWarmRestarts
    assert (warmup.start_factor, warmup.end_factor, warmup.total_iters) == (0.1, 1.0, warmup_steps)
    assert (base.T_0, base.T_mult, base.eta_min) == (t0_steps, 2, 1e-4)
    # The optimizer already holds the first rates of the warm-up.
    assert lrs(optimizer) == pytest.approx([0.01, 0.001])


@pytest.mark.parametrize("loader, factor", [(Loader(10), 1), (Loader(3), 7)])
def test_plateau_rows_in_epochs(capsys, loader, factor):
    _, optimizer = make_optimizer()
    scheduler = create_scheduler(optimizer, {"name": "REDUCE_LR", "reduce_lr": {}, "warmup": {"enabled": False}},
                                 loader, factor)
    assert lines(capsys) == HEAD + [
        "├── Type: REDUCE_LR",
        "├── ReduceLROnPlateau Settings:",
        "│   ├── Mode: min",
        "│   ├── Factor: 0.1",
        "│   ├── Patience: 10 epochs",
        "│   ├── Threshold: 0.0001",
        "│   ├── Threshold Mode: rel",
        "│   ├── Cooldown: 0 epochs",
        "│   └── Min LR: 1e-05",
    ]
    assert type(scheduler) is L.ReduceLROnPlateau
    assert (scheduler.patience, scheduler.cooldown, scheduler.factor, scheduler.eps) == (10, 0, 0.1, 1e-8)
    assert scheduler.min_lrs == [1e-5, 1e-5] and scheduler.threshold == 1e-4 and scheduler.mode == "min"


def test_constructors_get_every_setting_by_keyword(monkeypatch, capsys):
    calls = []

    def recorder(name):
        def build(*args, **kwargs):
            calls.append((name, args, kwargs))
            return name
        return build

    fake = type("lr_scheduler", (), {n: staticmethod(recorder(n)) for n in
                                     ["ReduceLROnPlateau", "CosineAnnealingLR", "CosineAnnealingWarmRestarts",
                                      "LinearLR", "SequentialLR"]})
    monkeypatch.setattr(factory, "lr_scheduler", fake)
    opt = object()
    create_scheduler(opt, {"name": "reduce_lr", "reduce_lr": {"patience": 2.5}}, Loader(10))
    create_scheduler(opt, {"name": "cosine", "cosine": {"T_max": 3}, "warmup": {"enabled": "false", "epochs": 1.5,
                                                                                 "end_factor": 0.5}}, Loader(10), 2)
    create_scheduler(opt, {"name": "cosine_warm", "cosine_warm": {"T_mult": 1, "last_epoch": 4}}, Loader(10))
    assert calls == [
        ("ReduceLROnPlateau", (opt,), {"mode": "min", "factor": 0.1, "patience": 2.5, "threshold": 1e-4,
                                       "threshold_mode": "rel", "cooldown": 0, "min_lr": 1e-5, "eps": 1e-8}),
        ("CosineAnnealingLR", (opt,), {"T_max": 15, "eta_min": 1e-4, "last_epoch": -1}),
        ("LinearLR", (opt,), {"start_factor": 0.1, "end_factor": 0.5, "total_iters": 7.5}),
        ("SequentialLR", (opt,), {"schedulers": ["LinearLR", "CosineAnnealingLR"], "milestones": [7.5]}),
        ("CosineAnnealingWarmRestarts", (opt,), {"T_0": 100, "T_mult": 1, "eta_min": 1e-4, "last_epoch": 4}),
    ]
    assert "│   ├── Duration: 1.5 epochs (7.5 steps)" in lines(capsys)


@pytest.mark.parametrize("enabled, on", [("false", True), (1, True), ("", False), (0, False), (None, False)])
def test_warmup_switch_is_a_truth_test(capsys, enabled, on):
    _, optimizer = make_optimizer()
    scheduler = create_scheduler(optimizer, {"name": "cosine", "cosine": {}, "warmup": {"enabled": enabled}},
                                 Loader(4))
    assert (type(scheduler) is L.SequentialLR) == on


def test_create_warmup_scheduler_on_its_own_counts_batches():
    _, optimizer = make_optimizer()
    base = L.CosineAnnealingLR(optimizer, T_max=50)
    scheduler = create_warmup_scheduler(optimizer, base, {"epochs": 2}, Loader(10))
    assert type(scheduler) is L.SequentialLR and scheduler._milestones == [20]
    warmup, wrapped = scheduler._schedulers
    assert wrapped is base and (warmup.start_factor, warmup.end_factor, warmup.total_iters) == (0.1, 1.0, 20)
    with pytest.raises(TypeError, match=r"^Argument 'warmup_config' has incorrect type \(expected dict, got list\)$"):
        create_warmup_scheduler(optimizer, base, [], Loader(10))
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'train_loader'"):
        create_warmup_scheduler(optimizer, base, {})


# ----------------------------------------------------------------- rates along a run

def direct(optimizer, name, spe):
    """The same schedules built with PyTorch's classes by hand (spe: optimizer steps per epoch)."""
    if name == "cosine":
        base = L.CosineAnnealingLR(optimizer, T_max=3 * spe, eta_min=1e-3, last_epoch=-1)
    else:
        base = L.CosineAnnealingWarmRestarts(optimizer, T_0=1 * spe, T_mult=2, eta_min=1e-3, last_epoch=-1)
    warmup = L.LinearLR(optimizer, start_factor=0.2, end_factor=1.0, total_iters=2 * spe)
    return L.SequentialLR(optimizer, schedulers=[warmup, base], milestones=[2 * spe])


CONFIGS = {
    "cosine": {"name": "cosine", "cosine": {"T_max": 3, "eta_min": 1e-3}},
    "cosine_warm": {"name": "cosine_warm", "cosine_warm": {"T_0": 1, "eta_min": 1e-3}},
}
WARMUP = {"enabled": True, "epochs": 2, "start_factor": 0.2}


@pytest.mark.parametrize("name", ["cosine", "cosine_warm"])
@pytest.mark.parametrize("factor", [1, 3])
def test_rates_follow_pytorch_schedulers_driven_directly(capsys, name, factor):
    _, ours_opt = make_optimizer((0.1, 0.01, 0.05))
    _, ref_opt = make_optimizer((0.1, 0.01, 0.05))
    ours = create_scheduler(ours_opt, dict(CONFIGS[name], warmup=WARMUP), Loader(10), factor)
    ref = direct(ref_opt, name, 10 // factor)
    for _ in range(12 * 10 // factor):
        assert lrs(ours_opt) == lrs(ref_opt)
        ours_opt.step(), ref_opt.step()
        ours.step(), ref.step()
    assert lrs(ours_opt) == lrs(ref_opt)


def test_plateau_rates_follow_pytorch(capsys):
    _, ours_opt = make_optimizer()
    _, ref_opt = make_optimizer()
    ours = create_scheduler(ours_opt, {"name": "reduce_lr", "reduce_lr": {"patience": 1, "factor": 0.5}}, Loader(5))
    ref = L.ReduceLROnPlateau(ref_opt, patience=1, factor=0.5, min_lr=1e-5)
    for metric in [1.0, 2.0, 2.0, 0.5, 3.0, 3.0, 3.0, 3.0]:
        ours.step(metric), ref.step(metric)
        assert lrs(ours_opt) == lrs(ref_opt)
    assert lrs(ours_opt) != [0.1, 0.01]


# ----------------------------------------------------------------- factory errors

def cosine_rows():
    return ["├── Cosine Annealing Settings:", "│   ├── T_max: 60 epochs (240 steps)", "│   └── Min LR: 0.0001"]


@pytest.mark.parametrize(
    "config, loader, factor, error, printed",
    [
        (collections.OrderedDict(name="cosine"), Loader(4), 1,
         TypeError("Argument 'scheduler_config' has incorrect type (expected dict, got collections.OrderedDict)"), 0),
        (None, Loader(4), 1, TypeError("Argument 'scheduler_config' has incorrect type (expected dict, got NoneType)"), 0),
        ({"name": "cosine"}, Loader(4), "2",
         TypeError("Argument 'gradient_accumulation_steps' has incorrect type (expected int, got str)"), 0),
        ({"cosine": {}}, Loader(4), 1, KeyError("name"), 0),
        ({"name": 5}, Loader(4), 1, AttributeError("'int' object has no attribute 'lower'"), 0),
        ({"name": "cosine"}, object(), 1, TypeError("object of type 'object' has no len()"), 0),
        ({"name": "reduce_lr"}, Loader(4), 0, ZeroDivisionError("integer division or modulo by zero"), 0),
        ({"name": "reduce_lr", "warmup": {"enabled": True}}, Loader(4), 1,
         ValueError("ReduceLROnPlateau scheduler cannot be combined with warmup. Please either disable warmup or use "
                    "a different scheduler (cosine, cosine_warm)."), 3),
        ({"name": "reduce_lr", "warmup": None}, Loader(4), 1,
         AttributeError("'NoneType' object has no attribute 'get'"), 3),
        ({"name": " cosine", "cosine": {}}, Loader(4), 1,
         ValueError("Unsupported scheduler:  cosine. Supported: ['reduce_lr', 'cosine', 'cosine_warm']"), 3),
        ({"name": "cosine"}, Loader(4), 1, KeyError("cosine"), 3),
        ({"name": "cosine_warm", "cosine_warm": None}, Loader(4), 1,
         AttributeError("'NoneType' object has no attribute 'get'"), 3),
        ({"name": "cosine", "cosine": {"T_max": "60"}}, Loader(4), 1,
         TypeError("Argument 'epochs' has incorrect type (expected int, got str)"), 3),
        ({"name": "cosine", "cosine": {}, "warmup": None}, Loader(4), 1,
         AttributeError("'NoneType' object has no attribute 'get'"), 6),
        ({"name": "cosine", "cosine": {}, "warmup": collections.OrderedDict(enabled=True)}, Loader(4), 1,
         TypeError("Argument 'warmup_config' has incorrect type (expected dict, got collections.OrderedDict)"), 10),
        ({"name": "reduce_lr", "reduce_lr": {"mode": "low"}}, Loader(4), 1, ValueError("mode low is unknown!"), 11),
    ],
)
def test_errors_and_what_was_printed_before_them(capsys, config, loader, factor, error, printed):
    _, optimizer = make_optimizer()
    with pytest.raises(type(error)) as info:
        create_scheduler(optimizer, config, loader, factor)
    assert str(info.value) == str(error)
    out = lines(capsys)
    assert len(out) == printed
    if printed:
        assert out[:2] == HEAD and out[2].startswith("├── Type: ")
    if printed == 6:
        assert out[3:] == cosine_rows()
    if printed == 10:
        assert out[3:6] == cosine_rows() and out[6:] == [
            "├── Warmup Settings:", "│   ├── Duration: 5 epochs (20 steps)", "│   ├── Start Factor: 0.1",
            "│   └── End Factor: 1.0"]


@pytest.mark.parametrize("name", ["cosine", "Cosine_Warm"])
def test_no_optimizer_step_per_epoch_is_refused_at_creation(capsys, name):
    _, optimizer = make_optimizer()
    config = {"name": name, "cosine": {}, "cosine_warm": {}, "warmup": {"enabled": True}}
    with pytest.raises(ValueError, match=r"loader has 3 batches and gradient_accumulation_steps is 4, which gives "
                                         r"0 optimizer steps per epoch"):
        create_scheduler(optimizer, config, Loader(3), 4)
    assert lines(capsys) == []
    assert lrs(optimizer) == [0.1, 0.01] and "initial_lr" not in optimizer.param_groups[0]
    # Counted in epochs, the plateau schedule does not care.
    assert type(create_scheduler(optimizer, {"name": "reduce_lr", "reduce_lr": {}}, Loader(3), 4)) is L.ReduceLROnPlateau


# ----------------------------------------------------------------- the plot

def curves():
    axes = plt.gcf().axes[0]
    return [(line.get_label(), np.asarray(line.get_xdata()), list(line.get_ydata()), line.get_color(),
             line.get_linestyle(), line.get_linewidth()) for line in axes.get_lines()]


def same(a, b):
    """Deep equality that compares tensors bitwise."""
    if isinstance(a, torch.Tensor):
        return isinstance(b, torch.Tensor) and a.dtype == b.dtype and torch.equal(a, b)
    if isinstance(a, dict):
        return isinstance(b, dict) and set(a) == set(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, (list, tuple)):
        return type(a) is type(b) and len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b


def scheduler_state(scheduler):
    if isinstance(scheduler, L.ReduceLROnPlateau):
        return copy.deepcopy({k: v for k, v in scheduler.__dict__.items() if k != "optimizer"})
    return copy.deepcopy(scheduler.state_dict())


class Snapshot:
    def __init__(self, layers, optimizer, scheduler):
        self.optimizer = copy.deepcopy(optimizer.state_dict())
        self.scheduler = scheduler_state(scheduler)
        self.params = [p.detach().clone() for p in layers.parameters()]
        self.grads = [p.grad for p in layers.parameters()]
        self.grad_values = [None if g is None else g.clone() for g in self.grads]

    def check(self, layers, optimizer, scheduler):
        assert same(optimizer.state_dict(), self.optimizer)
        assert same(scheduler_state(scheduler), self.scheduler)
        assert scheduler.optimizer is optimizer
        for p, before, grad, value in zip(layers.parameters(), self.params, self.grads, self.grad_values):
            assert torch.equal(p.detach(), before)
            assert p.grad is grad and (grad is None or torch.equal(grad, value))


def trained(kind):
    """A model, optimizer and scheduler after one real step, so that there is optimizer state and
    every parameter holds a gradient."""
    layers, optimizer = make_optimizer((0.1, 0.01, 0.03), torch.optim.Adam, amsgrad=True)
    configs = {"reduce_lr": {"name": "reduce_lr", "reduce_lr": {"patience": 0}},
               "cosine": {"name": "cosine", "cosine": {"T_max": 2}},
               "cosine_warm": {"name": "cosine_warm", "cosine_warm": {"T_0": 1}, "warmup": {"enabled": True,
                                                                                        "epochs": 1}}}
    scheduler = create_scheduler(optimizer, configs[kind], Loader(6))
    x = torch.linspace(-1, 1, 6).reshape(2, 3)

    def train_step():
        optimizer.zero_grad()
        sum(layer(x).pow(2).sum() for layer in layers).backward()
        optimizer.step()
        if kind == "reduce_lr":
            scheduler.step(1.0)
        else:
            scheduler.step()

    train_step()
    return layers, optimizer, scheduler, train_step


@pytest.mark.parametrize("kind", ["reduce_lr", "cosine", "cosine_warm"])
def test_plot_puts_scheduler_optimizer_and_parameters_back(capsys, kind):
    layers, optimizer, scheduler, train_step = trained(kind)
    twin_layers, twin_optimizer, _, twin_step = trained(kind)
    assert all(p.grad is not None for p in layers.parameters()) and optimizer.state
    snapshot = Snapshot(layers, optimizer, scheduler)

    assert plot_lr_schedule(scheduler, 4, Loader(6)) is None
    snapshot.check(layers, optimizer, scheduler)
    # Training goes on exactly as it would have without the plot.
    for _ in range(8):
        train_step(), twin_step()
        assert lrs(optimizer) == lrs(twin_optimizer)
    for p, q in zip(layers.parameters(), twin_layers.parameters()):
        assert torch.equal(p, q)


class Boom(RuntimeError):
    pass


@pytest.mark.parametrize("kind", ["reduce_lr", "cosine_warm"])
def test_a_failing_simulation_still_puts_everything_back(kind, capsys):
    layers, optimizer, scheduler, _ = trained(kind)
    snapshot = Snapshot(layers, optimizer, scheduler)
    calls = []
    original = scheduler.step

    def failing(*args):
        calls.append(args)
        if len(calls) == 3:
            raise Boom("third step")
        return original(*args)

    scheduler.step = failing  # an instance attribute: not part of the saved state
    with pytest.raises(Boom, match="^third step$"):
        plot_lr_schedule(scheduler, 5, Loader(6))
    del scheduler.step
    snapshot.check(layers, optimizer, scheduler)
    assert plt.get_fignums() == []


class CountingSGD(torch.optim.SGD):
    log = []

    def step(self, closure=None):
        CountingSGD.log.append("optimizer")
        return super().step(closure)


@pytest.fixture
def counting():
    CountingSGD.log = []
    layers = nn.ModuleList([nn.Linear(2, 2), nn.Linear(2, 2)])
    optimizer = CountingSGD([{"params": layers[0].parameters(), "lr": 0.1},
                             {"params": layers[1].parameters(), "lr": 0.02}])
    return optimizer


class RecordingPlateau(L.ReduceLROnPlateau):
    def step(self, metrics, epoch=None):
        CountingSGD.log.append(metrics)
        return super().step(metrics, epoch)


class RecordingCosine(L.CosineAnnealingLR):
    def step(self, epoch=None):
        if getattr(self, "ready", False):
            CountingSGD.log.append("scheduler")
        return super().step(epoch)


@pytest.mark.parametrize("patience, epochs, loader", [(10, 30, 100), (0, 4, 3)])
def test_plateau_simulation(counting, capsys, patience, epochs, loader):
    scheduler = RecordingPlateau(counting, patience=patience, factor=0.5)
    twin = L.ReduceLROnPlateau(make_optimizer((0.1, 0.02))[1], patience=patience, factor=0.5)
    plot_lr_schedule(scheduler, epochs, Loader(loader))
    metrics = [0.0 if e % (patience + 1) == 0 else 1.0 for e in range(epochs)]
    assert CountingSGD.log == metrics  # and the optimizer was never stepped
    expected = [[], []]
    for metric in metrics:
        for i, rate in enumerate(lrs(twin.optimizer)):
            expected[i] += [rate] * loader
        twin.step(metric)
    drawn = curves()
    assert [c[2] for c in drawn] == expected and len(expected[0]) == epochs * loader
    assert np.array_equal(drawn[0][1], np.linspace(0, epochs, epochs * loader))
    assert min(expected[1]) < 0.02  # the run did lower the rate
    assert lrs(counting) == [0.1, 0.02] and capsys.readouterr().out == ""


@pytest.mark.parametrize("factor, steps", [(1, 100), (4, 24)])
def test_step_based_simulation_order_and_counts(counting, factor, steps):
    scheduler = RecordingCosine(counting, T_max=30)
    scheduler.ready = True
    CountingSGD.log = []
    plot_lr_schedule(scheduler, 2, Loader(50), factor)
    assert CountingSGD.log == ["optimizer", "scheduler"] * steps
    for _, x, y, *_ in curves():
        assert len(y) == steps and x[0] == 0 and x[-1] == 2


def test_plotted_rates_match_a_run_driven_directly(capsys):
    _, optimizer = make_optimizer((0.1, 0.01, 0.05))
    scheduler = create_scheduler(optimizer, dict(CONFIGS["cosine_warm"], warmup=WARMUP), Loader(10), 3)
    _, ref_opt = make_optimizer((0.1, 0.01, 0.05))
    ref = direct(ref_opt, "cosine_warm", 3)
    expected = [[], [], []]
    for _ in range(3 * 6):
        for i, rate in enumerate(lrs(ref_opt)):
            expected[i].append(rate)
        ref_opt.step()
        ref.step()
    plot_lr_schedule(scheduler, 6, Loader(10), 3)
    assert [c[2] for c in curves()] == expected
    assert expected[0][0] == pytest.approx(0.02)  # the first point is the warm-up's starting rate


@pytest.mark.filterwarnings("ignore:No artists with labels")
@pytest.mark.parametrize(
    "groups, max_groups, drawn, warning",
    [(7, 5, 5, "Warning: Only showing 5 out of 7 parameter groups for clarity\n"),
     (7, 7, 7, ""), (5, 5, 5, ""), (3, 0, 0, "Warning: Only showing 0 out of 3 parameter groups for clarity\n")],
)
def test_groups_drawn_and_styles(capsys, groups, max_groups, drawn, warning):
    layers, optimizer = make_optimizer(tuple(0.1 / (i + 1) for i in range(groups)))
    scheduler = L.CosineAnnealingLR(optimizer, T_max=4)
    snapshot = Snapshot(layers, optimizer, scheduler)
    plot_lr_schedule(scheduler, 1, Loader(4), max_groups=max_groups)
    assert capsys.readouterr().out == warning
    snapshot.check(layers, optimizer, scheduler)
    got = curves()
    assert [c[0] for c in got] == [f"Group {i}" for i in range(drawn)]
    assert [(c[3], c[4], c[5]) for c in got] == [(COLORS[i % 5], STYLES[i % 5], 2) for i in range(drawn)]
    for i, curve in enumerate(got):
        assert curve[2][0] == pytest.approx(0.1 / (i + 1))


def test_figure_layout(monkeypatch, tmp_path):
    shown = []
    monkeypatch.setattr(plt, "show", lambda *a, **k: shown.append(plt.gcf()))
    monkeypatch.chdir(tmp_path)
    _, optimizer = make_optimizer((0.1,))
    plot_lr_schedule(L.CosineAnnealingLR(optimizer, T_max=10), 3, Loader(5))
    [figure] = shown
    assert plt.gcf() is figure and tuple(figure.get_size_inches()) == (12, 4)
    main, steps = figure.axes
    assert (main.get_xlabel(), main.get_ylabel(), main.get_title()) == ("Epoch", "Learning Rate",
                                                                        "Learning Rate Schedule")
    assert main.get_yscale() == "log" and main.get_legend() is not None
    assert main.xaxis.label.get_fontsize() == 12 and main.title.get_fontsize() == 14
    assert steps.get_xlabel() == "Steps" and steps.get_xlim() == (0, 15)
    assert os.listdir(tmp_path) == []


@pytest.mark.filterwarnings("ignore::UserWarning")
@pytest.mark.parametrize("plateau", [True, False])
@pytest.mark.parametrize("epochs, batches", [(3, 0), (0, 4)])
def test_empty_runs(counting, plateau, epochs, batches):
    if plateau:
        scheduler = RecordingPlateau(counting, patience=1)
    else:
        scheduler = RecordingCosine(counting, T_max=3)
        scheduler.ready = True
    CountingSGD.log = []
    plot_lr_schedule(scheduler, epochs, Loader(batches))
    # A plateau scheduler still sees every epoch; a step-based one is never stepped.
    assert CountingSGD.log == ([0.0, 1.0, 0.0][:epochs] if plateau else [])
    assert all(len(c[1]) == 0 and len(c[2]) == 0 for c in curves()) and len(curves()) == 2


def test_argument_conversion(counting, capsys):
    scheduler = RecordingPlateau(counting, patience=5)
    CountingSGD.log = []
    plot_lr_schedule(scheduler, 3.7, Loader(2), 2.5, max_groups=True)
    assert len(CountingSGD.log) == 3 and [len(c[2]) for c in curves()] == [6]
    assert capsys.readouterr().out == "Warning: Only showing 1 out of 2 parameter groups for clarity\n"
    CountingSGD.log = []
    for args, name in [(("3", Loader(2), "x"), "num_epochs"), ((3, Loader(2), "x"), "gradient_accumulation_steps"),
                       ((3, Loader(2), 1, None), "max_groups")]:
        with pytest.raises(TypeError, match=rf"^Argument '{name}' has incorrect type \(expected int, got "):
            plot_lr_schedule(scheduler, *args)
    with pytest.raises(TypeError, match="unexpected keyword argument 'epochs'"):
        plot_lr_schedule(scheduler, 3, Loader(2), epochs=3)
    assert CountingSGD.log == [] and plt.get_fignums() == [1]
