"""Train a small speech recogniser, then evaluate it with greedy and beam search.

    WANDB_MODE=disabled PYTHONPATH=src .venv/bin/python examples/train_asr.py --config examples/asr_config.yaml

Without --corpus (and with data.root null) a synthetic corpus is written to a
temporary directory: each character of a transcript becomes a few noisy frames of
its own filter-bank pattern, between stretches of silence, so the task is learnable but tiny. With --corpus the
corpus root must hold train-clean-100/, dev-clean/ and test-clean/, each with a
fbank/ directory of features-by-frames .npy files and (except test-clean) a text/
directory of character-array .npy files, paired by sorted file name. The run
directory expts/<name> (under the working directory) receives the configuration
copy, the model summary, checkpoints, attention maps and the recognised texts.
"""
import argparse
import random
import tempfile
from pathlib import Path

import numpy as np
import torch
import yaml
from torch.utils.data import DataLoader

from velmora.data.loader_check import loader_check
from velmora.data.speech_corpus import ASRDataset
from velmora.data.tokenizer import Q7Tokenizer
from velmora.model import EncoderDecoderTransformer
from velmora.trainers.recognition_training import ASRTrainer
from velmora.utils import create_scheduler, optimizer_factory

WORDS = ["the", "cat", "sat", "on", "a", "mat", "dog", "ran", "to", "red", "sun", "big", "old", "tree", "we", "see"]
PARTITIONS = (("train-clean-100", 1200, True), ("dev-clean", 24, True), ("test-clean", 16, False))


def write_corpus(root, charset, num_feats, seed=0):
    """Writes a synthetic corpus; returns {partition: transcripts} (the test transcripts are not written)."""
    rng = np.random.default_rng(seed)
    words = random.Random(seed)
    patterns = {ch: rng.normal(size=num_feats) * 2 for ch in charset}
    texts = {}
    for partition, count, with_text in PARTITIONS:
        (root / partition / "fbank").mkdir(parents=True)
        if with_text:
            (root / partition / "text").mkdir()
        texts[partition] = []
        for i in range(count):
            text = " ".join(words.choice(WORDS) for _ in range(words.randint(1, 3)))
            # Silence around the speech, then a few frames per character.
            silence = [np.zeros(num_feats)] * int(rng.integers(4, 9))
            frames = silence + [patterns[ch] for ch in text for _ in range(rng.integers(3, 6))] + silence
            feats = np.stack(frames, axis=1) + rng.normal(scale=0.5, size=(num_feats, len(frames)))
            np.save(root / partition / "fbank" / f"{i:05d}.npy", feats.astype(np.float32))
            if with_text:
                np.save(root / partition / "text" / f"{i:05d}.npy", np.array(list(text)))
            texts[partition].append(text)
    return texts


def run(config, config_file, corpus_root, references=None):
    data = dict(config["data"], root=str(corpus_root))
    tokenizer = Q7Tokenizer()
    train_set = ASRDataset("train-clean-100", data, tokenizer, True)
    stats = (train_set.global_mean, train_set.global_std) if data["norm"] == "global_mvn" else None
    val_set = ASRDataset("dev-clean", data, tokenizer, False, stats)
    test_set = ASRDataset("test-clean", data, tokenizer, False, stats)

    def loader(dataset, shuffle):
        return DataLoader(dataset, batch_size=data["batch_size"], shuffle=shuffle, collate_fn=dataset.collate_fn,
                          num_workers=data["NUM_WORKERS"])

    train_loader, val_loader, test_loader = loader(train_set, True), loader(val_set, False), loader(test_set, False)
    loader_check(train_loader)

    model = EncoderDecoderTransformer(input_dim=data["num_feats"], num_classes=tokenizer.num_classes, **config["model"])
    trainer = ASRTrainer(model, tokenizer, config, config["name"], config_file)
    training = config["training"]
    trainer.optimizer = optimizer_factory(trainer.model, config["optimizer"])
    trainer.scheduler = create_scheduler(trainer.optimizer, config["scheduler"], train_loader,
                                         training["gradient_accumulation_steps"])

    trainer.train(train_loader, val_loader, training["epochs"])
    val = trainer.training_history[-1]["val"]
    print(f"\nValidation after {trainer.current_epoch} epochs: WER {val['wer']:.2f}%, CER {val['cer']:.2f}%")

    tables = trainer.evaluate(test_loader)
    for name, table in tables.items():
        print(f"\n--- {name} ---")
        for row in table.head(4).itertuples():
            line = f"{row.id:3d}  {row.transcription!r}"
            if references:
                line += f"  (reference {references[row.id]!r})"
            print(line)
        if references:
            metrics = trainer._calculate_asr_metrics(references, table["transcription"].tolist())
            print(f"test WER {metrics['wer']:.2f}%, CER {metrics['cer']:.2f}%")
    print(f"\nRun directory: {trainer.expt_root}")
    trainer.cleanup()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--config", default=str(Path(__file__).with_name("asr_config.yaml")))
    parser.add_argument("--corpus", help="corpus root (default: the configuration's data.root, else a generated one)")
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args()

    with open(args.config, encoding="utf-8") as f:
        config = yaml.safe_load(f)
    torch.manual_seed(args.seed)

    corpus_root = args.corpus or config["data"].get("root")
    if corpus_root:
        run(config, args.config, Path(corpus_root))
        return
    with tempfile.TemporaryDirectory(prefix="asr-corpus-") as tmp:
        texts = write_corpus(Path(tmp), Q7Tokenizer().charset, config["data"]["num_feats"], args.seed)
        run(config, args.config, Path(tmp), references=texts["test-clean"])


if __name__ == "__main__":
    main()
