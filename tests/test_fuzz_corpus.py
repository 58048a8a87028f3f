"""The inputs the fuzzers kept (tests/fuzz_corpus/<target>/, see `make fuzz-merge`), replayed through the
fuzz targets' checks: each file is read as the library reads it and ends in a result that agrees with
NumPy's reader or in an ordinary exception."""
import pathlib
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "fuzz"))
import velmora_fuzz as targets  # noqa: E402

CORPUS = ROOT / "tests" / "fuzz_corpus"
CASES = [(target, path) for target in targets.TARGETS for path in sorted((CORPUS / target).glob("*"))]


def test_every_target_has_a_corpus():
    assert {target for target, _ in CASES} == set(targets.TARGETS)


@pytest.mark.filterwarnings("ignore::UserWarning")  # np.load and torch.load on odd headers and pickles
@pytest.mark.parametrize("target, path", CASES, ids=[f"{t}-{p.name[:12]}" for t, p in CASES])
def test_replay(target, path):
    try:
        targets.CHECKS[target](path.read_bytes())
    except targets.KnownFault as e:
        pytest.xfail(f"reported: {e}")


def npy(header, data):
    header = header.ljust(117) + b"\n"
    return b"\x93NUMPY\x01\x00" + len(header).to_bytes(2, "little") + header + data


def frame_past_the_end():
    """An object array whose pickle opens with a frame of 2**62 bytes."""
    return npy(b"{'descr': '|O', 'fortran_order': False, 'shape': (1,), }", b"\x80\x05\x95" + (2**62).to_bytes(8, "little"))


def text_past_unicode():
    """A text of 7 characters, the second 0x0400006E, as the fuzzer found it."""
    codes = [0x6F, 0x0400006E, 0x65, 0x20, 0x74, 0x77, 0x6F]
    return npy(b"{'descr': '<U7', 'fortran_order': False, 'shape': (), }", b"".join(c.to_bytes(4, "little") for c in codes))


# Faults of the transcript loader that the fuzzers found; reported, to be mended by its redesign.
@pytest.mark.xfail(raises=targets.KnownFault, strict=False, reason="transcript loader: reported, not yet mended")
@pytest.mark.parametrize("make", [frame_past_the_end, text_past_unicode])
def test_known_transcript_faults(make):
    targets.check_transcript(make())
