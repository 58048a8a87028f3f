"""Make the installed torchaudio usable with a CPU-only PyTorch:

    python -m velmora.torchaudio_cpu

The x86_64 torchaudio wheels link PyTorch's CUDA libraries, which a CPU build of
PyTorch does not ship, so `import torchaudio` fails while loading them. torchaudio
runs without its compiled libraries when they are absent (the transforms used
here, FrequencyMasking and TimeMasking, are written with PyTorch operations), so
the libraries that cannot load are removed. With a CUDA build of PyTorch they load
and are kept. Run it with the interpreter that imports velmora, after every
install or upgrade of torchaudio.
"""
import ctypes
import importlib.util
import pathlib
import sys


def main():
    import torch  # loads libtorch, so that a library that can load resolves

    spec = importlib.util.find_spec("torchaudio")
    if spec is None:
        sys.exit("torchaudio is not installed")
    lib = pathlib.Path(spec.origin).parent / "lib"
    for path in sorted(lib.glob("*.so")):
        try:
            ctypes.CDLL(str(path))
        except OSError as err:
            print(f"torchaudio: removing {path.name} ({err})")
            path.unlink()

    import torchaudio
    import torchaudio.transforms as T

    x = torch.ones(2, 1, 8, 8)
    T.FrequencyMasking(2, iid_masks=True)(x)
    T.TimeMasking(2, iid_masks=True)(x)
    print(f"torchaudio {torchaudio.__version__} works with torch {torch.__version__}")


if __name__ == "__main__":
    main()
