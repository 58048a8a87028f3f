import inspect

import pytest
import torch
from torch.utils.data import DataLoader

from velmora.data.lm_dataset import LMDataset
from velmora.data.loader_check import loader_check
from velmora.data.tokenizer import Q7Tokenizer

LINES = ["the cat sat", "", "  a dog ran far away  ", "hi", "   ", "birds sing at dawn"]
TEXTS = ["the cat sat", "a dog ran far away", "hi", "birds sing at dawn"]


class PairTokenizer:
    """Two characters per token (the last token may hold one): a tokenizer whose
    average is not one character per token."""

    pad_id, sos_id, eos_id = 0, 1, 2

    def encode(self, text):
        return [3 + (ord(text[i]) % 50) for i in range(0, len(text), 2)]


def write(root, partition, lines):
    (root / f"{partition}.txt").write_text("\n".join(lines) + "\n", encoding="utf-8")


@pytest.fixture
def root(tmp_path):
    write(tmp_path, "train", LINES)
    return tmp_path


@pytest.fixture
def dataset(root):
    return LMDataset("train", {"root": str(root)}, Q7Tokenizer())


def test_class_surface():
    assert issubclass(LMDataset, torch.utils.data.Dataset)
    assert LMDataset.__module__ == "velmora.data.lm_dataset"
    assert str(inspect.signature(LMDataset.sample_prompts)) == (
        "(self, num_samples: int = 10, prompt_length: int = 10, seed: Optional[int] = None) "
        "-> Tuple[torch.Tensor, List[torch.Tensor]]")


def test_lines_become_shifted_and_golden_rows(dataset, root):
    tok = Q7Tokenizer()
    assert dataset.partition == "train" and len(dataset) == 4
    assert dataset.text_file == str(root / "train.txt")
    assert not hasattr(dataset, "feat_max_len")
    for i, text in enumerate(TEXTS):
        shifted, golden = dataset[i]
        assert shifted.dtype == golden.dtype == torch.int64
        assert shifted.tolist() == [tok.sos_id] + tok.encode(text)
        assert golden.tolist() == tok.encode(text) + [tok.eos_id]
    assert dataset[-1][0].tolist() == dataset[3][0].tolist()
    with pytest.raises(IndexError):
        dataset[4]
    assert dataset.text_max_len == len("a dog ran far away") + 1
    assert dataset.get_avg_chars_per_token() == 1.0


def test_average_characters_per_token(root):
    ds = LMDataset("train", {"root": str(root)}, PairTokenizer())
    chars = sum(map(len, TEXTS))
    tokens = sum((len(t) + 1) // 2 for t in TEXTS)
    assert ds.get_avg_chars_per_token() == pytest.approx(chars / tokens)
    assert ds.text_max_len == (len("a dog ran far away") + 1) // 2 + 1


def test_collation_pads_with_the_padding_id_and_counts_tokens(dataset):
    shifted, golden, lengths = dataset.collate_fn([dataset[0], dataset[3], dataset[2]])
    expected = [len(TEXTS[0]) + 1, len(TEXTS[3]) + 1, len(TEXTS[2]) + 1]
    assert lengths.tolist() == expected and lengths.dtype == torch.int64
    assert shifted.shape == golden.shape == (3, max(expected))
    for row, n in enumerate(expected):
        assert torch.equal(shifted[row, :n], dataset[[0, 3, 2][row]][0])
        assert torch.equal(golden[row, :n], dataset[[0, 3, 2][row]][1])
        assert (shifted[row, n:] == 0).all() and (golden[row, n:] == 0).all()
    # the golden row is the shifted row moved one place on, ending in the end id
    n = expected[0]
    assert torch.equal(golden[0, :n - 1], shifted[0, 1:n]) and golden[0, n - 1] == Q7Tokenizer().eos_id


def test_loader_report(dataset, capsys):
    loader_check(DataLoader(dataset, batch_size=3, collate_fn=dataset.collate_fn))
    out = capsys.readouterr().out
    assert "Dataloader Partition     : train\n" in out
    assert "Shifted Transcript Shape : [3, 19]\n" in out and "Transcript Lengths Shape : [3]\n" in out
    assert "Feature" not in out
    assert "Max Transcript Length    : 19\nAvg. Chars per Token     : 1.00\n" in out


def test_prompts_begin_their_originals_and_a_seed_repeats_the_draw(dataset):
    tok = Q7Tokenizer()
    state = torch.get_rng_state()
    prompts, originals = dataset.sample_prompts(num_samples=2, prompt_length=5, seed=62049)
    assert torch.equal(torch.get_rng_state(), state)  # the global generator is left alone
    assert prompts.shape == (2, 5) and prompts.dtype == torch.int64 and len(originals) == 2
    full = {tuple([tok.sos_id] + tok.encode(t) + [tok.eos_id]) for t in TEXTS}
    for prompt, original in zip(prompts, originals):
        assert tuple(original.tolist()) in full
        assert torch.equal(original[:5], prompt)
    again = dataset.sample_prompts(num_samples=2, prompt_length=5, seed=62049)
    assert torch.equal(again[0], prompts)
    draws = {tuple(map(tuple, dataset.sample_prompts(num_samples=2, prompt_length=5, seed=s)[0].tolist()))
             for s in range(20)}
    assert len(draws) > 1
    # the rows themselves are not changed by a draw
    assert dataset[0][0].tolist() == [tok.sos_id] + tok.encode(TEXTS[0])


def test_only_rows_that_go_on_after_the_prompt_are_drawn(dataset):
    # prompt of 12 tokens (start id and 11 characters): only the two longer lines go on after it
    prompts, originals = dataset.sample_prompts(num_samples=10, prompt_length=12, seed=1)
    assert prompts.shape == (2, 12)
    assert sorted(len(o) for o in originals) == sorted([len("a dog ran far away") + 2, len("birds sing at dawn") + 2])
    prompts, _ = dataset.sample_prompts(num_samples=10, prompt_length=3)
    assert prompts.shape == (3, 3)  # "hi" ends with its prompt


def test_prompts_come_only_from_rows_longer_than_the_prompt(tmp_path):
    # Long rows (at least 6 characters) between short ones, short ones last; a prompt of 6 tokens is
    # the start id and 5 characters, so "abcde" (6 tokens) ends with its prompt and is no candidate.
    lines = ["lima echo", "abcde", "x", "oscar one", "fgh ij", "", "quebec two", "k", "sierra three", "mnopq", "rs"]
    write(tmp_path, "mixed", lines)
    tok = Q7Tokenizer()
    ds = LMDataset("mixed", {"root": str(tmp_path)}, tok)
    rows = {tuple([tok.sos_id] + tok.encode(t) + [tok.eos_id]): t for t in lines if t}
    candidates = {row for row, text in rows.items() if len(text) > 5}
    assert len(candidates) == 5
    for seed in range(8):
        for num_samples in (3, 5, 9):
            prompts, originals = ds.sample_prompts(num_samples=num_samples, prompt_length=6, seed=seed)
            drawn = [tuple(o.tolist()) for o in originals]
            assert prompts.shape == (min(num_samples, 5), 6) and len(drawn) == len(prompts)
            assert len(set(drawn)) == len(drawn) and set(drawn) <= candidates
            for prompt, original in zip(prompts.tolist(), drawn):
                assert list(original[:6]) == prompt and len(original) > 7  # a character follows the prompt
            if num_samples >= 5:
                assert set(drawn) == candidates


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(prompt_length=19), ValueError, "No sequence of partition 'train' is longer than prompt_length=19 tokens"),
    (dict(num_samples=0), ValueError, "num_samples must be >= 1"),
    (dict(prompt_length=0), ValueError, "prompt_length must be >= 1"),
    (dict(seed="7"), TypeError, "Argument 'seed' has incorrect type (expected int, got str)"),
])
def test_prompt_sampling_errors(dataset, kwargs, error, message):
    with pytest.raises(error) as info:
        dataset.sample_prompts(**kwargs)
    assert str(info.value) == message


def test_construction_errors(root):
    tok = Q7Tokenizer()
    with pytest.raises(TypeError, match=r"Argument 'config' has incorrect type \(expected dict, got list\)"):
        LMDataset("train", [], tok)
    with pytest.raises(TypeError, match=r"Argument 'partition' has incorrect type"):
        LMDataset(None, {"root": str(root)}, tok)
    with pytest.raises(KeyError, match="root"):
        LMDataset("train", {}, tok)
    with pytest.raises(FileNotFoundError):
        LMDataset("valid", {"root": str(root)}, tok)
    write(root, "empty", ["", "  "])
    with pytest.raises(ValueError, match="holds no text"):
        LMDataset("empty", {"root": str(root)}, tok)
    write(root, "upper", ["fine", "Not fine"])
    with pytest.raises(ValueError) as info:
        LMDataset("upper", {"root": str(root)}, tok)
    assert "while reading line 2 of" in "\n".join(getattr(info.value, "__notes__", []))
