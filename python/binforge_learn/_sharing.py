"""Handing large arrays to process workers through memory-mapped files instead of pickles.

joblib pickles every job's arguments. For a table of a million rows that is tens of megabytes per
job, serialised in the parent while the workers wait. Arrays written once to a memory-mapped
file travel as a file name, and every worker reads its own columns from the shared pages.
"""
from __future__ import annotations

import os
import shutil
import tempfile
from typing import Any

import numpy as np

# Jobs run on threads unless a joblib context chooses another backend: the private module
# trains without the GIL, so threads fit columns in parallel without copying the table.
PREFER = "threads"


def thread_count(n_jobs: int | None) -> int:
    """How many threads joblib would run the fit jobs on, when its active backend (with
    PREFER) is the threading one and runs more than one job at once; 0 otherwise."""
    from joblib import effective_n_jobs
    from joblib.parallel import get_active_backend
    backend, _ = get_active_backend(prefer=PREFER)
    if type(backend).__name__ != "ThreadingBackend":
        return 0
    n = effective_n_jobs(n_jobs)
    return n if n > 1 else 0


def backend_kind(n_jobs: int | None) -> str:
    """Where joblib would run the fit jobs: "processes" (several local processes: loky or
    multiprocessing), "here" (this process: threads, or one job at a time) or "elsewhere"
    (another backend, such as Dask, which is sent each job's data)."""
    from joblib import effective_n_jobs
    from joblib.parallel import get_active_backend
    backend, _ = get_active_backend(prefer=PREFER)
    name = type(backend).__name__
    if name in ("LokyBackend", "MultiprocessingBackend"):
        return "processes" if effective_n_jobs(n_jobs) > 1 else "here"
    return "here" if name in ("ThreadingBackend", "SequentialBackend") else "elsewhere"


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
