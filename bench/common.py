"""Timing helpers: every figure is a ratio against a baseline measured in the same run.

When bench/run.py runs a benchmark it names a results file in the environment
(BENCH_RESULTS, BENCH_NAME); `compare` appends one JSON line per ratio to it, and
run.py prints the table of all of them and fails on a ratio over its limit."""
import json
import os
import statistics
import time

import torch

# A ratio over its limit is measured again, up to this many times in all, and the
# best of the measurements counts: on a shared machine one slow pass proves nothing.
ATTEMPTS = 4


def _time_once(fn):
    start = time.perf_counter()
    result = fn()
    elapsed = time.perf_counter() - start
    del result  # freeing what the call built is not part of its time
    return elapsed


def _measure(ours, reference, repeat, warmup):
    """Times the two alternately; returns (median of ours, median of reference, median of the pair ratios)."""
    with torch.inference_mode(False):
        for _ in range(warmup):
            ours()
            reference()
        a, b = [], []
        for i in range(repeat):
            # Alternate the order so that drift in machine load hits both sides alike.
            if i % 2:
                b.append(_time_once(reference))
                a.append(_time_once(ours))
            else:
                a.append(_time_once(ours))
                b.append(_time_once(reference))
    # Each pair ran back to back under the same load: the median of their ratios
    # is steadier than the ratio of the two medians.
    return statistics.median(a), statistics.median(b), statistics.median(x / y for x, y in zip(a, b))


def _record(entry):
    path = os.environ.get("BENCH_RESULTS")
    if path:
        with open(path, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")


def compare(label, ours, reference, *, repeat=7, warmup=1, limit=None, attempts=ATTEMPTS):
    """Times `ours` and `reference` alternately and prints the ratio ours / reference.

    With a limit, a ratio over it is measured again (at most `attempts` measurements
    in all) and the best one is kept. Returns the ratio."""
    best = None
    for attempt in range(1, attempts + 1):
        ta, tb, ratio = _measure(ours, reference, repeat, warmup)
        if best is None or ratio < best[2]:
            best = ta, tb, ratio
        if limit is None or best[2] <= limit:
            break
    ta, tb, ratio = best
    ok = limit is not None and ratio <= limit
    status = "no limit" if limit is None else "ok" if ok else "OVER"
    bound = "" if limit is None else f"  (limit {limit:.2f}: {status})"
    tries = f" [best of {attempt}]" if attempt > 1 else ""
    print(f"{label}: ours {ta * 1e3:.3f} ms, reference {tb * 1e3:.3f} ms, ratio {ratio:.3f}{bound}{tries}", flush=True)
    _record({"benchmark": os.environ.get("BENCH_NAME", ""), "label": label, "ours_ms": ta * 1e3,
             "reference_ms": tb * 1e3, "ratio": ratio, "limit": limit, "status": status, "attempts": attempt})
    return ratio


def record(label, ours, reference, *, limit, attempts=1):
    """Records the ratio ours / reference of a figure measured on each side (not a time),
    after `attempts` measurements. Returns the ratio."""
    ratio = ours / reference
    status = "ok" if ratio <= limit else "OVER"
    print(f"{label}: ours {ours:.1f}, reference {reference:.1f}, ratio {ratio:.3f}  (limit {limit:.2f}: {status})",
          flush=True)
    _record({"benchmark": os.environ.get("BENCH_NAME", ""), "label": label, "ours": ours, "reference": reference,
             "ratio": ratio, "limit": limit, "status": status, "attempts": attempts})
    return ratio
