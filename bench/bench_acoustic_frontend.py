"""SpeechEmbedding forward ('conv', 'lstm', 'both') against the same front end written in Python."""
import torch
from torch import nn
from torch.nn.utils.rnn import pack_padded_sequence, pad_packed_sequence

from common import compare
from velmora.model.acoustic_frontend import SpeechEmbedding


def closest_factors(n):
    factor = int(n**0.5)
    while n % factor != 0:
        factor -= 1
    return max(factor, n // factor), min(factor, n // factor)


class PyConv2DSubsampling(nn.Module):
    def __init__(self, input_dim, output_dim, dropout=0.0, time_reduction=2, kernel_size=3):
        super().__init__()
        self.kernel_size = kernel_size
        self.time_stride1, self.time_stride2 = closest_factors(time_reduction)
        self.conv = nn.Sequential(
            nn.Conv2d(1, output_dim, kernel_size, stride=(self.time_stride1, 1)),
            nn.GELU(),
            nn.Conv2d(output_dim, output_dim, kernel_size, stride=(self.time_stride2, 1)),
            nn.GELU(),
        )
        self.linear_out = nn.Linear(self.calculate_downsampled_length(input_dim, 1, 1) * output_dim, output_dim)
        self.dropout = nn.Dropout(dropout)

    def forward(self, x, x_len):
        x = self.conv(x.unsqueeze(1))
        b, c, t, f = x.size()
        x = x.transpose(1, 2).contiguous().view(b, t, c * f)
        x = self.dropout(self.linear_out(x))
        return x, self.calculate_downsampled_length(x_len, self.time_stride1, self.time_stride2)

    def calculate_downsampled_length(self, lengths, stride1, stride2):
        k = self.kernel_size
        lengths = (lengths - (k - 1) - 1) // stride1 + 1
        return (lengths - (k - 1) - 1) // stride2 + 1


class PyStackedBLSTMEmbedding(nn.Module):
    def __init__(self, input_dim, hidden_dim, output_dim, time_reduction=2, dropout=0.1):
        super().__init__()
        self.stride1, self.stride2 = closest_factors(time_reduction)
        self.pool1_params = {"kernel_size": self.stride1, "stride": self.stride1, "padding": 0, "dilation": 1}
        self.pool2_params = {"kernel_size": self.stride2, "stride": self.stride2, "padding": 0, "dilation": 1}
        self.blstm1 = nn.LSTM(input_dim, hidden_dim // 2, num_layers=1, batch_first=True, bidirectional=True)
        self.blstm2 = nn.LSTM(hidden_dim, hidden_dim // 2, num_layers=1, batch_first=True, bidirectional=True)
        self.pool1 = nn.MaxPool1d(**self.pool1_params)
        self.pool2 = nn.MaxPool1d(**self.pool2_params)
        self.linear_embed = nn.Linear(hidden_dim, output_dim)
        self.dropout = nn.Dropout(dropout)

    def calculate_pool_output_length(self, L_in, pool_params):
        p, d, k, s = (pool_params[key] for key in ("padding", "dilation", "kernel_size", "stride"))
        return ((L_in + 2 * p - d * (k - 1) - 1) // s + 1).to(torch.long)

    def forward(self, x, x_len):
        packed = pack_padded_sequence(x, x_len.cpu(), batch_first=True, enforce_sorted=False)
        out, _ = self.blstm1(packed)
        x, _ = pad_packed_sequence(out, batch_first=True, total_length=x.size(1))
        x = self.pool1(x.transpose(1, 2)).transpose(1, 2)
        x_len = self.calculate_pool_output_length(x_len, self.pool1_params)
        packed = pack_padded_sequence(x, x_len.cpu(), batch_first=True, enforce_sorted=False)
        out, _ = self.blstm2(packed)
        x, _ = pad_packed_sequence(out, batch_first=True, total_length=x.size(1))
        x = self.pool2(x.transpose(1, 2)).transpose(1, 2)
        x_len = self.calculate_pool_output_length(x_len, self.pool2_params)
        return self.dropout(self.linear_embed(x)), x_len


class PySpeechEmbedding(nn.Module):
    def __init__(self, input_dim, output_dim, time_reduction=6, reduction_method="lstm", dropout=0.0):
        super().__init__()
        self.embedding_dim = output_dim
        self.reduction_method = reduction_method
        if reduction_method == "conv":
            lstm_part, conv_part = 1, time_reduction
        elif reduction_method == "lstm":
            lstm_part, conv_part = time_reduction, 1
        else:
            lstm_part, conv_part = closest_factors(time_reduction)
        self.cnn = None
        self.blstm = None
        if reduction_method in ("conv", "both"):
            self.cnn = PyConv2DSubsampling(input_dim, output_dim, dropout=dropout, time_reduction=conv_part)
        if reduction_method in ("lstm", "both"):
            width = output_dim if self.cnn is not None else input_dim
            self.blstm = PyStackedBLSTMEmbedding(width, output_dim, output_dim, lstm_part, dropout)

    def forward(self, x, x_len):
        if self.cnn is not None:
            x, x_len = self.cnn(x, x_len)
        if self.blstm is not None:
            x, x_len = self.blstm(x, x_len)
        return x, x_len


def case(method, batch, frames, features, width, repeat, limit):
    ours = SpeechEmbedding(features, width, 6, method).eval()
    reference = PySpeechEmbedding(features, width, 6, method).eval()
    reference.load_state_dict(ours.state_dict())
    x = torch.randn(batch, frames, features)
    lengths = torch.randint(frames * 6 // 10, frames + 1, (batch,))
    lengths[0] = frames
    with torch.no_grad():
        a, b = ours(x, lengths), reference(x, lengths)
        assert torch.equal(a[1], b[1]) and torch.allclose(a[0], b[0], atol=1e-5)

        def run_ours():
            with torch.no_grad():
                ours(x, lengths)

        def run_reference():
            with torch.no_grad():
                reference(x, lengths)

        label = f"SpeechEmbedding {method!r} forward (batch {batch}, {frames} frames, {features} -> {width})"
        compare(label, run_ours, run_reference, repeat=repeat, limit=limit)


def main():
    torch.set_num_threads(1)
    # Realistic size: the limit applies here.
    for method, repeat in (("lstm", 9), ("conv", 5), ("both", 3)):
        case(method, 16, 1000, 80, 144, repeat, 1.05)
    # A small batch, where the call overhead weighs most.
    for method in ("lstm", "conv", "both"):
        case(method, 2, 60, 20, 32, 51, None)


if __name__ == "__main__":
    main()
