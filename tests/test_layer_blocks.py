"""The encoder and decoder layers: construction, state-dict order and routing of masks to sublayers."""
import inspect
import os
import subprocess
import sys

import pytest
import torch

from velmora.model import decoder_blocks, encoder_blocks
from velmora.model.decoder_blocks import CrossAttentionDecoderLayer, SelfAttentionDecoderLayer
from velmora.model.encoder_blocks import SelfAttentionEncoderLayer
from velmora.model.masks import CausalMask, PadMask

LAYERS = [SelfAttentionEncoderLayer, SelfAttentionDecoderLayer, CrossAttentionDecoderLayer]


class Recorder(torch.nn.Module):
    """Stands in for a sublayer: records how it was built and called."""

    log = []
    result = None  # what an attention stand-in returns, given (x, tag)

    def __init__(self, *args, **kwargs):
        super().__init__()
        self.log.append((self.kind, args, kwargs))

    def forward(self, *args, **kwargs):
        self.log.append((self.kind + ".forward", args, kwargs))
        if self.kind == "ffn":
            return args[0] + 1
        if Recorder.result is not None:
            return Recorder.result(args[0], self.kind)
        return args[0] * 2, torch.full((1,), float(len(self.kind)))


def recorder(kind):
    return type(kind, (Recorder,), {"kind": kind})


@pytest.fixture
def stubs(monkeypatch):
    Recorder.log = []
    Recorder.result = None
    for module in (encoder_blocks, decoder_blocks):
        monkeypatch.setattr(module, "SelfAttentionLayer", recorder("self"))
        monkeypatch.setattr(module, "FeedForwardLayer", recorder("ffn"))
    monkeypatch.setattr(decoder_blocks, "CrossAttentionLayer", recorder("cross"))
    return Recorder.log


def test_signatures():
    for cls in LAYERS:
        assert str(inspect.signature(cls)) == "(d_model: int, num_heads: int, d_ff: int, dropout: float = 0.1)"
        assert cls.__module__ in ("velmora.model.encoder_blocks", "velmora.model.decoder_blocks")
        assert cls.__bases__ == (torch.nn.Module,)
    assert str(inspect.signature(SelfAttentionDecoderLayer.forward)) == (
        "(self, x: torch.Tensor, key_padding_mask: Optional[torch.Tensor] = None, "
        "attn_mask: Optional[torch.Tensor] = None) -> Tuple[torch.Tensor, torch.Tensor]"
    )


@pytest.mark.parametrize("cls", LAYERS)
def test_sublayers_are_built_in_order_with_converted_arguments(stubs, cls):
    cls(256.0, 4, 1024)
    cls(256, 4.9, True, 0)
    expected_first = [("self", (256, 4, 0.1), {})]
    if cls is CrossAttentionDecoderLayer:
        expected_first.append(("cross", (256, 4, 0.1), {}))
    expected_first.append(("ffn", (256, 1024, 0.1), {}))
    n = len(expected_first)
    assert stubs[:n] == expected_first
    assert [args for _, args, _ in stubs[n:]] == [(256, 4, 0.0)] * (n - 1) + [(256, 1, 0.0)]
    for _, args, _ in stubs:
        assert [type(v) for v in args] == [int, int, float]


@pytest.mark.parametrize(
    "args, name, got",
    [(("256", 4, 8), "d_model", "str"), ((8, None, "x"), "num_heads", "NoneType"), ((8, 2, [1]), "d_ff", "list")],
)
def test_bad_sizes_fail_before_anything_is_built(stubs, args, name, got):
    for cls in LAYERS:
        with pytest.raises(TypeError) as e:
            cls(*args)
        assert str(e.value) == f"Argument '{name}' has incorrect type (expected int, got {got})"
    with pytest.raises(TypeError, match="must be real number, not str"):
        SelfAttentionEncoderLayer(8, 2, 8, "0.1")
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'd_ff'"):
        SelfAttentionDecoderLayer(8, 2)
    assert stubs == []


def test_state_dict_order_and_decoder_transfer():
    torch.manual_seed(0)
    enc, dec, cross = SelfAttentionEncoderLayer(8, 2, 16), SelfAttentionDecoderLayer(8, 2, 16), CrossAttentionDecoderLayer(8, 2, 16)
    prefixes = lambda layer: list(dict.fromkeys(k.split(".")[0] for k in layer.state_dict()))
    assert prefixes(enc) == prefixes(dec) == ["self_attn", "ffn"]
    assert prefixes(cross) == ["self_attn", "cross_attn", "ffn"]
    assert not hasattr(dec, "d_model") and len(list(dec.children())) == 2
    for name in ("self_attn", "ffn"):
        sub = {k[len(name) + 1 :]: v for k, v in dec.state_dict().items() if k.startswith(name + ".")}
        getattr(cross, name).load_state_dict(sub)  # strict: no missing or surplus keys
    for k, v in dec.state_dict().items():
        assert torch.equal(cross.state_dict()[k], v)


def test_encoder_routes_its_mask_to_self_attention_only(stubs):
    layer = SelfAttentionEncoderLayer(8, 2, 16)
    x = torch.zeros(1)
    out, weights = layer(x)
    assert torch.equal(out, x * 2 + 1) and weights.item() == 4.0
    layer(x, key_padding_mask="kpm")
    calls = [(kind, kw) for kind, _, kw in stubs if kind.endswith(".forward")]
    assert calls == [
        ("self.forward", {"key_padding_mask": None}),
        ("ffn.forward", {}),
        ("self.forward", {"key_padding_mask": "kpm"}),
        ("ffn.forward", {}),
    ]


def test_decoder_routes_both_masks_to_self_attention(stubs):
    layer = SelfAttentionDecoderLayer(8, 2, 16)
    out, weights = layer(torch.zeros(1), key_padding_mask="kpm", attn_mask="causal")
    assert torch.equal(out, torch.ones(1)) and weights.item() == 4.0
    assert [kw for kind, _, kw in stubs if kind == "self.forward"] == [{"key_padding_mask": "kpm", "attn_mask": "causal"}]


def test_cross_layer_routes_each_mask_to_exactly_one_sublayer(stubs):
    layer = CrossAttentionDecoderLayer(8, 2, 16)
    x, memory = torch.ones(1), torch.zeros(1)
    out, self_w, cross_w = layer(x, memory, dec_key_padding_mask="dec", enc_key_padding_mask="enc", attn_mask="causal")
    assert torch.equal(out, x * 4 + 1) and (self_w.item(), cross_w.item()) == (4.0, 5.0)
    layer(x, memory)
    forwards = [(kind, args[1:], kw) for kind, args, kw in stubs if kind.endswith(".forward")]
    assert forwards == [
        ("self.forward", (), {"key_padding_mask": "dec", "attn_mask": "causal"}),
        ("cross.forward", (memory,), {"key_padding_mask": "enc", "attn_mask": None}),
        ("ffn.forward", (), {}),
        ("self.forward", (), {"key_padding_mask": None, "attn_mask": None}),
        ("cross.forward", (memory,), {"key_padding_mask": None, "attn_mask": None}),
        ("ffn.forward", (), {}),
    ]


@pytest.mark.parametrize(
    "result, error",
    [
        (lambda x, kind: [x, torch.zeros(1)], None),
        (lambda x, kind: iter((x, torch.zeros(1))), None),
        (lambda x, kind: (x, x, x), "too many values to unpack \\(expected 2\\)"),
        (lambda x, kind: (x,), "not enough values to unpack \\(expected 2, got 1\\)"),
        (lambda x, kind: 3, "cannot unpack non-iterable int object"),
    ],
)
def test_attention_results_are_unpacked_as_two_items(stubs, result, error):
    Recorder.result = staticmethod(result)
    for layer in (SelfAttentionEncoderLayer(8, 2, 16), CrossAttentionDecoderLayer(8, 2, 16)):
        args = (torch.zeros(1),) if isinstance(layer, SelfAttentionEncoderLayer) else (torch.zeros(1), torch.zeros(1))
        if error is None:
            assert len(layer(*args)) == len(args) + 1
        else:
            with pytest.raises(ValueError if "values" in error else TypeError, match=error):
                layer(*args)


def test_sublayer_errors_pass_through_unchanged():
    layer = SelfAttentionDecoderLayer(8, 2, 16)
    boom = KeyError("boom")

    class Failing(torch.nn.Module):
        def forward(self, x, **kwargs):
            raise boom

    layer.self_attn = Failing()  # assigned after construction: looked up at call time
    with pytest.raises(KeyError) as e:
        layer(torch.zeros(1, 2, 8))
    assert e.value is boom


def test_real_layers_keep_shapes_and_cross_attention_covers_the_source():
    torch.manual_seed(0)
    layer = CrossAttentionDecoderLayer(16, 4, 32, 0.0)
    x, memory = torch.randn(2, 7, 16), torch.randn(2, 50, 16)
    out, self_w, cross_w = layer(
        x,
        memory,
        dec_key_padding_mask=PadMask(x, torch.tensor([7, 3])),
        enc_key_padding_mask=PadMask(memory, torch.tensor([50, 20])),
        attn_mask=CausalMask(x),
    )
    assert out.shape == x.shape and self_w.shape == (2, 7, 7) and cross_w.shape == (2, 7, 50)
    assert not cross_w[1, :, 20:].any() and not self_w.triu(1).any()
    enc = SelfAttentionEncoderLayer(16, 4, 32, 0.0)
    out, weights = enc(memory, key_padding_mask=PadMask(memory, torch.tensor([50, 20])))
    assert out.shape == memory.shape and weights.shape == (2, 50, 50)


def test_a_missing_sublayer_name_fails_the_import():
    code = (
        "import os, sys, types, velmora\n"
        # The package without its initialiser, which would import the layers first.
        "package = types.ModuleType('velmora.model')\n"
        "package.__path__ = [os.path.join(velmora.__path__[0], 'model')]\n"
        "sys.modules['velmora.model'] = package\n"
        "fake = types.ModuleType('velmora.model.sublayers')\n"
        "fake.SelfAttentionLayer = fake.CrossAttentionLayer = object\n"
        "sys.modules['velmora.model.sublayers'] = fake\n"
        "try:\n"
        "    import velmora.model.decoder_blocks\n"
        "except ImportError as e:\n"
        "    print(type(e.__cause__).__name__, e.__cause__)\n"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                            env={**os.environ, "PYTHONPATH": ":".join(sys.path)})
    assert result.stdout.startswith(
        "ImportError cannot import name 'FeedForwardLayer' from 'velmora.model.sublayers' (unknown location)"
    )
