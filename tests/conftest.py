import os
import sys

# Tests never reach the network and never open windows.
os.environ["WANDB_MODE"] = "disabled"
os.environ["MPLBACKEND"] = "Agg"
os.environ.setdefault("WANDB_SILENT", "true")

# `make test-sanitize` runs the tests on the sanitized modules of this package tree, not on those in src/.
SANITIZED = os.environ.get("VELMORA_SANITIZED")
if SANITIZED:
    sys.path.insert(0, SANITIZED)
    # Imported now, before pytest puts tests/ (and its normal-build native_probe) first on the path.
    import native_probe  # noqa: F401
    import pellucor  # noqa: F401
    import velmora  # noqa: F401

import torch  # noqa: E402

# The tests use tiny models, for which thread start-up costs more than it saves.
torch.set_num_threads(int(os.environ.get("VELMORA_TEST_THREADS", "1")))


def pytest_collection_finish(session):
    if not SANITIZED:
        return
    import native_probe
    import velmora.data.speech_corpus  # noqa: F401
    built = [m for name, m in sys.modules.items() if name.startswith(("velmora.", "pellucor.", "native_probe"))
             and getattr(m, "__file__", "").endswith(".so")]
    others = [m.__file__ for m in built if not m.__file__.startswith(SANITIZED + os.sep)]
    assert native_probe in built and not others, f"modules loaded from outside {SANITIZED}: {others}"
