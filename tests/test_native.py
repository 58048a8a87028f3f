"""The shared native layer, through the test-only module native_probe."""
import contextlib
import copy
import inspect
import pickle
import warnings

import pytest
import torch

import native_probe as p


def test_binding_matches_python_functions():
    assert p.bind(1) == (1, 2, (), 3, {})
    assert p.bind(1, 5, 6, 7, c=9, z=1) == (1, 5, (6, 7), 9, {"z": 1})
    assert p.required(y=2, x=1, z=3) == (1, 2, 3)
    assert str(inspect.signature(p.bind)) == "(a, b=2, *rest, c=3, **extra)"
    assert p.bind.__doc__ == "Returns its bound arguments."
    assert (p.bind.__module__, p.bind.__qualname__, p.bind.__name__) == ("native_probe", "bind", "bind")


def _python_required(x, y, *, z):
    pass


@pytest.mark.parametrize(
    "args, kwargs",
    [((1,), {}), ((), {}), ((1, 2), {}), ((1, 2, 3), {}), ((1, 2), {"z": 3, "q": 1}), ((1, 2), {"x": 3, "z": 1})],
)
def test_binding_errors_use_the_interpreters_wording(args, kwargs):
    with pytest.raises(TypeError) as expected:
        _python_required(*args, **kwargs)
    with pytest.raises(TypeError) as got:
        p.required(*args, **kwargs)
    assert str(got.value) == str(expected.value).replace("_python_required", "required")


@pytest.mark.parametrize(
    "value, result",
    [(3, 3), (3.9, 3), (-3.9, -3), (True, 1), (torch.tensor([4]), 4), (__import__("numpy").float32(2.5), 2)],
)
def test_int_conversion(value, result):
    out = p.to_int(value)
    assert type(out) is int and out == result


def test_int_keeps_an_exact_int():
    big = 10**30
    assert p.to_int(big) is big


@pytest.mark.parametrize("value, name", [("3", "str"), (None, "NoneType"), ([1], "list")])
def test_int_refuses_non_numbers(value, name):
    with pytest.raises(TypeError, match=rf"^Argument 'value' has incorrect type \(expected int, got {name}\)$"):
        p.to_int(value)


def test_float_bool_and_exact_types():
    assert p.to_float(2) == 2.0 and type(p.to_float(2)) is float
    with pytest.raises(TypeError, match="must be real number, not str"):
        p.to_float("1.5")
    assert p.to_bool([]) is False and p.to_bool([0]) is True
    assert p.to_str("x") == "x"

    class S(str):
        pass

    with pytest.raises(TypeError, match=r"expected str, got S\)"):
        p.to_str(S("x"))
    assert p.to_dict_or_none(None) is None
    with pytest.raises(TypeError, match=r"expected dict, got list\)"):
        p.to_dict_or_none([])


@pytest.mark.parametrize(
    "value, error",
    [
        ([1], "ValueError: not enough values to unpack (expected 2, got 1)"),
        ((1, 2, 3), "ValueError: too many values to unpack (expected 2)"),
        (iter([1, 2, 3]), "ValueError: too many values to unpack (expected 2)"),
        (iter([1]), "ValueError: not enough values to unpack (expected 2, got 1)"),
        (5, "TypeError: cannot unpack non-iterable int object"),
    ],
)
def test_unpack_errors(value, error):
    with pytest.raises((ValueError, TypeError)) as got:
        p.unpack2(value)
    assert f"{type(got.value).__name__}: {got.value}" == error


@pytest.mark.parametrize("value, error", [([], "need more than 0 values to unpack"),
                                          (iter([1]), "need more than 1 value to unpack"),
                                          ((1, 2, 3), "too many values to unpack (expected 2)")])
def test_unpack_with_the_need_more_wording(value, error):
    with pytest.raises(ValueError) as got:
        p.unpack2_need_more(value)
    assert str(got.value) == error


def test_unpack_any_iterable():
    assert p.unpack2([1, 2]) == (1, 2)
    assert p.unpack2(iter("ab")) == ("a", "b")


def test_module_class_behaves_like_a_python_module():
    s = p.Scale(3)
    assert isinstance(s, torch.nn.Module) and type(s).__module__ == "native_probe"
    assert torch.equal(s(torch.ones(2)), torch.full((2,), 3.0))
    assert list(s.state_dict()) == ["weight"]
    assert str(inspect.signature(p.Scale)) == "(factor: float = 2.0)"
    assert str(inspect.signature(s.forward)) == "(x: 'torch.Tensor')"
    assert p.Scale.twice(4) == 8 and s.double_weight.item() == 6.0
    assert copy.deepcopy(s).weight.item() == 3.0
    assert pickle.loads(pickle.dumps(s)).weight.item() == 3.0

    class Sub(p.Scale):
        def forward(self, x):
            return super().forward(x) + 1

    assert Sub()(torch.ones(1)).item() == 3.0


def test_abstract_methods():
    with pytest.raises(TypeError, match="abstract method"):
        p.Shape()

    class Square(p.Shape):
        def area(self):
            return 4

    assert Square().describe() == 4


def test_python_errors_pass_through_unchanged():
    err = KeyError("k")

    def boom(*a, **k):
        raise err

    with pytest.raises(KeyError) as got:
        p.call(boom)
    assert got.value is err


def test_calls_print_and_warnings(capsys):
    assert p.call(lambda *a, **k: (a, k)) == ((1, 2), {"key": 3})
    seen = []
    p.call_method(seen)
    assert seen == [7]
    p.say("hi")
    assert capsys.readouterr().out == "hi!\nsecond 2\n"
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        p.warn("careful")
    assert str(caught[0].message) == "careful" and caught[0].filename == __file__


def test_module_names_are_read_at_call_time():
    with pytest.raises(NameError, match="name 'nothing_here' is not defined"):
        p.lookup("nothing_here")
    p.nothing_here = 5
    try:
        assert p.lookup("nothing_here") == 5
    finally:
        del p.nothing_here
    assert p.lookup("len") is len


def test_with_semantics():
    events = []

    @contextlib.contextmanager
    def cm():
        events.append("enter")
        try:
            yield 5
        finally:
            events.append("exit")

    assert p.with_cm(cm(), lambda v: v * 2) == 10
    with pytest.raises(ZeroDivisionError):
        p.with_cm(cm(), lambda v: 1 / 0)
    assert events == ["enter", "exit"] * 2
    assert p.with_cm(contextlib.suppress(ZeroDivisionError), lambda v: 1 / 0) is None
    with pytest.raises(TypeError, match="context manager protocol"):
        p.with_cm(object(), lambda v: v)


def test_import_from():
    assert p.import_from("collections", "OrderedDict") is __import__("collections").OrderedDict
    assert p.import_from("os.path", "join") is __import__("os").path.join
    with pytest.raises(ImportError, match=r"^cannot import name 'nope' from 'collections' \("):
        p.import_from("collections", "nope")
    with pytest.raises(ImportError, match="attempted relative import"):
        p.import_from(".sibling", "x")


def test_import_from_is_relative_to_the_package():
    from velmora.model import decoder_blocks, sublayers

    assert decoder_blocks.FeedForwardLayer is sublayers.FeedForwardLayer


def test_text():
    assert p.text(1.5, ".3f") == "<1.5|x> 1.500"
    assert p.text(1234567, ",") == "<1234567|x> 1,234,567"
    # Non-ASCII text, and a lone surrogate (text with no UTF-8 form) kept as it is.
    assert p.text("└── é 📊", "") == "<└── é 📊|x> └── é 📊"
    assert p.text("a\udc80b", "") == "<a\udc80b|x> a\udc80b"
