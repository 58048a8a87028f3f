"""MultiHeadAttention forward plus backward against the same computation written in NumPy."""
import ctypes

import numpy as np
import torch
from common import compare

from pellucor.nn.attention_heads import MultiHeadAttention

N, L, E, H = 16, 128, 256, 8


def _single_threaded_blas():
    """Both sides run in NumPy's BLAS: one thread keeps the ratio steady on a shared machine."""
    with open("/proc/self/maps") as maps:
        paths = {line.split()[-1] for line in maps if "openblas" in line.lower() and ".so" in line}
    for path in paths:
        lib = ctypes.CDLL(path)
        for name in ("scipy_openblas_set_num_threads64_", "scipy_openblas_set_num_threads",
                     "openblas_set_num_threads64_", "openblas_set_num_threads"):
            if hasattr(lib, name):
                getattr(lib, name)(1)
                return True
    return False


class Reference:
    """The layer's arithmetic as plain NumPy in Python."""

    def __init__(self, params):
        self.params = params

    def forward(self, query, key, value, key_padding_mask, attn_mask):
        Wq, bq, Wk, bk, Wv, bv, Wo, bo = self.params
        self.inputs = query, key, value
        n, t, s = query.shape[0], query.shape[1], key.shape[1]
        split = lambda x: x.reshape(n, x.shape[1], H, -1).transpose(0, 2, 1, 3)  # noqa: E731
        q, k, v = split(query @ Wq.T + bq), split(key @ Wk.T + bk), split(value @ Wv.T + bv)
        shape = (n, H, t, s)
        masks = [np.broadcast_to(m, shape) for m in (None if key_padding_mask is None else
                                                     key_padding_mask[:, None, None, :],
                                                     None if attn_mask is None else attn_mask) if m is not None]
        mask = np.logical_or(*masks) if len(masks) == 2 else masks[0] if masks else None
        scores = q @ k.transpose(0, 1, 3, 2)
        scores /= np.sqrt(k.shape[-1])
        self.full_rows = None
        if mask is not None:
            scores = np.where(mask, -1e10, scores)
            full = mask.all(axis=-1, keepdims=True)
            self.full_rows = full if full.any() else None
        e = np.exp(scores - scores.max(axis=-1, keepdims=True))
        self.A = e / e.sum(axis=-1, keepdims=True)
        self.q, self.k, self.v = q, k, v
        self.heads = (self.A @ v).transpose(0, 2, 1, 3).reshape(n, t, -1)
        return self.heads @ Wo.T + bo

    def backward(self, d_output):
        Wq, bq, Wk, bk, Wv, bv, Wo, bo = self.params
        query, key, value = self.inputs
        n = query.shape[0]
        rows = lambda x: x.reshape(-1, x.shape[-1])  # noqa: E731
        self.dWo, self.dbo = rows(d_output).T @ rows(self.heads), d_output.sum(axis=(0, 1))
        d_heads = (d_output @ Wo).reshape(n, -1, H, E // H).transpose(0, 2, 1, 3)
        A, q, k, v = self.A, self.q, self.k, self.v
        d_v = A.transpose(0, 1, 3, 2) @ d_heads
        d_A = d_heads @ v.transpose(0, 1, 3, 2)
        d_scores = A * (d_A - (d_A * A).sum(axis=-1, keepdims=True))
        d_scores = d_scores / np.sqrt(k.shape[-1])
        if self.full_rows is not None:
            d_scores[np.broadcast_to(self.full_rows, d_scores.shape)] = 0
        d_q = d_scores @ k
        d_k = d_scores.transpose(0, 1, 3, 2) @ q
        grads = []
        for d, x, W in ((d_q, query, Wq), (d_k, key, Wk), (d_v, value, Wv)):
            d = d.transpose(0, 2, 1, 3).reshape(n, -1, E)
            grads.append((d @ W, rows(d).T @ rows(x), d.sum(axis=(0, 1))))
        return tuple(g[0] for g in grads)


def main():
    torch.set_num_threads(1)
    print("BLAS on one thread" if _single_threaded_blas() else "BLAS threads left as they are")
    rng = np.random.default_rng(0)
    params = [x for _ in range(4) for x in (rng.standard_normal((E, E)) / E**0.5, rng.standard_normal(E))]
    ours = MultiHeadAttention(E, H)
    ours.init_weights(*params)
    reference = Reference(params)
    query, key, value = (rng.standard_normal((N, L, E)) for _ in range(3))
    d_output = rng.standard_normal((N, L, E))
    padding = np.arange(L)[None, :] >= rng.integers(L // 2, L + 1, N)[:, None]
    causal = np.triu(np.ones((L, L), bool), 1)

    for label, masks in (("no masks", (None, None)), ("padding and causal masks", (padding, causal))):
        # Same results first, then the timing.
        np.testing.assert_allclose(ours.forward(query, key, value, *masks),
                                   reference.forward(query, key, value, *masks), rtol=0, atol=1e-9)
        for a, b in zip(ours.backward(d_output), reference.backward(d_output)):
            np.testing.assert_allclose(a, b, rtol=0, atol=1e-9)

        def run_ours():
            ours.forward(query, key, value, *masks)
            ours.backward(d_output)

        def run_reference():
            reference.forward(query, key, value, *masks)
            reference.backward(d_output)

        compare(f"MultiHeadAttention forward+backward, {label} (N={N}, L={L}, E={E}, H={H})",
                run_ours, run_reference, repeat=15, warmup=2, limit=1.05)


if __name__ == "__main__":
    main()
