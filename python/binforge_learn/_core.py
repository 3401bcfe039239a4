"""The package's one door to the native code: the public ``Binforge`` classes and the private
``_native`` module built from the same sources. Every other module reaches them through here,
so what the package needs of the core is listed in one place."""
from __future__ import annotations

from typing import Any

# The private module where it is built, else None: routing and encoding then fall back to
# NumPy (a binner rebuilt from JSON transforms without it), while training needs it.
native: Any
try:
    from . import _native as native
except ImportError:
    native = None


def private() -> Any:
    """The private module, for training: an ImportError where it is not built."""
    from . import _native
    return _native


def categorical_discretizer(classification: bool) -> Any:
    """The native class that grows groups of indicator columns for class labels or real
    values. ``Binforge`` is imported on first use: fits that grow no category chain never load
    it."""
    import Binforge
    return Binforge.CategoricalClassificationDiscretizer if classification \
        else Binforge.CategoricalRegressionDiscretizer
