"""Runs every bench/bench_*.py (each defines main()) and prints its ratios."""
import importlib
import pathlib
import sys

import torch

here = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(here))
sys.path.insert(0, str(here.parent / "src"))  # this checkout's modules first
torch.manual_seed(0)
names = sys.argv[1:] or sorted(p.stem for p in here.glob("bench_*.py"))
for name in names:
    print(f"== {name}")
    importlib.import_module(name).main()
