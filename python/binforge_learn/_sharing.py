"""Handing large arrays to process workers through memory-mapped files instead of pickles.

joblib pickles every job's arguments. For a table of a million rows that is tens of megabytes per
job, serialised in the parent while the workers wait. Arrays written once to a memory-mapped
file travel as a file name, and every worker reads its own columns from the shared pages.
"""
from __future__ import annotations

import os
import shutil
import tempfile
from dataclasses import dataclass, field
from typing import Any

import numpy as np

from ._columns import numeric_block


def process_workers(n_jobs: int | None) -> bool:
    """True when joblib would run jobs in several local processes (loky or multiprocessing)."""
    from joblib import effective_n_jobs
    from joblib.parallel import get_active_backend
    backend, _ = get_active_backend()
    if type(backend).__name__ not in ("LokyBackend", "MultiprocessingBackend"):
        return False
    return bool(effective_n_jobs(n_jobs) > 1)


class SharedFolder:
    """A temporary folder of read-only memory-mapped copies, removed on exit."""

    def __enter__(self) -> "SharedFolder":
        shm = "/dev/shm"
        base = shm if os.path.isdir(shm) and os.access(shm, os.W_OK) else None
        self.path = tempfile.mkdtemp(prefix="binforge-", dir=base)
        self._count = 0
        return self

    def __exit__(self, *exc: Any) -> None:
        shutil.rmtree(self.path, ignore_errors=True)

    def share(self, a: np.ndarray | None) -> Any:
        """A read-only memory-mapped copy of ``a`` (None stays None)."""
        if a is None:
            return None
        self._count += 1
        name = os.path.join(self.path, f"a{self._count}.npy")
        out = np.lib.format.open_memmap(name, mode="w+", dtype=a.dtype, shape=a.shape)
        out[...] = a
        out.flush()
        del out
        return np.load(name, mmap_mode="r")


@dataclass
class SharedColumns:
    """Numeric columns ``js`` of a memory-mapped table, read by the worker that fits them."""

    X: np.ndarray
    js: list[int]
    options: list[Any]
    rows: np.ndarray | None = field(default=None)

    def load(self) -> list[tuple[Any, bool, Any]]:
        block = numeric_block(self.X, self.js)
        out = []
        for j, o in zip(self.js, self.options):
            x = block[j] if self.rows is None else block[j][self.rows]
            out.append((np.ascontiguousarray(x), False, o))
        return out
