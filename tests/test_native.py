"""The shared native layer, through the test-only module native_probe."""
import __future__
import builtins
import contextlib
import copy
import ctypes
import gc
import importlib.machinery
import importlib.util
import inspect
import operator
import os
import pickle
import pydoc
import re
import subprocess
import sys
import types
import typing
import warnings
import weakref

import numpy as np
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


def _python_bind(a, b=2, *rest, c=3, **extra):
    return a, b, rest, c, extra


class _Holder:
    bind = p.bind  # a native function bound as a method
    py_bind = _python_bind
    say = p.say


@pytest.mark.parametrize(
    "args, kwargs",
    [((), {}), ((5,), {}), (tuple(range(20)), {}), ((1, 2, 3), {"c": 4, "z": 5}), (tuple(range(20)), {"c": 1}),
     ((), {"a": 1}), ((), {"b": 1, "q": 2})],
)
def test_bound_methods_bind_as_python_methods(args, kwargs):
    h = _Holder()
    native, python = h.bind, h.py_bind  # called through the bound objects, not the method-call shortcut
    try:
        expected = python(*args, **kwargs)
    except TypeError as e:
        with pytest.raises(TypeError) as got:
            native(*args, **kwargs)
        assert str(got.value) == str(e).replace("_python_bind", "bind")
    else:
        assert native(*args, **kwargs) == expected


def test_bound_method_object():
    h, s = _Holder(), p.Scale(3)
    f = h.bind
    assert not isinstance(f, types.MethodType) and inspect.isroutine(f) and callable(f)
    assert f.__self__ is h and f.__func__ is p.bind and weakref.ref(f)() is f
    assert (f.__name__, f.__qualname__, f.__module__, f.__doc__) == ("bind", "bind", "native_probe",
                                                                     "Returns its bound arguments.")
    assert repr(f).startswith("<bound method bind of <test_native._Holder object at")
    assert f == h.bind and hash(f) == hash(h.bind) and f != _Holder().bind and f != s.forward and f != p.bind
    assert str(inspect.signature(f)) == "(b=2, *rest, c=3, **extra)"
    assert str(inspect.signature(h.say)) == "(*args)"  # *args takes the object, as for a Python method
    assert "forward(x: 'torch.Tensor')\n    forward(x) -> x * weight" in pydoc.plain(pydoc.render_doc(s.forward))

    again = pickle.loads(pickle.dumps(s.forward))
    assert again.__self__ is not s and again(torch.ones(1)).item() == 3.0
    deep = copy.deepcopy(s.forward)
    assert deep.__self__ is not s and deep.__func__ is s.forward.__func__


def test_bound_method_cycles_are_collected():
    s = p.Scale()
    s.again = s.forward  # the object holds its own bound method
    gone = weakref.ref(s)
    del s
    gc.collect()
    assert gone() is None


class _Equal:
    """Instances that compare equal and hash alike: a bound method compares `__self__` by identity."""
    bind, say = p.bind, p.say

    def py_bind(self):
        pass

    def py_say(self):
        pass

    def __eq__(self, other):
        return isinstance(other, _Equal)

    def __hash__(self):
        return 1


@pytest.mark.parametrize("pair", ["same", "other function", "other object", "equal object"])
def test_bound_method_equality_and_hash_are_pythons(pair):
    a, b = _Equal(), _Equal()
    native = {"same": (a.bind, a.bind), "other function": (a.bind, a.say), "other object": (a.bind, _Holder().bind),
              "equal object": (a.bind, b.bind)}[pair]
    python = {"same": (a.py_bind, a.py_bind), "other function": (a.py_bind, a.py_say),
              "other object": (a.py_bind, types.MethodType(_Equal.py_bind, _Holder())),
              "equal object": (a.py_bind, b.py_bind)}[pair]
    x, y = native
    assert (x == y, x != y, y == x) == (python[0] == python[1], python[0] != python[1], python[1] == python[0])
    if x == y:
        assert hash(x) == hash(y)


def test_bound_method_compares_with_other_objects_as_python_does():
    h = _Holder()
    for other in (5, None, p.bind, h, types.MethodType(_python_bind, h)):
        assert (h.bind == other, h.bind != other, other == h.bind) == (False, True, False)
        assert h.bind.__eq__(other) is NotImplemented and h.bind.__ne__(other) is NotImplemented
    with pytest.raises(TypeError, match="'<' not supported"):
        h.bind < h.bind


@pytest.mark.parametrize("kind", ["method", "function"])
def test_weak_references_are_cleared_when_the_object_dies(kind):
    # A weak reference left in place would point at freed memory, which the next objects of the
    # same size reuse: it would then give one of them (or crash) and never call back.
    make = (lambda: _Holder().bind) if kind == "method" else p.fresh_function
    died = []
    obj = make()
    ref = weakref.ref(obj, died.append)
    assert ref() is obj
    del obj
    reused = [make() for _ in range(50)]
    assert ref() is None and died == [ref] and len(reused) == 50


def test_weak_methods_call_the_method_until_the_object_is_gone():
    s = p.Scale(3)
    weak = weakref.WeakMethod(s.forward)
    assert weakref.ref(p.Scale.forward)() is p.Scale.forward
    assert weak() == s.forward and weak()(torch.ones(1)).item() == 3.0
    del s
    gc.collect()
    assert weak() is None


def test_binding_from_python_is_the_interpreters():
    h = _Holder()
    get = type(p.bind).__get__
    assert inspect.isfunction(get) and inspect.ismethoddescriptor(p.bind) and not inspect.isdatadescriptor(p.bind)
    assert get(p.bind, h) == h.bind and get(p.bind, h, _Holder).__self__ is h
    assert get(p.bind, None, _Holder) is p.bind and p.bind.__get__(None, _Holder) is p.bind
    method = type(h.bind)
    assert method(p.bind, h) == h.bind and method(p.bind, 5)() == (5, 2, (), 3, {})
    for args, error in [((len, h), "first argument must be a native function, not builtin_function_or_method"),
                        ((p.bind, None), "instance must not be None"),
                        ((p.bind,), "method expected 2 arguments, got 1")]:
        with pytest.raises(TypeError, match=rf"^{re.escape(error)}$"):
            method(*args)
    with pytest.raises(TypeError, match=r"^method\(\) takes no keyword arguments$"):
        method(p.bind, instance=h)
    with pytest.raises(TypeError, match=r"^bind\(\) takes a native function, an instance and an owner$"):
        get(len, h)


# ---- one function type and one method type per interpreter, shared by the modules of one layout


def _interpreter_state():
    api = ctypes.pythonapi
    api.PyInterpreterState_Get.restype = api.PyInterpreterState_GetDict.restype = ctypes.c_void_p
    api.PyInterpreterState_GetDict.argtypes = [ctypes.c_void_p]
    return ctypes.cast(api.PyInterpreterState_GetDict(api.PyInterpreterState_Get()), ctypes.py_object).value


@pytest.fixture(scope="module")
def two_modules():
    from velmora.model.position_code import PositionalEncoding
    from velmora.model.transformers import DecoderOnlyTransformer

    torch.manual_seed(0)
    return PositionalEncoding(8, 16), DecoderOnlyTransformer(1, 8, 2, 16, 0.0, 16, 5).eval(), torch.randint(1, 5, (2, 3))


def test_every_module_shares_one_function_and_one_method_type(two_modules):
    pe, m, prompts = two_modules
    function, method = type(p.bind), type(p.Scale().forward)
    assert type(type(pe).forward) is type(type(m).score) is function and type(pe.forward) is type(m.score) is method
    assert [(t.__name__, t.__module__) for t in (function, method)] == [("function", "native"), ("method", "native")]
    assert pe.forward.__module__ == type(pe).forward.__module__ == "velmora.model.position_code"
    assert m.score.__module__ == "velmora.model.transformers" and inspect.getattr_static(m, "score") is type(m).score
    bound = type(pe.forward)(type(m).score, m)
    assert bound == m.score and bound.__func__ is type(m).score and torch.equal(bound(prompts), m.score(prompts))
    assert function.__get__(type(m).score, m) == m.score
    assert pickle.loads(pickle.dumps(bound)).__func__ is type(m).score


def test_module_of_a_function_is_read_only():
    for name in ("__module__", "".join(["__mod", "ule__"])):  # interned or not
        assert getattr(p.bind, name) == "native_probe"
        with pytest.raises(AttributeError, match="^attribute '__module__' of 'native.function' objects is not writable$"):
            setattr(p.bind, name, "elsewhere")
        with pytest.raises(AttributeError, match="not writable"):
            delattr(p.bind, name)
    p.bind.label = "set"
    try:
        assert vars(p.bind) == {"label": "set"}
    finally:
        del p.bind.label
    with pytest.raises(TypeError, match="attribute name must be string"):
        type(p.bind).__getattribute__(p.bind, 5)


@pytest.mark.parametrize("types_from", ["the function's module", "another module"])
def test_compiled_code_reads_the_types_as_eager_code_does(two_modules, types_from):
    pe, m, prompts = two_modules
    score = type(m).score
    forward = score if types_from == "the function's module" else type(pe).forward
    graphs = []

    def backend(gm, example_inputs):
        graphs.append(gm)
        return gm.forward

    def f(x):
        y = x % 5
        return (isinstance(score, type(score)), isinstance(score, type(forward)), isinstance(y, type(score)),
                type(forward).__get__(score, m)(y) * 2)

    torch._dynamo.reset()
    try:
        eager, compiled = f(prompts), torch.compile(f, backend=backend)(prompts)
    finally:
        torch._dynamo.reset()
    assert graphs and eager[:3] == compiled[:3] == (True, True, False)  # traced, not run eagerly as a whole
    torch.testing.assert_close(compiled[3], eager[3])


@pytest.fixture(scope="module")
def other_layout():
    # The probe's second build (NATIVE_LAYOUT_VERSION=9999), taken from beside this run's native_probe.
    name = "native_probe_other_layout"
    if name not in sys.modules:
        path = os.path.join(os.path.dirname(p.__file__), name + importlib.machinery.EXTENSION_SUFFIXES[0])
        spec = importlib.util.spec_from_file_location(name, path)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        sys.modules[name] = module
    return sys.modules[name]


def test_modules_of_another_layout_keep_types_of_their_own(other_layout, two_modules):
    other, (pe, _, _) = other_layout, two_modules
    assert type(other.bind) is not type(p.bind) is type(type(pe).forward)
    assert type(other.Scale().forward) is not type(p.Scale().forward)
    assert (type(other.bind).__name__, type(other.bind).__module__) == ("function", "native")
    assert other.bind(1, c=4) == p.bind(1, c=4) and other.Scale(3).forward(torch.ones(1)).item() == 3.0
    with pytest.raises(TypeError, match="^first argument must be a native function, not native.function$"):
        type(pe.forward)(other.bind, pe)
    # Under keys of the layout's version and pybind11's platform ABI, each its pair of types.
    state = _interpreter_state()
    abis = {re.sub(r"^__pybind11_internals_v\d+", "", k) for k in state if k.startswith("__pybind11_internals_v")}
    keys = {v: next(f"__native_types_v{v}{abi}" for abi in abis if f"__native_types_v{v}{abi}" in state)
            for v in (1, 9999)}
    assert [state[keys[v]] for v in (1, 9999)] == [(type(p.bind), type(pe.forward)),
                                                   (type(other.bind), type(other.Scale().forward))]


# A fresh interpreter whose state holds something else under the types' key: modules refuse it. Then,
# the right types made, the modules keep them alive when the state lets them go.
PLANTED_TYPES = """
import ctypes, gc, sys
api = ctypes.pythonapi
api.PyInterpreterState_Get.restype = api.PyInterpreterState_GetDict.restype = ctypes.c_void_p
api.PyInterpreterState_GetDict.argtypes = [ctypes.c_void_p]
state = ctypes.cast(api.PyInterpreterState_GetDict(api.PyInterpreterState_Get()), ctypes.py_object).value
key = sys.argv[1]
import native_probe_other_layout as other

class Pair(tuple):
    pass

# The types of another layout have this layout's sizes: only their tuple is wrong.
for planted in ([object, object], (object, object, object), (object,), (1, 2), (object, object),
                Pair((type(other.bind), type(other.Scale().forward)))):
    state[key] = planted
    try:
        import native_probe
    except TypeError as e:
        print(e)
del state[key]
import native_probe as p

class Holder:
    bind = p.bind

assert state.pop(key) == (type(p.bind), type(Holder().bind))
gc.collect()
held = [(i, -i) for i in range(1000)]  # reuses the memory of a freed pair
print(type(Holder().bind).__name__, Holder().bind(2)[1:])
"""


def test_the_types_key_holds_nothing_else():
    key = next(k for k in _interpreter_state() if k.startswith("__native_types_v1_"))
    path = os.pathsep.join([os.path.dirname(p.__file__), *sys.path])  # both probes of this run's build
    run = subprocess.run([sys.executable, "-c", PLANTED_TYPES, key], capture_output=True, text=True, timeout=120,
                         env={**os.environ, "PYTHONPATH": path})
    assert (run.returncode, run.stderr) == (0, "")
    refused = f"{key} in the interpreter's state is not a pair of native types\n"
    assert run.stdout == refused * 6 + "method (2, (), 3, {})\n"


def _python_params(n):
    names = ", ".join(f"a{i}" for i in range(n))
    scope = {}
    exec(f"def params_{n}({names}):\n    return ({names},)", scope)
    return scope[f"params_{n}"]


@pytest.mark.parametrize("declared, given", [(11, 11), (12, 11), (12, 12), (13, 12), (13, 13), (14, 13), (14, 14),
                                             (12, 13), (13, 14)])
@pytest.mark.parametrize("bound", [False, True])
@pytest.mark.parametrize("call", ["direct", "unpacked", "keywords"])
def test_calls_around_the_stack_buffers(declared, given, bound, call):
    # A call's buffers hold 12 parameters, and the object with 12 arguments; more go to the heap.
    native, python = getattr(p, f"params_{declared}"), _python_params(declared)
    values = list(range(100, 100 + given))
    if bound:  # the object is a0
        holder = type("Holder", (), {"native": native, "python": python})()
        native, python, values = holder.native, holder.python, values[1:]
    first = int(bound)
    names = {f"a{first + i}": v for i, v in enumerate(values)}

    def run(f):
        if call == "direct":  # the interpreter's own call, which lets the callee use the slot before the arguments
            return eval("f(" + ", ".join(map(str, values)) + ")", {"f": f})
        return f(*values) if call == "unpacked" else f(**names)

    try:
        expected = run(python)
    except TypeError as e:
        with pytest.raises(TypeError) as got:
            run(native)
        assert str(got.value) == str(e)
    else:
        assert run(native) == expected


def test_code_object_names_the_function_and_cannot_run():
    code = p.Scale.forward.__code__
    assert isinstance(code, types.CodeType)
    assert (code.co_name, code.co_qualname, code.co_filename) == ("forward", "Scale.forward", p.__file__)
    assert p.Scale().forward.__code__ is code and p.bind.__code__.co_name == "bind"
    with pytest.raises(AssertionError):
        exec(code)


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


def test_globals_and_imports_call_methods_on_the_object():
    p.separator = "-"
    try:
        assert p.global_method(["a", "b"]) == "a-b"
    finally:
        del p.separator
    assert p.imported(9) == 3.0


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


def test_import_from_a_module_whose_name_is_no_str(monkeypatch):
    module = types.ModuleType("renamed_probe_module")
    module.__name__ = 5
    monkeypatch.setitem(sys.modules, "renamed_probe_module", module)
    message = r"^cannot import name 'nope' from '<unknown module name>' \(unknown location\)$"
    with pytest.raises(ImportError, match=message):
        p.import_from("renamed_probe_module", "nope")


def test_import_from_is_relative_to_the_package():
    from velmora.model import decoder_blocks, sublayers

    assert decoder_blocks.FeedForwardLayer is sublayers.FeedForwardLayer


def test_text():
    assert p.text(1.5, ".3f") == "<1.5|x> 1.500"
    assert p.text(1234567, ",") == "<1234567|x> 1,234,567"
    # Non-ASCII text, and a lone surrogate (text with no UTF-8 form) kept as it is.
    assert p.text("└── é 📊", "") == "<└── é 📊|x> └── é 📊"
    assert p.text("a\udc80b", "") == "<a\udc80b|x> a\udc80b"


def _operators(a, b):
    return (a + b, a - b, a * b, a / b, a % b, a // b, a ** b, -a, a < b, a <= b, a > b, a >= b, a == b, a != b,
            a + 1, 2.5 * a, 1 - a)


@pytest.mark.parametrize("a, b", [(7, 3), (-7.5, 2), (7, 7), (2, 0.5)])
def test_operators_give_pythons_results(a, b):
    assert p.operators(a, b) == _operators(a, b)
    assert [type(x) for x in p.operators(a, b)] == [type(x) for x in _operators(a, b)]


def test_operators_on_tensors_and_their_errors():
    a, b = torch.tensor([1.0, 4.0, -2.0]), torch.tensor([2.0, 4.0, 3.0])
    for got, expected in zip(p.operators(a, b), _operators(a, b)):
        assert torch.equal(got, expected)
    assert p.bits(6, 3) == (6 | 3, 6 & 3, 6 ^ 3, ~6)
    with pytest.raises(ZeroDivisionError):
        p.operators(1, 0)
    with pytest.raises(TypeError, match="operand"):
        p.bits(1.0, 2)


def test_inplace_rebinds_like_python():
    values = [1]
    original, result = p.inplace(values, [2])
    assert result is values and values == [1, 2, 1, 2]  # a list grows in place
    assert p.inplace(1, 2) == (1, 6)  # an int is rebound


def test_truth_is_pythons():
    assert p.truth([1]) is True and p.truth("") is False
    with pytest.raises(RuntimeError, match="ambiguous"):
        p.truth(torch.tensor([1, 2]))


def test_keyword_calls():
    def f(*args, **kwargs):
        return args, kwargs

    for v in (5, "x"):  # the cached keyword names serve every call
        assert p.keywords(f, v) == (((1,), {"key": v}), ((v, 2), {"key": 3, "other": "text"}), ((), {}))


# Threads making the same keyword-name tuple at once: a finaliser run by the garbage collector
# while one thread makes it (a tuple of twelve, allocated with the free list of such tuples kept
# empty) lets the others make and store theirs; every call must still pass its keywords.
KEYWORD_RACE = """
import gc, threading, time
import native_probe as p

class Slow:
    def __init__(self):
        self.cycle = self

    def __del__(self):
        time.sleep(0.003)

def echo(**kwargs):
    return kwargs

THREADS, SHAPES = 6, 8
barrier = threading.Barrier(THREADS)
held, wrong, errors = [], [], []

def run():
    try:
        for i in range(SHAPES):
            expected = {f"k{j}": i for j in range(12)}
            barrier.wait()
            held.append(tuple(range(i, i + 12)))  # takes a tuple of twelve off the free list
            gc.collect()
            Slow()
            for _ in range(2):
                got = p.fresh_keywords(echo, i)
                if got != expected:
                    wrong.append((i, got))
    except BaseException as e:
        errors.append(repr(e))
        barrier.abort()  # the others stop waiting

held.extend(tuple(range(k, k + 12)) for k in range(2500))
gc.set_threshold(1)
threads = [threading.Thread(target=run) for _ in range(THREADS)]
for t in threads:
    t.start()
for t in threads:
    t.join()
gc.set_threshold(700)
print(wrong, errors, [p.fresh_keywords(echo, i) == {f"k{j}": i for j in range(12)} for i in range(SHAPES)])
"""


def test_keyword_name_tuples_made_by_threads_at_once():
    runs = [subprocess.Popen([sys.executable, "-c", KEYWORD_RACE], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
            for _ in range(3)]
    for run in runs:
        try:
            out, err = run.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            run.kill()
            out, err = run.communicate()
        assert (run.returncode, err) == (0, ""), out
        assert out == f"[] [] {[True] * 8}\n"


class _Index:
    def __index__(self):
        return 7


@pytest.mark.parametrize("value", [5, -3, True, 2**63 - 1, -2**63, np.int64(9), torch.tensor(4), _Index()])
def test_index_is_operator_index(value):
    assert p.index(value) == operator.index(value)
    assert p.index_clamped(value) == (operator.index(value), 0)


@pytest.mark.parametrize("value, bound, sign",
                         [(2**63, 2**63 - 1, 1), (2**100, 2**63 - 1, 1), (-2**63 - 1, -2**63, -1)])
def test_index_beyond_long_long(value, bound, sign):
    with pytest.raises(OverflowError):
        p.index(value)
    assert p.index_clamped(value) == (bound, sign)


@pytest.mark.parametrize("value", [3.0, "3", None, torch.tensor(1.5)])
def test_index_refuses_what_operator_index_refuses(value):
    with pytest.raises(TypeError) as expected:
        operator.index(value)
    for f in (p.index, p.index_clamped):
        with pytest.raises(TypeError) as got:
            f(value)
        assert str(got.value) == str(expected.value)


@pytest.mark.parametrize("value, number", [(1, True), (1.5, True), (1j, True), (np.float32(1), True),
                                           (torch.tensor([1, 2]), True), (_Index(), True), ("1", False),
                                           (None, False), ([1], False)])
def test_is_number(value, number):
    assert p.is_number(value) is number


def test_list_of_two_numbers_is_a_list():
    assert p.pair(5) == [0, 5]


def test_methods_items_slices_attributes_iteration():
    assert p.methods([4, 5]) == 4
    x = [1, 2, 3, 4]
    assert p.indexing(x) == (1, [2, 3, 4], [1, 3], ["set", 2, 3], True, 3) and x == ["set", 2, 3]
    t = torch.arange(6).view(2, 3)
    assert torch.equal(p.table(t), t[:, 1])
    o = types.SimpleNamespace()
    assert p.attributes(o) == ("made", True, False)
    with pytest.raises(AttributeError, match="absent"):
        p.missing(o)
    assert p.total(iter([1, 2, 3.5])) == 6.5
    with pytest.raises(ZeroDivisionError):
        p.total(1 / x for x in [1, 0])

def _ctypes_concat(a, b):
    f = ctypes.pythonapi.PySequence_Concat
    f.restype, f.argtypes = ctypes.py_object, [ctypes.py_object, ctypes.py_object]
    return f(a, b)


@pytest.mark.parametrize("a, b", [([1], [2, 3]), ((1,), (2,)), ("ab", "c"), ([1], (2,)), ([1], np.array([1, 2])),
                                  (np.array([1, 2]), [1, 1]), (1, 2)])
def test_concat_is_sequence_concatenation(a, b):
    # Unlike `a + b`, a list never lets the right operand's __radd__ add elementwise.
    expected = raised(_ctypes_concat, a, b)
    assert raised(p.concat, a, b) == expected
    if expected is None:
        got, want = p.concat(a, b), _ctypes_concat(a, b)
        assert type(got) is type(want) and np.array_equal(got, want)


class _Named:
    pass


_Named.__name__ = "x" * 300  # the interpreter prints at most 200 bytes of a type's name


@pytest.mark.parametrize("value", [1, "s", np.float64(1.0), np.dtype("f8"), torch.zeros(1), _Named()])
def test_type_name_is_the_interpreters(value):
    with pytest.raises(TypeError, match="object is not callable") as info:
        value()
    assert p.type_name(value) == str(info.value).split("'")[1]


# ---- checked reads of what Python code can reach or replace: the Python expression is the oracle


def raised(f, *args):
    try:
        f(*args)
    except Exception as e:  # noqa: BLE001
        return type(e), str(e)
    return None


@pytest.mark.parametrize("seq, i", [((1, 2, 3), -1), ([1, 2, 3], 1), ("abc", 2), (range(4), -2), ({5: "x"}, 5),
                                    ((1,), 1), ([1], -2), (None, 0), ({}, 0), (3, 0)])
def test_item_at_is_indexing(seq, i):
    expected = raised(lambda: seq[i])
    assert raised(p.item_at, seq, i) == expected
    if expected is None:
        assert p.item_at(seq, i) == seq[i]


class Missing(dict):
    def __missing__(self, key):
        return key * 2


class Refusing:
    def __getitem__(self, key):
        raise ValueError("no look-ups here")


@pytest.mark.parametrize("mapping, key, expected", [
    ({"a": 1}, "a", (True, 1)),
    ({"a": 1}, "b", (False, None)),
    (Missing(a=1), "b", (True, "bb")),
    (types.MappingProxyType({"a": 1}), "a", (True, 1)),
    (types.MappingProxyType({}), "a", (False, None)),
])
def test_lookup_finds_or_misses(mapping, key, expected):
    assert p.find(mapping, key) == expected


@pytest.mark.parametrize("mapping, key", [(["a"], "a"), (None, "a"), (Refusing(), "a"), ({}, [])])
def test_lookup_raises_what_indexing_raises(mapping, key):
    assert raised(p.find, mapping, key) == raised(lambda: mapping[key])


def test_contains_and_its_errors():
    assert p.contains("biuf", "f") and not p.contains([1, 2], 3)
    assert raised(p.contains, "biuf", 1) == raised(lambda: 1 in "biuf")


def test_loops_see_the_container_as_python_does():
    items = [1, 2]
    assert p.each(items, lambda x: items.append(x + 10) if x < 3 else None) == [1, 2, 11, 12]
    items = [1, 2, 3]
    assert p.each(items, lambda x: items.clear()) == [1]
    d = {"a": 1}
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        p.each(d, lambda k: d.setdefault(k + k, 0))
    assert p.items({"a": 1, "b": 2}) == [("a", 1), ("b", 2)]
    assert raised(p.items, [1]) == raised(lambda: [1].items())
    assert raised(p.each, 5, print) == raised(iter, 5)


def test_characters_and_number_lists():
    text = "añ€😀"
    assert p.chars(text) == list(text) and p.chars("") == []
    with pytest.raises(TypeError, match="^expected str, got bytes$"):
        p.chars(b"ab")
    ints, floats = p.numbers([0, -5, 2**62], [0.5, -1e300])
    assert ints == [0, -5, 2**62] and floats == [0.5, -1e300]
    assert [type(v) for v in ints + floats] == [int] * 3 + [float] * 2


F32 = np.arange(6, dtype=np.float32)


@pytest.mark.parametrize("obj, kind, n, values", [
    (F32, "f", 6, list(range(6))),
    (F32.reshape(2, 3), "f", 6, list(range(6))),
    (np.arange(3, dtype=np.int64), "q", 3, [0, 1, 2]),
    (np.arange(3, dtype=np.float64), "d", 3, [0, 1, 2]),
    (np.arange(3, dtype=">f4"), "f", 3, None),  # another byte order
    (F32, "f", 5, None),  # another count
    (F32, "d", 6, None),  # another type
    (F32[::2], "f", 3, None),  # not contiguous
    (F32.reshape(2, 3).T, "f", 6, None),
    (np.arange(3, dtype=np.int32), "q", 3, None),
    (memoryview(b"abcd"), "f", 1, None),  # bytes
    ([0.0, 1.0], "f", 2, None),  # no buffer
    (None, "f", 0, None),
])
def test_host_values_only_as_the_buffer_holds_them(obj, kind, n, values):
    assert p.host_values(obj, kind, n) == values


def test_tensor_values_read_the_tensors_memory():
    t = torch.arange(4, dtype=torch.float32, requires_grad=True)
    assert p.tensor_values(t, 4) == [0, 1, 2, 3]
    assert p.tensor_values(t.detach().double(), 4) is None and p.tensor_values(t[::2].detach(), 2) is None


@pytest.mark.parametrize("i", [0, 2, -1, -3, 3, -4, 2**62, -2**62])
def test_index_in_is_list_indexing(i):
    items = [10, 11, 12]
    expected = raised(lambda: items[i])
    assert raised(p.index_in, 3, i) == expected
    if expected is None:
        assert items[p.index_in(3, i)] == items[i]


def python_depth(x):
    return 1 + max(map(python_depth, x), default=-1) if type(x) is list else 0


def deep(levels):
    x = []
    for _ in range(levels):
        x = [x]
    return x


def test_recursion_over_data_is_bounded_as_in_python():
    looped = []
    looped.append(looped)
    assert p.depth(deep(100)) == python_depth(deep(100)) == 100
    for data in [deep(50000), looped]:
        assert raised(python_depth, data)[0] is RecursionError
        with pytest.raises(RecursionError, match="while measuring a depth"):
            p.depth(data)


def test_builtins_of_any_mapping():
    # Code run with a mapping that is not a dict as its builtins still finds the names there.
    scope = {"p": p, "__builtins__": types.MappingProxyType(vars(builtins))}
    exec("found = p.lookup('len')", scope)
    assert scope["found"] is len
    with pytest.raises(NameError, match="name 'nowhere' is not defined"):
        exec("p.lookup('nowhere')", scope)


# The library's functions against Python functions declared with the same annotations:
# modules that keep annotations as text are compiled as under `from __future__ import
# annotations`, the others evaluate theirs.
_TEXT = __future__.annotations.compiler_flag


def _python_twin(source, text, **names):
    namespace = {"torch": torch, **{k: getattr(typing, k) for k in ("Any", "Dict", "List", "Optional", "Tuple",
                                                                     "Callable", "Literal")}, **names}
    exec(compile(source, "<twin>", "exec", flags=_TEXT if text else 0, dont_inherit=True), namespace)
    return namespace["f"]


def _native(path):
    module, _, attrs = path.partition(":")
    obj = __import__(module, fromlist=["_"])
    for attr in attrs.split("."):
        obj = vars(obj)[attr] if isinstance(obj, type) else getattr(obj, attr)
    return getattr(obj, "__func__", obj)  # the function under a staticmethod or classmethod


@pytest.mark.parametrize("path, text, source", [
    ("velmora.decoding.token_search:SequenceGenerator.__init__", True,
     "def f(self, score_fn: Callable, tokenizer: 'Q7Tokenizer', max_length: int, device: str = 'DEVICE'): pass"),
    ("velmora.decoding.token_search:SequenceGenerator.post_process_sequence", True,
     'def f(seq, tokenizer: "Q7Tokenizer"): pass'),
    ("velmora.decoding.token_search:SequenceGenerator.generate_beam", True,
     "def f(self, x, beam_width: int, temperature: float = 1.0, repeat_penalty: float = 1.0): pass"),
    ("velmora.trainers.language_training:LMTrainer.generate", True,
     "def f(self, dataloader, generation_config: Optional[Dict[str, Any]] = None) -> List[Dict[str, Any]]: pass"),
    ("velmora.utils.schedule_factory:plot_lr_schedule", True,
     "def f(scheduler: torch.optim.lr_scheduler._LRScheduler, num_epochs: int,"
     " train_loader: torch.utils.data.DataLoader, gradient_accumulation_steps: int = 1, max_groups: int = 5)"
     " -> None: pass"),
    ("velmora.model.transformers:DecoderOnlyTransformer.forward", False,
     "def f(self, padded_targets: torch.Tensor, target_lengths: Optional[torch.Tensor] = None)"
     " -> Tuple[torch.Tensor, dict]: pass"),
    ("velmora.model.transformers:EncoderDecoderTransformer.from_pretrained_decoder", False,
     "def f(cls, decoder_checkpoint_path: str, config: dict) -> Tuple['EncoderDecoderTransformer', dict]: pass"),
    ("velmora.model.transformers:EncoderDecoderTransformer.__init__", False,
     "def f(self, input_dim: int, time_reduction: int, reduction_method: Literal['lstm', 'conv', 'both'],"
     " num_encoder_blocks: int, num_encoder_heads: int, d_ff_encoder: int, num_decoder_blocks: int,"
     " num_decoder_heads: int, d_ff_decoder: int, d_model: int, dropout: float, max_len: int, num_classes: int,"
     " weight_tying: bool = False, layer_drop_rate: float = 0.0, skip_encoder_pe: bool = False,"
     " skip_decoder_pe: bool = False): pass"),
])
def test_library_signatures_read_as_their_python_twins(path, text, source):
    device = "cuda" if torch.cuda.is_available() else "cpu"
    twin = _python_twin(source.replace("DEVICE", device), text)
    assert str(inspect.signature(_native(path))) == str(inspect.signature(twin))
