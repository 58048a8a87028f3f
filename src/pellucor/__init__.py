"""Attention layers on NumPy arrays with explicit forward and backward passes."""
# One version for both packages. Importing velmora also explains a module of
# this checkout that was not built.
from velmora import __version__  # noqa: F401
