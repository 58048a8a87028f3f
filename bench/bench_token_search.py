"""Beam search of SequenceGenerator against the same algorithm written in Python with PyTorch.

Beam width 10, batch 16, vocabulary 1,000, 100 steps; the scorer returns precomputed logits, so
the figure is the search's own cost. The reference has the same batching over batch x beam and
the same finished-hypothesis bookkeeping (one host read of the step's choices per step)."""
import torch

from common import compare
from velmora.decoding.token_search import SequenceGenerator
from velmora.model import DecoderOnlyTransformer

BATCH, BEAM, VOCAB, STEPS = 16, 10, 1000, 100
NEG_INF = float("-inf")


class Tokenizer:
    pad_id, sos_id, eos_id, num_classes = 0, 1, 2, VOCAB


def reference_beam(gen, x, beam_width, temperature=1.0):
    """Beam search as a careful engineer writes it in Python: the step's arithmetic in place,
    one index_select per step for the surviving prefixes, and the finished hypotheses kept
    on plain lists as (score, chunk, row) references into the rows copied when they ended.
    It reads only the generator's scorer, tokenizer and length limit; no repetition penalty."""
    B, L = x.shape
    W = beam_width
    tok = gen.tokenizer
    V, eos, pad = tok.num_classes, tok.eos_id, getattr(tok, "pad_id", 0)
    n = B * W
    seqs = x.repeat_interleave(W, dim=0)  # row b * W + w: beam w of batch row b
    scores = torch.full((B, W), NEG_INF)
    scores[:, 0] = 0.0
    host = [0.0 if i % W == 0 else NEG_INF for i in range(n)]
    offsets = torch.arange(B).unsqueeze(1) * W
    finished = [[] for _ in range(B)]
    chunks = []  # (rows of the sequences that ended at one step, their length)
    for _ in range(gen.max_length - L):
        logits = gen.score_fn(seqs).view(B, W, V)
        if temperature != 1.0:
            logits = logits / temperature
        totals = torch.log_softmax(logits, dim=-1).add_(scores.unsqueeze(-1))
        dead = [i for i, s in enumerate(host) if s == NEG_INF]
        if dead:
            totals.view(n, V).index_fill_(0, torch.tensor(dead), NEG_INF)
        top, positions = totals.view(B, W * V).topk(W, dim=-1)
        tokens = positions % V
        parents = (positions // V + offsets).view(-1)
        seqs = torch.cat([seqs.index_select(0, parents), tokens.view(n, 1)], dim=1)
        host_top, host_tokens = top.view(-1).tolist(), tokens.view(-1).tolist()
        ended = [i for i, t in enumerate(host_tokens) if t == eos]
        if ended:
            chunks.append((seqs[ended], seqs.size(1)))
            top = top.masked_fill(tokens == eos, NEG_INF)
            for k, i in enumerate(ended):
                finished[i // W].append((host_top[i], len(chunks) - 1, k))
                host_top[i] = NEG_INF
            for b in {i // W for i in ended}:
                if len(finished[b]) > W:
                    finished[b] = sorted(finished[b], key=lambda h: h[0], reverse=True)[:W]
        scores, host = top, host_top
        if all(len(finished[b]) >= W and max(host[b * W:(b + 1) * W]) == NEG_INF for b in range(B)):
            break
    # The W best of the finished and the live hypotheses of every row, copied in one go.
    chunks.append((seqs, seqs.size(1)))
    live = len(chunks) - 1
    starts, stack, start = [], [], 0
    for rows, length in chunks:
        starts.append(start)
        start += rows.size(0)
        stack.append(torch.nn.functional.pad(rows, (0, gen.max_length - length), value=pad))
    picked, slots = [], []
    host_scores = [[NEG_INF] * W for _ in range(B)]
    for b in range(B):
        candidates = finished[b] + [(host[i], live, i) for i in range(b * W, (b + 1) * W) if host[i] != NEG_INF]
        for w, (score, chunk, row) in enumerate(sorted(candidates, key=lambda h: h[0], reverse=True)[:W]):
            host_scores[b][w] = score
            picked.append(starts[chunk] + row)
            slots.append(b * W + w)
    out = torch.zeros(n, gen.max_length, dtype=x.dtype)
    out.index_copy_(0, torch.tensor(slots), torch.cat(stack).index_select(0, torch.tensor(picked)))
    return out.view(B, W, -1), torch.tensor(host_scores)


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

    model_step_cost(x)


def model_step_cost(x, steps=30):
    """Beam search with a small decoder-only model as scorer: time per step, and the share of
    it spent outside the scorer (the search's own work)."""
    import time

    torch.manual_seed(0)
    model = DecoderOnlyTransformer(2, 64, 4, 256, 0.0, 256, VOCAB).eval()
    inside = [0.0]

    def scorer(tokens):
        start = time.perf_counter()
        out = model.score(tokens)
        inside[0] += time.perf_counter() - start
        return out

    gen = SequenceGenerator(scorer, Tokenizer(), x.size(1) + steps)
    with torch.inference_mode():
        gen.generate_beam(x, BEAM)  # warm-up
        times, shares = [], []
        for _ in range(3):
            inside[0] = 0.0
            start = time.perf_counter()
            seqs, _ = gen.generate_beam(x, BEAM)
            total = time.perf_counter() - start
            n = seqs.size(-1) - x.size(1)
            times.append(total / n)
            shares.append(1 - inside[0] / total)
    times.sort()
    shares.sort()
    print(f"beam search with a DecoderOnlyTransformer (2 layers, d_model 64) as scorer, W={BEAM} B={BATCH}: "
          f"{times[1] * 1e3:.2f} ms per step, {shares[1]:.1%} of it outside the scorer")
