"""plot_lr_schedule's simulation against the same loop written in Python (drawing left out)."""
import contextlib
import copy
import importlib
import io

import torch
from torch import nn

from common import compare
from velmora.utils.schedule_factory import create_scheduler, plot_lr_schedule

factory = importlib.import_module("velmora.utils.schedule_factory")


class NoPlot:
    """Stands in for pyplot so that only the simulation is timed."""

    def __getattr__(self, name):
        return lambda *a, **k: self


def reference(scheduler, epochs, batches):
    opt = scheduler.optimizer
    saved_s, saved_o = copy.deepcopy(scheduler.state_dict()), copy.deepcopy(opt.state_dict())
    rates = [[] for _ in opt.param_groups[:5]]
    for _ in range(epochs * batches):
        for i, g in enumerate(opt.param_groups[:5]):
            rates[i].append(g["lr"])
        opt.step()
        scheduler.step()
    opt.load_state_dict(saved_o)
    scheduler.load_state_dict(saved_s)
    return rates


def main():
    torch.set_num_threads(1)
    layers = nn.ModuleList([nn.Linear(4, 4) for _ in range(5)])
    optimizer = torch.optim.AdamW([{"params": l.parameters(), "lr": 1e-3} for l in layers])
    config = {"name": "cosine", "cosine": {"T_max": 10}, "warmup": {"enabled": True, "epochs": 1}}
    with contextlib.redirect_stdout(io.StringIO()):
        scheduler = create_scheduler(optimizer, config, range(200))
    factory.plt = NoPlot()
    compare("plot_lr_schedule simulation, 2000 steps, 5 groups",
            lambda: plot_lr_schedule(scheduler, 10, range(200)), lambda: reference(scheduler, 10, 200), repeat=7,
            limit=1.05)
