"""Speech front end: convolutional subsampling, stacked BLSTM embedding, SpeechEmbedding."""
import collections
import copy
import inspect
import math

import pytest
import torch
import torch.nn.functional as F

from velmora.model import acoustic_frontend as af

CLASSES = [af.Conv2DSubsampling, af.StackedBLSTMEmbedding, af.SpeechEmbedding]


# ---- independent reference computations ----------------------------------


def conv_len(length, k, s):
    return (length - k) // s + 1


def ref_conv(sd, x, s1, s2):
    """The convolution stage in functional PyTorch; sd holds the stage's parameters."""
    h = F.gelu(F.conv2d(x[:, None], sd["conv.0.weight"], sd["conv.0.bias"], stride=(s1, 1)))
    h = F.gelu(F.conv2d(h, sd["conv.2.weight"], sd["conv.2.bias"], stride=(s2, 1)))
    return F.linear(h.permute(0, 2, 1, 3).flatten(2), sd["linear_out.weight"], sd["linear_out.bias"])


def ref_blstm_row(stage, row, s1, s2):
    """One utterance (T, F) alone through the BLSTM stage, without packing: (floor(floor(T/s1)/s2), out)."""

    def pool(h, s):
        n = h.size(0) // s
        return h[: n * s].reshape(n, s, h.size(1)).amax(1)

    h = pool(stage.blstm1(row[None])[0][0], s1)
    h = pool(stage.blstm2(h[None])[0][0], s2)
    return F.linear(h, stage.linear_embed.weight, stage.linear_embed.bias)


def make_batch(lengths, width, dtype=torch.float64):
    x = torch.randn(len(lengths), max(lengths), width, dtype=dtype)
    for i, n in enumerate(lengths):
        x[i, n:] = 0  # padding; the valid frames must not depend on it anyway
    return x, torch.tensor(lengths)


# ---- closest_factors ------------------------------------------------------

FACTORS = {1: (1, 1), 2: (2, 1), 3: (3, 1), 4: (2, 2), 5: (5, 1), 6: (3, 2), 7: (7, 1), 8: (4, 2), 9: (3, 3),
           10: (5, 2), 12: (4, 3), 16: (4, 4), 18: (6, 3), 24: (6, 4), 97: (97, 1), 1_000_000: (1000, 1000)}


@pytest.mark.parametrize("cls", CLASSES)
def test_closest_factors(cls):
    assert str(inspect.signature(cls.closest_factors)) == "(self, n)"
    for n, pair in FACTORS.items():
        assert cls.closest_factors(None, n) == pair
    with pytest.raises(ZeroDivisionError):
        cls.closest_factors(None, 0)
    with pytest.raises(TypeError):
        cls.closest_factors(None, -4)


def test_constructors_split_through_an_overridden_closest_factors():
    class Swapped(af.Conv2DSubsampling):
        def closest_factors(self, n):
            return (1, n)

    m = Swapped(8, 4, time_reduction=6)
    assert (m.time_stride1, m.time_stride2) == (1, 6)


# ---- Conv2DSubsampling ----------------------------------------------------


@pytest.mark.parametrize(
    "time_reduction, kernel_size, strides",
    [(1, 3, (1, 1)), (2, 3, (2, 1)), (4, 3, (2, 2)), (6, 3, (3, 2)), (7, 3, (7, 1)), (8, 3, (4, 2)),
     (9, 3, (3, 3)), (2, 5, (2, 1))],
)
def test_conv_subsampling_matches_reference(time_reduction, kernel_size, strides):
    torch.manual_seed(0)
    m = af.Conv2DSubsampling(12, 6, time_reduction=time_reduction, kernel_size=kernel_size).double().eval()
    assert (m.kernel_size, m.time_stride1, m.time_stride2) == (kernel_size, *strides)
    assert m.linear_out.in_features == (12 - 2 * (kernel_size - 1)) * 6
    lengths = [60, 41, 2 * strides[0] + kernel_size + 4]
    x, x_len = make_batch(lengths, 12)
    y, y_len = m(x, x_len)
    expected = ref_conv(m.state_dict(), x, *strides)
    torch.testing.assert_close(y, expected)
    want = [conv_len(conv_len(n, kernel_size, strides[0]), kernel_size, strides[1]) for n in lengths]
    assert y_len.tolist() == want and y_len.dtype == torch.int64
    assert y.size(1) == want[0]
    # each row alone, cut to its length, yields exactly its reported number of frames, with the same values
    for i, n in enumerate(lengths):
        alone, _ = m(x[i : i + 1, :n], x_len[i : i + 1])
        assert alone.size(1) == want[i]
        torch.testing.assert_close(alone[0], y[i, : want[i]])


def test_conv_subsampling_default_shapes_and_state_dict():
    m = af.Conv2DSubsampling(80, 256)
    assert [(k, tuple(v.shape)) for k, v in m.state_dict().items()] == [
        ("conv.0.weight", (256, 1, 3, 3)), ("conv.0.bias", (256,)),
        ("conv.2.weight", (256, 256, 3, 3)), ("conv.2.bias", (256,)),
        ("linear_out.weight", (256, 76 * 256)), ("linear_out.bias", (256,)),
    ]
    assert m.conv[0].stride == (2, 1) and m.conv[2].stride == (1, 1) and m.conv[0].padding == (0, 0)
    assert isinstance(m.conv[1], torch.nn.GELU) and m.dropout.p == 0.0
    assert m.calculate_downsampled_length(80, 1, 1) == 76 and type(m.calculate_downsampled_length(80, 1, 1)) is int


@pytest.mark.parametrize(
    "time_reduction, lengths, expected",
    [(2, [100, 80, 7, 6, 5, 3, 0], [47, 37, 1, 0, 0, -1, -3]), (4, [100], [24]), (6, [100], [16]), (1, [100], [96])],
)
def test_conv_length_rule_is_unclamped_and_keeps_dtype(time_reduction, lengths, expected):
    m = af.Conv2DSubsampling(8, 2, time_reduction=time_reduction)
    for dtype in (torch.int64, torch.int32):
        out = m.calculate_downsampled_length(torch.tensor(lengths, dtype=dtype), m.time_stride1, m.time_stride2)
        assert out.tolist() == expected and out.dtype == dtype
    assert m.calculate_downsampled_length(100, 2.9, True) == 47  # strides converted as int()
    with pytest.raises(TypeError, match=r"^Argument 'stride2' has incorrect type \(expected int, got str\)$"):
        m.calculate_downsampled_length(100, 2, "1")


def test_conv_length_follows_a_changed_kernel_size():
    m = af.Conv2DSubsampling(80, 2, kernel_size=5)
    assert m.linear_out.in_features == 72 * 2
    assert m.calculate_downsampled_length(100, 2, 1) == 44
    m.kernel_size = 3
    assert m.calculate_downsampled_length(100, 2, 1) == 47


# ---- StackedBLSTMEmbedding ------------------------------------------------


@pytest.mark.parametrize("time_reduction, strides", [(1, (1, 1)), (2, (2, 1)), (6, (3, 2)), (7, (7, 1))])
def test_blstm_matches_rows_run_alone(time_reduction, strides):
    torch.manual_seed(0)
    m = af.StackedBLSTMEmbedding(5, 8, 3, time_reduction=time_reduction, dropout=0.3).double().eval()
    assert (m.stride1, m.stride2) == strides
    # unsorted lengths, the longest shorter than the padded time axis
    lengths = [23, 40, 7 * strides[0] * strides[1], 30]
    x, x_len = make_batch(lengths, 5)
    x = torch.cat([x, torch.randn(4, 5, 5, dtype=x.dtype)], 1)  # T above the longest length
    y, y_len = m(x, x_len)
    t1 = x.size(1) // strides[0]
    assert y.shape == (4, t1 // strides[1], 3)
    want = [n // strides[0] // strides[1] for n in lengths]
    assert y_len.tolist() == want and y_len.dtype == torch.int64
    assert torch.equal(m.calculate_downsampled_length(x_len), y_len)
    for i, n in enumerate(lengths):
        torch.testing.assert_close(y[i, : want[i]], ref_blstm_row(m, x[i, :n], *strides))


def test_blstm_structure_and_parameter_order():
    m = af.StackedBLSTMEmbedding(80, 256.9, 64, 6)
    assert m.pool1_params == {"kernel_size": 3, "stride": 3, "padding": 0, "dilation": 1}
    assert list(m.pool1_params) == ["kernel_size", "stride", "padding", "dilation"]
    assert m.pool2_params == {"kernel_size": 2, "stride": 2, "padding": 0, "dilation": 1}
    assert (m.blstm1.input_size, m.blstm1.hidden_size, m.blstm2.input_size) == (80, 128, 256)
    assert m.blstm1.bidirectional and m.blstm1.batch_first and m.blstm1.num_layers == 1
    assert (m.pool1.kernel_size, m.pool2.stride, m.dropout.p) == (3, 2, 0.1)
    names = [k for k, _ in m.named_parameters()]
    assert names[0] == "blstm1.weight_ih_l0" and names[-2:] == ["linear_embed.weight", "linear_embed.bias"]
    assert [n.split(".")[0] for n in names] == ["blstm1"] * 8 + ["blstm2"] * 8 + ["linear_embed"] * 2
    assert list(m._modules) == ["blstm1", "blstm2", "pool1", "pool2", "linear_embed", "dropout"]


def test_pool_output_length():
    m = af.StackedBLSTMEmbedding(4, 4, 4)
    params = {"kernel_size": 3, "stride": 3, "padding": 0, "dilation": 1}
    out = m.calculate_pool_output_length(torch.tensor([7, 3, 2], dtype=torch.int32), params)
    assert out.tolist() == [2, 1, 0] and out.dtype == torch.int64
    # the general formula, with padding and dilation
    general = {"kernel_size": 3, "stride": 2, "padding": 1, "dilation": 2}
    lens = torch.arange(0, 20)
    assert m.calculate_pool_output_length(lens, general).tolist() == [(n + 2 - 4 - 1) // 2 + 1 for n in range(20)]
    with pytest.raises(TypeError, match=r"^Argument 'pool_params' has incorrect type \(expected dict, got collections.OrderedDict\)$"):
        m.calculate_pool_output_length(lens, collections.OrderedDict(params))
    with pytest.raises(KeyError, match="stride"):
        m.calculate_pool_output_length(lens, {"kernel_size": 3, "padding": 0, "dilation": 1})
    with pytest.raises(KeyError, match="padding"):
        m.calculate_pool_output_length(lens, {})


def test_blstm_refusals_come_from_pytorch():
    m = af.StackedBLSTMEmbedding(4, 5, 3)  # odd hidden width: blstm2 gets 4 features instead of 5
    with pytest.raises(RuntimeError):
        m(torch.randn(2, 6, 4), torch.tensor([6, 4]))
    m = af.StackedBLSTMEmbedding(4, 4, 3, time_reduction=4)
    with pytest.raises(RuntimeError):  # length 1 pools to 0, which the second packing refuses
        m(torch.randn(2, 6, 4), torch.tensor([6, 1]))


# ---- SpeechEmbedding ------------------------------------------------------


@pytest.mark.parametrize(
    "method, time_reduction, conv_strides, lstm_strides",
    [("conv", 6, (3, 2), None), ("lstm", 6, None, (3, 2)), ("both", 6, (2, 1), (3, 1)), ("both", 4, (2, 1), (2, 1)),
     ("both", 7, (1, 1), (7, 1)), ("both", 1, (1, 1), (1, 1)), ("both", 12, (3, 1), (2, 2))],
)
def test_speech_embedding_stages(method, time_reduction, conv_strides, lstm_strides):
    m = af.SpeechEmbedding(20, 8, time_reduction, method)
    assert (m.embedding_dim, m.reduction_method) == (8, method)
    keys = {k.split(".")[0] for k in m.state_dict()}
    if conv_strides is None:
        assert m.cnn is None and "cnn" not in m._modules
    else:
        assert (m.cnn.time_stride1, m.cnn.time_stride2, m.cnn.kernel_size) == (*conv_strides, 3)
        assert m.cnn.linear_out.in_features == 16 * 8
    if lstm_strides is None:
        assert m.blstm is None and "blstm" not in m._modules
    else:
        assert (m.blstm.stride1, m.blstm.stride2) == lstm_strides
        assert m.blstm.blstm1.input_size == (8 if conv_strides else 20)
        assert (m.blstm.blstm1.hidden_size, m.blstm.linear_embed.out_features) == (4, 8)
    assert keys == {name for name, strides in [("cnn", conv_strides), ("blstm", lstm_strides)] if strides}


def test_speech_embedding_defaults():
    m = af.SpeechEmbedding(80, 256)
    assert m.reduction_method == "lstm" and m.cnn is None
    assert (m.blstm.stride1, m.blstm.stride2, m.blstm.dropout.p) == (3, 2, 0.0)
    assert (m.blstm.blstm1.input_size, m.blstm.blstm1.hidden_size) == (80, 128)
    assert all(k.startswith("blstm.") for k in m.state_dict())
    assert str(inspect.signature(af.SpeechEmbedding)) == (
        "(input_dim: int, output_dim: int, time_reduction: int = 6, reduction_method: str = 'lstm', "
        "dropout: float = 0.0)"
    )


def _reference_frontend_init(method, input_dim, dim, time_reduction, dropout):
    """The stages built directly with torch.nn, in the documented order (so the same random draws)."""
    mods = []
    if method == "conv":
        conv, lstm = time_reduction, 1
    elif method == "lstm":
        conv, lstm = 1, time_reduction
    else:
        lstm, conv = FACTORS[time_reduction]
    if method in ("conv", "both"):
        s1, s2 = FACTORS[conv]
        mods += [torch.nn.Conv2d(1, dim, 3, stride=(s1, 1)), torch.nn.Conv2d(dim, dim, 3, stride=(s2, 1)),
                 torch.nn.Linear((input_dim - 4) * dim, dim)]
        input_dim = dim
    if method in ("lstm", "both"):
        mods += [torch.nn.LSTM(input_dim, dim // 2, batch_first=True, bidirectional=True),
                 torch.nn.LSTM(dim, dim // 2, batch_first=True, bidirectional=True), torch.nn.Linear(dim, dim)]
    return [p for m in mods for p in m.parameters()]


@pytest.mark.parametrize("method", ["conv", "lstm", "both"])
def test_speech_embedding_creation_order_fixes_initial_values(method):
    torch.manual_seed(3)
    ours = af.SpeechEmbedding(12, 6, 6, method, 0.2)
    torch.manual_seed(3)
    ref = _reference_frontend_init(method, 12, 6, 6, 0.2)
    params = list(ours.parameters())
    assert len(params) == len(ref)
    for a, b in zip(params, ref):
        assert torch.equal(a, b)
    assert all(m.p == 0.2 for m in ours.modules() if isinstance(m, torch.nn.Dropout))


@pytest.mark.parametrize("method", ["conv", "lstm", "both"])
def test_speech_embedding_forward_matches_reference(method):
    torch.manual_seed(1)
    m = af.SpeechEmbedding(14, 6, 6, method).double().eval()
    lengths = [100, 61, 37, 23]  # the worked example's 100 frames, and mixed shorter rows
    x, x_len = make_batch(lengths, 14)
    y, y_len = m(x, x_len)
    if method == "conv":
        want = [conv_len(conv_len(n, 3, 3), 3, 2) for n in lengths]
        torch.testing.assert_close(y, ref_conv(m.cnn.state_dict(), x, 3, 2))
    elif method == "lstm":
        want = [n // 3 // 2 for n in lengths]
        for i, n in enumerate(lengths):
            torch.testing.assert_close(y[i, : want[i]], ref_blstm_row(m.blstm, x[i, :n], 3, 2))
    else:
        mid = [conv_len(conv_len(n, 3, 2), 3, 1) for n in lengths]
        want = [n // 3 for n in mid]
        h = ref_conv(m.cnn.state_dict(), x, 2, 1)
        for i, n in enumerate(mid):
            torch.testing.assert_close(y[i, : want[i]], ref_blstm_row(m.blstm, h[i, :n], 3, 1))
    assert want[0] == {"conv": 16, "lstm": 16, "both": 15}[method]
    assert y_len.tolist() == want and y.shape == (4, want[0], 6)
    assert torch.equal(m.calculate_downsampled_length(x_len), y_len)


@pytest.mark.parametrize("method", ["lstm", "both"])
def test_speech_embedding_does_not_depend_on_batch_composition(method):
    torch.manual_seed(2)
    m = af.SpeechEmbedding(10, 8, 4, method).eval()
    short = torch.randn(1, 30, 10)
    others = torch.randn(3, 90, 10)
    batch = torch.cat([others[:1], torch.cat([short, torch.randn(1, 60, 10)], 1), others[1:]])
    with torch.no_grad():
        alone, alone_len = m(short, torch.tensor([30]))
        batched, batched_len = m(batch, torch.tensor([90, 30, 75, 88]))
    n = alone_len.item()
    assert batched_len[1].item() == n and n > 0
    torch.testing.assert_close(batched[1, :n], alone[0, :n], rtol=1e-5, atol=1e-6)


def test_both_refuses_rows_left_without_frames():
    m = af.SpeechEmbedding(10, 4, 6, "both")
    x, x_len = torch.randn(2, 30, 10), torch.tensor([30, 4])  # 4 frames -> 1 -> -1 after the convolutions
    assert m.calculate_downsampled_length(x_len).tolist() == [4, -1]
    with pytest.raises(RuntimeError):
        m(x, x_len)


class Str(str):
    pass


NAN = math.nan


@pytest.mark.parametrize(
    "cls, args, error, message",
    [
        (af.SpeechEmbedding, (0, 256, 6, "XYZ", 1.0), ValueError, "All dimension values must be positive"),
        (af.SpeechEmbedding, (80, 256, 6, "XYZ", 1.0), ValueError, "Dropout rate must be between 0 and 1"),
        (af.SpeechEmbedding, (80, 256, 6, "CONV", 0.0), ValueError,
         "reduction_method must be 'conv', 'lstm', or 'both'"),
        (af.SpeechEmbedding, (80, 256, 0, "conv"), ValueError, "All dimension values must be positive"),
        (af.SpeechEmbedding, (80, 256, 6, "lstm", -0.1), ValueError, "Dropout rate must be between 0 and 1"),
        (af.SpeechEmbedding, (80, 256, 6, "lstm", NAN), ValueError, "Dropout rate must be between 0 and 1"),
        (af.SpeechEmbedding, (0, 256, 6, None, 1.0), TypeError,
         "Argument 'reduction_method' has incorrect type (expected str, got NoneType)"),
        (af.SpeechEmbedding, (80, 256, 6, Str("conv")), TypeError,
         "Argument 'reduction_method' has incorrect type (expected str, got Str)"),
        (af.SpeechEmbedding, (80, 256, 6, None, "0.1"), TypeError, "must be real number, not str"),
        (af.SpeechEmbedding, (80, 256, "6", None, "0.1"), TypeError,
         "Argument 'time_reduction' has incorrect type (expected int, got str)"),
        (af.SpeechEmbedding, (80, None), TypeError, "Argument 'output_dim' has incorrect type (expected int, got NoneType)"),
        (af.StackedBLSTMEmbedding, (80, 0, 64, 2, 1.0), ValueError, "All dimension values must be positive"),
        (af.StackedBLSTMEmbedding, (80, 64, 64, 0), ValueError, "All dimension values must be positive"),
        (af.StackedBLSTMEmbedding, (80, 64, 64, 2, 1.0), ValueError, "Dropout rate must be between 0 and 1"),
        (af.StackedBLSTMEmbedding, (80, 64, 64, 2, NAN), ValueError, "Dropout rate must be between 0 and 1"),
        (af.StackedBLSTMEmbedding, (80, 64, "64", 0, None), TypeError,
         "Argument 'output_dim' has incorrect type (expected int, got str)"),
        (af.StackedBLSTMEmbedding, (80, 64, 64, 2, None), TypeError, "must be real number, not NoneType"),
        (af.Conv2DSubsampling, (80, 16, "x", "y"), TypeError, "must be real number, not str"),
        (af.Conv2DSubsampling, (80, 16, 0.1, 2, "3"), TypeError,
         "Argument 'kernel_size' has incorrect type (expected int, got str)"),
        (af.Conv2DSubsampling, (80, 16, 0.0, 0), ZeroDivisionError, "modulo by zero"),
        (af.Conv2DSubsampling, (80, 16, 0.0, -4), TypeError, "complex"),
    ],
)
def test_argument_errors_and_their_order(cls, args, error, message):
    with pytest.raises(error) as info:
        cls(*args)
    assert message in str(info.value)


def test_argument_conversion():
    m = af.SpeechEmbedding(80.7, True + 3, time_reduction=6.9, reduction_method="both", dropout=0.999)
    assert m.embedding_dim == 4 and type(m.embedding_dim) is int
    assert m.cnn.linear_out.in_features == 76 * 4 and m.cnn.dropout.p == 0.999
    assert (m.cnn.time_stride1, m.blstm.stride1) == (2, 3)
    assert af.SpeechEmbedding(8, 4, dropout=0).blstm.dropout.p == 0.0
    with pytest.raises(TypeError, match="unexpected keyword argument 'method'"):
        af.SpeechEmbedding(8, 4, method="conv")
    m = af.SpeechEmbedding(8, 4, 2, "conv")
    with pytest.raises(TypeError):
        m(torch.randn(1, 9, 8))

    class NoPair(torch.nn.Module):
        def forward(self, x, x_len):
            return x

    m.cnn = NoPair()
    with pytest.raises(ValueError, match=r"not enough values to unpack \(expected 2, got 1\)"):
        m(torch.randn(1, 9, 8), torch.tensor([9]))


def test_modes_copies_gradients_and_state_dict_round_trip():
    torch.manual_seed(0)
    a = af.SpeechEmbedding(12, 8, 4, "both", 0.5)
    b = af.SpeechEmbedding(12, 8, 4, "both", 0.5)
    b.load_state_dict(a.state_dict())
    a.eval(), b.eval()
    assert not a.cnn.dropout.training and not a.blstm.dropout.training
    x, x_len = make_batch([40, 25], 12, torch.float32)
    torch.testing.assert_close(a(x, x_len)[0], b(x, x_len)[0])
    c = copy.deepcopy(a)
    torch.testing.assert_close(c(x, x_len)[0], b(x, x_len)[0])
    a.train()
    a(x, x_len)[0].sum().backward()
    assert all(p.grad is not None and p.grad.abs().sum() > 0 for p in a.parameters())
    a.double()
    assert a.blstm.blstm1.weight_ih_l0.dtype == torch.float64


# ---- demonstrations -------------------------------------------------------


def test_get_inputs():
    x, lengths = af.get_inputs(80, 1000, 10)
    assert x.shape == (10, 1000, 80) and x.dtype == torch.get_default_dtype()
    assert lengths.dtype.is_floating_point and lengths.tolist() == [1000.0] * 10
    x2, lengths2 = af.get_inputs(80.5, max_length=1000, batch_size=10)
    assert not torch.equal(x, x2) and torch.equal(lengths, lengths2)
    with pytest.raises(TypeError, match=r"^Argument 'max_length' has incorrect type \(expected int, got str\)$"):
        af.get_inputs(80, "1000", "10")


@pytest.fixture
def small_demo(monkeypatch):
    """Runs the demonstrations on a small batch, recording what they build."""
    calls = {}
    real_get_inputs, real_embedding = af.get_inputs, af.SpeechEmbedding

    def get_inputs(*args):
        calls["get_inputs"] = args
        return real_get_inputs(80, 20, 3)

    def embedding(*args, **kwargs):
        calls["embedding"] = (args, kwargs)
        return real_embedding(*args, **kwargs)

    monkeypatch.setattr(af, "get_inputs", get_inputs)
    monkeypatch.setattr(af, "SpeechEmbedding", embedding)
    return calls


@pytest.mark.parametrize(
    "demo, method, time_reduction, lengths",
    [(af.test_acoustic_frontend_lstm, "lstm", None, "tensor([10, 10, 10])"),
     (af.test_acoustic_frontend_conv, "conv", 4.5, "tensor([4., 4., 4.])"),
     (af.test_acoustic_frontend_both, "both", 2, "tensor([8, 8, 8])")],
)
def test_demonstrations(small_demo, capsys, demo, method, time_reduction, lengths):
    assert str(inspect.signature(demo)) == "(time_reduction: int = 2)"
    demo() if time_reduction is None else demo(time_reduction)
    assert small_demo["get_inputs"] == (80, 1000, 10)
    want = {"time_reduction": int(time_reduction or 2), "reduction_method": method, "dropout": 0.1}
    assert small_demo["embedding"] == ((80, 256), want)
    out = capsys.readouterr().out
    assert "SpeechEmbedding" in out and "Total params" in out  # torchinfo's own report
    assert out.rstrip().splitlines()[-1] == lengths
    assert out.count(lengths) == 1


def test_demonstration_with_a_bad_reduction_prints_nothing(small_demo, capsys):
    with pytest.raises(ValueError, match="All dimension values must be positive"):
        af.test_acoustic_frontend_both(0)
    assert capsys.readouterr().out == ""
    with pytest.raises(TypeError, match=r"Argument 'time_reduction' has incorrect type \(expected int, got str\)"):
        af.test_acoustic_frontend_conv("2")


def test_module_frame():
    import torchinfo
    from torch.nn.utils import rnn

    assert af.torch is torch and af.nn is torch.nn and af.summary is torchinfo.summary
    assert af.pack_padded_sequence is rnn.pack_padded_sequence and af.pad_packed_sequence is rnn.pad_packed_sequence
    names = [n for n in vars(af) if not n.startswith("_")]
    assert names[-7:] == ["StackedBLSTMEmbedding", "Conv2DSubsampling", "SpeechEmbedding", "get_inputs",
                          "test_acoustic_frontend_lstm", "test_acoustic_frontend_conv", "test_acoustic_frontend_both"]
    for cls in CLASSES:
        assert issubclass(cls, torch.nn.Module) and cls.__module__ == "velmora.model.acoustic_frontend"
