"""python -m velmora.model: builds a decoder-only model and prints its summary on a random batch."""
from velmora.model.transformers import test_decoder_only

if __name__ == "__main__":
    test_decoder_only()
