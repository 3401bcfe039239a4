# Memory stays flat over 10,000 construct / train / transform / read cycles of every class.
import ctypes

import pytest

import leak_check
from support import CLASSES

# Per cycle. One leaked 16-byte allocation reads as 32 bytes (allocator overhead included) and
# one leaked Python object as one block; the measurements' own noise is far below these bounds.
BOUNDS = {"resident": 16.0, "heap": 8.0, "blocks": 0.05}


def _sanitized():
    """The sanitizer's allocator quarantines freed memory and replaces malloc's accounting."""
    with open("/proc/self/maps") as f:
        return "libasan" in f.read()


pytestmark = pytest.mark.skipif(_sanitized(), reason="memory accounting is not meaningful under ASan")


def figures(growth):
    return ", ".join(f"{k} {v:.3f}/cycle" for k, v in growth.items())


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_memory_is_flat(cls):
    growth = leak_check.leak_per_cycle(cls, cycles=10_000, warmup=500)
    print(f"{cls.__name__}: {figures(growth)}")
    over = {k: v for k, v in growth.items() if v >= BOUNDS[k]}
    assert not over, f"{cls.__name__} grows: {figures(growth)}"


@pytest.mark.parametrize("kind", ["python", "native"])
def test_the_measurement_sees_a_small_leak(kind):
    kept = []
    malloc = ctypes.CDLL(None).malloc
    malloc.restype = ctypes.c_void_p
    leak = (lambda: kept.append(float(len(kept)))) if kind == "python" else (lambda: malloc(16))
    growth = leak_check.leak_per_cycle(CLASSES[0], cycles=10_000, warmup=500, extra_work=leak)
    key = "blocks" if kind == "python" else "heap"
    assert growth[key] > BOUNDS[key], f"a {kind} leak per cycle read as {figures(growth)}"
