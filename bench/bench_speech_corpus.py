"""ASRDataset: corpus loading against bare np.load and a plain-Python loader, collation against the same
steps in Python.

Loading is timed against two baselines over the same files:
- the bare np.load loop, which only reads every feature and transcript file (no slicing, joining,
  tokenising, statistics or checks): a lower bound that our loader, doing more, is to beat;
- a plain-Python loader doing the same work as ours: np.load of both files, the finite check of the
  features, the transcript joined and tokenised into target rows, and under global_mvn the running
  statistics merged per utterance in 64-bit floats, as a NumPy user would write them.
"""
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


def python_load(root, norm, tok):
    part = os.path.join(root, "train-clean-100")
    fbank_dir, text_dir = os.path.join(part, "fbank"), os.path.join(part, "text")
    fbank = [os.path.join(fbank_dir, n) for n in sorted(os.listdir(fbank_dir)) if n.endswith(".npy")]
    text = [os.path.join(text_dir, n) for n in sorted(os.listdir(text_dir)) if n.endswith(".npy")]
    stats = norm == "global_mvn"
    count, mean, m2 = 0, np.zeros(NUM_FEATS), np.zeros(NUM_FEATS)
    feats, shifted, golden = [], [], []
    feat_max_len = text_max_len = total_chars = total_tokens = 0
    for feature_file, text_file in zip(fbank, text):
        x = np.load(feature_file)[:NUM_FEATS]
        frames = x.shape[1]
        if stats:
            # Chan's merge of the utterance's own mean and squared deviations.
            d = x.astype(np.float64)
            utterance_mean = d.mean(1)
            d -= utterance_mean[:, None]
            utterance_m2 = np.einsum("ij,ij->i", d, d)
            if not np.isfinite(utterance_m2).all():
                raise ValueError(f"{feature_file!r} holds a non-finite value")
            delta = utterance_mean - mean
            total = count + frames
            mean += delta * (frames / total)
            m2 += utterance_m2 + delta * delta * (count * frames / total)
            count = total
        elif not np.isfinite(x).all():
            raise ValueError(f"{feature_file!r} holds a non-finite value")
        feats.append(x)
        feat_max_len = max(feat_max_len, frames)
        transcript = "".join(np.load(text_file).tolist())
        tokens = tok.encode(transcript)
        total_chars += len(transcript)
        total_tokens += len(tokens)
        text_max_len = max(text_max_len, len(tokens) + 1)
        shifted.append([tok.sos_id] + tokens)
        golden.append(tokens + [tok.eos_id])
    result = [feats, shifted, golden, feat_max_len, text_max_len, total_chars / total_tokens]
    if stats:
        result.append(torch.from_numpy(mean).float())
        result.append(torch.sqrt(torch.from_numpy(m2 / (count - 1)) + 1e-8).float())
    return result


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
        # The same result from both loaders.
        for norm in ("global_mvn", "none"):
            ds = _quiet(lambda: ASRDataset("train-clean-100", config(root, norm), tok, True))
            reference = python_load(root, norm, tok)
            assert ds.transcripts_golden == reference[2] and ds.avg_chars_per_token == reference[5]
            assert all(np.array_equal(a, b) for a, b in zip(ds.feats, reference[0]))
            if norm == "global_mvn":
                torch.testing.assert_close(ds.global_mean, reference[6])
                torch.testing.assert_close(ds.global_std, reference[7])
            del ds, reference
        # The bare loop is the bar to beat; against the same work in Python the limit leaves about
        # twice the measured ratio for the noise of a shared machine.
        for norm, bare_limit, python_limit in (("none", 0.8, 0.6), ("global_mvn", 1.0, 0.6)):
            ours = quiet(lambda: ASRDataset("train-clean-100", config(root, norm), tok, True))
            compare(f"load {UTTERANCES} utterances, norm={norm}, against the bare np.load loop", ours,
                    lambda: bare_load(root), repeat=7, limit=bare_limit)
            compare(f"load {UTTERANCES} utterances, norm={norm}, against the same work in Python", ours,
                    quiet(lambda: python_load(root, norm, tok)), repeat=7, limit=python_limit)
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
