import copy
import inspect
import json
import math
import random
import shutil
import textwrap
from pathlib import Path
from types import SimpleNamespace

import pytest
import torch
import torch.nn.functional as F
import yaml
from torch.overrides import TorchFunctionMode
from torch.utils.data import DataLoader

import velmora.trainers.language_training as lt
from velmora.data.lm_dataset import LMDataset
from velmora.data.tokenizer import Q7Tokenizer
from velmora.decoding.token_search import SequenceGenerator
from velmora.model import DecoderOnlyTransformer, EncoderDecoderTransformer
from velmora.trainers.language_training import LMTrainer
from velmora.trainers.training_core import BaseTrainer
from velmora.utils import create_scheduler, optimizer_factory

TOK = Q7Tokenizer()
V = TOK.num_classes
MAX_LEN = 40
WORDS = "the a cat dog sat ran on in park mat sun warm bird sings at dawn".split()
METRIC_KEYS = ["ce_loss_token", "ce_loss_char", "perplexity_token", "perplexity_char"]


def make_lines(count, seed):
    rng = random.Random(seed)
    lines = []
    for _ in range(count):
        target = rng.randint(20, 34)
        words = []
        while len(" ".join(words)) < target:
            words.append(rng.choice(WORDS))
        lines.append(" ".join(words)[:36])
    return lines


@pytest.fixture(autouse=True)
def workdir(tmp_path, monkeypatch):
    """Runs every test in its own directory, holding the corpus; the experiment directory lands there."""
    monkeypatch.chdir(tmp_path)
    data = tmp_path / "data"
    data.mkdir()
    for partition, count, seed in [("train", 16, 0), ("val", 12, 1), ("test", 12, 2)]:
        (data / f"{partition}.txt").write_text("\n".join(make_lines(count, seed)) + "\n")
    yield tmp_path


def dataset(partition):
    return LMDataset(partition, {"root": "data"}, TOK)


def loader(ds, batch_size=4):
    return DataLoader(ds, batch_size=batch_size, collate_fn=ds.collate_fn)


class ListLoader:
    """A loader over fixed batches, with the dataset they came from."""

    def __init__(self, dataset, batches):
        self.dataset, self.batches = dataset, batches

    def __len__(self):
        return len(self.batches)

    def __iter__(self):
        return iter(self.batches)


def make_model(seed=0, layers=2):
    torch.manual_seed(seed)
    return DecoderOnlyTransformer(layers, 16, 2, 32, 0.0, MAX_LEN, V)


def make_trainer(model=None, run="run", **training):
    config = {"training": {"gradient_accumulation_steps": 1, **training}, "data": {"root": "data", "batch_size": 2}}
    Path("config.yaml").write_text(yaml.safe_dump(config))
    return LMTrainer(model if model is not None else make_model(), TOK, config, run, "config.yaml", "cpu")


def with_optimizer(trainer, lr=0.0, scheduler=None):
    trainer.optimizer = torch.optim.SGD(trainer.model.parameters(), lr=lr)
    trainer.scheduler = scheduler(trainer.optimizer) if scheduler else torch.optim.lr_scheduler.LambdaLR(
        trainer.optimizer, lambda step: 1.0)
    return trainer


class FakeBar:
    bars = []

    def __init__(self, **kwargs):
        self.kwargs, self.postfix, self.updates, self.closed = kwargs, [], 0, False
        FakeBar.bars.append(self)

    def set_postfix(self, **kwargs):
        self.postfix.append(kwargs)

    def update(self):
        self.updates += 1

    def close(self):
        self.closed = True


@pytest.fixture
def bars(monkeypatch):
    FakeBar.bars = []
    monkeypatch.setattr(lt, "tqdm", FakeBar)
    return FakeBar.bars


def reference_ce(model, batches, smoothing=0.0):
    """Cross-entropy per target token over all batches, in float32 without autocast."""
    total, count = 0.0, 0
    with torch.no_grad():
        for shifted, golden, lengths in batches:
            logits, _ = model(shifted, target_lengths=lengths)
            total += F.cross_entropy(logits.reshape(-1, V), golden.reshape(-1), ignore_index=TOK.pad_id,
                                     label_smoothing=smoothing, reduction="sum").item()
            count += int((golden != TOK.pad_id).sum())
            assert int((golden != TOK.pad_id).sum()) == int(lengths.sum())  # lengths count the targets
    return total / count


def batch_means(model, batches):
    with torch.no_grad():
        return [F.cross_entropy(model(s, target_lengths=n)[0].reshape(-1, V), g.reshape(-1),
                                ignore_index=TOK.pad_id).item() for s, g, n in batches]


# ---------------------------------------------------------------- module frame


def test_module_frame_and_class_surface():
    names = [n for n in vars(lt) if not n.startswith("__")]
    assert names == ["BaseTrainer", "torch", "nn", "tqdm", "Dict", "Tuple", "Any", "Optional", "List",
                     "create_scheduler", "SequenceGenerator", "LMTrainer"]
    assert lt.BaseTrainer is BaseTrainer and lt.SequenceGenerator is SequenceGenerator
    assert lt.create_scheduler is create_scheduler and lt.nn is torch.nn and lt.tqdm.__name__ == "tqdm"
    assert LMTrainer.__bases__ == (BaseTrainer,) and LMTrainer.__module__ == "velmora.trainers.language_training"
    # the summary lines open the longer docstrings, in the layout of the others
    assert LMTrainer.__doc__.startswith("\n    Language Model Trainer class that handles the training, validation, "
                                        "and generation loops.\n")
    assert LMTrainer.__doc__.endswith("\n    ")
    own = ["__init__", "_train_epoch", "_validate_epoch", "train", "evaluate", "generate",
           "_get_evaluation_generation_configs"]
    assert [n for n in vars(LMTrainer) if callable(vars(LMTrainer)[n])] == own
    assert not inspect.isabstract(LMTrainer)
    signatures = {n: str(inspect.signature(getattr(LMTrainer, n))) for n in own}
    assert signatures == {
        "__init__": "(self, model, tokenizer, config, run_name, config_file, device=None)",
        "_train_epoch": "(self, dataloader) -> 'Tuple[Dict[str, float], Dict[str, torch.Tensor]]'",
        "_validate_epoch": "(self, dataloader)",
        "train": "(self, train_dataloader, val_dataloader, epochs: 'int')",
        "evaluate": "(self, test_dataloader)",
        "generate": "(self, dataloader, generation_config: 'Optional[Dict[str, Any]]' = None) "
                    "-> 'List[Dict[str, Any]]'",
        "_get_evaluation_generation_configs": "(self) -> 'Dict[str, Dict[str, Any]]'",
    }
    assert inspect.cleandoc(LMTrainer._train_epoch.__doc__).splitlines() == [
        "Train for one epoch.", "", "Args:", "    dataloader: DataLoader for training data", "Returns:",
        "    Tuple[Dict[str, float], Dict[str, torch.Tensor]]: Training metrics and attention weights"]
    doc = LMTrainer.generate.__doc__
    assert doc.startswith("\n        Evaluate the model by generating sequences from prompts.\n") and doc.endswith("\n        ")
    assert all(line.startswith(" " * 8) for line in doc.splitlines() if line)


class Recording(dict):
    """A configuration section that records the keys read from it."""

    def __init__(self, name, read, **items):
        super().__init__(**items)
        self.name, self.read = name, read

    def __getitem__(self, key):
        self.read.add(f"{self.name}.{key}")
        return super().__getitem__(key)

    def get(self, key, default=None):
        self.read.add(f"{self.name}.{key}")
        return super().get(key, default)


def test_the_class_docstring_names_every_configuration_key_read():
    read = set()
    config = {"training": Recording("training", read, gradient_accumulation_steps=2, label_smoothing=0.1),
              "data": Recording("data", read, root="data", batch_size=2)}
    Path("config.yaml").write_text("training: {}\n")
    trainer = with_optimizer(LMTrainer(make_model(), TOK, config, "run", "config.yaml", "cpu"))
    ds = dataset("val")
    trainer._train_epoch(loader(ds, 4))
    trainer._validate_epoch(loader(ds, 4))
    trainer.generate(loader(ds), generation_config={"num_samples": 2, "prompt_length": 5})
    assert {"training.gradient_accumulation_steps", "training.label_smoothing", "data.batch_size"} <= read
    assert [key for key in sorted(read) if key not in LMTrainer.__doc__] == []


def test_construction(capsys):
    trainer = make_trainer(label_smoothing=0.2)
    assert capsys.readouterr().out.startswith("Using device: cpu\n")
    assert isinstance(trainer.criterion, torch.nn.CrossEntropyLoss)
    assert trainer.criterion.ignore_index == TOK.pad_id and trainer.criterion.label_smoothing == 0.2
    assert make_trainer().criterion.label_smoothing == 0.0
    assert trainer.optimizer is None and trainer.scheduler is None and trainer.current_epoch == 0
    assert (Path("expts") / "run" / "config.yaml").is_file()
    with pytest.raises(KeyError, match="training"):
        LMTrainer(make_model(), TOK, {"data": {}}, "run", "config.yaml")
    with pytest.raises(TypeError, match=r"Argument 'config' has incorrect type \(expected dict, got list\)"):
        LMTrainer(make_model(), TOK, [], "run", "config.yaml")


# ---------------------------------------------------------------- epochs


@pytest.mark.parametrize("smoothing", [0.0, 0.1])
def test_validation_epoch_is_a_token_weighted_mean(smoothing, bars):
    trainer = make_trainer(model=trained_model(), **({"label_smoothing": smoothing} if smoothing else {}))
    ds = dataset("val")
    ds.avg_chars_per_token = 2.5
    batches = list(loader(ds, 5))  # 5, 5 and 2 rows of different lengths
    model = trainer.model
    model.eval()
    expected = reference_ce(model, batches, smoothing)
    assert abs(sum(batch_means(model, batches)) / len(batches) - expected) > 1e-3  # weighting matters here
    model.train()
    metrics, attn = trainer._validate_epoch(dataloader=ListLoader(ds, batches))

    assert list(metrics) == METRIC_KEYS and all(type(v) is float for v in metrics.values())
    assert metrics["ce_loss_token"] == pytest.approx(expected, rel=1e-6)
    assert metrics["ce_loss_char"] == metrics["ce_loss_token"] / 2.5
    assert metrics["perplexity_token"] == torch.exp(torch.tensor(metrics["ce_loss_token"])).item()
    assert metrics["perplexity_char"] == torch.exp(torch.tensor(metrics["ce_loss_char"])).item()
    assert not model.training
    last = batches[-1][0]
    assert list(attn) == ["layer1_dec_self", "layer2_dec_self"]
    assert attn["layer1_dec_self"].shape == (last.shape[0], last.shape[1], last.shape[1])

    bar = bars[-1]
    assert bar.kwargs == dict(total=3, dynamic_ncols=True, leave=False, position=0, desc="[Validating LM]")
    assert [list(p) for p in bar.postfix] == [["ce_loss_token", "perplexity_token"]] * 3
    running = reference_ce(model, batches[:2], smoothing)
    assert float(bar.postfix[1]["ce_loss_token"]) == pytest.approx(running, abs=1e-4)
    assert float(bar.postfix[1]["perplexity_token"]) == pytest.approx(math.exp(running), rel=1e-4)
    assert bar.updates == 3 and bar.closed


def test_validation_epoch_runs_the_model_in_inference_mode(bars):
    trainer = make_trainer()
    model = trainer.model
    modes = []
    forward = model.forward
    model.forward = lambda *args, **kwargs: modes.append(torch.is_inference_mode_enabled()) or forward(*args, **kwargs)
    trainer._validate_epoch(loader(dataset("val"), 5))
    assert modes == [True] * 3


def batch_grads(model, batch):
    model.zero_grad()
    shifted, golden, lengths = batch
    logits, _ = model(shifted, target_lengths=lengths)
    F.cross_entropy(logits.reshape(-1, V), golden.reshape(-1), ignore_index=TOK.pad_id).backward()
    grads = torch.cat([p.grad.flatten() for p in model.parameters()])
    model.zero_grad()
    return grads


@pytest.mark.parametrize("k, groups", [
    (1, [[0], [1], [2]]),
    (3, [[0, 1, 2], [3, 4]]),  # a final step for the trailing batches, each divided by k
    (2, [[0, 1], [2, 3]]),
])
def test_training_epoch_accumulates_gradients(k, groups, bars):
    trainer = with_optimizer(make_trainer(gradient_accumulation_steps=k))
    ds = dataset("train")
    ds.avg_chars_per_token = 4.0
    n = sum(map(len, groups))
    batches = list(loader(ds, 3))[:n]
    model = trainer.model
    model.train()
    reference = [batch_grads(model, b) for b in batches]
    expected_loss = reference_ce(model, batches)

    stepped = []
    trainer.optimizer.register_step_pre_hook(
        lambda opt, args, kwargs: stepped.append(torch.cat([p.grad.flatten() for p in model.parameters()])))
    model.eval()
    metrics, attn = trainer._train_epoch(ListLoader(ds, batches))

    assert model.training and len(stepped) == len(groups)
    for got, group in zip(stepped, groups):
        want = sum(reference[i] for i in group) / k
        assert (got - want).norm() / want.norm() < 1e-2  # float16 autocast
    assert trainer.scheduler.last_epoch == len(groups)  # one scheduler step per optimizer step
    assert all(p.grad is None or not p.grad.any() for p in model.parameters())
    assert list(metrics) == METRIC_KEYS
    assert metrics["ce_loss_token"] == pytest.approx(expected_loss, rel=5e-3)  # the undivided loss
    assert metrics["ce_loss_char"] == metrics["ce_loss_token"] / 4.0
    assert metrics["perplexity_char"] == torch.exp(torch.tensor(metrics["ce_loss_char"])).item()
    assert set(attn) == {"layer1_dec_self", "layer2_dec_self"} and attn["layer1_dec_self"].shape[0] == 3

    bar = bars[-1]
    assert bar.kwargs == dict(total=n, dynamic_ncols=True, leave=False, position=0, desc="[Training LM]")
    assert [p["acc_step"] for p in bar.postfix] == [f"{i % k + 1}/{k}" for i in range(n)]
    assert [list(p) for p in bar.postfix] == [["ce_loss_token", "perplexity_token", "acc_step"]] * n
    assert bar.postfix[-1]["ce_loss_token"] == f"{metrics['ce_loss_token']:.4f}"
    assert bar.updates == n and bar.closed


def test_training_epoch_with_a_plateau_scheduler_and_bad_input(bars):
    trainer = with_optimizer(make_trainer(gradient_accumulation_steps=2), lr=0.01,
                             scheduler=torch.optim.lr_scheduler.ReduceLROnPlateau)
    calls = []
    trainer.scheduler.step = lambda *args: calls.append(args)
    ds = dataset("train")
    before = [p.detach().clone() for p in trainer.model.parameters()]
    trainer._train_epoch(loader(ds, 4))
    assert calls == []  # a plateau scheduler is stepped by the training loop only
    assert any(not torch.equal(a, b) for a, b in zip(before, trainer.model.parameters()))

    batch = next(iter(loader(ds, 4)))
    with pytest.raises(ValueError, match="too many values to unpack"):
        trainer._train_epoch(ListLoader(ds, [batch + (batch[2],)]))
    for epoch in (trainer._train_epoch, trainer._validate_epoch):
        with pytest.raises(ZeroDivisionError):
            epoch(ListLoader(ds, []))
    del trainer.config["training"]["gradient_accumulation_steps"]
    with pytest.raises(KeyError, match="gradient_accumulation_steps"):
        trainer._train_epoch(loader(ds, 4))


# ---------------------------------------------------------------- training loop


def stub_epochs(trainer, val_losses, events, train_attn=None):
    attn = {"layer1_dec_self": torch.rand(2, 5, 5), "layer2_dec_self": torch.rand(2, 5, 5)}
    losses = iter(val_losses)
    trainer._train_epoch = lambda dl: events.append(("train", dl)) or ({"ce_loss_char": 9.0},
                                                                       attn if train_attn is None else train_attn)
    trainer._validate_epoch = lambda dl: events.append(("val", dl)) or ({"ce_loss_char": next(losses)}, attn)
    trainer.generate = lambda dl: events.append(("generate", dl)) or [{"prompt": "p", "score": -1.0}]
    real_log, real_save = trainer._log_metrics, trainer.save_checkpoint
    trainer._log_metrics = lambda metrics, step: events.append(("log", step)) or real_log(metrics, step)
    trainer._save_attention_plot = lambda w, epoch, tag: events.append(("plot", tag, epoch, w))
    trainer.save_checkpoint = lambda name: events.append(
        ("save", name, trainer.current_epoch, trainer.best_metric)) or real_save(name)
    return attn


def test_training_loop_epochs_best_checkpoints_and_files(capsys):
    trainer = with_optimizer(make_trainer())
    events = []
    attn = stub_epochs(trainer, [2.0, 1.5, 1.5, 1.7, 3.0, 3.5], events)
    assert trainer.train("T", "V", 4) is None
    saves = [e[1:] for e in events if e[0] == "save"]
    last, best = "checkpoint-last-epoch-model.pth", "checkpoint-best-metric-model.pth"
    assert saves == [(last, 0, math.inf), (best, 0, 2.0), (last, 1, 2.0), (best, 1, 1.5), (last, 2, 1.5),
                     (last, 3, 1.5)]
    assert trainer.best_metric == 1.5 and trainer.current_epoch == 4
    assert [e[:2] for e in events[:5]] == [("train", "T"), ("val", "V"), ("generate", "V"), ("log", 0),
                                           ("plot", "train_self")]
    plots = [e for e in events if e[0] == "plot"]
    assert [(tag, epoch) for _, tag, epoch, _ in plots[:2]] == [("train_self", 0), ("val_self", 0)]
    assert all(torch.equal(w, attn["layer1_dec_self"][0]) for *_, w in plots)
    assert sorted(p.name for p in Path("expts/run/text").iterdir()) == [f"text_val_epoch_{e}.json" for e in range(4)]
    assert json.loads(Path("expts/run/text/text_val_epoch_3.json").read_text()) == [{"prompt": "p", "score": -1.0}]
    assert [h["epoch"] for h in trainer.training_history] == [0, 1, 2, 3]
    assert list(trainer.training_history[0]) == ["epoch", "train", "val", "lr"]
    out = capsys.readouterr().out
    assert "\n📊 Metrics (Epoch 3):\n├── TRAIN:\n│   └── ce_loss_char: 9.0000\n└── VAL:\n" in out

    # a second call goes on from the epoch counter; its best starts afresh; 2.9 epochs run as 2
    events.clear()
    trainer.train("T", "V", 2.9)
    assert [e[1:4] for e in events if e[0] == "save"] == [(last, 4, 1.5), (best, 4, 3.0), (last, 5, 3.0)]
    assert trainer.best_metric == 3.0 and trainer.current_epoch == 6
    record = torch.load("expts/run/checkpoints/" + best, weights_only=True)
    assert record["epoch"] == 4 and record["best_metric"] == 3.0


class RecordingPlateau(torch.optim.lr_scheduler.ReduceLROnPlateau):
    events = None

    def step(self, *args):
        RecordingPlateau.events.append(("plateau",) + args)


def test_training_loop_steps_a_plateau_scheduler_before_recording():
    trainer = with_optimizer(make_trainer(), scheduler=RecordingPlateau)
    events = RecordingPlateau.events = []
    stub_epochs(trainer, [0.7, 0.6], events, train_attn={})
    trainer.train("T", "V", epochs=2)
    kinds = [e[0] for e in events]
    assert kinds[:6] == ["train", "val", "generate", "plateau", "log", "plot"]
    assert [e for e in events if e[0] == "plateau"] == [("plateau", 0.7), ("plateau", 0.6)]
    # an empty attention dictionary draws no map
    assert [e[1] for e in events if e[0] == "plot"] == ["val_self", "val_self"]


@pytest.mark.parametrize("optimizer, scheduler, message", [
    (False, False, "Scheduler is not initialized, initialize it first!"),
    (True, False, "Scheduler is not initialized, initialize it first!"),
    (False, True, "Optimizer is not initialized, initialize it first!"),
])
def test_training_loop_refuses_to_run_without_optimizer_or_scheduler(optimizer, scheduler, message):
    trainer = with_optimizer(make_trainer())
    trainer.optimizer = trainer.optimizer if optimizer else None
    trainer.scheduler = trainer.scheduler if scheduler else None
    with pytest.raises(ValueError) as info:
        trainer.train(None, None, 0)
    assert str(info.value) == message


def test_training_loop_epoch_argument():
    trainer = with_optimizer(make_trainer())
    with pytest.raises(TypeError, match=r"Argument 'epochs' has incorrect type \(expected int, got str\)"):
        trainer.train(None, None, "2")
    trainer.train(None, None, 0)
    assert trainer.current_epoch == 0 and trainer.training_history == []


def readme_resume_lines():
    """The code block of the README's "Resuming a run" section."""
    readme = (Path(__file__).resolve().parents[1] / "README.md").read_text(encoding="utf-8")
    section = readme.split("\n## Resuming a run\n", 1)[1].split("\n## ", 1)[0]
    return textwrap.dedent("\n".join(line for line in section.splitlines() if line.startswith("    ")))


def scripted_val_losses(trainer, losses):
    """Real validation epochs whose ce_loss_char, the best-checkpoint metric, comes from `losses`."""
    validate, values = trainer._validate_epoch, iter(losses)

    def scripted(dl):
        metrics, attn = validate(dl)
        return {**metrics, "ce_loss_char": next(values)}, attn

    trainer._validate_epoch = scripted


@pytest.mark.parametrize("recipe, resumed_losses, best", [
    (True, [2.5, 2.2], (1, 1.5)),  # the resumed epochs are worse: the earlier best file is kept
    (True, [1.2, 1.4], (3, 1.2)),  # a resumed epoch is better: it becomes the best
    (False, [2.5, 2.6], (2, 2.5)),  # load_checkpoint and train alone: epoch 2 again, the worse value is the best
])
def test_resuming_a_run_as_the_readme_says(recipe, resumed_losses, best):
    train_dl, val_dl = loader(dataset("train")), loader(dataset("val"))
    first = with_optimizer(make_trainer(), lr=0.1)
    scripted_val_losses(first, [2.0, 1.5, 1.8])
    first.train(train_dl, val_dl, 3)
    ckpt = first.checkpoint_dir
    (first.text_dir / "text_val_epoch_2.json").write_text("[]")  # rewritten only if epoch 2 runs again

    trainer = with_optimizer(make_trainer(make_model(seed=5)), lr=0.1)  # a new trainer over the same run
    scripted_val_losses(trainer, resumed_losses)
    if recipe:
        exec(readme_resume_lines(), {"trainer": trainer, "train_loader": train_dl, "val_loader": val_dl,
                                     "epochs": 2, "shutil": shutil, "torch": torch})
        assert [h["epoch"] for h in trainer.training_history] == [0, 1, 2, 3, 4]
        assert (first.text_dir / "text_val_epoch_2.json").read_text() == "[]"
        earlier = torch.load(ckpt / "checkpoint-best-before-resume.pth", weights_only=True)
        assert (earlier["epoch"], earlier["best_metric"]) == (1, 1.5)
    else:
        trainer.load_checkpoint("checkpoint-last-epoch-model.pth")
        trainer.train(train_dl, val_dl, 2)
        assert [h["epoch"] for h in trainer.training_history] == [0, 1, 2, 2, 3]
        assert (first.text_dir / "text_val_epoch_2.json").read_text() != "[]"
    last = torch.load(ckpt / "checkpoint-last-epoch-model.pth", weights_only=True)
    assert last["epoch"] == trainer.current_epoch - 1 == (4 if recipe else 3)
    record = torch.load(ckpt / "checkpoint-best-metric-model.pth", weights_only=True)
    assert (record["epoch"], record["best_metric"]) == best and trainer.best_metric == best[1]


# ---------------------------------------------------------------- generation


def reference_greedy(model, prompt, max_len):
    """Greedy search one token at a time with the model's score, summing log-probabilities."""
    seq, score = prompt.tolist(), 0.0
    with torch.no_grad():
        while len(seq) < max_len:
            logp = torch.log_softmax(model.score(torch.tensor([seq]))[0].float(), -1)
            token = int(logp.argmax())
            score += logp[token].item()
            seq.append(token)
            if token == TOK.eos_id:
                break
    return seq, score


_TRAINED = {}


def trained_model(epochs=40):
    """A model that has seen the validation text a little, so that it writes words (made once)."""
    model = make_model(seed=1)
    if epochs in _TRAINED:
        model.load_state_dict(_TRAINED[epochs])
        return model
    ds = dataset("val")
    optimizer = torch.optim.Adam(model.parameters(), lr=1e-2)
    model.train()
    for _ in range(epochs):
        for shifted, golden, lengths in loader(ds, 6):
            logits, _ = model(shifted, target_lengths=lengths)
            loss = F.cross_entropy(logits.reshape(-1, V), golden.reshape(-1), ignore_index=TOK.pad_id)
            optimizer.zero_grad()
            loss.backward()
            optimizer.step()
    _TRAINED[epochs] = copy.deepcopy(model.state_dict())
    return model


def test_default_generation_is_greedy_over_twenty_token_prompts(capsys):
    trainer = make_trainer(model=trained_model())
    ds = dataset("val")
    trainer.model.train()
    capsys.readouterr()
    results = trainer.generate(loader(ds))
    assert capsys.readouterr().out == "Generating with greedy search...\n"
    assert not trainer.model.training

    prompts, originals = ds.sample_prompts(num_samples=10, prompt_length=20, seed=62049)
    assert len(results) == len(prompts) == 10
    ended = 0
    for result, prompt, original in zip(results, prompts, originals):
        seq, score = reference_greedy(trainer.model, prompt, MAX_LEN)
        assert list(result) == ["prompt", "original", "generated", "score"]
        assert result["prompt"] == TOK.decode(prompt.tolist()) and result["prompt"].startswith("<sos>")
        assert result["original"] == TOK.decode(original[20:].tolist()) and result["original"].endswith("<eos>")
        assert result["generated"] == TOK.decode(seq[20:])
        assert result["score"] == pytest.approx(score, abs=1e-4) and type(result["score"]) is float
        ended += result["generated"].endswith("<eos>")
    assert ended > 0  # some continuations stop at the end token, which they keep


class SpyGenerator(SequenceGenerator):
    made, calls = [], []

    def __init__(self, **kwargs):
        SpyGenerator.made.append(kwargs)
        super().__init__(**kwargs)

    def generate_greedy(self, x, **kwargs):
        return self.record("greedy", x, kwargs, super().generate_greedy(x, **kwargs))

    def generate_beam(self, x, **kwargs):
        return self.record("beam", x, kwargs, super().generate_beam(x, **kwargs))

    def generate_sample(self, x, **kwargs):
        return self.record("sample", x, kwargs, super().generate_sample(x, **kwargs))

    @staticmethod
    def record(kind, x, kwargs, result):
        SpyGenerator.calls.append((kind, tuple(x.shape), kwargs, result))
        return result


@pytest.fixture
def spy(monkeypatch):
    SpyGenerator.made, SpyGenerator.calls = [], []
    monkeypatch.setattr(lt, "SequenceGenerator", SpyGenerator)
    return SpyGenerator


GREEDY = dict(temperature=1.0, repeat_penalty=1.0)


@pytest.mark.parametrize("config, kind, shape, kwargs", [
    ({}, "greedy", (10, 10), GREEDY),
    ({"top_k": 5}, "sample", (10, 10), dict(temperature=1.0, top_k=5, top_p=1.0)),
    ({"top_p": 0.9}, "sample", (10, 10), dict(temperature=1.0, top_k=0, top_p=0.9)),
    ({"beam_width": 4, "top_k": 3}, "sample", (10, 10), dict(temperature=1.0, top_k=3, top_p=1.0)),
    ({"beam_width": 4, "temperature": 0.5, "repeat_penalty": 1.3}, "beam", (10, 10),
     dict(beam_width=4, temperature=0.5, repeat_penalty=1.3)),
    ({"beam_width": 1}, "greedy", (10, 10), GREEDY),
    ({"beam_width": 0, "repeat_penalty": 1.2}, "greedy", (10, 10), dict(temperature=1.0, repeat_penalty=1.2)),
    ({"num_samples": 3, "prompt_length": 6, "seed": 5, "max_length": 5}, "greedy", (3, 6), GREEDY),
])
def test_generation_configuration_selects_the_search(spy, capsys, config, kind, shape, kwargs):
    trainer = make_trainer()
    capsys.readouterr()
    results = trainer.generate(loader(dataset("val")), config)
    line = {"greedy": "greedy search", "beam": "beam search", "sample": "sampling"}[kind]
    assert capsys.readouterr().out == f"Generating with {line}...\n"
    assert spy.made == [dict(score_fn=spy.made[0]["score_fn"], tokenizer=TOK, max_length=MAX_LEN, device="cpu")]
    assert [c[:3] for c in spy.calls] == [(kind, shape, kwargs)]
    assert len(results) == shape[0]
    sequences, scores = spy.calls[0][3]
    if kind == "beam":  # the best beam is kept
        sequences, scores = sequences[:, 0], scores[:, 0]
    for result, row, score in zip(results, SequenceGenerator.post_process_sequence(sequences, TOK), scores):
        assert result["generated"] == TOK.decode(row[shape[1]:].tolist()) and result["score"] == score.item()


def test_sampling_follows_the_global_seed():
    trainer = make_trainer()
    dl = loader(dataset("val"))

    def run(seed, config):
        torch.manual_seed(seed)
        return trainer.generate(dl, config)

    sampling = {"top_k": 5, "top_p": 0.9, "temperature": 0.8}
    first = run(3, sampling)
    assert run(3, sampling) == first and all(r["score"] <= 0 for r in first)
    other = run(4, sampling)
    greedy = run(3, {"temperature": 0.8})
    generated = [[r["generated"] for r in run] for run in (first, other, greedy)]
    assert [r["prompt"] for r in other] == [r["prompt"] for r in first]
    # another seed draws other continuations, and neither is the greedy one
    differ = [i for i, (a, b) in enumerate(zip(generated[0], generated[1])) if a != b]
    assert len(differ) >= 5
    assert all(generated[0][i] != generated[2][i] and generated[1][i] != generated[2][i] for i in differ)


class Dict(dict):
    pass


class ConstantModel(torch.nn.Module):
    """Always prefers one token; a 12-token position table."""

    max_len = 12

    def __init__(self, token):
        super().__init__()
        self.token = token

    def score(self, x):
        logits = torch.zeros(x.shape[0], V)
        logits[:, self.token] = 5.0
        return logits


def test_generation_length_limit_and_errors(spy):
    trainer = make_trainer()
    dl = loader(dataset("val"))
    trainer.model = ConstantModel(token=7)
    # the configured max_length is carried, never read: the model's position table is the limit
    results = trainer.generate(dl, {"prompt_length": 4, "max_length": 5, "num_samples": 2})
    assert [r["generated"] for r in results] == [TOK.decode([7] * 8)] * 2
    assert trainer.generate(dl, {"prompt_length": 12})[0]["generated"] == ""
    with pytest.raises(ValueError, match="max_length must be >= input sequence length"):
        trainer.generate(dl, {"prompt_length": 13})
    trainer.model = ConstantModel(token=TOK.eos_id)
    assert {r["generated"] for r in trainer.generate(dl, {})} == {"<eos>"}

    with pytest.raises(ValueError, match=r"top_p must be > 0 and <= 1.0"):
        trainer.generate(dl, {"top_k": 5, "top_p": 0.0})
    class Untouchable:
        @property
        def dataset(self):
            pytest.fail("the dataset was read")

    for bad, name in [(Dict(), "Dict"), ([], "list")]:
        with pytest.raises(TypeError) as info:
            trainer.generate(Untouchable(), generation_config=bad)
        assert str(info.value) == f"Argument 'generation_config' has incorrect type (expected dict, got {name})"


def test_generation_stops_at_the_shorter_of_prompts_and_references():
    class Prompts:
        def sample_prompts(self, **kwargs):
            self.kwargs = kwargs
            return torch.tensor([[1, 5, 6], [1, 7, 8], [1, 9, 10]]), [torch.tensor([1, 5, 6, 11, 2]),
                                                                      torch.tensor([1, 7, 8, 2])]

    trainer = make_trainer()
    trainer.model = ConstantModel(token=TOK.eos_id)
    ds = Prompts()
    results = trainer.generate(SimpleNamespace(dataset=ds))
    assert ds.kwargs == dict(num_samples=10, prompt_length=20, seed=62049)
    assert [(r["prompt"], r["original"], r["generated"]) for r in results] == [
        (TOK.decode([1, 5, 6]), TOK.decode([11, 2]), "<eos>"), (TOK.decode([1, 7, 8]), "<eos>", "<eos>")]


class Randperm(TorchFunctionMode):
    """torch.randperm gives `order`, whatever it is asked for."""

    def __init__(self, order):
        super().__init__()
        self.order, self.calls = order, 0

    def __torch_function__(self, func, types, args=(), kwargs=None):
        if func is torch.randperm:
            self.calls += 1
            return torch.tensor(self.order)
        return func(*args, **(kwargs or {}))


@pytest.mark.parametrize("order, drawn", [
    ([1, 0], [3, 0]),  # candidates, not rows: 1 is the fourth line
    ([-1, -2], [3, 0]),  # indices as a list takes them
    ([2, 3], None),  # past the two candidates, within the six rows
    ([0, 5], None),  # the last row
    ([6, 0], None),  # past every row
    ([-3, 0], None),
    ([2**62, 0], None),
])
@pytest.mark.parametrize("seed", [None, 7])
def test_sample_prompts_index_only_the_candidates(order, drawn, seed):
    # Six rows, of which only the first and the fourth go on after a prompt of 6 tokens.
    lines = ["the cat sat on a mat", "hi", "a dog", "the sun at dawn", "ok", "sing"]
    Path("data", "prompts.txt").write_text("\n".join(lines) + "\n")
    ds = LMDataset("prompts", {"root": "data"}, TOK)
    mode = Randperm(order)
    with mode:
        if drawn is None:
            with pytest.raises(IndexError, match="^list index out of range$"):
                ds.sample_prompts(num_samples=2, prompt_length=6, seed=seed)
        else:
            prompts, originals = ds.sample_prompts(num_samples=2, prompt_length=6, seed=seed)
    assert mode.calls == 1
    if drawn is not None:
        rows = [[TOK.sos_id] + TOK.encode(lines[i]) for i in drawn]
        assert prompts.tolist() == [row[:6] for row in rows]
        assert [o.tolist() for o in originals] == [row + [TOK.eos_id] for row in rows]


@pytest.mark.parametrize("returned, message", [
    ((torch.zeros(1, 3, dtype=torch.long),), "need more than 1 value to unpack"),
    ((), "need more than 0 values to unpack"),
    ((1, 2, 3), "too many values to unpack (expected 2)"),
])
def test_prompts_and_measurements_must_come_in_pairs(returned, message):
    trainer = with_optimizer(make_trainer())
    with pytest.raises(ValueError) as info:
        trainer.generate(SimpleNamespace(dataset=SimpleNamespace(sample_prompts=lambda **kwargs: returned)))
    assert str(info.value) == message
    trainer._validate_epoch = lambda dl: returned
    with pytest.raises(ValueError) as info:
        trainer.evaluate(None)
    assert str(info.value) == message


# ---------------------------------------------------------------- evaluation


def test_evaluation_configurations():
    trainer = make_trainer()
    configs = trainer._get_evaluation_generation_configs()
    common = dict(num_samples=50, prompt_length=10, seed=62049, max_length=MAX_LEN)
    assert configs == {
        "greedy": {**common, "temperature": 1.0, "beam_width": 1, "repeat_penalty": 1.0, "top_k": 0, "top_p": 0.0},
        "beam": {**common, "temperature": 1.0, "beam_width": 10, "repeat_penalty": 1.2, "top_k": 0, "top_p": 0.0},
        "sample": {**common, "temperature": 1.0, "beam_width": 1, "repeat_penalty": 1.0, "top_k": 10, "top_p": 0.95},
    }
    assert list(configs) == ["greedy", "beam", "sample"]
    assert all(list(c) == list(common) + ["temperature", "beam_width", "repeat_penalty", "top_k", "top_p"]
               for c in configs.values())
    configs["greedy"]["seed"] = 1
    assert configs["beam"]["seed"] == configs["sample"]["seed"] == 62049


def test_evaluation_measures_draws_and_generates(capsys):
    trainer = with_optimizer(make_trainer())
    trainer.current_epoch = 10
    ds = dataset("test")
    dl = loader(ds)
    capsys.readouterr()
    metrics, generated = trainer.evaluate(test_dataloader=dl)
    out = capsys.readouterr().out
    expected_metrics, _ = trainer._validate_epoch(dl)
    assert metrics == expected_metrics
    assert out.startswith("\n📊 Metrics (Epoch 10):\n└── TEST:\n    ├── ce_loss_char: ")
    assert out.endswith("Generating with greedy search...\nGenerating with beam search...\nGenerating with sampling...\n")
    assert trainer.training_history[-1]["test"] == metrics and trainer.training_history[-1]["epoch"] == 10
    assert Path("expts/run/attn/test_self_attention_epoch10.png").is_file()
    candidates = sum(len(ds[i][0]) > 10 for i in range(len(ds)))
    assert list(generated) == ["greedy", "beam", "sample"]
    for name, results in generated.items():
        assert len(results) == min(50, candidates)
        assert json.loads(Path(f"expts/run/text/text_test_epoch_10_{name}.json").read_text()) == results
    # the same prompts for every search
    assert [r["prompt"] for r in generated["beam"]] == [r["prompt"] for r in generated["greedy"]]
    assert not trainer.model.training


def test_evaluation_goes_on_after_a_failing_configuration(capsys):
    trainer = with_optimizer(make_trainer())
    batches = list(loader(dataset("test")))

    class NoPrompts:
        def get_avg_chars_per_token(self):
            return 1.0

        def sample_prompts(self, **kwargs):
            raise RuntimeError(f"no prompts of {kwargs['prompt_length']}")

    capsys.readouterr()
    metrics, generated = trainer.evaluate(ListLoader(NoPrompts(), batches))
    lines = capsys.readouterr().out.splitlines()
    assert lines[-3:] == [f"Could not generate results for {n}: no prompts of 10" for n in ("greedy", "beam", "sample")]
    assert generated == {} and list(metrics) == METRIC_KEYS

    # results whose file cannot be written are still returned
    trainer.generate = lambda dl, generation_config: [{"score": generation_config["beam_width"]}]

    def unwritable(text, suffix):
        raise OSError(f"cannot write {suffix}")

    trainer._save_generated_text = unwritable
    metrics, generated = trainer.evaluate(ListLoader(NoPrompts(), batches))
    assert capsys.readouterr().out.splitlines()[-1] == (
        "Could not generate results for sample: cannot write test_epoch_0_sample")
    assert generated == {"greedy": [{"score": 1}], "beam": [{"score": 10}], "sample": [{"score": 1}]}


def test_evaluation_needs_an_optimizer_for_its_report():
    trainer = make_trainer()
    trainer.generate = lambda *args, **kwargs: pytest.fail("generated without a report")
    with pytest.raises(AttributeError):
        trainer.evaluate(loader(dataset("test")))
    assert list(Path("expts/run/attn").iterdir()) == []


# ---------------------------------------------------------------- a whole run


def test_language_model_run_seeds_an_encoder_decoder_decoder(capsys):
    torch.manual_seed(0)
    model = DecoderOnlyTransformer(2, 32, 2, 64, 0.0, MAX_LEN, V)
    trainer = make_trainer(model=model, run="lm", gradient_accumulation_steps=2)
    train_dl = DataLoader(dataset("train"), batch_size=4, shuffle=True, collate_fn=dataset("train").collate_fn)
    val_dl = loader(dataset("val"))
    trainer.optimizer = optimizer_factory(model, {"name": "adamw", "lr": 1e-2, "weight_decay": 0.0,
                                                  "adamw": {"betas": [0.9, 0.999], "eps": 1e-8, "amsgrad": False}})
    trainer.scheduler = create_scheduler(trainer.optimizer, {"name": "cosine", "cosine": {"T_max": 4,
                                                             "eta_min": 1e-4}}, train_dl, 2)
    capsys.readouterr()
    trainer.train(train_dl, val_dl, 2)
    out = capsys.readouterr().out
    assert out.count("Generating with greedy search...\n") == 2
    assert "\n📊 Metrics (Epoch 1):\n├── TRAIN:\n" in out and "└── TRAINING:\n    └── learning_rate: " in out
    history = trainer.training_history
    assert history[1]["train"]["ce_loss_token"] < history[0]["train"]["ce_loss_token"]
    assert history[1]["val"]["ce_loss_char"] < history[0]["val"]["ce_loss_char"]
    run = Path("expts/lm")
    assert sorted(p.name for p in (run / "attn").iterdir()) == [
        "train_self_attention_epoch0.png", "train_self_attention_epoch1.png",
        "val_self_attention_epoch0.png", "val_self_attention_epoch1.png"]
    assert {p.name for p in (run / "checkpoints").iterdir()} == {"checkpoint-last-epoch-model.pth",
                                                                "checkpoint-best-metric-model.pth"}
    assert len(json.loads((run / "text" / "text_val_epoch_1.json").read_text())) == 10

    config = dict(input_dim=8, time_reduction=2, reduction_method="conv", num_encoder_blocks=1, num_encoder_heads=2,
                  d_ff_encoder=64, num_decoder_blocks=2, num_decoder_heads=2, d_ff_decoder=64, d_model=32,
                  dropout=0.0, max_len=MAX_LEN, num_classes=V)
    asr, info = EncoderDecoderTransformer.from_pretrained_decoder(
        str(run / "checkpoints" / "checkpoint-best-metric-model.pth"), config)
    lm = dict(model.named_parameters())
    assert torch.equal(asr.target_embedding.weight, lm["target_embedding.weight"])
    assert torch.equal(asr.final_linear.weight, lm["final_linear.weight"])
    assert torch.equal(asr.decoder_norm.weight, lm["norm.weight"])
    for i in range(2):
        for part in ("self_attn", "ffn"):
            mine = getattr(asr.dec_layers[i], part).state_dict()
            theirs = getattr(model.dec_layers[i], part).state_dict()
            assert mine.keys() == theirs.keys() and all(torch.equal(mine[k], theirs[k]) for k in mine)
    assert len(info["transferred"]) > 0
