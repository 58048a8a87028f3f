"""The trainer base's per-epoch helpers against the same steps written in Python:
the metric report, saving a checkpoint (ours writes a new file beside the target, reads
it back with weights-only loading and renames it) and loading one."""
import contextlib
import copy
import io
import os
import pathlib
import tempfile

import torch

from common import compare
from velmora.model import DecoderOnlyTransformer
from velmora.trainers.training_core import BaseTrainer


class Trainer(BaseTrainer):
    def _train_epoch(self, dataloader):
        pass

    def _validate_epoch(self, dataloader):
        pass

    def train(self, train_dataloader, val_dataloader):
        pass

    def evaluate(self, dataloader):
        pass


def reference_log(trainer, metrics, step):
    lr = trainer.optimizer.param_groups[0]["lr"]
    trainer.training_history.append({"epoch": step, **metrics, "lr": lr})
    print(f"\n📊 Metrics (Epoch {step}):")
    splits = sorted(metrics)
    for i, split in enumerate(splits):
        last = i == len(splits) - 1
        print(f"{'└──' if last else '├──'} {split.upper()}:")
        items = sorted(metrics[split].items())
        for j, (name, value) in enumerate(items):
            branch = "└──" if j == len(items) - 1 else "├──"
            print(f"{'    ' if last else '│   '}{branch} {name}: {value:.4f}")
    print("└── TRAINING:")
    print(f"    └── learning_rate: {lr:.6f}")


def record(trainer):
    return {
        "epoch": trainer.current_epoch, "model_state_dict": trainer.model.state_dict(),
        "optimizer_state_dict": trainer.optimizer.state_dict(), "scheduler_state_dict": None,
        "scaler_state_dict": trainer.scaler.state_dict(), "best_metric": trainer.best_metric,
        "training_history": trainer.training_history, "config": trainer.config,
    }


def reference_save(trainer, path):
    """The same steps as save_checkpoint: write a new file of its own beside the target, read it back
    with weights-only loading (its tensors mapped, not read), then move it over."""
    partial = path.with_name(f".{path.name}.{os.urandom(8).hex()}.partial")
    with open(partial, "x+b") as f:
        torch.save(record(trainer), f)
    torch.load(partial, map_location="cpu", mmap=True, weights_only=True)
    os.replace(partial, path)


def reference_load(trainer, path, keep_as_was=False):
    """Loads a record; with keep_as_was, as load_checkpoint does: each component's
    attributes, and the model's and scaler's state, are copied first, to be put back
    should its load fail."""
    checkpoint = torch.load(path, map_location=trainer.device, weights_only=True)
    for name, with_state in (("model", True), ("optimizer", False), ("scaler", True)):
        component, state = getattr(trainer, name), checkpoint[f"{name}_state_dict"]
        if keep_as_was:
            attributes = dict(vars(component))
            before = copy.deepcopy(component.state_dict()) if with_state else None
            try:
                component.load_state_dict(state)
            except Exception:
                vars(component).clear()
                vars(component).update(attributes)
                if before is not None:
                    component.load_state_dict(before)
                raise
        else:
            component.load_state_dict(state)
    trainer.current_epoch = checkpoint["epoch"]
    trainer.best_metric = checkpoint["best_metric"]
    trainer.training_history = checkpoint["training_history"]
    print(f"Checkpoint loaded from epoch {checkpoint['epoch']}")
    print("Successfully loaded: model, optimizer, scaler, training_state")


def main():
    torch.set_num_threads(1)
    sink = io.StringIO()
    with tempfile.TemporaryDirectory() as root:
        os.chdir(root)
        with open("train.yaml", "w") as f:
            f.write("training: {}\n")
        with contextlib.redirect_stdout(sink):
            trainer = Trainer(DecoderOnlyTransformer(4, 256, 4, 1024, 0.1, 64, 500), None,
                              {"training": {}, "data": {"batch_size": 1}}, "bench", "train.yaml", "cpu")
        trainer.optimizer = torch.optim.AdamW(trainer.model.parameters(), lr=1e-3)
        metrics = {"train": {"loss": 1.0, "ppl": 2.7, "char_ppl": 1.4},
                   "val": {"loss": 1.1, "ppl": 3.0, "char_ppl": 1.5, "wer": 0.2, "cer": 0.1}}

        def ours_log():
            with contextlib.redirect_stdout(sink):
                trainer._log_metrics(metrics, 1)
            trainer.training_history.clear()

        def reference_log_():
            with contextlib.redirect_stdout(sink):
                reference_log(trainer, metrics, 1)
            trainer.training_history.clear()

        # The extra 20-26% this once showed was the report's text: every line built a tuple
        # and a str per literal to join them, and the tuples brought on garbage collection.
        # Lines are now assembled as UTF-8 and decoded once; under callgrind a call now runs
        # as many instructions as this reference (903.7k against 906.8k, redirection and all),
        # though it reads the learning rate twice. Timed, this 10-microsecond call still comes
        # out at 1.02-1.19 from one process to the next on this machine, at equal instructions.
        compare("_log_metrics, 2 splits x 4 metrics", ours_log, reference_log_, repeat=201, warmup=20, limit=1.25)

        # A run's history as a 100-epoch run saves it: save_checkpoint converts what the record
        # holds for weights-only loading (0.10-0.13 ms for this history, each object once, against
        # 20-40 ms for the write), and both sides pickle it and read it back.
        trainer.training_history = [{"epoch": e, **{k: dict(v) for k, v in metrics.items()}, "lr": 1e-3}
                                    for e in range(100)]
        path = trainer.checkpoint_dir / "plain.pth"
        # Against the same steps in Python: the glue around torch.save and the read back, the
        # conversion included. 31 pairs: with other jobs on the machine and another process writing
        # to the disk, runs of 15 pairs gave 0.95-1.13, runs of 31 pairs 0.95-1.04 (before the read
        # back), 0.98-1.035 in 12 runs with it.
        compare("save_checkpoint, 3.4M parameters, vs the same write, read-back and rename in Python",
                lambda: trainer.save_checkpoint("ours.pth"), lambda: reference_save(trainer, path), repeat=31,
                limit=1.05)
        # Against torch.save over the old file: what the safe save costs, measured in memory
        # (tmpfs), where the disk is not the variable: writing a new file, reading it back and
        # renaming it over the old one. The write and rename alone measured here 0.92-1.11 in 21
        # runs of 15 pairs, 0.98-1.07 in 11 runs of 31 pairs (limit 1.10). The read back (torch.load
        # with mmap=True and weights_only=True of this record, 31 timings beside 31 torch.saves in
        # /dev/shm, 11 runs, busy machine and quiet) costs 0.23-0.53 of a torch.save, 5.4-14 ms: most
        # of it is the weights-only unpickler, written in Python (the same file loads in 1.7 ms
        # through the C unpickler), not the tensor bytes, which are mapped. The limit adds that
        # share (0.55) to the write-and-rename limit, and 0.10 for the spread of a ratio of two
        # timings. With the read back: 1.46-1.62 in 12 runs.
        on_disk = trainer.checkpoint_dir
        with tempfile.TemporaryDirectory(dir="/dev/shm" if os.path.isdir("/dev/shm") else None) as shm:
            trainer.checkpoint_dir = pathlib.Path(shm)
            in_memory = trainer.checkpoint_dir / "plain.pth"
            compare("save_checkpoint, 3.4M parameters, vs torch.save over the old file, in tmpfs",
                    lambda: trainer.save_checkpoint("ours.pth"), lambda: torch.save(record(trainer), in_memory),
                    repeat=31, limit=1.75)
        trainer.checkpoint_dir = on_disk
        # The same on disk (ext4), for information: it adds the file system's work for a new file
        # renamed over the old one (a new inode, the rename, freeing the old file's blocks, and
        # writeback started at the rename), which moves with the disk and what else writes to it.
        # Measured here: 1.04-1.12 with only other jobs' usual writes, 0.96-1.22 beside a
        # `dd oflag=direct` loop, 0.89-1.76 beside a buffered `dd conv=fdatasync` loop (0.89-1.23
        # in runs of 31 pairs), and 1.556 once in a full `make bench` on a fresh clone; with the read
        # back, 1.38-1.75 in 12 runs with only other jobs' writes. The Python write, read-back and
        # rename above costs the same; the limit only catches a save gone wrong.
        compare("save_checkpoint, 3.4M parameters, vs torch.save over the old file, on disk",
                lambda: trainer.save_checkpoint("ours.pth"), lambda: torch.save(record(trainer), path), repeat=31,
                limit=2.5)

        def ours_load():
            with contextlib.redirect_stdout(sink):
                trainer.load_checkpoint("ours.pth")

        def reference_load_(keep_as_was):
            def go():
                with contextlib.redirect_stdout(sink):
                    reference_load(trainer, path, keep_as_was)
            return go

        # Against the same steps in Python, the copies taken before each load included.
        compare("load_checkpoint, 3.4M parameters, vs the same steps in Python", ours_load, reference_load_(True),
                repeat=15, limit=1.05)
        # Against bare loads: what keeping a component as it was, should its load fail, costs.
        # It is the deep copy of the model's state (13.6 MB) taken before loading into it:
        # 6.5 ms on a quiet machine against 12-20 ms for a bare load, and more when other work
        # competes for memory bandwidth; measured here 1.3-1.75. Skipping the copy when the
        # record matches the model key by key (shape, dtype, device) would save it.
        compare("load_checkpoint, 3.4M parameters, vs bare loads", ours_load, reference_load_(False), repeat=15,
                limit=2.0)
        os.chdir("/")


if __name__ == "__main__":
    main()
