"""Make the installed torchaudio usable with a CPU-only PyTorch.

The x86_64 torchaudio wheels link PyTorch's CUDA libraries, which a CPU build of
PyTorch does not ship, so `import torchaudio` fails while loading them. torchaudio
runs without its compiled libraries when they are absent (its transforms used
here, FrequencyMasking and TimeMasking, are written with PyTorch operations), so
the libraries that cannot load are removed.
"""
import ctypes
import pathlib
import sys

import torch  # noqa: F401  (loads libtorch so that a loadable library resolves)
import importlib.util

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

import torchaudio.transforms as T  # noqa: E402

x = torch.ones(2, 1, 8, 8)
T.FrequencyMasking(2, iid_masks=True)(x)
T.TimeMasking(2, iid_masks=True)(x)
