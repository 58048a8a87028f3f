"""Train a speech recogniser on spoken digits, then evaluate it on voices it never heard.

    WANDB_MODE=disabled PYTHONPATH=src .venv/bin/python examples/train_asr.py --config examples/asr_config.yaml

Without --corpus (and with data.root null) the corpus is the spoken-digit corpus of
spoken_digits.py, synthesised with eSpeak NG and cached under the configuration's
corpus.cache_dir. Where the engine cannot be loaded, the script says so and falls
back to a synthetic corpus (not speech: each character is a noisy fixed pattern of
filter-bank values) written to a temporary directory. With --corpus the root must
hold train-clean-100/, dev-clean/ and test-clean/, each with a fbank/ directory of
features-by-frames .npy files and a text/ directory of character-array .npy files,
paired by sorted file name (test-clean/text is optional: without it the test set is
recognised but not scored).

After training, the whole dev and test sets are recognised with greedy search,
beam search, and beam search with shallow fusion of a character language model
(train_lm.py's model, trained here on the training transcripts). The report (also
written to report.txt in the run directory expts/<name>) ends with "test WER X.XX%"
for greedy search.
"""
import argparse
import copy
import json
import os
import random
import sys
import tempfile
import time
from pathlib import Path

if __name__ == "__main__" and not sys.stderr.isatty():  # a log file: no progress bars (tqdm reads this at import)
    os.environ.setdefault("TQDM_DISABLE", "1")

import numpy as np  # noqa: E402
import torch  # noqa: E402
import torch.nn.functional as F  # noqa: E402
import yaml  # noqa: E402
from torch.utils.data import DataLoader, Sampler  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))

import spoken_digits  # noqa: E402
import train_lm  # noqa: E402
from velmora.data.loader_check import loader_check  # noqa: E402
from velmora.data.speech_corpus import ASRDataset  # noqa: E402
from velmora.data.tokenizer import Q7Tokenizer  # noqa: E402
from velmora.model import EncoderDecoderTransformer  # noqa: E402
from velmora.trainers.recognition_training import ASRTrainer  # noqa: E402
from velmora.utils import create_scheduler, optimizer_factory  # noqa: E402

WORDS = ["the", "cat", "sat", "on", "a", "mat", "dog", "ran", "to", "red", "sun", "big", "old", "tree", "we", "see"]
SYNTHETIC = (("train-clean-100", 1200), ("dev-clean", 24), ("test-clean", 16))
# LMTrainer's per-epoch validation continues prompts of 20 tokens taken from longer lines.
LM_PROMPT_TOKENS = 20


def write_synthetic_corpus(root, charset, num_feats, seed=0):
    """The fallback corpus (not speech): each character of a transcript becomes a few noisy
    frames of its own fixed filter-bank pattern, between stretches of silence."""
    rng = np.random.default_rng(seed)
    words = random.Random(seed)
    patterns = {ch: rng.normal(size=num_feats) * 2 for ch in charset}
    for partition, count in SYNTHETIC:
        (root / partition / "fbank").mkdir(parents=True)
        (root / partition / "text").mkdir()
        for i in range(count):
            text = " ".join(words.choice(WORDS) for _ in range(words.randint(1, 3)))
            silence = [np.zeros(num_feats)] * int(rng.integers(4, 9))
            frames = silence + [patterns[ch] for ch in text for _ in range(rng.integers(3, 6))] + silence
            feats = np.stack(frames, axis=1) + rng.normal(scale=0.5, size=(num_feats, len(frames)))
            np.save(root / partition / "fbank" / f"{i:05d}.npy", feats.astype(np.float32))
            np.save(root / partition / "text" / f"{i:05d}.npy", np.array(list(text)))


class SimilarLengths(Sampler):
    """Training order in which each run of batch_size utterances has similar lengths: every
    epoch shuffles the utterances, sorts each pool of `pool` batches by frame count, cuts
    it into batches and shuffles the batches (from the torch random state)."""

    def __init__(self, lengths, batch_size, pool=50):
        self.lengths = torch.as_tensor(lengths)
        self.batch_size, self.pool = batch_size, pool

    def __len__(self):
        return len(self.lengths)

    def __iter__(self):
        order = torch.randperm(len(self.lengths))
        size = self.batch_size * self.pool
        pools = [chunk[torch.argsort(self.lengths[chunk], stable=True)] for chunk in order.split(size)]
        batches = list(torch.cat(pools).split(self.batch_size)) if pools else []
        for b in torch.randperm(len(batches)).tolist():
            yield from batches[b].tolist()


def padded_to(collate_fn, frames, tokens, pad_id):
    """collate_fn with the batch padded further, to a multiple of `frames` frames and of `tokens`
    tokens: the batches take a few shapes, not one per length, and CPU memory stays flat (the
    kernels cache work per shape and the allocator fragments on ever new sizes)."""
    def collate(batch):
        feats, shifted, golden, feat_lengths, transcript_lengths = collate_fn(batch)
        feats = F.pad(feats, (0, 0, 0, -feats.size(1) % frames))
        if shifted is not None:
            shifted = F.pad(shifted, (0, -shifted.size(1) % tokens), value=pad_id)
            golden = F.pad(golden, (0, -golden.size(1) % tokens), value=pad_id)
        return feats, shifted, golden, feat_lengths, transcript_lengths
    return collate


def make_loader(dataset, data, batching, shuffle, pad_id):
    """A DataLoader of data["batch_size"] utterances; with the configuration's batching section
    the training order groups similar lengths and batches are padded to a few shapes."""
    batching = batching or {}
    collate = dataset.collate_fn
    if batching.get("pad_frames_to", 1) > 1 or batching.get("pad_tokens_to", 1) > 1:
        collate = padded_to(collate, batching.get("pad_frames_to", 1), batching.get("pad_tokens_to", 1), pad_id)
    sampler = None
    if shuffle and batching.get("similar_lengths"):
        sampler = SimilarLengths([f.shape[1] for f in dataset.feats], data["batch_size"])
    return DataLoader(dataset, batch_size=data["batch_size"], shuffle=shuffle and sampler is None, sampler=sampler,
                      collate_fn=collate, num_workers=data["NUM_WORKERS"])


def references(dataset):
    """The transcripts of a dataset's feature files from <partition>/text, paired by sorted name
    (the test partition's loader carries none); None when the directory is absent."""
    text_dir = Path(dataset.fbank_dir).parent / "text"
    if not text_dir.is_dir():
        return None
    files = sorted(p for p in text_dir.iterdir() if p.suffix == ".npy")[:len(dataset.fbank_files)]
    if len(files) != len(dataset.fbank_files):
        raise ValueError(f"{text_dir} has {len(files)} transcripts for {len(dataset.fbank_files)} feature files")
    return ["".join(np.load(f, allow_pickle=False).tolist()) for f in files]


def transcripts(dataset, tokenizer):
    """A dataset's transcripts, decoded from its token rows."""
    return [tokenizer.decode(list(row), skip_special_tokens=True) for row in dataset.transcripts_golden]


def train_fusion_lm(config, config_dir, texts, min_len, run_dir):
    """Trains the fusion language model of config["fusion"] on the training transcripts
    (validated on the dev transcripts), written to run_dir/lm_text."""
    fusion = config["fusion"]
    lm_config_file = (config_dir / fusion["lm_config"]).resolve()
    with open(lm_config_file, encoding="utf-8") as f:
        lm_config = yaml.safe_load(f)
    lm_config["name"] = f"{config['name']}-lm"
    # Recognition scores prefixes as long as the longest transcript.
    lm_config["model"]["max_len"] = max(lm_config["model"]["max_len"], min_len)
    root = Path(run_dir) / "lm_text"
    root.mkdir(parents=True, exist_ok=True)
    for partition, lines in texts.items():
        (root / f"{partition}.txt").write_text("\n".join(lines) + "\n", encoding="utf-8")
    start = time.perf_counter()
    trainer, _ = train_lm.train(lm_config, lm_config_file, root, partitions=tuple(texts))
    seconds = time.perf_counter() - start
    trainer.cleanup()
    return trainer, seconds


def error_rates(trainer, refs, hyps):
    metrics = trainer._calculate_asr_metrics(refs, hyps)
    return metrics["wer"], metrics["cer"]


def run(config, config_file, corpus_root, corpus_note):
    data = dict(config["data"], root=str(corpus_root))
    tokenizer = Q7Tokenizer()
    train_set = ASRDataset("train-clean-100", data, tokenizer, True)
    stats = (train_set.global_mean, train_set.global_std) if data["norm"] == "global_mvn" else None
    val_set = ASRDataset("dev-clean", data, tokenizer, False, stats)
    test_set = ASRDataset("test-clean", data, tokenizer, False, stats)
    test_refs = references(test_set)

    def loader(dataset, shuffle):
        return make_loader(dataset, data, config.get("batching"), shuffle, tokenizer.pad_id)

    train_loader, val_loader, test_loader = loader(train_set, True), loader(val_set, False), loader(test_set, False)
    loader_check(train_loader)

    model = EncoderDecoderTransformer(input_dim=data["num_feats"], num_classes=tokenizer.num_classes, **config["model"])
    trainer = ASRTrainer(model, tokenizer, config, config["name"], str(config_file))
    training = config["training"]
    trainer.optimizer = optimizer_factory(trainer.model, config["optimizer"])
    trainer.scheduler = create_scheduler(trainer.optimizer, config["scheduler"], train_loader,
                                         training["gradient_accumulation_steps"])

    start = time.perf_counter()
    trainer.train(train_loader, val_loader, training["epochs"])
    train_seconds = time.perf_counter() - start
    last_val = trainer.training_history[-1]["val"]

    # Recognition of the whole dev and test sets with the final model.
    evaluation = config.get("evaluation", {})
    beam = int(evaluation.get("beam_width", 10))
    searches = [("greedy", 1, None, 0.0), (f"beam {beam}", beam, None, 0.0)]
    lm_seconds, lm_trainer = None, None
    texts = {"train": transcripts(train_set, tokenizer), "val": transcripts(val_set, tokenizer)}
    fusion = bool(config.get("fusion"))
    if fusion and not any(len(line) + 1 > LM_PROMPT_TOKENS for line in texts["val"]):
        print(f"Shallow fusion skipped: the language-model trainer needs a dev transcript longer than "
              f"{LM_PROMPT_TOKENS - 1} characters to validate on.")
        fusion = False
    if fusion:
        lm_trainer, lm_seconds = train_fusion_lm(config, Path(config_file).parent, texts, trainer.text_max_len + 1,
                                                 trainer.expt_root)
        weight = float(config["fusion"]["lm_weight"])
        searches.append((f"beam {beam} + LM {weight:g}", beam, lm_trainer.model, weight))

    rows, examples = [], []
    for name, width, lm, weight in searches:
        search = {"num_batches": None, "beam_width": width, "temperature": 1.0, "repeat_penalty": 1.0,
                  "lm_weight": weight, "lm_model": lm}
        tag = name.replace(" + ", "_").replace(" ", "_")
        dev = trainer.recognize(val_loader, search, f"dev {name}")
        dev_wer, dev_cer = error_rates(trainer, [r["target"] for r in dev], [r["generated"] for r in dev])
        trainer._save_generated_text(dev, f"dev_{tag}")
        test = trainer.recognize(test_loader, search, f"test {name}")
        hyps = [r["generated"] for r in test]
        test_wer = test_cer = None
        if test_refs is not None:
            test_wer, test_cer = error_rates(trainer, test_refs, hyps)
            test = [dict(r, target=ref) for r, ref in zip(test, test_refs)]
            if width == 1:
                examples = [(ref, hyp) for ref, hyp in zip(test_refs, hyps)]
        trainer._save_generated_text(test, f"test_{tag}")
        rows.append((name, dev_wer, dev_cer, test_wer, test_cer))

    report = report_lines(config, trainer, corpus_note, train_set, val_set, test_set, train_seconds, last_val, rows,
                          examples, lm_trainer, lm_seconds)
    report.append(f"Run directory: {trainer.expt_root} (checkpoints/, attn/ plots, text/ transcripts, report.txt)")
    if lm_trainer is not None:
        report.append(f"Language model run directory: {lm_trainer.expt_root}")
    greedy_wer = rows[0][3]
    report.append(f"test WER {greedy_wer:.2f}%" if greedy_wer is not None else
                  "test WER not measured: the test partition has no text/ directory")
    text = "\n".join(report) + "\n"
    (Path(trainer.expt_root) / "report.txt").write_text(text, encoding="utf-8")
    print("\n" + text, end="")
    trainer.cleanup()
    return rows


def report_lines(config, trainer, corpus_note, train_set, val_set, test_set, train_seconds, last_val, rows, examples,
                 lm_trainer, lm_seconds):
    params = sum(p.numel() for p in trainer.model.parameters())
    threads, cores = torch.get_num_threads(), len(os.sched_getaffinity(0))
    epochs = config["training"]["epochs"]
    lines = [
        "=" * 72,
        f"Corpus: {corpus_note}",
        f"Utterances: {len(train_set)} train, {len(val_set)} dev, {len(test_set)} test",
        f"Model: {params / 1e6:.2f} M parameters; {epochs} epochs in {train_seconds:.0f} s "
        f"({threads} threads on {cores} cores), batch {config['data']['batch_size']}",
        f"Per-epoch validation (greedy, first 5 dev batches) after the last epoch: "
        f"WER {last_val['wer']:.2f}%, CER {last_val['cer']:.2f}%",
    ]
    if lm_trainer is not None:
        lines.append(f"Fusion language model: character LM of train_lm.py on the training transcripts, "
                     f"trained in {lm_seconds:.0f} s")
    lines += ["", "Whole dev and test sets, final model:",
              f"  {'search':<22}{'dev WER':>9}{'dev CER':>9}{'test WER':>10}{'test CER':>10}"]

    def pct(x):
        return f"{x:.2f}%" if x is not None else "-"

    for name, dev_wer, dev_cer, test_wer, test_cer in rows:
        lines.append(f"  {name:<22}{pct(dev_wer):>9}{pct(dev_cer):>9}{pct(test_wer):>10}{pct(test_cer):>10}")
    if examples:
        wrong = [e for e in examples if e[0] != e[1]]
        shown = wrong[:3] + [e for e in examples if e[0] == e[1]][:5 - min(3, len(wrong))]
        lines += ["", f"Test examples, greedy ({len(wrong)} of {len(examples)} utterances with an error):"]
        for ref, hyp in shown:
            lines.append(f"  {'ok ' if ref == hyp else 'ERR'} ref: {ref}")
            lines.append(f"      hyp: {hyp}")
    lines.append("")
    return lines


def prepare_corpus(config, args, tmp):
    """The corpus root and a line that describes it."""
    root = args.corpus or config["data"].get("root")
    if root:
        return Path(root), f"given corpus {root}"
    corpus = dict(config.get("corpus") or {})
    cache_dir = corpus.pop("cache_dir", ".cache/spoken-digits")
    corpus.setdefault("num_mel_bins", config["data"]["num_feats"])
    try:
        root = spoken_digits.build(corpus, cache_dir=cache_dir, workers=args.workers,
                                     progress=sys.stderr.isatty())
    except spoken_digits.EngineUnavailable as err:
        print(f"eSpeak NG could not be loaded ({err}); falling back to the synthetic pattern corpus (not speech).")
        write_synthetic_corpus(Path(tmp), Q7Tokenizer().charset, config["data"]["num_feats"], args.seed)
        return Path(tmp), "synthetic character patterns (not speech: eSpeak NG could not be loaded)"
    info = json.loads((root / "corpus.json").read_text(encoding="utf-8"))
    voices, held_out = info["voices"], info["parameters"]["hold_out"]
    note = (f"spoken digits, eSpeak NG, {len(info['accents'])} English accents; "
            f"{len(voices['train'])} train, {len(voices['dev'])} dev and {len(voices['test'])} test voices "
            f"(accent+variant), none shared ({held_out} held out; {root / 'corpus.json'})")
    return root, note


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--config", default=str(Path(__file__).with_name("asr_config.yaml")))
    parser.add_argument("--corpus", help="corpus root (default: the configuration's data.root, else the generated one)")
    parser.add_argument("--workers", type=int, help="corpus generation processes (default: one per usable core)")
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args(argv)

    with open(args.config, encoding="utf-8") as f:
        config = yaml.safe_load(f)
    torch.manual_seed(args.seed)
    with tempfile.TemporaryDirectory(prefix="asr-corpus-") as tmp:
        root, note = prepare_corpus(config, args, tmp)
        return run(copy.deepcopy(config), args.config, root, note)


if __name__ == "__main__":
    main()
