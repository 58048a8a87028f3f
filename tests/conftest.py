import os

# Tests never reach the network and never open windows.
os.environ["WANDB_MODE"] = "disabled"
os.environ["MPLBACKEND"] = "Agg"
os.environ.setdefault("WANDB_SILENT", "true")

import torch  # noqa: E402

# The tests use tiny models, for which thread start-up costs more than it saves.
torch.set_num_threads(int(os.environ.get("VELMORA_TEST_THREADS", "1")))
