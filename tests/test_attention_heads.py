"""MultiHeadAttention against torch.nn.MultiheadAttention with the same weights, in float64."""
import inspect

import numpy as np
import pytest
import torch

from pellucor.nn import attention_heads
from pellucor.nn.attention_heads import MultiHeadAttention
from pellucor.nn.dot_attention import ScaledDotProductAttention
from pellucor.nn.linear import Linear


def _layer(E, H, seed=0, dtype=np.float64):
    rng = np.random.default_rng(seed)
    params = [x.astype(dtype) for _ in range(4) for x in (rng.standard_normal((E, E)) / E**0.5, rng.standard_normal(E))]
    layer = MultiHeadAttention(E, H)
    layer.init_weights(*params)
    return layer, params


def _torch_reference(params, E, H, query, key, value, G, key_padding_mask, attn_mask):
    Wq, bq, Wk, bk, Wv, bv, Wo, bo = (torch.from_numpy(p) for p in params)
    ref = torch.nn.MultiheadAttention(E, H, batch_first=True, dtype=torch.float64)
    with torch.no_grad():
        ref.in_proj_weight.copy_(torch.cat([Wq, Wk, Wv]))
        ref.in_proj_bias.copy_(torch.cat([bq, bk, bv]))
        ref.out_proj.weight.copy_(Wo)
        ref.out_proj.bias.copy_(bo)
    # Separate leaves, so that self-attention still yields three gradients.
    tq, tk, tv = (torch.tensor(x, requires_grad=True) for x in (query, key, value))
    out, _ = ref(tq, tk, tv, need_weights=False,
                 key_padding_mask=None if key_padding_mask is None else torch.from_numpy(key_padding_mask),
                 attn_mask=None if attn_mask is None else torch.from_numpy(attn_mask))
    (out * torch.from_numpy(G)).sum().backward()
    w, b = ref.in_proj_weight.grad.numpy(), ref.in_proj_bias.grad.numpy()
    grads = {"q_proj": (w[:E], b[:E]), "k_proj": (w[E:2 * E], b[E:2 * E]), "v_proj": (w[2 * E:], b[2 * E:]),
             "out_proj": (ref.out_proj.weight.grad.numpy(), ref.out_proj.bias.grad.numpy())}
    return out.detach().numpy(), (tq.grad.numpy(), tk.grad.numpy(), tv.grad.numpy()), grads


@pytest.mark.parametrize(
    "L, S, padding, causal",
    [(5, 5, False, False), (5, 5, True, True), (4, 6, True, False), (6, 6, False, True)],
    ids=["self", "self-padded-causal", "cross-padded", "causal"],
)
def test_matches_torch_multihead_attention(L, S, padding, causal):
    N, E, H = 3, 12, 3
    rng = np.random.default_rng(1)
    layer, params = _layer(E, H)
    query = rng.standard_normal((N, L, E))
    key, value = (query, query) if L == S else (rng.standard_normal((N, S, E)), rng.standard_normal((N, S, E)))
    G = rng.standard_normal((N, L, E))
    key_padding_mask = None
    if padding:  # trailing pads; key 0 stays, so no query row loses every key
        key_padding_mask = np.arange(S)[None, :] >= np.array([S, S - 2, 1])[:, None]
    attn_mask = np.triu(np.ones((L, S), bool), 1) if causal else None

    out = layer.forward(query, key, value, key_padding_mask, attn_mask)
    grads = layer.backward(G)
    ref_out, ref_grads, ref_params = _torch_reference(params, E, H, query, key, value, G, key_padding_mask, attn_mask)

    np.testing.assert_allclose(out, ref_out, rtol=0, atol=1e-10)
    assert [g.shape for g in grads] == [(N, L, E), (N, S, E), (N, S, E)]
    for ours, theirs in zip(grads, ref_grads):
        np.testing.assert_allclose(ours, theirs, rtol=0, atol=1e-10)
    for name, (dW, db) in ref_params.items():
        proj = getattr(layer, name)
        np.testing.assert_allclose(proj.dLdW, dW, rtol=0, atol=1e-10)
        np.testing.assert_allclose(proj.dLdb, db, rtol=0, atol=1e-10)
    assert (layer.N, layer.L, layer.S, layer.E) == (N, L, S, E)


def test_fully_padded_batch_element():
    N, L, S, E, H = 2, 3, 4, 8, 2
    rng = np.random.default_rng(2)
    layer, params = _layer(E, H, seed=2)
    query, key, value = rng.standard_normal((N, L, E)), rng.standard_normal((N, S, E)), rng.standard_normal((N, S, E))
    key_padding_mask = np.zeros((N, S), bool)
    key_padding_mask[1] = True
    out = layer.forward(query, key, value, key_padding_mask)
    np.testing.assert_array_equal(layer.attention.attention_scores[1], np.full((H, L, S), 1 / S))
    Wv, bv, Wo, bo = params[4:]
    mean_value = (value[1] @ Wv.T + bv).mean(axis=0) @ Wo.T + bo
    np.testing.assert_allclose(out[1], np.tile(mean_value, (L, 1)), rtol=1e-12)
    d_query, d_key, d_value = layer.backward(rng.standard_normal((N, L, E)))
    # Its output depends on the values only.
    assert not d_query[1].any() and not d_key[1].any() and d_value[1].any()
    assert d_query[0].any() and d_key[0].any()


def test_merge_masks():
    layer = MultiHeadAttention(4, 2)
    layer.forward(np.ones((2, 3, 4)), np.ones((2, 5, 4)), np.ones((2, 5, 4)))
    assert layer._merge_masks(None, None) is None
    key = np.array([[0, 0, 0, 1, 1], [0, 0, 0, 0, 1]])  # 0/1 values work like booleans
    causal = np.triu(np.ones((3, 5), bool), 1)
    only_key = layer._merge_masks(key, None)
    only_attn = layer._merge_masks(None, causal)
    both = layer._merge_masks(key, causal)
    for merged in (only_key, only_attn, both):
        assert merged.dtype == bool and merged.shape == (2, 2, 3, 5)
    np.testing.assert_array_equal(only_key, np.broadcast_to(key[:, None, None, :] == 1, (2, 2, 3, 5)))
    np.testing.assert_array_equal(only_attn, np.broadcast_to(causal, (2, 2, 3, 5)))
    np.testing.assert_array_equal(both, only_key | only_attn)
    with pytest.raises(ValueError):
        layer._merge_masks(np.ones((2, 4), bool), None)  # S is 5


def test_heads_split_and_join():
    layer = MultiHeadAttention(6, 3)
    layer.N = 2
    x = np.arange(2 * 5 * 6).reshape(2, 5, 6)
    heads = layer._split_heads(x)
    assert heads.shape == (2, 3, 5, 2)
    np.testing.assert_array_equal(heads[1, 2, 4], x[1, 4, 4:6])
    np.testing.assert_array_equal(layer._concat_heads(heads), x)


@pytest.mark.parametrize("dims, error", [((8, 3), ValueError), ((8, 0), ZeroDivisionError), ((8, 2), None),
                                         ((8.0, 2), None)])
def test_construction(dims, error):
    if error:
        with pytest.raises(error, match="embed_dim must be divisible by num_heads" if error is ValueError else None):
            MultiHeadAttention(*dims)
        return
    layer = MultiHeadAttention(*dims)
    assert list(vars(layer)) == ["embed_dim", "num_heads", "attention", "q_proj", "k_proj", "v_proj", "out_proj"]
    assert isinstance(layer.attention, ScaledDotProductAttention)
    projections = [layer.q_proj, layer.k_proj, layer.v_proj, layer.out_proj]
    assert all(type(p) is Linear and p.W.shape == (8, 8) for p in projections)
    assert len({id(p) for p in projections}) == 4
    x = np.random.default_rng(0).standard_normal((1, 3, 8))
    assert layer.forward(x, x, x).shape == (1, 3, 8)


@pytest.mark.parametrize("dtype, tol", [(np.float32, 1e-5), (np.float16, 1e-2)])
def test_narrow_floats_keep_their_type_and_agree_with_float64(dtype, tol):
    # Batch element 1 has every key padded; the causal mask covers the others partly.
    rng = np.random.default_rng(0)
    x, G = rng.standard_normal((2, 3, 8)).astype(dtype), rng.standard_normal((2, 3, 8)).astype(dtype)
    padding = np.array([[False, False, True], [True, True, True]])
    causal = np.triu(np.ones((3, 3), bool), 1)
    narrow, params = _layer(8, 2, dtype=dtype)
    wide = MultiHeadAttention(8, 2)
    wide.init_weights(*(p.astype(np.float64) for p in params))  # the same values, in float64
    results = []
    for layer, kind in ((narrow, dtype), (wide, np.float64)):
        with np.errstate(over="raise", invalid="raise"):
            out = layer.forward(*(x.astype(kind),) * 3, padding, causal)
            grads = layer.backward(G.astype(kind))
        assert out.dtype == kind and all(g.dtype == kind for g in grads)
        np.testing.assert_array_equal(layer.attention.attention_scores[1], np.full((2, 3, 3), 1 / 3, kind))
        results.append((out, *grads))
    for ours, oracle in zip(*results):
        assert np.isfinite(ours).all()
        np.testing.assert_allclose(ours, oracle, rtol=tol, atol=tol)


def test_failures(monkeypatch):
    layer = MultiHeadAttention(4, 2)
    with pytest.raises(AttributeError):
        layer.backward(np.ones((1, 2, 4)))
    with pytest.raises(IndexError):
        layer.forward(np.ones((2, 4)), np.ones((2, 4)), np.ones((2, 4)))
    x = np.ones((1, 2, 4))
    with pytest.raises(ValueError):
        layer.forward(x, np.ones((1, 3, 4)), x)  # values and keys differ in length
    layer.forward(x, x, x)
    monkeypatch.setattr(layer.attention, "backward", lambda d: (d, d))
    with pytest.raises(ValueError, match=r"not enough values to unpack \(expected 3, got 2\)"):
        layer.backward(np.ones((1, 2, 4)))


def test_names_are_read_when_used(monkeypatch):
    made = []

    class Recording(Linear):
        def __init__(self, *args):
            made.append(args)
            super().__init__(*args)

    monkeypatch.setattr(attention_heads, "Linear", Recording)
    MultiHeadAttention(6, 2)
    assert made == [(6, 6)] * 4


def test_signatures_and_docs():
    assert MultiHeadAttention.__doc__ == "\n    Multi Head Attention\n    "
    assert MultiHeadAttention.__bases__ == (object,)
    sig = {name: str(inspect.signature(getattr(MultiHeadAttention, name)))
           for name in ("forward", "backward", "init_weights", "_merge_masks")}
    assert sig == {"forward": "(self, query, key, value, key_padding_mask=None, attn_mask=None)",
                   "backward": "(self, d_output)",
                   "init_weights": "(self, Wq, bq, Wk, bk, Wv, bv, Wo, bo)",
                   "_merge_masks": "(self, key_padding_mask, attn_mask)"}
    assert str(inspect.signature(MultiHeadAttention)) == "(embed_dim, num_heads)"
    assert MultiHeadAttention.init_weights.__doc__ == "Initialize the weights and biases with the given values."
