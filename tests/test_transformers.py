"""The transformer models, decoder initialisation, the parameter-group report and the demonstrations."""
import collections
import inspect
import operator
import os
import pathlib
import pickle
import runpy
import subprocess
import sys
import warnings

import pytest
import torch

import velmora.model
from velmora.model import transformers as T
from velmora.model.transformers import DecoderOnlyTransformer, EncoderDecoderTransformer

C, D, H, FF, MAX_LEN = 11, 16, 2, 32, 40
ENC_DEC = dict(
    input_dim=12, time_reduction=2, reduction_method="conv", num_encoder_blocks=2, num_encoder_heads=H,
    d_ff_encoder=FF, num_decoder_blocks=2, num_decoder_heads=H, d_ff_decoder=FF, d_model=D, dropout=0.1,
    max_len=MAX_LEN, num_classes=C,
)


def decoder_only(num_layers=3, **kwargs):
    return DecoderOnlyTransformer(num_layers, D, H, FF, 0.1, MAX_LEN, C, **kwargs)


def encoder_decoder(**kwargs):
    return EncoderDecoderTransformer(**{**ENC_DEC, **kwargs})


class ScriptedRandom:
    """Stands in for the `random` module: returns scripted draws and counts them."""

    def __init__(self, draws, on_draw=None):
        self.draws, self.taken, self.on_draw = list(draws), 0, on_draw

    def random(self):
        self.taken += 1
        if self.on_draw:
            self.on_draw()
        return self.draws.pop(0)


def pad_mask(lengths, length):
    return torch.arange(length)[None, :] >= torch.as_tensor(lengths)[:, None]


# ---------------------------------------------------------------- module frame


def test_module_frame_and_reexports():
    for name in ("nn", "torch", "random", "Tuple", "Optional", "Literal", "PadMask", "CausalMask", "PositionalEncoding",
                 "SelfAttentionDecoderLayer", "CrossAttentionDecoderLayer", "SelfAttentionEncoderLayer",
                 "SpeechEmbedding", "warnings", "summary"):
        assert hasattr(T, name), name
    assert T.random is __import__("random") and T.nn is torch.nn
    assert velmora.model.DecoderOnlyTransformer is DecoderOnlyTransformer
    assert velmora.model.EncoderDecoderTransformer is EncoderDecoderTransformer
    assert DecoderOnlyTransformer.__doc__.strip() == "A Pre-LN Decoder-Only Transformer model."
    assert EncoderDecoderTransformer.__doc__.strip() == "A Pre-LN Encoder-Decoder Transformer model for ASR tasks."
    assert str(inspect.signature(DecoderOnlyTransformer)) == (
        "(num_layers: int, d_model: int, num_heads: int, d_ff: int, dropout: float, max_len: int, num_classes: int, "
        "weight_tying: bool = False, layer_drop_rate: float = 0.0)"
    )
    assert list(inspect.signature(EncoderDecoderTransformer).parameters) == list(ENC_DEC) + [
        "weight_tying", "layer_drop_rate", "skip_encoder_pe", "skip_decoder_pe"]
    # Importing prints nothing and builds nothing.
    out = subprocess.run([sys.executable, "-c", "import velmora.model"], capture_output=True, text=True, check=True,
                         env={"PYTHONPATH": ":".join(sys.path), "PATH": "", **sanitizer_env()})
    assert out.stdout == "" and out.stderr == ""


def sanitizer_env():
    """What `make test-sanitize` sets for the sanitizer runtimes, for a subprocess with an environment of its own."""
    return {k: v for k, v in os.environ.items() if k == "LD_PRELOAD" or k.startswith(("ASAN_", "UBSAN_"))}


def test_python_dash_m_runs_the_decoder_only_demonstration(monkeypatch):
    calls = []
    monkeypatch.setattr(T, "test_decoder_only", lambda *args, **kwargs: calls.append((args, kwargs)))
    runpy.run_module("velmora.model", run_name="__main__")
    assert calls == [((), {})]


# ---------------------------------------------------------------- decoder-only


def test_decoder_only_construction_converts_and_orders():
    m = DecoderOnlyTransformer(2.9, D, H, FF, 0, MAX_LEN, C)
    assert len(m.dec_layers) == 2 and m.num_layers == 2 and type(m.num_layers) is int
    assert type(m.layer_drop_rate) is float and m.layer_drop_rate == 0.0 and type(m.dropout.p) is float
    assert m.dec_layers[0].ffn.dropout.p == 0.0
    assert [k for k in vars(m) if k in ("max_len", "layer_drop_rate", "num_classes", "num_layers")] == [
        "max_len", "layer_drop_rate", "num_classes", "num_layers"]
    assert list(m._modules) == ["dec_layers", "target_embedding", "position_code", "final_linear", "dropout", "norm"]
    keys = list(m.state_dict())
    assert keys[keys.index("target_embedding.weight"):] == [
        "target_embedding.weight", "position_code.pe", "final_linear.weight", "final_linear.bias", "norm.weight",
        "norm.bias"]
    assert keys[0].startswith("dec_layers.0.self_attn.") and m.target_embedding.padding_idx is None


@pytest.mark.parametrize(
    "args, message",
    [
        (("2", D, H, FF, 0.1, MAX_LEN, C), "Argument 'num_layers' has incorrect type (expected int, got str)"),
        ((2, D, H, FF, 0.1, None, C), "Argument 'max_len' has incorrect type (expected int, got NoneType)"),
        ((2, D, H, FF, "0.1", [1], C), "must be real number, not str"),
    ],
)
def test_decoder_only_refuses_bad_arguments_before_building(monkeypatch, args, message):
    monkeypatch.setattr(T, "SelfAttentionDecoderLayer", None)  # building a layer would fail differently
    with pytest.raises(TypeError) as e:
        DecoderOnlyTransformer(*args)
    assert str(e.value) == message


@pytest.mark.parametrize("cls, make", [(DecoderOnlyTransformer, decoder_only), (EncoderDecoderTransformer, encoder_decoder)])
def test_weight_tying_shares_one_parameter(cls, make):
    m = make(weight_tying="yes")
    assert m.final_linear.weight is m.target_embedding.weight
    assert m.final_linear.bias is not None
    with torch.no_grad():
        m.target_embedding.weight[0, 0] = 7.0
    assert m.final_linear.weight[0, 0] == 7.0
    names = [n for n, _ in m.named_parameters()]
    assert "target_embedding.weight" in names and "final_linear.weight" not in names
    assert {"target_embedding.weight", "final_linear.weight"} <= set(m.state_dict())
    assert make().final_linear.weight is not make().target_embedding.weight


def test_decoder_only_logits_match_reference_composition():
    torch.manual_seed(0)
    m = decoder_only().eval()
    tokens = torch.randint(0, C, (3, 7))
    lengths = torch.tensor([7, 4, 1])
    logits, attention = m(tokens, target_lengths=lengths)
    # Reference: embed, add position codes, run the layers with both masks, normalise and project.
    x = m.target_embedding(tokens) + m.position_code.pe[:, :7]
    causal = torch.ones(7, 7, dtype=torch.bool).triu(1)
    weights = []
    for layer in m.dec_layers:
        x, w = layer(x, key_padding_mask=pad_mask(lengths, 7), attn_mask=causal)
        weights.append(w)
    torch.testing.assert_close(logits, m.final_linear(m.norm(x)))
    assert list(attention) == ["layer1_dec_self", "layer2_dec_self", "layer3_dec_self"]
    for got, want in zip(attention.values(), weights):
        torch.testing.assert_close(got, want)
    # Float lengths, as the demonstration passes them, build the same mask.
    torch.testing.assert_close(m(tokens, target_lengths=lengths.float())[0], logits)


def test_decoder_only_score_is_the_last_step_of_forward():
    torch.manual_seed(0)
    m = decoder_only()
    prompts = torch.randint(0, C, (4, 5))
    with pytest.raises(ValueError, match="^score method is not supported during training, use forward method instead$"):
        m.score(prompts)
    m.eval()
    with torch.inference_mode():
        torch.testing.assert_close(m.score(prompts), m(prompts)[0][:, -1, :])
        assert m.score(prompts[:1, :1]).shape == (1, C)


def test_decoder_only_masks_follow_mode_and_lengths(monkeypatch):
    calls = []
    real = T.PadMask
    monkeypatch.setattr(T, "PadMask", lambda *args: calls.append(args) or real(*args))
    m = decoder_only()
    tokens = torch.randint(0, C, (2, 4))
    with pytest.raises(ValueError, match="^target_lengths must be provided during training$"):
        m(tokens)
    assert calls == []
    m.eval()
    logits, attention = m(tokens)
    assert logits.shape == (2, 4, C) and len(attention) == 3 and calls == []
    lengths = torch.tensor([4, 2])
    m(tokens, target_lengths=lengths)
    assert len(calls) == 1 and calls[0][0] is tokens and calls[0][1] is lengths


def test_decoder_only_with_no_layers_projects_the_embeddings():
    m = decoder_only(num_layers=0).eval()
    tokens = torch.randint(0, C, (2, 3))
    logits, attention = m(tokens)
    assert attention == {}
    torch.testing.assert_close(logits, m.final_linear(m.norm(m.target_embedding(tokens) + m.position_code.pe[:, :3])))


def test_decoder_only_length_limit_is_the_position_table():
    m = decoder_only(num_layers=1).eval()
    assert m(torch.zeros(1, MAX_LEN, dtype=torch.long))[0].shape == (1, MAX_LEN, C)
    with pytest.raises(ValueError, match=f"^Sequence length {MAX_LEN + 1} exceeds the maximum length {MAX_LEN}$"):
        m(torch.zeros(1, MAX_LEN + 1, dtype=torch.long))


def test_replaced_layer_list_is_followed():
    m = decoder_only(num_layers=3).eval()
    m.dec_layers = torch.nn.ModuleList(list(m.dec_layers)[1:])
    _, attention = m(torch.zeros(1, 3, dtype=torch.long))
    assert list(attention) == ["layer1_dec_self", "layer2_dec_self"] and m.num_layers == 3


# ---------------------------------------------------------------- layer drop


@pytest.mark.parametrize(
    "training, rate, draws, keys",
    [
        (True, 0.5, [0.9, 0.1, 0.7], ["layer1_dec_self", "layer3_dec_self"]),
        (True, 1.0, [0.99, 0.0, 0.5], []),
        (True, 0.0, [], ["layer1_dec_self", "layer2_dec_self", "layer3_dec_self"]),
        (False, 1.0, [], ["layer1_dec_self", "layer2_dec_self", "layer3_dec_self"]),
    ],
)
def test_layer_drop_draws_from_the_interpreters_random(monkeypatch, training, rate, draws, keys):
    scripted = ScriptedRandom(draws)
    monkeypatch.setattr(T, "random", scripted)
    m = decoder_only(layer_drop_rate=rate).train(training)
    m.dropout.p = 0.0
    tokens = torch.randint(0, C, (2, 3))
    logits, attention = m(tokens, target_lengths=torch.tensor([3, 2]))
    assert list(attention) == keys and scripted.taken == len(draws)
    if not keys:  # every layer skipped: projection of the normalised, encoded embeddings
        expected = m.final_linear(m.norm(m.target_embedding(tokens) + m.position_code.pe[:, :3]))
        torch.testing.assert_close(logits, expected)


def test_layer_drop_reads_the_rate_and_mode_for_every_layer(monkeypatch):
    m = decoder_only(layer_drop_rate=0.5)
    scripted = ScriptedRandom([0.1], on_draw=lambda: setattr(m, "layer_drop_rate", 0))
    monkeypatch.setattr(T, "random", scripted)
    _, attention = m(torch.zeros(1, 2, dtype=torch.long), target_lengths=torch.tensor([2]))
    # The rate is read again after the draw, as `random.random() < self.layer_drop_rate` reads it.
    assert scripted.taken == 1 and len(attention) == 3
    m.layer_drop_rate = 0.5
    scripted = ScriptedRandom([0.1], on_draw=lambda: m.eval())
    monkeypatch.setattr(T, "random", scripted)
    _, attention = m(torch.zeros(1, 2, dtype=torch.long), target_lengths=torch.tensor([2]))
    assert scripted.taken == 1 and list(attention) == ["layer2_dec_self", "layer3_dec_self"]


def test_seeding_random_fixes_the_drop_pattern():
    import random

    m = decoder_only(num_layers=6, layer_drop_rate=0.5)
    tokens, lengths = torch.zeros(1, 2, dtype=torch.long), torch.tensor([2])
    patterns = []
    for _ in range(2):
        random.seed(3)
        patterns.append(list(m(tokens, target_lengths=lengths)[1]))
    assert patterns[0] == patterns[1] and 0 < len(patterns[0]) < 6


def test_encoder_decoder_draws_encoder_layers_first(monkeypatch):
    # Draws: encoder layer 1 kept, 2 dropped; decoder layer 1 dropped, 2 kept.
    scripted = ScriptedRandom([0.9, 0.1, 0.2, 0.8])
    monkeypatch.setattr(T, "random", scripted)
    m = encoder_decoder(layer_drop_rate=0.5)
    _, attention, _ = m(torch.randn(2, 20, 12), torch.zeros(2, 3, dtype=torch.long), torch.tensor([20, 12]),
                        torch.tensor([3, 2]))
    assert list(attention) == ["layer1_enc_self", "layer2_dec_self", "layer2_dec_cross"] and scripted.taken == 4


# ---------------------------------------------------------------- encoder-decoder


def test_encoder_decoder_construction(monkeypatch):
    built = []
    real = T.SpeechEmbedding
    monkeypatch.setattr(T, "SpeechEmbedding", lambda *args, **kwargs: built.append((args, kwargs)) or real(*args))
    m = encoder_decoder(d_model=16.9, dropout=0, skip_encoder_pe=1, skip_decoder_pe="")
    assert built == [((12, 16, 2, "conv", 0.0), {})] and type(built[0][0][4]) is float
    assert m.dropout.p == 0.0 and m.enc_layers[0].self_attn.dropout.p == 0.0
    assert (m.skip_encoder_pe, m.skip_decoder_pe) == (True, False)
    assert [k for k in vars(m) if not k.startswith("_") and k != "training"] == [
        "max_len", "layer_drop_rate", "num_classes", "num_encoder_blocks", "num_decoder_blocks", "skip_encoder_pe",
        "skip_decoder_pe"]
    assert list(m._modules) == ["enc_layers", "dec_layers", "source_embedding", "target_embedding", "position_code",
                                "final_linear", "dropout", "encoder_norm", "decoder_norm", "ctc_head"]
    assert type(m.dec_layers[1]).__name__ == "CrossAttentionDecoderLayer"
    assert isinstance(m.ctc_head[1], torch.nn.LogSoftmax) and m.ctc_head[1].dim == -1
    keys = list(m.state_dict())
    assert keys[-10:] == ["target_embedding.weight", "position_code.pe", "final_linear.weight", "final_linear.bias",
                          "encoder_norm.weight", "encoder_norm.bias", "decoder_norm.weight", "decoder_norm.bias",
                          "ctc_head.0.weight", "ctc_head.0.bias"]
    prefixes = list(dict.fromkeys(k.split(".")[0] for k in keys))
    assert prefixes[:3] == ["enc_layers", "dec_layers", "source_embedding"]
    with pytest.raises(TypeError, match=r"^Argument 'd_model' has incorrect type \(expected int, got str\)$"):
        encoder_decoder(d_model="16")
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'num_classes'"):
        EncoderDecoderTransformer(**{k: v for k, v in ENC_DEC.items() if k != "num_classes"})


def test_encode_gives_normalised_ctc_inputs_with_the_front_end_lengths():
    torch.manual_seed(0)
    m = encoder_decoder().eval()
    returned = []
    front_end = m.source_embedding
    front_end.register_forward_hook(lambda module, args, out: returned.append(out))
    sources, lengths = torch.randn(3, 30, 12), torch.tensor([30, 21, 9])
    x_enc, pad_mask_src, attention, ctc = m.encode(sources, lengths)
    assert list(ctc) == ["log_probs", "lengths"] and ctc["lengths"] is returned[0][1]
    assert torch.equal(ctc["lengths"], front_end.calculate_downsampled_length(lengths))
    t_reduced = x_enc.size(1)
    assert ctc["log_probs"].shape == (t_reduced, 3, C)
    torch.testing.assert_close(ctc["log_probs"].exp().sum(-1), torch.ones(t_reduced, 3))
    assert torch.equal(pad_mask_src, pad_mask(ctc["lengths"], t_reduced))
    assert list(attention) == ["layer1_enc_self", "layer2_enc_self"]
    # Reference: front end, position codes, layers, norm.
    x, x_len = front_end(sources, lengths)
    x = x + m.position_code.pe[:, :t_reduced]
    for layer in m.enc_layers:
        x, _ = layer(x, key_padding_mask=pad_mask(x_len, t_reduced))
    torch.testing.assert_close(x_enc, m.encoder_norm(x))
    torch.testing.assert_close(ctc["log_probs"], m.ctc_head(m.encoder_norm(x)).transpose(0, 1))


def test_encode_without_lengths_counts_every_row_as_full():
    torch.manual_seed(0)
    m = encoder_decoder().eval()
    sources = torch.randn(2, 30, 12)
    got = m.encode(sources, None)
    want = m.encode(sources, torch.tensor([30, 30]))
    torch.testing.assert_close(got[0], want[0])
    assert torch.equal(got[3]["lengths"], want[3]["lengths"])
    logits, _, _ = m(sources, torch.zeros(2, 3, dtype=torch.long))
    assert logits.shape == (2, 3, C)


@pytest.mark.parametrize("method", ["conv", "lstm", "both"])
def test_encoding_and_scoring_are_batch_invariant(method):
    torch.manual_seed(0)
    m = encoder_decoder(reduction_method=method, time_reduction=4).eval()
    sources = torch.randn(3, 48, 12)
    lengths = torch.tensor([48, 30, 20])
    prompts = torch.randint(0, C, (3, 4))
    with torch.inference_mode():
        batch_out, batch_mask, _, batch_ctc = m.encode(sources, lengths)
        batch_scores = m.score(prompts, batch_out, batch_mask)
        for row in (1, 2):
            n = int(lengths[row])
            alone_out, alone_mask, _, alone_ctc = m.encode(sources[row : row + 1, :n], lengths[row : row + 1])
            valid = int(alone_ctc["lengths"][0])
            assert valid == int(batch_ctc["lengths"][row])
            torch.testing.assert_close(alone_out[0, :valid], batch_out[row, :valid], atol=1e-5, rtol=1e-4)
            alone_scores = m.score(prompts[row : row + 1], alone_out, alone_mask)
            torch.testing.assert_close(alone_scores[0], batch_scores[row], atol=1e-5, rtol=1e-4)


def test_forward_merges_encoder_and_decoder_attention_in_order():
    torch.manual_seed(0)
    m = encoder_decoder().eval()
    sources, targets = torch.randn(2, 20, 12), torch.randint(0, C, (2, 5))
    slen, tlen = torch.tensor([20, 14]), torch.tensor([5, 3])
    seq_out, attention, ctc = m(sources, targets, slen, tlen)
    assert list(attention) == ["layer1_enc_self", "layer2_enc_self", "layer1_dec_self", "layer1_dec_cross",
                               "layer2_dec_self", "layer2_dec_cross"]
    enc_out, src_mask, _, _ = m.encode(sources, slen)
    assert attention["layer1_dec_cross"].shape == (2, 5, enc_out.size(1))
    torch.testing.assert_close(seq_out, m.decode(targets, enc_out, tlen, src_mask)[0])
    # Reference decoder: embedding, position codes, layers with the three masks, norm, projection.
    x = m.target_embedding(targets) + m.position_code.pe[:, :5]
    for layer in m.dec_layers:
        x, _, _ = layer(x, enc_out, dec_key_padding_mask=pad_mask(tlen, 5), enc_key_padding_mask=src_mask,
                        attn_mask=torch.ones(5, 5, dtype=torch.bool).triu(1))
    torch.testing.assert_close(seq_out, m.final_linear(m.decoder_norm(x)))


@pytest.mark.parametrize(
    "slen, tlen, message",
    [(None, None, "target_lengths"), (torch.tensor([20]), None, "target_lengths"), (None, torch.tensor([2]), "source_lengths")],
)
def test_forward_in_training_requires_both_lengths(slen, tlen, message):
    m = encoder_decoder()
    with pytest.raises(ValueError, match=f"^{message} must be provided during training$"):
        m(torch.randn(1, 20, 12), torch.zeros(1, 2, dtype=torch.long), slen, tlen)


def test_decode_warns_in_training_without_target_lengths():
    m = encoder_decoder()
    enc_out = torch.randn(2, 6, D)
    with pytest.warns(UserWarning) as record:
        seq_out, _ = m.decode(torch.zeros(2, 3, dtype=torch.long), enc_out)
    assert [str(w.message) for w in record] == [
        "pad_mask_tgt is None, unless you are using the decoder as a standalone model or doing inference, you should "
        "provide target_lengths"]
    assert record[0].filename == __file__ and seq_out.shape == (2, 3, C)
    m.eval()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        m(torch.randn(2, 20, 12), torch.zeros(2, 3, dtype=torch.long))


def test_encoder_decoder_score():
    torch.manual_seed(0)
    m = encoder_decoder()
    enc_out, mask = torch.randn(2, 6, D), pad_mask([6, 3], 6)
    prompts = torch.randint(0, C, (2, 4))
    with pytest.raises(ValueError, match="^score method is not supported during training$"):
        m.score(prompts, enc_out, mask)
    m.eval()
    torch.testing.assert_close(m.score(prompts, enc_out, mask), m.decode(prompts, enc_out, None, mask)[0][:, 3, :])
    # Rows meet one to one and are passed on unchecked: one prompt row is broadcast to every encoder row.
    torch.testing.assert_close(m.score(prompts[:1], enc_out, mask), m.score(prompts[[0, 0]], enc_out, mask))
    with pytest.raises(RuntimeError):
        m.score(prompts[[0, 1, 1]], enc_out, mask)


@pytest.mark.parametrize("model", ["decoder_only", "encoder_decoder"])
@pytest.mark.parametrize("length", [1, 6])
@pytest.mark.parametrize("weight_tying", [False, True])
def test_score_projects_only_the_last_position(model, length, weight_tying):
    torch.manual_seed(0)
    vocab = 300
    if model == "decoder_only":
        m = DecoderOnlyTransformer(2, D, H, FF, 0.1, MAX_LEN, vocab, weight_tying=weight_tying).eval()
        context = ()
        full = lambda prompts: m(prompts)[0]  # noqa: E731
    else:
        m = encoder_decoder(num_classes=vocab, weight_tying=weight_tying).eval()
        context = (torch.randn(3, 7, D), pad_mask([7, 4, 1], 7))
        full = lambda prompts: m.decode(prompts, context[0], None, context[1])[0]  # noqa: E731
    seen = []
    m.final_linear.register_forward_hook(lambda mod, args, out: seen.append(args[0].shape))
    prompts = torch.randint(0, vocab, (3, length))
    with torch.inference_mode():
        want = full(prompts)[:, -1, :]
        seen.clear()
        got = m.score(prompts, *context)
    assert seen == [(3, D)]  # one position per row reaches the projection
    assert got.shape == (3, vocab) and got.dtype == want.dtype
    torch.testing.assert_close(got, want, rtol=1e-5, atol=1e-5)


def test_empty_encoder_and_position_code_switches():
    torch.manual_seed(0)
    m = encoder_decoder(num_encoder_blocks=0, max_len=10).eval()
    sources = torch.randn(1, 30, 12)  # 12 frames after reduction, more than max_len
    with pytest.raises(ValueError, match="^Sequence length 12 exceeds the maximum length 10$"):
        m.encode(sources, torch.tensor([30]))
    m.skip_encoder_pe = True
    x_enc, _, attention, _ = m.encode(sources, torch.tensor([30]))
    assert attention == {}
    torch.testing.assert_close(x_enc, m.encoder_norm(m.source_embedding(sources, torch.tensor([30]))[0]))
    m.enc_layers = torch.nn.ModuleList(list(encoder_decoder().enc_layers))
    assert list(m.encode(sources, torch.tensor([30]))[2]) == ["layer1_enc_self", "layer2_enc_self"]
    m.skip_decoder_pe = True
    assert m.decode(torch.zeros(1, 12, dtype=torch.long), x_enc)[0].shape == (1, 12, C)


def test_masks_are_looked_up_at_call_time(monkeypatch):
    calls = []
    real_pad, real_causal = T.PadMask, T.CausalMask
    monkeypatch.setattr(T, "PadMask", lambda *a: calls.append(("pad", a)) or real_pad(*a))
    monkeypatch.setattr(T, "CausalMask", lambda *a: calls.append(("causal", a)) or real_causal(*a))
    m = encoder_decoder().eval()
    sources, targets, slen, tlen = torch.randn(2, 20, 12), torch.zeros(2, 3, dtype=torch.long), torch.tensor([20, 10]), torch.tensor([3, 1])
    _, _, ctc = m(sources, targets, slen, tlen)
    assert [kind for kind, _ in calls] == ["pad", "pad", "causal"]
    assert calls[0][1][0].shape == (2, ctc["log_probs"].size(0), D) and calls[0][1][1] is ctc["lengths"]
    assert calls[1][1][0] is targets and calls[1][1][1] is tlen and calls[2][1][0] is targets


# ---------------------------------------------------------------- decoder initialisation


def dead_end():
    raise AssertionError("unpickled")


class Payload:
    def __reduce__(self):
        return (dead_end, ())


@pytest.fixture
def lm_checkpoint(tmp_path):
    """A decoder-only model trained a few steps and saved as a checkpoint record."""
    torch.manual_seed(0)
    lm = DecoderOnlyTransformer(3, D, H, FF, 0.1, MAX_LEN, C)
    optimizer = torch.optim.Adam(lm.parameters(), lr=1e-2)
    for _ in range(3):
        tokens = torch.randint(0, C, (4, 6))
        logits, _ = lm(tokens, target_lengths=torch.tensor([6, 5, 4, 3]))
        loss = torch.nn.functional.cross_entropy(logits.reshape(-1, C), tokens.roll(-1, 1).reshape(-1))
        optimizer.zero_grad()
        loss.backward()
        optimizer.step()
    path = tmp_path / "lm.pth"
    state = lm.state_dict()
    torch.save({"model_state_dict": state, "epoch": 3}, path)
    return str(path), {k: v.clone() for k, v in state.items()}


def test_from_pretrained_decoder_transfers_the_decoder(lm_checkpoint, capsys):
    path, saved = lm_checkpoint
    config = dict(ENC_DEC)
    torch.manual_seed(5)
    fresh = EncoderDecoderTransformer(**config)
    torch.manual_seed(5)
    model, info = EncoderDecoderTransformer.from_pretrained_decoder(path, config)
    assert config == ENC_DEC and list(info) == ["transferred", "new"]
    out = capsys.readouterr().out
    layer = "\nLayer {0}/2:\n  - Transferring dec_layers.{1}.self_attn. (1,120 parameters)\n" \
            "  - Transferring dec_layers.{1}.ffn. (1,104 parameters)\n"
    assert out == (
        "\n=== Initializing Encoder-Decoder from Pretrained Decoder ===\n"
        f"Loading checkpoint from: {path}\n\nCreating new encoder-decoder model...\nLoading pretrained decoder weights...\n"
        "\nTransferring shared components:\n  - Transferring target_embedding. (176 parameters)\n"
        "  - Transferring final_linear. (187 parameters)\n  - Transferring norm. (32 parameters)\n"
        "\nTransferring decoder layers (found 2 layers):\n" + layer.format(1, 0) + layer.format(2, 1)
        + "\nCollecting new parameters...\n\n=== Initialization Complete ===\n"
    )
    params = dict(model.named_parameters())
    transferred_names = [n for n, _ in info["transferred"]]
    assert transferred_names[:5] == ["target_embedding.weight", "final_linear.weight", "final_linear.bias",
                                     "norm.weight", "norm.bias"]
    assert transferred_names[5].startswith("dec_layers.0.self_attn.")
    for name, param in info["transferred"]:
        assert torch.equal(param, saved[name])
        target = name.replace("norm.", "decoder_norm.", 1) if name.startswith("norm.") else name
        assert param is params[target]
    new_names = [n for n, _ in info["new"]]
    assert new_names == [n for n in params if n.split(".")[0] in ("enc_layers", "source_embedding", "encoder_norm",
                                                                   "ctc_head") or ".cross_attn." in n]
    for name, param in info["new"]:
        assert param is params[name] and torch.equal(param, dict(fresh.named_parameters())[name])


def test_from_pretrained_decoder_layer_counts(lm_checkpoint, tmp_path, capsys):
    path, saved = lm_checkpoint
    model, info = EncoderDecoderTransformer.from_pretrained_decoder(path, {**ENC_DEC, "num_decoder_blocks": 4})
    out = capsys.readouterr().out
    assert "(found 3 layers)" in out and "\nLayer 3/3:\n" in out
    assert [n for n, _ in info["new"] if n.startswith("dec_layers.3.")] == [
        n for n, _ in model.named_parameters() if n.startswith("dec_layers.3.")]
    no_layers = tmp_path / "no_layers.pth"
    torch.save({"model_state_dict": {k: v for k, v in saved.items() if not k.startswith("dec_layers.")}}, no_layers)
    model, info = EncoderDecoderTransformer.from_pretrained_decoder(str(no_layers), dict(ENC_DEC))
    out = capsys.readouterr().out
    assert "(found 0 layers):\n\nCollecting" in out and "Layer " not in out
    assert all(".self_attn." in n or ".ffn." in n or ".cross_attn." in n
               for n, _ in info["new"] if n.startswith("dec_layers."))
    assert sum(n.startswith("dec_layers.") for n, _ in info["new"]) == sum(
        n.startswith("dec_layers.") for n, _ in model.named_parameters())


@pytest.mark.parametrize(
    "extra, found",
    [
        # Not a layer number followed by a dot: no layer.
        (["dec_layers..x", "dec_layers.5", "dec_layers.x5.y", "dec_layers.\u0663.x", "xdec_layers.7.a"], 3),
        (["dec_layers.01.x", "dec_layers.2.", "dec_layers.1.y.z"], 3),  # numbers, not texts: 01 is layer 1
        (["dec_layers.0003.q"], 4),  # a fourth layer number, though its sublayers are missing
    ],
)
def test_from_pretrained_decoder_counts_layer_numbers(lm_checkpoint, tmp_path, capsys, extra, found):
    _, saved = lm_checkpoint
    path = tmp_path / "odd_keys.pth"
    torch.save({"model_state_dict": {**saved, **{k: torch.zeros(1) for k in extra}}}, path)
    if found == 3:
        EncoderDecoderTransformer.from_pretrained_decoder(str(path), {**ENC_DEC, "num_decoder_blocks": 4})
    else:
        with pytest.raises(RuntimeError, match="Missing key"):
            EncoderDecoderTransformer.from_pretrained_decoder(str(path), {**ENC_DEC, "num_decoder_blocks": 4})
    assert f"(found {found} layers)" in capsys.readouterr().out


def test_from_pretrained_decoder_with_tied_weights(lm_checkpoint):
    path, saved = lm_checkpoint
    model, info = EncoderDecoderTransformer.from_pretrained_decoder(path, {**ENC_DEC, "weight_tying": True})
    assert torch.equal(model.target_embedding.weight, saved["final_linear.weight"])
    shared = [n for n, p in info["transferred"] if p is model.target_embedding.weight]
    assert shared == ["target_embedding.weight", "final_linear.weight"]
    assert all(p is not model.target_embedding.weight for _, p in info["new"])


def test_from_pretrained_decoder_on_a_subclass(lm_checkpoint):
    class Speech(EncoderDecoderTransformer):
        pass

    model, _ = Speech.from_pretrained_decoder(lm_checkpoint[0], dict(ENC_DEC))
    assert type(model) is Speech


@pytest.mark.parametrize(
    "path, config, message",
    [
        (pathlib.Path("x.pth"), {}, "Argument 'decoder_checkpoint_path' has incorrect type (expected str, got PosixPath)"),
        ("x.pth", collections.OrderedDict(), "Argument 'config' has incorrect type (expected dict, got collections.OrderedDict)"),
        (None, None, "Argument 'decoder_checkpoint_path' has incorrect type (expected str, got NoneType)"),
    ],
)
def test_from_pretrained_decoder_argument_types(capsys, path, config, message):
    with pytest.raises(TypeError) as e:
        EncoderDecoderTransformer.from_pretrained_decoder(path, config)
    assert str(e.value) == message and capsys.readouterr().out == ""


def test_from_pretrained_decoder_refuses_unsafe_and_incomplete_checkpoints(lm_checkpoint, tmp_path, capsys):
    _, saved = lm_checkpoint
    unsafe = tmp_path / "unsafe.pth"
    torch.save({"model_state_dict": saved, "extra": Payload()}, unsafe)
    with pytest.raises(pickle.UnpicklingError):
        EncoderDecoderTransformer.from_pretrained_decoder(str(unsafe), dict(ENC_DEC))
    assert capsys.readouterr().out.endswith("Loading pretrained decoder weights...\n")
    no_state = tmp_path / "no_state.pth"
    torch.save({"epoch": 1}, no_state)
    with pytest.raises(KeyError, match="model_state_dict"):
        EncoderDecoderTransformer.from_pretrained_decoder(str(no_state), dict(ENC_DEC))
    with pytest.raises(RuntimeError, match="size mismatch"):
        EncoderDecoderTransformer.from_pretrained_decoder(lm_checkpoint[0], {**ENC_DEC, "num_classes": C + 1})
    assert capsys.readouterr().out.rstrip().endswith("  - Transferring target_embedding. (192 parameters)")


# ---------------------------------------------------------------- parameter groups


def test_log_param_groups(capsys):
    m = encoder_decoder()
    shared = torch.nn.Parameter(torch.zeros(1000, 1001))
    frozen = torch.nn.Parameter(torch.zeros(3, 4), requires_grad=False)
    assert m.log_param_groups([
        {"params": [shared, frozen], "name": "encoder", "lr_factor": 0.1},
        {"params": (shared,), "name": 7, "lr_factor": 1},
        {"params": [], "name": "empty", "lr_factor": None},
    ]) is None
    assert capsys.readouterr().out == (
        "\nParameter groups:\n"
        "\nencoder:\n  Parameters: 1,001,012\n  Trainable: 1,001,000\n  LR factor: 0.1\n"
        "\n7:\n  Parameters: 1,001,000\n  Trainable: 1,001,000\n  LR factor: 1\n"
        "\nempty:\n  Parameters: 0\n  Trainable: 0\n  LR factor: None\n"
        "\nTotal parameters: 2,002,012\nTotal trainable: 2,002,000\n"
    )
    m.log_param_groups([])
    assert capsys.readouterr().out == "\nParameter groups:\n\nTotal parameters: 0\nTotal trainable: 0\n"


def test_log_param_groups_failures(capsys):
    m = encoder_decoder()
    p = torch.nn.Parameter(torch.zeros(2))
    with pytest.raises(TypeError, match=r"^Argument 'param_groups' has incorrect type \(expected list, got tuple\)$"):
        m.log_param_groups(({"params": [p], "name": "a", "lr_factor": 1},))
    assert capsys.readouterr().out == ""
    for group, printed in [
        ({"name": "a", "lr_factor": 1}, "\nParameter groups:\n"),
        ({"params": [p], "lr_factor": 1}, "\nParameter groups:\n"),
        ({"params": [p], "name": "a"}, "\nParameter groups:\n\na:\n  Parameters: 2\n  Trainable: 2\n"),
    ]:
        with pytest.raises(KeyError):
            m.log_param_groups([group])
        assert capsys.readouterr().out == printed


# ---------------------------------------------------------------- compile, trace and export


def small_model(kind, reduction_method="conv"):
    """A tiny model without dropout, a batch, and a second batch of the same shapes with other values."""
    torch.manual_seed(0)
    if kind == "decoder-only":
        model = DecoderOnlyTransformer(2, 8, 2, 16, 0.0, 10, 7)
        batches = [(torch.randint(1, 7, (2, 5)), torch.tensor(lengths)) for lengths in ([5, 3], [2, 5])]
    else:
        model = EncoderDecoderTransformer(
            input_dim=6, time_reduction=2, reduction_method=reduction_method, num_encoder_blocks=1,
            num_encoder_heads=2, d_ff_encoder=16, num_decoder_blocks=1, num_decoder_heads=2, d_ff_decoder=16,
            d_model=8, dropout=0.0, max_len=10, num_classes=7)
        batches = [(torch.randn(2, 12, 6), torch.randint(1, 7, (2, 5)), torch.tensor(frames), torch.tensor(tokens))
                   for frames, tokens in (([12, 9], [5, 3]), ([7, 12], [2, 5]))]
    return model, batches


def gradients(model, outputs):
    model.zero_grad()
    sum(t.sum() for t in torch.utils._pytree.tree_leaves(outputs) if t.is_floating_point()).backward()
    return [p.grad.clone() for p in model.parameters()]


@pytest.fixture
def fresh_dynamo():
    torch._dynamo.reset()
    yield
    torch._dynamo.reset()


@pytest.mark.parametrize("kind, backend, training", [
    ("decoder-only", "eager", True), ("decoder-only", "inductor", False),
    ("encoder-decoder", "eager", False), ("encoder-decoder", "inductor", True),
])
@pytest.mark.filterwarnings("ignore::DeprecationWarning")  # importing inductor uses torch.jit.script_method
def test_torch_compile_gives_what_eager_gives(fresh_dynamo, kind, backend, training):
    model, (batch, _) = small_model(kind)
    model.train(training)
    expected = model(*batch)
    got = torch.compile(model, backend=backend)(*batch)
    torch.testing.assert_close(got, expected)
    if training:
        torch.testing.assert_close(gradients(model, got), gradients(model, expected))


def test_torch_compile_compiles_python_code_and_exported_programs(fresh_dynamo):
    graphs = []

    def backend(gm, example_inputs):
        graphs.append([n.target for n in gm.graph.nodes if n.op == "call_function"])
        return gm.forward

    class Doubled(torch.nn.Module):  # a Python module inside the C++ one
        def __init__(self, inner):
            super().__init__()
            self.inner = inner

        def forward(self, x):
            return self.inner(x) * 2

    model, (batch, _) = small_model("decoder-only")
    torch.compile(model, backend=backend)(*batch)
    assert graphs == []  # the methods are C++ and the torch.nn modules they call are frames dynamo skips
    with pytest.raises(RuntimeError, match="found no compiled frames"):
        torch.compile(model, backend=backend, fullgraph=True)(*batch)
    logits = torch.compile(lambda tokens, lengths: model(tokens % 6, lengths)[0] * 2, backend=backend)(*batch)
    torch.testing.assert_close(logits, model(batch[0] % 6, batch[1])[0] * 2)
    assert graphs == [[operator.mod], [operator.mul]]  # the graph breaks at the call
    graphs.clear()
    model.final_linear = Doubled(model.final_linear)
    expected = model(*batch)
    got = torch.compile(model, backend=backend)(*batch)
    torch.testing.assert_close(got, expected)
    assert len(graphs) == 1 and operator.mul in graphs[0]
    exported = torch.export.export(model.eval(), batch).module()  # the way to one graph of the whole model
    torch.testing.assert_close(torch.compile(exported, backend=backend)(*batch), model(*batch))
    assert len(graphs) == 2 and torch.ops.aten.layer_norm.default in graphs[1]


class _ScoredTwice(DecoderOnlyTransformer):  # a Python subclass whose forward calls a library method on self
    def forward(self, tokens):
        return self.score(tokens) * 2


@pytest.mark.parametrize("backend", ["eager", "inductor"])
@pytest.mark.parametrize("form", ["pe.forward(x)", "m.score(p)", "getattr(m, 'score')(p)", "subclass self.score(p)"])
@pytest.mark.filterwarnings("ignore::DeprecationWarning")  # importing inductor uses torch.jit.script_method
def test_compiled_functions_call_library_methods_with_their_object(fresh_dynamo, form, backend):
    from velmora.model.position_code import PositionalEncoding

    torch.manual_seed(0)
    if form.startswith("pe"):
        pe = PositionalEncoding(8, 10)
        x = torch.randn(2, 5, 8)
        fn, inputs, leaves = (lambda t: pe.forward(t) * 3), [x.clone().requires_grad_() for _ in range(2)], None
    else:
        model = (_ScoredTwice if form.startswith("subclass") else DecoderOnlyTransformer)(2, 8, 2, 16, 0.0, 10, 7)
        model.eval()  # score refuses training mode
        fn = {"m": lambda q: model.score(q) * 3, "g": lambda q: getattr(model, "score")(q) * 3,
              "s": model}[form[0]]
        inputs, leaves = [torch.randint(1, 7, (2, 4))] * 2, list(model.parameters())
    compiled = torch.compile(fn, backend=backend)
    results = []
    for f, x in zip((fn, compiled), inputs):
        out = f(x)
        grads = torch.autograd.grad(out.sum(), leaves or [x])
        results.append((out, grads))
    torch.testing.assert_close(results[1], results[0])


def test_compiled_functions_reading_a_library_method_run_eagerly(fresh_dynamo):
    graphs = []

    def backend(gm, example_inputs):
        graphs.append([n.target for n in gm.graph.nodes if n.op == "call_function"])
        return gm.forward

    model, ((tokens, _), _) = small_model("decoder-only")
    model.eval()
    expected = model.score(tokens % 6) * 2
    torch.testing.assert_close(torch.compile(lambda t: model.score(t % 6) * 2, backend=backend)(tokens), expected)
    assert graphs == []  # read through the object: the function runs eagerly
    called = torch.compile(lambda t: getattr(model, "score")(t % 6) * 2, backend=backend)(tokens)
    torch.testing.assert_close(called, expected)
    assert graphs == [[operator.mod], [operator.mul]]  # the graph breaks at the call


@pytest.mark.parametrize("kind, reduction_method, tool, error", [
    ("decoder-only", None, "trace", None),
    ("encoder-decoder", "both", "trace", None),
    ("decoder-only", None, "export", None),
    ("encoder-decoder", "conv", "export", None),
    # PyTorch's LSTM over a packed sequence cannot be exported, from Python code either
    ("encoder-decoder", "lstm", "export", (TypeError, "zeros")),
    ("decoder-only", None, "strict export", (torch._dynamo.exc.Unsupported, "__call__")),
    ("decoder-only", None, "strict trace", (RuntimeError, "Encountering a dict at the output")),
])
@pytest.mark.filterwarnings("ignore")  # the tracers' general warnings about what a trace keeps
def test_trace_and_export(fresh_dynamo, kind, reduction_method, tool, error):
    model, batches = small_model(kind, reduction_method)
    model.eval()

    def build():
        if tool == "trace":
            return torch.jit.trace(model, batches[0], strict=False)
        if tool == "strict trace":
            return torch.jit.trace(model, batches[0])
        return torch.export.export(model, batches[0], strict=tool == "strict export").module()

    if error:
        with pytest.raises(error[0], match=error[1]):
            build()
        return
    built = build()
    for batch in batches:  # other lengths and tokens: nothing of the first batch's values is kept
        torch.testing.assert_close(built(*batch), model(*batch))


@pytest.mark.filterwarnings("ignore")
def test_export_with_dynamic_batch_and_length(fresh_dynamo):
    model, (batch, _) = small_model("decoder-only")
    model.eval()
    rows, length = torch.export.Dim("rows"), torch.export.Dim("length", max=10)
    exported = torch.export.export(model, batch, dynamic_shapes=({0: rows, 1: length}, {0: rows})).module()
    other = (torch.randint(1, 7, (3, 8)), torch.tensor([8, 2, 5]))
    torch.testing.assert_close(exported(*other), model(*other))


@pytest.mark.parametrize("kind, reduction_method, dynamo", [
    ("decoder-only", None, False), ("encoder-decoder", "both", False),
    ("decoder-only", None, True), ("encoder-decoder", "conv", True),
])
@pytest.mark.filterwarnings("ignore")
def test_onnx_export(fresh_dynamo, tmp_path, kind, reduction_method, dynamo):
    onnx = pytest.importorskip("onnx")
    onnxruntime = pytest.importorskip("onnxruntime")
    if dynamo:
        pytest.importorskip("onnxscript")
    model, batches = small_model(kind, reduction_method)
    model.eval()
    path = tmp_path / "model.onnx"
    torch.onnx.export(model, batches[0], path, dynamo=dynamo)
    onnx.checker.check_model(onnx.load(path), full_check=True)
    session = onnxruntime.InferenceSession(path)
    names = [i.name for i in session.get_inputs()]
    for batch in batches:
        got = session.run(None, {name: value.numpy() for name, value in zip(names, batch)})
        expected = torch.utils._pytree.tree_leaves(model(*batch))
        assert len(got) == len(expected)
        for g, e in zip(got, expected):
            torch.testing.assert_close(torch.from_numpy(g), e.detach())


# ---------------------------------------------------------------- demonstrations


@pytest.mark.parametrize("build", [T.get_decoder_only_inputs, T.get_encoder_decoder_inputs])
def test_demonstration_batches(build):
    tokens, lengths = build()
    assert tokens.shape == (8, 300) and tokens.dtype == torch.int64 and int(tokens.max()) < 10000
    assert lengths.dtype == torch.float32 and torch.equal(lengths, torch.full((8,), 300.0))
    tokens, lengths = build(5.7, 3)
    assert tokens.shape == (8, 5) and set(tokens.unique().tolist()) <= {0, 1, 2}
    assert torch.equal(lengths, torch.full((8,), 5.0))
    with pytest.raises(TypeError, match=r"^Argument 'num_classes' has incorrect type \(expected int, got str\)$"):
        build(5, "3")


def test_test_decoder_only_summarises_a_small_model(capsys, monkeypatch):
    assert str(inspect.signature(T.test_decoder_only)) == (
        "(num_layers: int = 12, num_heads: int = 8, d_model: int = 512, d_ff: int = 2048, dropout: float = 0.1, "
        "max_len: int = 300, num_classes: int = 1000)")
    assert T.test_decoder_only(num_layers=1, num_heads=2, d_model=8, d_ff=16, max_len=10, num_classes=20) is None
    out = capsys.readouterr().out
    assert "DecoderOnlyTransformer" in out and "[8, 10, 20]" in out
    built = []
    monkeypatch.setattr(T, "summary", lambda model, input_data: built.append((model, input_data)))
    T.test_decoder_only(1, 2, 8, 16, 0, 10.5, 20)
    model, (tokens, lengths) = built[0]
    assert len(model.dec_layers) == 1 and model.dropout.p == 0.0 and model.max_len == 10
    assert tokens.shape == (8, 10) and lengths.dtype == torch.float32
