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
    targets.CHECKS[target](path.read_bytes())

