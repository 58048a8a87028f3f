"""The library's models written again in plain PyTorch, for the benchmarks' baselines.

Nothing here imports the library: every layer is built from torch.nn parts, with
attention written by hand. The parameter names follow the library's state
dictionaries, so `load_plain(plain, ours)` copies the same weights in; the
position table is computed here and is not copied."""
import math

import torch
import torch.nn.functional as F
from torch import nn
from torch.nn.utils.rnn import pack_padded_sequence, pad_packed_sequence


def load_plain(plain, ours):
    """Copies the weights of a library model into its plain twin (position tables excepted)."""
    state = {k: v for k, v in ours.state_dict().items() if not k.endswith("position_code.pe")}
    plain.load_state_dict(state, strict=True)
    return plain


def padding_mask(lengths, length):
    """(batch, length), True at positions at or beyond each row's length."""
    return torch.arange(length, device=lengths.device)[None, :] >= lengths[:, None]


def causal_mask(length):
    return torch.ones(length, length, dtype=torch.bool).triu(1)


def position_table(d_model, max_len):
    position = torch.arange(max_len, dtype=torch.float32)[:, None]
    frequency = torch.exp(torch.arange(0, d_model, 2, dtype=torch.float32) * (-math.log(10000.0) / d_model))
    table = torch.zeros(max_len, d_model)
    table[:, 0::2] = torch.sin(position * frequency)
    table[:, 1::2] = torch.cos(position * frequency)[:, : d_model // 2]
    return table[None]


# ---------------------------------------------------------------- transformer layers


class Attention(nn.Module):
    """Pre-norm multi-head attention with a residual: x + out(attention(norm(x), memory))."""

    def __init__(self, d_model, num_heads, dropout, cross=False):
        super().__init__()
        self.num_heads, self.cross = num_heads, cross
        self.scale = 1.0 / math.sqrt(d_model // num_heads)
        self.norm = nn.LayerNorm(d_model)
        if cross:
            self.q_proj = nn.Linear(d_model, d_model)
            self.kv_proj = nn.Linear(d_model, 2 * d_model)
        else:
            self.in_proj = nn.Linear(d_model, 3 * d_model)
        self.out_proj = nn.Linear(d_model, d_model)
        self.dropout = nn.Dropout(dropout)

    def heads(self, t, n):
        # (batch, length, n * d_model) -> n tensors (batch, heads, length, head_dim)
        return t.unflatten(-1, (n, self.num_heads, -1)).permute(2, 0, 3, 1, 4).unbind(0)

    def forward(self, x, memory=None, key_padding_mask=None, attn_mask=None):
        h = self.norm(x)
        if self.cross:
            q = self.q_proj(h).unflatten(-1, (self.num_heads, -1)).transpose(1, 2)
            k, v = self.heads(self.kv_proj(memory), 2)
        else:
            q, k, v = self.heads(self.in_proj(h), 3)
        scores = (q * self.scale) @ k.transpose(-2, -1)
        mask = None if key_padding_mask is None else key_padding_mask[:, None, None, :]
        if attn_mask is not None:
            mask = attn_mask if mask is None else mask | attn_mask
        if mask is not None:
            scores = scores.masked_fill(mask, float("-inf"))
        weights = scores.softmax(-1)
        if mask is not None:
            weights = weights.masked_fill(mask.all(-1, keepdim=True), 0.0)  # rows with no key left
        context = (weights @ v).transpose(1, 2).flatten(2)
        return x + self.dropout(self.out_proj(context)), weights.mean(1)


class FeedForward(nn.Module):
    def __init__(self, d_model, d_ff, dropout):
        super().__init__()
        self.norm = nn.LayerNorm(d_model)
        self.linear1 = nn.Linear(d_model, d_ff)
        self.linear2 = nn.Linear(d_ff, d_model)
        self.dropout = nn.Dropout(dropout)

    def forward(self, x):
        return x + self.dropout(self.linear2(F.gelu(self.linear1(self.norm(x)))))


class EncoderLayer(nn.Module):
    def __init__(self, d_model, num_heads, d_ff, dropout):
        super().__init__()
        self.self_attn = Attention(d_model, num_heads, dropout)
        self.ffn = FeedForward(d_model, d_ff, dropout)

    def forward(self, x, key_padding_mask=None):
        x, weights = self.self_attn(x, key_padding_mask=key_padding_mask)
        return self.ffn(x), weights


class DecoderLayer(nn.Module):
    """Masked self-attention, cross-attention when built with `cross`, then feed-forward."""

    def __init__(self, d_model, num_heads, d_ff, dropout=0.1, cross=False):
        super().__init__()
        self.self_attn = Attention(d_model, num_heads, dropout)
        if cross:
            self.cross_attn = Attention(d_model, num_heads, dropout, cross=True)
        self.ffn = FeedForward(d_model, d_ff, dropout)

    def forward(self, x, memory=None, key_padding_mask=None, memory_padding_mask=None, attn_mask=None):
        x, self_weights = self.self_attn(x, key_padding_mask=key_padding_mask, attn_mask=attn_mask)
        if memory is None:
            return self.ffn(x), self_weights
        x, cross_weights = self.cross_attn(x, memory, key_padding_mask=memory_padding_mask)
        return self.ffn(x), self_weights, cross_weights


# ---------------------------------------------------------------- speech front end


def closest_factors(n):
    factor = int(n**0.5)
    while n % factor != 0:
        factor -= 1
    return max(factor, n // factor), min(factor, n // factor)


class ConvSubsampling(nn.Module):
    def __init__(self, input_dim, output_dim, dropout, time_reduction, kernel_size=3):
        super().__init__()
        self.kernel_size = kernel_size
        self.strides = closest_factors(time_reduction)
        self.conv = nn.Sequential(
            nn.Conv2d(1, output_dim, kernel_size, stride=(self.strides[0], 1)),
            nn.GELU(),
            nn.Conv2d(output_dim, output_dim, kernel_size, stride=(self.strides[1], 1)),
            nn.GELU(),
        )
        self.linear_out = nn.Linear((input_dim - 2 * (kernel_size - 1)) * output_dim, output_dim)
        self.dropout = nn.Dropout(dropout)

    def forward(self, x, lengths):
        x = self.conv(x.unsqueeze(1))
        b, c, t, f = x.size()
        x = self.dropout(self.linear_out(x.transpose(1, 2).contiguous().view(b, t, c * f)))
        for stride in self.strides:
            lengths = (lengths - self.kernel_size) // stride + 1
        return x, lengths


class BLSTMSubsampling(nn.Module):
    def __init__(self, input_dim, hidden_dim, output_dim, time_reduction, dropout):
        super().__init__()
        self.strides = closest_factors(time_reduction)
        self.blstm1 = nn.LSTM(input_dim, hidden_dim // 2, batch_first=True, bidirectional=True)
        self.blstm2 = nn.LSTM(hidden_dim, hidden_dim // 2, batch_first=True, bidirectional=True)
        self.linear_embed = nn.Linear(hidden_dim, output_dim)
        self.dropout = nn.Dropout(dropout)

    def forward(self, x, lengths):
        for lstm, stride in zip((self.blstm1, self.blstm2), self.strides):
            packed = pack_padded_sequence(x, lengths.cpu(), batch_first=True, enforce_sorted=False)
            x, _ = pad_packed_sequence(lstm(packed)[0], batch_first=True, total_length=x.size(1))
            x = F.max_pool1d(x.transpose(1, 2), stride).transpose(1, 2)
            lengths = (lengths - stride) // stride + 1
        return self.dropout(self.linear_embed(x)), lengths


class SpeechFrontEnd(nn.Module):
    """Convolutions ('conv'), BLSTMs with max-pooling ('lstm') or both, in that order."""

    def __init__(self, input_dim, output_dim, time_reduction, reduction_method, dropout=0.0):
        super().__init__()
        lstm_part, conv_part = {"conv": (1, time_reduction), "lstm": (time_reduction, 1)}.get(
            reduction_method, closest_factors(time_reduction))
        self.cnn = self.blstm = None
        if reduction_method in ("conv", "both"):
            self.cnn = ConvSubsampling(input_dim, output_dim, dropout, conv_part)
        if reduction_method in ("lstm", "both"):
            width = output_dim if self.cnn is not None else input_dim
            self.blstm = BLSTMSubsampling(width, output_dim, output_dim, lstm_part, dropout)

    def forward(self, x, lengths):
        if self.cnn is not None:
            x, lengths = self.cnn(x, lengths)
        if self.blstm is not None:
            x, lengths = self.blstm(x, lengths)
        return x, lengths


# ---------------------------------------------------------------- models


class DecoderOnly(nn.Module):
    def __init__(self, num_layers, d_model, num_heads, d_ff, dropout, max_len, num_classes):
        super().__init__()
        self.dec_layers = nn.ModuleList(DecoderLayer(d_model, num_heads, d_ff, dropout) for _ in range(num_layers))
        self.target_embedding = nn.Embedding(num_classes, d_model)
        self.register_buffer("pe", position_table(d_model, max_len), persistent=False)
        self.final_linear = nn.Linear(d_model, num_classes)
        self.dropout = nn.Dropout(dropout)
        self.norm = nn.LayerNorm(d_model)

    def states(self, tokens, lengths=None):
        t = tokens.size(1)
        mask = None if lengths is None else padding_mask(lengths, t)
        x = self.dropout(self.target_embedding(tokens) + self.pe[:, :t])
        for layer in self.dec_layers:
            x, _ = layer(x, key_padding_mask=mask, attn_mask=causal_mask(t))
        return x

    def forward(self, tokens, lengths=None):
        return self.final_linear(self.norm(self.states(tokens, lengths)))

    def score(self, tokens):
        return self.final_linear(self.norm(self.states(tokens)[:, -1]))


class EncoderDecoder(nn.Module):
    def __init__(self, input_dim, time_reduction, reduction_method, num_encoder_blocks, num_encoder_heads,
                 d_ff_encoder, num_decoder_blocks, num_decoder_heads, d_ff_decoder, d_model, dropout, max_len,
                 num_classes):
        super().__init__()
        self.enc_layers = nn.ModuleList(EncoderLayer(d_model, num_encoder_heads, d_ff_encoder, dropout)
                                        for _ in range(num_encoder_blocks))
        self.dec_layers = nn.ModuleList(DecoderLayer(d_model, num_decoder_heads, d_ff_decoder, dropout, cross=True)
                                        for _ in range(num_decoder_blocks))
        self.source_embedding = SpeechFrontEnd(input_dim, d_model, time_reduction, reduction_method, dropout)
        self.target_embedding = nn.Embedding(num_classes, d_model)
        self.register_buffer("pe", position_table(d_model, max_len), persistent=False)
        self.final_linear = nn.Linear(d_model, num_classes)
        self.dropout = nn.Dropout(dropout)
        self.encoder_norm = nn.LayerNorm(d_model)
        self.decoder_norm = nn.LayerNorm(d_model)
        self.ctc_head = nn.Sequential(nn.Linear(d_model, num_classes), nn.LogSoftmax(dim=-1))

    def encode(self, sources, source_lengths):
        x, lengths = self.source_embedding(sources, source_lengths)
        x = self.dropout(x + self.pe[:, : x.size(1)])
        mask = padding_mask(lengths, x.size(1))
        for layer in self.enc_layers:
            x, _ = layer(x, key_padding_mask=mask)
        x = self.encoder_norm(x)
        return x, mask, self.ctc_head(x).transpose(0, 1), lengths

    def decoder_states(self, tokens, memory, memory_mask, lengths=None):
        t = tokens.size(1)
        mask = None if lengths is None else padding_mask(lengths, t)
        x = self.dropout(self.target_embedding(tokens) + self.pe[:, :t])
        for layer in self.dec_layers:
            x, _, _ = layer(x, memory, key_padding_mask=mask, memory_padding_mask=memory_mask,
                            attn_mask=causal_mask(t))
        return x

    def forward(self, sources, tokens, source_lengths, target_lengths):
        memory, memory_mask, ctc_log_probs, lengths = self.encode(sources, source_lengths)
        x = self.decoder_states(tokens, memory, memory_mask, target_lengths)
        return self.final_linear(self.decoder_norm(x)), ctc_log_probs, lengths

    def score(self, tokens, memory, memory_mask):
        return self.final_linear(self.decoder_norm(self.decoder_states(tokens, memory, memory_mask)[:, -1]))
