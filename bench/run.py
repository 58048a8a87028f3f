"""Runs every bench/bench_*.py (each defines main()) in a fresh interpreter and prints its ratios.

    python bench/run.py [bench_name ...]
"""
import os
import pathlib
import subprocess
import sys

here = pathlib.Path(__file__).resolve().parent
env = dict(os.environ)
# This checkout's modules first, then the benchmark helpers.
env["PYTHONPATH"] = os.pathsep.join([str(here.parent / "src"), str(here)] + ([env["PYTHONPATH"]] if env.get("PYTHONPATH") else []))
names = sys.argv[1:] or sorted(p.stem for p in here.glob("bench_*.py"))
failed = []
for name in names:
    print(f"== {name}", flush=True)
    code = f"import torch; torch.manual_seed(0); import {name}; {name}.main()"
    if subprocess.run([sys.executable, "-c", code], env=env).returncode:
        failed.append(name)
if failed:
    sys.exit(f"failed: {', '.join(failed)}")
