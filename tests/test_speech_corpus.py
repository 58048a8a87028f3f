import inspect
import io
import json
import os
import pickle
import pickletools
import re
import subprocess
import sys
import threading
import time
import warnings

import numpy as np
import pytest
import torch
from numpy.lib import format as npy_format
from torch.utils.data import DataLoader, Dataset, Subset
from tqdm import tqdm

import velmora.data.speech_corpus as speech_corpus
from velmora.data.speech_corpus import ASRDataset
from velmora.data.tokenizer import Q7Tokenizer

try:
    from numpy._core.multiarray import _reconstruct
except ImportError:  # NumPy 1
    from numpy.core.multiarray import _reconstruct

TRAIN = "train-clean-100"
F = 4  # kept feature rows


def write_partition(root, partition, feats, texts=None, names=None, text_names=None):
    """Writes feature matrices and (unless None) transcripts as .npy files; returns the partition dir."""
    part = os.path.join(root, partition)
    os.makedirs(os.path.join(part, "fbank"), exist_ok=True)
    names = names or [f"{i:03d}.npy" for i in range(len(feats))]
    for name, f in zip(names, feats):
        np.save(os.path.join(part, "fbank", name), f)
    if texts is not None:
        os.makedirs(os.path.join(part, "text"), exist_ok=True)
        text_names = text_names or [f"{i:03d}.npy" for i in range(len(texts))]
        for name, t in zip(text_names, texts):
            np.save(os.path.join(part, "text", name), np.array(list(t)))
    return part


def make_config(root, norm="none", **extra):
    config = {
        "root": str(root), "norm": norm, "num_feats": F, "specaug": False,
        "specaug_conf": {"apply_freq_mask": False, "freq_mask_width_range": 2, "num_freq_mask": 1,
                         "apply_time_mask": False, "time_mask_width_range": 3, "num_time_mask": 1},
    }
    config.update(extra)
    return config


def random_feats(rng, frames, rows=F + 2):
    return [(rng.normal(size=(rows, t)) * 3 + 5).astype(np.float32) for t in frames]


TEXTS = ["hi a", "the cat", "x", "a b c d e", "it's 42"]


@pytest.fixture
def corpus(tmp_path):
    rng = np.random.default_rng(0)
    feats = random_feats(rng, [7, 3, 12, 5, 9])
    write_partition(tmp_path, TRAIN, feats, TEXTS)
    write_partition(tmp_path, "test-clean", feats[:3])
    return tmp_path, feats


@pytest.fixture
def train_set(corpus):
    root, _ = corpus
    return ASRDataset(TRAIN, make_config(root, norm="global_mvn"), Q7Tokenizer(), True)


def test_class_and_signature():
    assert issubclass(ASRDataset, Dataset)
    assert str(inspect.signature(ASRDataset)) == (
        "(partition: Literal['train-clean-100', 'dev-clean', 'test-clean'], config: dict, "
        "tokenizer: velmora.data.tokenizer.Q7Tokenizer, isTrainPartition: bool, "
        "global_stats: Optional[Tuple[torch.Tensor, torch.Tensor]] = None)")
    for name in ("Literal", "Tuple", "Optional", "os", "np", "tqdm", "torch", "Dataset", "pad_sequence", "tat",
                 "Q7Tokenizer"):
        assert hasattr(speech_corpus, name)


def test_loading_and_global_statistics(corpus, capsys):
    root, feats = corpus
    tok = Q7Tokenizer()
    config = make_config(root, norm="global_mvn")
    ds = ASRDataset(TRAIN, config, tok, 1)
    assert capsys.readouterr().out == f"Loading data for {TRAIN} partition...\n"
    assert ds.config is config and ds.tokenizer is tok and ds.isTrainPartition is True
    assert (ds.eos_token, ds.sos_token, ds.pad_token) == (tok.eos_id, tok.sos_id, tok.pad_id)
    assert len(ds) == ds.length == 5
    assert ds.fbank_files == [os.path.join(str(root), TRAIN, "fbank", f"{i:03d}.npy") for i in range(5)]
    for kept, full in zip(ds.feats, feats):
        np.testing.assert_array_equal(kept, full[:F])
    assert ds.feat_max_len == 12
    tokens = [tok.encode(t) for t in TEXTS]
    assert ds.transcripts_shifted == [[tok.sos_id] + t for t in tokens]
    assert ds.transcripts_golden == [t + [tok.eos_id] for t in tokens]
    assert ds.total_chars == sum(map(len, TEXTS)) and ds.total_tokens == sum(map(len, tokens))
    assert ds.text_max_len == max(map(len, tokens)) + 1
    assert ds.get_avg_chars_per_token() == ds.total_chars / ds.total_tokens
    frames = np.concatenate([f[:F] for f in feats], axis=1).astype(np.float64)
    assert ds.global_mean.dtype == ds.global_std.dtype == torch.float32
    assert ds.global_mean.shape == ds.global_std.shape == (F,)
    np.testing.assert_allclose(ds.global_mean, frames.mean(1), rtol=1e-6)
    np.testing.assert_allclose(ds.global_std, np.sqrt(frames.var(1, ddof=1) + 1e-8), rtol=1e-6)
    for mask, param in ((ds.time_mask, 3), (ds.freq_mask, 2)):
        assert mask.mask_param == param and mask.iid_masks is True
    assert type(ds.time_mask).__name__ == "TimeMasking" and type(ds.freq_mask).__name__ == "FrequencyMasking"


@pytest.mark.parametrize("split", [[[0.0], [4.0, 4.0, 4.0]], [[0.0, 4.0], [4.0, 4.0]], [[4.0], [0.0], [4.0, 4.0]],
                                   [[], [0.0, 4.0], [], [4.0, 4.0]]])
def test_statistics_do_not_depend_on_the_split(tmp_path, split):
    feats = [np.array([frames], dtype=np.float32) for frames in split]
    write_partition(tmp_path, TRAIN, feats, ["a"] * len(feats))
    ds = ASRDataset(TRAIN, make_config(tmp_path, norm="global_mvn", num_feats=1), Q7Tokenizer(), True)
    assert ds.global_mean.tolist() == [3.0] and ds.global_std.tolist() == [2.0]


def test_statistics_of_large_offset_features_are_exact(tmp_path):
    # Features far from zero: a naive sum of squares in 32-bit floats would lose the variance.
    rng = np.random.default_rng(3)
    feats = [(1e4 + rng.normal(size=(2, t))).astype(np.float32) for t in (50, 1, 80, 33)]
    write_partition(tmp_path, TRAIN, feats, ["a"] * 4)
    ds = ASRDataset(TRAIN, make_config(tmp_path, norm="global_mvn", num_feats=2), Q7Tokenizer(), True)
    frames = np.concatenate(feats, axis=1).astype(np.float64)
    np.testing.assert_allclose(ds.global_mean, frames.mean(1), rtol=1e-7)
    np.testing.assert_allclose(ds.global_std, np.sqrt(frames.var(1, ddof=1) + 1e-8), rtol=1e-6)


@pytest.mark.parametrize("frames", [[1], [0, 1], []])
def test_statistics_need_two_frames(tmp_path, frames):
    write_partition(tmp_path, TRAIN, [np.ones((F, t), np.float32) for t in frames], ["a"] * len(frames))
    with pytest.raises(ValueError, match="at least two feature frames, but the partition has"):
        ASRDataset(TRAIN, make_config(tmp_path, norm="global_mvn"), Q7Tokenizer(), True)


def test_file_selection_order_and_pairing(tmp_path):
    names = ["9.npy", "10.npy", "b.npy"]
    feats = [np.full((F, i + 1), float(i), np.float32) for i in range(3)]
    write_partition(tmp_path, TRAIN, feats, ["nine", "ten", "bee"], names=names,
                    text_names=["x1.npy", "x2.npy", "x3.npy"])
    for junk in ("notes.txt", "a.NPY", "c.npy.bak"):
        for sub in ("fbank", "text"):
            open(os.path.join(tmp_path, TRAIN, sub, junk), "w").close()
    ds = ASRDataset(TRAIN, make_config(tmp_path), Q7Tokenizer(), True)
    assert [os.path.basename(p) for p in ds.fbank_files] == ["10.npy", "9.npy", "b.npy"]
    # Paired by sorted position only: "10.npy" (frames 2) goes with "x1.npy" ("nine").
    assert [f.shape[1] for f in ds.feats] == [2, 1, 3]
    tok = Q7Tokenizer()
    assert [tok.decode(g[:-1]) for g in ds.transcripts_golden] == ["nine", "ten", "bee"]


@pytest.mark.parametrize(
    "extra, count",
    [({}, 7), ({"subset": 0.5}, 3), ({"subset_size": -1, "subset": 0.5}, 7), ({"subset_size": 1}, 7),
     ({"subset_size": 1.0}, 7), ({"subset_size": 1.5}, 1), ({"subset_size": 2}, 2), ({"subset_size": 20}, 7),
     ({"subset_size": 0.1}, 0), ({"subset_size": 0}, 7)],
)
def test_subset_rules(tmp_path, extra, count):
    rng = np.random.default_rng(1)
    write_partition(tmp_path, TRAIN, random_feats(rng, range(1, 8)), ["ab"] * 7)
    ds = ASRDataset(TRAIN, make_config(tmp_path, **extra), Q7Tokenizer(), True)
    assert len(ds) == len(ds.feats) == len(ds.text_files) == len(ds.transcripts_golden) == count
    assert ds.feat_max_len == count and ds.text_max_len == (3 if count else 0)
    if count == 0:
        assert ds.get_avg_chars_per_token() == 0 and type(ds.avg_chars_per_token) is int


def test_file_count_mismatch(tmp_path, capsys):
    rng = np.random.default_rng(2)
    write_partition(tmp_path, TRAIN, random_feats(rng, [3] * 10), ["ab"] * 12)
    # Reported before the statistics-mode check and before anything is loaded.
    with pytest.raises(ValueError, match="^Number of feature and transcript files must match$"):
        ASRDataset(TRAIN, make_config(tmp_path, norm="global_mvn"), Q7Tokenizer(), False)
    assert capsys.readouterr().out == ""
    ds = ASRDataset(TRAIN, make_config(tmp_path, subset_size=5), Q7Tokenizer(), True)
    assert len(ds.fbank_files) == len(ds.text_files) == 5


def test_test_clean_partition(corpus):
    root, feats = corpus
    train = ASRDataset(TRAIN, make_config(root, norm="global_mvn"), Q7Tokenizer(), True)
    ds = ASRDataset("test-clean", make_config(root, norm="global_mvn"), Q7Tokenizer(), False,
                    (train.global_mean, train.global_std))
    assert not hasattr(ds, "text_dir") and not hasattr(ds, "text_files")
    assert ds.transcripts_shifted == ds.transcripts_golden == []
    assert (ds.total_chars, ds.total_tokens, ds.text_max_len, ds.feat_max_len) == (0, 0, 0, 12)
    assert ds.get_avg_chars_per_token() == 0
    features, shifted, golden = ds[1]
    assert shifted is None and golden is None and features.shape == (F, 3)
    batch = ds.collate_fn([ds[0], ds[1]])
    assert batch[1] is None and batch[2] is None and batch[4] is None
    assert batch[0].shape == (2, 7, F) and batch[3].tolist() == [7, 3]


def test_statistics_mode_rules(corpus, capsys):
    root, _ = corpus
    tok = Q7Tokenizer()
    with pytest.raises(FileNotFoundError):  # the listing comes first
        ASRDataset("dev-clean", make_config(root, norm="global_mvn"), tok, False)
    with pytest.raises(ValueError, match="^global_stats must be provided for non-training partitions when using "
                                         "global_mvn$"):
        ASRDataset(TRAIN, make_config(root, norm="global_mvn"), tok, False)
    assert capsys.readouterr().out == ""
    stats = (torch.zeros(F), torch.ones(F))
    ds = ASRDataset(TRAIN, make_config(root, norm="global_mvn"), tok, True, stats)
    assert ds.global_mean is stats[0] and ds.global_std is stats[1]
    for norm in ("cepstral", "none"):
        ds = ASRDataset(TRAIN, make_config(root, norm=norm), tok, False, stats)
        assert not hasattr(ds, "global_mean") and not hasattr(ds, "global_std")
    with pytest.raises(ValueError, match="too many values to unpack"):
        ASRDataset(TRAIN, make_config(root, norm="global_mvn"), tok, True, stats + (None,))


class StrDict(dict):
    pass


class Pair(tuple):
    pass


@pytest.mark.parametrize(
    "config, stats, message",
    [(None, None, "Argument 'config' has incorrect type (expected dict, got NoneType)"),
     (StrDict(), None, "Argument 'config' has incorrect type (expected dict, got StrDict)"),
     ({}, [1, 2], "Argument 'global_stats' has incorrect type (expected tuple, got list)"),
     ({}, Pair((1, 2)), "Argument 'global_stats' has incorrect type (expected tuple, got Pair)")],
)
def test_argument_types(config, stats, message):
    with pytest.raises(TypeError) as info:
        ASRDataset(TRAIN, config, Q7Tokenizer(), True, global_stats=stats)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "drop, key",
    [("root", "root"), ("norm", "norm"), ("num_feats", "num_feats"), ("specaug_conf", "specaug_conf"),
     ("specaug_conf.time_mask_width_range", "time_mask_width_range"),
     ("specaug_conf.freq_mask_width_range", "freq_mask_width_range")],
)
def test_missing_keys(corpus, drop, key):
    root, _ = corpus
    config = make_config(root)
    if "." in drop:
        del config["specaug_conf"][drop.split(".")[1]]
    else:
        del config[drop]
    with pytest.raises(KeyError, match=key):
        ASRDataset(TRAIN, config, Q7Tokenizer(), True)


def test_bad_feature_files(tmp_path):
    rng = np.random.default_rng(4)
    part = write_partition(tmp_path, TRAIN, random_feats(rng, [3, 3, 3]), ["a", "b", "c"])
    path = os.path.join(part, "fbank", "001.npy")

    np.save(path, np.ones((F - 1, 3), np.float32))
    with pytest.raises(ValueError) as info:
        ASRDataset(TRAIN, make_config(tmp_path), Q7Tokenizer(), True)
    assert str(info.value) == f"Feature file {path!r} has 3 feature rows, fewer than num_feats=4"
    assert not hasattr(info.value, "__notes__")

    np.save(path, np.ones(F * 3, np.float32))
    with pytest.raises(ValueError, match=f"{path}.* must hold a two-dimensional array, not 1 dimensions"):
        ASRDataset(TRAIN, make_config(tmp_path), Q7Tokenizer(), True)

    np.save(path, np.ones((F, 300), np.float32))
    with open(path, "r+b") as f:
        f.truncate(os.path.getsize(path) - 100)
    with pytest.raises(ValueError) as info:
        ASRDataset(TRAIN, make_config(tmp_path), Q7Tokenizer(), True)
    assert info.value.__notes__ == [f"while reading feature file {path!r}"]
    assert not tqdm._instances  # the progress bar was closed


def test_transcripts_of_other_types_are_refused(tmp_path):
    part = write_partition(tmp_path, TRAIN, [np.ones((F, 2), np.float32)], ["a"])
    path = os.path.join(part, "text", "000.npy")
    np.save(path, np.arange(3))
    with pytest.raises(TypeError) as info:
        ASRDataset(TRAIN, make_config(tmp_path), Q7Tokenizer(), True)
    assert info.value.__notes__ == [f"while reading transcript file {path!r}"]


class _Payload:
    def __init__(self, marker):
        self.marker = marker

    def __reduce__(self):
        return os.mkdir, (self.marker,)


def test_crafted_transcript_is_refused_and_runs_nothing(tmp_path):
    part = write_partition(tmp_path, TRAIN, [np.ones((F, 2), np.float32)], ["a"])
    path = os.path.join(part, "text", "000.npy")

    def craft(file, marker):
        array = np.empty(1, dtype=object)
        array[0] = _Payload(str(marker))
        np.save(file, array, allow_pickle=True)

    # The control file really runs code when loaded with pickles allowed.
    control = tmp_path / "control.npy"
    craft(control, tmp_path / "control-ran")
    np.load(control, allow_pickle=True)
    assert (tmp_path / "control-ran").exists()

    craft(path, tmp_path / "ran")
    with pytest.raises(ValueError) as info:
        ASRDataset(TRAIN, make_config(tmp_path), Q7Tokenizer(), True)
    assert str(info.value) == (f"Transcript file {path!r} holds a pickled reference to 'posix.mkdir'; only NumPy "
                               "arrays of text strings are loaded")
    assert not (tmp_path / "ran").exists()


def test_object_array_transcripts(tmp_path):
    part = write_partition(tmp_path, TRAIN, [np.ones((F, 2), np.float32)] * 2, ["a", "b"])
    text = os.path.join(part, "text")
    np.save(os.path.join(text, "000.npy"), np.array(list("hi a"), dtype=object), allow_pickle=True)
    np.save(os.path.join(text, "001.npy"), np.array(["ab", "c"], dtype=object), allow_pickle=True)
    ds = ASRDataset(TRAIN, make_config(tmp_path), Q7Tokenizer(), True)
    tok = Q7Tokenizer()
    assert ds.transcripts_golden == [tok.encode("hi a") + [2], tok.encode("abc") + [2]]
    assert ds.total_chars == 7

    path = os.path.join(text, "001.npy")
    np.save(path, np.array(["a", 1], dtype=object), allow_pickle=True)
    with pytest.raises(ValueError, match="holds an object of type 'int'; only text strings are loaded"):
        ASRDataset(TRAIN, make_config(tmp_path), Q7Tokenizer(), True)


class _Reduce:
    """Pickles as the given __reduce__ value: a crafted object-array pickle."""

    def __init__(self, value):
        self.value = value

    def __reduce__(self):
        return self.value


class _Text(str):
    pass


def write_object_pickle(path, value, shape=(1,), protocol=3, descr="|O", fortran=False):
    """An object-array header, then the pickle of `value` (a __reduce__ value) or the given pickle bytes."""
    with open(path, "wb") as f:
        npy_format.write_array_header_1_0(f, {"descr": descr, "fortran_order": fortran, "shape": shape})
        f.write(value if isinstance(value, bytes) else pickle.dumps(_Reduce(value), protocol=protocol))


def write_pickled_array(path, array, protocol):
    """What np.save writes for an object array, with the given pickle protocol."""
    with open(path, "wb") as f:
        npy_format.write_array_header_1_0(f, npy_format.header_data_from_array_1_0(array))
        pickle.dump(array, f, protocol=protocol)


WORD = "日本"
# Object arrays as np.save writes them; each must give the text of the array saved (a 2-d array: the
# TypeError of joining its rows, as before).
GENUINE = {
    "1-d": np.array(list("hi a"), dtype=object),
    "0-d": np.array("héllo", dtype=object),
    "empty": np.empty(0, dtype=object),
    "empty 2-d": np.empty((0, 3), dtype=object),
    "empty, a dimension past 32 bits": np.empty((0, 2**40), dtype=object),  # a long integer in the pickle
    "2-d": np.array([["a", "b"], ["c", "d"]], dtype=object),
    "2-d Fortran": np.asfortranarray(np.array([["a", "b"], ["c", "d"]], dtype=object)),
    "shared non-ASCII words": np.array([WORD, "é ", WORD, "ß"], dtype=object),  # the pickle refers back to WORD
    # what protocol 0 escapes, a lone surrogate and the last code point
    "edge characters": np.array(["a\\b", "\n\r\x1a\x00", "\ud800", "\U0010ffff"], dtype=object),
    # protocols 4 and 5: a frame, the string past a frame's size outside any, then a second frame
    "a string of 80 kB": np.array(["ab" * 40_000, "c"], dtype=object),
}
EDGE = "\\\n\r\x1a\x00\ud800\U0010ffff"


@pytest.mark.filterwarnings("ignore:.*Python 2:UserWarning")
@pytest.mark.parametrize("writer", [0, 1, 2, 3, 4, 5, "np.save", "NumPy 1 names", "Python 2 header"])
@pytest.mark.parametrize("case", GENUINE)
def test_object_array_transcripts_of_every_protocol(tmp_path, case, writer):
    array = GENUINE[case]
    part = write_partition(tmp_path, TRAIN, [np.ones((F, 2), np.float32)], ["a"])
    path = os.path.join(part, "text", "000.npy")
    if writer == "np.save":
        np.save(path, array, allow_pickle=True)
    elif writer == "NumPy 1 names":  # as NumPy 1 writes it (protocol 3, line-based names)
        write_pickled_array(path, array, 3)
        data = open(path, "rb").read()
        open(path, "wb").write(data.replace(b"numpy._core.multiarray", b"numpy.core.multiarray"))
    elif writer == "Python 2 header":  # a header only NumPy's reader reads (its shape's 2L), protocol 2
        shape = "(" + "".join(f"{n}L, " for n in array.shape).rstrip(" ") + ")"
        order = array.flags.f_contiguous and not array.flags.c_contiguous  # as np.save decides it
        write_header(path, f"{{'descr': '|O', 'fortran_order': {order}, 'shape': {shape}}}",
                     pickle.dumps(array, protocol=2))
    else:
        write_pickled_array(path, array, writer)
    tok = Q7Tokenizer("abcdhilo é" + WORD + "ß" + EDGE)
    try:
        text = "".join(array.tolist())
    except TypeError as e:  # a 2-d array: its list is of rows
        with pytest.raises(TypeError, match=re.escape(str(e))):
            ASRDataset(TRAIN, make_config(tmp_path), tok, True)
        return
    ds = ASRDataset(TRAIN, make_config(tmp_path), tok, True)
    assert ds.transcripts_golden == [tok.encode(text) + [tok.eos_id]]
    assert ds.total_chars == len(text)


def _ops(obj):
    """Pickle opcodes of `obj` (protocol 3), without protocol, memo or stop."""
    f = io.BytesIO()
    pickler = pickle.Pickler(f, protocol=3)
    pickler.fast = True
    pickler.dump(obj)
    return f.getvalue()[2:-1]


OBJECT_STATE = (3, "|", None, None, None, -1, -1, 63)
OBJECT_NO_FLAGS = _Reduce((np.dtype, ("O8", False, True), (3, "|", None, None, None, -1, -1, 0)))
HIDDEN_OBJECT_FIELD = _Reduce((np.dtype, ("V8", False, True),
                               (3, "|", None, ("a",), {"a": (np.dtype("O"), 0)}, 8, 1, 0)))
REBUILD = (_reconstruct, (np.ndarray, (0,), b"b"))


def restore(state, args=REBUILD[1]):
    """The pickle of an array: NumPy's reconstructor, then the given state."""
    return _reconstruct, args, state


def state_of(shape, items, dtype=np.dtype(object), fortran=False):
    return (1, shape, dtype, fortran, items)


GENUINE_ONE = pickle.dumps(np.array(["a"], dtype=object), protocol=3)
GENUINE_ONE_P0 = pickle.dumps(np.array(["a"], dtype=object), protocol=0)
GENUINE_ONE_P4 = pickle.dumps(np.array(["a"], dtype=object), protocol=4)
# NumPy's pickle of ["a"], then its array given a second state.
TWICE_SET_ARRAY = GENUINE_ONE[:-1] + _ops(state_of((1,), ["b"])) + b"b."
# The same built by hand, its dtype kept in memo slot 0 and given its state a second time at the end.
TWICE_SET_DTYPE = (b"\x80\x03cnumpy\ndtype\n" + _ops(("O8", False, True)) + b"R" + _ops(OBJECT_STATE) + b"bq\x000"
                   + b"cnumpy._core.multiarray\n_reconstruct\ncnumpy\nndarray\n" + _ops((0,)) + _ops(b"b") + b"\x87R"
                   + b"(" + _ops(1) + _ops((1,)) + b"h\x00" + _ops(False) + _ops(["a"]) + b"tb"
                   + b"h\x00" + _ops(OBJECT_STATE) + b"b0.")
BUILT_NDARRAY = (b"\x80\x03cnumpy._core.multiarray\n_reconstruct\ncnumpy\nndarray\n}b" + _ops((0,)) + _ops(b"b")
                 + b"\x87R" + _ops(state_of((1,), ["a"])) + b"b.")

HELLO_WORLD = pickle.dumps(np.array(["hello", " world"], dtype=object), protocol=3)
# NumPy's pickle of ["hello", " world"] (its list in memo slot 13), then the list fetched and its first item set.
EDITED_AFTER_BUILD = HELLO_WORLD[:-1] + b"h\x0dK\x00X\x04\x00\x00\x00evils0."
# NumPy's pickle of ["hello"] for a header of shape (2,), then the list fetched and " world" appended.
GROWN_AFTER_BUILD = (pickle.dumps(np.array(["hello"], dtype=object), protocol=3)[:-1].replace(b"K\x01\x85", b"K\x02\x85")
                     + b"h\x0dX\x06\x00\x00\x00 worlda0.")

REFUSED = "ValueError Transcript file {path!r}"
UNREADABLE = REFUSED + " holds a pickle that cannot be read: "
UNLIKE = REFUSED + " does not hold NumPy's pickle of an array of text strings: "
OTHER_DTYPE = UNLIKE + "the array's dtype is not NumPy's object dtype"
ONLY_TEXT = "; only NumPy arrays of text strings are loaded"

# Each crafted transcript: (pickle, its keywords for write_object_pickle, the start of the outcome it must
# give, whether it runs in an interpreter of its own: the cases that crashed or allocated before).
CRAFTED = {
    # a state NumPy's __setstate__ takes as any sequence; bytes of the file as object pointers
    "list state, object dtype without flags": (
        restore([1, (1,), OBJECT_NO_FLAGS, False, b"AAAAAAAA"]), {}, OTHER_DTYPE, True),
    "the same, protocol 0": (restore([1, (1,), OBJECT_NO_FLAGS, False, b"AAAAAAAA"]), {"protocol": 0}, OTHER_DTYPE,
                             True),
    "the same, protocol 5": (restore([1, (1,), OBJECT_NO_FLAGS, False, b"AAAAAAAA"]), {"protocol": 5}, OTHER_DTYPE,
                             True),
    "list state, huge shape": (restore([1, (10**12,), np.dtype(object), False, ["a"]]), {},
                               UNLIKE + "the array's state is not a tuple of version 1", True),
    "tuple state, huge shape": (restore(state_of((10**12,), ["a"])), {},
                                REFUSED + " pickles an array of another shape than the (1,) of its header", True),
    "header of 50 million elements": (restore(state_of((50_000_000,), ["a"])), {"shape": (50_000_000,)},
                                      REFUSED + " declares an array of shape (50000000,), more than its ", True),
    "header of a huge dimension and a zero": (restore(state_of((0, 2**62), [])), {"shape": (0, 2**62)},
                                              REFUSED + " declares an array of shape (0, 4611686018427387904), "
                                              "more than its ", False),
    "short data list": (restore(state_of((2,), ["a"])), {"shape": (2,)},
                        REFUSED + " declares an array of shape (2,) but holds 1 elements", True),
    "long data list": (restore(state_of((1,), ["a", "b"])), {},
                       REFUSED + " declares an array of shape (1,) but holds 2 elements", False),
    "data as bytes": (restore(state_of((1,), b"AAAAAAAA")), {}, UNLIKE + "the array's elements are not a list", True),
    "data as a tuple": (restore(state_of((1,), ("a",))), {}, UNLIKE + "the array's elements are not a list", False),
    "bytes element": (restore(state_of((1,), [b"a"])), {},
                      REFUSED + " holds an object of type 'bytes'; only text strings are loaded", False),
    "nested list element": (restore(state_of((1,), [["a"]])), {},
                            REFUSED + " holds an object of type 'list'; only text strings are loaded", False),
    "str subclass element": (restore(state_of((1,), [_Text("a")])), {}, REFUSED + " holds a pickled reference to '",
                             False),
    "array element": (restore(state_of((1,), [restore(state_of((1,), ["a"]))])), {},
                      UNLIKE + "a memo get fetches what is not a string", False),
    # dtypes
    "object dtype without flags": (restore(state_of((1,), ["a"], OBJECT_NO_FLAGS)), {}, OTHER_DTYPE, True),
    "hidden object field": (restore(state_of((1,), b"A" * 8, HIDDEN_OBJECT_FIELD)), {}, OTHER_DTYPE, True),
    "text dtype": (restore(state_of((1,), ["a"], np.dtype("U1"))), {}, OTHER_DTYPE, False),
    "dtype without its state": (restore(state_of((1,), ["a"], _Reduce((np.dtype, ("O8", False, True))))), {},
                                OTHER_DTYPE, False),
    "dtype given a second state": (TWICE_SET_DTYPE, {}, UNLIKE + "a memo put does not follow what it stores", False),
    "header of a structured dtype": (restore(state_of((1,), ["a"])), {"descr": [("a", "O")]},
                                     REFUSED + " holds an array of dtype dtype([('a', 'O')])" + ONLY_TEXT, False),
    # the array's state
    "array given a second state": (TWICE_SET_ARRAY, {}, UNLIKE + "a state is given to what takes none", False),
    "array given no state": (REBUILD, {}, UNLIKE + "the array is given no state", False),
    "state of version 2": (restore((2, (1,), np.dtype(object), False, ["a"])), {},
                           UNLIKE + "the array's state is not a tuple of version 1", False),
    "state of four items": (restore(((1,), np.dtype(object), False, ["a"])), {},
                            UNLIKE + "the array's state is not a tuple of version 1", False),
    "shape of the header's size": (restore(state_of((2, 1), ["a", "b"])), {"shape": (1, 2)},
                                   REFUSED + " pickles an array of another shape than the (1, 2) of its header", False),
    "shape of True": (restore(state_of((True,), ["a"])), {},
                      REFUSED + " pickles an array of another shape than the (1,) of its header", False),
    "Fortran order the header lacks": (restore(state_of((2, 2), list("abcd"), fortran=True)), {"shape": (2, 2)},
                                       UNLIKE + "the array's memory order is not the header's", False),
    "C order of a Fortran header": (restore(state_of((2, 2), list("abcd"))), {"shape": (2, 2), "fortran": True},
                                    UNLIKE + "the array's memory order is not the header's", False),
    # how the array is made
    "large reconstruction": ((_reconstruct, (np.ndarray, (50_000_000,), b"O")), {},
                             UNLIKE + "the array is rebuilt from other arguments", True),
    "reconstruction of another kind, protocol 0": (
        restore(state_of((1,), ["a"]), (np.ndarray, (0,), b"O")), {"protocol": 0},
        UNLIKE + "a call NumPy's pickle does not make", False),
    "ndarray given a state": (BUILT_NDARRAY, {}, UNLIKE + "opcode b'}}' at byte 54 is not one that protocol 3 of "
                              "NumPy's pickle holds", False),
    "array created directly": ((np.ndarray, ((50_000_000,), "O")), {}, UNLIKE + "a call NumPy's pickle does not make",
                               True),
    "a list, not an array": (pickle.dumps(["a"], protocol=3), {}, UNLIKE + "its object is not an array NumPy rebuilds",
                             False),
    "call of a call's result": (b"\x80\x03cnumpy._core.multiarray\n_reconstruct\n" + _ops(REBUILD[1]) + b"R)R.", {},
                                UNLIKE + "a call of what is not one of NumPy's names", False),
    "item appended to a NumPy name": (b"\x80\x03cnumpy\ndtype\nK\x01a.", {},
                                      UNLIKE + "items are appended to what is not a list", False),
    "frombuffer": ((np.frombuffer, (b"A" * 8, "O")), {}, REFUSED + " holds a pickled reference to '", False),
    "numeric array, protocol 5": (pickle.dumps(np.arange(3), protocol=5), {},
                                  REFUSED + " holds a pickled reference to '", False),
    # pickle machinery: opcodes NumPy's pickle does not hold, and bytes that are no pickle
    "NEWOBJ of the ndarray stand-in": (b"\x80\x02cnumpy\nndarray\n)\x81.", {},
                                       UNLIKE + "opcode b'\\x81' at byte 18 is not one that protocol 2", False),
    "persistent id": (b"\x80\x03X\x01\x00\x00\x00aQ.", {}, UNLIKE + "opcode b'Q' at byte 8 is not one that", False),
    "extension code": (b"\x80\x02\x82\x01.", {}, UNLIKE + "opcode b'\\x82' at byte 2 is not one that", False),
    "protocol 6": (b"\x80\x06" + GENUINE_ONE[2:], {}, UNLIKE + "pickle protocol 6", False),
    "opcode of a later protocol": (b"\x80\x02\x8c\x01a\x94.", {}, UNLIKE + "opcode b'\\x8c' at byte 2 is not one "
                                   "that protocol 2", False),
    "truncated": (GENUINE_ONE[:40], {}, UNREADABLE + "it ends inside an opcode at byte 39", False),
    "cut before STOP": (GENUINE_ONE[:-1], {}, UNREADABLE + "it ends before its STOP", False),
    "bytes after STOP": (GENUINE_ONE + b"N", {}, UNLIKE + "bytes follow its STOP", False),
    "no pickle": (b"\xffgarbage", {}, UNLIKE + "opcode b'\\xff' at byte 0 is not one that protocol 1", False),
    "empty pickle": (b"", {"shape": (0,)}, UNREADABLE + "it ends before its STOP at byte 0", False),
    "malformed INT": (b"I0x1\n.", {}, UNREADABLE + "a malformed number at byte 0", False),
    "past the last code point, protocol 0": (GENUINE_ONE_P0.replace(b"Va\n", b"V\\U00110000\n"), {},
                                             UNREADABLE + "the string at byte ", False),
    "no UTF-8": (GENUINE_ONE.replace(b"X\x01\x00\x00\x00a", b"X\x01\x00\x00\x00\xff"), {},
                 UNREADABLE + "the string at byte ", False),
    "frame inside a frame": (GENUINE_ONE_P4[:11] + b"\x95\x01" + bytes(7) + b"N" + GENUINE_ONE_P4[11:], {},
                             UNREADABLE + "a frame begins inside another at byte 11", False),
    "opcode across its frame's end": (GENUINE_ONE_P4[:3] + b"\x05" + GENUINE_ONE_P4[4:], {},
                                      UNREADABLE + "an opcode runs past the end of its frame at byte 11", False),
    "memo put of nothing": (b"\x80\x02q\x00.", {}, UNLIKE + "a memo put does not follow what it stores", False),
    "memo put of a mark": (b"\x80\x02N(q\x00.", {}, UNLIKE + "a memo put does not follow what it stores", False),
    "tuple without a mark": (b"\x80\x02NNt.", {}, UNLIKE + "an opcode finds no mark", False),
    "negative long integer": (GENUINE_ONE.replace(b"J\xff\xff\xff\xff", b"\x8a\x01\xff"), {},
                              UNLIKE + "a negative long integer", False),
    "leading zero": (GENUINE_ONE_P0.replace(b"I63\n", b"I063\n"), {}, UNREADABLE + "a malformed number", False),
    # 8-byte lengths past the end of the file, refused before anything of that length is allocated
    "frame past the end": (b"\x80\x05\x95" + (2**62).to_bytes(8, "little"), {},
                           UNREADABLE + "a frame runs past the end of the file", True),
    "bytes past the end": (b"\x80\x05\x8e" + (2**40).to_bytes(8, "little") + b"ab.", {},
                           UNLIKE + "opcode b'\\x8e' at byte 2", True),
    "text past the end": (b"\x80\x05\x8d" + (2**40).to_bytes(8, "little") + b"ab.", {},
                          UNREADABLE + "a string runs past the end of the file", True),
    # the memo: puts in sequence, gets of earlier strings only
    "huge memo index": (b"\x80\x03X\x01\x00\x00\x00ar\x00\x00\x00\x080" + GENUINE_ONE[2:], {},
                        UNLIKE + "memo index 134217728 is put where 0 comes next", True),
    "largest memo index": (b"\x80\x03X\x01\x00\x00\x00ar\xff\xff\xff\xff0" + GENUINE_ONE[2:], {},
                           UNLIKE + "memo index 4294967295 is put where 0 comes next", True),
    "memo get of a later put": (GENUINE_ONE.replace(b"X\x01\x00\x00\x00aq\x0e", b"h\x0f"), {},
                                UNLIKE + "memo index 15 is got before it is put", False),
    "memo put twice": (GENUINE_ONE.replace(b"X\x01\x00\x00\x00aq\x0e", b"X\x01\x00\x00\x00aq\x0eq\x0f"), {},
                       UNLIKE + "a memo put does not follow what it stores", False),
    # edits after the array is built: the list is fetched and changed (loads as "evil world" with the unpickler)
    "list edited after BUILD": (EDITED_AFTER_BUILD, {"shape": (2,)}, UNLIKE + "a memo get fetches what is not a string",
                                False),
    "list grown after BUILD": (GROWN_AFTER_BUILD, {"shape": (2,)},
                               REFUSED + " declares an array of shape (2,) but holds 1 elements", False),
}

CRAFTED_RUNNER = """
import json, resource, sys
from velmora.data.speech_corpus import ASRDataset
from velmora.data.tokenizer import Q7Tokenizer
for config in sys.argv[1:]:
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    try:
        outcome = f"loaded {ASRDataset('train-clean-100', json.loads(config), Q7Tokenizer(), True).total_chars} characters"
    except Exception as e:
        outcome = " | ".join([f"{type(e).__name__} {e}", *getattr(e, "__notes__", [])])
    print(json.dumps([outcome, (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) * 1024]))
"""


@pytest.fixture(scope="module")
def crafted_outcomes(tmp_path_factory):
    # The cases that crashed or allocated before each run in an interpreter of their own, side by side
    # with one that runs the rest: a crash is that case's alone, and the peak memory that load's.
    paths, groups = {}, [[]]
    for i, (case, (value, keywords, _, alone)) in enumerate(CRAFTED.items()):
        root = tmp_path_factory.mktemp(f"crafted{i}")
        part = write_partition(root, TRAIN, [np.ones((F, 2), np.float32)], ["a"])
        paths[case] = os.path.join(part, "text", "000.npy")
        write_object_pickle(paths[case], value, **keywords)
        assert os.path.getsize(paths[case]) < 500
        entry = (case, json.dumps(make_config(root)))
        if alone:
            groups.append([entry])
        else:
            groups[0].append(entry)
    processes = [(group, subprocess.Popen([sys.executable, "-c", CRAFTED_RUNNER, *(c for _, c in group)],
                                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                          env={**os.environ, "PYTHONPATH": ":".join(sys.path)}))
                 for group in groups]
    outcomes = {}
    for group, process in processes:
        out, err = process.communicate(timeout=300)
        results = [json.loads(line) for line in out.splitlines() if line.startswith("[")]
        for k, (case, _) in enumerate(group):
            outcomes[case] = (process.returncode, err, results[k] if k < len(results) else None, paths[case])
    return outcomes


@pytest.mark.parametrize("case", CRAFTED)
def test_crafted_transcripts_are_refused_before_numpy_reads_them(crafted_outcomes, case):
    # A few hundred bytes must not make NumPy allocate (or read) an array of the declared size, nor
    # read the file's bytes as object pointers; every refusal names the file.
    returncode, err, result, path = crafted_outcomes[case]
    assert returncode == 0, err[-2000:]
    outcome, growth = result
    assert outcome.startswith(CRAFTED[case][2].format(path=path))
    assert repr(path) in outcome and "_Transcript" not in outcome  # no internal name of the loader
    assert growth < 20e6


def test_colliding_dict_keys_are_refused_at_once(tmp_path):
    # 40,000 int keys of one hash in a dict built and dropped before NumPy's pickle: the unpickler took
    # seconds to build it; the parser refuses the dict's opcode.
    part = write_partition(tmp_path, TRAIN, [np.ones((F, 2), np.float32)], ["a"])
    path = os.path.join(part, "text", "000.npy")
    keys = b"".join(b"\x8a\x0a" + (k * (2**61 - 1)).to_bytes(10, "little", signed=True) + b"N"
                    for k in range(1, 40_001))
    write_object_pickle(path, b"\x80\x03}(" + keys + b"u0" + GENUINE_ONE[2:])
    start = time.perf_counter()
    with pytest.raises(ValueError, match=re.escape(f"Transcript file {path!r} does not hold NumPy's pickle of an "
                                                   "array of text strings: opcode b'}' at byte 2")):
        ASRDataset(TRAIN, make_config(tmp_path), Q7Tokenizer(), True)
    assert time.perf_counter() - start < 0.5


def test_shared_strings_of_every_kind_load(tmp_path):
    # Elements that are the very strings of NumPy's own pickle ('b', 'latin1', '|', 'numpy', 'O8'): the
    # pickle fetches them from the memo; each load gives what np.load gives.
    import pickletools
    array = np.array(["b", "|", "latin1", "O8", "numpy", "|", "b"], dtype=object)
    part = write_partition(tmp_path, TRAIN, [np.ones((F, 2), np.float32)], ["a"])
    path = os.path.join(part, "text", "000.npy")
    tok = Q7Tokenizer("bl|atin1O8mpuy")
    for protocol in range(6):
        write_pickled_array(path, array, protocol)
        with open(path, "rb") as f:
            npy_format.read_magic(f)
            npy_format.read_array_header_1_0(f)
            gets = [op for op, _, _ in pickletools.genops(f.read()) if "GET" in op.name]
        assert len(gets) >= 2  # the shared strings come from the memo
        ds = ASRDataset(TRAIN, make_config(tmp_path), tok, True)
        expected = "".join(np.load(path, allow_pickle=True).tolist())
        assert ds.transcripts_golden == [tok.encode(expected) + [tok.eos_id]]


# ------------------------------------------------------------ the transcript grammar, one rule at a time
# Each case is NumPy's own pickle of a small array, changed in the one place a rule of the parser guards
# (and its header where the rule is about the header): the genuine file loads, the changed one is refused
# with the reason that rule gives.

_ANY = object()
_PUTS = {"PUT", "BINPUT", "LONG_BINPUT", "MEMOIZE"}


def _op_spans(data):
    """(name, argument, start, end) of each opcode of a pickle."""
    found = list(pickletools.genops(data))
    ends = [pos for _, _, pos in found[1:]] + [len(data)]
    return [(op.name, arg, pos, end) for (op, arg, pos), end in zip(found, ends)]


def _at(data, op):
    """Start and end of the opcode (name, k[, argument[, step]]): the k-th of that name (and argument,
    of that type), or the step-th opcode after it."""
    name, k, arg, step = op + (_ANY, 0)[len(op) - 2:]
    spans = _op_spans(data)
    found = [i for i, (n, a, _, _) in enumerate(spans)
             if n == name and (arg is _ANY or (type(a) is type(arg) and a == arg))]
    return spans[found[k] + step][2:]


def _span(data, first, last):
    return data[_at(data, first)[0]:_at(data, last)[1]]


def _edit(array, protocol, new, over=None, before=None, after=None):
    """NumPy's pickle of `array` under `protocol` with the opcodes from over[0] to over[1] (or the one
    opcode `over`) replaced by `new`, or `new` put before or after an opcode; a frame around the change
    keeps its end. `new` may be a function of the genuine pickle, the bytes replaced and the memo's size
    there. Gives the genuine pickle, the changed one, where the change begins and the memo's size there."""
    data = pickle.dumps(array, protocol=protocol)
    if over is not None:
        first, last = over if isinstance(over, list) else (over, over)
        start, end = _at(data, first)[0], _at(data, last)[1]
    else:
        start = end = _at(data, before)[0] if before is not None else _at(data, after)[1]
    memo = sum(1 for name, _, pos, _ in _op_spans(data) if name in _PUTS and pos < start)
    if callable(new):
        new = new(data, data[start:end], memo)
    changed = data[:start] + new + data[end:]
    for name, length, pos, _ in _op_spans(data):
        if name == "FRAME" and pos + 9 <= start < pos + 9 + length:
            changed = changed[:pos + 1] + (length + len(new) - (end - start)).to_bytes(8, "little") + changed[pos + 9:]
    return data, changed, start, memo


def _put(protocol):
    """The memo put of the next index, as `protocol` writes it."""
    if protocol == 0:
        return lambda data, old, memo: b"p%d\n" % memo
    return lambda data, old, memo: b"q" + bytes([memo]) if protocol < 4 else b"\x94"


ONE, TWO, SHARED = (np.array(items, dtype=object) for items in (["a"], ["a", "bc"], ["ab"] * 2))  # SHARED: one str
ZERO_D, WIDE, M_DIM = np.array("ab", dtype=object), np.empty((0, 2**40), dtype=object), np.empty((0, 300), dtype=object)
RECON_MODULE = _reconstruct.__module__  # numpy._core.multiarray (NumPy 2) or numpy.core.multiarray
RECON = RECON_MODULE + " _reconstruct"

UNLIKE_TAIL = " does not hold NumPy's pickle of an array of text strings: "
OTHER_DTYPE_TAIL = UNLIKE_TAIL + "the array's dtype is not NumPy's object dtype"
REBUILT_TAIL = UNLIKE_TAIL + "the array is rebuilt from other arguments"
NO_CALL_TAIL = UNLIKE_TAIL + "a call NumPy's pickle does not make"
NO_VALUE_TAIL = UNLIKE_TAIL + "an opcode finds no value to take"
NOT_ARRAY_TAIL = UNLIKE_TAIL + "its object is not an array NumPy rebuilds"
TAKES_NONE_TAIL = UNLIKE_TAIL + "a state is given to what takes none"
NOT_STORED_TAIL = UNLIKE_TAIL + "a memo put does not follow what it stores"
NOTHING_TAIL = UNLIKE_TAIL + "items are appended to nothing"
MALFORMED_TAIL = " holds a pickle that cannot be read: a malformed number at byte {at}" + ONLY_TEXT


def _opcode(shown, protocol):
    return UNLIKE_TAIL + f"opcode b'{shown}' at byte {{at}} is not one that protocol {protocol} of NumPy's pickle holds"


def _reference(name):
    return f" holds a pickled reference to '{name}'" + ONLY_TEXT


def _of_type(name):
    return f" holds an object of type '{name}'; only text strings are loaded"


def _other_shape(shape):
    return f" pickles an array of another shape than the {shape} of its header"


def _case(case, edited, tail, header=None):
    """A case: the genuine pickle, the changed one, the changed file's header and the end of its refusal."""
    genuine, changed, start, memo = edited
    return pytest.param(genuine, changed, header or {},
                        tail.format(at=start, memo=memo, next=memo + 1), id=case)


def _dtype_span(data, old, memo):  # the dtype of protocol 4: from its module (a memo get) to its BUILD
    return _span(data, ("BINGET", 0), ("BUILD", 0))


# What a protocol of NumPy's pickle does not write, by the protocol an opcode came with: protocols 0 and 1
# (which cannot be told apart) no opcode of a later one; 2 and 3 none of the lines of 0 and 1 (INT, LONG,
# UNICODE, LIST, PUT, GET) and none of a later protocol; 4 and 5 no lines either, nor GLOBAL and the memo puts
# of an index (STACK_GLOBAL and MEMOIZE instead).
LINE_OPS, PROTO_2_OPS, PROTO_3_OPS, PROTO_4_OPS = b"ILVlpg", b"\x85\x86\x87\x88\x89\x8a", b"C", b"\x8c\x8d\x93\x94\x95"
NOT_WRITTEN = {1: PROTO_2_OPS + PROTO_3_OPS + PROTO_4_OPS, 2: LINE_OPS + PROTO_3_OPS + PROTO_4_OPS,
               3: LINE_OPS + PROTO_4_OPS, 4: LINE_OPS + b"cqr"}
_ONE_AS_IT_IS = (pickle.dumps(ONE, protocol=3),) * 2 + (0, 0)  # for changes of the header alone
_ONE_SIZE = len(_ONE_AS_IT_IS[0])

GRAMMAR = [
    # the opcodes each protocol of NumPy's pickle holds
    *(_case(f"{pickletools.code2op[chr(op)].name} under protocol {protocol}",
            _edit(ONE, protocol, bytes([op]), before=("STOP", 0)),
            _opcode(chr(op) if 0x20 <= op < 0x7f else f"\\x{op:02x}", protocol))
      for protocol, ops in NOT_WRITTEN.items() for op in ops),
    _case("BYTEARRAY8 under protocol 5", _edit(ONE, 5, b"\x96" + (1).to_bytes(8, "little") + b"b",
                                               over=("SHORT_BINBYTES", 0)), _opcode("\\x96", 5)),
    _case("opcode 0", _edit(ONE, 3, b"\x00", before=("STOP", 0)), _opcode("\\x00", 3)),
    _case("PROTO after the first", _edit(ONE, 3, b"\x80\x03", after=("PROTO", 0)), _opcode("\\x80", 3)),
    _case("PROTO 1", _edit(ONE, 1, b"\x80\x01", before=("GLOBAL", 0)), UNLIKE_TAIL + "pickle protocol 1"),
    # how an opcode that is none of them is shown
    *(_case(f"unknown opcode {byte!r}", _edit(ONE, 3, byte, before=("STOP", 0)), _opcode(shown, 3))
      for byte, shown in ((b" ", " "), (b"~", "~"), (b"\x7f", "\\x7f"), (b"\x1f", "\\x1f"), (b"\\", "\\x5c"),
                          (b"'", "\\x27"))),
    # lines and numbers
    _case("a line without its end", _edit(ONE, 0, lambda d, old, memo: old[:-1], over=("PUT", -1)),
          " holds a pickle that cannot be read: a line of text does not end at byte {at}" + ONLY_TEXT),
    _case("INT of no digits", _edit(ONE, 0, b"I\n", over=("INT", 0, 3)), MALFORMED_TAIL),
    _case("INT of 20 digits", _edit(ONE, 0, b"I10000000000000000000\n", over=("INT", 0, 3)), MALFORMED_TAIL),
    _case("INT of 2**63", _edit(ONE, 0, b"I9223372036854775808\n", over=("INT", 0, 3)),
          UNLIKE_TAIL + "an integer beyond 64 bits"),
    _case("INT of 2**63 - 1 for the dtype's version", _edit(ONE, 0, b"I9223372036854775807\n", over=("INT", 0, 3)),
          OTHER_DTYPE_TAIL),
    _case("INT with a plus sign", _edit(ONE, 0, b"I+3\n", over=("INT", 0, 3)), MALFORMED_TAIL),
    _case("INT of minus zero", _edit(ONE, 0, b"I-0\n", over=("INT", 0, 0)), MALFORMED_TAIL),
    _case("INT 0 for the dtype's False", _edit(ONE, 0, b"I0\n", over=("INT", 0, False)), OTHER_DTYPE_TAIL),
    _case("INT True for the state's version 1", _edit(ONE, 0, b"I01\n", over=("INT", 0, 1)),
          UNLIKE_TAIL + "the array's state is not a tuple of version 1"),
    _case("LONG without its L", _edit(WIDE, 0, lambda d, old, memo: old[:-2] + b"\n", over=("LONG", 0)),
          MALFORMED_TAIL),
    _case("LONG1 of nine bytes", _edit(WIDE, 2, lambda d, old, memo: b"\x8a\x09" + old[2:] + bytes(3),
                                       over=("LONG1", 0)), UNLIKE_TAIL + "an integer beyond 64 bits"),
    _case("LONG1 of no bytes", _edit(WIDE, 2, b"\x8a\x00", over=("LONG1", 0)), _other_shape("(0, 1099511627776)")),
    _case("BININT2 of another dimension", _edit(M_DIM, 3, b"M\x2d\x01", over=("BININT2", 0)),
          _other_shape("(0, 300)")),
    _case("BINUNICODE past the end of the file", _edit(ONE, 3, b"X\xff\xff\xff\x7fa", over=("BINUNICODE", 0, "a")),
          " holds a pickle that cannot be read: a string runs past the end of the file at byte {at}" + ONLY_TEXT),
    # the stack and its marks
    _case("STOP on an empty stack", _edit(ONE, 3, b".", after=("PROTO", 0)), NOT_ARRAY_TAIL),
    _case("STOP inside a mark", _edit(ONE, 3, b"(", before=("STOP", 0)), NOT_ARRAY_TAIL),
    _case("STOP over two values", _edit(ONE, 3, b"N", before=("STOP", 0)), NOT_ARRAY_TAIL),
    _case("REDUCE right after a mark", _edit(ONE, 3, b"R", after=("MARK", 1)), NO_VALUE_TAIL),
    _case("BUILD of a mark's first value", _edit(ONE, 3, b"b", after=("BININT1", 0, 1)), NO_VALUE_TAIL),
    _case("TUPLE1 right after a mark", _edit(ONE, 3, b"\x85", after=("MARK", 1)), NO_VALUE_TAIL),
    _case("TUPLE1 on an empty stack", _edit(ONE, 3, b"\x85", after=("PROTO", 0)), NO_VALUE_TAIL),
    _case("APPEND of a mark's only value", _edit(ONE, 0, b"(", before=("UNICODE", 0, "a")), NO_VALUE_TAIL),
    _case("a state of 65 items", _edit(ONE, 3, b"N" * 60, before=("TUPLE", 1)), UNLIKE_TAIL + "a tuple of 65 items"),
    _case("a state of 64 items", _edit(ONE, 3, b"N" * 59, before=("TUPLE", 1)),
          UNLIKE_TAIL + "the array's state is not a tuple of version 1"),
    _case("LIST of an item", _edit(ONE, 0, b"Vx\n", before=("LIST", 0)), UNLIKE_TAIL + "a list is made with items"),
    _case("APPENDS of a mark on a mark", _edit(TWO, 3, b"(", after=("MARK", 2)), NOTHING_TAIL),
    _case("APPENDS at the bottom of the stack", _edit(ONE, 3, b"(e", after=("PROTO", 0)), NOTHING_TAIL),
    # the memo: puts in sequence, right after what they store; gets of earlier puts
    _case("BINGET of the next index", _edit(ONE, 3, lambda d, old, memo: b"h" + bytes([memo]),
                                            over=("BINUNICODE", 0, "a")),
          UNLIKE_TAIL + "memo index {memo} is got before it is put"),
    _case("GET of the next index", _edit(ONE, 0, lambda d, old, memo: b"g%d\n" % memo, over=("UNICODE", 0, "a")),
          UNLIKE_TAIL + "memo index {memo} is got before it is put"),
    _case("LONG_BINGET of the next index", _edit(ONE, 3, lambda d, old, memo: b"j" + memo.to_bytes(4, "little"),
                                                 over=("BINUNICODE", 0, "a")),
          UNLIKE_TAIL + "memo index {memo} is got before it is put"),
    _case("BINPUT skipping an index", _edit(ONE, 3, lambda d, old, memo: b"q" + bytes([memo + 1]),
                                            over=("BINPUT", -1)),
          UNLIKE_TAIL + "memo index {next} is put where {memo} comes next"),
    _case("PUT skipping an index", _edit(ONE, 0, lambda d, old, memo: b"p%d\n" % (memo + 1), over=("PUT", -1)),
          UNLIKE_TAIL + "memo index {next} is put where {memo} comes next"),
    _case("PUT of a negative index", _edit(ONE, 0, b"p-1\n", over=("PUT", 0)), UNLIKE_TAIL + "a negative memo index"),
    *(_case(f"memo put after {what}, protocol {protocol}", _edit(array, protocol, _put(protocol), after=op),
            NOT_STORED_TAIL)
      for what, array, protocol, op in (
          ("NONE", ONE, 3, ("NONE", 0)), ("NEWTRUE", ONE, 2, ("NEWTRUE", 0)), ("NEWFALSE", ONE, 4, ("NEWFALSE", 0)),
          ("INT 3", ONE, 0, ("INT", 0, 3)), ("INT False", ONE, 0, ("INT", 0, False)), ("LONG", WIDE, 0, ("LONG", 0)),
          ("BININT", ONE, 1, ("BININT", 0)), ("BININT1", ONE, 3, ("BININT1", 0, 63)),
          ("BININT2", M_DIM, 3, ("BININT2", 0)), ("LONG1", WIDE, 2, ("LONG1", 0)),
          ("EMPTY_TUPLE", ZERO_D, 2, ("EMPTY_TUPLE", 0)), ("MARK TUPLE, the empty tuple", ZERO_D, 0, ("TUPLE", 3)),
          ("BINGET", SHARED, 3, ("BINGET", 0)), ("GET", SHARED, 0, ("GET", 0)))),
    # ... and the put of what an opcode takes, moved past it
    *(_case(f"memo put moved past {op[0]}, protocol {protocol}", _edit(
        array, protocol, lambda d, old, memo: old[-1:] + old[:-1], over=[op + (_ANY, -1), op]), NOT_STORED_TAIL)
      for array, protocol, op in ((ONE, 0, ("APPEND", 0)), (TWO, 3, ("APPENDS", 0)), (ONE, 3, ("BUILD", 1)))),
    # the names of NumPy's pickle
    _case("_reconstruct of another module", _edit(ONE, 3, b"cnumpy._core.umath\n_reconstruct\n", over=("GLOBAL", 0)),
          _reference("numpy._core.umath._reconstruct")),
    _case("another name of multiarray", _edit(ONE, 3, b"cnumpy._core.multiarray\nscalar\n", over=("GLOBAL", 0)),
          _reference("numpy._core.multiarray.scalar")),
    _case("another name of NumPy 1's multiarray", _edit(ONE, 3, b"cnumpy.core.multiarray\nscalar\n",
                                                        over=("GLOBAL", 0)),
          _reference("numpy.core.multiarray.scalar")),
    _case("ndarray of another module", _edit(ONE, 3, b"cnumpy.ma\nndarray\n", over=("GLOBAL", 0, "numpy ndarray")),
          _reference("numpy.ma.ndarray")),
    _case("another class of numpy", _edit(ONE, 3, b"cnumpy\nmatrix\n", over=("GLOBAL", 0, "numpy ndarray")),
          _reference("numpy.matrix")),
    _case("dtype of another module", _edit(ONE, 3, b"cbuiltins\ndtype\n", over=("GLOBAL", 0, "numpy dtype")),
          _reference("builtins.dtype")),
    _case("another name of numpy for the dtype", _edit(ONE, 3, b"cnumpy\ndtypes\n", over=("GLOBAL", 0, "numpy dtype")),
          _reference("numpy.dtypes")),
    _case("encode of another module", _edit(ONE, 2, b"ccodecs\nencode\n", over=("GLOBAL", 0, "_codecs encode")),
          _reference("codecs.encode")),
    _case("another function of _codecs", _edit(ONE, 2, b"c_codecs\ndecode\n", over=("GLOBAL", 0, "_codecs encode")),
          _reference("_codecs.decode")),
    _case("STACK_GLOBAL of a bytes name", _edit(ONE, 4, lambda d, old, memo: b"C" + old[1:],
                                                over=("SHORT_BINUNICODE", 0, "_reconstruct")),
          UNLIKE_TAIL + "a global is named by what is not a string"),
    _case("STACK_GLOBAL of a bytes module", _edit(ONE, 4, lambda d, old, memo: b"C" + old[1:],
                                                  over=("SHORT_BINUNICODE", 0, RECON_MODULE)),
          UNLIKE_TAIL + "a global is named by what is not a string"),
    # the calls: _codecs.encode('b', 'latin1'), dtype('O8', False, True), _reconstruct(ndarray, (0,), b'b')
    _case("REDUCE of a string", _edit(ONE, 3, b"R", after=("BINUNICODE", 0, "O8")),
          UNLIKE_TAIL + "a call of what is not one of NumPy's names"),
    _case("encode of 'c'", _edit(ONE, 0, b"Vc\n", over=("UNICODE", 0, "b")), NO_CALL_TAIL),
    _case("encode to latin2", _edit(ONE, 2, b"X\x06\x00\x00\x00latin2", over=("BINUNICODE", 0, "latin1")),
          NO_CALL_TAIL),
    _case("encode of three arguments", _edit(ONE, 0, b"N", after=("UNICODE", 0, "latin1", 1)), NO_CALL_TAIL),
    _case("dtype of 'O4'", _edit(ONE, 3, b"X\x02\x00\x00\x00O4", over=("BINUNICODE", 0, "O8")), OTHER_DTYPE_TAIL),
    _case("dtype of a second argument True", _edit(ONE, 3, b"\x88", over=("NEWFALSE", 0)), OTHER_DTYPE_TAIL),
    _case("dtype of a third argument False", _edit(ONE, 3, b"\x89", over=("NEWTRUE", 0)), OTHER_DTYPE_TAIL),
    _case("dtype of four arguments", _edit(ONE, 0, b"N", after=("INT", 0, True)), OTHER_DTYPE_TAIL),
    _case("_reconstruct of the dtype class", _edit(ONE, 3, b"cnumpy\ndtype\n", over=("GLOBAL", 0, "numpy ndarray")),
          REBUILT_TAIL),
    _case("_reconstruct of a string of ndarray's number", _edit(
        ONE, 4, b"h\x01", over=[("SHORT_BINUNICODE", 0, "numpy"), ("STACK_GLOBAL", 1, _ANY, 1)]), REBUILT_TAIL),
    _case("_reconstruct of shape (0, 0)", _edit(ONE, 3, b"K\x00\x86", over=("TUPLE1", 0)), REBUILT_TAIL),
    _case("_reconstruct of shape (1,)", _edit(ONE, 3, b"K\x01", over=("BININT1", 0, 0)), REBUILT_TAIL),
    _case("_reconstruct of shape (False,)", _edit(ONE, 3, b"\x89", over=("BININT1", 0, 0)), REBUILT_TAIL),
    _case("_reconstruct of b'c'", _edit(ONE, 3, b"C\x01c", over=("SHORT_BINBYTES", 0)), REBUILT_TAIL),
    _case("_reconstruct of b'bc'", _edit(ONE, 3, b"C\x02bc", over=("SHORT_BINBYTES", 0)), REBUILT_TAIL),
    _case("_reconstruct of a built dtype for b'b'", _edit(
        ONE, 4, _dtype_span, over=[("SHORT_BINBYTES", 0), ("SHORT_BINBYTES", 0, _ANY, 1)]), REBUILT_TAIL),
    _case("_reconstruct of four arguments", _edit(ONE, 0, b"N", after=("REDUCE", 0, _ANY, 1)), REBUILT_TAIL),
    # the dtype's state (3, '|', None, None, None, -1, -1, 63), given once
    _case("dtype state of version 4", _edit(ONE, 3, b"K\x04", over=("BININT1", 0, 3)), OTHER_DTYPE_TAIL),
    _case("dtype state of byte order '<'", _edit(ONE, 3, b"X\x01\x00\x00\x00<", over=("BINUNICODE", 0, "|")),
          OTHER_DTYPE_TAIL),
    *(_case(f"dtype state item {k + 2} not None", _edit(ONE, 3, b"K\x00", over=("NONE", k)), OTHER_DTYPE_TAIL)
      for k in range(3)),
    *(_case(f"dtype state item {k + 5} of -2", _edit(ONE, 3, b"J\xfe\xff\xff\xff", over=("BININT", k)),
            OTHER_DTYPE_TAIL) for k in range(2)),
    _case("dtype state of 7 items", _edit(ONE, 3, b"", over=("BININT1", 0, 63)), OTHER_DTYPE_TAIL),
    _case("dtype state of 9 items", _edit(ONE, 3, b"N", before=("TUPLE", 0)), OTHER_DTYPE_TAIL),
    _case("dtype given BUILD twice", _edit(ONE, 3, _ops(OBJECT_STATE) + b"b", after=("BUILD", 0)), TAKES_NONE_TAIL),
    # the array's state (1, shape, dtype, order, [str, ...])
    _case("BUILD of the ndarray class", _edit(ONE, 3, b"Nb", after=("GLOBAL", 0, "numpy ndarray", 1)),
          TAKES_NONE_TAIL),
    _case("state of shape (1, 1) for the header's (1,)", _edit(ONE, 3, b"K\x01\x86", over=("TUPLE1", 1)),
          _other_shape("(1,)")),
    _case("state of shape () for the header's (1,)", _edit(
        ONE, 4, b")", over=[("BININT1", 2), ("TUPLE1", 1, _ANY, 1)]), _other_shape("(1,)")),
    _case("0-d state of an empty list for its shape", _edit(ZERO_D, 3, b"]", over=("EMPTY_TUPLE", 0)),
          _other_shape("()")),
    _case("state of b'b' for its dtype", _edit(ONE, 4, b"C\x01b", over=[("BINGET", 0), ("BUILD", 0)]),
          OTHER_DTYPE_TAIL),
    *(_case(f"element of type {name}", _edit(ONE, 4, new, over=[("SHORT_BINUNICODE", 0, "a"),
                                                              ("SHORT_BINUNICODE", 0, "a", 1)]), _of_type(name))
      for name, new in (("NoneType", b"N"), ("bool", b"\x88"), ("tuple", b")"), ("numpy.dtype", _dtype_span),
                        ("numpy.ndarray", lambda d, old, memo: _span(d, ("SHORT_BINUNICODE", 0),
                                                                     ("REDUCE", 0, _ANY, 1))),
                        ("type", lambda d, old, memo: _span(d, ("SHORT_BINUNICODE", 0, "numpy"),
                                                            ("STACK_GLOBAL", 1))))),
    # shapes of headers only NumPy's header reader reads
    _case("header shape (True,)", _ONE_AS_IT_IS, " declares an invalid array shape (True,)",
          header={"shape": (True,)}),
    _case("header shape (-1,)", _ONE_AS_IT_IS, " declares an invalid array shape (-1,)",
          header={"shape": (-1,)}),
    _case("header of 65 dimensions", _ONE_AS_IT_IS,
          f" declares an invalid array shape {(1,) * 65}", header={"shape": (1,) * 65}),
    _case("header of 64 dimensions", _ONE_AS_IT_IS, _other_shape((1,) * 64),
          header={"shape": (1,) * 64}),
    _case("header shape (2**32, 2**32)", _ONE_AS_IT_IS,
          f" declares an array of shape ({2**32}, {2**32}), more than its {_ONE_SIZE} bytes of data can hold",
          header={"shape": (2**32, 2**32)}),
    _case("header shape (0, 2**60)", _ONE_AS_IT_IS,
          f" declares an array of shape (0, {2**60}), more than its {_ONE_SIZE} bytes of data can hold",
          header={"shape": (0, 2**60)}),
]


@pytest.mark.parametrize("genuine, changed, header, tail", GRAMMAR)
def test_each_rule_of_the_transcript_grammar(tmp_path, genuine, changed, header, tail):
    part = write_partition(tmp_path, TRAIN, [np.ones((F, 2), np.float32)], ["a"])
    path = os.path.join(part, "text", "000.npy")
    array = pickle.loads(genuine)
    write_object_pickle(path, genuine, shape=array.shape)
    tok = Q7Tokenizer()
    assert ASRDataset(TRAIN, make_config(tmp_path), tok, True).transcripts_golden == [
        tok.encode("".join(array.tolist())) + [tok.eos_id]]
    write_object_pickle(path, changed, **{"shape": array.shape, **header})
    with pytest.raises(ValueError) as info:
        ASRDataset(TRAIN, make_config(tmp_path), tok, True)
    assert str(info.value) == f"Transcript file {path!r}" + tail


@pytest.mark.parametrize("kind", ["fbank", "text"])
def test_an_archive_of_arrays_is_refused(tmp_path, kind):
    # np.load opens a zip file as an .npz archive, whatever its name
    part = write_partition(tmp_path, TRAIN, [np.ones((F, 2), np.float32)], ["a"])
    path = os.path.join(part, kind, "000.npy")
    with open(path, "wb") as f:
        np.savez(f, a=np.ones((F, 2), np.float32))
    name = "Feature" if kind == "fbank" else "Transcript"
    with pytest.raises(ValueError, match=f"{name} file {re.escape(repr(path))} is an archive of arrays"):
        ASRDataset(TRAIN, make_config(tmp_path), Q7Tokenizer(), True)


@pytest.mark.parametrize("order", ["<", ">"])
def test_a_text_array_of_values_past_unicode_is_refused(tmp_path, order):
    # NumPy reads such a value into a str whose characters are no code points.
    part = write_partition(tmp_path, TRAIN, [np.ones((F, 2), np.float32)], ["a"])
    path = os.path.join(part, "text", "000.npy")
    codes = np.array([0x6F, 0x0400006E, 0x65], dtype=order + "u4")
    with open(path, "wb") as f:
        npy_format.write_array_header_1_0(f, {"descr": order + "U3", "fortran_order": False, "shape": ()})
        f.write(codes.tobytes())
    with pytest.raises(ValueError, match=f"Transcript file {re.escape(repr(path))} holds a value that is no "
                                         f"character \\({0x0400006E}\\)"):
        ASRDataset(TRAIN, make_config(tmp_path), Q7Tokenizer(), True)


@pytest.mark.parametrize("header", ["plain", "Python 2"])  # read by the layer, or left to np.load
@pytest.mark.parametrize("order", ["<", ">"])
def test_the_last_code_point_is_a_character(tmp_path, header, order):
    part = write_partition(tmp_path, TRAIN, [np.ones((F, 2), np.float32)], ["a"])
    path = os.path.join(part, "text", "000.npy")
    shape = "(2,)" if header == "plain" else "(2L,)"
    tok = Q7Tokenizer("a" + chr(0x10FFFF))
    for last, refused in ((0x10FFFF, False), (0x110000, True)):
        write_header(path, f"{{'descr': '{order}U1', 'fortran_order': False, 'shape': {shape}}}",
                     np.array([0x61, last], dtype=order + "u4").tobytes())
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # np.load's note on a Python 2 header
            if refused:
                with pytest.raises(ValueError, match=re.escape(f"Transcript file {path!r} holds a value that is no "
                                                               f"character ({0x110000})")):
                    ASRDataset(TRAIN, make_config(tmp_path), tok, True)
            else:
                ds = ASRDataset(TRAIN, make_config(tmp_path), tok, True)
                assert ds.transcripts_golden == [tok.encode("a" + chr(0x10FFFF)) + [tok.eos_id]]


@pytest.mark.parametrize("shape", ["(3,)", "()", "(0,)"])
def test_an_empty_text_dtype_loads_as_empty_strings(tmp_path, shape):
    # np.load reads a '<U0' array as empty strings: an empty transcript.
    part = write_partition(tmp_path, TRAIN, [np.ones((F, 2), np.float32)], ["a"])
    path = os.path.join(part, "text", "000.npy")
    write_header(path, f"{{'descr': '<U0', 'fortran_order': False, 'shape': {shape}}}", b"")
    assert "".join(np.load(path).tolist()) == ""
    tok = Q7Tokenizer()
    ds = ASRDataset(TRAIN, make_config(tmp_path), tok, True)
    assert ds.transcripts_golden == [[tok.eos_id]] and ds.total_chars == 0


def test_a_character_the_tokenizer_does_not_know_names_the_transcript(tmp_path):
    part = write_partition(tmp_path, TRAIN, [np.ones((F, 2), np.float32)] * 2, ["ab", "aXb"])
    path = os.path.join(part, "text", "001.npy")
    with pytest.raises(ValueError) as expected:
        Q7Tokenizer().encode("aXb")
    with pytest.raises(ValueError) as info:
        ASRDataset(TRAIN, make_config(tmp_path), Q7Tokenizer(), True)
    assert type(info.value) is type(expected.value) and str(info.value) == str(expected.value)
    assert info.value.__notes__ == [f"while encoding the text of transcript file {path!r}"]


def test_np_load_reads_the_file_the_loader_opened(tmp_path, monkeypatch):
    # Files the layer leaves to np.load (Python 2 headers) are read from the descriptor it opened and
    # checked, never opened again by their path.
    part = write_partition(tmp_path, TRAIN, [np.ones((F, 3), np.float32)], ["a"])
    write_header(os.path.join(part, "fbank", "000.npy"), "{'descr': '<f4', 'fortran_order': False, 'shape': (4L, 3L)}",
                 np.arange(12, dtype="<f4").tobytes())
    write_header(os.path.join(part, "text", "000.npy"), "{'descr': '<U1', 'fortran_order': False, 'shape': (2L,)}",
                 np.array([0x68, 0x69], "<u4").tobytes())
    given = []

    class NumPy:  # the module's np, its load recorded
        def __getattr__(self, name):
            return getattr(np, name)

        def load(self, file, **kwargs):
            given.append(file)
            return np.load(file, **kwargs)

    monkeypatch.setattr(speech_corpus, "np", NumPy())
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ds = ASRDataset(TRAIN, make_config(tmp_path), Q7Tokenizer(), True)
    assert ds.transcripts_golden == [Q7Tokenizer().encode("hi") + [2]]
    np.testing.assert_array_equal(ds.feats[0], np.arange(12, dtype=np.float32).reshape(4, 3))
    assert len(given) == 2
    for f in given:
        assert isinstance(f, io.BufferedReader) and type(f.name) is int and f.closed


# ------------------------------------------------------------------ files that are not regular files

IRREGULAR_RUNNER = """
import json, os, sys, threading
from velmora.data.speech_corpus import ASRDataset
from velmora.data.tokenizer import Q7Tokenizer
config, fifo, payload = json.loads(sys.argv[1]), sys.argv[2], sys.argv[3]
if payload:  # a writer waiting for a reader: it writes the file's bytes once
    def write():
        try:
            with open(fifo, "wb") as f:
                f.write(open(payload, "rb").read())
        except BrokenPipeError:
            pass
    threading.Thread(target=write, daemon=True).start()
try:
    ASRDataset("train-clean-100", config, Q7Tokenizer(), True)
    print("loaded")
except Exception as e:
    print(type(e).__name__, e)
"""
IRREGULAR = {f"{kind} {case}": (kind, case) for kind in ("fbank", "text")
             for case in ("FIFO without a writer", "FIFO written once", "directory")}


@pytest.fixture(scope="module")
def irregular_outcomes(tmp_path_factory):
    # Each in an interpreter of its own, with a time limit: a FIFO hung the loader before.
    runs = {}
    for i, (name, (kind, case)) in enumerate(IRREGULAR.items()):
        root = tmp_path_factory.mktemp(f"irregular{i}")
        part = write_partition(root, TRAIN, [np.ones((F, 2), np.float32)], ["a"])
        path = os.path.join(part, kind, "000.npy")
        payload = os.path.join(root, "payload.npy")
        os.replace(path, payload)
        if case == "directory":
            os.mkdir(path)
        else:
            os.mkfifo(path)
        runs[name] = path, subprocess.Popen(
            [sys.executable, "-c", IRREGULAR_RUNNER, json.dumps(make_config(root)), path,
             payload if case == "FIFO written once" else ""],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            env={**os.environ, "PYTHONPATH": ":".join(sys.path)})
    outcomes = {}
    for name, (path, process) in runs.items():
        try:
            out, err = process.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            process.kill()
            out, err = process.communicate()
            out = "timed out"
        outcomes[name] = path, out.strip().splitlines()[-1:] or [err[-2000:]]
    return outcomes


@pytest.mark.parametrize("name", IRREGULAR)
def test_files_that_are_not_regular_files_are_refused(irregular_outcomes, name):
    path, lines = irregular_outcomes[name]
    kind = "Feature" if name.startswith("fbank") else "Transcript"
    assert lines == [f"ValueError {kind} file {path!r} is not a regular file"]


@pytest.mark.parametrize("value", [np.nan, np.inf, -np.inf])
@pytest.mark.parametrize(
    "partition, norm, order, dtype",
    [(TRAIN, "global_mvn", "C", np.float32),  # checked within the statistics
     ("dev-clean", "global_mvn", "C", np.float32), (TRAIN, "none", "F", np.float32),
     ("dev-clean", "cepstral", "C", np.float64)],
    ids=["train-statistics", "dev-given-statistics", "train-none-fortran", "dev-cepstral-float64"],
)
def test_non_finite_features_are_refused(tmp_path, value, partition, norm, order, dtype):
    rng = np.random.default_rng(7)
    feats = [np.asarray(f.astype(dtype), order=order) for f in random_feats(rng, [4, 6, 5])]
    feats[2][F, 0] = value  # in a row that is not kept: harmless
    write_partition(tmp_path, partition, feats, ["a", "b", "c"])
    stats = (torch.zeros(F), torch.ones(F)) if partition != TRAIN else None
    ASRDataset(partition, make_config(tmp_path, norm=norm), Q7Tokenizer(), partition == TRAIN, stats)

    feats[1][2, 3] = value
    write_partition(tmp_path, partition, feats, ["a", "b", "c"])
    path = os.path.join(tmp_path, partition, "fbank", "001.npy")
    with pytest.raises(ValueError) as info:
        ASRDataset(partition, make_config(tmp_path, norm=norm), Q7Tokenizer(), partition == TRAIN, stats)
    assert str(info.value) == f"Feature file {path!r} holds a non-finite value ({value}) at feature row 2, frame 3"
    assert not hasattr(info.value, "__notes__")


def test_big_endian_files_load_as_native(tmp_path):
    rng = np.random.default_rng(8)
    feats = random_feats(rng, [5, 3, 8])
    write_partition(tmp_path / "little", TRAIN, feats, ["ab", "c d", "e"])
    write_partition(tmp_path / "big", TRAIN, [f.astype(">f4") for f in feats[:2]] + [feats[2].astype(">f8")])
    os.makedirs(os.path.join(tmp_path, "big", TRAIN, "text"))
    for i, text in enumerate(["ab", "c d", "e"]):
        np.save(os.path.join(tmp_path, "big", TRAIN, "text", f"{i:03d}.npy"), np.array(list(text), dtype=">U1"))
    datasets = [ASRDataset(TRAIN, make_config(root, norm="global_mvn"), Q7Tokenizer(), True)
                for root in (tmp_path / "little", tmp_path / "big")]
    for ours, native in zip(datasets[1].feats, datasets[0].feats):
        assert ours.dtype.isnative
        np.testing.assert_array_equal(ours, native)
    assert datasets[1].feats[2].dtype == np.float64
    assert datasets[1].transcripts_golden == datasets[0].transcripts_golden
    assert torch.equal(datasets[1].global_mean, datasets[0].global_mean)
    for i in range(3):
        features, _, _ = datasets[1][i]  # every access works
        torch.testing.assert_close(features, datasets[0][i][0])


def write_header(path, header, data):
    text = header.encode("latin1") + b"\n"
    with open(path, "wb") as f:
        f.write(b"\x93NUMPY\x01\x00" + len(text).to_bytes(2, "little") + text + data)


@pytest.mark.parametrize("header", [
    "{'descr': '<f4', 'fortran_order': False, 'shape': (4)}",
    "{'descr': '<f4', 'fortran_order': 0, 'shape': (4, 3)}",
    "{'descr': '<f4', 'shape': (4, 3)}",
    "{'descr': '<q4', 'fortran_order': False, 'shape': (4, 3)}",
    "{'descr': '<f4', 'fortran_order': False, 'shape': (4, 30)}",  # more than the data
    "[1, 2]",
])
def test_malformed_feature_files_keep_their_errors(tmp_path, header):
    part = write_partition(tmp_path, TRAIN, [np.ones((F, 3), np.float32)] * 2, ["a", "b"])
    path = os.path.join(part, "fbank", "001.npy")
    write_header(path, header, np.ones(12, np.float32).tobytes())
    with pytest.raises(Exception) as expected:
        np.load(path)
    with pytest.raises(type(expected.value)) as info:
        ASRDataset(TRAIN, make_config(tmp_path), Q7Tokenizer(), True)
    assert str(info.value) == str(expected.value)
    assert info.value.__notes__ == [f"while reading feature file {path!r}"]


@pytest.mark.parametrize("descr", ["<U2305843009213693951", "<U536870912"])
def test_transcript_dtypes_numpy_refuses_keep_its_errors(tmp_path, descr):
    part = write_partition(tmp_path, TRAIN, [np.ones((F, 3), np.float32)], ["a"])
    path = os.path.join(part, "text", "000.npy")
    write_header(path, f"{{'descr': '{descr}', 'fortran_order': False, 'shape': (0,)}}", b"")
    with pytest.raises(ValueError) as expected:
        np.load(path)
    with pytest.raises(ValueError) as info:
        ASRDataset(TRAIN, make_config(tmp_path), Q7Tokenizer(), True)
    assert str(info.value) == str(expected.value)
    assert info.value.__notes__ == [f"while reading transcript file {path!r}"]


def test_python_2_headers_still_load(tmp_path):
    part = write_partition(tmp_path, TRAIN, [np.ones((F, 3), np.float32)], ["a"])
    write_header(os.path.join(part, "fbank", "000.npy"), "{'descr': '>f4', 'fortran_order': False, 'shape': (4L, 3L)}",
                 np.arange(12, dtype=">f4").tobytes())
    with pytest.warns(UserWarning, match="Python 2"):
        ds = ASRDataset(TRAIN, make_config(tmp_path), Q7Tokenizer(), True)
    assert ds.feats[0].dtype.isnative
    np.testing.assert_array_equal(ds.feats[0], np.arange(12, dtype=np.float32).reshape(4, 3))


class CountingTokenizer(Q7Tokenizer):
    def __init__(self):
        super().__init__()
        self.calls = []

    def encode(self, text):
        self.calls.append(text)
        return super().encode(text)


def test_each_transcript_is_tokenised_once(corpus):
    root, _ = corpus
    tok = CountingTokenizer()
    ds = ASRDataset(TRAIN, make_config(root), tok, True)
    for i in range(len(ds)):
        ds[i]
    ds.collate_fn([ds[i] for i in range(len(ds))])
    assert tok.calls == TEXTS


# ------------------------------------------------------------------ item access


def test_item_normalisation_modes(train_set, corpus):
    _, feats = corpus
    ds = train_set
    # Expected values in float64, from the corpus itself rather than the dataset's statistics.
    raw = feats[2][:F].astype(np.float64)
    frames = np.concatenate([f[:F] for f in feats], axis=1).astype(np.float64)
    corpus_mean, corpus_std = frames.mean(1, keepdims=True), np.sqrt(frames.var(1, ddof=1, keepdims=True) + 1e-8)
    cases = {
        "none": raw,
        "NONE": raw,
        "Global_MVN": raw,
        None: raw,
        "global_mvn": (raw - corpus_mean) / (corpus_std + 1e-8),
        "cepstral": (raw - raw.mean(1, keepdims=True)) / (raw.std(1, ddof=1, keepdims=True) + 1e-8),
    }
    for norm, expected in cases.items():
        ds.config["norm"] = norm  # read at every access
        features, shifted, golden = ds[2]
        assert features.dtype == torch.float32
        np.testing.assert_allclose(features.numpy(), expected, rtol=1e-5, atol=1e-6)
    # What each mode promises: every feature row has mean 0 and unbiased standard deviation 1,
    # over the whole corpus for global_mvn and over each utterance (3 to 12 frames) for cepstral.
    ds.config["norm"] = "global_mvn"
    normed = np.concatenate([ds[i][0].numpy() for i in range(len(ds))], axis=1).astype(np.float64)
    np.testing.assert_allclose(normed.mean(1), 0.0, atol=1e-6)
    np.testing.assert_allclose(normed.std(1, ddof=1), 1.0, rtol=1e-5)
    ds.config["norm"] = "cepstral"
    for i in range(len(ds)):
        item = ds[i][0].numpy().astype(np.float64)
        np.testing.assert_allclose(item.mean(1), 0.0, atol=1e-6)
        np.testing.assert_allclose(item.std(1, ddof=1), 1.0, rtol=1e-5)


def test_item_normalisation_edge_cases(tmp_path):
    mean = np.array([1.0, -2.0, 0.5, 3.0], np.float32)
    f = np.random.default_rng(5).normal(size=(F, 6)).astype(np.float32)
    f[2] = 0.5  # constant row (and equal to its global mean below)
    f[:, 3] = mean  # a frame equal to the global mean
    write_partition(tmp_path, TRAIN, [f], ["ab"])
    ds = ASRDataset(TRAIN, make_config(tmp_path, norm="cepstral"), Q7Tokenizer(), True)
    assert torch.equal(ds[0][0][2], torch.zeros(6))
    # Supplied statistics with a zero deviation in rows 1 and 2: the epsilon keeps the features finite.
    stats = (torch.from_numpy(mean), torch.tensor([2.0, 0.0, 0.0, 2.0]))
    ds = ASRDataset(TRAIN, make_config(tmp_path, norm="global_mvn"), Q7Tokenizer(), True, stats)
    features = ds[0][0]
    assert torch.isfinite(features).all()
    assert torch.equal(features[:, 3], torch.zeros(F))
    assert torch.equal(features[2], torch.zeros(6))
    np.testing.assert_allclose(features[1].numpy(), (f[1].astype(np.float64) + 2.0) / 1e-8, rtol=1e-6)
    np.testing.assert_allclose(features[[0, 3]].numpy(), (f[[0, 3]] - mean[[0, 3], None]) / 2.0, rtol=1e-6)

    ds.global_std = None
    with pytest.raises(AssertionError, match="^Global mean and std must be computed before normalization$"):
        ds[0]
    plain = ASRDataset(TRAIN, make_config(tmp_path), Q7Tokenizer(), True)
    plain.config["norm"] = "global_mvn"
    with pytest.raises(AttributeError, match="global_mean"):
        plain[0]
    del plain.config["norm"]
    with pytest.raises(KeyError, match="norm"):
        plain[0]


def test_item_indexing(train_set):
    ds = train_set
    tok = Q7Tokenizer()
    for idx in (torch.tensor(3), np.int64(3), -2):
        features, shifted, golden = ds[idx]
        assert shifted.dtype == golden.dtype == torch.int64
        assert shifted.tolist() == [tok.sos_id] + tok.encode(TEXTS[3])
        assert golden.tolist() == tok.encode(TEXTS[3]) + [tok.eos_id]
    with pytest.raises(IndexError):
        ds[5]


# -------------------------------------------------------------------- collation


def test_collate_batch(train_set):
    ds = train_set
    ds.config["norm"] = "none"
    items = [ds[i] for i in (0, 1, 2)]
    feats, shifted, golden, feat_lengths, lengths = ds.collate_fn(items)
    assert feats.shape == (3, 12, F) and feats.dtype == torch.float32
    assert feat_lengths.tolist() == [7, 3, 12] and feat_lengths.dtype == torch.int64
    assert lengths.tolist() == [5, 8, 2] and lengths.dtype == torch.int64
    assert shifted.shape == golden.shape == (3, 8) and shifted.dtype == torch.int64
    for i, (f, s, g) in enumerate(items):
        t = f.shape[1]
        assert torch.equal(feats[i, :t], f.T) and not feats[i, t:].any()
        n = len(s)
        assert torch.equal(shifted[i, :n], s) and torch.equal(golden[i, :n], g)
        assert (shifted[i, n:] == ds.pad_token).all() and (golden[i, n:] == ds.pad_token).all()
        assert shifted[i, 0] == ds.sos_token and golden[i, n - 1] == ds.eos_token
        assert torch.equal(golden[i, : n - 1], shifted[i, 1:n])
    for t in (feats, shifted, golden, feat_lengths, lengths):
        assert t.is_contiguous()

    one = ds.collate_fn([items[1]])
    assert one[0].shape == (1, 3, F) and one[3].tolist() == [3] and one[4].tolist() == [8]
    assert ds.collate_fn(tuple(items))[0].shape == (3, 12, F)


def specaug_config(ds, **conf):
    ds.config["specaug"] = True
    ds.config["specaug_conf"].update(conf)


def test_specaug_off_paths_leave_features(train_set):
    ds = train_set
    items = [ds[i] for i in range(5)]
    plain = ds.collate_fn(items)[0]
    # SpecAugment on but nothing to apply, or not a training partition.
    for conf in ({"apply_freq_mask": False, "apply_time_mask": False},
                 {"apply_freq_mask": True, "num_freq_mask": 0, "apply_time_mask": True, "num_time_mask": 0}):
        specaug_config(ds, **conf)
        assert torch.equal(ds.collate_fn(items)[0], plain)
    ds.isTrainPartition = False
    ds.config["specaug_conf"] = None  # not read
    assert torch.equal(ds.collate_fn(items)[0], plain)
    del ds.config["specaug"]
    with pytest.raises(KeyError, match="specaug"):
        ds.collate_fn(items)


def masked_bands(feats, dim):
    """Per utterance, the set of indices along `dim` (1 frames, 2 features) that are zero everywhere."""
    other = 2 if dim == 1 else 1
    return [tuple(torch.nonzero((row == 0).all(dim=other - 1)).flatten().tolist()) for row in feats]


@pytest.mark.parametrize("dim, conf", [(2, {"apply_freq_mask": True, "freq_mask_width_range": 3}),
                                       (1, {"apply_time_mask": True, "time_mask_width_range": 4})])
def test_specaug_masks_one_independent_band_per_utterance(tmp_path, dim, conf):
    rng = np.random.default_rng(6)
    rows = 12
    write_partition(tmp_path, TRAIN, [rng.uniform(1, 2, size=(rows, 20)).astype(np.float32)] * 16, ["a"] * 16)
    config = make_config(tmp_path, num_feats=rows)
    config["specaug_conf"].update(conf)
    ds = ASRDataset(TRAIN, config, Q7Tokenizer(), True)
    items = [ds[i] for i in range(16)]
    specaug_config(ds)
    torch.manual_seed(0)
    feats = ds.collate_fn(items)[0]
    width = conf.get("freq_mask_width_range", conf.get("time_mask_width_range"))
    bands = masked_bands(feats, dim)
    for band in filter(None, bands):  # one run of consecutive rows or frames, shorter than the width
        assert len(band) < width and band == tuple(range(band[0], band[0] + len(band)))
    # Only whole bands are zeroed: every other cell keeps its value.
    assert int((feats == 0).sum()) == sum(len(b) for b in bands) * feats.shape[3 - dim]
    assert len({b for b in bands if b}) > 1, "every utterance got the same band"


def test_specaug_counts_frequency_and_time_masks_apart(tmp_path):
    # One frequency mask of width below 2, three time masks of width below 6: every setting differs.
    rng = np.random.default_rng(5)
    rows, frames = 10, 40
    write_partition(tmp_path, TRAIN, [rng.uniform(1, 2, size=(rows, frames)).astype(np.float32)] * 12, ["a"] * 12)
    config = make_config(tmp_path, num_feats=rows)
    config["specaug_conf"].update(freq_mask_width_range=2, time_mask_width_range=6)
    ds = ASRDataset(TRAIN, config, Q7Tokenizer(), True)
    assert (type(ds.freq_mask).__name__, ds.freq_mask.mask_param) == ("FrequencyMasking", 2)
    assert (type(ds.time_mask).__name__, ds.time_mask.mask_param) == ("TimeMasking", 6)
    items = [ds[i] for i in range(12)]
    specaug_config(ds, apply_freq_mask=True, num_freq_mask=1, apply_time_mask=True, num_time_mask=3)
    calls, freq_mask, time_mask = [], ds.freq_mask, ds.time_mask
    ds.freq_mask = lambda x: calls.append("freq") or freq_mask(x)
    ds.time_mask = lambda x: calls.append("time") or time_mask(x)
    torch.manual_seed(1)
    feats = ds.collate_fn(items)[0]
    assert calls == ["freq", "time", "time", "time"]
    rows_masked, frames_masked = masked_bands(feats, 2), masked_bands(feats, 1)
    assert max(map(len, rows_masked)) <= 1  # one band of at most one row
    assert max(map(len, frames_masked)) <= 3 * 5
    # Three bands of up to five frames: some utterance has more than one band could cover.
    assert max(map(len, frames_masked)) > 5
    assert int((feats == 0).sum()) == sum(map(len, rows_masked)) * frames + sum(map(len, frames_masked)) * rows \
        - sum(len(r) * len(f) for r, f in zip(rows_masked, frames_masked))


def test_specaug_repeats_and_keys(train_set):
    ds = train_set
    items = [ds[i] for i in range(5)]
    specaug_config(ds, apply_freq_mask=True, num_freq_mask=3, apply_time_mask=False)
    calls = []
    ds.freq_mask = lambda x: calls.append(x.shape) or x
    ds.collate_fn(items)
    assert calls == [(5, 1, F, 12)] * 3
    ds.config["specaug_conf"]["num_freq_mask"] = 1.0
    with pytest.raises(TypeError, match="'float' object cannot be interpreted as an integer"):
        ds.collate_fn(items)
    del ds.config["specaug_conf"]["num_freq_mask"]
    with pytest.raises(KeyError, match="num_freq_mask"):
        ds.collate_fn(items)


# ----------------------------------------------------------- loaders and workers


def test_pickle_round_trip(train_set):
    copy = pickle.loads(pickle.dumps(train_set))
    assert type(copy) is ASRDataset and len(copy) == 5
    batch = copy.collate_fn([copy[i] for i in range(5)])
    expected = train_set.collate_fn([train_set[i] for i in range(5)])
    for a, b in zip(batch, expected):
        assert torch.equal(a, b)


def test_data_loader_with_workers_and_subset(train_set):
    ds = train_set
    subset = Subset(ds, torch.tensor([4, 0, 2]))
    loader = DataLoader(subset, batch_size=2, collate_fn=ds.collate_fn, num_workers=2)
    batches = list(loader)
    assert len(batches) == 2
    assert batches[0][3].tolist() == [9, 7] and batches[1][3].tolist() == [12]
    expected = ds.collate_fn([ds[4], ds[0]])
    for a, b in zip(batches[0], expected):
        assert torch.equal(a, b)
