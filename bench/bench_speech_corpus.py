"""ASRDataset: corpus loading against bare np.load, collation against the same steps in Python."""
import contextlib
import io
import os
import tempfile

import numpy as np
import torch
from torch.nn.utils.rnn import pad_sequence

from common import compare
from velmora.data.speech_corpus import ASRDataset
from velmora.data.tokenizer import Q7Tokenizer

UTTERANCES = 2000
NUM_FEATS = 80
FRAMES = 300
CHARS = 40


def write_corpus(root):
    rng = np.random.default_rng(0)
    letters = np.array(list("abcdefghijklmnopqrstuvwxyz '"))
    for sub in ("fbank", "text"):
        os.makedirs(os.path.join(root, "train-clean-100", sub))
    for i in range(UTTERANCES):
        name = f"{i:05d}.npy"
        np.save(os.path.join(root, "train-clean-100", "fbank", name),
                rng.normal(size=(NUM_FEATS, FRAMES)).astype(np.float32))
        np.save(os.path.join(root, "train-clean-100", "text", name), rng.choice(letters, CHARS))


def config(root, norm):
    return {
        "root": root, "norm": norm, "num_feats": NUM_FEATS, "specaug": True,
        "specaug_conf": {"apply_freq_mask": True, "freq_mask_width_range": 10, "num_freq_mask": 2,
                         "apply_time_mask": True, "time_mask_width_range": 40, "num_time_mask": 2},
    }


def bare_load(root):
    part = os.path.join(root, "train-clean-100")
    for sub in ("fbank", "text"):
        d = os.path.join(part, sub)
        for name in sorted(os.listdir(d)):
            np.load(os.path.join(d, name))


def python_collate(ds, batch):
    # The same steps, written with PyTorch in Python.
    feats = [item[0].T for item in batch]
    feat_lengths = torch.LongTensor([f.shape[0] for f in feats])
    padded = pad_sequence(feats, batch_first=True, padding_value=0.0)
    shifted = [item[1] for item in batch]
    golden = [item[2] for item in batch]
    lengths = torch.LongTensor([len(s) for s in shifted])
    targets_shifted = pad_sequence(shifted, batch_first=True, padding_value=ds.pad_token)
    targets_golden = pad_sequence(golden, batch_first=True, padding_value=ds.pad_token)
    if ds.config["specaug"] and ds.isTrainPartition:
        x = padded.permute(0, 2, 1).unsqueeze(1)
        conf = ds.config["specaug_conf"]
        if conf["apply_freq_mask"]:
            for _ in range(conf["num_freq_mask"]):
                x = ds.freq_mask(x)
        if conf["apply_time_mask"]:
            for _ in range(conf["num_time_mask"]):
                x = ds.time_mask(x)
        padded = x.squeeze(1).permute(0, 2, 1).contiguous()
    return padded, targets_shifted, targets_golden, feat_lengths, lengths


def main():
    torch.set_num_threads(1)
    tok = Q7Tokenizer()
    with tempfile.TemporaryDirectory() as root:
        write_corpus(root)
        quiet = lambda fn: lambda: _quiet(fn)  # noqa: E731
        for norm in ("global_mvn", "none"):
            compare(f"load {UTTERANCES} utterances, norm={norm}",
                    quiet(lambda: ASRDataset("train-clean-100", config(root, norm), tok, True)),
                    lambda: bare_load(root), repeat=5, limit=1.3)
        with contextlib.redirect_stderr(io.StringIO()), contextlib.redirect_stdout(io.StringIO()):
            ds = ASRDataset("train-clean-100", config(root, "global_mvn"), tok, True)
    rng = np.random.default_rng(1)
    batches = []
    for _ in range(8):
        idx = rng.choice(len(ds), 32, replace=False)
        # Utterances of different lengths, as in a real corpus.
        batches.append([(f[:, : rng.integers(100, FRAMES)], s, g) for f, s, g in (ds[int(i)] for i in idx)])

    def ours():
        for b in batches:
            ds.collate_fn(b)

    def reference():
        for b in batches:
            python_collate(ds, b)

    compare("collate 8 batches of 32 with SpecAugment", ours, reference, repeat=41, warmup=3, limit=1.05)


def _quiet(fn):
    with contextlib.redirect_stderr(io.StringIO()), contextlib.redirect_stdout(io.StringIO()):
        return fn()
