"""Kestrelane: the expression language of a bit-precise taint tracker."""

from importlib.metadata import version as _version

# Read from the installed distribution's metadata, so that pyproject.toml is the one place the
# version is written.
__version__: str = _version("kestrelane")
