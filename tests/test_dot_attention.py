"""ScaledDotProductAttention: finite differences, masks, stored state and types."""
import inspect

import numpy as np
import pytest

from pellucor.nn import dot_attention
from pellucor.nn.activation import Softmax
from pellucor.nn.dot_attention import ScaledDotProductAttention


def _inputs(lead, L, S, E, Ev, seed=0):
    rng = np.random.default_rng(seed)
    return (rng.standard_normal(lead + (L, E)), rng.standard_normal(lead + (S, E)),
            rng.standard_normal(lead + (S, Ev)), rng.standard_normal(lead + (L, Ev)))


def _numeric_grad(f, X, h=1e-6):
    grad = np.zeros_like(X)
    for i in np.ndindex(X.shape):
        keep = X[i]
        X[i] = keep + h
        up = f()
        X[i] = keep - h
        down = f()
        X[i] = keep
        grad[i] = (up - down) / (2 * h)
    return grad


def _masks():
    # Each mask has at least one query row whose keys are all masked.
    m2 = np.zeros((3, 4), bool)
    m2[0, 1] = m2[1, :] = True
    m4 = np.zeros((2, 1, 1, 4), bool)
    m4[1] = True  # every key of batch element 1
    m4[0, ..., 2] = True
    m5 = np.zeros((2, 2, 2, 3, 4), int)  # 0/1 values work like booleans
    m5[0, 1, 0, 2, :] = 1
    m5[1, 0, 1, :, 0] = 1
    return {"2 axes": ((), m2), "4 axes": ((2, 2), m4), "5 axes": ((2, 2, 2), m5)}


@pytest.mark.parametrize("case", ["2 axes", "4 axes", "5 axes"])
@pytest.mark.parametrize("masked", [False, True])
def test_backward_matches_finite_differences(case, masked):
    lead, mask = _masks()[case]
    Q, K, V, G = _inputs(lead, 3, 4, 3, 2)
    mask = mask if masked else None
    layer = ScaledDotProductAttention()
    out = layer.forward(Q, K, V, mask)
    dQ, dK, dV = layer.backward(G)
    assert out.shape == lead + (3, 2)
    assert (dQ.shape, dK.shape, dV.shape) == (Q.shape, K.shape, V.shape)

    probe = ScaledDotProductAttention()
    loss = lambda: float((probe.forward(Q, K, V, mask) * G).sum())  # noqa: E731
    for analytic, X in ((dQ, Q), (dK, K), (dV, V)):
        np.testing.assert_allclose(analytic, _numeric_grad(loss, X), rtol=0, atol=1e-8)


def test_fully_masked_row_gets_uniform_weights_and_no_query_key_gradient():
    Q, K, V, G = _inputs((2,), 3, 4, 3, 2, seed=3)
    mask = np.zeros((2, 3, 4), bool)
    mask[0, 1] = True
    layer = ScaledDotProductAttention()
    out = layer.forward(Q, K, V, mask)
    np.testing.assert_array_equal(layer.attention_scores[0, 1], np.full(4, 0.25))
    np.testing.assert_allclose(out[0, 1], V[0].mean(axis=0), rtol=1e-15)
    dQ, dK, dV = layer.backward(G)
    assert not dQ[0, 1].any()
    # That row alone adds nothing to the key gradient, and a quarter of its output gradient to each value.
    G_row = np.zeros_like(G)
    G_row[0, 1] = G[0, 1]
    layer.forward(Q, K, V, mask)
    dQ, dK, dV = layer.backward(G_row)
    assert not dQ.any() and not dK.any()
    np.testing.assert_allclose(dV[0], np.tile(G[0, 1] / 4, (4, 1)), rtol=1e-15)
    # A later forward without a mask forgets the masked rows.
    layer.forward(Q, K, V)
    assert layer.backward(G)[0][0, 1].any()


def test_masks_broadcast_and_an_empty_mask_changes_nothing():
    Q, K, V, _ = _inputs((2, 2), 3, 4, 3, 5, seed=1)
    layer = ScaledDotProductAttention()
    plain = layer.forward(Q, K, V)
    np.testing.assert_array_equal(layer.forward(Q, K, V, np.zeros((3, 4), bool)), plain)
    small = np.array([[False, True, False, True]]).reshape(1, 1, 1, 4) | np.zeros((2, 1, 1, 4), bool)
    small[1, 0, 0, 0] = True
    full = np.broadcast_to(small, (2, 2, 3, 4)).copy()
    np.testing.assert_array_equal(layer.forward(Q, K, V, small), layer.forward(Q, K, V, full))
    assert not layer.attention_scores[full].any()
    causal = np.triu(np.ones((3, 4), bool), 1)
    layer.forward(Q, K, V, causal)
    assert not layer.attention_scores[..., causal].any()
    np.testing.assert_allclose(layer.attention_scores.sum(-1), 1, rtol=1e-15)


def test_stored_state_and_softmax_protocol(monkeypatch):
    calls = []

    class Spy(Softmax):
        def __init__(self, *args, **kwargs):
            calls.append((args, kwargs))
            super().__init__(*args, **kwargs)

        def forward(self, Z):
            calls.append(Z.copy())
            return super().forward(Z)

    monkeypatch.setattr(dot_attention, "Softmax", Spy)
    layer = ScaledDotProductAttention()
    assert calls.pop() == ((), {"dim": -1})
    assert layer.eps == 1e10 and type(layer.eps) is float
    assert vars(layer).keys() == {"eps", "softmax"}
    Q, K, V, _ = _inputs((), 2, 3, 4, 1)
    mask = np.array([[True, False, False], [False, False, True]])
    out = layer.forward(Q, K, V, mask)
    assert layer.Q is Q and layer.K is K and layer.V is V
    np.testing.assert_array_equal(out, layer.attention_scores @ V)
    scores = calls.pop()
    assert scores[0, 0] == scores[1, 2] == -1e10
    np.testing.assert_allclose(scores[0, 1], Q[0] @ K[1] / 2, rtol=1e-15)  # sqrt of E = 4
    layer.eps = 1e4
    layer.forward(Q, K, V, mask)
    assert calls.pop()[0, 0] == -1e4


def test_float32_stays_float32_and_integers_fail():
    Q, K, V, G = (x.astype(np.float32) for x in _inputs((2,), 3, 4, 3, 2))
    mask = np.zeros((3, 4), bool)
    mask[0] = True
    layer = ScaledDotProductAttention()
    assert layer.forward(Q, K, V, mask).dtype == np.float32
    assert layer.attention_scores.dtype == np.float32
    assert all(g.dtype == np.float32 for g in layer.backward(G))
    ints = np.ones((2, 3), dtype=np.int64)
    with pytest.raises(TypeError, match="Cannot cast ufunc 'divide' output"):
        layer.forward(ints, ints, ints)


def test_failures():
    layer = ScaledDotProductAttention()
    with pytest.raises(AttributeError, match="attention_scores"):
        layer.backward(np.ones((2, 2)))
    Q, K, V, _ = _inputs((), 2, 3, 4, 1)
    layer.forward(Q, K, V)
    weights = layer.attention_scores
    Q2 = Q.copy()
    with pytest.raises(ValueError):
        layer.forward(Q2, K, V, np.zeros((5, 7), bool))  # does not broadcast to (2, 3)
    assert layer.Q is Q2 and layer.attention_scores is weights
    with pytest.raises(ValueError):
        layer.forward(np.ones(4), np.ones(4), np.ones(4))  # one axis cannot be transposed


def test_signatures_and_docs():
    assert ScaledDotProductAttention.__doc__ == "\n    Scaled Dot Product Attention\n    "
    assert str(inspect.signature(ScaledDotProductAttention.forward)) == "(self, Q, K, V, mask=None)"
    assert str(inspect.signature(ScaledDotProductAttention.backward)) == "(self, d_output)"
    assert ScaledDotProductAttention.__init__.__doc__ == "Initialize the ScaledDotProductAttention class."
    assert ScaledDotProductAttention.__bases__ == (object,)
    with pytest.raises(TypeError, match=r"forward\(\) got an unexpected keyword argument 'masks'"):
        ScaledDotProductAttention().forward(1, 2, 3, masks=None)


def _dtype_masks():
    partial = np.zeros((2, 3, 4), bool)
    partial[0, :, 1] = partial[1, 2, ::2] = True
    full_row = partial.copy()
    full_row[1, 0] = True  # every key of one query row
    return {"no mask": None, "partial": partial, "fully masked row": full_row}


class _Recording(Softmax):
    """Keeps the scores handed to the softmax."""

    def forward(self, Z):
        self.scores = Z.copy()
        return super().forward(Z)


@pytest.mark.parametrize("mask_name", list(_dtype_masks()))
@pytest.mark.parametrize("dtype", [np.float16, np.float32, np.float64])
def test_every_float_type_gives_finite_results_as_float64_does(monkeypatch, dtype, mask_name):
    mask = _dtype_masks()[mask_name]
    monkeypatch.setattr(dot_attention, "Softmax", _Recording)
    Q, K, V, G = (x.astype(dtype) for x in _inputs((2,), 3, 4, 5, 2, seed=7))
    layer = ScaledDotProductAttention()
    with np.errstate(over="raise", invalid="raise"):  # no overflow to inf, no NaN on the way
        out = layer.forward(Q, K, V, mask)
        grads = layer.backward(G)
    assert out.dtype == dtype and all(g.dtype == dtype for g in grads)
    assert np.isfinite(out).all() and all(np.isfinite(g).all() for g in grads)

    # The scores: the scaled products, and -eps where masked when it fits the type (float32 and
    # float64 exactly as before), the type's lowest finite value where it does not (float16).
    scores = Q @ np.swapaxes(K, -1, -2)
    scores /= np.sqrt(5)
    if mask is not None:
        fill = -1e10 if dtype != np.float16 else np.finfo(np.float16).min
        scores = np.where(mask, fill, scores)
    assert layer.softmax.scores.dtype == dtype
    np.testing.assert_array_equal(layer.softmax.scores, scores)
    if dtype != np.float16:
        reference = Softmax(dim=-1).forward(scores)
        np.testing.assert_array_equal(layer.attention_scores, reference)
        np.testing.assert_array_equal(out, reference @ V)

    # Oracle: the same inputs in float64.
    wide = ScaledDotProductAttention()
    wide_out = wide.forward(*(x.astype(np.float64) for x in (Q, K, V)), mask)
    wide_grads = wide.backward(G.astype(np.float64))
    tol = {np.float16: 1e-2, np.float32: 1e-6, np.float64: 0}[dtype]
    np.testing.assert_allclose(out, wide_out, rtol=tol, atol=tol)
    for ours, theirs in zip(grads, wide_grads):
        np.testing.assert_allclose(ours, theirs, rtol=tol, atol=tol)
    if mask_name == "fully masked row":
        np.testing.assert_array_equal(layer.attention_scores[1, 0], np.full(4, 0.25, dtype))
        assert not grads[0][1, 0].any()


def test_an_eps_that_does_not_fit_the_type_masks_with_its_lowest_value(monkeypatch):
    monkeypatch.setattr(dot_attention, "Softmax", _Recording)
    Q, K, V, _ = (x.astype(np.float32) for x in _inputs((), 3, 4, 5, 2, seed=2))
    mask = np.zeros((3, 4), bool)
    mask[0] = mask[1, 2] = True
    layer = ScaledDotProductAttention()
    layer.eps = 1e39  # beyond float32's range; float64 holds it
    with np.errstate(over="raise", invalid="raise"):
        out = layer.forward(Q, K, V, mask)
    assert (layer.softmax.scores[mask] == np.finfo(np.float32).min).all()
    np.testing.assert_array_equal(layer.attention_scores[0], np.full(4, 0.25, np.float32))
    assert np.isfinite(out).all()
    layer.forward(*(x.astype(np.float64) for x in (Q, K, V)), mask)
    assert (layer.softmax.scores[mask] == -1e39).all()
