"""The native layer's .npy reader, against np.load, through the test-only module native_probe."""
import os
import struct
import threading
import time

import numpy as np
import pytest
from numpy.lib import format as npy_format

import native_probe as p

DTYPES = ["<f4", ">f4", "<f8", ">f8", "<f2", ">f2", "|b1", "|i1", "|u1", "<i2", ">u2", "<i4", ">i4", "<i8", ">u8",
          "<c8", ">c16"]
SHAPES = [(3, 5), (2, 3, 4), (7,), (), (0,), (4, 0), (0, 3, 2)]


def write(path, array, version):
    with open(path, "wb") as f:
        npy_format.write_array(f, array, version=version)


def write_raw(path, header, data=b"", version=(1, 0)):
    """A .npy file with the header text given as it is (padding included)."""
    text = header.encode("latin1")
    length = struct.pack("<H" if version[0] == 1 else "<I", len(text))
    with open(path, "wb") as f:
        f.write(b"\x93NUMPY" + bytes(version) + length + text + data)


def check_same(path):
    ours, reference = p.load_npy(str(path)), np.load(path)
    assert ours is not None, "the reader declined a plain file"
    assert ours.dtype == reference.dtype.newbyteorder("=") and ours.dtype.isnative
    assert ours.shape == reference.shape
    assert ours.flags.c_contiguous == reference.flags.c_contiguous
    assert ours.flags.f_contiguous == reference.flags.f_contiguous
    np.testing.assert_array_equal(ours, reference)


@pytest.mark.parametrize("version", [(1, 0), (2, 0), (3, 0)])
@pytest.mark.parametrize("dtype", DTYPES)
def test_reader_matches_np_load(tmp_path, dtype, version):
    rng = np.random.default_rng(0)
    for order in "CF":
        for shape in SHAPES:
            array = np.asarray((rng.normal(size=shape) * 50).astype(dtype), order=order)
            path = tmp_path / f"{order}{len(shape)}{shape and shape[0]}.npy"
            write(path, array, version)
            check_same(path)


def test_reader_edge_values_and_paths(tmp_path):
    # Special values survive the byte swap; a path-like and a bytes path are read too.
    values = np.array([[np.nan, np.inf, -np.inf], [-0.0, 1e-45, 3.4e38]], ">f4")
    path = tmp_path / "special.npy"
    np.save(path, values)
    for name in (path, str(path), bytes(path)):
        ours = p.load_npy(name)
        np.testing.assert_array_equal(ours, values.astype("<f4"))
        assert np.signbit(ours[1, 0])
    # Data past 1 kB, a header past it (whitespace padding) and trailing bytes after the data.
    big = np.arange(100_000, dtype=">i8").reshape(400, 250)
    write_raw(path, "{'descr': '>i8', 'fortran_order': False, 'shape': (400, 250), }" + " " * 3000 + "\n",
              big.tobytes() + b"extra", version=(2, 0))
    check_same(path)
    write_raw(path, '{"shape":(250,400),"fortran_order":True,"descr":"<f8"}\n',
              np.arange(100_000, dtype="<f8").tobytes())
    check_same(path)
    assert p.load_npy(path)[3, 2] == 2 * 250 + 3


@pytest.mark.parametrize("strings, dtype", [(["h", "i", " ", "a"], "<U1"), (["ab", "", "c"], ">U2"),
                                            (["x\x00y", "z"], "<U5"), ([], "<U1"), ("one", "<U3")])
def test_text_reader_joins_the_elements(tmp_path, strings, dtype):
    path = tmp_path / "text.npy"
    for version in ((1, 0), (3, 0)):
        write(path, np.array(strings, dtype=dtype), version)
        assert p.load_npy_text(str(path)) == "".join(np.load(path).tolist())


def test_text_reader_declines_what_it_does_not_join(tmp_path):
    path = tmp_path / "text.npy"
    for array in (np.array([["a", "b"]]), np.arange(3), np.array([b"ab"])):
        np.save(path, array)
        assert p.load_npy_text(str(path)) is None
    write_raw(path, "{'descr': '<U1', 'fortran_order': False, 'shape': (2,), }\n", struct.pack("<2I", 97, 0x110000))
    assert p.load_npy_text(str(path)) is None  # no such character
    write_raw(path, "{'descr': '>U1', 'fortran_order': False, 'shape': (2,), }\n", struct.pack(">2I", 97, 0x10FFFF))
    assert p.load_npy_text(str(path)) == "a\U0010ffff"  # the last character


MALFORMED = {
    "not a dict": "[1, 2]",
    "missing key": "{'descr': '<f4', 'shape': (2, 2)}",
    "extra key": "{'descr': '<f4', 'fortran_order': False, 'shape': (2, 2), 'x': 1}",
    "repeated key": "{'descr': '<f4', 'fortran_order': False, 'shape': (2, 2), 'descr': '<f4'}",
    "shape not a tuple": "{'descr': '<f4', 'fortran_order': False, 'shape': (4)}",
    "negative shape": "{'descr': '<f4', 'fortran_order': False, 'shape': (-2, 2)}",
    "bool in the shape": "{'descr': '<f4', 'fortran_order': False, 'shape': (True, 4)}",
    "order not a bool": "{'descr': '<f4', 'fortran_order': 0, 'shape': (2, 2)}",
    "unknown descr": "{'descr': '<x4', 'fortran_order': False, 'shape': (2, 2)}",
    "structured descr": "{'descr': [('a', '<f4')], 'fortran_order': False, 'shape': (2, 2)}",
    "object descr": "{'descr': '|O', 'fortran_order': False, 'shape': (2, 2)}",
    "long double": "{'descr': '<f16', 'fortran_order': False, 'shape': (1,)}",
    "unclosed": "{'descr': '<f4', 'fortran_order': False, 'shape': (2, 2)",
    "Python 2 longs": "{'descr': '<f4', 'fortran_order': False, 'shape': (2L, 2L)}",
    "call": "{'descr': '<f4', 'fortran_order': bool(0), 'shape': (2, 2)}",
    "too long": "{'descr': '<f4', 'fortran_order': False, 'shape': (2, 2)}" + " " * 10_000,
}


@pytest.mark.parametrize("name", MALFORMED)
def test_reader_leaves_other_headers_to_np_load(tmp_path, name):
    path = tmp_path / "bad.npy"
    write_raw(path, MALFORMED[name] + "\n", np.zeros(4, "<f4").tobytes())
    assert p.load_npy(str(path)) is None


# Blanks in the header: np.load parses it as Python source, where a line break followed by blanks is an
# indentation error. The reader takes blanks within the line only, and np.save's final line break.
BLANKS = {
    "np.save's padding": ("{'descr': '<f4', 'fortran_order': False, 'shape': (2, 2), }" + " " * 10 + "\n", True),
    "tabs": ("\t{'descr':\t'<f4', 'fortran_order': False, 'shape': (2,\t2)}\t\n", True),
    "carriage returns, then blanks": ("{'descr': '<f4', 'fortran_order': False, 'shape': (2, 2), } \r\r\r  \n", False),
    "a line break, then blanks": ("{'descr': '<f4', 'fortran_order': False, 'shape': (2, 2), }\n   \n", False),
    "a line break inside": ("{'descr': '<f4',\n 'fortran_order': False, 'shape': (2, 2), }\n", False),
}


@pytest.mark.parametrize("name", BLANKS)
def test_reader_takes_blanks_within_the_line(tmp_path, name):
    header, taken = BLANKS[name]
    path = tmp_path / "blanks.npy"
    write_raw(path, header, np.arange(4, dtype="<f4").tobytes())
    if taken:
        check_same(path)
    else:  # declined: np.load reads it or refuses it, as it does
        assert p.load_npy(str(path)) is None


# Headers at NumPy's limits: the reader takes a file exactly when np.load does.
AT_THE_LIMITS = {
    "text of 2**61 - 1 characters": ("<U2305843009213693951", (0,)),
    "text of 2**29 characters": ("<U536870912", (0,)),
    "text of 2**29 - 1 characters": ("<U536870911", (0,)),
    "no elements, sizes overflow": ("<U1", (0, 2**61)),
    "no elements, sizes just fit": ("<i1", (0, 2**63 - 1)),
    "65 dimensions": ("<i1", (1,) * 65),
}


@pytest.mark.parametrize("name", AT_THE_LIMITS)
def test_reader_takes_what_np_load_takes(tmp_path, name):
    descr, shape = AT_THE_LIMITS[name]
    path = tmp_path / "edge.npy"
    write_raw(path, f"{{'descr': '{descr}', 'fortran_order': False, 'shape': {shape}, }}\n", b"\0")
    try:
        expected = np.load(path)
    except ValueError:
        assert p.load_npy(str(path)) is None and p.load_npy_text(str(path)) is None
        return
    check_same(path)
    if expected.dtype.kind == "U":
        assert p.load_npy_text(str(path)) == "".join(expected.tolist())


def test_reader_opens_only_regular_files(tmp_path):
    # A file that cannot be opened raises what open() raises; anything but a regular file is refused,
    # a FIFO without a writer at once (a thread, so that a blocking open fails the test instead of hanging).
    path = tmp_path / "x.npy"
    for bad in (str(path), "a\x00b", 3.5):
        with pytest.raises(Exception) as expected:
            open(bad, "rb")
        with pytest.raises(type(expected.value)) as info:
            p.load_npy(bad)
        assert str(info.value) == str(expected.value)
    os.mkdir(path)
    fifo = tmp_path / "f.npy"
    os.mkfifo(fifo)
    outcomes = []

    def load(name):
        try:
            p.load_npy(name)
        except ValueError as e:
            outcomes.append(str(e))

    for name in (str(path), str(fifo), "/dev/null"):
        thread = threading.Thread(target=load, args=(name,), daemon=True)
        thread.start()
        thread.join(timeout=10)
        assert not thread.is_alive(), f"opening {name} blocked"
    assert outcomes == [f"NumPy file {str(name)!r} is not a regular file" for name in (path, fifo, "/dev/null")]


def test_reader_leaves_other_files_to_np_load(tmp_path):
    path = tmp_path / "x.npy"
    np.save(path, np.zeros((20, 30), "<f4"))
    data = path.read_bytes()
    for broken in (data[:-1], data[:60], data[:5], b"", b"\x93NUMPY\x01\x01" + data[8:], b"\x93NUMPY\x04\x00" + data[8:],
                   b"PK\x03\x04" + data[4:]):
        path.write_bytes(broken)
        assert p.load_npy(str(path)) is None
    write_raw(path, "{'descr': '<f4', 'fortran_order': False, 'shape': (50000000000,)}\n", b"\0" * 8)
    assert p.load_npy(str(path)) is None  # declared far beyond the file: declined before allocating
    write_raw(path, "{'descr': '<f8', 'fortran_order': False, 'shape': (4611686018427387904, 4)}\n")
    assert p.load_npy(str(path)) is None  # size overflow


# A file changed after the reader took its header and size, before it read the data: it gives the
# data as they were, or declines the file (np.load then reads what is there), with the GIL held.
def _shrink(path):
    os.truncate(path, 2000)


def _empty(path):
    os.truncate(path, 0)


def _grow(path):
    with open(path, "ab") as f:
        f.write(b"\1" * 5000)


def _replace(path):
    other = path.with_name("other.npy")
    np.save(other, -np.ones((40, 50)))
    os.replace(other, path)


def _rewrite_shorter(path):
    np.save(path, np.ones((10, 5)))


CHANGES = {"shrunk inside the data": (_shrink, None), "emptied": (_empty, None), "grown": (_grow, "same"),
           "replaced by another file": (_replace, "same"), "rewritten shorter": (_rewrite_shorter, None),
           "removed": (os.remove, "same")}


@pytest.mark.parametrize("change", CHANGES)
def test_a_file_changed_between_the_header_and_the_data(tmp_path, change):
    act, expected = CHANGES[change]
    path = tmp_path / "x.npy"
    array = np.arange(2000, dtype=">f8").reshape(40, 50)  # 16 kB: most of it is read after the header
    np.save(path, array)
    got = p.read_npy_after(str(path), lambda: act(path))
    assert got == (array.astype("=f8").tobytes() if expected == "same" else None)
    # A small file's data came with its header: what happens to the file later does not matter.
    small = np.arange(6, dtype="<i4")
    np.save(path, small)
    assert p.read_npy_after(str(path), lambda: _empty(path)) == small.tobytes()


def test_files_truncated_and_replaced_while_they_are_read(tmp_path):
    # A thread keeps changing the file while the reader loads it: every load gives an array of the
    # declared shape and type, or declines. A file rewritten in place can be read half-done (its
    # bytes mixed, zeros where the new ones are not yet in), by this reader as by np.load; a file
    # replaced by a rename is read whole. Bounded in time; the outcomes depend on the timing.
    path, spare = tmp_path / "x.npy", tmp_path / "spare.npy"
    arrays = [np.arange(100_000, dtype="<f8"), -np.arange(100_000, dtype="<f8")]
    files = []
    for array in arrays:
        np.save(spare, array)
        files.append(spare.read_bytes())
    path.write_bytes(files[0])
    stop = threading.Event()

    def churn():
        k = 0
        while not stop.is_set():
            os.truncate(path, 3000)
            with open(path, "r+b") as f:
                f.seek(3000)
                f.write(files[k % 2][3000:])
            k += 1
            spare.write_bytes(files[k % 2])
            os.replace(spare, path)

    outcomes = {"declined": 0, "read": 0}
    thread = threading.Thread(target=churn)
    thread.start()
    try:
        deadline = time.monotonic() + 1.0
        while time.monotonic() < deadline and sum(outcomes.values()) < 400:
            got = p.load_npy(str(path))
            if got is None:
                outcomes["declined"] += 1
            else:
                assert (got.shape, got.dtype) == (arrays[0].shape, arrays[0].dtype)
                outcomes["read"] += 1
    finally:
        stop.set()
        thread.join()
    assert sum(outcomes.values()) > 0


# The same for the bytes after the header (what the pickle of an object array is read from): as many as
# the file had when it was opened, fewer if it has shrunk since; the first kilobyte came with the header.
REST_CHANGES = {"shrunk inside the data": (_shrink, 2000), "emptied": (_empty, 1024), "grown": (_grow, None),
                "replaced by another file": (_replace, None), "rewritten shorter": (_rewrite_shorter, 1024),
                "removed": (os.remove, None)}


@pytest.mark.parametrize("change", REST_CHANGES)
def test_the_rest_of_a_file_changed_after_its_header(tmp_path, change):
    act, end = REST_CHANGES[change]
    path = tmp_path / "x.npy"
    np.save(path, np.arange(2000, dtype=">f8").reshape(40, 50))
    data = path.read_bytes()
    start = 10 + int.from_bytes(data[8:10], "little")
    got = p.npy_rest_after(str(path), lambda: act(path))
    assert got == data[start:end or len(data)]
