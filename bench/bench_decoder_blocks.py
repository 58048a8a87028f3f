"""SelfAttentionDecoderLayer against the same layer written in Python, with the same weights."""
import torch
import torch.nn.functional as F
from torch import nn

from common import compare
from velmora.model.decoder_blocks import SelfAttentionDecoderLayer
from velmora.model.masks import CausalMask, PadMask


class PySelfAttention(nn.Module):
    def __init__(self, d_model, num_heads, dropout):
        super().__init__()
        self.num_heads = num_heads
        self.head_dim = d_model // num_heads
        self.norm = nn.LayerNorm(d_model)
        self.in_proj = nn.Linear(d_model, 3 * d_model)
        self.out_proj = nn.Linear(d_model, d_model)
        self.dropout = nn.Dropout(dropout)

    def forward(self, x, key_padding_mask=None, attn_mask=None):
        q, k, v = self.in_proj(self.norm(x)).unflatten(-1, (3, self.num_heads, -1)).permute(2, 0, 3, 1, 4).unbind(0)
        scores = (q * (1.0 / self.head_dim**0.5)) @ k.transpose(-2, -1)
        mask = None
        if key_padding_mask is not None:
            mask = key_padding_mask[:, None, None, :]
        if attn_mask is not None:
            mask = attn_mask if mask is None else mask | attn_mask
        if mask is not None:
            scores = scores.masked_fill(mask, float("-inf"))
        weights = scores.softmax(-1)
        if mask is not None:
            weights = weights.masked_fill(mask.all(-1, keepdim=True), 0.0)
        context = (weights @ v).transpose(1, 2).flatten(2)
        return x + self.dropout(self.out_proj(context)), weights.mean(1)


class PyFeedForward(nn.Module):
    def __init__(self, d_model, d_ff, dropout):
        super().__init__()
        self.norm = nn.LayerNorm(d_model)
        self.linear1 = nn.Linear(d_model, d_ff)
        self.linear2 = nn.Linear(d_ff, d_model)
        self.dropout = nn.Dropout(dropout)

    def forward(self, x):
        return x + self.dropout(self.linear2(F.gelu(self.linear1(self.norm(x)))))


class PyDecoderLayer(nn.Module):
    def __init__(self, d_model, num_heads, d_ff, dropout=0.1):
        super().__init__()
        self.self_attn = PySelfAttention(d_model, num_heads, dropout)
        self.ffn = PyFeedForward(d_model, d_ff, dropout)

    def forward(self, x, key_padding_mask=None, attn_mask=None):
        x, weights = self.self_attn(x, key_padding_mask=key_padding_mask, attn_mask=attn_mask)
        return self.ffn(x), weights


def main():
    torch.set_num_threads(1)
    for label, (batch, length, d_model, heads, d_ff, repeat), limit in [
        ("tiny (1 x 4, d_model 16)", (1, 4, 16, 2, 32, 9), None),
        ("realistic (16 x 100, d_model 256)", (16, 100, 256, 4, 1024, 15), 1.05),
    ]:
        ours = SelfAttentionDecoderLayer(d_model, heads, d_ff).eval()
        ref = PyDecoderLayer(d_model, heads, d_ff).eval()
        ref.load_state_dict(ours.state_dict())
        x = torch.randn(batch, length, d_model)
        lengths = torch.randint(length // 2, length + 1, (batch,))
        kpm, causal = PadMask(x, lengths), CausalMask(x)
        with torch.no_grad():
            torch.testing.assert_close(ours(x, key_padding_mask=kpm, attn_mask=causal),
                                       ref(x, key_padding_mask=kpm, attn_mask=causal))

        def run(layer, n=10):
            def go():
                with torch.no_grad():
                    for _ in range(n):
                        layer(x, key_padding_mask=kpm, attn_mask=causal)
            return go

        n = 200 if limit is None else 2
        compare(f"SelfAttentionDecoderLayer forward x{n}, {label}", run(ours, n), run(ref, n), repeat=repeat,
                limit=limit)
