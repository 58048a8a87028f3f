"""Train a small character-level language model, then evaluate it by generating text.

    WANDB_MODE=disabled PYTHONPATH=src .venv/bin/python examples/train_lm.py --config examples/lm_config.yaml

The corpus is a few kilobytes of sentences from a small grammar, written to the
configured data root (under the working directory) when it is not there yet. After
training, the model continues 50 test prompts of 10 characters; the script counts
how many greedy continuations complete a sentence of the grammar. The run
directory expts/<name> receives the configuration copy, the model summary,
checkpoints, attention maps and the generated texts. train_asr.py trains the same
model on its corpus's transcripts for shallow fusion (train()).
"""
import argparse
import itertools
import os
import random
import sys
from pathlib import Path

if __name__ == "__main__" and not sys.stderr.isatty():  # a log file: no progress bars (tqdm reads this at import)
    os.environ.setdefault("TQDM_DISABLE", "1")

import torch  # noqa: E402
import yaml  # noqa: E402
from torch.utils.data import DataLoader  # noqa: E402

from velmora.data.loader_check import loader_check  # noqa: E402
from velmora.data.lm_dataset import LMDataset  # noqa: E402
from velmora.data.tokenizer import Q7Tokenizer  # noqa: E402
from velmora.model import DecoderOnlyTransformer  # noqa: E402
from velmora.trainers.language_training import LMTrainer  # noqa: E402
from velmora.utils import create_scheduler, optimizer_factory  # noqa: E402

SUBJECTS = ["the cat", "a dog", "the old man", "my sister", "the bird", "a child", "the farmer", "our teacher"]
VERBS = ["sees", "likes", "finds", "carries", "watches", "paints", "feeds", "follows"]
OBJECTS = ["the ball", "a red apple", "the small boat", "some bread", "the garden", "a blue kite", "the river"]
PLACES = ["in the park", "at home", "near the river", "after school", "in the morning", "by the sea"]
GRAMMAR = {" ".join(w for w in words if w) for words in itertools.product(SUBJECTS, VERBS, OBJECTS, [""] + PLACES)}


def sentence(rng):
    words = [rng.choice(SUBJECTS), rng.choice(VERBS), rng.choice(OBJECTS)]
    if rng.random() < 0.6:
        words.append(rng.choice(PLACES))
    return " ".join(words)


def write_corpus(root, sizes=(("train", 360), ("val", 40), ("test", 60)), seed=0):
    """Writes one file per partition, one sentence per line; leaves existing files alone."""
    root.mkdir(parents=True, exist_ok=True)
    rng = random.Random(seed)
    for partition, count in sizes:
        path = root / f"{partition}.txt"
        lines = [sentence(rng) for _ in range(count)]
        if not path.exists():
            path.write_text("\n".join(lines) + "\n", encoding="utf-8")


def is_grammatical(prompt, generated, sos="<sos>", eos="<eos>"):
    """Whether a prompt and its continuation (with their start and end tokens) form one finished sentence."""
    text = prompt + generated
    return text.startswith(sos) and text.endswith(eos) and text[len(sos):-len(eos)] in GRAMMAR


def train(config, config_file, root, partitions=("train", "val", "test")):
    """Trains config's model on <root>/<partition>.txt; returns the trainer and the loaders by partition."""
    data = dict(config["data"], root=str(root))
    tokenizer = Q7Tokenizer()
    datasets = {p: LMDataset(p, data, tokenizer) for p in partitions}
    loaders = {
        p: DataLoader(ds, batch_size=data["batch_size"], shuffle=p == "train", collate_fn=ds.collate_fn,
                      num_workers=data.get("NUM_WORKERS", 0))
        for p, ds in datasets.items()
    }
    loader_check(loaders["train"])

    longest = max(ds.text_max_len for ds in datasets.values())
    if longest > config["model"]["max_len"]:
        raise SystemExit(f"The corpus has sequences of {longest} tokens; raise model.max_len to at least that.")
    model = DecoderOnlyTransformer(num_classes=tokenizer.num_classes, **config["model"])

    trainer = LMTrainer(model, tokenizer, config, config["name"], str(config_file))
    training = config["training"]
    trainer.optimizer = optimizer_factory(trainer.model, config["optimizer"])
    trainer.scheduler = create_scheduler(trainer.optimizer, config["scheduler"], loaders["train"],
                                         training["gradient_accumulation_steps"])
    trainer.train(loaders["train"], loaders["val"], training["epochs"])
    return trainer, loaders


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--config", default=str(Path(__file__).with_name("lm_config.yaml")))
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args(argv)

    with open(args.config, encoding="utf-8") as f:
        config = yaml.safe_load(f)
    torch.manual_seed(args.seed)

    root = Path(config["data"]["root"])
    write_corpus(root)
    trainer, loaders = train(config, args.config, root)
    metrics, generated = trainer.evaluate(loaders["test"])

    print("\nTest perplexity per token: {:.3f}, per character: {:.3f}".format(
        metrics["perplexity_token"], metrics["perplexity_char"]))
    for name, results in generated.items():
        print(f"\n--- {name} ---")
        for result in results[:3]:
            print(f"{result['prompt']!r} -> {result['generated']!r} (reference {result['original']!r})")
    greedy = generated.get("greedy", [])
    valid = sum(is_grammatical(r["prompt"], r["generated"]) for r in greedy)
    print(f"\nGreedy continuations that finish a sentence of the grammar: {valid} of {len(greedy)}")
    print(f"Run directory: {trainer.expt_root}")
    trainer.cleanup()
    return valid, len(greedy)


if __name__ == "__main__":
    main()
