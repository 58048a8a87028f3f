"""The transformer models against the same models composed in Python from the same submodules."""
import random

import torch

from common import compare
from velmora.model.masks import CausalMask, PadMask
from velmora.model.transformers import DecoderOnlyTransformer, EncoderDecoderTransformer


def run_layers(model, layers, x, call):
    attention = {}
    for i, layer in enumerate(layers):
        if model.training and model.layer_drop_rate > 0 and random.random() < model.layer_drop_rate:
            continue
        x = call(i, layer, x, attention)
    return x, attention


def py_encode(m, padded_sources, source_lengths):
    x_enc, x_enc_lengths = m.source_embedding(padded_sources, source_lengths)
    if not m.skip_encoder_pe:
        x_enc = m.position_code(x_enc)
    x_enc = m.dropout(x_enc)
    pad_mask_src = PadMask(x_enc, x_enc_lengths)

    def call(i, layer, x, attention):
        x, attention[f"layer{i + 1}_enc_self"] = layer(x, key_padding_mask=pad_mask_src)
        return x

    x_enc, attention = run_layers(m, m.enc_layers, x_enc, call)
    x_enc = m.encoder_norm(x_enc)
    ctc = {"log_probs": m.ctc_head(x_enc).transpose(0, 1), "lengths": x_enc_lengths}
    return x_enc, pad_mask_src, attention, ctc


def py_decode(m, padded_targets, encoder_output, target_lengths=None, pad_mask_src=None):
    pad_mask_tgt = PadMask(padded_targets, target_lengths) if target_lengths is not None else None
    causal_mask = CausalMask(padded_targets)
    x_dec = m.target_embedding(padded_targets)
    if not m.skip_decoder_pe:
        x_dec = m.position_code(x_dec)
    x_dec = m.dropout(x_dec)

    def call(i, layer, x, attention):
        x, attention[f"layer{i + 1}_dec_self"], attention[f"layer{i + 1}_dec_cross"] = layer(
            x, encoder_output, dec_key_padding_mask=pad_mask_tgt, enc_key_padding_mask=pad_mask_src,
            attn_mask=causal_mask)
        return x

    x_dec, attention = run_layers(m, m.dec_layers, x_dec, call)
    return m.final_linear(m.decoder_norm(x_dec)), attention


def py_forward(m, padded_sources, padded_targets, source_lengths, target_lengths):
    encoder_output, pad_mask_src, enc_att, ctc_inputs = py_encode(m, padded_sources, source_lengths)
    seq_out, dec_att = py_decode(m, padded_targets, encoder_output, target_lengths, pad_mask_src)
    return seq_out, {**enc_att, **dec_att}, ctc_inputs


def py_decoder_only_forward(m, padded_targets, target_lengths=None):
    if m.training and target_lengths is None:
        raise ValueError("target_lengths must be provided during training")
    pad_mask_dec = PadMask(padded_targets, target_lengths) if target_lengths is not None else None
    causal_mask = CausalMask(padded_targets)
    x = m.dropout(m.position_code(m.target_embedding(padded_targets)))

    def call(i, layer, x, attention):
        x, attention[f"layer{i + 1}_dec_self"] = layer(x, key_padding_mask=pad_mask_dec, attn_mask=causal_mask)
        return x

    x, attention = run_layers(m, m.dec_layers, x, call)
    return m.final_linear(m.norm(x)), attention


def py_decoder_only_score(m, batch_prompts):
    if m.training:
        raise ValueError("score method is not supported during training, use forward method instead")
    return py_decoder_only_forward(m, batch_prompts, target_lengths=None)[0][:, -1, :]


def timed(fn, *args, n=1):
    def go():
        with torch.inference_mode():
            for _ in range(n):
                fn(*args)
    return go


def main():
    torch.set_num_threads(1)
    torch.manual_seed(0)
    config = dict(input_dim=80, time_reduction=4, reduction_method="conv", num_encoder_blocks=4, num_encoder_heads=4,
                  d_ff_encoder=1024, num_decoder_blocks=4, num_decoder_heads=4, d_ff_decoder=1024, d_model=256,
                  dropout=0.1, max_len=1000, num_classes=1000)
    model = EncoderDecoderTransformer(**config).eval()
    sources = torch.randn(16, 1000, 80)
    targets = torch.randint(0, 1000, (16, 100))
    source_lengths = torch.randint(600, 1001, (16,))
    source_lengths[0] = 1000
    target_lengths = torch.randint(50, 101, (16,))
    target_lengths[0] = 100
    args = (sources, targets, source_lengths, target_lengths)
    with torch.inference_mode():
        ours, ref = model(*args), py_forward(model, *args)
        assert torch.equal(ours[0], ref[0]) and list(ours[1]) == list(ref[1])
    compare("EncoderDecoderTransformer.forward (16 x 1000 frames, 100 tokens, 4+4 layers, d_model 256)",
            timed(model, *args), timed(py_forward, model, *args), repeat=5, limit=1.03)

    small = DecoderOnlyTransformer(2, 32, 2, 64, 0.1, 64, 50).eval()
    prompts = torch.randint(0, 50, (4, 8))
    with torch.inference_mode():
        assert torch.equal(small.score(prompts), py_decoder_only_score(small, prompts))
    compare("DecoderOnlyTransformer.score x200 (4 x 8 tokens, 2 layers, d_model 32)",
            timed(small.score, prompts, n=200), timed(py_decoder_only_score, small, prompts, n=200), repeat=9)


if __name__ == "__main__":
    main()
