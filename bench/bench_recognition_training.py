"""The speech trainer's training epoch and recognition against the same loops
written in Python, on a tiny model where the per-batch and per-step overhead shows."""
import contextlib
import io
import os
import tempfile

import numpy as np
import torch
from torch.utils.data import DataLoader
from tqdm import tqdm

from common import compare
from velmora.data.speech_corpus import ASRDataset
from velmora.data.tokenizer import Q7Tokenizer
from velmora.decoding.token_search import SequenceGenerator
from velmora.model import EncoderDecoderTransformer
from velmora.trainers.recognition_training import ASRTrainer

NUM_FEATS = 16


def write_corpus(root, count=32):
    rng = np.random.default_rng(0)
    words = ["the", "cat", "sat", "on", "a", "mat", "dog", "ran"]
    for partition in ("train-clean-100", "dev-clean"):
        os.makedirs(os.path.join(root, partition, "fbank"))
        os.makedirs(os.path.join(root, partition, "text"))
        for i in range(count):
            text = " ".join(rng.choice(words, 2))
            frames = int(rng.integers(30, 60))
            np.save(os.path.join(root, partition, "fbank", f"{i:03d}.npy"),
                    rng.normal(size=(NUM_FEATS, frames)).astype(np.float32))
            np.save(os.path.join(root, partition, "text", f"{i:03d}.npy"), np.array(list(text)))


def reference_epoch(trainer, dataloader):
    """The training epoch, written in Python."""
    model, device = trainer.model, trainer.device
    model.train()
    bar = tqdm(total=len(dataloader), dynamic_ncols=True, leave=False, position=0, desc="[Training ASR]")
    running_ce = running_ctc = running_joint = 0.0
    total_tokens = 0
    running_att = None
    trainer.optimizer.zero_grad()
    steps = trainer.config["training"]["gradient_accumulation_steps"]
    for i, batch in enumerate(dataloader):
        feats, shifted, golden, feat_lengths, lengths = [x.to(device) if x is not None else None for x in batch]
        with torch.autocast(device_type=device, dtype=torch.float16, enabled=device != "cpu"):
            seq_out, running_att, ctc_inputs = model(feats, shifted, feat_lengths, lengths)
            ce_loss = trainer.ce_criterion(seq_out.view(-1, seq_out.size(-1)), golden.view(-1))
            ctc_loss = trainer.ctc_criterion(ctc_inputs["log_probs"].float(), golden, ctc_inputs["lengths"], lengths)
            loss = ce_loss + trainer.ctc_weight * ctc_loss
        batch_tokens = lengths.sum().item()
        total_tokens += batch_tokens
        running_ce += ce_loss.item() * batch_tokens
        running_ctc += ctc_loss.item() * batch_tokens
        running_joint += loss.item() * batch_tokens
        loss = loss / steps
        trainer.scaler.scale(loss).backward()
        if (i + 1) % steps == 0:
            trainer.scaler.step(trainer.optimizer)
            trainer.scheduler.step()
            trainer.scaler.update()
            trainer.optimizer.zero_grad()
        perplexity = torch.exp(torch.tensor(running_ce / total_tokens))
        bar.set_postfix(ce_loss=f"{running_ce / total_tokens:.4f}", ctc_loss=f"{running_ctc / total_tokens:.4f}",
                        joint_loss=f"{running_joint / total_tokens:.4f}", perplexity=f"{perplexity:.4f}",
                        acc_step=f"{i % steps + 1}/{steps}")
        bar.update()
        torch.cuda.empty_cache()
    bar.close()
    return running_ce / total_tokens, running_att


def reference_recognize(trainer, dataloader, beam_width, max_length):
    """Recognition, written in Python: the scorer repeats the encoder output at every step."""
    model, tok = trainer.model, trainer.tokenizer
    generator = SequenceGenerator(score_fn=None, tokenizer=tok, max_length=max_length, device=trainer.device)
    model.eval()
    bar = tqdm(total=len(dataloader), dynamic_ncols=True, leave=False, position=0, desc="[Recognizing ASR] : None")
    results = []
    with torch.inference_mode():
        for feats, _, golden, lengths, _ in dataloader:
            enc, mask, _, _ = model.encode(feats, lengths)

            def score(x, enc=enc, mask=mask):
                k = x.size(0) // enc.size(0)
                if k > 1:
                    return model.score(x, enc.repeat_interleave(k, dim=0), mask.repeat_interleave(k, dim=0))
                return model.score(x, enc, mask)

            generator.score_fn = score
            prompts = torch.full((feats.size(0), 1), tok.sos_id, dtype=torch.long)
            if beam_width > 1:
                seqs, scores = generator.generate_beam(prompts, beam_width=beam_width)
                seqs, scores = seqs[:, 0], scores[:, 0]
            else:
                seqs, scores = generator.generate_greedy(prompts)
            torch.cuda.empty_cache()
            preds = generator.post_process_sequence(seqs, tok)
            targets = generator.post_process_sequence(golden, tok)
            for j, (p, t) in enumerate(zip(preds, targets)):
                results.append({"target": tok.decode(t.tolist(), skip_special_tokens=True),
                                "generated": tok.decode(p.tolist(), skip_special_tokens=True),
                                "score": scores[j].item()})
            bar.update()
        bar.close()
    return results


def main():
    torch.set_num_threads(1)
    with contextlib.redirect_stderr(io.StringIO()):  # the trainers' progress bars
        _main()


def _main():
    with tempfile.TemporaryDirectory() as root, contextlib.redirect_stdout(io.StringIO()):
        write_corpus(root)
        config = {"data": {"root": root, "norm": "global_mvn", "num_feats": NUM_FEATS, "specaug": False,
                           "batch_size": 4, "NUM_WORKERS": 0,
                           "specaug_conf": {"apply_freq_mask": False, "freq_mask_width_range": 2, "num_freq_mask": 1,
                                            "apply_time_mask": False, "time_mask_width_range": 2,
                                            "num_time_mask": 1}},
                "training": {"gradient_accumulation_steps": 2}, "loss": {"label_smoothing": 0.1, "ctc_weight": 0.3}}
        config_file = os.path.join(root, "config.yaml")
        open(config_file, "w").close()
        tok = Q7Tokenizer()
        train = ASRDataset("train-clean-100", config["data"], tok, True)
        dev = ASRDataset("dev-clean", config["data"], tok, False, (train.global_mean, train.global_std))
        train_loader = DataLoader(train, batch_size=4, collate_fn=train.collate_fn)
        dev_loader = DataLoader(dev, batch_size=8, collate_fn=dev.collate_fn)
        torch.manual_seed(0)
        model = EncoderDecoderTransformer(
            input_dim=NUM_FEATS, time_reduction=2, reduction_method="conv", num_encoder_blocks=1, num_encoder_heads=2,
            d_ff_encoder=32, num_decoder_blocks=1, num_decoder_heads=2, d_ff_decoder=32, d_model=16, dropout=0.0,
            max_len=512, num_classes=tok.num_classes)
        cwd = os.getcwd()
        os.chdir(root)
        try:
            trainer = ASRTrainer(model, tok, config, "bench", config_file, "cpu")
        finally:
            os.chdir(cwd)
        trainer.optimizer = torch.optim.SGD(model.parameters(), lr=0.0)
        trainer.scheduler = torch.optim.lr_scheduler.LambdaLR(trainer.optimizer, lambda s: 1.0)

    compare("training epoch (8 batches of 4)", lambda: trainer._train_epoch(train_loader),
            lambda: reference_epoch(trainer, train_loader), limit=1.05)
    for beam_width in (1, 4):
        config = {"num_batches": None, "beam_width": beam_width, "lm_model": None}
        ours = trainer.recognize(dev_loader, config, max_length=20)
        assert [r["generated"] for r in ours] == [r["generated"] for r in reference_recognize(
            trainer, dev_loader, beam_width, 20)]
        compare(f"recognition, beam width {beam_width} (4 batches of 8)",
                lambda: trainer.recognize(dev_loader, config, max_length=20),
                lambda: reference_recognize(trainer, dev_loader, beam_width, 20), limit=1.05)


if __name__ == "__main__":
    main()
