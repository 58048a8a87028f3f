import os

# Tests never reach the network and never open windows.
os.environ["WANDB_MODE"] = "disabled"
os.environ["MPLBACKEND"] = "Agg"
os.environ.setdefault("WANDB_SILENT", "true")
