import inspect
import math

import pytest
import torch

from velmora.model.position_code import PositionalEncoding


def reference_table(d_model, max_len):
    pe = torch.zeros(max_len, d_model, dtype=torch.float64)
    for pos in range(max_len):
        for col in range(d_model):
            w = 10000.0 ** (-(col - col % 2) / d_model)
            pe[pos, col] = math.sin(pos * w) if col % 2 == 0 else math.cos(pos * w)
    return pe


def test_small_table_by_hand():
    pe = PositionalEncoding(4, 3).pe
    assert pe.shape == (1, 3, 4) and pe.dtype == torch.float32
    expected = torch.tensor(
        [[0, 1, 0, 1], [math.sin(1), math.cos(1), math.sin(0.01), math.cos(0.01)],
         [math.sin(2), math.cos(2), math.sin(0.02), math.cos(0.02)]], dtype=torch.float32)
    torch.testing.assert_close(pe[0], expected)


@pytest.mark.parametrize("d_model, max_len", [(16, 50), (7, 20)])
def test_table_matches_the_formula(d_model, max_len, capsys):
    pe = PositionalEncoding(d_model, max_len).pe[0]
    torch.testing.assert_close(pe.double(), reference_table(d_model, max_len), atol=1e-4, rtol=0)
    out = capsys.readouterr().out
    if d_model % 2:
        assert out == f"Warning: d_model={d_model} is odd. Positional Encoding assumes d_model is even.\n"
    else:
        assert out == ""


def test_buffer_is_in_the_state_dict_and_moves_with_the_module():
    model = torch.nn.Module()
    model.position_code = PositionalEncoding(8, 10)
    assert list(model.state_dict()) == ["position_code.pe"]
    assert model.double().position_code.pe.dtype == torch.float64
    assert not list(model.parameters())


def test_forward_adds_the_first_rows():
    enc = PositionalEncoding(6, 5)
    x = torch.randn(3, 5, 6)
    before = x.clone()
    y = enc(x)
    assert torch.equal(x, before)
    torch.testing.assert_close(y, x + enc.pe[0, :5].expand(3, 5, 6))
    assert enc(torch.zeros(2, 0, 6)).shape == (2, 0, 6)


def test_too_long_sequence_is_refused():
    enc = PositionalEncoding(4, 3)
    with pytest.raises(ValueError, match=r"^Sequence length 4 exceeds the maximum length 3$"):
        enc(torch.zeros(1, 4, 4))


def test_signatures_and_argument_errors():
    assert str(inspect.signature(PositionalEncoding)) == "(d_model, max_len)"
    assert list(inspect.signature(PositionalEncoding.forward).parameters) == ["self", "x"]
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'max_len'"):
        PositionalEncoding(4)
    with pytest.raises(TypeError, match="unexpected keyword argument 'size'"):
        PositionalEncoding(4, 3, size=2)
