# Class counts whose class-weight lists cannot fit in memory: refused with MemoryError before the
# lists are allocated, on every path that takes a class count. Each run is a child process
# under an address-space limit, so a regression ends in that child's MemoryError (or its death),
# never in the kernel's OOM killer taking the test run.
import json
import os
import subprocess
import sys

import numpy as np
import pytest

import Binforge
from binforge_learn import _native



def _sanitized():
    with open("/proc/self/maps") as f:
        return "libasan" in f.read()


# AddressSanitizer reserves terabytes of shadow address space at start-up, so no child can run
# under an address-space limit there; the ordinary run covers these paths.
pytestmark = pytest.mark.skipif(_sanitized(), reason="an address-space limit cannot hold under ASan")

LIMIT = 4 << 30
PHYS = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGESIZE")

CHILD = """
import json, resource, sys, time
resource.setrlimit(resource.RLIMIT_AS, ({limit}, {limit}))
import numpy as np, Binforge
from binforge_learn import _native
counts = {counts}
outputs = 1 if isinstance(counts, int) else len(counts)
X = np.array([[0.5, 1, 0], [1.0, 1, 0], [2.0, 0, 1], [3.0, 0, 1]], dtype=np.float32)
y = np.zeros((4, outputs), dtype=np.uint64)
y[2:] = 1
y = y[:, 0] if outputs == 1 else y
path = "{path}"
d = Binforge.CategoricalClassificationDiscretizer() if path == "categorical" else \\
    Binforge.UnivariateClassificationDiscretizer()
feats = np.array([1, 2] if path == "categorical" else [0], dtype=np.uint64)
if path in ("univariate", "categorical"):
    d.Train(X, feats, y, 2)
    before = d.getLeafNodeWeights()
start = time.perf_counter()
try:
    if path in ("univariate", "categorical"):
        d.Train(X, feats, y, counts)
    elif path == "native":
        _native.train_univariate(X[:, 0].copy(), y, counts, "gini", 1, 1e-7, 0, 0)
    else:
        _native.train_univariate(X[:, 0].copy(), _native.SharedTarget(y, True), counts, "gini",
                                 1, 1e-7, 0, 0)
    error = None
except MemoryError as e:
    error = "MemoryError"
seconds = time.perf_counter() - start
kept = None
if path in ("univariate", "categorical"):
    try:
        kept = d.getLeafNodeWeights() == before
    except RuntimeError:
        kept = False
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss << 10
print(json.dumps(dict(error=error, seconds=seconds, kept=kept, peak=peak)))
"""


def run_child(path, counts, limit=LIMIT):
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    child = subprocess.run([sys.executable, "-c", CHILD.format(limit=limit, counts=counts, path=path)],
                           capture_output=True, text=True, timeout=120, env=env)
    assert child.returncode == 0, f"exit {child.returncode}\n{child.stdout}\n{child.stderr[-3000:]}"
    return json.loads(child.stdout.splitlines()[-1])


# Sixteen outputs whose counts together need just over physical memory in the four lists a
# training holds, though each list alone is small: an allocation-time failure would have
# filled gigabytes before the limit stopped it, so the peak tells a refusal made beforehand.
SPREAD = [PHYS // (8 * 4 * 16) + 1] * 16
PATHS = ["univariate", "categorical", "native", "shared"]


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("counts", [10**9, SPREAD, [2**63, 2**63], 2**64 - 1],
                         ids=["1e9", "spread", "sum-overflows", "largest"])
def test_counts_beyond_memory_are_refused_before_allocating(path, counts):
    if counts == 10**9 and 4 * 8 * 10**9 <= PHYS:
        pytest.skip("this machine holds 10**9 classes' lists")
    out = run_child(path, counts if isinstance(counts, int) else repr(counts))
    assert out["error"] == "MemoryError"
    assert out["seconds"] < 1.0
    assert out["peak"] < 1 << 30
    if path in ("univariate", "categorical"):
        assert out["kept"] is True  # a refused call changes nothing


@pytest.mark.parametrize("path,kept", [("univariate", True), ("categorical", False)])
def test_counts_within_memory_fail_at_allocation_under_a_limit(path, kept):
    """2**27 classes pass the check (4 GiB of lists) but not a 1 GiB address space: the
    allocation's own MemoryError, and the state each class leaves after a failed run."""
    if 4 * 8 * 2**27 > PHYS:
        pytest.skip("too little memory for this count to pass the check")
    out = run_child(path, 2**27, limit=1 << 30)
    assert out["error"] == "MemoryError" and out["kept"] is kept


def fit_outputs(d):
    return (d.numLeaves, d.getLeafNodeWeights(), [b.tolist() for b in d.getInSampleDiscretizations()],
            d.getBinPredictions().tolist())


@pytest.fixture
def table(rng):
    x = rng.normal(size=(400, 1)).astype(np.float32)
    y = ((x[:, 0] > 0.3).astype(np.uint64) + (rng.random(400) < 0.2)).astype(np.uint64)
    return x, y


# Empty classes weigh nothing, so the bins do not depend on the class count; 2**16 + 1 is past
# what the 16-bit scan covers, so the plain scan answers for it.
@pytest.mark.parametrize("criterion", ["gini", "entropy"])
def test_modest_counts_train_as_three_classes(table, criterion):
    x, y = table
    f = np.array([0], dtype=np.uint64)
    runs = []
    for counts in (3, 2**16, 2**16 + 1):
        d = Binforge.UnivariateClassificationDiscretizer(criterion)
        d.Train(x, f, y, counts, maxLeafNodes=6)
        runs.append(fit_outputs(d))
        bins, weights, predictions = _native.train_univariate(x[:, 0].copy(), y, counts, criterion,
                                                              1, 1e-7, 0, 6)
        assert [b.tolist() for b in bins] == runs[-1][2] and list(weights) == runs[-1][1]
        assert np.asarray(predictions).ravel().tolist() == np.ravel(runs[-1][3]).tolist()
    assert runs[0][0] > 1
    assert runs[1] == runs[0] and runs[2] == runs[0]
