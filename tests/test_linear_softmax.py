"""Linear and Softmax on arrays, checked against PyTorch autograd."""
import inspect

import numpy as np
import pytest
import torch

from pellucor.nn.activation import Softmax
from pellucor.nn.linear import Linear

rng = np.random.default_rng(7)


@pytest.mark.parametrize("shape", [(5,), (4, 5), (2, 3, 5), (2, 1, 3, 5)])
def test_linear_matches_torch(shape):
    W, b = rng.standard_normal((3, 5)), rng.standard_normal(3)
    A = rng.standard_normal(shape)
    G = rng.standard_normal(shape[:-1] + (3,))
    layer = Linear(5, 3)
    layer.init_weights(W, b)
    Z = layer.forward(A)
    dA = layer.backward(G)

    ref = torch.nn.Linear(5, 3, dtype=torch.float64)
    with torch.no_grad():
        ref.weight.copy_(torch.from_numpy(W))
        ref.bias.copy_(torch.from_numpy(b))
    tA = torch.from_numpy(A).requires_grad_()
    tZ = ref(tA)
    (tZ * torch.from_numpy(G)).sum().backward()
    np.testing.assert_allclose(Z, tZ.detach().numpy(), rtol=0, atol=1e-12)
    np.testing.assert_allclose(dA, tA.grad.numpy(), rtol=0, atol=1e-12)
    np.testing.assert_allclose(layer.dLdW, ref.weight.grad.numpy(), rtol=0, atol=1e-12)
    np.testing.assert_allclose(layer.dLdb, ref.bias.grad.numpy(), rtol=0, atol=1e-12)
    assert Z.shape == shape[:-1] + (3,) and dA.shape == shape
    assert layer.A is A and layer.W is W and layer.b is b


def test_linear_construction():
    layer = Linear(4.0, 2)  # widths go through int()
    assert (layer.in_features, layer.out_features) == (4, 2)
    assert layer.W.shape == (2, 4) and layer.b.shape == (2,)
    assert not layer.W.any() and not layer.b.any()
    assert str(inspect.signature(Linear)) == "(in_features: int, out_features: int)"
    with pytest.raises(TypeError, match=r"Argument 'in_features' has incorrect type \(expected int, got str\)"):
        Linear("4", 2)


def test_linear_refuses_wrong_width():
    # 12 values would fold into rows of 6: the input's own last axis must be used.
    with pytest.raises(ValueError, match="matmul"):
        Linear(6, 2).forward(np.ones((3, 4)))
    with pytest.raises(AttributeError, match="'A'"):
        Linear(2, 2).backward(np.ones((1, 2)))


@pytest.mark.parametrize(
    "a_type, w_type, b_type",
    [(np.float32, np.float32, np.float32), (np.float32, np.float32, np.float64), (np.int64, np.float32, np.float32),
     (np.float64, np.float32, np.float32)],
)
def test_linear_keeps_numpy_type_promotion(a_type, w_type, b_type):
    A = np.arange(6).reshape(2, 3).astype(a_type)
    W, b = np.ones((2, 3), w_type), np.full(2, 0.5, b_type)
    layer = Linear(3, 2)
    layer.init_weights(W, b)
    Z = layer.forward(A)
    expected = A @ W.T + b
    assert Z.dtype == expected.dtype
    np.testing.assert_array_equal(Z, expected)


@pytest.mark.parametrize("dim", [-1, 0, 1, -2])
def test_softmax_matches_torch(dim):
    Z = rng.standard_normal((3, 4, 5)) * 30 + 1000  # exp(1000) overflows without the guard
    G = rng.standard_normal(Z.shape)
    layer = Softmax(dim=dim)
    A = layer.forward(Z)
    dZ = layer.backward(G)
    tZ = torch.from_numpy(Z).requires_grad_()
    tA = torch.softmax(tZ, dim)
    (tA * torch.from_numpy(G)).sum().backward()
    np.testing.assert_allclose(A, tA.detach().numpy(), rtol=0, atol=1e-14)
    np.testing.assert_allclose(dZ, tZ.grad.numpy(), rtol=0, atol=1e-12)
    assert np.isfinite(A).all()


def test_softmax_types_and_defaults():
    assert str(inspect.signature(Softmax)) == "(dim: int = -1)"
    Z = np.array([[1, 2, 3], [0, 0, 0]])
    A = Softmax().forward(Z)
    np.testing.assert_allclose(A, Softmax().forward(Z.astype(float)), rtol=1e-15)
    assert A.dtype == np.float64
    layer = Softmax()
    A32 = layer.forward(Z.astype(np.float32))
    assert A32.dtype == np.float32
    assert layer.backward(np.ones((2, 3), np.float32)).dtype == np.float32
    # Equal scores, also huge finite ones, give equal weights.
    np.testing.assert_array_equal(Softmax().forward(np.full((1, 4), -1e10)), np.full((1, 4), 0.25))


@pytest.mark.parametrize("dtype", [np.float16, np.float64])
def test_softmax_shift_that_overflows_to_minus_infinity_gives_zero_quietly(dtype):
    lowest = np.finfo(dtype).min
    Z = np.array([[lowest, 40, 1], [lowest, lowest, lowest]], dtype)
    with np.errstate(over="raise", invalid="raise"):
        A = Softmax().forward(Z)
    assert A.dtype == dtype
    np.testing.assert_allclose(A[0], [0, 1, np.exp(-39.0)], rtol=1e-3, atol=1e-7)
    assert A[0, 0] == 0
    np.testing.assert_array_equal(A[1], np.full(3, 1 / 3, dtype))
