"""What the package initialisers and the torchaudio import say when something is missing."""
import email
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
SRC = ROOT / "src"


def run(code, pythonpath):
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(map(str, pythonpath))}
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_an_unbuilt_module_names_the_build_command(tmp_path):
    # a checkout whose C++ sources are there but were never built
    for package in ["velmora", "pellucor"]:
        (tmp_path / package).mkdir()
        shutil.copy(SRC / package / "__init__.py", tmp_path / package)
    (tmp_path / "velmora" / "model").mkdir()
    (tmp_path / "velmora" / "model" / "__init__.py").write_text("from .transformers import EncoderDecoderTransformer\n")
    (tmp_path / "velmora" / "model" / "transformers.cpp").write_text("")
    (tmp_path / "pellucor" / "nn").mkdir()
    (tmp_path / "pellucor" / "nn" / "__init__.py").write_text("")
    (tmp_path / "pellucor" / "nn" / "linear.cpp").write_text("")
    out = run("""
        import importlib
        for name in ["velmora.model.transformers", "velmora.model", "pellucor.nn.linear", "velmora.other"]:
            try:
                importlib.import_module(name)
            except ModuleNotFoundError as err:
                print(type(err).__name__, err.name, "|", err)
        """, [tmp_path])
    hint = "it is a C++ extension module that has not been built: run `make build` in the repository root"
    assert out.splitlines() == [
        f"ModuleNotFoundError velmora.model.transformers | No module named 'velmora.model.transformers': {hint}"
        " (or install the package with pip)"] * 2 + [
        f"ModuleNotFoundError pellucor.nn.linear | No module named 'pellucor.nn.linear': {hint}"
        " (or install the package with pip)",
        "ModuleNotFoundError velmora.other | No module named 'velmora.other'"]


@pytest.mark.parametrize("module, error", [
    ("velmora.data.speech_corpus", "OSError"),
    ("velmora.trainers.recognition_training", "OSError"),
    ("velmora.data.speech_corpus", "ImportError"),
])
def test_torchaudio_that_cannot_load_names_the_fix_up(tmp_path, module, error):
    fake = tmp_path / "torchaudio"
    fake.mkdir()
    (fake / "__init__.py").write_text(f"raise {error}('libtorchaudio.so: cannot open shared object file')\n")
    out = run(f"""
        try:
            import {module}
        except Exception as err:
            print(type(err).__name__, "|", err, "|", repr(err.__cause__))
        """, [tmp_path, SRC])
    kind, message, cause = out.strip().split(" | ")
    assert kind == error
    if error == "OSError":
        assert message.startswith("velmora needs torchaudio, whose compiled libraries cannot be loaded here")
        assert "run `python -m velmora.torchaudio_cpu` once with this interpreter" in message
        assert cause == "OSError('libtorchaudio.so: cannot open shared object file')"
    else:  # any other failure passes as it is
        assert (message, cause) == ("libtorchaudio.so: cannot open shared object file", "None")


def test_one_version_for_both_packages_and_the_build(tmp_path):
    import pellucor
    import velmora

    # What the build backend writes into a wheel's metadata, asked without building.
    code = "import sys; from scikit_build_core import build; print(build.prepare_metadata_for_build_wheel(sys.argv[1]))"
    result = subprocess.run([sys.executable, "-c", code, str(tmp_path)], cwd=ROOT, capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 0, result.stderr
    dist_info = result.stdout.strip().splitlines()[-1]
    metadata = email.message_from_string((tmp_path / dist_info / "METADATA").read_text())
    assert (metadata["Name"], metadata["Version"]) == ("velmora", "0.1.0")
    assert velmora.__version__ == pellucor.__version__ == metadata["Version"]
    assert dist_info == f"velmora-{velmora.__version__}.dist-info"
