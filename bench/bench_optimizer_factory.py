"""optimizer_factory against the same grouping written in Python, on a model with many tensors."""
import contextlib
import io

import torch
from torch import nn

from common import compare
from velmora.utils.optimizer_factory import optimizer_factory


class Block(nn.Module):
    def __init__(self, d):
        super().__init__()
        self.self_attn = nn.Linear(d, d)
        self.cross_attn = nn.Linear(d, d)
        self.ffn = nn.Sequential(nn.Linear(d, d), nn.Linear(d, d))


class Model(nn.Module):
    def __init__(self, layers=24, d=8):
        super().__init__()
        self.target_embedding = nn.Embedding(10, d)
        self.enc_layers = nn.ModuleList([Block(d) for _ in range(layers)])
        self.dec_layers = nn.ModuleList([Block(d) for _ in range(layers)])
        self.final_linear = nn.Linear(d, 10)


def reference(model, cfg):
    base_lr = cfg["lr"]
    groups, assigned = [], set()
    for g in cfg["param_groups"]:
        lr = g.get("lr", base_lr)
        decay = g.get("layer_decay", {})
        rate = decay.get("decay_rate", 1.0)
        for name, p in model.named_parameters():
            if p.requires_grad and any(s in name for s in g["patterns"]) and name not in assigned:
                assigned.add(name)
                groups.append({"params": p, "lr": lr * rate ** name.count(".") if decay.get("enabled") else lr,
                               "name": name})
    groups += [{"params": p, "lr": base_lr, "name": n} for n, p in model.named_parameters()
               if p.requires_grad and n not in assigned]
    a = cfg["adamw"]
    return torch.optim.AdamW(groups, betas=a["betas"], eps=a["eps"], weight_decay=cfg["weight_decay"],
                             amsgrad=a["amsgrad"])


def main():
    torch.set_num_threads(1)
    model = Model()
    cfg = {"name": "adamw", "lr": 1e-3, "weight_decay": 0.01,
           "adamw": {"betas": [0.9, 0.98], "eps": 1e-8, "amsgrad": False},
           "param_groups": [{"name": "enc", "patterns": ["enc_layers"], "lr": 5e-4,
                             "layer_decay": {"enabled": True, "decay_rate": 0.9}},
                            {"name": "attn", "patterns": ["self_attn", "cross_attn"], "lr": 2e-3}]}
    sink = io.StringIO()

    def ours():
        with contextlib.redirect_stdout(sink):
            optimizer_factory(model, cfg)

    compare("optimizer_factory, 390 tensors, pattern groups", ours, lambda: reference(model, cfg), repeat=15,
            limit=1.05)
