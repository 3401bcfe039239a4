"""Peak-memory probes shared by the benchmark scripts: Linux /proc counters and heap trimming."""
from __future__ import annotations

import ctypes
import gc


def status_kb(field: str, pid: int | str = "self") -> int:
    """A field of /proc/<pid>/status in kB, such as VmRSS or VmHWM (the peak)."""
    with open(f"/proc/{pid}/status") as fh:
        for line in fh:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"{field} not found in /proc/{pid}/status")


def reset_peak(pid: int | str = "self") -> bool:
    """Resets VmHWM to the current RSS; False where the kernel does not allow it."""
    try:
        with open(f"/proc/{pid}/clear_refs", "w") as fh:
            fh.write("5")
        return True
    except OSError:
        return False


def trim_heap() -> None:
    """Collects garbage and hands freed heap memory back to the system, so that the run measured
    next cannot reuse memory that is resident already without it showing up."""
    gc.collect()
    try:
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except OSError:
        pass
