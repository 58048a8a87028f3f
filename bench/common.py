"""Timing helpers: every figure is a ratio against a baseline measured in the same run."""
import statistics
import time

import torch


def _time_once(fn):
    start = time.perf_counter()
    result = fn()
    elapsed = time.perf_counter() - start
    del result  # freeing what the call built is not part of its time
    return elapsed


def compare(label, ours, reference, *, repeat=7, warmup=1, limit=None):
    """Times `ours` and `reference` alternately and prints the ratio of their medians.

    Returns the ratio (ours / reference)."""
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
    ta, tb = statistics.median(a), statistics.median(b)
    ratio = ta / tb
    bound = "" if limit is None else f"  (limit {limit:.2f}: {'ok' if ratio <= limit else 'OVER'})"
    print(f"{label}: ours {ta * 1e3:.3f} ms, reference {tb * 1e3:.3f} ms, ratio {ratio:.3f}{bound}")
    return ratio
