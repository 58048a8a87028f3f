"""BaseTrainer: construction, experiment directory, tracking, metric report, heat maps, text files, checkpoints."""
import collections
import copy
import copyreg
import dataclasses
import inspect
import io
import os
import pathlib
import shutil
import stat
import types
import warnings

import matplotlib.image
import matplotlib.pyplot as plt
import numpy as np
import pytest
import torch
import torchinfo
import yaml
from torch import nn

from velmora.data.tokenizer import Q7Tokenizer
from velmora.model import DecoderOnlyTransformer, EncoderDecoderTransformer
from velmora.trainers import training_core as tc
from velmora.trainers.training_core import BaseTrainer
from velmora.utils import create_scheduler, optimizer_factory

C, D, MAX_LEN = 11, 16, 12
BEST, LAST = "checkpoint-best-metric-model.pth", "checkpoint-last-epoch-model.pth"
ENC_DEC = dict(
    input_dim=12, time_reduction=4, reduction_method="conv", num_encoder_blocks=1, num_encoder_heads=2,
    d_ff_encoder=32, num_decoder_blocks=1, num_decoder_heads=2, d_ff_decoder=32, d_model=D, dropout=0.0,
    max_len=300, num_classes=C,
)
ATTRIBUTES = [
    "device", "model", "tokenizer", "config", "optimizer", "scheduler", "scaler", "use_wandb",
    "expt_root", "checkpoint_dir", "attn_dir", "text_dir", "best_model_path", "last_model_path",
    "current_epoch", "best_metric", "training_history",
]


class Trainer(BaseTrainer):
    def _train_epoch(self, dataloader):
        return {}, {}

    def _validate_epoch(self, dataloader):
        return {}

    def train(self, train_dataloader, val_dataloader, epochs=1):
        pass

    def evaluate(self, dataloader):
        return {}


class Untouchable:
    """Stands in for `wandb` where tracking is off: any use fails the test."""

    def __getattr__(self, name):
        raise AssertionError(f"tracking client used: wandb.{name}")


class FakeWandb:
    """Records the tracking calls; `save` notes whether the file exists at that moment."""

    def __init__(self):
        self.calls = []
        self.run = object()

    def init(self, **kwargs):
        self.calls.append(("init", kwargs))
        return self.run

    def log(self, record, step=None):
        self.calls.append(("log", record, step))

    def save(self, path):
        self.calls.append(("save", path, os.path.exists(path)))

    def Image(self, path):
        return ("image", path)

    def finish(self):
        self.calls.append(("finish",))


def decoder_only(max_len=MAX_LEN):
    return DecoderOnlyTransformer(1, D, 2, 32, 0.0, max_len, C)


def out_lines(capsys):
    return capsys.readouterr().out.split("\n")[:-1]


@pytest.fixture(autouse=True)
def workdir(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "train.yaml").write_text("training:\n  epochs: 1\n")
    torch.manual_seed(0)
    yield tmp_path


@pytest.fixture
def untracked(monkeypatch):
    monkeypatch.setattr(tc, "wandb", Untouchable())


@pytest.fixture
def fake_wandb(monkeypatch):
    fake = FakeWandb()
    monkeypatch.setattr(tc, "wandb", fake)
    return fake


def config(training=None, **data):
    return {"training": {} if training is None else training, "data": {"batch_size": 2, **data}}


def make(model=None, cfg=None, run="run", device="cpu", cls=Trainer, tokenizer=None):
    return cls(decoder_only() if model is None else model, tokenizer, config() if cfg is None else cfg, run,
               "train.yaml", device)


# ---------------------------------------------------------------- module and class


def test_module_namespace_and_class_shape():
    import abc
    import json
    import typing

    import seaborn
    import wandb

    expected = {
        "wandb": wandb, "json": json, "Path": pathlib.Path, "torch": torch, "plt": plt, "sns": seaborn, "nn": nn,
        "Q7Tokenizer": Q7Tokenizer, "optimizer_factory": optimizer_factory,
        "DecoderOnlyTransformer": DecoderOnlyTransformer, "EncoderDecoderTransformer": EncoderDecoderTransformer,
        "os": os, "shutil": shutil, "ABC": abc.ABC, "abstractmethod": abc.abstractmethod, "Dict": typing.Dict,
        "Any": typing.Any, "Optional": typing.Optional, "Tuple": typing.Tuple, "summary": torchinfo.summary,
    }
    for name, value in expected.items():
        assert getattr(tc, name) is value, name
    assert BaseTrainer.__module__ == "velmora.trainers.training_core"
    assert BaseTrainer.__bases__ == (abc.ABC,)
    assert BaseTrainer.__abstractmethods__ == {"_train_epoch", "_validate_epoch", "train", "evaluate"}
    members = [n for n in vars(BaseTrainer) if not n.startswith("__") or n == "__init__"]
    assert members[:12] == [
        "__init__", "_train_epoch", "_validate_epoch", "train", "evaluate", "_init_experiment", "_log_metrics",
        "_save_attention_plot", "_save_generated_text", "save_checkpoint", "load_checkpoint", "cleanup",
    ]
    assert str(inspect.signature(BaseTrainer.__init__)).startswith(
        "(self, model: torch.nn.modules.module.Module, tokenizer: velmora.data.tokenizer.Q7Tokenizer, config:")
    assert inspect.signature(BaseTrainer._save_attention_plot).parameters["attn_type"].default == "self"
    # The base bodies do nothing when reached explicitly.
    trainer = object.__new__(Trainer)
    assert BaseTrainer._train_epoch(trainer, None) is None
    assert BaseTrainer.train(trainer, None, None) is None


def test_abstract_classes_refuse_construction_before_the_constructor(workdir, capsys):
    class Partial(BaseTrainer):
        def _train_epoch(self, dataloader):
            pass

        def _validate_epoch(self, dataloader):
            pass

        def train(self, train_dataloader, val_dataloader):
            pass

    for cls in (BaseTrainer, Partial):
        with pytest.raises(TypeError, match="Can't instantiate abstract class"):
            make(cls=cls)
    assert capsys.readouterr().out == ""
    assert not (workdir / "expts").exists()


# ---------------------------------------------------------------- construction


@pytest.mark.parametrize("args, message", [
    (dict(cfg=type("Config", (dict,), {})(config())), "Argument 'config' has incorrect type (expected dict, got Config)"),
    (dict(run=pathlib.Path("run")), "Argument 'run_name' has incorrect type (expected str, got PosixPath)"),
    (dict(run=type("Name", (str,), {})("run")), "Argument 'run_name' has incorrect type (expected str, got Name)"),
    (dict(device=0), "Argument 'device' has incorrect type (expected str, got int)"),
])
def test_argument_types_are_checked_before_anything_happens(args, message, workdir, capsys):
    with pytest.raises(TypeError) as info:
        make(**args)
    assert str(info.value) == message
    assert capsys.readouterr().out == ""
    assert not (workdir / "expts").exists()


def test_argument_count_and_config_file_type(capsys):
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'config_file'"):
        Trainer(decoder_only(), None, config(), "run")
    with pytest.raises(TypeError, match="unexpected keyword argument 'epochs'"):
        Trainer(decoder_only(), None, config(), "run", "train.yaml", epochs=1)
    with pytest.raises(TypeError, match=r"Argument 'config_file' has incorrect type \(expected str, got NoneType\)"):
        Trainer(decoder_only(), None, config(), "run", None)
    assert capsys.readouterr().out == ""


def test_fresh_trainer_state_and_attribute_order(workdir, untracked, capsys):
    model, tokenizer, cfg = decoder_only(), Q7Tokenizer(), config()
    trainer = Trainer(model, tokenizer, cfg, "run", "train.yaml")
    assert out_lines(capsys)[0] == "Using device: cpu"  # no CUDA on the test machine
    assert list(vars(trainer)) == ATTRIBUTES
    assert trainer.device == "cpu" and trainer.model is model and trainer.tokenizer is tokenizer
    assert trainer.config is cfg and trainer.optimizer is None and trainer.scheduler is None
    assert isinstance(trainer.scaler, torch.amp.GradScaler) and trainer.use_wandb is False
    assert not hasattr(trainer, "wandb_run")
    root = workdir / "expts" / "run"
    assert trainer.expt_root == root and isinstance(trainer.expt_root, pathlib.Path)
    assert (trainer.checkpoint_dir, trainer.attn_dir, trainer.text_dir) == (
        root / "checkpoints", root / "attn", root / "text")
    assert trainer.best_model_path == root / "checkpoints" / BEST
    assert trainer.last_model_path == root / "checkpoints" / LAST
    assert not trainer.best_model_path.exists() and not trainer.last_model_path.exists()
    assert trainer.current_epoch == 0 and type(trainer.best_metric) is float
    assert trainer.best_metric > 1e308 and trainer.training_history == []
    assert make(run="other").training_history is not trainer.training_history

    class OwnInit(Trainer):
        def __init__(self, *args):
            super().__init__(*args)
            self.extra = self.device

    assert OwnInit(model, tokenizer, cfg, "own", "train.yaml", "cpu").extra == "cpu"
    trainer.cleanup()  # untracked: touches nothing


def test_device_choice_and_order_of_effects(monkeypatch, workdir, capsys):
    events = []

    class Recording(DecoderOnlyTransformer):
        def to(self, *args, **kwargs):
            events.append(("to", args, kwargs))
            return self

    class TorchWithoutCudaQuery:
        """The module's `torch`, failing on a CUDA query."""
        cuda = types.SimpleNamespace(is_available=lambda: pytest.fail("CUDA queried"))

        def __getattr__(self, name):
            return getattr(torch, name)

    monkeypatch.setattr(tc, "torch", TorchWithoutCudaQuery())
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the scaler finds no CUDA device and disables itself
        trainer = make(model=Recording(1, D, 2, 32, 0.0, MAX_LEN, C), device="cuda:1")
    assert out_lines(capsys)[0] == "Using device: cuda:1"
    assert trainer.device == "cuda:1" and events[0] == ("to", ("cuda:1",), {})

    # Without a `training` section: the line is printed and the model moved, nothing is written.
    monkeypatch.setattr(tc, "torch", torch)
    monkeypatch.setattr(torch.cuda, "is_available", lambda: False)
    events.clear()
    with pytest.raises(KeyError, match="training"):
        make(model=Recording(1, D, 2, 32, 0.0, MAX_LEN, C), cfg={"data": {}}, run="none", device=None)
    assert out_lines(capsys) == ["Using device: cpu"]
    assert events == [("to", ("cpu",), {})]
    assert not (workdir / "expts" / "none").exists()


# ---------------------------------------------------------------- experiment directory


def test_directory_contents_and_decoder_only_summary(workdir, untracked, capsys):
    source = workdir / "train.yaml"
    os.chmod(source, 0o640)
    os.utime(source, (1_000_000_000, 1_000_000_000))
    model = decoder_only()
    trainer = make(model=model)
    root = workdir / "expts" / "run"
    assert sorted(p.name for p in root.iterdir()) == ["attn", "checkpoints", "config.yaml", "model_arch.txt", "text"]
    copy = root / "config.yaml"
    assert copy.read_text() == source.read_text()
    assert stat.S_IMODE(copy.stat().st_mode) == 0o640 and copy.stat().st_mtime == 1_000_000_000
    # The same summary made independently: two long inputs of (2, max_len) and (2,).
    expected = str(torchinfo.summary(model, input_size=[(2, MAX_LEN), (2,)], dtypes=[torch.long] * 2, verbose=0))
    text = (root / "model_arch.txt").read_text()
    assert text == expected
    # Counted by hand for d_model 16, d_ff 32, 11 classes: embedding 11*16 = 176; attention: norm 32,
    # fused projection 16*48+48 = 816, output 16*16+16 = 272; feed-forward: norm 32, 16*32+32 = 544,
    # 32*16+16 = 528; final norm 32; output layer 16*11+11 = 187.
    assert "\nTotal params: 2,619\nTrainable params: 2,619\nNon-trainable params: 0\n" in text
    lines = text.splitlines()
    assert lines[3].split() == ["DecoderOnlyTransformer", "[2,", "12,", "11]", "--"]  # (batch, max_len, classes)
    counts = [next(line.split()[-1] for line in lines if f"{name}:" in line)
              for name in ("Embedding", "SelfAttentionLayer", "FeedForwardLayer", "LayerNorm", "Linear")]
    assert counts == ["176", "1,120", "1,104", "32", "187"]
    assert trainer.model is model


def test_encoder_decoder_summary_inputs(workdir, untracked, monkeypatch):
    seen = []

    def spy(model, **kwargs):
        seen.append(kwargs)
        return torchinfo.summary(model, **kwargs, verbose=0)

    monkeypatch.setattr(tc, "summary", spy)
    model = EncoderDecoderTransformer(**ENC_DEC)
    make(model=model, cfg=config(num_feats=12, batch_size=1))
    (kwargs,) = seen
    assert list(kwargs) == ["input_data", "dtypes"]
    features, tokens, source_lengths, target_lengths = kwargs["input_data"]
    assert kwargs["dtypes"] == [torch.float32, torch.long, torch.long, torch.long]
    assert features.shape == (1, 1000, 12) and features.dtype == torch.float32
    assert tokens.shape == (1, 100) and tokens.dtype == torch.long and 0 <= tokens.min() and tokens.max() < C
    assert 500 <= source_lengths.item() < 1000 and 50 <= target_lengths.item() < 100
    text = (workdir / "expts" / "run" / "model_arch.txt").read_text()
    assert text.startswith("=") and "EncoderDecoderTransformer" in text and "[1, 100, 11]" in text


def test_summary_batch_size_default_and_subclasses(workdir, untracked, monkeypatch):
    seen = []
    monkeypatch.setattr(tc, "summary", lambda model, **kwargs: seen.append((type(model), kwargs)) or "SUMMARY")

    class Sub(DecoderOnlyTransformer):
        pass

    make(model=Sub(1, D, 2, 32, 0.0, 7, C), cfg={"training": {}, "data": {}})
    assert seen == [(Sub, {"input_size": [(8, 7), (8,)], "dtypes": [torch.long, torch.long]})]
    assert (workdir / "expts" / "run" / "model_arch.txt").read_text() == "SUMMARY"


def test_existing_run_folder_is_reused(workdir, untracked):
    first = make()
    keep = [first.checkpoint_dir / LAST, first.attn_dir / "self_attention_epoch1.png", first.text_dir / "text_a.json"]
    for path in keep:
        path.write_text("kept")
    (first.expt_root / "model_arch.txt").write_text("old")
    (workdir / "train.yaml").write_text("changed: true\n")
    second = make()
    assert second.expt_root == first.expt_root
    assert all(path.read_text() == "kept" for path in keep)
    assert (second.expt_root / "config.yaml").read_text() == "changed: true\n"
    assert (second.expt_root / "model_arch.txt").read_text().startswith("=")


@pytest.mark.parametrize("case", ["other_class", "no_data", "no_num_feats", "bad_width"])
def test_summary_failures_leave_an_empty_summary_and_no_subfolders(case, workdir, untracked):
    model, cfg, error = {
        "other_class": (nn.Linear(2, 2), config(), NotImplementedError),
        "no_data": (decoder_only(), {"training": {}}, KeyError),
        "no_num_feats": (EncoderDecoderTransformer(**ENC_DEC), config(), KeyError),
        "bad_width": (EncoderDecoderTransformer(**ENC_DEC), config(num_feats=5, batch_size=1), Exception),
    }[case]
    with pytest.raises(error) as info:
        make(model=model, cfg=cfg)
    if case == "other_class":
        assert str(info.value) == "Model architecture summary not implemented"
    root = workdir / "expts" / "run"
    assert sorted(p.name for p in root.iterdir()) == ["config.yaml", "model_arch.txt"]
    assert (root / "model_arch.txt").read_text() == ""


def test_copy_of_the_run_folders_own_config_fails(workdir, untracked):
    trainer = make()
    before = sorted(p.name for p in trainer.expt_root.iterdir())
    with pytest.raises(shutil.SameFileError):
        Trainer(decoder_only(), None, config(), "run", str(trainer.expt_root / "config.yaml"), "cpu")
    assert sorted(p.name for p in trainer.expt_root.iterdir()) == before
    with pytest.raises(FileNotFoundError):
        Trainer(decoder_only(), None, config(), "missing", "no-such.yaml", "cpu")


# ---------------------------------------------------------------- tracking run


@pytest.mark.parametrize("training, expected", [
    ({}, {"project": "default-project", "config": None, "name": "run"}),
    ({"wandb_run_id": None, "wandb_project": "asr"}, {"project": "asr", "config": None, "name": "run"}),
    ({"wandb_run_id": ""}, {"project": "default-project", "config": None, "name": "run"}),
    ({"wandb_run_id": "NoNe"}, {"project": "default-project", "config": None, "name": "run"}),
    ({"wandb_run_id": "abc123", "wandb_project": "asr"},
     {"project": "asr", "id": "abc123", "resume": "must", "config": None}),
])
def test_tracking_run_new_or_resumed(training, expected, fake_wandb):
    cfg = config({"use_wandb": 1, **training})
    trainer = make(cfg=cfg)
    expected["config"] = cfg
    assert fake_wandb.calls == [("init", expected)]
    assert list(fake_wandb.calls[0][1]) == list(expected)  # keyword order
    assert fake_wandb.calls[0][1]["config"] is cfg
    assert trainer.use_wandb == 1 and trainer.wandb_run is fake_wandb.run
    assert list(vars(trainer)) == ATTRIBUTES[:8] + ["wandb_run"] + ATTRIBUTES[8:]
    trainer.cleanup()
    trainer.cleanup()
    assert fake_wandb.calls[1:] == [("finish",), ("finish",)]


def test_failing_tracking_client_leaves_the_directory(monkeypatch, workdir):
    def refuse(**kwargs):
        raise RuntimeError("unknown run")

    monkeypatch.setattr(tc, "wandb", types.SimpleNamespace(init=refuse))
    with pytest.raises(RuntimeError, match="unknown run"):
        make(cfg=config({"use_wandb": True, "wandb_run_id": "x"}))
    root = workdir / "expts" / "run"
    assert sorted(p.name for p in root.iterdir()) == ["attn", "checkpoints", "config.yaml", "model_arch.txt", "text"]


# ---------------------------------------------------------------- metric report


def with_optimizer(trainer, lr=0.001):
    trainer.optimizer = torch.optim.SGD(trainer.model.parameters(), lr=lr)
    return trainer


@pytest.fixture
def trainer(untracked):
    return with_optimizer(make())


def test_metric_report_history_and_tracking_record(fake_wandb, capsys):
    trainer = make(cfg=config({"use_wandb": True}))
    # Two groups: the learning rate reported is the first group's.
    params = list(trainer.model.parameters())
    trainer.optimizer = torch.optim.SGD([{"params": params[:2]}, {"params": params[2:], "lr": 0.5}], lr=0.001)
    capsys.readouterr()
    fake_wandb.calls.clear()
    val = {"wer": 0.5, "cer": 0.25, "WER": 1}
    train = {"loss": torch.tensor(1.23456789)}
    metrics = {"val": val, "train": train}
    assert trainer._log_metrics(metrics, 2.9) is None
    assert out_lines(capsys) == [
        "",
        "📊 Metrics (Epoch 2):",
        "├── TRAIN:",
        "│   └── loss: 1.2346",
        "└── VAL:",
        "    ├── WER: 1.0000",
        "    ├── cer: 0.2500",
        "    └── wer: 0.5000",
        "└── TRAINING:",
        "    └── learning_rate: 0.001000",
    ]
    (entry,) = trainer.training_history
    assert list(entry) == ["epoch", "val", "train", "lr"]
    assert entry["epoch"] == 2 and type(entry["epoch"]) is int and entry["lr"] == 0.001
    assert entry["val"] is val and entry["train"] is train
    assert fake_wandb.calls == [("log", {"val/wer": 0.5, "val/cer": 0.25, "val/WER": 1, "train/loss": train["loss"],
                                         "learning_rate": 0.001}, 2)]
    assert list(fake_wandb.calls[0][1]) == ["val/wer", "val/cer", "val/WER", "train/loss", "learning_rate"]
    trainer._log_metrics(metrics=metrics, step=3)
    assert trainer.training_history[1]["val"] is val


@pytest.mark.parametrize("metrics, lr, body", [
    ({}, 0.0000001, []),
    ({"test": {"b": float("nan"), "a": 3}}, 0.5,
     ["└── TEST:", "    ├── a: 3.0000", "    └── b: nan"]),
    ({"b": {"x": float("-inf")}, "a": {}, "straße": {"y": 0.00005}}, 1.0,
     ["├── A:", "├── B:", "│   └── x: -inf", "└── STRASSE:", "    └── y: 0.0001"]),
])
def test_metric_report_shapes(metrics, lr, body, capsys, trainer):
    with_optimizer(trainer, lr)
    capsys.readouterr()
    trainer._log_metrics(metrics, 0)
    assert out_lines(capsys) == ["", "📊 Metrics (Epoch 0):", *body, "└── TRAINING:",
                                 f"    └── learning_rate: {lr:.6f}"]
    assert trainer.training_history == [{"epoch": 0, **metrics, "lr": lr}]


def test_metric_split_names_that_collide_with_entry_keys(trainer):
    trainer._log_metrics({"lr": {}, "epoch": {"a": 1}}, 4)
    assert list(trainer.training_history[0].items()) == [("epoch", {"a": 1}), ("lr", 0.001)]


def test_metric_failures(trainer, capsys):
    capsys.readouterr()
    with pytest.raises(TypeError, match=r"^Argument 'metrics' has incorrect type \(expected dict, got collections.OrderedDict\)$"):
        trainer._log_metrics(collections.OrderedDict(), 1)
    with pytest.raises(TypeError, match=r"^Argument 'step' has incorrect type \(expected int, got str\)$"):
        trainer._log_metrics({}, "1")
    trainer.optimizer = None
    with pytest.raises(AttributeError):
        trainer._log_metrics({}, 1)
    assert trainer.training_history == [] and capsys.readouterr().out == ""
    # A split that is not a mapping: appended first, then the report fails at its metrics.
    with_optimizer(trainer)
    with pytest.raises(AttributeError, match="items"):
        trainer._log_metrics({"a": {"x": 1}, "b": None}, 1)
    assert len(trainer.training_history) == 1
    assert out_lines(capsys) == ["", "📊 Metrics (Epoch 1):", "├── A:", "│   └── x: 1.0000", "└── B:"]


# ---------------------------------------------------------------- heat maps


class PltSpy:
    """plt with `close()` noting the figure it closes."""

    def __init__(self):
        self.closed = []

    def __getattr__(self, name):
        return getattr(plt, name)

    def close(self, *args):
        if not args:
            self.closed.append(plt.gcf())
        plt.close(*args)


def test_attention_plot_of_a_tensor(fake_wandb, monkeypatch):
    trainer = make(cfg=config({"use_wandb": True}))
    fake_wandb.calls.clear()
    spy = PltSpy()
    monkeypatch.setattr(tc, "plt", spy)
    weights = torch.tensor([[0.1, 0.9, 0.0], [0.5, 0.25, 0.25]], requires_grad=True)
    trainer._save_attention_plot(weights * 1, 3.7, "decoder_self")
    trainer._save_attention_plot(weights * 1, 3, attn_type="decoder_self")
    path = trainer.attn_dir / "decoder_self_attention_epoch3.png"
    assert [p.name for p in trainer.attn_dir.iterdir()] == [path.name]
    assert matplotlib.image.imread(path).shape[:2] == (800, 1000)
    assert weights.requires_grad and plt.get_fignums() == []

    figure = spy.closed[-1]
    assert tuple(figure.get_size_inches()) == (10, 8) and len(figure.axes) == 2  # heat map and colour bar
    axes = figure.axes[0]
    assert axes.get_title() == "Attention Weights - Epoch 3"
    assert (axes.get_xlabel(), axes.get_ylabel()) == ("Source Sequence", "Target Sequence")
    (mesh,) = axes.collections
    np.testing.assert_allclose(np.asarray(mesh.get_array()).reshape(2, 3), weights.detach().numpy())
    assert mesh.get_cmap().name == "viridis" and mesh.get_clim() == pytest.approx((0.0, 0.9))
    assert axes.yaxis_inverted()  # row 0 at the top
    record = {"decoder_self_attention": ("image", str(path))}
    assert fake_wandb.calls == [("log", record, 3), ("log", record, 3)]


def test_attention_plot_of_an_array_with_default_tag(trainer):
    array = np.eye(4)
    trainer._save_attention_plot(array, 5)
    assert (trainer.attn_dir / "self_attention_epoch5.png").is_file()
    np.testing.assert_array_equal(array, np.eye(4))
    with torch.inference_mode():
        made_in_inference = torch.rand(2, 2)
    trainer._save_attention_plot(made_in_inference, 6)
    assert (trainer.attn_dir / "self_attention_epoch6.png").is_file()


def test_attention_plot_failures(trainer):
    with pytest.raises(TypeError, match=r"^Argument 'epoch' has incorrect type \(expected int, got str\)$"):
        trainer._save_attention_plot(np.eye(2), "1")
    with pytest.raises(TypeError, match=r"^Argument 'attn_type' has incorrect type \(expected str, got NoneType\)$"):
        trainer._save_attention_plot(np.eye(2), 1, None)
    with pytest.raises(ValueError):
        trainer._save_attention_plot(np.ones((2, 2, 2)), 1)
    assert list(trainer.attn_dir.iterdir()) == [] and plt.get_fignums() == []


# ---------------------------------------------------------------- generated text

EXPECTED_JSON = r"""[
    {
        "target": "h\u00e9llo \ud83d\ude00",
        "generated": "a\"b\\c\n\t",
        "score": 3.0
    },
    {
        "score": 1e-05,
        "big": 1e+16,
        "nan": NaN,
        "low": -Infinity,
        "ok": true,
        "none": null,
        "empty": [],
        "nested": {},
        "count": 7
    }
]"""


def test_generated_text_file(fake_wandb):
    trainer = make(cfg=config({"use_wandb": True}))
    fake_wandb.calls.clear()
    records = [
        {"target": "héllo 😀", "generated": "a\"b\\c\n\t", "score": 3.0},
        {"score": 1e-05, "big": 1e16, "nan": float("nan"), "low": float("-inf"), "ok": True, "none": None,
         "empty": [], "nested": {}, "count": 7},
    ]
    trainer._save_generated_text(records, "val_epoch_3")
    path = trainer.text_dir / "text_val_epoch_3.json"
    assert path.read_bytes() == EXPECTED_JSON.encode("ascii")
    assert fake_wandb.calls == [("save", str(path), True)]


def test_generated_text_edge_cases(trainer):
    trainer._save_generated_text([], "")
    assert (trainer.text_dir / "text_.json").read_text() == "[]"
    with pytest.raises(TypeError, match=r"^Argument 'suffix' has incorrect type \(expected str, got NoneType\)$"):
        trainer._save_generated_text([], None)
    # An unwritable value: the writer's error, the file closed with what was written so far.
    with pytest.raises(TypeError, match="Tensor is not JSON serializable"):
        trainer._save_generated_text([{"score": torch.tensor(1.0)}], "bad")
    assert (trainer.text_dir / "text_bad.json").read_text().startswith('[\n    {\n        "score": ')


# ---------------------------------------------------------------- checkpoints

OPTIMIZER = {"name": "adamw", "lr": 0.001, "weight_decay": 0.01,
             "adamw": {"betas": [0.9, 0.98], "eps": 1e-08, "amsgrad": False}}
SCHEDULER = {"name": "cosine", "cosine": {"T_max": 3, "eta_min": 1e-05},
             "warmup": {"enabled": True, "epochs": 1, "start_factor": 0.1, "end_factor": 1.0, "type": "linear"}}
FULL = "Successfully loaded: model, optimizer, scheduler, scaler, training_state"


def equip(trainer, steps=2):
    """Factory optimizer and warm-up scheduler, a few real steps, and some training state."""
    trainer.optimizer = optimizer_factory(trainer.model, OPTIMIZER)
    trainer.scheduler = create_scheduler(trainer.optimizer, SCHEDULER, list(range(4)))
    tokens = torch.randint(0, C, (2, MAX_LEN))
    lengths = torch.tensor([MAX_LEN, 5])
    for _ in range(steps):
        logits, _ = trainer.model(tokens, lengths)
        trainer.optimizer.zero_grad()
        logits.sum().backward()
        trainer.optimizer.step()
        trainer.scheduler.step()
    return trainer


def save_record(trainer, name, record):
    torch.save(record, trainer.checkpoint_dir / name)


@pytest.fixture
def saved(untracked, capsys):
    """A trainer with state, saved as the last-epoch checkpoint."""
    trainer = equip(make())
    trainer.current_epoch = 3
    trainer.best_metric = 0.5
    trainer._log_metrics({"train": {"loss": 1.5}, "val": {"loss": 2.0}}, 3)
    trainer.save_checkpoint(LAST)
    capsys.readouterr()
    return trainer


def test_checkpoint_record_loads_weights_only(saved):
    record = torch.load(saved.last_model_path, map_location="cpu", weights_only=True)
    assert list(record) == ["epoch", "model_state_dict", "optimizer_state_dict", "scheduler_state_dict",
                            "scaler_state_dict", "best_metric", "training_history", "config"]
    assert record["epoch"] == 3 and record["best_metric"] == 0.5 and record["config"] == saved.config
    assert record["training_history"] == saved.training_history
    model_state = saved.model.state_dict()
    assert list(record["model_state_dict"]) == list(model_state)
    assert all(torch.equal(record["model_state_dict"][k], v) for k, v in model_state.items())
    assert record["scheduler_state_dict"] == saved.scheduler.state_dict()
    assert record["scaler_state_dict"] == saved.scaler.state_dict()
    assert [g["name"] for g in record["optimizer_state_dict"]["param_groups"]] == [
        g["name"] for g in saved.optimizer.param_groups]
    assert [p.name for p in saved.checkpoint_dir.iterdir()] == [LAST]


def test_checkpoint_round_trip_into_a_fresh_trainer(saved, capsys):
    torch.manual_seed(1)
    fresh = equip(make(), steps=1)
    capsys.readouterr()
    fresh.load_checkpoint(LAST)
    assert out_lines(capsys) == ["Checkpoint loaded from epoch 3", FULL]
    for (name, a), b in zip(saved.model.state_dict().items(), fresh.model.state_dict().values()):
        assert torch.equal(a, b), name
    for a, b in zip(saved.optimizer.state.values(), fresh.optimizer.state.values()):
        assert torch.equal(a["exp_avg"], b["exp_avg"]) and torch.equal(a["step"], b["step"])
    assert fresh.scheduler.state_dict() == saved.scheduler.state_dict()
    assert fresh.optimizer.param_groups[0]["lr"] == saved.optimizer.param_groups[0]["lr"]
    assert (fresh.current_epoch, fresh.best_metric) == (3, 0.5)
    assert fresh.training_history == saved.training_history


def test_decoder_only_record_seeds_an_encoder_decoder_model(saved, capsys):
    settings = {**ENC_DEC, "num_decoder_blocks": 1, "max_len": MAX_LEN}
    model, parts = EncoderDecoderTransformer.from_pretrained_decoder(str(saved.last_model_path), settings)
    assert torch.equal(model.target_embedding.weight, saved.model.target_embedding.weight)
    assert torch.equal(model.decoder_norm.weight, saved.model.norm.weight)
    assert parts["transferred"]


@pytest.mark.parametrize("saved_scheduler, loading_scheduler", [(False, True), (True, False)])
def test_scheduler_skipped_silently(saved_scheduler, loading_scheduler, untracked, capsys):
    trainer = equip(make())
    if not saved_scheduler:
        trainer.scheduler = None
    trainer.save_checkpoint(BEST)
    trainer = equip(make())
    if not loading_scheduler:
        trainer.scheduler = None
    capsys.readouterr()
    trainer.load_checkpoint(BEST)
    assert out_lines(capsys) == ["Checkpoint loaded from epoch 0",
                                 "Successfully loaded: model, optimizer, scaler, training_state"]


def test_missing_unreadable_and_refused_files(saved, workdir, capsys):
    history = saved.training_history
    with pytest.raises(FileNotFoundError) as info:
        saved.load_checkpoint("nothing.pth")
    assert str(info.value) == f"No checkpoint found at {saved.checkpoint_dir / 'nothing.pth'}"
    (saved.checkpoint_dir / "empty.pth").write_bytes(b"")
    (saved.checkpoint_dir / "corrupt.pth").write_bytes(b"PK\x03\x04 not a checkpoint")
    for name in ["empty.pth", "corrupt.pth", ""]:  # the empty name is the folder itself
        with pytest.raises(RuntimeError, match="^Failed to load checkpoint file: "):
            saved.load_checkpoint(name)

    # A record that would run code when unpickled is refused unread.
    marker = workdir / "ran"

    class Payload:
        def __reduce__(self):
            return (pathlib.Path.touch, (marker,))

    save_record(saved, "payload.pth", {"epoch": 9, "config": Payload()})
    with pytest.raises(RuntimeError, match="^Failed to load checkpoint file: .*Weights only load failed"):
        saved.load_checkpoint("payload.pth")
    assert not marker.exists()
    assert saved.current_epoch == 3 and saved.training_history is history
    assert capsys.readouterr().out == ""


def test_partial_records(saved, capsys):
    full = torch.load(saved.last_model_path, weights_only=True)
    history = saved.training_history

    save_record(saved, "empty.pth", {})
    with pytest.raises(RuntimeError, match="^Failed to load any checkpoint components$"):
        saved.load_checkpoint("empty.pth")
    assert out_lines(capsys) == [
        "Warning: Failed to load model state: 'model_state_dict'",
        "Warning: Failed to load optimizer state: 'optimizer_state_dict'",
        "Warning: Failed to load scaler state: 'scaler_state_dict'",
        "Warning: Failed to load training state: 'epoch'",
    ]

    misfit = dict(full, epoch=7, model_state_dict={"other.weight": torch.zeros(1)})
    save_record(saved, "misfit.pth", misfit)
    saved.load_checkpoint("misfit.pth")
    lines = out_lines(capsys)
    assert lines[0].startswith("Warning: Failed to load model state: Error(s) in loading state_dict")
    assert lines[-3:] == ["Checkpoint loaded from epoch 7",
                          "Successfully loaded: optimizer, scheduler, scaler, training_state", "Failed to load: model"]

    no_best = {k: v for k, v in full.items() if k != "best_metric"}
    no_best["epoch"] = 8
    saved.training_history = history
    save_record(saved, "no_best.pth", no_best)
    saved.load_checkpoint("no_best.pth")
    assert out_lines(capsys) == ["Warning: Failed to load training state: 'best_metric'",
                                 "Checkpoint loaded from epoch 8",
                                 "Successfully loaded: model, optimizer, scheduler, scaler",
                                 "Failed to load: training_state"]
    # A training state that is not restored is not changed either: the epoch stays.
    assert saved.current_epoch == 7 and saved.training_history is history

    save_record(saved, "no_epoch.pth", {k: v for k, v in full.items() if k != "epoch"})
    saved.load_checkpoint("no_epoch.pth")
    assert out_lines(capsys)[-3] == "Checkpoint loaded from epoch unknown"


def flat(state, path=""):
    """The leaves of a state (nested dicts, lists and tuples) by their path."""
    if isinstance(state, dict):
        return {k: v for key, item in state.items() for k, v in flat(item, f"{path}/{key}").items()}
    if isinstance(state, (list, tuple)):
        return {k: v for i, item in enumerate(state) for k, v in flat(item, f"{path}/{i}").items()}
    return {path: state.clone() if isinstance(state, torch.Tensor) else state}


def same_state(a, b):
    return a.keys() == b.keys() and all(
        torch.equal(x, b[k]) if isinstance(x, torch.Tensor) else x == b[k] for k, x in a.items())


def other_width(full):
    """A model state of another feed-forward width: most of its tensors would fit."""
    state = DecoderOnlyTransformer(1, D, 2, 64, 0.0, MAX_LEN, C).state_dict()
    fitting = [k for k, v in state.items() if v.shape == full["model_state_dict"][k].shape]
    assert len(fitting) > len(state) // 2
    return state


def extra_stage(full):
    """A warm-up schedule state with one stage too many, after a changed epoch count."""
    state = copy.deepcopy(full["scheduler_state_dict"])
    state["last_epoch"] = 99
    state["_schedulers"].append(state["_schedulers"][-1])
    return state


@pytest.mark.parametrize("component, key, misfit", [
    ("model", "model_state_dict", other_width),
    ("scheduler", "scheduler_state_dict", extra_stage),
    ("scaler", "scaler_state_dict", lambda full: {"scale": 8.0, "growth_factor": 3.0}),
])
def test_a_component_that_fails_to_load_is_left_as_it_was(saved, capsys, component, key, misfit):
    saved.scaler.scale(torch.ones(()))  # the scaler's scale tensor exists and would be filled in place
    full = torch.load(saved.last_model_path, weights_only=True)
    save_record(saved, "misfit.pth", dict(full, **{key: misfit(full)}))
    torch.manual_seed(5)
    equip(saved, steps=1)  # the trainer moves on from the saved state
    before = {name: flat(getattr(saved, name).state_dict()) for name in ("model", "scheduler", "scaler")}
    capsys.readouterr()
    saved.load_checkpoint("misfit.pth")
    lines = out_lines(capsys)
    assert lines[0].startswith(f"Warning: Failed to load {component} state: ")
    assert lines[-1] == f"Failed to load: {component}"
    after = {name: flat(getattr(saved, name).state_dict()) for name in ("model", "scheduler", "scaler")}
    assert same_state(before[component], after[component])
    for other in set(before) - {component}:  # the others were restored from the record
        assert same_state(after[other], flat(full[f"{other}_state_dict"]))


def test_numpy_metrics_round_trip(saved, capsys):
    metrics = {"train": {"loss": np.float64(1.25), "steps": np.int64(40), "acc": np.float32(0.5)},
               "val": {"loss": np.array(2.5)}}
    saved._log_metrics(metrics, 4)
    saved.training_history.append({"notes": [np.bool_(True), (np.int32(2), "x")]})
    saved.best_metric = np.float64(0.75)
    saved.current_epoch = np.int64(4)
    saved.save_checkpoint(BEST)
    assert saved.training_history[1]["train"] is metrics["train"]  # the trainer's own history is kept as it is
    fresh = equip(make(run="fresh"))
    fresh.checkpoint_dir = saved.checkpoint_dir
    capsys.readouterr()
    fresh.load_checkpoint(BEST)
    assert out_lines(capsys)[-1] == FULL
    entry, notes = fresh.training_history[1:]
    assert entry["train"] == {"loss": 1.25, "steps": 40, "acc": 0.5} and entry["val"] == {"loss": 2.5}
    assert notes == {"notes": [True, (2, "x")]}
    plain = [entry["train"]["loss"], entry["train"]["steps"], entry["train"]["acc"], entry["val"]["loss"],
             notes["notes"][0], notes["notes"][1][0], fresh.best_metric, fresh.current_epoch]
    assert [type(v) for v in plain] == [float, int, float, float, bool, int, float, int]
    assert fresh.training_history[0] == saved.training_history[0]


class Opaque:
    """Not plain data: weights-only loading refuses it."""


class WithExtraState(nn.Module):
    """A module whose extra state (in the model's state dict) is a NumPy array."""

    def __init__(self):
        super().__init__()
        self.extra = np.array([1.5, 2.5])

    def get_extra_state(self):
        return self.extra

    def set_extra_state(self, state):
        self.extra = state


def place(trainer, where, value):
    """Puts value into the trainer's history (its fourth entry) or its configuration."""
    trainer.training_history = [{"epoch": e, "val": {"loss": 1.0}} for e in range(4)]
    if where == "history":
        trainer.training_history[3]["val"]["extra"] = value
    else:
        trainer.config["extra"] = value


def plain(value):
    """Whether value is built of Python's own types alone."""
    if isinstance(value, dict):
        return type(value) in (dict, collections.OrderedDict) and all(plain(k) and plain(v) for k, v in value.items())
    if isinstance(value, (list, tuple, set)):
        return type(value) in (list, tuple, set) and all(plain(v) for v in value)
    return type(value) in (int, float, str, bool)


@pytest.mark.parametrize("where, value, expected", [
    ("history", np.array([0.5, 0.25]), [0.5, 0.25]),
    ("history", np.arange(6, dtype=np.int16).reshape(2, 3), [[0, 1, 2], [3, 4, 5]]),
    ("history", np.array(7, dtype=np.uint8), 7),  # a 0-d array, as a NumPy scalar
    ("config", np.array(["a", "bc"]), ["a", "bc"]),
    ("config", np.array([np.float32(1.5), np.array([2, 3]), "s"], dtype=object), [1.5, [2, 3], "s"]),
    ("history", {np.int64(3): np.float32(0.5)}, {3: 0.5}),  # keys too
    ("history", {np.int64(3): "x"}, {3: "x"}),  # keys alone
    ("config", collections.OrderedDict([(np.int64(4), "y")]), collections.OrderedDict([(4, "y")])),
    ("history", {np.int64(1): "a", 1: "b"}, {1: "b"}),  # equal keys are one key already
    ("history", {np.float64(1.0): "a", np.int64(1): "b"}, {1.0: "b"}),
    ("config", {np.int64(1), 1}, {1}),
    ("config", {np.int64(1), 2}, {1, 2}),
    ("history", (np.bool_(True), [np.float64(2.5)]), (True, [2.5])),
])
def test_numpy_values_are_saved_as_python_values(saved, capsys, where, value, expected):
    place(saved, where, value)
    saved.save_checkpoint(LAST)
    own = saved.training_history[3]["val"]["extra"] if where == "history" else saved.config["extra"]
    assert own is value and not plain(value)  # the trainer's own data is not converted
    record = torch.load(saved.last_model_path, weights_only=True)
    loaded = record["training_history"][3]["val"]["extra"] if where == "history" else record["config"]["extra"]
    assert loaded == expected and plain(loaded)
    fresh = equip(make(run="fresh"))
    fresh.checkpoint_dir = saved.checkpoint_dir
    capsys.readouterr()
    fresh.load_checkpoint(LAST)
    assert out_lines(capsys)[-1] == FULL and fresh.training_history == record["training_history"]


def test_state_dicts_are_converted_where_they_hold_numpy_values(saved, capsys):
    # A module's extra state and an optimizer setting set from NumPy; the state
    # dict copy keeps its version metadata.
    saved.model.add_module("side", WithExtraState())
    saved.optimizer.param_groups[0]["lr"] = np.float64(0.002)
    model_state = saved.model.state_dict()
    saved.save_checkpoint(LAST)
    record = torch.load(saved.last_model_path, weights_only=True)
    assert record["model_state_dict"]["side._extra_state"] == [1.5, 2.5]
    assert type(record["model_state_dict"]) is collections.OrderedDict
    assert record["model_state_dict"]._metadata == model_state._metadata and "side" in model_state._metadata
    assert type(record["optimizer_state_dict"]["param_groups"][0]["lr"]) is float
    assert type(saved.optimizer.param_groups[0]["lr"]) is np.float64
    fresh = equip(make(run="fresh"))
    fresh.model.add_module("side", WithExtraState())
    fresh.checkpoint_dir = saved.checkpoint_dir
    capsys.readouterr()
    fresh.load_checkpoint(LAST)
    assert out_lines(capsys)[-1] == FULL
    assert fresh.model.side.extra == [1.5, 2.5] and fresh.optimizer.param_groups[0]["lr"] == 0.002


def test_values_that_load_are_saved_as_they_are(saved):
    ordered = collections.OrderedDict(b=1, a=np.float32(2.0))
    ordered.note = "kept"
    ordered.move_to_end("b")
    values = [torch.tensor([1.0, 2.0]), nn.Parameter(torch.ones(2)), b"x", bytearray(b"y"), 1 + 2j, {1, "a"},
              collections.Counter("aab"), torch.Size([2, 3]), torch.float16, torch.device("cpu"), torch.strided,
              None, float("inf"), 2**70, (1, "x")]
    saved.config["extra"] = values + [ordered]
    saved.save_checkpoint(LAST)
    loaded = torch.load(saved.last_model_path, weights_only=True)["config"]["extra"]
    assert [type(v) for v in loaded] == [type(v) for v in values] + [collections.OrderedDict]
    assert all(torch.equal(a, b) if isinstance(a, torch.Tensor) else a == b for a, b in zip(loaded, values))
    assert list(loaded[-1].items()) == [("a", 2.0), ("b", 1)] and loaded[-1].note == "kept"

    with torch.serialization.safe_globals([Opaque]):  # a type registered as safe loads, so it is saved
        saved.config["extra"] = Opaque()
        saved.save_checkpoint(LAST)
        assert type(torch.load(saved.last_model_path, weights_only=True)["config"]["extra"]) is Opaque


def with_note(value):
    tensor = torch.ones(2)
    tensor.note = value
    return tensor


OPAQUE = f"{Opaque.__module__}.Opaque"


@pytest.mark.parametrize("where, value, location, kind", [
    ("history", Opaque(), "training_history[3]['val']['extra']", OPAQUE),
    ("history", object(), "training_history[3]['val']['extra']", "object"),
    ("config", {"data": {"fn": Opaque()}}, "config['extra']['data']['fn']", OPAQUE),
    ("config", ("a", [1, Opaque()]), "config['extra'][1][1]", OPAQUE),
    ("config", {Opaque(): 1}, "a key of config['extra']", OPAQUE),
    ("config", {("k", Opaque())}, "an element of config['extra']", OPAQUE),
    ("config", frozenset([1]), "config['extra']", "frozenset"),
    ("history", collections.defaultdict(int), "training_history[3]['val']['extra']", "collections.defaultdict"),
    ("history", np.array(["2020-01-01"], dtype="datetime64[D]"), "training_history[3]['val']['extra'][0]",
     "datetime.date"),
    ("history", np.longdouble(1), "training_history[3]['val']['extra']", "numpy.longdouble"),
    ("history", torch.ones(1).as_subclass(type("Marked", (torch.Tensor,), {})), "training_history[3]['val']['extra']",
     f"{__name__}.Marked"),
    ("history", with_note(np.float64(1)), "training_history[3]['val']['extra'].note", "numpy.float64"),
])
def test_what_cannot_load_is_refused_where_it_sits(saved, where, value, location, kind):
    before = saved.last_model_path.read_bytes()
    place(saved, where, value)
    history, entry, config = saved.training_history, saved.training_history[3], dict(saved.config)
    message = f"cannot save {location}: weights-only loading cannot read back an object of type '{kind}'"
    with pytest.raises(TypeError) as info:
        saved.save_checkpoint(LAST)
    assert str(info.value) == message
    assert saved.last_model_path.read_bytes() == before
    assert [p.name for p in saved.checkpoint_dir.iterdir()] == [LAST]
    assert saved.training_history is history and saved.training_history[3] is entry and saved.config == config


def test_refused_state_dicts_and_self_containing_data(saved):
    before = saved.last_model_path.read_bytes()
    saved.optimizer.param_groups[0]["tag"] = Opaque()
    with pytest.raises(TypeError, match=r"^cannot save optimizer_state_dict\['param_groups'\]\[0\]\['tag'\]: "):
        saved.save_checkpoint(LAST)
    del saved.optimizer.param_groups[0]["tag"]
    loop = [1]
    loop.append(loop)
    saved.config["extra"] = {"loop": loop}
    with pytest.raises(RecursionError):
        saved.save_checkpoint(LAST)
    assert saved.last_model_path.read_bytes() == before
    assert [p.name for p in saved.checkpoint_dir.iterdir()] == [LAST]


def test_checkpoints_without_an_optimizer(saved, capsys):
    saved.optimizer = None
    saved.load_checkpoint(LAST)
    lines = out_lines(capsys)
    assert lines[0] == "Warning: Failed to load optimizer state: 'NoneType' object has no attribute 'load_state_dict'"
    assert lines[-1] == "Failed to load: optimizer"
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'state_dict'"):
        saved.save_checkpoint(BEST)
    assert [p.name for p in saved.checkpoint_dir.iterdir()] == [LAST]


@pytest.mark.parametrize("filename", [pathlib.Path(LAST), type("Name", (str,), {})(LAST), None])
def test_checkpoint_filename_must_be_a_str(filename, saved):
    for method in (saved.save_checkpoint, saved.load_checkpoint):
        with pytest.raises(TypeError, match=r"^Argument 'filename' has incorrect type \(expected str, got "):
            method(filename)


def test_checkpoint_tracking_upload(fake_wandb):
    trainer = equip(make(cfg=config({"use_wandb": True})))
    fake_wandb.calls.clear()
    trainer.save_checkpoint(LAST)
    assert fake_wandb.calls == [("save", str(trainer.last_model_path), True)]


def test_failed_save_keeps_the_previous_checkpoint(saved, monkeypatch):
    before = saved.last_model_path.read_bytes()

    def broken_save(record, file):  # the disk is full; memory is not
        if isinstance(file, io.BytesIO):
            return torch.save(record, file)
        file.write(b"half")
        raise error

    error = OSError("disk full")
    monkeypatch.setattr(tc, "torch", types.SimpleNamespace(save=broken_save, load=torch.load))
    saved.current_epoch = 4
    with pytest.raises(OSError) as info:
        saved.save_checkpoint(LAST)
    assert info.value is error  # every value loads: no object is at fault
    assert saved.last_model_path.read_bytes() == before
    assert [p.name for p in saved.checkpoint_dir.iterdir()] == [LAST]
    monkeypatch.setattr(tc, "torch", torch)
    saved.save_checkpoint(LAST)
    assert torch.load(saved.last_model_path, weights_only=True)["epoch"] == 4



def test_failed_rename_removes_the_temporary_file(saved, monkeypatch):
    before = saved.last_model_path.read_bytes()
    error = OSError("rename refused")

    def refuse(source, target):
        raise error

    monkeypatch.setattr(tc.os, "replace", refuse)
    saved.current_epoch = 4
    with pytest.raises(OSError) as info:
        saved.save_checkpoint(LAST)
    assert info.value is error
    assert [p.name for p in saved.checkpoint_dir.iterdir()] == [LAST]
    assert saved.last_model_path.read_bytes() == before


def test_save_that_torch_cannot_write_keeps_the_previous_checkpoint(saved):
    # torch.save has no storage type for sub-byte dtypes: its error goes on to the caller.
    before = saved.last_model_path.read_bytes()
    saved.config["extra"] = torch.zeros(4, dtype=torch.uint4)
    with pytest.raises(KeyError, match="uint4"):
        saved.save_checkpoint(LAST)
    assert [p.name for p in saved.checkpoint_dir.iterdir()] == [LAST]
    assert saved.last_model_path.read_bytes() == before


def test_a_link_planted_at_a_temporary_name_is_not_followed(saved, workdir):
    target = workdir / "elsewhere.bin"
    target.write_bytes(b"not yours")
    planted = saved.checkpoint_dir / f".{LAST}.partial"  # the name a save once wrote through
    planted.symlink_to(target)
    saved.current_epoch = 5
    saved.save_checkpoint(LAST)
    assert target.read_bytes() == b"not yours"
    assert planted.is_symlink() and os.readlink(planted) == str(target)
    assert not saved.last_model_path.is_symlink()
    assert torch.load(saved.last_model_path, weights_only=True)["epoch"] == 5
    assert sorted(p.name for p in saved.checkpoint_dir.iterdir()) == sorted([LAST, planted.name])


@pytest.mark.parametrize("umask", [0o022, 0o007])
def test_checkpoint_mode_follows_the_umask(saved, umask):
    old = os.umask(umask)
    try:
        (saved.checkpoint_dir / "plain.bin").write_bytes(b"")  # a file made as any program makes one
        saved.save_checkpoint(BEST)  # a new name
        saved.save_checkpoint(LAST)  # over an existing file
    finally:
        os.umask(old)
    expected = stat.S_IMODE((saved.checkpoint_dir / "plain.bin").stat().st_mode)
    assert expected == 0o666 & ~umask
    assert stat.S_IMODE(saved.best_model_path.stat().st_mode) == expected
    assert stat.S_IMODE(saved.last_model_path.stat().st_mode) == expected


def test_threads_saving_one_name(saved):
    import threading

    errors = []

    def save_five(barrier):
        barrier.wait()
        for _ in range(5):
            try:
                saved.save_checkpoint(LAST)
            except Exception as e:  # noqa: BLE001 - every failure is a finding
                errors.append(e)

    for epoch in range(8):
        saved.current_epoch = epoch
        barrier = threading.Barrier(2)
        threads = [threading.Thread(target=save_five, args=(barrier,)) for _ in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert errors == []
        assert torch.load(saved.last_model_path, weights_only=True)["epoch"] == epoch
        assert [p.name for p in saved.checkpoint_dir.iterdir()] == [LAST]


WRITER = """
import pathlib, sys, time
import torch
from velmora.model import DecoderOnlyTransformer
from velmora.trainers.training_core import BaseTrainer

class Writer(BaseTrainer):
    _train_epoch = _validate_epoch = train = evaluate = None

trainer = object.__new__(Writer)
trainer.checkpoint_dir = pathlib.Path(sys.argv[1])
trainer.model = DecoderOnlyTransformer(2, 64, 2, 256, 0.0, 12, 11)
trainer.optimizer = torch.optim.SGD(trainer.model.parameters(), lr=0.1)
trainer.scheduler, trainer.scaler = None, torch.amp.GradScaler(device="cpu")
trainer.current_epoch, trainer.best_metric, trainer.training_history = int(sys.argv[2]), 0.0, []
trainer.config, trainer.use_wandb = {}, False
trainer.save_checkpoint(sys.argv[3])
print("ready", flush=True)
sys.stdin.readline()
deadline = time.monotonic() + 2.0
saves = 0
while time.monotonic() < deadline:
    trainer.save_checkpoint(sys.argv[3])
    saves += 1
print(saves)
"""


def test_processes_saving_one_name_while_it_is_read(saved):
    import subprocess
    import sys
    import time

    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    writers = [subprocess.Popen([sys.executable, "-c", WRITER, str(saved.checkpoint_dir), str(epoch), BEST],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                env=env) for epoch in (10, 20)]
    try:
        for w in writers:
            assert w.stdout.readline() == "ready\n", w.stderr.read()
        for w in writers:  # both start saving now
            w.stdin.write("go\n")
            w.stdin.flush()
        reads, failures = 0, []
        deadline = time.monotonic() + 1.8
        while time.monotonic() < deadline:
            try:
                epoch = torch.load(saved.best_model_path, weights_only=True)["epoch"]
                assert epoch in (10, 20)
            except Exception as e:  # noqa: BLE001 - every failure is a finding
                failures.append(repr(e))
            reads += 1
        outcomes = [w.communicate(timeout=60) for w in writers]
    finally:
        for w in writers:
            w.kill()
    assert [w.returncode for w in writers] == [0, 0], [err[-2000:] for _, err in outcomes]
    assert all(int(out.split()[-1]) > 5 for out, _ in outcomes) and reads > 20
    assert failures == []
    assert sorted(p.name for p in saved.checkpoint_dir.iterdir()) == [BEST, LAST]


@pytest.mark.parametrize("value, where, message", [
    ({np.datetime64("NaT"): "a", None: "b"}, "a key of training_history[3]['val']['extra']",
     "the keys np.datetime64('NaT','generic') and None would both be saved as None"),
    ({None: "b", np.datetime64("NaT"): "a"}, "a key of training_history[3]['val']['extra']",
     "the keys None and np.datetime64('NaT','generic') would both be saved as None"),
    (collections.OrderedDict([(np.datetime64("NaT"), 1), (np.datetime64("NaT"), 2)]),
     "a key of training_history[3]['val']['extra']",
     "the keys np.datetime64('NaT','generic') and np.datetime64('NaT','generic') would both be saved as None"),
    ({"inner": {(np.datetime64("NaT"), 1): "a", (None, 1): "b"}}, "a key of training_history[3]['val']['extra']['inner']",
     "the keys (np.datetime64('NaT','generic'), 1) and (None, 1) would both be saved as (None, 1)"),
    ([{np.datetime64("NaT"), None}], "an element of training_history[3]['val']['extra'][0]",
     "the elements"),
])
def test_numpy_keys_that_would_merge_are_refused(saved, value, where, message):
    before = saved.last_model_path.read_bytes()
    place(saved, "history", value)
    with pytest.raises(TypeError) as info:
        saved.save_checkpoint(LAST)
    assert str(info.value).startswith(f"cannot save {where}: {message}")
    assert saved.last_model_path.read_bytes() == before
    assert [p.name for p in saved.checkpoint_dir.iterdir()] == [LAST]


def test_numpy_keys_that_stay_apart_are_kept(saved):
    nan_a, nan_b = np.float64("nan"), np.float64("nan")
    saved.config["extra"] = [{nan_a: "a", nan_b: "b", np.int64(2): "c"}, {nan_a, nan_b, np.int64(2)}]
    saved.save_checkpoint(LAST)
    mapping, elements = torch.load(saved.last_model_path, weights_only=True)["config"]["extra"]
    assert sorted(mapping.values()) == ["a", "b", "c"] and mapping[2] == "c"
    assert len(elements) == 3 and 2 in elements


def test_numpy_value_after_a_tensor_with_attributes(saved):
    saved.training_history = [with_note("kept"), np.float64(2.0), {"after": np.int32(3)}]
    saved.save_checkpoint(LAST)
    history = torch.load(saved.last_model_path, weights_only=True)["training_history"]
    assert history[0].note == "kept" and torch.equal(history[0], torch.ones(2))
    assert history[1:] == [2.0, {"after": 3}] and type(history[1]) is float and type(history[2]["after"]) is int


# Registered types: objects that weights-only loading rebuilds once their type is registered.
@dataclasses.dataclass
class Meta:
    value: object
    note: str = "m"


class Slotted:
    __slots__ = ("a", "b")

    def __init__(self, a, b=None):
        self.a, self.b = a, b

    def __eq__(self, other):
        return type(other) is Slotted and (self.a, self.b) == (other.a, other.b)


@dataclasses.dataclass(frozen=True, slots=True)
class Frozen:  # its own __getstate__ and __setstate__: a state the walk does not read
    value: object


class Pair:  # a reduction of its own
    def __init__(self, a, b):
        self.a, self.b = a, b

    def __reduce__(self):
        return Pair, (self.a, self.b)

    def __eq__(self, other):
        return type(other) is Pair and (self.a, self.b) == (other.a, other.b)


class Holder:
    def __init__(self, x):
        self.x = x

    def __eq__(self, other):
        return type(other) is type(self) and vars(other) == vars(self)


class Restoring(Holder):  # a __setstate__ of its own takes the state in the loader's place
    def __setstate__(self, state):
        self.__dict__.update(state)


class Strict(Holder):
    def __setstate__(self, state):
        raise ValueError("no state taken")


class OwnReduceEx(Holder):  # a reduction of its own, of the same form as object's
    def __reduce_ex__(self, protocol):
        return copyreg.__newobj__, (type(self),), dict(vars(self)), None, None


class OwnReduce(OwnReduceEx):
    __reduce_ex__ = object.__reduce_ex__

    def __reduce__(self):
        return copyreg.__newobj__, (type(self),), dict(vars(self)), None, None


class Dispatched(Holder):  # pickled through copyreg's table (see the fixture `dispatched`)
    pass


class Outer:
    class Inner:  # reached through getattr when pickled, which the loader refuses
        pass


def half_set(b):
    """A Slotted whose first slot is not set."""
    value = Slotted.__new__(Slotted)
    value.b = b
    return value


class NeedsArgument:  # the loader calls __new__ without arguments
    def __new__(cls, x):
        return super().__new__(cls)


class Locked:  # the loader sets slots through __setattr__
    __slots__ = ("a",)

    def __init__(self, a):
        object.__setattr__(self, "a", a)

    def __setattr__(self, name, value):
        raise AttributeError("locked")


class Picky:  # pickled with no arguments for __new__, which refuses that
    def __new__(cls, *args):
        if not args:
            raise ValueError("Picky needs arguments")
        return super().__new__(cls)

    def __getnewargs__(self):
        return ()


@pytest.fixture
def dispatched():
    copyreg.pickle(Dispatched, lambda d: (Dispatched, (d.x,)))
    yield
    del copyreg.dispatch_table[Dispatched]


def full_name(cls):
    return f"{cls.__module__}.{cls.__qualname__}"


def by_type(cls):
    return [cls]


def by_name(cls):
    return [(cls, full_name(cls))]


WEIGHTS_ONLY = "Weights only load failed"


@pytest.fixture
def counted_loads(monkeypatch):
    """torch.load with its calls counted."""
    loads, real = [], torch.load

    def load(*args, **kwargs):
        loads.append(args)
        return real(*args, **kwargs)

    monkeypatch.setattr(torch, "load", load)
    return loads


@pytest.mark.parametrize("register", [by_type, by_name])
@pytest.mark.parametrize("value, check", [
    (Meta(1.5, "x"), lambda v: v == Meta(1.5, "x")),
    (Meta([torch.ones(2), {"k": (1, None)}]), lambda v: torch.equal(v.value[0], torch.ones(2)) and v.value[1] == {
        "k": (1, None)}),
    (Slotted(2, "b"), lambda v: v == Slotted(2, "b")),
    (Slotted(3), lambda v: v == Slotted(3)),
])
def test_registered_objects_whose_state_loads(saved, capsys, counted_loads, register, value, check):
    with torch.serialization.safe_globals(register(type(value))):
        place(saved, "history", value)
        saved.save_checkpoint(LAST)
        assert len(counted_loads) == 1  # the read back of the file written, before it replaced the old one
        fresh = equip(make(run="fresh"))
        fresh.checkpoint_dir = saved.checkpoint_dir
        capsys.readouterr()
        fresh.load_checkpoint(LAST)
    assert out_lines(capsys)[-1] == FULL
    assert check(fresh.training_history[3]["val"]["extra"])


def assert_refused(saved, before, info, location, kind, cause):
    """A refusal of the history entry's 'extra' value: the place, the type, the loader's error; nothing written."""
    assert str(info.value) == (f"cannot save training_history[3]['val']['extra']{location}: weights-only loading "
                               f"cannot read back an object of type '{kind}'")
    assert cause in str(info.value.__cause__)
    assert saved.last_model_path.read_bytes() == before
    assert [p.name for p in saved.checkpoint_dir.iterdir()] == [LAST]


@pytest.mark.parametrize("register", [by_type, by_name])
@pytest.mark.parametrize("value, location, kind", [
    (Meta(np.float64(1.0)), ".value", "numpy.float64"),
    (Meta({"deep": [np.int64(1)]}), ".value['deep'][0]", "numpy.int64"),
    (Meta(1.0, note=Opaque()), ".note", OPAQUE),
    (Slotted(1, np.array([1.0])), ".b", "numpy.ndarray"),
    (Meta(Meta(np.float32(1))), ".value.value", "numpy.float32"),
])
def test_registered_objects_whose_state_does_not_load(saved, counted_loads, register, value, location, kind):
    before = saved.last_model_path.read_bytes()
    with torch.serialization.safe_globals(register(type(value))):
        place(saved, "history", value)
        with pytest.raises(TypeError) as info:
            saved.save_checkpoint(LAST)
    assert_refused(saved, before, info, location, kind, WEIGHTS_ONLY)


@pytest.mark.parametrize("registered, value", [
    (by_type(Frozen), Frozen((1, "x"))),
    (by_name(Frozen), Frozen(2.5)),
    (by_type(Pair), Pair(1, "b")),
    (by_type(Meta) + by_type(Frozen), Meta(Frozen(3))),
    (by_type(Restoring), Restoring([1.5])),
    (by_type(OwnReduceEx), OwnReduceEx("e")),
    (by_type(OwnReduce), OwnReduce("r")),
    (by_type(Dispatched), Dispatched(4)),
])
def test_registered_objects_read_back_when_the_walk_cannot_tell(saved, counted_loads, dispatched, registered, value):
    with torch.serialization.safe_globals(registered):
        saved.config["extra"] = value
        saved.save_checkpoint(LAST)
        assert len(counted_loads) == 1  # one read back, of the file before it replaced the old one
        loaded = torch.load(saved.last_model_path, weights_only=True)["config"]["extra"]
    assert type(loaded) is type(value) and loaded == value
    assert [p.name for p in saved.checkpoint_dir.iterdir()] == [LAST]


@pytest.mark.parametrize("registered, value, location, kind, cause", [
    (by_type(Frozen), Frozen(np.float64(1.0)), "config['extra'].value", "numpy.float64", WEIGHTS_ONLY),
    (by_type(Frozen), [Frozen(1), Frozen([np.int64(2)])], "config['extra'][1].value[0]", "numpy.int64", WEIGHTS_ONLY),
    (by_type(Frozen), [Frozen(np.int64(1)), Frozen(np.int64(2))], "config['extra'][0].value", "numpy.int64",
     WEIGHTS_ONLY),
    ([(Meta, "elsewhere.Meta")], Meta(1), "config['extra']", full_name(Meta), WEIGHTS_ONLY),  # a name the loader lacks
    (by_type(Pair), {"p": Pair(1, np.int8(2))}, "config['extra']['p'].b", "numpy.int8", WEIGHTS_ONLY),
    (by_type(Strict), Strict(1), "config['extra']", full_name(Strict), "no state taken"),
    (by_type(Outer.Inner), Outer.Inner(), "config['extra']", full_name(Outer.Inner), WEIGHTS_ONLY),
    (by_type(OwnReduceEx), OwnReduceEx(np.float64(1)), "config['extra'].x", "numpy.float64", WEIGHTS_ONLY),
    (by_type(NeedsArgument), NeedsArgument(1), "config['extra']", full_name(NeedsArgument), "missing 1 required"),
    (by_type(Locked), {"k": [Locked(2)]}, "config['extra']['k'][0]", full_name(Locked), "locked"),
    (by_type(Picky), Picky(3), "config['extra']", full_name(Picky), "Picky needs arguments"),
    (by_type(Slotted), half_set(np.float64(4)), "config['extra'].b", "numpy.float64", WEIGHTS_ONLY),  # a not set
])
def test_registered_objects_that_do_not_read_back(saved, counted_loads, registered, value, location, kind, cause):
    before = saved.last_model_path.read_bytes()
    with torch.serialization.safe_globals(registered):
        saved.config["extra"] = value
        with pytest.raises(TypeError) as info:
            saved.save_checkpoint(LAST)
    assert str(info.value) == (f"cannot save {location}: weights-only loading cannot read back an object of type "
                               f"'{kind}'")
    assert cause in str(info.value.__cause__) and len(counted_loads) >= 1
    assert saved.last_model_path.read_bytes() == before
    assert [p.name for p in saved.checkpoint_dir.iterdir()] == [LAST]


def test_data_without_numpy_values_is_saved_as_it_is(saved):
    # Containers with nothing to convert are not copied: an object held twice in the record is pickled once,
    # and comes back as one object.
    shared = {"list": [1, (2, "x")], "set": {3}, "ordered": collections.OrderedDict(a=1), "key": {(1, "k"): 2}}
    saved.config["extra"] = shared
    saved.training_history = [{"again": shared, "parts": [shared["list"], shared["set"], shared["ordered"]]}]
    saved.save_checkpoint(LAST)
    record = torch.load(saved.last_model_path, weights_only=True)
    loaded, entry = record["config"]["extra"], record["training_history"][0]
    assert entry["again"] is loaded and loaded == shared
    assert entry["parts"][0] is loaded["list"] and entry["parts"][1] is loaded["set"]
    assert entry["parts"][2] is loaded["ordered"]


@pytest.mark.parametrize("interrupted", [1, 2])  # the read back itself, or the look for the object at fault
def test_an_interrupt_during_the_read_back_is_not_taken_for_a_refusal(saved, monkeypatch, interrupted):
    loads, real = [], torch.load

    def load(*args, **kwargs):
        loads.append(args)
        if len(loads) == interrupted:
            raise KeyboardInterrupt
        return real(*args, **kwargs)

    monkeypatch.setattr(torch, "load", load)
    before = saved.last_model_path.read_bytes()
    with torch.serialization.safe_globals(by_type(Frozen)):
        saved.config["extra"] = Frozen(np.float64(1.0))
        with pytest.raises(KeyboardInterrupt):
            saved.save_checkpoint(LAST)
    assert len(loads) == interrupted
    assert saved.last_model_path.read_bytes() == before
    assert [p.name for p in saved.checkpoint_dir.iterdir()] == [LAST]


def numpy_named(value):
    tensor = torch.ones(2)
    setattr(tensor, np.array(["note"])[0], value)  # an attribute name of type numpy.str_
    return tensor


def with_dict_entry(value, key, item):
    value.__dict__[key] = item
    return value


@pytest.mark.parametrize("value, location, kind, cause", [
    (numpy_named(1.5), "", "torch.Tensor", WEIGHTS_ONLY),
    (with_dict_entry(torch.ones(2), 1, 2.0), "", "torch.Tensor", "attribute name must be string"),
    (with_dict_entry(nn.Parameter(torch.ones(2)), np.str_("k"), 1), "", "torch.nn.parameter.Parameter",
     WEIGHTS_ONLY),
    (with_dict_entry(collections.OrderedDict(a=1), np.str_("k"), 1), "", "collections.OrderedDict", WEIGHTS_ONLY),
    (with_dict_entry(Meta(1), np.str_("k"), 2), "", full_name(Meta), WEIGHTS_ONLY),
    (numpy_named(np.float64(1.5)), ".note", "numpy.float64", WEIGHTS_ONLY),  # the attribute's value first
    (with_dict_entry(nn.Parameter(torch.ones(2)), "note", np.int64(1)), ".note", "numpy.int64", WEIGHTS_ONLY),
])
def test_attributes_the_loader_cannot_set_are_refused(saved, value, location, kind, cause):
    before = saved.last_model_path.read_bytes()
    with torch.serialization.safe_globals([Meta]):
        place(saved, "history", value)
        with pytest.raises(TypeError) as info:
            saved.save_checkpoint(LAST)
    assert_refused(saved, before, info, location, kind, cause)


@pytest.mark.parametrize("value, location, kind", [
    (collections.Counter({Opaque(): 2}), "a key of config['extra']", OPAQUE),
    (with_dict_entry(collections.OrderedDict(a=1), "note", Opaque()), "config['extra'].note", OPAQUE),
    # An OrderedDict's items are pickled before its attributes; a dict's key before its value.
    (with_dict_entry(collections.OrderedDict(a=Opaque()), "note", np.longdouble(1)), "config['extra']['a']",
     OPAQUE),
    ({Opaque(): np.longdouble(1)}, "a key of config['extra']", OPAQUE),
    ({"k": (1, {2, Opaque()})}, "an element of config['extra']['k'][1]", OPAQUE),
    (Holder(np.float64(1)), "config['extra']", full_name(Holder)),  # not registered: not looked into
])
def test_the_first_object_at_fault_is_named(saved, value, location, kind):
    saved.config["extra"] = value
    with pytest.raises(TypeError) as info:
        saved.save_checkpoint(LAST)
    assert str(info.value) == f"cannot save {location}: weights-only loading cannot read back an object of type '{kind}'"


def test_an_object_that_holds_itself_is_looked_into_once(saved):
    value = Meta(None)
    value.value = [value, np.float64(1)]
    with torch.serialization.safe_globals([Meta]):
        saved.config["extra"] = value
        with pytest.raises(TypeError, match=r"^cannot save config\['extra'\]\.value\[1\]: .* 'numpy.float64'$"):
            saved.save_checkpoint(LAST)


def test_the_search_saves_each_object_once(saved, monkeypatch):
    shared, alone, real = [1.5, "x"], [], torch.save

    def save(obj, f, *args, **kwargs):
        if isinstance(f, io.BytesIO):
            alone.append(obj)
        return real(obj, f, *args, **kwargs)

    monkeypatch.setattr(torch, "save", save)
    saved.config["extra"] = [shared] * 30 + [Opaque()]
    with pytest.raises(TypeError, match=r"^cannot save config\['extra'\]\[30\]: "):
        saved.save_checkpoint(LAST)
    assert sum(obj is shared for obj in alone) == 1 and sum(obj is saved.config for obj in alone) == 1


def test_every_save_is_read_back_from_its_file_mapped(saved, monkeypatch):
    loads, real = [], torch.load

    def load(*args, **kwargs):
        loads.append((args, kwargs, sorted(p.name for p in saved.checkpoint_dir.iterdir())))
        return real(*args, **kwargs)

    monkeypatch.setattr(torch, "load", load)
    saved.current_epoch = 6
    saved.save_checkpoint(LAST)
    [((file,), kwargs, present)] = loads
    assert kwargs == {"map_location": "cpu", "mmap": True, "weights_only": True}
    # The temporary file beside the target, before it is renamed over it.
    assert file.parent == saved.checkpoint_dir and file.name.startswith(f".{LAST}.") and present == sorted(
        [LAST, file.name])
    assert torch.load(saved.last_model_path, weights_only=True)["epoch"] == 6


def aliases(levels):
    """YAML with `levels` levels of 10 aliases each: 10**levels paths to the first list."""
    lines = ["a0: &a0 [0.5, 1]"] + [f"a{i}: &a{i} [{', '.join([f'*a{i - 1}'] * 10)}]" for i in range(1, levels + 1)]
    return yaml.safe_load("\n".join(lines))


def test_shared_data_is_walked_once(saved):
    import time

    saved.config["extra"] = aliases(9)
    start = time.perf_counter()
    saved.save_checkpoint(LAST)
    # A whole save, on a loaded machine too; walking each of the 10**9 paths would take minutes (10**8: 12 s).
    assert time.perf_counter() - start < 5.0
    loaded = torch.load(saved.last_model_path, weights_only=True)["config"]["extra"]
    assert loaded["a9"][0] is loaded["a9"][9] is loaded["a8"] and loaded["a1"][3] is loaded["a0"] == [0.5, 1]


def test_shared_data_with_numpy_values_is_converted_once_and_stays_shared(saved, workdir):
    def doubled(leaf):
        value = {"leaf": leaf}
        for _ in range(19):
            value = [value, value]
        return value

    saved.config["extra"] = doubled(np.float64(0.5))
    saved.save_checkpoint(LAST)
    size = saved.last_model_path.stat().st_size
    saved.config["extra"] = doubled(0.5)  # as converted: what torch.save writes of it
    with open(workdir / "ref.pth", "wb") as f:
        torch.save(torch.load(saved.last_model_path, weights_only=True) | {"config": saved.config}, f)
    assert abs(size - (workdir / "ref.pth").stat().st_size) < 64
    value = torch.load(saved.last_model_path, weights_only=True)["config"]["extra"]
    for _ in range(19):
        assert value[0] is value[1]
        value = value[0]
    assert value == {"leaf": 0.5} and type(value["leaf"]) is float


class ForwardingOs:
    """`os` with some functions replaced."""

    def __init__(self, **replaced):
        self.__dict__.update(replaced)

    def __getattr__(self, name):
        return getattr(os, name)


@pytest.mark.parametrize("name", [
    "c" * 251 + ".pth",
    "é" * 125 + "x.pth",  # two bytes a character
    "€🙂" * 35 + "abcdef.pth",  # three and four bytes
])
def test_names_of_255_bytes(saved, monkeypatch, name):
    assert len(os.fsencode(name)) == 255
    torch.save({}, saved.checkpoint_dir / name)  # what torch.save can write
    renamed = []

    def replace(source, target):
        renamed.append(pathlib.Path(source).name)
        os.replace(source, target)

    monkeypatch.setattr(tc, "os", ForwardingOs(replace=replace))
    saved.current_epoch = 7
    saved.save_checkpoint(name)
    assert torch.load(saved.checkpoint_dir / name, weights_only=True)["epoch"] == 7
    [partial] = renamed
    assert len(os.fsencode(partial)) <= 255 and partial.endswith(".partial")
    assert name.startswith(partial[1:-25]) and len(os.fsencode(partial)) > 251
    assert sorted(p.name for p in saved.checkpoint_dir.iterdir()) == sorted([LAST, name])


@pytest.mark.parametrize("limit, name, kept", [
    (40, "α" * 9 + ".pth", 7),  # 14 bytes of room: seven characters fill it
    (41, "α" * 9 + ".pth", 7),  # 15 bytes: an eighth would not fit whole
    (29, "abαcd.pth", 2),  # 3 bytes: not half of α
    (OSError("no such folder"), "c" * 251 + ".pth", 229),  # not known: 255
    (-1, "c" * 251 + ".pth", 229),  # no limit given
    (0, LAST, len(LAST)),
    (1, LAST, 0),
    (255, LAST, len(LAST)),
])
def test_temporary_names_are_cut_to_the_limit(saved, monkeypatch, limit, name, kept):
    renamed, asked = [], []

    def pathconf(path, what):
        asked.append((pathlib.Path(path), what))
        if isinstance(limit, Exception):
            raise limit
        return limit

    def replace(source, target):
        renamed.append(pathlib.Path(source).name)
        os.replace(source, target)

    monkeypatch.setattr(tc, "os", ForwardingOs(pathconf=pathconf, replace=replace, urandom=lambda n: b"\xab" * n))
    saved.save_checkpoint(name)
    assert renamed == [f".{name[:kept]}.{'ab' * 8}.partial"]
    assert asked == [(saved.checkpoint_dir, "PC_NAME_MAX")]


@pytest.fixture
def elsewhere(workdir):
    folder = workdir / "elsewhere"
    folder.mkdir()
    return folder


def single_link(link, elsewhere):
    link.symlink_to(elsewhere / "real.pth")
    return elsewhere / "real.pth"


def chain(link, elsewhere):
    (elsewhere / "middle.pth").symlink_to(elsewhere / "real.pth")
    link.symlink_to(elsewhere / "middle.pth")
    return elsewhere / "real.pth"


def relative(link, elsewhere):
    link.symlink_to(os.path.relpath(elsewhere / "real.pth", link.parent))
    return elsewhere / "real.pth"


def dangling(link, elsewhere):
    link.symlink_to(elsewhere / "new.pth")
    return elsewhere / "new.pth"


@pytest.mark.parametrize("make_link", [single_link, chain, relative, dangling])
def test_a_target_that_is_a_link_is_written_through(saved, elsewhere, make_link):
    (elsewhere / "real.pth").write_bytes(saved.last_model_path.read_bytes())
    link = saved.checkpoint_dir / BEST
    real = make_link(link, elsewhere)
    links = {p: os.readlink(p) for p in (link, elsewhere / "middle.pth") if p.is_symlink()}
    saved.current_epoch = 8
    saved.save_checkpoint(BEST)
    assert {p: os.readlink(p) for p in links} == links  # links stay links, to the same place
    assert not real.is_symlink() and torch.load(real, weights_only=True)["epoch"] == 8
    assert torch.load(link, weights_only=True)["epoch"] == 8
    assert sorted(p.name for p in saved.checkpoint_dir.iterdir()) == sorted([LAST, BEST])
    assert sorted(p.name for p in elsewhere.iterdir()) == sorted({"real.pth", real.name} | {p.name for p in links
                                                                                            if p.parent == elsewhere})


def test_a_link_planted_at_the_exact_temporary_name_is_neither_opened_nor_followed(saved, workdir, monkeypatch):
    target = workdir / "elsewhere.bin"
    target.write_bytes(b"not yours")
    planted = saved.checkpoint_dir / f".{LAST}.{'01' * 8}.partial"
    planted.symlink_to(target)
    before = saved.last_model_path.read_bytes()
    monkeypatch.setattr(tc, "os", ForwardingOs(urandom=lambda n: b"\x01" * n))
    saved.current_epoch = 9
    with pytest.raises(FileExistsError):
        saved.save_checkpoint(LAST)
    assert target.read_bytes() == b"not yours"
    assert planted.is_symlink() and os.readlink(planted) == str(target)
    assert saved.last_model_path.read_bytes() == before
    assert sorted(p.name for p in saved.checkpoint_dir.iterdir()) == sorted([LAST, planted.name])
