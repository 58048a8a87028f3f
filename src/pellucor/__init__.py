"""Attention layers on NumPy arrays with explicit forward and backward passes."""
