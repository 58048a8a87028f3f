"""velmora.decoding.token_search: SequenceGenerator against hand computations, step-by-step
argmax, seeded draws, exhaustive enumeration and a literal beam search written here."""
import inspect
import itertools
import math
import pydoc
import re
import typing

import pytest
import torch

from velmora.decoding import token_search
from velmora.decoding.token_search import SequenceGenerator

NEG_INF = float("-inf")
TYPE_MSG = r"^Argument '{}' has incorrect type \(expected {}, got {}\)$"


class Tok:
    """The tokenizer members the generator reads."""

    def __init__(self, num_classes=7, eos_id=2, pad_id=0, sos_id=1):
        self.num_classes, self.eos_id, self.pad_id, self.sos_id = num_classes, eos_id, pad_id, sos_id


class NoPadTok:
    num_classes, eos_id, sos_id = 7, 2, 1


def prefix_scorer(vocab, seed=0, buckets=211, eos_id=None, eos_bias=0.0):
    """Logits that depend on the whole prefix of each row (a hash of its ids and length)."""
    g = torch.Generator().manual_seed(seed)
    table = torch.randn(buckets, vocab, generator=g) * 1.5
    if eos_id is not None:
        table[:, eos_id] += eos_bias

    def score(x):
        weights = torch.arange(x.size(1)) * 17 + 5
        h = ((x.long() * weights).sum(1) * 31 + x.size(1) * 7) % buckets
        return table[h].clone()

    return score


def never_called(x):
    raise AssertionError("the scorer must not be called")


# ---- frame ------------------------------------------------------------------------------


def test_module_frame_and_class():
    assert token_search.torch is torch and token_search.nn is torch.nn
    assert (token_search.Tuple, token_search.Optional, token_search.List, token_search.Callable) == (
        typing.Tuple, typing.Optional, typing.List, typing.Callable)
    assert SequenceGenerator.__bases__ == (object,)
    assert SequenceGenerator.__module__ == "velmora.decoding.token_search"
    methods = [k for k in vars(SequenceGenerator) if not k.startswith("__") or k == "__init__"]
    assert methods == ["__init__", "_apply_repeat_penalty", "_filter_logits", "generate_greedy", "generate_beam",
                       "generate_sample", "post_process_sequence"]
    assert isinstance(vars(SequenceGenerator)["post_process_sequence"], staticmethod)


def test_signatures_show_the_default_device_and_text_annotations():
    default = "cuda" if torch.cuda.is_available() else "cpu"
    assert str(inspect.signature(SequenceGenerator)) == (
        f"(score_fn: 'Callable', tokenizer: \"'Q7Tokenizer'\", max_length: 'int', device: 'str' = '{default}')")
    assert str(inspect.signature(SequenceGenerator.generate_beam)) == (
        "(self, x, beam_width: 'int', temperature: 'float' = 1.0, repeat_penalty: 'float' = 1.0)")
    assert str(inspect.signature(SequenceGenerator.generate_sample)) == (
        "(self, x, temperature: 'float' = 1.0, top_k: 'int' = 0, top_p: 'float' = 1.0)")
    assert str(inspect.signature(SequenceGenerator.post_process_sequence)) == "(seq, tokenizer: \"'Q7Tokenizer'\")"


def test_constructor_docstring_shows_in_help_and_names_the_searches_as_they_are():
    doc = SequenceGenerator.__init__.__doc__
    page = pydoc.render_doc(SequenceGenerator, renderer=pydoc.plaintext)
    assert f"__init__{inspect.signature(SequenceGenerator.__init__)}\n |      {doc.splitlines()[0]}\n" in page
    listed = {line.split("(")[0].strip(): line.strip() for line in doc.splitlines() if line.startswith("    generate_")}
    assert sorted(listed) == ["generate_beam", "generate_greedy", "generate_sample"]
    for name, line in listed.items():
        signature = str(inspect.signature(getattr(SequenceGenerator, name))).replace("'", "").replace("self, ", "")
        assert line == name + signature
    # What the README says of typing.get_type_hints: neither a function nor a method to it, no __annotations__.
    for f in (SequenceGenerator.__init__, SequenceGenerator(None, Tok(), 5).generate_beam):
        with pytest.raises(TypeError, match="is not a module, class, method, or function"):
            typing.get_type_hints(f)
        assert not hasattr(f, "__annotations__")


def test_default_device_is_settled_at_import(monkeypatch):
    before = SequenceGenerator(None, Tok(), 5).device
    assert before == ("cuda" if torch.cuda.is_available() else "cpu")
    monkeypatch.setattr(torch.cuda, "is_available", lambda: before == "cpu")  # the other answer
    assert SequenceGenerator(None, Tok(), 5).device == before


def test_constructor_converts_and_stores_in_order():
    tok = Tok()
    g = SequenceGenerator(score_fn=None, tokenizer=tok, max_length=12.7, device="cpu")
    assert list(vars(g)) == ["score_fn", "tokenizer", "max_length", "device"]
    assert g.score_fn is None and g.tokenizer is tok and g.device == "cpu"
    assert type(g.max_length) is int and g.max_length == 12
    assert SequenceGenerator(None, tok, True).max_length == 1


class Text(str):
    pass


@pytest.mark.parametrize("kwargs, name, expected, got", [
    ({"max_length": "12"}, "max_length", "int", "str"),
    ({"max_length": None}, "max_length", "int", "NoneType"),
    ({"device": None}, "device", "str", "NoneType"),
    ({"device": Text("cpu")}, "device", "str", "Text"),
    ({"max_length": "12", "device": None}, "max_length", "int", "str"),  # max_length is converted first
])
def test_constructor_refuses_wrong_types(kwargs, name, expected, got):
    args = {"score_fn": None, "tokenizer": Tok(), "max_length": 5, **kwargs}
    with pytest.raises(TypeError, match=TYPE_MSG.format(name, expected, got)):
        SequenceGenerator(**args)


# ---- input checks -----------------------------------------------------------------------

OK = torch.tensor([[1, 3]])
LONG = torch.tensor([[1, 3, 4, 5, 6]])  # longer than max_length 4


@pytest.mark.parametrize("method, args, kwargs, exc, message", [
    ("generate_greedy", ([[1, 3]],), {}, TypeError, "^Input x must be a torch tensor$"),
    ("generate_beam", ([[1, 3]], 0), {}, TypeError, "^Input x must be a torch tensor$"),
    ("generate_sample", (torch.tensor([1, 3]),), {}, ValueError, r"^Input x must be 2-dimensional \(batch_size, seq_len\)$"),
    ("generate_beam", (torch.ones(1, 2, 3, dtype=torch.long), 2), {}, ValueError, "^Input x must be 2-dimensional"),
    ("generate_beam", (LONG, 0), {}, ValueError, "^beam_width must be >= 1$"),
    ("generate_beam", (LONG, 2), {}, ValueError, "^max_length must be >= input sequence length$"),
    ("generate_greedy", (LONG,), {"temperature": -1}, ValueError, "^max_length must be >= input sequence length$"),
    ("generate_sample", (LONG,), {"temperature": 0}, ValueError, "^max_length must be >= input sequence length$"),
    ("generate_sample", (OK,), {"temperature": 0, "top_k": -1}, ValueError, "^temperature must be > 0$"),
    # greedy and beam search divide by the temperature too: 0 would give NaN scores and padding
    ("generate_greedy", (OK,), {"temperature": 0.0}, ValueError, "^temperature must be > 0$"),
    ("generate_greedy", (OK,), {"temperature": -3.0, "repeat_penalty": 0.0}, ValueError, "^temperature must be > 0$"),
    ("generate_beam", (OK, 2), {"temperature": 0}, ValueError, "^temperature must be > 0$"),
    ("generate_beam", (LONG, 2), {"temperature": 0}, ValueError, "^max_length must be >= input sequence length$"),
    ("generate_sample", (OK,), {"top_k": -1, "top_p": 0}, ValueError, "^top_k must be >= 0$"),
    ("generate_sample", (OK,), {"top_p": 0.0}, ValueError, r"^top_p must be > 0 and <= 1.0$"),
    ("generate_sample", (OK,), {"top_p": 1.5}, ValueError, r"^top_p must be > 0 and <= 1.0$"),
    ("generate_sample", (OK,), {"top_p": math.nan}, ValueError, r"^top_p must be > 0 and <= 1.0$"),
    # conversions come before every check
    ("generate_beam", ([[1]], "2"), {}, TypeError, TYPE_MSG.format("beam_width", "int", "str")),
    ("generate_sample", ([[1]],), {"top_k": None}, TypeError, TYPE_MSG.format("top_k", "int", "NoneType")),
    ("generate_greedy", ([[1]],), {"repeat_penalty": "x"}, TypeError, "must be real number, not str"),
])
def test_input_checks_in_order(method, args, kwargs, exc, message):
    g = SequenceGenerator(never_called, Tok(), 4)
    with pytest.raises(exc, match=message):
        getattr(g, method)(*args, **kwargs)


@pytest.mark.parametrize("method, kwargs, seqs, scores", [
    ("generate_sample", {"temperature": math.nan}, [[1, 3]], [0.0]),  # NaN passes the temperature check
    ("generate_greedy", {"temperature": math.nan, "repeat_penalty": 0.0}, [[1, 3]], [0.0]),  # no penalty check
    # width 2.9 is 2: the prompt, then a padded dead beam
    ("generate_beam", {"beam_width": 2.9, "temperature": math.nan}, [[[1, 3], [0, 0]]], [[0.0, NEG_INF]]),
])
def test_values_that_pass_the_checks(method, kwargs, seqs, scores):
    # The prompt already has max_length tokens: nothing is scored, the result is fixed.
    g = SequenceGenerator(never_called, Tok(), 2)
    got_seqs, got_scores = getattr(g, method)(OK, **kwargs)
    assert got_seqs.tolist() == seqs and got_seqs.dtype == torch.long
    assert got_scores.tolist() == scores and got_scores.dtype == torch.float32


# ---- trimming ---------------------------------------------------------------------------

E = 2


@pytest.mark.parametrize("row, expected", [([5, 7, E, 9, E], [5, 7, E]), ([E, 4], [E]), ([5, 7, 9], [5, 7, 9])])
def test_post_process_one_row(row, expected):
    seq = torch.tensor(row)
    out = SequenceGenerator.post_process_sequence(seq, Tok())
    assert out.tolist() == expected
    assert out.untyped_storage().data_ptr() == seq.untyped_storage().data_ptr()
    if E not in row:
        assert out is seq


def test_post_process_batch_returns_views():
    seq = torch.tensor([[5, E, 6, E], [7, 8, 9, 10], [E, E, 1, 1]])
    out = SequenceGenerator(None, Tok(), 4).post_process_sequence(seq, Tok())
    assert type(out) is list and [r.tolist() for r in out] == [[5, E], [7, 8, 9, 10], [E]]
    assert all(r.untyped_storage().data_ptr() == seq.untyped_storage().data_ptr() for r in out)
    one = SequenceGenerator.post_process_sequence(seq[1:2], Tok())
    assert type(one) is list and len(one) == 1 and one[0].tolist() == [7, 8, 9, 10]
    assert SequenceGenerator.post_process_sequence(torch.zeros(0, 3, dtype=torch.long), Tok()) == []


# ---- logit shaping ----------------------------------------------------------------------


def penalize_loop(logits, sequences, penalty):
    """Row by row: each id present once, positive logits divided, the others multiplied."""
    out = logits.clone()
    flat, seqs = out.view(-1, out.size(-1)), sequences.reshape(-1, sequences.size(-1))
    for r in range(seqs.size(0)):
        ids = seqs[r].unique()
        v = flat[r, ids]
        flat[r, ids] = torch.where(v > 0, v / penalty, v / (1.0 / penalty))
    return out


def test_repeat_penalty_worked_examples():
    g = SequenceGenerator(None, Tok(), 5)
    seq = torch.tensor([[0, 1, 2, 0]])
    for penalty, expected in [(2.0, [1.0, -4.0, 0.0, 1.0]), (0.5, [4.0, -1.0, 0.0, 1.0])]:
        logits = torch.tensor([[2.0, -2.0, 0.0, 1.0]])
        assert g._apply_repeat_penalty(logits, seq, penalty) is logits
        assert logits.tolist() == [expected]
    logits = torch.tensor([[2.0, -2.0, 0.0, 1.0]])
    assert g._apply_repeat_penalty(logits, seq) is logits and logits.tolist() == [[2.0, -2.0, 0.0, 1.0]]


@pytest.mark.parametrize("shape", [(4, 9), (2, 3, 9)])
@pytest.mark.parametrize("penalty", [1.3, 0.7])
def test_repeat_penalty_per_row_matches_a_loop(shape, penalty):
    g = torch.Generator().manual_seed(3)
    logits = torch.randn(*shape, generator=g)
    seqs = torch.randint(0, shape[-1], (*shape[:-1], 6), generator=g)
    expected = penalize_loop(logits, seqs, penalty)
    assert torch.equal(SequenceGenerator(None, Tok(), 5)._apply_repeat_penalty(logits, seqs, penalty), expected)


def test_repeat_penalty_follows_the_rows_of_the_sequences():
    logits = torch.randn(3, 5)
    before = logits.clone()
    SequenceGenerator(None, Tok(), 5)._apply_repeat_penalty(logits, torch.tensor([[1, 1]]), 2.0)
    assert torch.equal(logits[1:], before[1:]) and not torch.equal(logits[0], before[0])


def test_repeat_penalty_zero():
    g = SequenceGenerator(None, Tok(), 5)
    logits = torch.randn(2, 5)
    before = logits.clone()
    with pytest.raises(ZeroDivisionError, match="float division"):
        g._apply_repeat_penalty(logits, torch.tensor([[1, 2], [3, 4]]), 0)
    assert torch.equal(logits, before)
    assert g._apply_repeat_penalty(logits, torch.zeros(0, 2, dtype=torch.long), 0.0) is logits


def probs_logits(*p):
    return torch.tensor([p]).log()


@pytest.mark.parametrize("logits, kwargs, kept", [
    (torch.tensor([[1.0, 3.0, 3.0, 2.0]]), {"top_k": 1}, [1, 2]),  # ties at the threshold survive
    (torch.tensor([[1.0, 3.0, 3.0, 2.0]]), {"top_k": 9}, [0, 1, 2, 3]),
    (probs_logits(0.5, 0.3, 0.2), {"top_p": 0.6}, [0, 1]),
    (probs_logits(0.5, 0.3, 0.2), {"top_p": 0.01}, [0]),
    (probs_logits(0.2, 0.5, 0.3), {"top_p": 0.75}, [1, 2]),
    (probs_logits(0.5, 0.3, 0.2), {"top_p": 1.0}, [0, 1, 2]),
    (probs_logits(0.4, 0.35, 0.25), {"top_k": 2, "top_p": 0.5}, [0]),  # renormalised pair: 0.533, 0.467
    (probs_logits(0.4, 0.35, 0.25), {"top_k": 2, "top_p": 0.55}, [0, 1]),
])
def test_filter_keeps_the_expected_tokens(logits, kwargs, kept):
    before = logits.clone()
    out = SequenceGenerator(None, Tok(), 5)._filter_logits(logits, **kwargs)
    assert torch.equal(logits, before)
    assert torch.isfinite(out[0]).nonzero().flatten().tolist() == kept
    assert torch.equal(out[0, kept], logits[0, kept])


def top_p_oracle(probs, top_p):
    """The probabilities top-p keeps, largest first: a token stays unless those ranked above it sum to more
    than top_p (the most probable always stays)."""
    kept, above = [], 0.0
    for p in sorted(probs, reverse=True):
        if kept and above > top_p:
            break
        kept.append(p)
        above += p
    return kept


# Dyadic probabilities: their sums are exact, so a cumulative sum lands on top_p exactly.
@pytest.mark.parametrize("probs", [
    [0.5, 0.25, 0.125, 0.125],
    [0.125, 0.5, 0.125, 0.25],  # the vocabulary order is not the rank order
    [0.25, 0.25, 0.25, 0.25],
    [0.25, 0.0625, 0.25, 0.125, 0.0625, 0.25],
    [0.0625, 0.5, 0.0625, 0.0625, 0.0625, 0.0625, 0.0625, 0.0625, 0.0625],
])
@pytest.mark.parametrize("dtype", [torch.float32, torch.float64])
def test_top_p_keeps_the_token_that_reaches_top_p(probs, dtype):
    g = SequenceGenerator(None, Tok(), 5)
    logits = torch.tensor([probs], dtype=dtype).log()
    counts = set()
    for top_p in [0.0625, 0.125, 0.25, 0.3, 0.375, 0.5, 0.625, 0.75, 0.8125, 0.875, 0.9375, 0.99]:
        out = g._filter_logits(logits, top_p=top_p)[0]
        kept = torch.isfinite(out)
        want = top_p_oracle(probs, top_p)
        assert sorted((probs[i] for i in kept.nonzero().flatten().tolist()), reverse=True) == want, top_p
        assert torch.equal(out[kept], logits[0, kept])
        removed = [p for p, k in zip(probs, kept.tolist()) if not k]
        assert not removed or max(removed) <= min(want)  # the most probable tokens are the ones kept
        counts.add(len(want))
    assert len(counts) > 2
    if probs == [0.5, 0.25, 0.125, 0.125]:
        assert torch.isfinite(g._filter_logits(logits, top_p=0.5)).tolist() == [[True, True, False, False]]


def test_filter_temperature_returns_a_new_tensor():
    logits = torch.tensor([[1.0, -3.0, 5.0]])
    g = SequenceGenerator(None, Tok(), 5)
    out = g._filter_logits(logits, 2.0)
    assert out.tolist() == [[0.5, -1.5, 2.5]] and logits.tolist() == [[1.0, -3.0, 5.0]]
    same = g._filter_logits(logits)
    assert same is not logits and torch.equal(same, logits)


# ---- greedy search and sampling ---------------------------------------------------------


def greedy_oracle(score, x, max_length, eos, pad, temperature=1.0, penalty=1.0):
    """Row by row: argmax of the penalised, scaled log-probabilities until eos or max_length."""
    rows = []
    for row in x.tolist():
        seq, total = list(row), 0.0
        while len(seq) < max_length:
            logits = score(torch.tensor([seq]))
            if penalty != 1.0:
                logits = penalize_loop(logits, torch.tensor([seq]), penalty)
            lp = torch.log_softmax(logits[0] / temperature, -1)
            token = int(lp.argmax())
            total += float(lp[token])
            seq.append(token)
            if token == eos:
                break
        rows.append((seq, total))
    width = max(len(s) for s, _ in rows)
    return torch.tensor([s + [pad] * (width - len(s)) for s, _ in rows]), torch.tensor([t for _, t in rows])


@pytest.mark.parametrize("temperature, penalty", [(1.0, 1.0), (0.6, 1.0), (1.4, 1.6), (1.0, 0.8)])
def test_greedy_matches_step_by_step_argmax(temperature, penalty):
    tok = Tok(num_classes=9, eos_id=2, pad_id=8)
    score = prefix_scorer(9, seed=1, eos_id=2, eos_bias=0.8)
    x = torch.tensor([[1, 3], [1, 4], [1, 5], [1, 6], [1, 7]])
    seqs, scores = SequenceGenerator(score, tok, 9).generate_greedy(x, temperature, penalty)
    expected_seqs, expected_scores = greedy_oracle(score, x, 9, 2, 8, temperature, penalty)
    assert torch.equal(seqs, expected_seqs)
    torch.testing.assert_close(scores, expected_scores)
    assert scores.dtype == torch.float32 and seqs.dtype == torch.long


def scripted(plan, vocab=6, high=5.0):
    """Row r's token at step t is plan[t][r]; logits 0 except `high` there."""
    def score(x):
        step = x.size(1) - 1
        logits = torch.zeros(x.size(0), vocab)
        logits[torch.arange(x.size(0)), torch.tensor(plan[step])] = high
        return logits
    return score


@pytest.mark.parametrize("tok, pad", [(Tok(num_classes=6, pad_id=5), 5), (NoPadTok(), 0)])
def test_greedy_finished_rows_are_padded_and_stop_scoring(tok, pad):
    calls = []
    plan = [[3, 4], [2, 3], [4, 2], [1, 1], [1, 1]]  # row 0 ends at step 1, row 1 at step 2
    score = scripted(plan)
    g = SequenceGenerator(lambda x: calls.append(x.clone()) or score(x), tok, 8)
    seqs, scores = g.generate_greedy(torch.tensor([[1], [1]]))
    assert seqs.tolist() == [[1, 3, 2, pad], [1, 4, 3, 2]]  # shorter than max_length: all rows ended
    assert len(calls) == 3
    step = math.log(math.exp(5.0) / (math.exp(5.0) + 5))
    torch.testing.assert_close(scores, torch.tensor([2 * step, 3 * step]))


def test_greedy_edge_cases():
    x = torch.tensor([[1, 3, 4]])
    seqs, scores = SequenceGenerator(never_called, object(), 3).generate_greedy(x)
    assert seqs is x and scores.tolist() == [0.0]
    seqs, scores = SequenceGenerator(never_called, Tok(), 6).generate_sample(torch.zeros(0, 2, dtype=torch.long))
    assert seqs.shape == (0, 2) and scores.shape == (0,)
    g = SequenceGenerator(prefix_scorer(7), NoPadTok(), 6)
    del NoPadTok.eos_id
    try:
        with pytest.raises(AttributeError, match="eos_id"):
            g.generate_greedy(x)
    finally:
        NoPadTok.eos_id = 2


def test_scorer_errors_pass_through_and_scorer_is_read_per_call():
    error = RuntimeError("scorer failed")

    def failing(x):
        raise error

    g = SequenceGenerator(None, Tok(), 4)
    with pytest.raises(TypeError, match="not callable"):
        g.generate_greedy(OK)
    g.score_fn = failing
    for call in (lambda: g.generate_greedy(OK), lambda: g.generate_beam(OK, 2), lambda: g.generate_sample(OK)):
        with pytest.raises(RuntimeError) as info:
            call()
        assert info.value is error


def sample_oracle(score, x, max_length, eos, pad, temperature, top_k):
    """The draw of each step: one multinomial over exp(log_softmax) of the top-k filtered logits."""
    scores = torch.zeros(x.size(0))
    finished = torch.zeros(x.size(0), dtype=torch.bool)
    while x.size(1) < max_length and not finished.all():
        logits = score(x) / temperature
        if top_k:
            logits = logits.masked_fill(logits < logits.topk(top_k).values[:, -1:], NEG_INF)
        lp = torch.log_softmax(logits, -1)
        token = torch.multinomial(lp.exp(), 1).squeeze(-1)
        scores = torch.where(finished, scores, scores + lp.gather(1, token[:, None]).squeeze(1))
        token_eos = token == eos
        token = torch.where(finished, torch.tensor(pad), token)
        finished |= token_eos
        x = torch.cat([x, token[:, None]], 1)
    return x, scores


@pytest.mark.parametrize("temperature, top_k", [(1.0, 0), (0.8, 3)])
def test_sampling_is_reproducible_under_a_seed(temperature, top_k):
    tok = Tok(num_classes=9, pad_id=7)
    score = prefix_scorer(9, seed=4, eos_id=2, eos_bias=0.5)
    x = torch.tensor([[1, 3], [1, 4], [1, 5], [1, 6]])
    g = SequenceGenerator(score, tok, 10)
    torch.manual_seed(11)
    first = g.generate_sample(x, temperature, top_k)
    torch.manual_seed(11)
    again = g.generate_sample(x, temperature, top_k)
    torch.manual_seed(11)
    expected = sample_oracle(score, x, 10, 2, 7, temperature, top_k)
    assert torch.equal(first[0], again[0]) and torch.equal(first[0], expected[0])
    torch.testing.assert_close(first[1], expected[1])


def test_sampling_with_top_k_one_is_greedy():
    score = prefix_scorer(9, seed=5, eos_id=2, eos_bias=1.0)
    x = torch.tensor([[1, 3], [1, 4], [1, 5]])
    g = SequenceGenerator(score, Tok(num_classes=9), 8)
    seqs, scores = g.generate_sample(x, top_k=1)
    assert torch.equal(seqs, g.generate_greedy(x)[0]) and scores.tolist() == [0.0, 0.0, 0.0]


def test_sampling_draws_from_the_filtered_distribution():
    logits = torch.tensor([2.0, 1.0, 0.5, 0.0, -1.0])
    g = SequenceGenerator(lambda x: logits.expand(x.size(0), -1).clone(), Tok(num_classes=5, eos_id=4), 2)
    x = torch.ones(20000, 1, dtype=torch.long)
    torch.manual_seed(0)
    first = g.generate_sample(x, temperature=2.0)[0][:, 1]
    freq = torch.bincount(first, minlength=5).float() / first.numel()
    torch.testing.assert_close(freq, torch.softmax(logits / 2.0, -1), atol=0.015, rtol=0)
    kept = g.generate_sample(x, top_p=0.7)[0][:, 1]  # probabilities 0.47, 0.17, ...: two tokens stay
    assert set(kept.tolist()) == {0, 1}


# ---- beam search ------------------------------------------------------------------------


def beam_literal(gen, x, W, temperature=1.0, penalty=1.0):
    """Beam search written out element by element, as the algorithm is described."""
    B, L = x.shape
    V, eos, pad, M = gen.tokenizer.num_classes, gen.tokenizer.eos_id, getattr(gen.tokenizer, "pad_id", 0), gen.max_length
    seqs = x.unsqueeze(1).repeat(1, W, 1)
    scores = torch.full((B, W), NEG_INF)
    scores[:, 0] = 0.0
    finished = [[] for _ in range(B)]
    for _ in range(M - L):
        logits = gen.score_fn(seqs.reshape(B * W, -1)).view(B, W, V)
        if penalty != 1.0:
            logits = penalize_loop(logits, seqs, penalty)
        total = scores.unsqueeze(-1) + torch.log_softmax(logits / temperature, -1)
        total[scores == NEG_INF] = NEG_INF
        top, idx = total.view(B, -1).topk(W)
        beam, token = idx // V, idx % V
        seqs = torch.cat([torch.stack([seqs[b, beam[b]] for b in range(B)]), token.unsqueeze(-1)], -1)
        scores = top.clone()
        for b in range(B):
            for w in range(W):
                if token[b, w] == eos:
                    finished[b].append((seqs[b, w].clone(), scores[b, w].clone()))
                    scores[b, w] = NEG_INF
            if len(finished[b]) > W:
                finished[b] = sorted(finished[b], key=lambda p: p[1], reverse=True)[:W]
        if all(scores[b].max() == NEG_INF and len(finished[b]) >= W for b in range(B)):
            break
    out, out_scores = torch.zeros(B, W, M, dtype=x.dtype), torch.full((B, W), NEG_INF)
    for b in range(B):
        candidates = finished[b] + [(seqs[b, w], scores[b, w]) for w in range(W) if scores[b, w] != NEG_INF]
        for w, (seq, s) in enumerate(sorted(candidates, key=lambda p: p[1], reverse=True)[:W]):
            out[b, w, :len(seq)], out[b, w, len(seq):], out_scores[b, w] = seq, pad, s
    return out, out_scores


def enumerate_all(score, prefix, vocab, eos, max_length):
    """Every continuation of `prefix` up to max_length, ending at eos or at the limit, with its score."""
    found = []

    def walk(seq, total):
        if len(seq) == max_length:
            found.append((seq, total))
            return
        lp = torch.log_softmax(score(torch.tensor([seq]))[0].double(), -1).tolist()
        for v in range(vocab):
            if v == eos:
                found.append((seq + [v], total + lp[v]))
            else:
                walk(seq + [v], total + lp[v])

    walk(list(prefix), 0.0)
    return sorted(found, key=lambda f: -f[1])


@pytest.mark.parametrize("vocab, steps, W", [(3, 3, 8), (4, 2, 5), (3, 4, 27), (5, 2, 5)])
def test_beam_finds_the_best_sequences_of_an_exhaustive_enumeration(vocab, steps, W):
    # W is large enough that no hypothesis that can reach the W best is dropped before the last step.
    tok = Tok(num_classes=vocab, eos_id=1, pad_id=vocab - 1)
    score = prefix_scorer(vocab, seed=vocab + steps)
    x = torch.tensor([[0, 2], [2, 0]])
    g = SequenceGenerator(score, tok, 2 + steps)
    seqs, scores = g.generate_beam(x, W)
    assert seqs.shape == (2, W, 2 + steps) and scores.shape == (2, W)
    for b in range(2):
        best = enumerate_all(score, x[b].tolist(), vocab, 1, 2 + steps)[:W]
        n = len(best)
        assert scores[b, n:].eq(NEG_INF).all()
        torch.testing.assert_close(scores[b, :n], torch.tensor([s for _, s in best], dtype=torch.float32))
        padded = [s + [vocab - 1] * (2 + steps - len(s)) for s, _ in best]
        assert seqs[b, :n].tolist() == padded


@pytest.mark.parametrize("W, temperature, penalty, eos_bias", [
    (2, 1.0, 1.0, 0.0), (3, 0.7, 1.0, 1.5), (4, 1.0, 1.4, 2.5), (4, 1.3, 0.8, 3.5), (6, 1.0, 1.0, 4.5)])
def test_beam_matches_the_literal_algorithm(W, temperature, penalty, eos_bias):
    # Frequent end tokens exercise the finished lists, their pruning and the early stop.
    vocab = 8
    tok = Tok(num_classes=vocab, eos_id=2, pad_id=7)
    g = SequenceGenerator(prefix_scorer(vocab, seed=W, eos_id=2, eos_bias=eos_bias), tok, 9)
    x = torch.tensor([[1, 3], [1, 4], [1, 5]])
    seqs, scores = g.generate_beam(x, W, temperature, penalty)
    expected_seqs, expected_scores = beam_literal(g, x, W, temperature, penalty)
    assert torch.equal(seqs, expected_seqs)
    torch.testing.assert_close(scores, expected_scores)
    assert (scores[:, :-1] >= scores[:, 1:]).all()


def test_beam_dead_hypotheses_stay_dead_whatever_the_scorer_gives_them():
    # After the end token this scorer returns NaN: a finished beam must not come back.
    vocab = 8
    base = prefix_scorer(vocab, seed=9, eos_id=2, eos_bias=3.0)

    def score(x):
        logits = base(x)
        logits[x[:, -1] == 2] = math.nan
        return logits

    g = SequenceGenerator(score, Tok(num_classes=vocab, eos_id=2, pad_id=7), 8)
    x = torch.tensor([[1, 3], [1, 4]])
    seqs, scores = g.generate_beam(x, 3)
    expected_seqs, expected_scores = beam_literal(g, x, 3)
    assert torch.equal(seqs, expected_seqs) and not scores.isnan().any()
    torch.testing.assert_close(scores, expected_scores)


@pytest.mark.parametrize("temperature, penalty", [(1.0, 1.0), (0.7, 1.5)])
def test_beam_width_one_is_greedy(temperature, penalty):
    tok = Tok(num_classes=9, eos_id=2, pad_id=8)
    g = SequenceGenerator(prefix_scorer(9, seed=2, eos_id=2, eos_bias=1.0), tok, 10)
    x = torch.tensor([[1, 3], [1, 4], [1, 5], [1, 6]])
    greedy, greedy_scores = g.generate_greedy(x, temperature, penalty)
    beam, beam_scores = g.generate_beam(x, 1, temperature, penalty)
    padded = torch.cat([greedy, torch.full((4, 10 - greedy.size(1)), 8)], 1)
    assert torch.equal(beam[:, 0], padded)
    torch.testing.assert_close(beam_scores[:, 0], greedy_scores)


def test_beam_scorer_sees_batch_rows_times_beam_width():
    calls = []
    score = prefix_scorer(6, seed=7)

    def recording(x):
        calls.append(x.clone())
        return score(x)

    x = torch.tensor([[1, 3], [4, 5], [0, 1]])
    SequenceGenerator(recording, Tok(num_classes=6, eos_id=99), 6).generate_beam(x, 3)
    assert [c.shape for c in calls] == [(9, 2), (9, 3), (9, 4), (9, 5)]
    assert torch.equal(calls[0], x.repeat_interleave(3, 0))
    for c in calls[1:]:
        assert torch.equal(c[:, :2], x.repeat_interleave(3, 0))  # row b * W + w extends prompt b
        assert len({tuple(r) for r in c.tolist()}) == 9  # distinct hypotheses


def test_beam_prefix_at_max_length():
    x = torch.tensor([[1, 3, 4], [2, 2, 5]], dtype=torch.int32)
    seqs, scores = SequenceGenerator(never_called, Tok(), 3).generate_beam(x, 3)
    assert seqs.dtype == torch.int32 and torch.equal(seqs[:, 0], x) and seqs[:, 1:].eq(0).all()
    assert scores.tolist() == [[0.0, NEG_INF, NEG_INF]] * 2


def test_beam_stops_when_every_selection_ends():
    calls = []

    def score(x):  # any first token, then the end token far ahead of everything else
        calls.append(x.size(1))
        logits = torch.zeros(x.size(0), 8)
        if x.size(1) > 1:
            logits[:, 2] = 30.0
        return logits

    seqs, scores = SequenceGenerator(score, Tok(num_classes=8, pad_id=7), 12).generate_beam(torch.tensor([[1], [3]]), 4)
    assert calls == [1, 2]
    assert seqs.shape == (2, 4, 12)
    assert seqs[:, :, 2].eq(2).all() and seqs[:, :, 3:].eq(7).all()


def test_beam_equal_scores_put_finished_before_live():
    # Two equally likely tokens, 0 and the end token 1: after two steps [0, 1] has finished
    # and [0, 0] is live, both with score 2 log(1/2).
    g = SequenceGenerator(lambda x: torch.zeros(x.size(0), 2), Tok(num_classes=2, eos_id=1, pad_id=5), 3)
    seqs, scores = g.generate_beam(torch.tensor([[4]]), 2)
    assert seqs[0].tolist() == [[4, 1, 5], [4, 0, 1]]
    torch.testing.assert_close(scores[0], torch.tensor([math.log(0.5), 2 * math.log(0.5)]))


def test_beam_tokenizer_members_and_vocabulary_size():
    g = SequenceGenerator(lambda x: torch.zeros(x.size(0), 8), Tok(num_classes=7), 5)
    with pytest.raises(ValueError, match=r"expected \(2, 7\)$"):
        g.generate_beam(OK, 2)  # the scorer gives 8 columns, the tokenizer says 7

    class NoClasses:
        eos_id = 2

    g.tokenizer = NoClasses()
    with pytest.raises(AttributeError, match="num_classes"):
        g.generate_beam(OK, 2)
    g.tokenizer = NoPadTok()
    g.score_fn = lambda x: torch.zeros(x.size(0), 7).index_fill_(1, torch.tensor([2]), 9.0)
    seqs, _ = g.generate_beam(OK, 2)
    assert seqs[0, 0].tolist() == [1, 3, 2, 0, 0]


# ---- the scorer's result ----------------------------------------------------------------

SEARCHES = [("generate_greedy", ()), ("generate_sample", ()), ("generate_beam", (2,))]
THREE = torch.tensor([[1], [3], [4]])  # 3 rows; beam search scores 3 x 2 = 6


def right(n):
    return torch.randn(n, 7)


@pytest.mark.parametrize("method, args", SEARCHES)
@pytest.mark.parametrize("result, got", [
    (lambda n: torch.randn(1, 7), "(1, 7)"),  # one row broadcast over the batch
    (lambda n: torch.randn(n + 1, 7), None),
    (lambda n: torch.randn(n - 1, 7), None),
    (lambda n: torch.randn(7), "(7,)"),  # a 1-D result is a single row
    (lambda n: torch.tensor(0.5), "()"),
    (lambda n: torch.randn(2, n, 7), None),  # rows: every dimension but the last
])
@pytest.mark.parametrize("bad_call", [1, 2])
def test_a_result_with_other_rows_is_refused(method, args, result, got, bad_call):
    rows = 6 if method == "generate_beam" else 3
    calls = []

    def score(x):
        calls.append(x.size(0))
        return result(x.size(0)) if len(calls) == bad_call else right(x.size(0))

    g = SequenceGenerator(score, Tok(eos_id=9), 5)  # no end token: every call is made
    expected = f"({rows}, 7)" if method == "generate_beam" else f"({rows}, V)"
    got = got or "(" + ", ".join(map(str, result(rows).shape)) + ")"
    with pytest.raises(ValueError, match=re.escape(
            f"score_fn returned logits of shape {got} for {rows} rows; expected {expected}") + "$"):
        getattr(g, method)(THREE, *args)
    assert calls == [rows] * bad_call  # refused at once, before the next call


ONE_ROW_SEARCHES = [("generate_greedy", ()), ("generate_sample", ()), ("generate_beam", (1,))]


@pytest.mark.parametrize("method, args, shape, accepted", [
    *[(m, a, shape, False) for m, a in ONE_ROW_SEARCHES for shape in [
        (),  # no row at all
        (5, 1),
        (1, 5, 1),
    ]],
    ("generate_greedy", (), (5,), True),  # a 1-D result is one row
    ("generate_beam", (1,), (5,), True),
    ("generate_beam", (1,), (1, 1, 5), True),  # the rows are every dimension but the last
])
def test_one_row_prompt_and_the_shape_of_its_result(method, args, shape, accepted):
    # A vocabulary of 5 for one row and a prompt of 2: no size can pass for another.
    score = prefix_scorer(5, seed=2)
    x = torch.tensor([[1, 3]])
    tok = Tok(num_classes=5, eos_id=9)
    g = SequenceGenerator(lambda p: score(p).reshape(shape) if shape else score(p)[0, 1], tok, 5)
    if accepted:
        got = getattr(g, method)(x, *args)
        want = getattr(SequenceGenerator(score, tok, 5), method)(x, *args)
        assert torch.equal(got[0], want[0]) and torch.equal(got[1], want[1])
        return
    expected = "(1, 5)" if method == "generate_beam" else "(1, V)"
    with pytest.raises(ValueError, match=re.escape(
            f"score_fn returned logits of shape {shape!r} for 1 row; expected {expected}") + "$"):
        getattr(g, method)(x, *args)


@pytest.mark.parametrize("width", [6, 8])
def test_beam_refuses_another_vocabulary_width(width):
    g = SequenceGenerator(lambda x: torch.randn(x.size(0), width), Tok(), 5)
    with pytest.raises(ValueError, match=re.escape(
            f"score_fn returned logits of shape (2, {width}) for 2 rows; expected (2, 7)") + "$"):
        g.generate_beam(OK[:1], 2)
    g.score_fn = lambda x: torch.randn(width)  # a single row, for a single beam
    with pytest.raises(ValueError, match=re.escape(f"shape ({width},) for 1 row; expected (1, 7)") + "$"):
        g.generate_beam(OK[:1], 1)
    g.tokenizer = Tok(num_classes=0)  # an empty vocabulary is a width as well
    with pytest.raises(ValueError, match=re.escape(f"shape ({width},) for 1 row; expected (1, 0)") + "$"):
        g.generate_beam(OK[:1], 1)


class VocabularyFree:
    """A tokenizer without num_classes: greedy search and sampling never read it."""
    eos_id, pad_id = 2, 0


@pytest.mark.parametrize("method", ["generate_greedy", "generate_sample"])
def test_right_sized_results_work_without_the_vocabulary_size(method):
    score = prefix_scorer(7, eos_id=2, eos_bias=1.0)
    torch.manual_seed(3)
    got = getattr(SequenceGenerator(score, VocabularyFree(), 6), method)(THREE)
    torch.manual_seed(3)
    want = getattr(SequenceGenerator(score, Tok(), 6), method)(THREE)
    assert torch.equal(got[0], want[0]) and torch.equal(got[1], want[1])
    assert got[0].shape[0] == 3 and got[0].size(1) > 1  # every row was scored and extended


@pytest.mark.parametrize("method, args, x, reshape", [
    ("generate_greedy", (), THREE[:1], lambda logits: logits[0]),  # one row as a 1-D tensor
    ("generate_beam", (1,), THREE[:1], lambda logits: logits[0]),
    ("generate_beam", (2,), THREE, lambda logits: logits.view(-1, 2, 7)),  # (batch, beams, vocabulary)
])
def test_results_of_other_layouts_with_the_right_rows_still_work(method, args, x, reshape):
    score = prefix_scorer(7, eos_id=2, eos_bias=1.0)
    got = getattr(SequenceGenerator(lambda p: reshape(score(p)), Tok(), 6), method)(x, *args)
    want = getattr(SequenceGenerator(score, Tok(), 6), method)(x, *args)
    assert torch.equal(got[0], want[0]) and torch.equal(got[1], want[1])
