"""SpeechEmbedding forward ('conv', 'lstm', 'both') against the same front end written in plain
PyTorch (plain_models.SpeechFrontEnd, the same weights copied in)."""
import torch

from common import compare
from plain_models import SpeechFrontEnd, load_plain
from velmora.model.acoustic_frontend import SpeechEmbedding


def case(method, batch, frames, features, width, repeat, limit):
    ours = SpeechEmbedding(features, width, 6, method).eval()
    reference = load_plain(SpeechFrontEnd(features, width, 6, method), ours).eval()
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
        case(method, 2, 60, 20, 32, 51, 1.05)


if __name__ == "__main__":
    main()
