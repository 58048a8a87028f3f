"""Attention layers on NumPy arrays with explicit forward and backward passes."""
import velmora  # noqa: F401  (explains a module of this checkout that was not built)
