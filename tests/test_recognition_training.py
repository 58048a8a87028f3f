"""The speech-recognition trainers, end to end on a tiny synthetic corpus."""
import inspect
import json
import math
import os

import numpy as np
import pandas as pd
import pytest
import torch
import torch.nn.functional as F
import torchmetrics.text as tmt
import yaml
from torch.utils.data import DataLoader, Subset

import velmora.trainers.recognition_training as R
from velmora.data.speech_corpus import ASRDataset
from velmora.data.tokenizer import Q7Tokenizer
from velmora.decoding.token_search import SequenceGenerator
from velmora.model import DecoderOnlyTransformer, EncoderDecoderTransformer
from velmora.trainers.recognition_training import ASRTrainer, ProgressiveTrainer
from velmora.trainers.training_core import BaseTrainer

pytestmark = pytest.mark.filterwarnings("ignore:'pin_memory' argument is set as true:UserWarning")

NUM_FEATS = 8
TRAIN, DEV, TEST = "train-clean-100", "dev-clean", "test-clean"
TRAIN_TEXTS = ["the cat", "a dog", "sun", "go now", "hi", "red fox", "ox", "we see"]
DEV_TEXTS = ["a cat", "the sun", "no", "big dog ran", "it", "see"]
LAST_BATCH = 1  # trailing utterances of the test partition: 5 = 2 + 2 + 1


def write_partition(root, partition, frames, texts=None, seed=0):
    rng = np.random.default_rng(seed)
    os.makedirs(root / partition / "fbank")
    for i, t in enumerate(frames):
        np.save(root / partition / "fbank" / f"{i:03d}.npy", rng.normal(size=(NUM_FEATS, t)).astype(np.float32))
    if texts is not None:
        os.makedirs(root / partition / "text")
        for i, text in enumerate(texts):
            np.save(root / partition / "text" / f"{i:03d}.npy", np.array(list(text)))


def make_config(root, label_smoothing=0.1, ctc_weight=0.3, accumulation=2):
    return {
        "data": {"root": str(root), "norm": "global_mvn", "num_feats": NUM_FEATS, "specaug": False,
                 "batch_size": 2, "NUM_WORKERS": 0,
                 "specaug_conf": {"apply_freq_mask": False, "freq_mask_width_range": 2, "num_freq_mask": 1,
                                  "apply_time_mask": False, "time_mask_width_range": 3, "num_time_mask": 1}},
        "training": {"gradient_accumulation_steps": accumulation, "use_wandb": False},
        "loss": {"label_smoothing": label_smoothing, "ctc_weight": ctc_weight},
    }


class Corpus:
    def __init__(self, root):
        self.root = root
        write_partition(root / "corpus", TRAIN, [14, 20, 9, 17, 12, 25, 8, 16], TRAIN_TEXTS, seed=1)
        write_partition(root / "corpus", DEV, [15, 11, 22, 18, 10, 13], DEV_TEXTS, seed=2)
        write_partition(root / "corpus", TEST, [12, 19, 9, 16, 21], seed=3)
        self.config = make_config(root / "corpus")
        self.config_file = str(root / "asr.yaml")
        with open(self.config_file, "w") as f:
            yaml.safe_dump(self.config, f)
        self.tok = Q7Tokenizer()
        self.train = ASRDataset(TRAIN, self.config["data"], self.tok, True)
        stats = (self.train.global_mean, self.train.global_std)
        self.dev = ASRDataset(DEV, self.config["data"], self.tok, False, stats)
        self.test = ASRDataset(TEST, self.config["data"], self.tok, False, stats)

    def loader(self, dataset, batch_size=2):
        return DataLoader(dataset, batch_size=batch_size, shuffle=False, collate_fn=dataset.collate_fn)


@pytest.fixture
def corpus(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return Corpus(tmp_path)


def make_model(tok, dropout=0.0, layers=2, seed=0):
    torch.manual_seed(seed)
    return EncoderDecoderTransformer(
        input_dim=NUM_FEATS, time_reduction=2, reduction_method="conv", num_encoder_blocks=layers,
        num_encoder_heads=2, d_ff_encoder=32, num_decoder_blocks=layers, num_decoder_heads=2, d_ff_decoder=32,
        d_model=16, dropout=dropout, max_len=512, num_classes=tok.num_classes)


def make_lm(tok, seed=1):
    torch.manual_seed(seed)
    return DecoderOnlyTransformer(1, 16, 2, 32, 0.0, 64, tok.num_classes)


class RecordingSGD(torch.optim.SGD):
    """SGD with learning rate 0 that keeps the (unscaled) gradients it is stepped with."""

    def __init__(self, params):
        self.watched = list(params)
        super().__init__(self.watched, lr=0.0)
        self.steps = []

    def step(self, closure=None):
        self.steps.append([None if p.grad is None else p.grad.detach().clone() for p in self.watched])
        return super().step(closure)


def attach(trainer, optimizer=None, scheduler=None):
    trainer.optimizer = optimizer or RecordingSGD(trainer.model.parameters())
    trainer.scheduler = scheduler or torch.optim.lr_scheduler.LambdaLR(trainer.optimizer, lambda step: 1.0)
    return trainer


def make_trainer(corpus, cls=ASRTrainer, config=None, run="run", model=None):
    model = model or make_model(corpus.tok)
    return attach(cls(model, corpus.tok, config or corpus.config, run, corpus.config_file, "cpu"))


class Bar:
    """Stands in for tqdm: records the bar's settings, postfixes, updates and closing."""

    made = []

    def __init__(self, **kwargs):
        self.kwargs, self.postfixes, self.updates, self.closed = kwargs, [], 0, False
        Bar.made.append(self)

    def set_postfix(self, **kwargs):
        self.postfixes.append(kwargs)

    def update(self, n=1):
        self.updates += n

    def close(self):
        self.closed = True


@pytest.fixture
def bars(monkeypatch):
    Bar.made = []
    monkeypatch.setattr(R, "tqdm", Bar)
    return Bar.made


class Batches(list):
    """A list of batches with the loader members the trainer reads."""

    def __init__(self, batches, dataset):
        super().__init__(batches)
        self.dataset = dataset
        self.fetched = 0

    def __iter__(self):
        for batch in super().__iter__():
            self.fetched += 1
            yield batch


def reference_losses(model, batch, label_smoothing, ctc_weight):
    """Cross-entropy, CTC and joint loss of one batch in float32, written out with torch.nn.functional."""
    feats, shifted, golden, feat_lengths, lengths = batch
    logits, _, ctc = model(feats, shifted, feat_lengths, lengths)
    ce = F.cross_entropy(logits.reshape(-1, logits.shape[-1]), golden.reshape(-1), ignore_index=0,
                         label_smoothing=label_smoothing)
    ctc_loss = F.ctc_loss(ctc["log_probs"], golden, ctc["lengths"], lengths, blank=0, zero_infinity=True)
    return ce, ctc_loss, ce + ctc_weight * ctc_loss if ctc_weight else ce


# ================================================================ module frame


def test_module_frame():
    import json as json_module
    import pandas
    import torchaudio.functional
    from velmora.utils import create_scheduler, optimizer_factory

    expected = {"BaseTrainer": BaseTrainer, "torch": torch, "nn": torch.nn, "F": F, "SequenceGenerator": SequenceGenerator,
                "create_scheduler": create_scheduler, "optimizer_factory": optimizer_factory,
                "DecoderOnlyTransformer": DecoderOnlyTransformer, "aF": torchaudio.functional, "json": json_module,
                "tmt": tmt, "Subset": Subset, "pd": pandas}
    for name, value in expected.items():
        assert getattr(R, name) is value, name
    for name in ("Dict", "Any", "Optional", "List", "Tuple", "Union", "tqdm"):
        assert hasattr(R, name)
    assert issubclass(ProgressiveTrainer, ASRTrainer) and issubclass(ASRTrainer, BaseTrainer)
    assert not ASRTrainer.__abstractmethods__ and not ProgressiveTrainer.__abstractmethods__
    assert list(inspect.signature(ASRTrainer).parameters) == [
        "model", "tokenizer", "config", "run_name", "config_file", "device"]
    assert str(inspect.signature(ASRTrainer.recognize)).startswith(
        "(self, dataloader: torch.utils.data.dataloader.DataLoader, recognition_config: Optional[Dict[str, Any]] = None, "
        "config_name: Optional[str] = None, max_length: Optional[int] = None)")
    assert list(inspect.signature(ProgressiveTrainer.train).parameters) == [
        "self", "train_dataloader", "val_dataloader", "epochs"]
    for cls in (ASRTrainer, ProgressiveTrainer):
        assert cls.__doc__
        for name, member in vars(cls).items():
            if callable(member) and name != "__init__":
                assert member.__doc__, name


# ================================================================ constructor and training epoch


@pytest.mark.parametrize("loss, smoothing, weight, ctc", [
    ({}, 0.0, 0.0, False),
    ({"label_smoothing": 0.2, "ctc_weight": 0.5}, 0.2, 0.5, True),
    ({"ctc_weight": 0}, 0.0, 0, False),
    ({"ctc_weight": -1.0}, 0.0, -1.0, False),
])
def test_constructor_builds_the_criteria(corpus, loss, smoothing, weight, ctc):
    config = {**corpus.config, "loss": loss}
    trainer = ASRTrainer(make_model(corpus.tok), corpus.tok, config, "run", corpus.config_file)
    assert trainer.device == "cpu" and trainer.config is config and trainer.optimizer is None
    assert isinstance(trainer.ce_criterion, torch.nn.CrossEntropyLoss)
    assert trainer.ce_criterion.ignore_index == corpus.tok.pad_id
    assert trainer.ce_criterion.label_smoothing == smoothing and trainer.ce_criterion.reduction == "mean"
    assert trainer.ctc_weight == weight and type(trainer.ctc_weight) is type(weight)
    if ctc:
        assert isinstance(trainer.ctc_criterion, torch.nn.CTCLoss)
        assert trainer.ctc_criterion.blank == corpus.tok.pad_id and trainer.ctc_criterion.zero_infinity
    else:
        assert trainer.ctc_criterion is None


def test_constructor_without_loss_section(corpus):
    config = {k: v for k, v in corpus.config.items() if k != "loss"}
    with pytest.raises(KeyError, match="loss"):
        ASRTrainer(make_model(corpus.tok), corpus.tok, config, "noloss", corpus.config_file)
    assert (corpus.root / "expts" / "noloss" / "model_arch.txt").exists()
    with pytest.raises(TypeError, match=r"Argument 'run_name' has incorrect type \(expected str, got int\)"):
        ASRTrainer(make_model(corpus.tok), corpus.tok, corpus.config, 3, corpus.config_file)


@pytest.mark.parametrize("ctc_weight", [0.3, 0.0])
def test_train_epoch_losses_and_accumulated_gradients(corpus, bars, ctc_weight):
    # Eight utterances in batches of two with G = 3: steps after batch 3 and a flush for the last one.
    config = make_config(corpus.root / "corpus", label_smoothing=0.1, ctc_weight=ctc_weight, accumulation=3)
    trainer = make_trainer(corpus, config=config)
    loader = corpus.loader(corpus.train)
    model = trainer.model
    watched = trainer.optimizer.watched

    metrics, att = trainer._train_epoch(loader)

    assert model.training
    assert all(p.grad is None for p in watched)  # zeroed after the last step
    # Reference: the same batches through the unchanged model (learning rate 0).
    batches = list(loader)
    parts, grads = [], []
    for g in range(0, len(batches), 3):
        model.zero_grad()
        for batch in batches[g:g + 3]:
            ce, ctc, joint = reference_losses(model, batch, 0.1, ctc_weight)
            tokens = int(batch[4].sum())
            parts.append((ce.item() * tokens, ctc.item() * tokens, joint.item() * tokens, tokens))
            (joint / 3).backward()
        grads.append([None if p.grad is None else p.grad.clone() for p in watched])
    total = sum(p[3] for p in parts)
    ce = sum(p[0] for p in parts) / total
    expected = {"ce_loss": ce, "ctc_loss": sum(p[1] for p in parts) / total if ctc_weight else 0.0,
                "joint_loss": sum(p[2] for p in parts) / total, "perplexity_token": math.exp(ce),
                "perplexity_char": math.exp(ce / corpus.train.get_avg_chars_per_token())}
    assert list(metrics) == list(expected)
    for key, value in expected.items():
        assert metrics[key] == pytest.approx(value, rel=1e-4), key
    if not ctc_weight:
        assert metrics["ctc_loss"] == 0.0 and metrics["joint_loss"] == metrics["ce_loss"]

    # Two optimizer steps: one after the third batch, one flush for the fourth (divided by 3, not rescaled).
    assert len(trainer.optimizer.steps) == 2 and trainer.scheduler.last_epoch == 2
    for got, want in zip(trainer.optimizer.steps, grads):
        for g, w in zip(got, want):
            torch.testing.assert_close(g, w, rtol=1e-3, atol=1e-6)

    assert att is not None and sorted(att) == sorted(
        f"layer{n}_{kind}" for n in (1, 2) for kind in ("enc_self", "dec_self", "dec_cross"))
    assert att["layer1_dec_self"].shape[0] == 2  # the last batch
    (bar,) = bars
    assert bar.kwargs == {"total": 4, "dynamic_ncols": True, "leave": False, "position": 0, "desc": "[Training ASR]"}
    assert bar.updates == 4 and bar.closed
    assert [p["acc_step"] for p in bar.postfixes] == ["1/3", "2/3", "3/3", "1/3"]
    assert list(bar.postfixes[-1]) == ["ce_loss", "ctc_loss", "joint_loss", "perplexity", "acc_step"]
    assert bar.postfixes[-1]["ce_loss"] == f"{metrics['ce_loss']:.4f}"
    assert bar.postfixes[-1]["ctc_loss"] == ("0.0000" if not ctc_weight else f"{metrics['ctc_loss']:.4f}")


@pytest.mark.parametrize("n_batches, steps_per_group, optimizer_steps, acc_steps", [
    (5, 2, 3, ["1/2", "2/2", "1/2", "2/2", "1/2"]),
    (4, 2, 2, ["1/2", "2/2", "1/2", "2/2"]),
    (3, 4, 1, ["1/4", "2/4", "3/4"]),
    (3, 1, 3, ["1/1", "1/1", "1/1"]),
])
def test_accumulation_step_counts(corpus, bars, n_batches, steps_per_group, optimizer_steps, acc_steps):
    config = make_config(corpus.root / "corpus", accumulation=steps_per_group)
    trainer = make_trainer(corpus, config=config)
    batch = next(iter(corpus.loader(corpus.train)))
    trainer._train_epoch(Batches([batch] * n_batches, corpus.train))
    assert len(trainer.optimizer.steps) == optimizer_steps == trainer.scheduler.last_epoch
    assert [p["acc_step"] for p in bars[0].postfixes] == acc_steps


def test_plateau_scheduler_is_not_stepped_by_the_epoch(corpus):
    trainer = make_trainer(corpus)
    trainer.scheduler = torch.optim.lr_scheduler.ReduceLROnPlateau(trainer.optimizer)
    trainer._train_epoch(corpus.loader(corpus.train))
    assert len(trainer.optimizer.steps) == 2 and trainer.scheduler.last_epoch == 0


def test_train_epoch_failures(corpus, bars):
    trainer = make_trainer(corpus)
    trainer.model.eval()
    with pytest.raises(ZeroDivisionError):
        trainer._train_epoch(Batches([], corpus.train))
    assert trainer.model.training and not trainer.optimizer.steps
    batch = next(iter(corpus.loader(corpus.train)))
    with pytest.raises(ValueError, match=r"^too many values to unpack \(expected 5\)$"):
        trainer._train_epoch(Batches([tuple(batch) + (None,)], corpus.train))
    with pytest.raises(ValueError, match=r"^need more than 3 values to unpack$"):
        trainer._train_epoch(Batches([tuple(batch)[:3]], corpus.train))
    # Without transcripts the model refuses the missing target lengths.
    test_batch = next(iter(corpus.loader(corpus.test)))
    assert test_batch[1] is None and test_batch[4] is None
    with pytest.raises(ValueError, match="target_lengths must be provided during training"):
        trainer._train_epoch(Batches([test_batch], corpus.test))
    del trainer.config["training"]["gradient_accumulation_steps"]
    with pytest.raises(KeyError, match="gradient_accumulation_steps"):
        trainer._train_epoch(Batches([batch], corpus.train))


# ================================================================ recognition


def reference_greedy(model, batch, tok, max_length, lm=None, lm_weight=0.0):
    """Greedy decoding one utterance at a time: (text, summed log-probability) per utterance."""
    feats, _, _, lengths, _ = batch
    model.eval()
    out = []
    with torch.inference_mode():
        enc, mask, _, _ = model.encode(feats, lengths)
        for b in range(feats.shape[0]):
            seq, score = [tok.sos_id], 0.0
            while len(seq) < max_length:
                x = torch.tensor([seq])
                logits = model.score(x, enc[b:b + 1], mask[b:b + 1])
                if lm is not None:
                    logits = logits + lm_weight * lm.score(x)
                logp = torch.log_softmax(logits.double(), -1)[0]
                token = int(logp.argmax())
                seq.append(token)
                score += float(logp[token])
                if token == tok.eos_id:
                    break
            out.append((tok.decode(seq, skip_special_tokens=True), score))
    return out


class RecordingGenerator(SequenceGenerator):
    """Records every scorer call (token ids in, logits out)."""

    calls = []

    @property
    def score_fn(self):
        return self._score_fn

    @score_fn.setter
    def score_fn(self, fn):
        def recorded(x):
            out = fn(x)
            RecordingGenerator.calls.append((x.clone(), out.clone()))
            return out
        self._score_fn = None if fn is None else recorded


@pytest.mark.parametrize("with_lm", [False, True])
def test_greedy_recognition_against_reference(corpus, bars, with_lm):
    trainer = make_trainer(corpus)
    lm = make_lm(corpus.tok) if with_lm else None
    loader = corpus.loader(corpus.dev)
    config = {"num_batches": None, "beam_width": 1, "temperature": 1.0, "repeat_penalty": 1.0,
              "lm_weight": 0.5, "lm_model": lm}
    if lm is not None:
        lm.train()
    trainer.model.train()
    results = trainer.recognize(loader, config, "fused" if with_lm else "plain", 9)
    assert not trainer.model.training
    expected = [r for batch in loader for r in reference_greedy(trainer.model, batch, corpus.tok, 9, lm, 0.5)]
    assert [r["target"] for r in results] == DEV_TEXTS
    assert [r["generated"] for r in results] == [text for text, _ in expected]
    for r, (_, score) in zip(results, expected):
        assert list(r) == ["target", "generated", "score"] and isinstance(r["score"], float)
        assert r["score"] == pytest.approx(score, abs=1e-4)
    if lm is not None:
        assert not lm.training
    assert bars[0].kwargs["desc"] == "[Recognizing ASR] : " + ("fused" if with_lm else "plain")
    assert bars[0].kwargs["total"] == 3 and bars[0].updates == 3 and bars[0].closed


@pytest.mark.parametrize("beam_width", [1, 3])
def test_recognition_runs_the_models_in_inference_mode(corpus, beam_width):
    trainer = make_trainer(corpus)
    lm = make_lm(corpus.tok)
    modes = []

    def probe(model, name):
        method = getattr(model, name)
        setattr(model, name, lambda *args, **kwargs: modes.append((name, torch.is_inference_mode_enabled()))
                or method(*args, **kwargs))

    probe(trainer.model, "encode")
    probe(trainer.model, "score")
    probe(lm, "score")
    config = {"num_batches": 1, "beam_width": beam_width, "lm_weight": 0.5, "lm_model": lm}
    trainer.recognize(corpus.loader(corpus.dev), config, max_length=4)
    assert {name for name, _ in modes} == {"encode", "score"} and len(modes) >= 4
    assert all(enabled for _, enabled in modes)


@pytest.mark.parametrize("lm_weight, beam_width", [(0.5, 1), (0.5, 4), (0.0, 4)])
def test_scorer_fuses_the_language_model_row_by_row(corpus, monkeypatch, lm_weight, beam_width):
    monkeypatch.setattr(R, "SequenceGenerator", RecordingGenerator)
    RecordingGenerator.calls = []
    trainer = make_trainer(corpus)
    lm = make_lm(corpus.tok)
    batch = corpus.train.collate_fn([corpus.train[i] for i in range(3)])
    config = {"num_batches": 1, "beam_width": beam_width, "lm_weight": lm_weight, "lm_model": lm}
    results = trainer.recognize(Batches([batch], corpus.train), config, max_length=6)
    assert len(results) == 3 and RecordingGenerator.calls
    model = trainer.model
    with torch.inference_mode():
        enc, mask, _, _ = model.encode(batch[0], batch[3])
        for x, got in RecordingGenerator.calls:
            # Beam search: rows b*k .. b*k+k-1 belong to utterance b.
            assert x.shape[0] == 3 * beam_width
            rows = torch.arange(3).repeat_interleave(beam_width)
            expected = model.score(x, enc[rows], mask[rows]) + lm_weight * lm.score(x)
            torch.testing.assert_close(got, expected, rtol=1e-5, atol=1e-5)
    if lm_weight == 0.0:
        plain = trainer.recognize(Batches([batch], corpus.train), {"num_batches": 1, "beam_width": beam_width},
                                  max_length=6)
        assert plain == results


def test_beam_recognition_keeps_the_best_beam(corpus, monkeypatch):
    trainer = make_trainer(corpus)
    batch = corpus.train.collate_fn([corpus.train[i] for i in range(3)])
    seen = {}
    original = SequenceGenerator.generate_beam

    class Spy(SequenceGenerator):
        def generate_beam(self, x, beam_width, temperature=1.0, repeat_penalty=1.0):
            seen["args"] = (beam_width, temperature, repeat_penalty)
            seen["out"] = original(self, x, beam_width, temperature, repeat_penalty)
            return seen["out"]

    monkeypatch.setattr(R, "SequenceGenerator", Spy)
    config = {"num_batches": 1, "beam_width": 4, "temperature": 1.5, "repeat_penalty": 1.2, "lm_model": None}
    results = trainer.recognize(Batches([batch], corpus.train), config, max_length=7)
    assert seen["args"] == (4, 1.5, 1.2)
    seqs, scores = seen["out"]
    tok = corpus.tok
    for b, r in enumerate(results):
        best = seqs[b, 0].tolist()
        if tok.eos_id in best:
            best = best[:best.index(tok.eos_id) + 1]
        assert r["generated"] == tok.decode(best, skip_special_tokens=True)
        assert r["score"] == scores[b, 0].item()
        assert r["target"] == TRAIN_TEXTS[b]


@pytest.mark.parametrize("num_batches, recognised, fetched", [(None, 3, 3), (1, 1, 1), (0, 1, 1), (-2, 1, 1),
                                                               (2, 2, 2), (10, 3, 3)])
def test_num_batches(corpus, num_batches, recognised, fetched):
    trainer = make_trainer(corpus)
    loader = Batches(list(corpus.loader(corpus.dev)), corpus.dev)
    results = trainer.recognize(loader, {"num_batches": num_batches, "beam_width": 1}, max_length=4)
    assert len(results) == min(6, 2 * recognised) and loader.fetched == fetched


def test_recognition_defaults_and_edges(corpus, bars, monkeypatch):
    trainer = make_trainer(corpus)
    loader = corpus.loader(corpus.test)
    with pytest.raises(ValueError, match="^text_max_len is not set. Please run training loop first or provide a "
                                         "max_length$"):
        trainer.recognize(loader)
    trainer.text_max_len = 5
    # No configuration: greedy, at most five batches, named "greedy" whatever name is given.
    loader10 = Batches(list(corpus.loader(corpus.test, batch_size=1)) * 2, corpus.test)
    results = trainer.recognize(loader10, config_name="other")
    assert len(results) == 5 and loader10.fetched == 5
    assert bars[-1].kwargs["desc"] == "[Recognizing ASR] : greedy" and bars[-1].kwargs["total"] == 10
    assert all(list(r) == ["generated", "score"] for r in results)  # no references in the test partition
    trainer.recognize(loader, {"num_batches": 1, "beam_width": 0})
    assert bars[-1].kwargs["desc"] == "[Recognizing ASR] : None"
    # max_length 1: nothing is generated.
    results = trainer.recognize(loader, {"num_batches": None, "beam_width": 1}, max_length=1.7)
    assert [r["generated"] for r in results] == [""] * 5 and all(r["score"] == 0.0 for r in results)


@pytest.mark.parametrize("kwargs, message", [
    ({"recognition_config": type("D", (dict,), {})()}, "Argument 'recognition_config' has incorrect type "
                                                       "(expected dict, got D)"),
    ({"config_name": 3}, "Argument 'config_name' has incorrect type (expected str, got int)"),
    ({"max_length": "3", "config_name": 3}, "Argument 'max_length' has incorrect type (expected int, got str)"),
])
def test_recognize_argument_types(corpus, kwargs, message):
    trainer = make_trainer(corpus)
    with pytest.raises(TypeError) as info:
        trainer.recognize(corpus.loader(corpus.test), **kwargs)
    assert str(info.value) == message


def test_recognize_configuration_errors(corpus):
    trainer = make_trainer(corpus)
    loader = corpus.loader(corpus.test)
    with pytest.raises(KeyError, match="beam_width"):
        trainer.recognize(loader, {"num_batches": 1}, max_length=3)
    with pytest.raises(KeyError, match="num_batches"):
        trainer.recognize(loader, {"beam_width": 1}, max_length=3)
    with pytest.raises(KeyError, match="lm_weight"):
        trainer.recognize(loader, {"num_batches": 1, "beam_width": 1, "lm_model": make_lm(corpus.tok)}, max_length=3)
    with pytest.raises(ValueError, match=r"^need more than 2 values to unpack$"):
        trainer.recognize([(1, 2)], {"num_batches": 1, "beam_width": 1}, max_length=3)


# ================================================================ validation and error rates


def test_error_rates_against_torchmetrics(corpus):
    trainer = make_trainer(corpus)
    refs = ["the cat sat", "a dog", "hello there world", "x"]
    hyps = ["the bat sat", "a dog", "hello world", "xyz"]
    metrics = trainer._calculate_asr_metrics(refs, hyps)
    assert list(metrics) == ["word_dist", "wer", "cer"]
    assert metrics["word_dist"] == tmt.EditDistance(reduction="mean")(hyps, refs).item()
    assert metrics["wer"] == tmt.WordErrorRate()(hyps, refs).item() * 100
    assert metrics["cer"] == tmt.CharErrorRate()(hyps, refs).item() * 100
    assert trainer._calculate_asr_metrics(references=refs, hypotheses=refs) == {"word_dist": 0.0, "wer": 0.0, "cer": 0.0}
    assert trainer._calculate_asr_metrics(["a b"], ["a c"])["wer"] == 50.0
    single = trainer._calculate_asr_metrics("a b", "a c")
    assert single["wer"] == 50.0 and single["cer"] == pytest.approx(100 / 3)


def test_validate_epoch(corpus):
    trainer = make_trainer(corpus)
    trainer.text_max_len = 6
    loader = Batches(list(corpus.loader(corpus.dev, batch_size=1)), corpus.dev)
    metrics, results = trainer._validate_epoch(loader)
    assert loader.fetched == 5 and len(results) == 5  # the first five batches only
    refs, hyps = [r["target"] for r in results], [r["generated"] for r in results]
    assert refs == DEV_TEXTS[:5]
    assert metrics == {"word_dist": tmt.EditDistance(reduction="mean")(hyps, refs).item(),
                       "wer": tmt.WordErrorRate()(hyps, refs).item() * 100,
                       "cer": tmt.CharErrorRate()(hyps, refs).item() * 100}
    with pytest.raises(KeyError, match="target"):
        trainer._validate_epoch(corpus.loader(corpus.test))

    # Known recognitions, measured by hand. Character edits: 1 (c/b), 4 ("big "), 1 (i/o): mean 2 per
    # utterance, 6 in 18 reference characters. Word edits: 1, 1, 1 in 6 reference words (a mean of the
    # utterances' own rates would be 61.1).
    known = [{"target": "the cat sat", "generated": "the bat sat", "score": -1.0},
             {"target": "a dog", "generated": "a big dog", "score": -2.0},
             {"target": "hi", "generated": "ho", "score": -3.0}]
    trainer.recognize = lambda dataloader: known
    metrics, results = trainer._validate_epoch(loader)
    assert results is known
    assert metrics["word_dist"] == pytest.approx(2.0)
    assert metrics["wer"] == pytest.approx(50.0)
    assert metrics["cer"] == pytest.approx(100 / 3)


# ================================================================ training loop


def test_train_checks_and_text_max_len(corpus):
    trainer = ASRTrainer(make_model(corpus.tok), corpus.tok, corpus.config, "run", corpus.config_file)
    train, dev = corpus.loader(corpus.train), corpus.loader(corpus.dev)
    with pytest.raises(ValueError, match="^Scheduler is not initialized, initialize it first!$"):
        trainer.train(train, dev, 1)
    trainer.scheduler = object()
    with pytest.raises(ValueError, match="^Optimizer is not initialized, initialize it first!$"):
        trainer.train(train, dev, 1)
    assert not hasattr(trainer, "text_max_len")
    attach(trainer)
    with pytest.raises(TypeError, match=r"Argument 'epochs' has incorrect type \(expected int, got str\)"):
        trainer.train(train, dev, "3")
    assert corpus.train.text_max_len == 8 and corpus.dev.text_max_len == 12
    trainer.train(train, dev, 0)
    assert trainer.text_max_len == 12 and trainer.current_epoch == 0
    trainer.train(dev, train, 0)
    assert trainer.text_max_len == 12
    assert os.listdir(trainer.checkpoint_dir) == [] and os.listdir(trainer.text_dir) == []


def test_train_runs_epochs_and_writes_the_run(corpus, capsys):
    trainer = make_trainer(corpus)
    trainer.optimizer = torch.optim.AdamW(trainer.model.parameters(), lr=1e-3)
    trainer.scheduler = torch.optim.lr_scheduler.ReduceLROnPlateau(trainer.optimizer)
    train, dev = corpus.loader(corpus.train), corpus.loader(corpus.dev)
    trainer.train(train, dev, 2.9)
    assert trainer.current_epoch == 2 and not trainer.model.training
    assert trainer.scheduler.last_epoch == 2  # stepped once per epoch with the validation cer
    history = trainer.training_history
    assert [h["epoch"] for h in history] == [0, 1] and list(history[0]) == ["epoch", "train", "val", "lr"]
    assert list(history[0]["val"]) == ["word_dist", "wer", "cer"]
    assert trainer.best_metric == min(h["val"]["cer"] for h in history)
    run = corpus.root / "expts" / "run"
    assert sorted(os.listdir(run / "attn")) == sorted(
        f"{tag}_attention_epoch{e}.png" for tag in ("decoder_self", "decoder_cross") for e in (0, 1))
    assert sorted(os.listdir(run / "text")) == ["text_val_epoch_0.json", "text_val_epoch_1.json"]
    with open(run / "text" / "text_val_epoch_1.json") as f:
        records = json.load(f)
    assert [r["target"] for r in records] == DEV_TEXTS
    last = torch.load(run / "checkpoints" / "checkpoint-last-epoch-model.pth", weights_only=True)
    assert last["epoch"] == 1
    out = capsys.readouterr().out
    assert "\n📊 Metrics (Epoch 0):\n├── TRAIN:\n│   ├── ce_loss: " in out and "\n📊 Metrics (Epoch 1):" in out
    # A second call continues the numbering.
    trainer.train(train, dev, 1)
    assert trainer.current_epoch == 3 and history[-1]["epoch"] == 2


def test_train_best_checkpoint_plateau_and_heat_maps(corpus):
    trainer = make_trainer(corpus)
    trainer.scheduler = torch.optim.lr_scheduler.ReduceLROnPlateau(trainer.optimizer)
    events = []
    maps = {key: torch.full((2, 3, 3), float(i)) for i, key in enumerate(
        ["layer1_enc_self", "layer1_dec_self", "layer1_dec_cross", "layer2_dec_self", "layer2_dec_cross"])}
    attn = iter([maps, {}, {"layer1_enc_self": maps["layer1_enc_self"]}, maps])
    cers = iter([40.0, 35.5, 35.5, 37.0])
    trainer._train_epoch = lambda loader: ({"ce_loss": 1.0}, next(attn))
    trainer._validate_epoch = lambda loader: ({"cer": next(cers)}, [{"generated": "x"}])
    trainer._save_attention_plot = lambda t, e, tag: events.append(("plot", e, tag, t.flatten()[0].item()))
    trainer.save_checkpoint = lambda name: events.append(("save", name, trainer.current_epoch, trainer.best_metric))
    step = trainer.scheduler.step
    trainer.scheduler.step = lambda metric: (events.append(("plateau", metric)), step(metric))
    trainer.train(corpus.loader(corpus.train), corpus.loader(corpus.dev), 4)
    last, best = "checkpoint-last-epoch-model.pth", "checkpoint-best-metric-model.pth"
    inf = float("inf")
    assert events == [
        ("plateau", 40.0), ("plot", 0, "decoder_self", 1.0), ("plot", 0, "decoder_cross", 4.0),
        ("save", last, 0, inf), ("save", best, 0, 40.0),
        ("plateau", 35.5), ("save", last, 1, 40.0), ("save", best, 1, 35.5),
        ("plateau", 35.5), ("save", last, 2, 35.5),
        ("plateau", 37.0), ("plot", 3, "decoder_self", 1.0), ("plot", 3, "decoder_cross", 4.0),
        ("save", last, 3, 35.5),
    ]
    assert trainer.best_metric == 35.5 and trainer.current_epoch == 4
    # A new call compares afresh: a worse first value still counts as the best of that call.
    cers = iter([50.0])
    attn = iter([{}])
    events.clear()
    trainer.train(corpus.loader(corpus.train), corpus.loader(corpus.dev), 1)
    assert ("save", best, 4, 50.0) in events and trainer.best_metric == 50.0


# ================================================================ evaluation


def test_evaluation_configs():
    trainer = ASRTrainer.__new__(ASRTrainer)
    configs = trainer._get_evaluation_recognition_configs()
    assert list(configs) == ["greedy", "beam_10", "beam_20"]
    for name, width in (("greedy", 1), ("beam_10", 10), ("beam_20", 20)):
        assert configs[name] == {"num_batches": None, "temperature": 1.0, "repeat_penalty": 1.0, "lm_weight": 0.0,
                                 "lm_model": None, "beam_width": width}
        assert list(configs[name]) == ["num_batches", "temperature", "repeat_penalty", "lm_weight", "lm_model",
                                       "beam_width"]
    lm = object()
    configs = trainer._get_evaluation_recognition_configs(lm, lm_weight=1)
    assert configs["beam_20"]["lm_weight"] == 1.0 and type(configs["beam_20"]["lm_weight"]) is float
    assert all(c["lm_model"] is lm for c in configs.values())
    configs["greedy"]["temperature"] = 2.0
    assert configs["beam_10"]["temperature"] == 1.0
    with pytest.raises(TypeError):
        trainer._get_evaluation_recognition_configs(None, "0.5")


def test_evaluate_tables_and_files(corpus, capsys):
    trainer = make_trainer(corpus)
    trainer.train(corpus.loader(corpus.train), corpus.loader(corpus.dev), 0)
    capsys.readouterr()
    loader = corpus.loader(corpus.test)
    tables = trainer.evaluate(loader)
    assert list(tables) == ["greedy", "beam_10", "beam_20"]
    assert capsys.readouterr().out == "".join(f"Evaluating with {n} config\n" for n in tables)
    greedy = trainer.recognize(loader, trainer._get_evaluation_recognition_configs()["greedy"])
    for name, table in tables.items():
        assert isinstance(table, pd.DataFrame) and list(table.columns) == ["id", "transcription"]
        assert table["id"].tolist() == [0, 1, 2, 3, 4]
        with open(corpus.root / "expts" / "run" / "text" / f"text_test_{name}_results.json") as f:
            records = json.load(f)
        assert len(records) == 5 and all(list(r) == ["generated", "score"] for r in records)
        assert table["transcription"].tolist() == [r["generated"] for r in records]
    assert tables["greedy"]["transcription"].tolist() == [r["generated"] for r in greedy]
    empty = trainer.evaluate(Batches([], corpus.test))
    assert all(len(t) == 0 and list(t.columns) == ["id", "transcription"] for t in empty.values())


def test_evaluate_failures(corpus, capsys):
    trainer = make_trainer(corpus)
    capsys.readouterr()
    assert trainer.evaluate(corpus.loader(corpus.test)) == {}
    message = "text_max_len is not set. Please run training loop first or provide a max_length"
    assert capsys.readouterr().out == "".join(
        f"Evaluating with {n} config\nError evaluating with {n} config: {message}\n"
        for n in ("greedy", "beam_10", "beam_20"))
    seen = []

    def recognize(loader, config, name, max_length):
        seen.append(max_length)
        if name == "beam_20":
            raise RuntimeError("search failed")
        return [{"generated": "ab", "score": -1.0}] if name == "greedy" else [{"text": "x"}]

    trainer.recognize = recognize
    tables = trainer.evaluate(corpus.loader(corpus.test), 150.7)
    assert seen == [150, 150, 150] and list(tables) == ["greedy"]
    assert capsys.readouterr().out.splitlines() == [
        "Evaluating with greedy config", "Evaluating with beam_10 config",
        "Error evaluating with beam_10 config: 'generated'", "Evaluating with beam_20 config",
        "Error evaluating with beam_20 config: search failed"]
    with pytest.raises(TypeError, match=r"Argument 'max_length' has incorrect type \(expected int, got str\)"):
        trainer.evaluate(corpus.loader(corpus.test), "10")


# ================================================================ progressive training


def stage(name="warm-up", enc=(0, 1), dec=(0, 1), enc_freeze=None, dec_freeze=None, dropout=0.1,
          label_smoothing=0.05, subset=0.5, epochs=1):
    s = {"name": name, "epochs": epochs, "encoder_active_layers": list(enc), "decoder_active_layers": list(dec),
         "dropout": dropout, "label_smoothing": label_smoothing, "data_subset": subset}
    if enc_freeze is not None:
        s["encoder_freeze"] = enc_freeze
    if dec_freeze is not None:
        s["decoder_freeze"] = dec_freeze
    return s


def numel(layer):
    return sum(p.numel() for p in layer.parameters())


@pytest.fixture
def progressive(corpus):
    model = make_model(corpus.tok, dropout=0.2, layers=3)
    return make_trainer(corpus, cls=ProgressiveTrainer, model=model)


def test_progressive_constructor(progressive):
    t = progressive
    assert t.current_stage == 0
    assert t.all_encoder_blocks == list(t.model.enc_layers) and type(t.all_encoder_blocks) is list
    assert all(a is b for a, b in zip(t.all_decoder_blocks, t.model.dec_layers)) and len(t.all_decoder_blocks) == 3


def test_configure_stage_report_and_model(progressive, capsys):
    t = progressive
    enc, dec = t.all_encoder_blocks, t.all_decoder_blocks
    t.configure_stage(stage(name="warm-up", enc=[2, 0], dec=[1], enc_freeze=[True, 0], subset=0.125, dropout=0.0))
    frozen = numel(enc[2])
    trainable = numel(enc[0]) + numel(dec[1])
    assert capsys.readouterr().out == (
        "\n" + "=" * 80 + "\n" + f"{'Starting Stage: warm-up':^80}\n"
        + "=" * 80 + "\n\nConfiguration Details:\n"
        "├── Data Subset: 12.5% of training data\n├── Training Epochs: 1\n├── Dropout: 0.0\n"
        "├── Label Smoothing: 0.05\n├── Encoder Layers:\n│   ├── Layer 2: Frozen\n│   ├── Layer 0: Trainable\n"
        "├── Decoder Layers:\n│   ├── Layer 1: Trainable\n"
        f"├── Frozen Parameters: {frozen:,}\n└── Trainable Parameters: {trainable:,}\n")
    m = t.model
    assert list(m.enc_layers) == [enc[2], enc[0]] and list(m.dec_layers) == [dec[1]]
    assert isinstance(m.enc_layers, torch.nn.ModuleList)
    assert (m.num_encoder_blocks, m.num_decoder_blocks) == (2, 1) and m.dropout.p == 0.0
    assert t.ce_criterion.label_smoothing == 0.05 and t.ce_criterion.ignore_index == 0
    assert not any(p.requires_grad for p in enc[2].parameters())
    assert all(p.requires_grad for p in enc[0].parameters())
    sd = m.state_dict()
    assert torch.equal(sd["enc_layers.0.ffn.linear1.weight"], enc[2].ffn.linear1.weight)
    assert not any(k.startswith("enc_layers.2") or k.startswith("dec_layers.1") for k in sd)
    # The forward pass follows the stage's layers.
    m.eval()
    _, att, _ = m(torch.randn(1, 12, NUM_FEATS), torch.ones(1, 3, dtype=torch.long), torch.tensor([12]),
                  torch.tensor([3]))
    assert list(att) == ["layer1_enc_self", "layer2_enc_self", "layer1_dec_self", "layer1_dec_cross"]
    # A later stage that leaves layer 2 out keeps it frozen.
    t.configure_stage(stage(enc=[0, 1], dec=[], subset=1, dec_freeze=[]))
    assert not any(p.requires_grad for p in enc[2].parameters())
    assert m.num_decoder_blocks == 0 and len(m.dec_layers) == 0
    assert "├── Data Subset: 100.0% of training data\n" in capsys.readouterr().out


@pytest.mark.parametrize("name, title", [
    ("ab", " " * 31 + "Starting Stage: ab" + " " * 31),
    ("abc", " " * 30 + "Starting Stage: abc" + " " * 31),
    ("n" * 70, "Starting Stage: " + "n" * 70),
])
def test_stage_title_is_centred(progressive, capsys, name, title):
    progressive.configure_stage(stage(name=name))
    assert capsys.readouterr().out.splitlines()[2] == title


def test_configure_stage_errors(progressive):
    t = progressive
    before = list(t.model.enc_layers)
    with pytest.raises(ValueError, match=r"^Encoder freeze list length \(1\) must match number of active encoder "
                                         r"layers \(2\)$"):
        t.configure_stage(stage(enc_freeze=[True], dropout=0.3, label_smoothing=0.2))
    assert t.model.dropout.p == 0.3 and t.ce_criterion.label_smoothing == 0.2
    assert list(t.model.enc_layers) == before
    with pytest.raises(ValueError, match=r"^Decoder freeze list length \(3\) must match number of active decoder "
                                         r"layers \(1\)$"):
        t.configure_stage(stage(enc=[1], dec=[0], dec_freeze=[1, 0, 1]))
    assert list(t.model.enc_layers) == [t.all_encoder_blocks[1]]
    with pytest.raises(IndexError):
        t.configure_stage(stage(enc=[5]))
    s = stage()
    del s["epochs"]
    with pytest.raises(KeyError, match="epochs"):
        t.configure_stage(s)


def test_subset_dataloader(progressive, corpus):
    t = progressive
    torch.manual_seed(7)
    loader = t.get_subset_dataloader(corpus.loader(corpus.train), 0.5)
    torch.manual_seed(7)
    expected = torch.randperm(8)[:4]
    sub = loader.dataset
    assert isinstance(sub, Subset) and sub.dataset is corpus.train and torch.equal(sub.indices, expected)
    assert sub.text_max_len == corpus.train.text_max_len and sub.feat_max_len == corpus.train.feat_max_len
    assert sub.get_avg_chars_per_token() == corpus.train.get_avg_chars_per_token()
    assert loader.batch_size == 2 and loader.num_workers == 0 and loader.pin_memory
    assert isinstance(loader.sampler, torch.utils.data.RandomSampler) and loader.collate_fn == corpus.train.collate_fn
    assert len(list(loader)) == 2

    class Hundred:
        text_max_len = feat_max_len = 0
        get_avg_chars_per_token = collate_fn = staticmethod(lambda *a: 0)

        def __len__(self):
            return 100

        def __getitem__(self, i):
            return i

    big = DataLoader(Hundred())
    for fraction, size in ((0.29, 28), (1.0, 100), (2, 100), (0.0, 0), (-0.05, 95)):
        subset_loader = t.get_subset_dataloader(big, fraction)
        assert len(subset_loader.dataset) == size and len(subset_loader) == math.ceil(size / 2)
    assert list(t.get_subset_dataloader(big, 0.0)) == []  # an empty subset: a loader without batches


def test_progressive_schedule_and_transition(progressive, corpus, capsys):
    t = progressive
    train, dev = corpus.loader(corpus.train), corpus.loader(corpus.dev)
    with pytest.raises(TypeError, match=r"Argument 'stages' has incorrect type \(expected list, got tuple\)"):
        t.progressive_train(train, dev, (stage(),))
    t.progressive_train(train, dev, [])
    assert capsys.readouterr().out == "" and t.current_stage == 0

    stages = [stage(name="one", enc=[0], dec=[0], enc_freeze=[True], subset=0.5, dropout=0.3),
              stage(name="two", enc=[0, 1], dec=[0, 2], subset=0.25, dropout=0.1, epochs=2)]
    sizes = []
    make_subset = t.get_subset_dataloader
    t.get_subset_dataloader = lambda loader, fraction: (sizes.append(fraction), make_subset(loader, fraction))[1]
    t.progressive_train(train, dev, stages)
    assert sizes == [0.5, 0.25] and t.current_stage == 1 and t.current_epoch == 3
    assert [h["epoch"] for h in t.training_history] == [0, 1, 2]
    assert len(t.model.enc_layers) == 2 and t.model.dropout.p == 0.1
    stage_best = t.best_metric
    assert stage_best == min(h["val"]["cer"] for h in t.training_history[1:])
    capsys.readouterr()

    t.train(train, dev, 1)
    out = capsys.readouterr().out
    total = sum(p.numel() for p in t.model.parameters())
    assert out.startswith(f"\n=== Transitioning to Full Training ===\n├── Total Unfrozen Parameters: {total:,}\n")
    assert list(t.model.enc_layers) == t.all_encoder_blocks and list(t.model.dec_layers) == t.all_decoder_blocks
    assert (t.model.num_encoder_blocks, t.model.num_decoder_blocks) == (3, 3)
    assert all(p.requires_grad for p in t.model.parameters())
    assert t.ce_criterion.label_smoothing == corpus.config["loss"]["label_smoothing"]
    assert t.model.dropout.p == 0.1  # the last stage's rate stays
    assert t.current_epoch == 4 and t.best_metric == t.training_history[-1]["val"]["cer"]


def test_transition_without_stages(progressive, corpus, capsys):
    t = progressive
    for p in t.model.final_linear.parameters():
        p.requires_grad = False
    t.best_metric = 3.0
    t.transition_to_full_training()
    total = sum(p.numel() for p in t.model.parameters())
    assert capsys.readouterr().out == (f"\n=== Transitioning to Full Training ===\n"
                                       f"├── Total Unfrozen Parameters: {total:,}\n")
    assert all(p.requires_grad for p in t.model.parameters()) and t.best_metric == float("inf")
    assert t.model.dropout.p == 0.2
    del t.config["loss"]["label_smoothing"]
    with pytest.raises(KeyError, match="label_smoothing"):
        t.transition_to_full_training()
