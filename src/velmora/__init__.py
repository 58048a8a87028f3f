"""Transformer models for speech recognition and language modelling."""
import os
import sys

__version__ = "0.1.0"  # the package version; pyproject.toml reads it from here


class _UnbuiltModuleFinder:
    """Last on sys.meta_path: a module of this library that no other finder found but
    whose C++ source is there (a checkout that was not built) raises an error that
    says so and names the command that builds it."""

    packages = ("velmora.", "pellucor.")

    @classmethod
    def find_spec(cls, fullname, path=None, target=None):
        if not fullname.startswith(cls.packages) or path is None:
            return None
        source = fullname.rpartition(".")[2] + ".cpp"
        if any(os.path.isfile(os.path.join(d, source)) for d in path):
            raise ModuleNotFoundError(
                f"No module named {fullname!r}: it is a C++ extension module that has not been built: "
                "run `make build` in the repository root (or install the package with pip)",
                name=fullname,
            )
        return None


if _UnbuiltModuleFinder not in sys.meta_path:
    sys.meta_path.append(_UnbuiltModuleFinder)
