"""A spoken-digit corpus for the speech-recognition example, synthesised with eSpeak NG.

Each utterance speaks 1-5 digit words ("zero" ... "nine") in one voice: an English
accent of the engine (American, British, Scottish, Caribbean, ...) with one of its
voice variants, at a random speed, pitch and intonation range, with a random
vocal-tract scale (the audio read at a slightly other sample rate), a little
silence around it and a light noise floor. The audio is resampled to 16 kHz and
turned into 80-bin log-mel filter banks (torchaudio.compliance.kaldi.fbank),
written in the layout ASRDataset reads. The dev and test voices never speak in
training (split_voices). corpus.json beside the partitions records the parameters
and which voices went where; samples/ holds a few utterances as WAV.

The engine is libespeak-ng from the espeakng-loader wheel (GPL-3), called through
ctypes; it is a requirement of the examples only (examples/requirements.txt).
Generation runs in worker processes; the corpus is cached under a directory keyed
by a hash of its parameters, so a second run finds it at once.
"""
import ctypes
import functools
import hashlib
import json
import multiprocessing
import os
import random
import shutil
import tempfile
import time
import wave
from importlib import metadata
from pathlib import Path

import numpy as np

DIGITS = ("zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine")
# The engine's English accents (its en-Shaw writes a different alphabet and is left out).
ACCENTS = ("en-us", "en-us-nyc", "en", "en-gb-x-rp", "en-gb-scotland", "en-gb-x-gbclan", "en-gb-x-gbcwmd",
           "en-029")
PARTITIONS = (("train", "train-clean-100"), ("dev", "dev-clean"), ("test", "test-clean"))
SAMPLE_RATE = 16000
FORMAT = 1  # bump when the generated files change for the same parameters

DEFAULTS = {
    "train": 2400,             # utterances per partition
    "dev": 300,
    "test": 300,
    "hold_out": "voices",      # "voices" (accent and variant pairs) or "variants" (see split_voices)
    "dev_voices": 60,          # voices (or variants) heard only in dev, and only in test
    "test_voices": 60,
    "words": [1, 5],           # digit words per utterance
    "rate": [130, 210],        # speaking rate, words per minute
    "pitch": [25, 75],         # engine pitch, 0-100
    "pitch_range": [20, 80],   # engine intonation range, 0-100
    "warp": [0.92, 1.08],      # vocal-tract scale: formants and pitch times w, duration over w
    "snr_db": [30, 50],        # white-noise floor
    "pad_s": [0.05, 0.3],      # silence before and after the speech
    "num_mel_bins": 80,
    "seed": 0,
}


class EngineUnavailable(RuntimeError):
    """The eSpeak NG library or its voice data could not be loaded."""


class Engine:
    """libespeak-ng in synchronous mode: synthesize() returns the samples as int16.

    The library keeps one state per process: get one engine through engine().
    """

    AUDIO_OUTPUT_SYNCHRONOUS = 2
    INITIALIZE_DONT_EXIT = 0x8000
    RATE, PITCH, RANGE = 1, 3, 4
    POS_CHARACTER = 1
    CHARS_UTF8 = 1
    CALLBACK = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(ctypes.c_short), ctypes.c_int, ctypes.c_void_p)

    def __init__(self):
        try:
            import espeakng_loader
            self.version = metadata.version("espeakng-loader")
            self.data_path = Path(espeakng_loader.get_data_path())
            lib = ctypes.CDLL(espeakng_loader.get_library_path())
        except (ImportError, OSError, RuntimeError, metadata.PackageNotFoundError) as err:
            raise EngineUnavailable(f"{type(err).__name__}: {err}") from err
        lib.espeak_Initialize.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_char_p, ctypes.c_int]
        lib.espeak_Initialize.restype = ctypes.c_int
        lib.espeak_SetSynthCallback.argtypes = [self.CALLBACK]
        lib.espeak_SetVoiceByName.argtypes = [ctypes.c_char_p]
        lib.espeak_SetVoiceByName.restype = ctypes.c_int
        lib.espeak_SetParameter.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_int]
        lib.espeak_SetParameter.restype = ctypes.c_int
        lib.espeak_Synth.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_uint, ctypes.c_int, ctypes.c_uint,
                                     ctypes.c_uint, ctypes.c_void_p, ctypes.c_void_p]
        lib.espeak_Synth.restype = ctypes.c_int
        # The path is the directory that holds espeak-ng-data.
        self.rate = lib.espeak_Initialize(self.AUDIO_OUTPUT_SYNCHRONOUS, 0, str(self.data_path.parent).encode(),
                                          self.INITIALIZE_DONT_EXIT)
        if self.rate <= 0:
            raise EngineUnavailable(f"espeak_Initialize failed with {self.rate} (voice data {self.data_path})")
        self.lib = lib
        self._chunks = []

        def collect(wav, count, events):
            if wav and count > 0:
                self._chunks.append(np.ctypeslib.as_array(wav, shape=(count,)).copy())
            return 0

        self._callback = self.CALLBACK(collect)  # kept alive as long as the engine
        lib.espeak_SetSynthCallback(self._callback)

    def variants(self):
        """The engine's voice variants (file names of its voices/!v directory), sorted."""
        return sorted(p.name for p in (self.data_path / "voices" / "!v").iterdir() if p.is_file())

    def synthesize(self, text, voice, rate, pitch, pitch_range=50):
        """Speaks text in voice ("en-us+f3") at rate (words per minute), pitch and pitch range (0-100)."""
        if self.lib.espeak_SetVoiceByName(voice.encode()) != 0:
            raise ValueError(f"eSpeak NG has no voice {voice!r}")
        for parameter, value in ((self.RATE, rate), (self.PITCH, pitch), (self.RANGE, pitch_range)):
            self.lib.espeak_SetParameter(parameter, int(value), 0)
        self._chunks = []
        data = text.encode()
        status = self.lib.espeak_Synth(data, len(data) + 1, 0, self.POS_CHARACTER, 0, self.CHARS_UTF8, None, None)
        if status != 0:
            raise RuntimeError(f"espeak_Synth failed with {status} on {text!r} in voice {voice!r}")
        chunks, self._chunks = self._chunks, []
        return np.concatenate(chunks) if chunks else np.zeros(0, np.int16)


@functools.lru_cache(maxsize=None)
def engine():
    """The process's engine, loaded at the first call (EngineUnavailable when it cannot be)."""
    return Engine()


def settings(overrides=None):
    """The generation parameters: DEFAULTS updated with the given ones (unknown keys refused)."""
    overrides = dict(overrides or {})
    unknown = sorted(set(overrides) - set(DEFAULTS))
    if unknown:
        raise ValueError(f"Unknown corpus parameters: {', '.join(unknown)}")
    return {**DEFAULTS, **overrides}


def split_voices(variants, params):
    """Assigns voices ("accent+variant") to partitions; dev and test voices never speak in training.

    With hold_out "voices" a voice is an accent with a voice variant: the held-out
    voices are pairs that training never hears, although it hears their accent and
    their variant in other pairs. With "variants" whole voice variants are held out,
    in every accent.
    """
    n_dev, n_test = params["dev_voices"], params["test_voices"]
    if params["hold_out"] == "voices":
        units = [f"{accent}+{variant}" for accent in ACCENTS for variant in sorted(variants)]
    elif params["hold_out"] == "variants":
        units = sorted(variants)
    else:
        raise ValueError(f"hold_out must be 'voices' or 'variants', not {params['hold_out']!r}")
    if n_dev < 1 or n_test < 1 or n_dev + n_test >= len(units):
        raise ValueError(f"Cannot hold out {n_dev} dev and {n_test} test {params['hold_out']} of {len(units)}")
    random.Random(params["seed"]).shuffle(units)
    split = {"dev": units[:n_dev], "test": units[n_dev:n_dev + n_test], "train": units[n_dev + n_test:]}
    if params["hold_out"] == "variants":
        split = {part: [f"{accent}+{v}" for accent in ACCENTS for v in held] for part, held in split.items()}
    return {part: sorted(voices) for part, voices in split.items()}


def plan(params, voices):
    """Every utterance's text, voice and random settings, drawn from the seed alone."""
    rng = random.Random(params["seed"])
    jobs = []
    lo, hi = params["words"]
    for part, directory in PARTITIONS:
        for i in range(params[part]):
            jobs.append({
                "dir": directory,
                "name": f"{i:05d}",
                "text": " ".join(rng.choice(DIGITS) for _ in range(rng.randint(lo, hi))),
                "voice": rng.choice(voices[part]),
                "rate": rng.randint(*params["rate"]),
                "pitch": rng.randint(*params["pitch"]),
                "pitch_range": rng.randint(*params["pitch_range"]),
                "warp": rng.uniform(*params["warp"]),
                "snr_db": rng.uniform(*params["snr_db"]),
                "pad_s": (rng.uniform(*params["pad_s"]), rng.uniform(*params["pad_s"])),
                "noise_seed": rng.getrandbits(32),
                "num_mel_bins": params["num_mel_bins"],
            })
    return jobs


def cache_key(params, engine_version):
    text = json.dumps({"params": params, "engine": engine_version, "format": FORMAT}, sort_keys=True)
    return hashlib.sha256(text.encode()).hexdigest()[:16]


# ---------------------------------------------------------------- workers

_engine = None
_out = None


def _start_worker(out):
    global _engine, _out
    import torch
    torch.set_num_threads(1)
    _engine = engine()
    _out = Path(out)


def waveform(tts, job):
    """The job's utterance at 16 kHz as float32 in [-1, 1]: speech, silence around it, noise."""
    import torch
    import torchaudio.functional as AF

    speech = tts.synthesize(job["text"], job["voice"], job["rate"], job["pitch"], job["pitch_range"])
    speech = speech.astype(np.float32) / 32768
    if speech.size == 0 or not np.any(speech):
        raise RuntimeError(f"eSpeak NG produced no audio for {job['text']!r} in voice {job['voice']!r}")
    # Read at warp times the engine's rate (rounded to 100 Hz, which keeps the resampling
    # filters small), the speech gets a vocal tract and pitch scaled by warp.
    source_rate = int(round(tts.rate * job["warp"] / 100)) * 100
    audio = AF.resample(torch.from_numpy(speech), source_rate, SAMPLE_RATE)
    before, after = (int(s * SAMPLE_RATE) for s in job["pad_s"])
    audio = torch.nn.functional.pad(audio, (before, after))
    power = speech.astype(np.float64).var()
    noise_rms = float(np.sqrt(power / 10 ** (job["snr_db"] / 10)))
    noise = torch.from_numpy(np.random.default_rng(job["noise_seed"]).normal(0, noise_rms, audio.numel()))
    return (audio + noise.float()).clamp(-1, 1)


def features(audio, num_mel_bins):
    """Log-mel filter banks of a 16 kHz waveform, as (num_mel_bins, frames) float32."""
    import torchaudio.compliance.kaldi as kaldi

    fbank = kaldi.fbank(audio.unsqueeze(0), num_mel_bins=num_mel_bins, sample_frequency=SAMPLE_RATE, dither=0.0)
    return fbank.T.contiguous().numpy().astype(np.float32)


def _render(job):
    audio = waveform(_engine, job)
    part = _out / job["dir"]
    feats = features(audio, job["num_mel_bins"])
    np.save(part / "fbank" / f"{job['name']}.npy", feats)
    np.save(part / "text" / f"{job['name']}.npy", np.array(list(job["text"])))
    if job.get("sample"):
        with wave.open(str(_out / "samples" / f"{job['dir']}-{job['name']}.wav"), "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(SAMPLE_RATE)
            w.writeframes((audio.numpy() * 32767).astype("<i2").tobytes())
    return feats.shape[1]


# ---------------------------------------------------------------- the corpus

def build(overrides=None, cache_dir=".cache/spoken-digits", workers=None, progress=True):
    """Returns the root of the corpus with these parameters, generating it when it is not cached.

    Raises EngineUnavailable when eSpeak NG cannot be loaded.
    """
    from tqdm import tqdm

    params = settings(overrides)
    tts = engine()
    root = Path(cache_dir) / cache_key(params, tts.version)
    if (root / "corpus.json").is_file():
        print(f"Spoken-digit corpus: cached in {root}")
        return root

    voices = split_voices(tts.variants(), params)
    jobs = plan(params, voices)
    for _, directory in PARTITIONS:  # the first two utterances of each partition are kept as audio too
        for job in [j for j in jobs if j["dir"] == directory][:2]:
            job["sample"] = True
    workers = workers or len(os.sched_getaffinity(0))
    workers = max(1, min(workers, len(jobs)))

    root.parent.mkdir(parents=True, exist_ok=True)
    tmp = Path(tempfile.mkdtemp(prefix=root.name + ".", dir=root.parent))
    try:
        for _, directory in PARTITIONS:
            (tmp / directory / "fbank").mkdir(parents=True)
            (tmp / directory / "text").mkdir()
        (tmp / "samples").mkdir()
        start = time.perf_counter()
        bar = tqdm(total=len(jobs), desc=f"Synthesising ({workers} workers)", unit="utt", disable=not progress)
        frames = []
        if workers == 1:
            _start_worker(tmp)
            for job in jobs:
                frames.append(_render(job))
                bar.update()
        else:
            context = multiprocessing.get_context("spawn")
            with context.Pool(workers, initializer=_start_worker, initargs=(str(tmp),)) as pool:
                for n in pool.imap_unordered(_render, jobs, chunksize=16):
                    frames.append(n)
                    bar.update()
        bar.close()
        elapsed = time.perf_counter() - start

        texts = {part: [j["text"] for j in jobs if j["dir"] == d] for part, d in PARTITIONS}
        seen = set(texts["train"])
        info = {
            "engine": f"eSpeak NG (espeakng-loader {tts.version})",
            "parameters": params,
            "accents": list(ACCENTS),
            "voices": voices,
            "utterances": {part: len(t) for part, t in texts.items()},
            "hours": round(sum(frames) / 100 / 3600, 3),
            "test_texts_seen_in_training": round(sum(t in seen for t in texts["test"]) / max(1, len(texts["test"])), 3),
            "seconds_to_generate": round(elapsed, 1),
            "workers": workers,
        }
        (tmp / "corpus.json").write_text(json.dumps(info, indent=2) + "\n", encoding="utf-8")
        try:
            tmp.rename(root)
        except OSError:  # another run finished the same corpus first
            if not (root / "corpus.json").is_file():
                raise
            shutil.rmtree(tmp)
    except BaseException:
        shutil.rmtree(tmp, ignore_errors=True)
        raise
    print(f"Spoken-digit corpus: {len(jobs)} utterances ({info['hours'] * 60:.1f} min of speech) in "
          f"{elapsed:.1f} s with {workers} workers, written to {root}")
    return root
