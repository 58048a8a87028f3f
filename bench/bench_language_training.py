"""LMTrainer's training and validation epochs against the same loops written in Python,
on a tiny model where the per-batch overhead of the loop shows."""
import contextlib
import copy
import functools
import io
import os
import tempfile

import torch
import yaml
from torch.nn.utils.rnn import pad_sequence
from tqdm import tqdm

import velmora.trainers.language_training as lt
from common import compare
from velmora.data.tokenizer import Q7Tokenizer
from velmora.model import DecoderOnlyTransformer

quiet_tqdm = functools.partial(tqdm, disable=True)


class Batches:
    def __init__(self, batches):
        self.batches, self.dataset = batches, self

    def get_avg_chars_per_token(self):
        return 1.0

    def __len__(self):
        return len(self.batches)

    def __iter__(self):
        return iter(self.batches)


def python_train_epoch(trainer, dataloader):
    trainer.model.train()
    bar = quiet_tqdm(total=len(dataloader), dynamic_ncols=True, leave=False, position=0, desc="[Training LM]")
    running, total = 0.0, 0
    trainer.optimizer.zero_grad()
    k = trainer.config["training"]["gradient_accumulation_steps"]
    for i, batch in enumerate(dataloader):
        shifted, golden, lengths = [x.to(trainer.device) for x in batch]
        with torch.autocast(device_type=trainer.device, dtype=torch.float16):
            raw_preds, attn = trainer.model(shifted, target_lengths=lengths)
            raw_loss = trainer.criterion(raw_preds.view(-1, raw_preds.size(-1)), golden.view(-1))
        tokens = lengths.sum().item()
        total += tokens
        running += raw_loss.item() * tokens
        trainer.scaler.scale(raw_loss / k).backward()
        if (i + 1) % k == 0:
            trainer.scaler.step(trainer.optimizer)
            trainer.scheduler.step()
            trainer.scaler.update()
            trainer.optimizer.zero_grad()
        avg = running / total
        bar.set_postfix(ce_loss_token=f"{avg:.4f}", perplexity_token=f"{torch.exp(torch.tensor(avg)):.4f}",
                        acc_step=f"{i % k + 1}/{k}")
        bar.update()
        del shifted, golden, lengths, raw_preds
        torch.cuda.empty_cache()
    bar.close()
    return running / total, attn


def python_validate_epoch(trainer, dataloader):
    trainer.model.eval()
    bar = quiet_tqdm(total=len(dataloader), dynamic_ncols=True, leave=False, position=0, desc="[Validating LM]")
    running, total = 0.0, 0
    for batch in dataloader:
        shifted, golden, lengths = [x.to(trainer.device) for x in batch]
        with torch.inference_mode():
            raw_preds, attn = trainer.model(shifted, target_lengths=lengths)
            loss = trainer.criterion(raw_preds.view(-1, raw_preds.size(-1)), golden.view(-1))
        tokens = lengths.sum().item()
        total += tokens
        running += loss.item() * tokens
        avg = running / total
        bar.set_postfix(ce_loss_token=f"{avg:.4f}", perplexity_token=f"{torch.exp(torch.tensor(avg)):.4f}")
        bar.update()
        del shifted, golden, lengths, raw_preds, loss
        torch.cuda.empty_cache()
    bar.close()
    return running / total, attn


def main():
    torch.set_num_threads(1)
    lt.tqdm = quiet_tqdm
    tok = Q7Tokenizer()
    g = torch.Generator().manual_seed(0)
    rows = [torch.randint(3, tok.num_classes, (int(n),), generator=g) for n in torch.randint(5, 24, (64,), generator=g)]
    batches = []
    for i in range(0, len(rows), 4):
        chunk = rows[i:i + 4]
        shifted = pad_sequence([torch.cat([torch.tensor([tok.sos_id]), r]) for r in chunk], batch_first=True)
        golden = pad_sequence([torch.cat([r, torch.tensor([tok.eos_id])]) for r in chunk], batch_first=True)
        batches.append((shifted, golden, torch.tensor([len(r) + 1 for r in chunk])))
    loader = Batches(batches)

    with tempfile.TemporaryDirectory() as root, contextlib.redirect_stdout(io.StringIO()):
        cwd = os.getcwd()
        os.chdir(root)
        try:
            config = {"training": {"gradient_accumulation_steps": 2}, "data": {"batch_size": 2}}
            with open("config.yaml", "w") as f:
                yaml.safe_dump(config, f)
            model = DecoderOnlyTransformer(1, 16, 2, 32, 0.0, 32, tok.num_classes)
            trainers = []
            for run in ("ours", "reference"):
                trainer = lt.LMTrainer(copy.deepcopy(model), tok, config, run, "config.yaml", "cpu")
                trainer.optimizer = torch.optim.SGD(trainer.model.parameters(), lr=1e-3)
                trainer.scheduler = torch.optim.lr_scheduler.LambdaLR(trainer.optimizer, lambda s: 1.0)
                trainers.append(trainer)
        finally:
            os.chdir(cwd)
    ours, ref = trainers
    compare("LMTrainer._train_epoch, 16 batches of 4, tiny model", lambda: ours._train_epoch(loader),
            lambda: python_train_epoch(ref, loader), repeat=15, limit=1.05)
    compare("LMTrainer._validate_epoch, 16 batches of 4, tiny model", lambda: ours._validate_epoch(loader),
            lambda: python_validate_epoch(ref, loader), repeat=15, limit=1.05)
