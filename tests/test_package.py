"""What the package initialisers and the torchaudio import say when something is missing."""
import email
import json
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
    # The given directories come first; a PYTHONPATH already set (the sanitizer build's) stays after them.
    paths = [*map(str, pythonpath), *filter(None, [os.environ.get("PYTHONPATH")])]
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(paths)}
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


# What importing torchaudio raises -> whether the modules that need it name the fix-up instead.
TORCHAUDIO_ERRORS = {
    "OSError": ("OSError", "libtorchaudio.so: cannot open shared object file", True),
    "ImportError": ("ImportError", "libtorchaudio.so: cannot open shared object file", False),
    "RuntimeError": ("RuntimeError", "CUDA driver initialization failed", False),
    "ValueError": ("ValueError", "bad value in torchaudio", False),
    "torchaudio's own type": ("Broken", "torchaudio broke", False),
}


def test_only_an_os_error_of_torchaudio_names_the_fix_up(tmp_path):
    """Each case in its own interpreter (run side by side), importing both modules that need
    torchaudio from a fake torchaudio package whose import raises."""
    processes = {}
    for case, (kind, message, _) in TORCHAUDIO_ERRORS.items():
        fake = tmp_path / str(len(processes)) / "torchaudio"
        fake.mkdir(parents=True)
        (fake / "__init__.py").write_text(textwrap.dedent(f"""
            import builtins
            class Broken(Exception):
                pass
            inner = KeyError("inner")
            error = {kind}({message!r})
            builtins.torchaudio_error = (error, inner)
            raise error from inner
            """))
        code = textwrap.dedent("""
            import builtins, importlib, json, traceback
            seen = []
            for module in ["velmora.data.speech_corpus", "velmora.trainers.recognition_training"]:
                try:
                    importlib.import_module(module)
                except Exception as err:
                    raised, inner = builtins.torchaudio_error
                    where = "".join(traceback.format_tb(raised.__traceback__))
                    seen.append({"type": type(err).__name__, "message": str(err), "same": err is raised,
                                 "cause": repr(err.__cause__), "cause is raised": err.__cause__ is raised,
                                 "inner kept": raised.__cause__ is inner, "raised in torchaudio": "torchaudio" in where})
            print(json.dumps(seen))
            """)
        # the sanitizer build's package tree, where set, ahead of the sources
        modules = [*filter(None, [os.environ.get("VELMORA_SANITIZED")]), SRC]
        env = {**os.environ, "PYTHONPATH": os.pathsep.join(map(str, [fake.parent, *modules]))}
        processes[case] = subprocess.Popen([sys.executable, "-c", code], env=env, stdout=subprocess.PIPE,
                                           stderr=subprocess.PIPE, text=True)
    for case, process in processes.items():
        out, err = process.communicate(timeout=120)
        assert process.returncode == 0, err
        kind, message, names_fix_up = TORCHAUDIO_ERRORS[case]
        seen = json.loads(out)
        assert len(seen) == 2, case
        for outcome in seen:
            assert outcome["inner kept"] and outcome["raised in torchaudio"], (case, outcome)
            if names_fix_up:
                assert outcome["type"] == "OSError" and not outcome["same"], outcome
                assert outcome["message"].startswith(
                    "velmora needs torchaudio, whose compiled libraries cannot be loaded here")
                assert "run `python -m velmora.torchaudio_cpu` once with this interpreter" in outcome["message"]
                assert outcome["cause is raised"] and outcome["cause"] == f"{kind}({message!r})"
            else:  # any other failure passes as it is: the very object, its message and its cause
                assert outcome["same"] and (outcome["type"], outcome["message"]) == (kind, message), outcome
                assert outcome["cause"] == "KeyError('inner')"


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


def test_fuzzing_without_the_libfuzzer_archive_stops_and_installs_nothing(tmp_path):
    make = shutil.which("make")
    if make is None:
        pytest.skip("no make")
    # Every program that could change the system records its call and fails.
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    calls = tmp_path / "calls"
    for name in ["apt-get", "apt", "sudo", "dpkg"]:
        (bin_dir / name).write_text(f'#!/bin/sh\necho "{name} $*" >> {calls}\nexit 1\n')
        (bin_dir / name).chmod(0o755)
    work = tmp_path / "checkout"
    work.mkdir()
    shutil.copy(ROOT / "Makefile", work)
    shutil.copy(ROOT / "constraints.txt", work)
    env = {**os.environ, "PATH": f"{bin_dir}{os.pathsep}{os.environ['PATH']}"}
    # The archive's look-up, pointed at a directory that holds none.
    nowhere = f"LIBFUZZER_A=$$(ls {tmp_path}/llvm-*/libclang_rt.fuzzer_no_main-*.a 2>/dev/null | tail -n 1)"
    result = subprocess.run([make, "-C", str(work), "build-sanitize/libfuzzer.so", nowhere], env=env,
                            capture_output=True, text=True, timeout=120)
    assert not calls.exists(), calls.read_text()
    assert result.returncode != 0
    assert "libclang_rt.fuzzer_no_main-" in result.stderr and "is missing" in result.stderr
    assert "libclang-rt-dev" in result.stderr and "libclang-rt-NN-dev" in result.stderr
    assert "    sudo apt-get install --no-install-recommends libclang-rt-dev\n" in result.stderr
    assert not (work / "build-sanitize").exists()  # stopped before anything was built
