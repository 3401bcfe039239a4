"""The installed version, for the package and for the modules that print it (which cannot
import the package's __init__, as it imports them).

The one source is ``version`` in pyproject.toml: installed, it is read from the package's
metadata; run from a checkout that was never installed, from pyproject.toml itself."""
from __future__ import annotations

from importlib.metadata import PackageNotFoundError, version
from pathlib import Path


def _from_checkout() -> str:
    import tomllib
    pyproject = Path(__file__).resolve().parents[2] / "pyproject.toml"
    try:
        return str(tomllib.loads(pyproject.read_text(encoding="utf-8"))["project"]["version"])
    except (OSError, KeyError, tomllib.TOMLDecodeError):
        return "0+unknown"


try:
    __version__: str = version("Binforge")
except PackageNotFoundError:  # pragma: no cover - running from a source tree
    __version__ = _from_checkout()
