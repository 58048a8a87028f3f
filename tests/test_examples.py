"""The speech-recognition example end to end on a tiny spoken-digit corpus, and its generator."""
import json
import re
import sys
from pathlib import Path

import numpy as np
import pytest
import yaml

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"
sys.path.insert(0, str(EXAMPLES))

import spoken_digits  # noqa: E402
import train_asr  # noqa: E402

TINY = {"train": 12, "dev": 8, "test": 6, "dev_voices": 2, "test_voices": 2, "words": [4, 5], "seed": 3}


@pytest.mark.parametrize("hold_out", ["voices", "variants"])
def test_held_out_voices_never_speak_in_training(hold_out):
    variants = [f"v{i}" for i in range(20)]
    params = spoken_digits.settings({"train": 300, "dev": 60, "test": 60, "dev_voices": 3, "test_voices": 4,
                                     "hold_out": hold_out})
    voices = spoken_digits.split_voices(variants, params)
    everything = {f"{a}+{v}" for a in spoken_digits.ACCENTS for v in variants}
    assert sorted(voices["train"] + voices["dev"] + voices["test"]) == sorted(everything)
    held = {part: {v.split("+")[1] if hold_out == "variants" else v for v in voices[part]} for part in voices}
    assert (len(held["dev"]), len(held["test"])) == (3, 4)
    assert not held["train"] & (held["dev"] | held["test"]) and not held["dev"] & held["test"]
    jobs = spoken_digits.plan(params, voices)
    used = {d: {j["voice"] for j in jobs if j["dir"] == d} for _, d in spoken_digits.PARTITIONS}
    assert used["train-clean-100"] <= set(voices["train"])
    assert used["dev-clean"] <= set(voices["dev"]) and used["test-clean"] <= set(voices["test"])
    for job in jobs:
        words = job["text"].split()
        assert 1 <= len(words) <= 5 and set(words) <= set(spoken_digits.DIGITS)
    assert jobs == spoken_digits.plan(params, voices)  # drawn from the seed alone


@pytest.mark.parametrize("overrides, message", [
    ({"speed": 2}, "Unknown corpus parameters: speed"),
    ({"dev_voices": 80, "test_voices": 80}, "Cannot hold out 80 dev and 80 test voices of 160"),
    ({"hold_out": "variants", "dev_voices": 10, "test_voices": 10}, "Cannot hold out 10 dev and 10 test variants"),
    ({"hold_out": "speakers"}, "hold_out must be 'voices' or 'variants', not 'speakers'"),
])
def test_bad_corpus_parameters(overrides, message):
    with pytest.raises(ValueError, match=message):
        spoken_digits.split_voices([f"v{i}" for i in range(20)], spoken_digits.settings(overrides))


@pytest.fixture(scope="module")
def engine():
    try:
        return spoken_digits.engine()
    except spoken_digits.EngineUnavailable as err:
        pytest.skip(f"eSpeak NG cannot be loaded here ({err}); make test installs examples/requirements.txt")


@pytest.fixture(scope="module")
def tiny_corpus(engine, tmp_path_factory):
    cache = tmp_path_factory.mktemp("cache")
    return spoken_digits.build(TINY, cache_dir=cache, workers=2, progress=False), cache


def test_generated_corpus(tiny_corpus, capsys):
    root, cache = tiny_corpus
    info = json.loads((root / "corpus.json").read_text())
    voices = info["voices"]
    assert not set(voices["train"]) & (set(voices["dev"]) | set(voices["test"]))
    assert not set(voices["dev"]) & set(voices["test"])
    assert len(voices["test"]) == 2
    assert len(voices["train"]) + 4 == len(spoken_digits.ACCENTS) * len(spoken_digits.engine().variants())
    for part, directory in spoken_digits.PARTITIONS:
        feats = sorted((root / directory / "fbank").glob("*.npy"))
        texts = sorted((root / directory / "text").glob("*.npy"))
        assert len(feats) == len(texts) == TINY[part]
        for f, t in zip(feats, texts):
            x = np.load(f)
            words = "".join(np.load(t).tolist()).split()
            assert x.dtype == np.float32 and x.shape[0] == 80 and np.isfinite(x).all()
            # 10 ms frames: at least a fifth of a second per spoken word.
            assert x.shape[1] >= 20 * len(words)
    assert len(list((root / "samples").glob("*.wav"))) == 6
    # A second build with the same parameters finds the corpus; other parameters make another.
    assert spoken_digits.build(TINY, cache_dir=cache, progress=False) == root
    assert "cached" in capsys.readouterr().out
    assert spoken_digits.cache_key(spoken_digits.settings(dict(TINY, seed=4)), "x") != \
        spoken_digits.cache_key(spoken_digits.settings(TINY), "x")


def test_speech_is_louder_than_the_noise_floor(engine):
    job = spoken_digits.plan(spoken_digits.settings({"train": 1, "dev": 0, "test": 0, "snr_db": [30, 30]}),
                             {"train": ["en-us+f3"], "dev": [], "test": []})[0]
    audio = spoken_digits.waveform(engine, job).numpy()
    lead = int(job["pad_s"][0] * spoken_digits.SAMPLE_RATE)
    speech = audio[lead:len(audio) - int(job["pad_s"][1] * spoken_digits.SAMPLE_RATE)]
    noise = audio[:lead]
    snr = 10 * np.log10(np.mean(speech.astype(np.float64) ** 2) / np.mean(noise.astype(np.float64) ** 2))
    assert 25 < snr < 35  # the resampled speech keeps its power; white noise at the drawn level


def tiny_config(tmp_path, **data):
    config = yaml.safe_load((EXAMPLES / "asr_config.yaml").read_text())
    config["data"].update(batch_size=4, **data)
    config["model"].update(d_model=16, d_ff_encoder=32, d_ff_decoder=32, num_encoder_blocks=1, num_decoder_blocks=1,
                           num_encoder_heads=2, num_decoder_heads=2)
    config["training"]["epochs"] = 1
    config["evaluation"]["beam_width"] = 2
    lm = yaml.safe_load((EXAMPLES / "lm_digits_config.yaml").read_text())
    lm["training"]["epochs"] = 1
    lm["model"].update(d_model=16, d_ff=32, num_heads=2, num_layers=1)
    (tmp_path / "lm.yaml").write_text(yaml.safe_dump(lm))
    config["fusion"]["lm_config"] = "lm.yaml"
    path = tmp_path / "asr.yaml"
    path.write_text(yaml.safe_dump(config))
    return path


def test_example_trains_and_reports_on_a_subset(tiny_corpus, tmp_path, monkeypatch, capsys):
    root, _ = tiny_corpus
    dev = ["".join(np.load(f).tolist()) for f in sorted((root / "dev-clean" / "text").glob("*.npy"))[:4]]
    assert max(map(len, dev)) >= train_asr.LM_PROMPT_TOKENS  # what the fusion model's validation needs
    monkeypatch.chdir(tmp_path)
    rows = train_asr.main(["--config", str(tiny_config(tmp_path, subset=0.5)), "--corpus", str(root)])
    out = capsys.readouterr().out
    assert [r[0] for r in rows] == ["greedy", "beam 2", "beam 2 + LM 0.3"]
    assert "Utterances: 6 train, 4 dev, 3 test" in out
    report = (tmp_path / "expts" / "asr-example" / "report.txt").read_text()
    assert report in out
    assert re.fullmatch(r"test WER \d+\.\d\d%", report.splitlines()[-1])
    # The test transcripts are scored against the subset's own references.
    recognised = json.loads((tmp_path / "expts" / "asr-example" / "text" / "text_test_greedy.json").read_text())
    refs = ["".join(np.load(f).tolist()) for f in sorted((root / "test-clean" / "text").glob("*.npy"))[:3]]
    assert [r["target"] for r in recognised] == refs
    assert (tmp_path / "expts" / "asr-example-lm" / "checkpoints").is_dir()


def test_example_falls_back_to_the_synthetic_corpus(tmp_path, monkeypatch, capsys):
    def unavailable():
        raise spoken_digits.EngineUnavailable("OSError: no library")

    monkeypatch.setattr(spoken_digits, "engine", unavailable)
    monkeypatch.chdir(tmp_path)
    config = tiny_config(tmp_path, subset=4)
    rows = train_asr.main(["--config", str(config)])
    out = capsys.readouterr().out
    lines = [line for line in out.splitlines() if line.startswith("eSpeak NG")]
    assert lines == ["eSpeak NG could not be loaded (OSError: no library); "
                     "falling back to the synthetic pattern corpus (not speech)."]
    assert "Shallow fusion skipped" in out  # the synthetic transcripts are too short for the LM trainer
    assert len(rows) == 2 and "Utterances: 4 train, 4 dev, 4 test" in out
    assert re.search(r"^test WER \d+\.\d\d%$", out, re.M)


@pytest.fixture
def varied_set(tmp_path):
    """40 utterances of 10-90 frames with transcripts of 1-9 characters."""
    from velmora.data.speech_corpus import ASRDataset
    from velmora.data.tokenizer import Q7Tokenizer

    rng = np.random.default_rng(1)
    for sub in ("fbank", "text"):
        (tmp_path / "train-clean-100" / sub).mkdir(parents=True)
    for i in range(40):
        frames, chars = int(rng.integers(10, 91)), int(rng.integers(1, 10))
        np.save(tmp_path / "train-clean-100" / "fbank" / f"{i:03d}.npy", rng.normal(size=(8, frames)).astype(np.float32))
        np.save(tmp_path / "train-clean-100" / "text" / f"{i:03d}.npy", np.array(list("abcdefghi"[:chars])))
    data = {"root": str(tmp_path), "subset": 1.0, "num_feats": 8, "norm": "none", "batch_size": 4, "NUM_WORKERS": 0,
            "specaug": False, "specaug_conf": {"apply_freq_mask": False, "freq_mask_width_range": 1, "num_freq_mask": 1,
                                               "apply_time_mask": False, "time_mask_width_range": 1,
                                               "num_time_mask": 1}}
    return ASRDataset("train-clean-100", data, Q7Tokenizer(), True), data


def test_training_batches_group_similar_lengths_in_a_few_shapes(varied_set):
    import torch

    dataset, data = varied_set
    batching = {"similar_lengths": True, "pad_frames_to": 32, "pad_tokens_to": 8}
    loader = train_asr.make_loader(dataset, data, batching, True, 0)
    lengths = [f.shape[1] for f in dataset.feats]
    torch.manual_seed(0)
    epochs = [list(loader) for _ in range(2)]
    for batches in epochs:
        seen = sorted(int(n) for b in batches for n in b[3])
        assert seen == sorted(lengths)  # every utterance once
        for feats, shifted, golden, feat_lengths, transcript_lengths in batches:
            assert feats.shape[1] % 32 == 0 and feats.shape[1] - 32 < int(feat_lengths.max())
            assert shifted.shape == golden.shape and shifted.shape[1] % 8 == 0
            assert int((golden != 0).sum()) == int(transcript_lengths.sum())  # the padding is the pad id
        # Sorted pools: a batch spans far fewer frames than a random one would.
        spread = sum(int(b[3].max() - b[3].min()) for b in batches) / len(batches)
        assert spread < 16
    assert [b[3].tolist() for b in epochs[0]] != [b[3].tolist() for b in epochs[1]]  # reshuffled
    # Evaluation loaders keep the dataset's order.
    plain = train_asr.make_loader(dataset, data, batching, False, 0)
    assert [int(n) for b in plain for n in b[3]] == lengths


def test_padding_to_a_few_shapes_leaves_the_losses_unchanged(varied_set):
    import torch
    import torch.nn.functional as F
    from velmora.model import EncoderDecoderTransformer

    dataset, data = varied_set
    torch.manual_seed(0)
    model = EncoderDecoderTransformer(input_dim=8, time_reduction=4, reduction_method="conv", num_encoder_blocks=1,
                                      num_encoder_heads=2, d_ff_encoder=16, num_decoder_blocks=1, num_decoder_heads=2,
                                      d_ff_decoder=16, d_model=8, dropout=0.0, max_len=128,
                                      num_classes=dataset.tokenizer.num_classes).eval()

    def losses(batch):
        feats, shifted, golden, feat_lengths, lengths = batch
        logits, _, ctc = model(feats, shifted, feat_lengths, lengths)
        ce = F.cross_entropy(logits.reshape(-1, logits.shape[-1]), golden.reshape(-1), ignore_index=0)
        ctc_loss = F.ctc_loss(ctc["log_probs"], golden, ctc["lengths"], lengths, blank=0, zero_infinity=True)
        return torch.stack([ce, ctc_loss])

    batch = dataset.collate_fn([dataset[i] for i in range(4)])
    padded = train_asr.padded_to(dataset.collate_fn, 32, 8, 0)([dataset[i] for i in range(4)])
    assert padded[0].shape[1] > batch[0].shape[1] and padded[1].shape[1] > batch[1].shape[1]
    with torch.no_grad():
        torch.testing.assert_close(losses(padded), losses(batch), rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("batching", [{"pad_frames_to": 32}, {"pad_tokens_to": 8},
                                      {"pad_frames_to": 1, "pad_tokens_to": 5}, {"pad_frames_to": 7}],
                         ids=["frames 32", "tokens 8", "frames 1, tokens 5", "frames 7"])
def test_each_padding_setting_alone_pads_only_its_own_dimension(varied_set, batching):
    import torch

    dataset, data = varied_set
    frames, tokens = batching.get("pad_frames_to", 1), batching.get("pad_tokens_to", 1)
    plain = list(train_asr.make_loader(dataset, data, None, False, 0))
    padded = list(train_asr.make_loader(dataset, data, batching, False, 0))
    assert len(padded) == len(plain) == 10
    grew = [0, 0]
    for ours, theirs in zip(padded, plain):
        feats, shifted, golden = ours[:3]
        # Each dimension is the next multiple of its own setting (the plain width when it is unset).
        assert feats.shape[1] == -(-theirs[0].shape[1] // frames) * frames
        assert shifted.shape[1] == golden.shape[1] == -(-theirs[1].shape[1] // tokens) * tokens
        grew[0] += feats.shape[1] > theirs[0].shape[1]
        grew[1] += shifted.shape[1] > theirs[1].shape[1]
        # The batch's own values first, then zero frames and the padding id.
        assert torch.equal(feats[:, :theirs[0].shape[1]], theirs[0]) and not feats[:, theirs[0].shape[1]:].any()
        for new, old in ((shifted, theirs[1]), (golden, theirs[2])):
            assert torch.equal(new[:, :old.shape[1]], old) and not new[:, old.shape[1]:].any()
        for a, b in zip(ours[3:], theirs[3:]):
            assert torch.equal(a, b)
    assert (grew[0] > 0, grew[1] > 0) == (frames > 1, tokens > 1)
