"""The readers of untrusted files, as fuzz targets: each check takes the bytes of one file, hands them to
the library's public API and returns when the outcome is ordinary (a result that agrees with NumPy's
reader, or one of the exceptions the reader documents); anything else raises `Finding` or lets the
unexpected exception through. fuzz/fuzz_<target>.py runs them under atheris; tests/test_fuzz_corpus.py
replays the kept corpus with the normal build."""
import atexit
import contextlib
import inspect
import io
import math
import os
import pickle
import re
import shutil
import tempfile

import numpy as np
from numpy.lib import format as npy_format

TARGETS = ("npy", "transcript", "checkpoint")


class Finding(AssertionError):
    pass


def beyond_unicode(array):
    """Whether a text array holds a value past U+10FFFF, which NumPy turns into a malformed str."""
    if array is None or array.dtype.kind != "U" or array.size == 0:
        return False
    native = np.ascontiguousarray(array, dtype=array.dtype.newbyteorder("="))
    return bool((np.frombuffer(native.tobytes(), np.uint32) > 0x10FFFF).any())


def _workdir(name):
    """A temporary directory, removed when the process ends."""
    path = tempfile.mkdtemp(prefix=f"velmora-fuzz-{name}-")
    atexit.register(shutil.rmtree, path, ignore_errors=True)
    return path


def _quiet(call, *args):
    """Runs call(*args) without the library's progress lines on stdout."""
    with contextlib.redirect_stdout(io.StringIO()):
        return call(*args)


def _np_load(path, **kwargs):
    """(np.load's array, None), or (None, the type of its exception)."""
    try:
        return np.load(path, **kwargs), None
    except Exception as e:
        return None, type(e)


# ------------------------------------------------------------------------------------------- .npy features

_SPECAUG = {"apply_freq_mask": False, "freq_mask_width_range": 2, "num_freq_mask": 1,
            "apply_time_mask": False, "time_mask_width_range": 3, "num_time_mask": 1}
_state = {}


def _corpus(name, partition):
    """A corpus root with one partition's fbank/ (and text/) directory, made once per process."""
    if name not in _state:
        root = _workdir(name)
        os.makedirs(os.path.join(root, partition, "fbank"))
        os.makedirs(os.path.join(root, partition, "text"))
        _state[name] = root
    return _state[name]


def _config(root, norm):
    return {"root": root, "norm": norm, "num_feats": 1, "specaug": False, "specaug_conf": dict(_SPECAUG)}


def _same_array(ours, reference, where):
    if ours.dtype != reference.dtype.newbyteorder("=") or not ours.dtype.isnative:
        raise Finding(f"{where}: dtype {ours.dtype} where np.load gives {reference.dtype}")
    if ours.shape != reference.shape or not np.array_equal(ours, reference, equal_nan=ours.dtype.kind in "fc"):
        raise Finding(f"{where}: values differ from np.load's")


def check_npy(data):
    """A feature file: ASRDataset's loading (both the finite check and the global statistics) and the
    native reader itself must agree with np.load, or refuse with ValueError (or np.load's own error)."""
    from velmora.data.speech_corpus import ASRDataset
    from velmora.data.tokenizer import Q7Tokenizer

    root = _corpus("npy", "test-clean")
    path = os.path.join(root, "test-clean", "fbank", "u.npy")
    with open(path, "wb") as f:
        f.write(data)
    reference, np_error = _np_load(path)

    # The reader of src/native/npy.hpp, through the test module: what it takes, np.load takes alike.
    import native_probe
    ours = native_probe.load_npy(path)
    if ours is not None:
        if reference is None:
            raise Finding("the native reader took a file that np.load refuses")
        _same_array(ours, reference, "native reader")
    text = native_probe.load_npy_text(path)
    if text is not None:
        if reference is None or reference.ndim > 1 or reference.dtype.kind != "U":
            raise Finding("the native text reader took a file that is no text array for np.load")
        if text != "".join(reference.tolist()):
            raise Finding("the native text reader's text differs from np.load's")

    tokenizer = Q7Tokenizer()
    for norm in ("none", "global_mvn"):
        try:
            ds = _quiet(ASRDataset, "test-clean", _config(root, norm), tokenizer, True)
        except Exception as e:
            # A refused file, or one the native reader declines and np.load refuses with its own error (a
            # TokenError of its header filter, a MemoryError for the size a header declares...).
            if isinstance(e, (ValueError, EOFError)) or type(e) is np_error:
                continue
            raise
        if reference is None:
            raise Finding(f"ASRDataset ({norm}) loaded a file that np.load refuses")
        _same_array(ds.feats[0], reference[:1], f"ASRDataset ({norm})")
        if norm == "global_mvn":
            values = reference[:1].astype(np.float32).astype(np.float64)  # the statistics read float32 rows
            mean, expected = float(ds.global_mean[0]), float(np.float32(values.mean()))
            if not math.isclose(mean, expected, rel_tol=1e-5, abs_tol=1e-5 * float(np.abs(values).max())):
                raise Finding(f"global mean {mean} differs from {expected}")


# ----------------------------------------------------------------------------------------- transcripts

# The loader refuses a file with ValueError naming it, whatever its pickle holds; joining elements that
# are not strings (a numeric or nested array, read without pickles) raises TypeError. np.load's own
# errors on the files it refuses pass unchanged (see check_transcript).
TRANSCRIPT_ERRORS = (ValueError, TypeError)
_FEATURE = np.arange(6, dtype=np.float32).reshape(2, 3)
_CHARSET = "".join(map(chr, range(0x20, 0x250)))  # the transcripts' characters: printable Latin ones


# What the pickle parser says when it refuses: a branch each, and one for each power of two of the byte
# where it stopped, so that coverage tells how far into the grammar an input got (the parser is C++,
# which gives the fuzzer no coverage of its own).
def _refusal_depth(message):
    found = re.search(r"at byte (\d+)", message)
    at = int(found.group(1)) if found else 0
    for k in range(16):
        if at < 2**k:
            return k
    return 16


def _refusal_reached(message):
    if "opcode" in message:
        return 0
    if "protocol" in message:
        return 1
    if "ends" in message:
        return 2
    if "runs past" in message:
        return 3
    if "frame" in message:
        return 4
    if "malformed" in message:
        return 5
    if "memo index" in message:
        return 6
    if "memo put" in message:
        return 7
    if "memo get" in message:
        return 8
    if "no value" in message:
        return 9
    if "no mark" in message:
        return 10
    if "not a list" in message:
        return 11
    if "with items" in message:
        return 12
    if "appended to nothing" in message:
        return 13
    if "tuple of" in message:
        return 14
    if "64 bits" in message:
        return 15
    if "reference" in message:
        return 16
    if "call" in message:
        return 17
    if "rebuilt" in message:
        return 18
    if "dtype" in message:
        return 19
    if "state" in message:
        return 20
    if "shape" in message:
        return 21
    if "order" in message:
        return 22
    if "holds an object" in message:
        return 23
    if "but holds" in message:
        return 24
    if "more than its" in message:
        return 25
    if "not an array" in message:
        return 26
    if "follow its STOP" in message:
        return 27
    if "encoding" in message:
        return 28
    if "archive" in message:
        return 29
    if "no character" in message:
        return 30
    if "regular file" in message:
        return 31
    return -1


class _NumPyNames(pickle.Unpickler):
    """The oracle for a pickle the loader took: the unpickler with NumPy's names of an object array only
    (run only on what the parser accepted, so only on NumPy's own grammar)."""

    def find_class(self, module, name):
        names = {("numpy._core.multiarray", "_reconstruct"), ("numpy.core.multiarray", "_reconstruct"),
                 ("numpy", "ndarray"), ("numpy", "dtype"), ("_codecs", "encode")}
        if (module, name) not in names:
            raise Finding(f"the loader took a pickle that names {module}.{name}")
        return super().find_class(module, name)


def _unpickled_text(data):
    """The text of an object-array transcript as the oracle reads it."""
    f = io.BytesIO(data)
    version = npy_format.read_magic(f)
    read_header = npy_format.read_array_header_1_0 if version == (1, 0) else npy_format.read_array_header_2_0
    shape, fortran, dtype = read_header(f)
    array = _NumPyNames(f).load()
    if f.read():
        raise Finding("the loader took a pickle with bytes after its STOP")
    if (type(array) is not np.ndarray or array.dtype != np.dtype(object) or array.shape != shape
            or not all(type(x) is str for x in array.flat)):
        raise Finding("the loader took a pickle of another array than the header's of strings")
    return "".join(array.tolist())


def check_transcript(data):
    """A transcript file beside a valid feature file: ASRDataset either loads a text that agrees with
    np.load's (without pickles, or with NumPy's names only where the loader took a pickle) or raises one
    of TRANSCRIPT_ERRORS."""
    from velmora.data.speech_corpus import ASRDataset
    from velmora.data.tokenizer import Q7Tokenizer

    root = _corpus("transcript", "dev-clean")
    np.save(os.path.join(root, "dev-clean", "fbank", "u.npy"), _FEATURE)
    path = os.path.join(root, "dev-clean", "text", "u.npy")
    with open(path, "wb") as f:
        f.write(data)
    tokenizer = Q7Tokenizer(_CHARSET)
    plain, np_error = _np_load(path, allow_pickle=False)  # never with pickles: the input is hostile
    try:
        ds = _quiet(ASRDataset, "dev-clean", _config(root, "none"), tokenizer, False)
    except Exception as e:
        if isinstance(e, TRANSCRIPT_ERRORS) or type(e) is np_error:
            _refusal_reached(str(e))
            _refusal_depth(str(e))
            return
        raise
    if beyond_unicode(plain):
        raise Finding("a text array with a value past U+10FFFF loaded")
    golden = ds.transcripts_golden[0]
    if golden[-1] != tokenizer.eos_id or ds.transcripts_shifted[0][0] != tokenizer.sos_id:
        raise Finding("targets without their start and end tokens")
    text = "".join(plain.tolist()) if plain is not None else _unpickled_text(data)
    if golden[:-1] != tokenizer.encode(text):
        raise Finding("the transcript's tokens differ from those of np.load's text")


# ----------------------------------------------------------------------------------------- checkpoints


def _trainer():
    if "trainer" not in _state:
        import torch
        from velmora.model import DecoderOnlyTransformer
        from velmora.trainers.training_core import BaseTrainer

        class Trainer(BaseTrainer):
            def _train_epoch(self, dataloader):
                return {}, {}

            def _validate_epoch(self, dataloader):
                return {}

            def train(self, train_dataloader, val_dataloader, epochs=1):
                pass

            def evaluate(self, dataloader):
                return {}

        work = _workdir("checkpoint")
        config_file = os.path.join(work, "train.yaml")
        with open(config_file, "w") as f:
            f.write("training:\n  epochs: 1\n")
        here = os.getcwd()
        os.chdir(work)  # the run directory is made under the working directory
        try:
            torch.manual_seed(0)
            trainer = _quiet(Trainer, DecoderOnlyTransformer(1, 8, 2, 16, 0.0, 6, 7), None,
                             {"training": {}, "data": {"batch_size": 1}}, "run", config_file, "cpu")
        finally:
            os.chdir(here)
        trainer.optimizer = torch.optim.SGD(trainer.model.parameters(), lr=0.1)
        _state["trainer"] = trainer
        _state["initial"] = {k: v.clone() for k, v in trainer.model.state_dict().items()}
    return _state["trainer"], _state["initial"]


def _same_state(model, state):
    import torch
    now = model.state_dict()
    return now.keys() == state.keys() and all(torch.equal(now[k], state[k]) for k in state)


def check_checkpoint(data):
    """A checkpoint file: load_checkpoint restores what it can, or raises RuntimeError (the file cannot
    be loaded, or no component can) with the model as it was; a record that is no dictionary fails at
    its `get` with AttributeError."""
    import torch

    trainer, initial = _trainer()
    with open(trainer.checkpoint_dir / "fuzz.pth", "wb") as f:
        f.write(data)
    try:
        _quiet(trainer.load_checkpoint, "fuzz.pth")
    except RuntimeError:
        if not _same_state(trainer.model, initial):
            raise Finding("a failed load changed the model")
    except AttributeError as e:
        if "'get'" not in str(e):
            raise
    finally:
        with torch.no_grad():
            trainer.model.load_state_dict(initial)
        trainer.optimizer = torch.optim.SGD(trainer.model.parameters(), lr=0.1)
        trainer.scaler = torch.amp.GradScaler(device="cpu")
        trainer.current_epoch, trainer.best_metric, trainer.training_history = 0, float("inf"), []


CHECKS = {"npy": check_npy, "transcript": check_transcript, "checkpoint": check_checkpoint}


def main(target):
    """Runs atheris on one target with libFuzzer's arguments from the command line."""
    import sys

    import atheris

    import warnings

    os.environ.setdefault("TQDM_DISABLE", "1")
    warnings.simplefilter("ignore")  # np.load's notes on old headers, once per input
    sanitized = os.environ.get("VELMORA_SANITIZED")
    if sanitized:  # the sanitized modules, not those built in src/
        sys.path.insert(0, sanitized)
    # Coverage comes from the Python code on the way (the native modules have none): NumPy's reader of
    # the headers the native reader declines, PyTorch's weights-only unpickler.
    import ast

    import numpy.lib.format as npy_format
    import torch._weights_only_unpickler
    import torch.serialization

    def functions(namespace, module):
        for value in list(vars(namespace).values()):
            if inspect.isfunction(value) and value.__module__ == module:
                yield value
            elif inspect.isclass(value) and value.__module__ == module and value is not namespace:
                yield from functions(value, module)

    for module in (npy_format, ast, torch.serialization, torch._weights_only_unpickler):
        for function in functions(module, module.__name__):
            atheris.instrument_func(function)
    atheris.instrument_func(np.load)
    atheris.instrument_func(_refusal_reached)
    atheris.instrument_func(_refusal_depth)
    check = CHECKS[target]
    check(b"")  # imports the modules and builds the fixtures before fuzzing starts
    if sanitized:
        import native_probe
        import velmora.data.speech_corpus
        for module in (native_probe, velmora.data.speech_corpus):
            assert module.__file__.startswith(sanitized), module.__file__
    # libFuzzer starts its child processes (-merge, -fork) with argv[0] through the shell.
    argv = [f"{sys.executable} {os.path.abspath(sys.argv[0])}", *sys.argv[1:]]
    atheris.Setup(argv, check)
    atheris.Fuzz()
