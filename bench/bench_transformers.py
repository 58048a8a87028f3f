"""The transformer models against the same models written in plain PyTorch (plain_models,
the same weights copied in), and next-token scoring against the full forward pass."""
import torch

from common import compare
from plain_models import DecoderOnly, EncoderDecoder, load_plain
from velmora.model.transformers import DecoderOnlyTransformer, EncoderDecoderTransformer


def timed(fn, *args, n=1):
    def go():
        with torch.inference_mode():
            for _ in range(n):
                fn(*args)
    return go


def encoder_decoder_forward():
    torch.manual_seed(0)
    config = dict(input_dim=80, time_reduction=4, reduction_method="conv", num_encoder_blocks=4, num_encoder_heads=4,
                  d_ff_encoder=1024, num_decoder_blocks=4, num_decoder_heads=4, d_ff_decoder=1024, d_model=256,
                  dropout=0.1, max_len=1000, num_classes=1000)
    model = EncoderDecoderTransformer(**config).eval()
    plain = load_plain(EncoderDecoder(**config), model).eval()
    sources = torch.randn(8, 1000, 80)
    targets = torch.randint(0, 1000, (8, 100))
    source_lengths = torch.randint(600, 1001, (8,))
    source_lengths[0] = 1000
    target_lengths = torch.randint(50, 101, (8,))
    target_lengths[0] = 100
    args = (sources, targets, source_lengths, target_lengths)
    with torch.inference_mode():
        (logits, _, ctc), (want, want_ctc, want_lengths) = model(*args), plain(*args)
        torch.testing.assert_close(logits, want, rtol=1e-4, atol=1e-4)
        torch.testing.assert_close(ctc["log_probs"], want_ctc, rtol=1e-4, atol=1e-4)
        assert torch.equal(ctc["lengths"], want_lengths)
    compare("EncoderDecoderTransformer.forward (8 x 1000 frames, 100 tokens, 4+4 layers, d_model 256)",
            timed(model, *args), timed(plain, *args), repeat=5, limit=1.05)


def score_overhead():
    """A tiny model: the figure is the cost of the calls, not of the arithmetic. Under
    callgrind a call of ours runs 1.005 times the instructions of the plain model's; timed,
    it comes out at 0.99-1.07 from run to run on this machine."""
    torch.manual_seed(0)
    small = DecoderOnlyTransformer(2, 32, 2, 64, 0.1, 64, 50).eval()
    plain = load_plain(DecoderOnly(2, 32, 2, 64, 0.1, 64, 50), small).eval()
    prompts = torch.randint(0, 50, (4, 8))
    with torch.inference_mode():
        torch.testing.assert_close(small.score(prompts), plain.score(prompts))
    compare("DecoderOnlyTransformer.score x200 (4 x 8 tokens, 2 layers, d_model 32)",
            timed(small.score, prompts, n=200), timed(plain.score, prompts, n=200), repeat=9, limit=1.10)


def score_last_position_only():
    """score projects only the last position onto the vocabulary; before, it took the last
    position of the full forward pass. Sizes of a beam-search step: 16 rows x beam 10."""
    torch.manual_seed(0)
    vocab, rows, length = 1000, 160, 20
    lm = DecoderOnlyTransformer(2, 64, 4, 256, 0.0, 256, vocab).eval()
    prompts = torch.randint(0, vocab, (rows, length))

    def lm_full(p):
        return lm(p)[0][:, -1, :]

    asr = EncoderDecoderTransformer(input_dim=80, time_reduction=4, reduction_method="conv", num_encoder_blocks=1,
                                    num_encoder_heads=4, d_ff_encoder=256, num_decoder_blocks=2, num_decoder_heads=4,
                                    d_ff_decoder=256, d_model=64, dropout=0.0, max_len=256, num_classes=vocab).eval()
    with torch.inference_mode():
        memory, memory_mask, _, _ = asr.encode(torch.randn(rows, 200, 80), torch.randint(100, 201, (rows,)))

    def asr_full(p, m, mask):
        return asr.decode(p, m, None, mask)[0][:, -1, :]

    with torch.inference_mode():
        torch.testing.assert_close(lm.score(prompts), lm_full(prompts))
        torch.testing.assert_close(asr.score(prompts, memory, memory_mask), asr_full(prompts, memory, memory_mask))
    compare(f"DecoderOnlyTransformer.score x20 vs forward then last position ({rows} x {length} tokens, "
            f"vocabulary {vocab})", timed(lm.score, prompts, n=20), timed(lm_full, prompts, n=20),
            repeat=9, limit=0.9)
    compare(f"EncoderDecoderTransformer.score x20 vs decode then last position ({rows} x {length} tokens, "
            f"vocabulary {vocab})", timed(asr.score, prompts, memory, memory_mask, n=20),
            timed(asr_full, prompts, memory, memory_mask, n=20), repeat=9, limit=0.9)


def main():
    torch.set_num_threads(1)
    score_last_position_only()
    score_overhead()
    encoder_decoder_forward()


if __name__ == "__main__":
    main()
