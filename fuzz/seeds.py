"""Writes the seed corpus of a fuzz target: small valid files of each form the reader takes.

    python fuzz/seeds.py npy|transcript|checkpoint DIRECTORY
"""
import io
import os
import pickle
import sys

import numpy as np
from numpy.lib import format as npy_format


def npy_bytes(array, version=None):
    f = io.BytesIO()
    npy_format.write_array(f, array, version=version, allow_pickle=True)
    return f.getvalue()


def pickled_npy(array, protocol, version=(1, 0)):
    """An object array as np.save writes it, with the pickle protocol chosen."""
    f = io.BytesIO()
    header = npy_format.header_data_from_array_1_0(array)
    write = npy_format.write_array_header_1_0 if version == (1, 0) else npy_format.write_array_header_2_0
    write(f, header)
    pickle.dump(array, f, protocol=protocol)
    return f.getvalue()


def npy_seeds():
    values = np.array([[1.5, -2.0, 0.25], [3.0, 4.5, -0.5]])
    seeds = {}
    for version in ((1, 0), (2, 0), (3, 0)):
        for dtype in ("<f4", ">f4", "<f8", ">f8"):
            seeds[f"{dtype[1:]}{'le' if dtype[0] == '<' else 'be'}-v{version[0]}"] = npy_bytes(
                values.astype(dtype), version)
    seeds["fortran"] = npy_bytes(np.asfortranarray(values.astype("<f4")))
    seeds["int16"] = npy_bytes(np.arange(6, dtype=">i2").reshape(3, 2))
    seeds["bool"] = npy_bytes(np.array([[True, False, True]]))
    seeds["float16"] = npy_bytes(values.astype("<f2"))
    seeds["complex"] = npy_bytes(values.astype("<c8"))
    seeds["text"] = npy_bytes(np.array(["ab", "c"], dtype="<U2"))
    seeds["empty"] = npy_bytes(np.zeros((1, 0), "<f4"))
    return seeds


def transcript_seeds():
    seeds = {
        "plain": npy_bytes(np.array("one two")),
        "chars-be": npy_bytes(np.array(list("nine"), dtype=">U1")),
        "plain-v3": npy_bytes(np.array(["it's", " 42"]), (3, 0)),
    }
    # np.save's object arrays under every protocol: shared strings (the elements 'b' and '|' are NumPy's own
    # strings of the pickle, fetched from its memo), other shapes, NumPy 1's name of the reconstructor.
    shared = np.array(list("a b|ab") + ["\u00e9t\u00e9"], dtype=object)
    for protocol in range(6):
        seeds[f"object-p{protocol}"] = pickled_npy(shared, protocol)
    seeds["object-0d"] = pickled_npy(np.array("six", dtype=object), 3)
    seeds["object-empty-p0"] = pickled_npy(np.empty(0, dtype=object), 0)
    seeds["object-2d-v2"] = pickled_npy(np.array([["a", "b"], ["c", "d"]], dtype=object), 3, (2, 0))
    seeds["object-fortran-p4"] = pickled_npy(np.asfortranarray(np.array([["a", "b"], ["c", "d"]], dtype=object)), 4)
    seeds["object-numpy1-p2"] = pickled_npy(np.array(["one"], dtype=object), 2).replace(
        b"numpy._core.multiarray", b"numpy.core.multiarray")
    return seeds


def checkpoint_seeds():
    import torch

    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import velmora_fuzz as targets

    trainer, _ = targets._trainer()
    trainer.save_checkpoint("seed.pth")
    record = torch.load(trainer.checkpoint_dir / "seed.pth", weights_only=True)
    seeds = {"record": (trainer.checkpoint_dir / "seed.pth").read_bytes()}
    for name, value, zipped in [("legacy", record, False), ("state-only", {"epoch": 3, "best_metric": 0.5,
                                "training_history": [{"epoch": 0}]}, True), ("list", [1, "a"], True)]:
        f = io.BytesIO()
        torch.save(value, f, _use_new_zipfile_serialization=zipped)
        seeds[name] = f.getvalue()
    return seeds


SEEDS = {"npy": npy_seeds, "transcript": transcript_seeds, "checkpoint": checkpoint_seeds}

if __name__ == "__main__":
    target, directory = sys.argv[1:]
    os.makedirs(directory, exist_ok=True)
    for name, data in SEEDS[target]().items():
        with open(os.path.join(directory, name), "wb") as f:
            f.write(data)
