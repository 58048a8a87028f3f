"""Runs every bench/bench_*.py (each defines main()) in a fresh interpreter, then prints
one table of all the ratios. Exits non-zero when a benchmark fails, or when a ratio
is over its limit (after re-measuring, see common.compare) or has no limit.

    python bench/run.py [bench_name ...]
"""
import json
import os
import pathlib
import subprocess
import sys
import tempfile

here = pathlib.Path(__file__).resolve().parent


def table(rows):
    head = ("benchmark", "label", "ratio", "limit", "")
    cells = [head] + [(r["benchmark"], r["label"], f"{r['ratio']:.3f}",
                       "-" if r["limit"] is None else f"{r['limit']:.2f}", r["status"]) for r in rows]
    widths = [max(len(c[i]) for c in cells) for i in range(len(head))]
    lines = []
    for n, c in enumerate(cells):
        lines.append("  ".join(x.ljust(w) if i < 2 else x.rjust(w) if i < 4 else x
                               for i, (x, w) in enumerate(zip(c, widths))).rstrip())
        if n == 0:
            lines.append("  ".join("-" * w for w in widths))
    return "\n".join(lines)


def main(names):
    env = dict(os.environ)
    # This checkout's modules first, then the benchmark helpers.
    env["PYTHONPATH"] = os.pathsep.join(
        [str(here.parent / "src"), str(here)] + ([env["PYTHONPATH"]] if env.get("PYTHONPATH") else []))
    names = names or sorted(p.stem for p in here.glob("bench_*.py"))
    crashed = []
    with tempfile.TemporaryDirectory() as tmp:
        results = pathlib.Path(tmp, "results.jsonl")
        env["BENCH_RESULTS"] = str(results)
        for name in names:
            print(f"== {name}", flush=True)
            env["BENCH_NAME"] = name
            code = f"import torch; torch.manual_seed(0); import {name}; {name}.main()"
            if subprocess.run([sys.executable, "-c", code], env=env).returncode:
                crashed.append(name)
        rows = [json.loads(line) for line in results.read_text().splitlines()] if results.exists() else []
    print()
    print(table(rows))
    failures = [f"{r['benchmark']}: {r['label']} ({r['status']})" for r in rows if r["status"] != "ok"]
    failures += [f"{name}: failed to run" for name in crashed]
    if failures:
        sys.exit("\n".join(["", f"{len(failures)} failure(s):"] + failures))
    print(f"\nall {len(rows)} ratios within their limits")


if __name__ == "__main__":
    main(sys.argv[1:])
