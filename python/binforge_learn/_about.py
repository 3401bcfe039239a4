"""The installed version, for the package and for the modules that print it (which cannot
import the package's __init__, as it imports them)."""
from __future__ import annotations

from importlib.metadata import PackageNotFoundError, version

try:
    __version__: str = version("Binforge")
except PackageNotFoundError:  # pragma: no cover - running from a source tree
    __version__ = "0+unknown"
