"""Beam search of SequenceGenerator against the same algorithm written in Python with PyTorch.

Beam width 10, batch 16, vocabulary 1,000, 100 steps; the scorer returns precomputed logits, so
the figure is the search's own cost. The reference has the same batching over batch x beam and
the same finished-hypothesis bookkeeping (one host read of the step's choices per step)."""
import torch

from common import compare
from velmora.decoding.token_search import SequenceGenerator

BATCH, BEAM, VOCAB, STEPS = 16, 10, 1000, 100
NEG_INF = float("-inf")


class Tokenizer:
    pad_id, sos_id, eos_id, num_classes = 0, 1, 2, VOCAB


def reference_beam(gen, x, beam_width, temperature=1.0, repeat_penalty=1.0):
    B, L = x.shape
    W = beam_width
    tok = gen.tokenizer
    V, eos, pad = tok.num_classes, tok.eos_id, getattr(tok, "pad_id", 0)
    seqs = x.unsqueeze(1).repeat(1, W, 1)
    scores = torch.full((B, W), NEG_INF, device=x.device)
    scores[:, 0] = 0.0
    finished = [[] for _ in range(B)]
    host_scores = scores.tolist()
    for _ in range(gen.max_length - L):
        logits = gen.score_fn(seqs.reshape(B * W, -1)).view(B, W, V)
        logits = gen._apply_repeat_penalty(logits, seqs, repeat_penalty)
        logits = logits / temperature
        total = scores.unsqueeze(-1) + torch.log_softmax(logits, dim=-1)
        total = total.masked_fill((scores == NEG_INF).unsqueeze(-1), NEG_INF)
        top, idx = torch.topk(total.view(B, W * V), W, dim=-1)
        beam, token = idx // V, idx % V
        parents = torch.gather(seqs, 1, beam.unsqueeze(-1).repeat(1, 1, seqs.size(2)))
        seqs = torch.cat([parents, token.unsqueeze(-1)], dim=-1)
        is_eos = token == eos
        scores = top.masked_fill(is_eos, NEG_INF)
        host_tokens, host_top = token.tolist(), top.tolist()
        host_scores = [[NEG_INF if t == eos else s for s, t in zip(*row)] for row in zip(host_top, host_tokens)]
        for b in range(B):
            row = finished[b]
            for w in range(W):
                if host_tokens[b][w] == eos:
                    row.append((seqs[b, w].clone(), host_top[b][w]))
            if len(row) > W:
                finished[b] = sorted(row, key=lambda p: p[1], reverse=True)[:W]
        if all(max(host_scores[b]) == NEG_INF and len(finished[b]) >= W for b in range(B)):
            break
    out = torch.zeros(B, W, gen.max_length, dtype=x.dtype, device=x.device)
    out_scores = torch.full((B, W), NEG_INF, device=x.device)
    for b in range(B):
        candidates = finished[b] + [(seqs[b, w], host_scores[b][w]) for w in range(W) if host_scores[b][w] != NEG_INF]
        for w, (seq, score) in enumerate(sorted(candidates, key=lambda p: p[1], reverse=True)[:W]):
            out_scores[b, w] = score
            out[b, w, : seq.numel()] = seq
            out[b, w, seq.numel():] = pad
    return out, out_scores


def main():
    torch.set_num_threads(1)
    g = torch.Generator().manual_seed(0)
    logits = torch.randn(STEPS, BATCH * BEAM, VOCAB, generator=g)
    logits[..., Tokenizer.eos_id] += 3.0  # some hypotheses finish along the way
    x = torch.randint(3, VOCAB, (BATCH, 1), generator=g)

    def scorer(tokens):
        return logits[tokens.size(1) - 1]

    gen = SequenceGenerator(scorer, Tokenizer(), x.size(1) + STEPS)
    for temperature in (1.0, 0.7):
        ours = gen.generate_beam(x, BEAM, temperature)
        ref = reference_beam(gen, x, BEAM, temperature)
        assert torch.equal(ours[0], ref[0]) and torch.equal(ours[1], ref[1]), "results differ"
        compare(
            f"beam search W={BEAM} B={BATCH} V={VOCAB} {STEPS} steps, temperature {temperature}",
            lambda: gen.generate_beam(x, BEAM, temperature),
            lambda: reference_beam(gen, x, BEAM, temperature),
            repeat=7,
            limit=0.9,
        )
