"""SelfAttentionDecoderLayer against the same layer written in plain PyTorch
(plain_models.DecoderLayer), with the same weights."""
import torch

from common import compare
from plain_models import DecoderLayer, causal_mask, padding_mask
from velmora.model.decoder_blocks import SelfAttentionDecoderLayer


def main():
    torch.set_num_threads(1)
    for label, (batch, length, d_model, heads, d_ff, repeat), limit in [
        # Tiny: only the calls count. The 1.03-1.12 this once showed was noise: under
        # callgrind a call of ours runs no more instructions than this reference (0.97-0.99).
        ("tiny (1 x 4, d_model 16)", (1, 4, 16, 2, 32, 9), 1.05),
        ("realistic (16 x 100, d_model 256)", (16, 100, 256, 4, 1024, 15), 1.05),
    ]:
        ours = SelfAttentionDecoderLayer(d_model, heads, d_ff).eval()
        ref = DecoderLayer(d_model, heads, d_ff).eval()
        ref.load_state_dict(ours.state_dict())
        x = torch.randn(batch, length, d_model)
        lengths = torch.randint(length // 2, length + 1, (batch,))
        kpm, causal = padding_mask(lengths, length), causal_mask(length)
        with torch.no_grad():
            torch.testing.assert_close(ours(x, key_padding_mask=kpm, attn_mask=causal),
                                       ref(x, key_padding_mask=kpm, attn_mask=causal))

        def run(layer, n=10):
            def go():
                with torch.no_grad():
                    for _ in range(n):
                        layer(x, key_padding_mask=kpm, attn_mask=causal)
            return go

        n = 200 if length < 10 else 2
        compare(f"SelfAttentionDecoderLayer forward x{n}, {label}", run(ours, n), run(ref, n), repeat=repeat,
                limit=limit)
