"""Transformer models for speech recognition and language modelling."""
