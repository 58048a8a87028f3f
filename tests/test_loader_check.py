import inspect

import numpy as np
import pytest
import torch
from torch.nn.utils.rnn import pad_sequence
from torch.utils.data import DataLoader, Dataset, Subset

import velmora.data.loader_check as loader_check_module
from test_speech_corpus import make_config, write_partition
from velmora.data.loader_check import loader_check
from velmora.data.speech_corpus import ASRDataset
from velmora.data.tokenizer import Q7Tokenizer

HEAVY = "=" * 50
LIGHT = "-" * 50
HEAD = [HEAVY, " " * 13 + "Dataloader Verification" + " " * 14, HEAVY]


def row(label, value):
    return f"{label:<25}: {value}"


def report(partition, batches, batch_size, shapes=(), lengths=(), avg=None):
    lines = HEAD + [row("Dataloader Partition", partition), LIGHT, row("Number of Batches", batches),
                    row("Batch Size", batch_size), LIGHT, "Checking shapes of the data...".ljust(50), ""]
    lines += [row(label, value) for label, value in shapes] + [LIGHT]
    lines += [row(label, value) for label, value in lengths]
    if avg is not None:
        lines.append(row("Avg. Chars per Token", avg))
    return "\n".join(lines + [HEAVY]) + "\n"


class LMDataset(Dataset):
    """A small language-model dataset: shifted and golden token rows of a few texts."""

    def __init__(self, texts, tokenizer, partition="train"):
        self.partition = partition
        self.tokenizer = tokenizer
        tokens = [tokenizer.encode(t) for t in texts]
        self.shifted = [[tokenizer.sos_id] + t for t in tokens]
        self.golden = [t + [tokenizer.eos_id] for t in tokens]
        self.text_max_len = max(len(t) + 1 for t in tokens)
        self.avg_chars_per_token = sum(map(len, texts)) / sum(map(len, tokens))

    def __len__(self):
        return len(self.shifted)

    def __getitem__(self, idx):
        return torch.LongTensor(self.shifted[idx]), torch.LongTensor(self.golden[idx])

    def get_avg_chars_per_token(self):
        return self.avg_chars_per_token

    def collate_fn(self, batch):
        shifted = [s for s, _ in batch]
        golden = [g for _, g in batch]
        lengths = torch.LongTensor([len(s) for s in shifted])
        pad = self.tokenizer.pad_id
        return (pad_sequence(shifted, batch_first=True, padding_value=pad),
                pad_sequence(golden, batch_first=True, padding_value=pad), lengths)


class Loader:
    """Just what the report reads of a loader; counts the batches it hands out."""

    def __init__(self, dataset, batches, batch_size=8):
        self.dataset, self.batches, self.batch_size = dataset, batches, batch_size
        self.drawn = 0

    def __len__(self):
        return len(self.batches)

    def __iter__(self):
        for b in self.batches:
            self.drawn += 1
            yield b


class Attrs:
    def __init__(self, **kw):
        self.__dict__.update(kw)

    def get_avg_chars_per_token(self):
        return self.avg


def test_signature_and_namespace():
    assert str(inspect.signature(loader_check)) == "(dataloader)"
    assert [n for n in vars(loader_check_module) if not n.startswith("__")] == ["loader_check"]


def test_speech_report_example(capsys):
    ds = Attrs(partition="train-clean-100", feat_max_len=1500, text_max_len=120, avg=2.5)
    batch = (torch.zeros(8, 330, 80), torch.zeros(8, 61), torch.zeros(8, 61), torch.zeros(8), torch.zeros(8))
    loader = Loader(ds, [batch] * 4)
    assert loader_check(dataloader=loader) is None
    out = capsys.readouterr().out
    assert out == report("train-clean-100", 4, 8,
                         [("Feature Shape", "[8, 330, 80]"), ("Shifted Transcript Shape", "[8, 61]"),
                          ("Golden Transcript Shape", "[8, 61]"), ("Feature Lengths Shape", "[8]"),
                          ("Transcript Lengths Shape", "[8]")],
                         [("Max Feature Length", 1500), ("Max Transcript Length", 120)], "2.50")
    assert "Batch Size" + " " * 15 + ": 8\n" in out
    assert loader.drawn == 2  # the first batch is inspected, the second drawn and dropped


@pytest.fixture
def corpus(tmp_path):
    rng = np.random.default_rng(0)
    feats = [rng.normal(size=(4, t)).astype(np.float32) for t in (5, 9, 3, 7, 4)]
    write_partition(tmp_path, "train-clean-100", feats, ["ab", "c", "abcde", "d d", "ee"])
    write_partition(tmp_path, "test-clean", feats)
    return tmp_path


def test_speech_and_test_clean_loaders(corpus, capsys):
    tok = Q7Tokenizer()
    train = ASRDataset("train-clean-100", make_config(corpus), tok, True)
    capsys.readouterr()
    loader_check(DataLoader(train, batch_size=2, collate_fn=train.collate_fn))
    assert capsys.readouterr().out == report(
        "train-clean-100", 3, 2,
        [("Feature Shape", "[2, 9, 4]"), ("Shifted Transcript Shape", "[2, 3]"),
         ("Golden Transcript Shape", "[2, 3]"), ("Feature Lengths Shape", "[2]"),
         ("Transcript Lengths Shape", "[2]")],
        [("Max Feature Length", 9), ("Max Transcript Length", 6)], f"{13 / 13:.2f}")

    test = ASRDataset("test-clean", make_config(corpus), tok, False)
    capsys.readouterr()
    loader_check(DataLoader(test, batch_size=4, collate_fn=test.collate_fn, num_workers=1))
    assert capsys.readouterr().out == report(
        "test-clean", 2, 4, [("Feature Shape", "[4, 9, 4]"), ("Feature Lengths Shape", "[4]")],
        [("Max Feature Length", 9), ("Max Transcript Length", 0)], "0.00")


def test_language_model_loader(capsys):
    tok = Q7Tokenizer()
    ds = LMDataset(["hello there", "a b", "language model"], tok, partition="valid")
    loader_check(DataLoader(ds, batch_size=2, collate_fn=ds.collate_fn))
    assert capsys.readouterr().out == report(
        "valid", 2, 2,
        [("Shifted Transcript Shape", "[2, 12]"), ("Golden Transcript Shape", "[2, 12]"),
         ("Transcript Lengths Shape", "[2]")],
        [("Max Transcript Length", 15)], "1.00")


@pytest.mark.parametrize("with_avg", [True, False])
def test_empty_loader_and_plain_subset(capsys, with_avg):
    ds = Attrs(partition="p", feat_max_len=3, text_max_len=4, avg=1.234)
    if not with_avg:
        ds = Subset(ds, [])
        ds.partition = "p"
    loader_check(Loader(ds, [], batch_size=None))
    assert capsys.readouterr().out == report("p", 0, "None", avg="1.23" if with_avg else None)

    # A subset that was given neither length: no shape rows, no length rows.
    subset = Subset(Attrs(), [0])
    subset.partition = "s"
    loader = Loader(subset, [(1, 2, 3)], batch_size=1)
    loader_check(loader)
    assert capsys.readouterr().out == report("s", 1, 1)
    assert loader.drawn == 1


@pytest.mark.parametrize(
    "dataset, batch, message",
    [(Attrs(partition="a", feat_max_len=1, text_max_len=1), (torch.zeros(1),) * 3,
      "not enough values to unpack (expected 5, got 3)"),
     (Attrs(partition="a", text_max_len=1), (torch.zeros(1),) * 5, "too many values to unpack (expected 3)")],
)
def test_wrong_batch_size(capsys, dataset, batch, message):
    with pytest.raises(ValueError) as info:
        loader_check(Loader(dataset, [batch]))
    assert str(info.value) == message
    assert capsys.readouterr().out.endswith("Checking shapes of the data...".ljust(50) + "\n\n")


def test_failures_after_partial_output(capsys):
    with pytest.raises(AttributeError, match="partition"):
        loader_check(Loader(Attrs(), []))
    assert capsys.readouterr().out == "\n".join(HEAD) + "\n"

    ds = Attrs(partition="a", feat_max_len=1)  # no text_max_len
    batch = (torch.zeros(2, 3), None, None, "no shape", None)
    with pytest.raises(AttributeError, match="shape"):
        loader_check(Loader(ds, [batch]))
    assert capsys.readouterr().out.endswith(row("Feature Shape", "[2, 3]") + "\n")
    with pytest.raises(AttributeError, match="text_max_len"):
        loader_check(Loader(ds, [(torch.zeros(2, 3), None, None, None, None)]))
