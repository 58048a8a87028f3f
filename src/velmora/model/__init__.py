"""Model components and the transformer models."""
from .transformers import DecoderOnlyTransformer, EncoderDecoderTransformer

__all__ = ["DecoderOnlyTransformer", "EncoderDecoderTransformer"]
