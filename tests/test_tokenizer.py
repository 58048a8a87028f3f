import inspect
import pickle
import string

import numpy as np
import pytest
import torch

from velmora.data.tokenizer import Q7Tokenizer

DEFAULT_CHARS = string.ascii_lowercase + string.digits + " '"


def test_default_vocabulary_ids():
    tok = Q7Tokenizer()
    specials = {tok.pad_id, tok.sos_id, tok.eos_id}
    assert len(specials) == 3
    char_ids = tok.encode(DEFAULT_CHARS)
    # One distinct id per character, none shared with a special token, all below num_classes.
    assert len(set(char_ids)) == len(DEFAULT_CHARS)
    assert not specials & set(char_ids)
    assert set(char_ids) | specials == set(range(tok.num_classes))
    assert all(type(v) is int for v in (tok.pad_id, tok.sos_id, tok.eos_id, tok.num_classes))
    assert str(inspect.signature(Q7Tokenizer)) == f"(charset: str = {DEFAULT_CHARS!r})"


@pytest.mark.parametrize("text", ["", "a", "hello world", "it's 42", DEFAULT_CHARS[::-1]])
def test_round_trip(text):
    tok = Q7Tokenizer()
    ids = tok.encode(text)
    assert type(ids) is list and len(ids) == len(text)
    assert tok.decode(ids) == text
    framed = [tok.sos_id] + ids + [tok.eos_id, tok.pad_id, tok.pad_id]
    assert tok.decode(framed, skip_special_tokens=True) == text
    assert tok.decode(framed) == "<sos>" + text + "<eos><pad><pad>"


@pytest.mark.parametrize("wrap", [list, tuple, torch.tensor, np.array], ids=["list", "tuple", "tensor", "array"])
def test_decode_accepts_sequences_tensors_and_arrays(wrap):
    tok = Q7Tokenizer()
    ids = [tok.sos_id] + tok.encode("ab c") + [tok.eos_id]
    assert tok.decode(wrap(ids), skip_special_tokens=True) == "ab c"


def test_custom_charset_orders_ids():
    tok = Q7Tokenizer("ba?")
    assert tok.num_classes == 6
    assert tok.encode("ab?") == [4, 3, 5]
    assert tok.decode([3, 4, 5]) == "ba?"
    assert tok.charset == "ba?"


def test_pickle_round_trip():
    tok = Q7Tokenizer("xyz ")
    copy = pickle.loads(pickle.dumps(tok))
    assert type(copy) is Q7Tokenizer
    assert copy.encode("zy x") == tok.encode("zy x")
    assert (copy.pad_id, copy.sos_id, copy.eos_id, copy.num_classes) == (0, 1, 2, 7)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda t: t.encode("Hi"), ValueError, "Character 'H' is not in the tokenizer's character set"),
        (lambda t: t.encode(b"hi"), TypeError, "Argument 'text' has incorrect type (expected str, got bytes)"),
        (lambda t: t.decode([3, -1]), ValueError, "Token id -1 is out of range for a vocabulary of 41"),
        (lambda t: t.decode([41]), ValueError, "Token id 41 is out of range for a vocabulary of 41"),
        (lambda t: t.decode([2**80]), ValueError, f"Token id {2**80} is out of range for a vocabulary of 41"),
        (lambda t: t.decode([3.0]), TypeError, "'float' object cannot be interpreted as an integer"),
        (lambda t: Q7Tokenizer(""), ValueError, "charset must hold at least one character"),
        (lambda t: Q7Tokenizer("abca"), ValueError, "charset holds the character 'a' more than once"),
        (lambda t: Q7Tokenizer(list("ab")), TypeError,
         "Argument 'charset' has incorrect type (expected str, got list)"),
    ],
)
def test_errors(call, error, message):
    with pytest.raises(error) as info:
        call(Q7Tokenizer())
    assert str(info.value) == message


def test_decode_lets_an_error_in_tolist_through():
    # As hasattr() does: only an AttributeError means "no list form".
    class Ids:
        def __iter__(self):
            return iter([3])

        @property
        def tolist(self):
            raise RuntimeError("broken")

    with pytest.raises(RuntimeError, match="broken"):
        Q7Tokenizer().decode(Ids())
