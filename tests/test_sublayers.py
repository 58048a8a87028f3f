"""The sublayers against torch.nn.MultiheadAttention and a few lines of reference PyTorch."""
import pytest
import torch
import torch.nn.functional as F

from velmora.model.masks import CausalMask, PadMask
from velmora.model.sublayers import CrossAttentionLayer, FeedForwardLayer, SelfAttentionLayer

D, H = 16, 4


def reference_mha(in_proj_weight, in_proj_bias, out_proj):
    mha = torch.nn.MultiheadAttention(D, H, batch_first=True)
    with torch.no_grad():
        mha.in_proj_weight.copy_(in_proj_weight)
        mha.in_proj_bias.copy_(in_proj_bias)
        mha.out_proj.weight.copy_(out_proj.weight)
        mha.out_proj.bias.copy_(out_proj.bias)
    return mha


def test_self_attention_matches_torch_multihead_attention():
    torch.manual_seed(0)
    layer = SelfAttentionLayer(D, H, 0.0)
    x = torch.randn(3, 6, D)
    kpm = PadMask(x, torch.tensor([6, 4, 2]))
    causal = CausalMask(x)
    out, weights = layer(x, key_padding_mask=kpm, attn_mask=causal)
    mha = reference_mha(layer.in_proj.weight, layer.in_proj.bias, layer.out_proj)
    h = layer.norm(x)
    ref_out, ref_weights = mha(h, h, h, key_padding_mask=kpm, attn_mask=causal)
    torch.testing.assert_close(out, x + ref_out)
    torch.testing.assert_close(weights, ref_weights)
    assert weights.shape == (3, 6, 6)
    # Without masks every query sees every key.
    out, weights = layer(x)
    ref_out, ref_weights = mha(h, h, h)
    torch.testing.assert_close(out, x + ref_out)
    torch.testing.assert_close(weights, ref_weights)


def test_cross_attention_matches_torch_multihead_attention():
    torch.manual_seed(0)
    layer = CrossAttentionLayer(D, H, 0.0)
    x, memory = torch.randn(2, 5, D), torch.randn(2, 9, D)
    kpm = PadMask(memory, torch.tensor([9, 3]))
    out, weights = layer(x, memory, key_padding_mask=kpm, attn_mask=None)
    mha = reference_mha(
        torch.cat([layer.q_proj.weight, layer.kv_proj.weight]),
        torch.cat([layer.q_proj.bias, layer.kv_proj.bias]),
        layer.out_proj,
    )
    ref_out, ref_weights = mha(layer.norm(x), memory, memory, key_padding_mask=kpm)
    torch.testing.assert_close(out, x + ref_out)
    torch.testing.assert_close(weights, ref_weights)
    assert weights.shape == (2, 5, 9) and not weights[1, :, 3:].any()


def test_feed_forward_is_pre_norm_gelu_with_residual():
    torch.manual_seed(0)
    layer = FeedForwardLayer(D, 40, 0.0)
    x = torch.randn(2, 3, D)
    ref = x + layer.linear2(F.gelu(layer.linear1(F.layer_norm(x, (D,), layer.norm.weight, layer.norm.bias))))
    torch.testing.assert_close(layer(x), ref)


@pytest.mark.parametrize("cross", [False, True])
def test_a_query_whose_keys_are_all_masked_gives_no_nan(cross):
    torch.manual_seed(0)
    x = torch.randn(2, 4, D, requires_grad=True)
    if cross:
        layer, memory = CrossAttentionLayer(D, H, 0.1), torch.randn(2, 3, D)
        out, weights = layer(x, memory, key_padding_mask=PadMask(memory, torch.tensor([0, 3])))
    else:
        layer = SelfAttentionLayer(D, H, 0.1)
        out, weights = layer(x, key_padding_mask=PadMask(x, torch.tensor([0, 2])), attn_mask=CausalMask(x))
    out.sum().backward()
    assert not out.isnan().any() and not x.grad.isnan().any()
    assert all(not p.grad.isnan().any() for p in layer.parameters())
    assert not weights[0].any()  # the empty row attends to nothing
    torch.testing.assert_close(weights[1].sum(-1), torch.ones(weights.size(1)))


@pytest.mark.parametrize("cross", [False, True])
def test_attention_output_dropout_acts_in_training_only(cross):
    torch.manual_seed(0)
    x, memory = torch.randn(2, 4, D), torch.randn(2, 3, D)
    layer = CrossAttentionLayer(D, H, 1.0) if cross else SelfAttentionLayer(D, H, 1.0)
    twin = CrossAttentionLayer(D, H, 0.0) if cross else SelfAttentionLayer(D, H, 0.0)
    twin.load_state_dict(layer.state_dict())
    run = (lambda m: m(x, memory)) if cross else (lambda m: m(x))
    layer.train()
    out, _ = run(layer)
    assert torch.equal(out, x)  # rate 1: the whole attention branch is dropped
    layer.eval()
    out, _ = run(layer)
    twin_out, _ = run(twin)
    assert not torch.allclose(out, x)
    torch.testing.assert_close(out, twin_out)


def test_attention_runs_under_autocast():
    torch.manual_seed(0)
    layer = SelfAttentionLayer(D, H, 0.0)
    x = torch.randn(2, 4, D)
    masks = dict(key_padding_mask=PadMask(x, torch.tensor([0, 3])), attn_mask=CausalMask(x))
    want_out, want_weights = layer(x, **masks)
    with torch.autocast("cpu", dtype=torch.bfloat16):
        out, weights = layer(x, **masks)
    assert not out.isnan().any() and not weights.isnan().any()
    # bfloat16 keeps 8 significant bits: a few roundings off the float32 result
    torch.testing.assert_close(out.float(), want_out, rtol=1e-2, atol=1e-2)
    torch.testing.assert_close(weights.float(), want_weights, rtol=1e-2, atol=1e-2)


def test_construction_converts_numbers_and_checks_the_head_split():
    layer = SelfAttentionLayer(16.0, True, 0)
    assert (layer.num_heads, layer.head_dim, layer.dropout.p) == (1, 16, 0.0)
    assert type(layer.num_heads) is int and type(layer.dropout.p) is float
    with pytest.raises(ValueError, match=r"d_model \(10\) must be a positive multiple of num_heads \(4\)"):
        CrossAttentionLayer(10, 4, 0.1)
    with pytest.raises(TypeError, match=r"^Argument 'd_ff' has incorrect type \(expected int, got str\)$"):
        FeedForwardLayer(8, "32", 0.1)
