# A Train call that fails inside the discretizer leaves the previous model exactly as it was, or untrained.
import subprocess
import sys

import numpy as np
import pytest

import Binforge

UC = Binforge.UnivariateClassificationDiscretizer
UR = Binforge.UnivariateRegressionDiscretizer
CC = Binforge.CategoricalClassificationDiscretizer
CR = Binforge.CategoricalRegressionDiscretizer

NOT_TRAINED = "Cannot use discretizer outputs without first training it"
HUGE = (MemoryError, ValueError, RuntimeError)

# Feature 0 is numeric (one NaN fills the missing-value bin); features 1 and 2 are indicators
# (the last sample has neither, so it routes to the extra bin after categorical training).
X = np.array([[0.5, 1, 0], [1.0, 1, 0], [1.5, 1, 0], [2.0, 0, 1], [2.5, 0, 1], [3.0, 0, 1],
              [3.5, 1, 0], [4.0, 0, 1], [np.nan, 1, 0], [5.0, 0, 0]], dtype=np.float32)
LABELS = np.array([0, 0, 0, 1, 1, 1, 0, 2, 1, 2], dtype=np.uint64)
TARGETS = np.array([[1, 0], [1, 1], [2, 0], [5, 1], [6, 3], [6, 3], [2, 0], [9, 4], [4, 2], [8, 8]],
                   dtype=np.float32)
WEIGHTS = np.array([1, 2, 1, 1, 3, 1, 1, 2, 1, 1], dtype=np.float32)
PROBE = np.array([[-1, 0, 0], [0.75, 1, 0], [2.25, 0, 1], [9, 1, 1], [np.nan, 0, 0], [np.inf, 0.5, 0],
                  [3.75, 0.49, 0.51]], dtype=np.float32)
F0 = np.array([0], dtype=np.uint64)
CATS = np.array([1, 2], dtype=np.uint64)
NAN_FEATURE = np.column_stack([np.full(len(X), np.nan, dtype=np.float32), X])  # feature 0 all NaN


def train_good(cls, criterion):
    d = cls(criterion)
    features = F0 if cls in (UC, UR) else CATS
    y = LABELS if cls in (UC, CC) else TARGETS
    extra = [3] if cls in (UC, CC) else []
    d.Train(X, features, y, *extra, maxLeafNodes=4, sample_weight=WEIGHTS)
    return d


def answers(d):
    """Every output and a transform; repr keeps NaN comparable and float bits visible."""
    return repr((d.numLeaves, d.getLeafNodeWeights(), [a.tolist() for a in d.getInSampleDiscretizations()],
                 d.getBinPredictions().tolist(), d.transform(PROBE).tolist(), d.transform(X).tolist()))


def assert_untrained(d):
    for read in (d.getLeafNodeWeights, d.getInSampleDiscretizations, d.getBinPredictions,
                 lambda: d.transform(PROBE)):
        with pytest.raises(RuntimeError, match=f"^{NOT_TRAINED}$"):
            read()


def y_with(labels, **at):
    y = labels.copy()
    for index, value in at.items():
        y[int(index[1:])] = value
    return y


# (classes, criteria, failing Train arguments, expected error, message or None)
UNIVARIATE_FAILURES = {
    "label at numClasses": (UC, (X, F0, y_with(LABELS, i4=3), 3), ValueError, "class label out of range for numClasses"),
    "label far beyond": (UC, (X, F0, y_with(LABELS, i0=2**64 - 1), 3), ValueError,
                         "class label out of range for numClasses"),
    "second output out of range": (UC, (X, F0, np.column_stack([LABELS, y_with(LABELS, i9=5)]), [3, 4]), ValueError,
                                   "class label out of range for numClasses"),
    "huge numClasses": (UC, (X, F0, LABELS, 2**62), HUGE, None),
    "largest numClasses": (UC, (X, F0, LABELS, 2**64 - 1), HUGE, None),
    "classification feature out of range": (UC, (X, np.array([3], dtype=np.uint64), LABELS, 3), ValueError,
                                            "features(0) must be < X.n_rows"),
    "classification empty features": (UC, (X, np.array([], dtype=np.uint64), LABELS, 3), IndexError,
                                      "Mat::operator(): index out of bounds"),
    "regression feature out of range": (UR, (X, np.array([2**64 - 1], dtype=np.uint64), TARGETS), ValueError,
                                        "features(0) must be < X.n_rows"),
    "regression empty features": (UR, (X, np.array([], dtype=np.uint64), TARGETS), IndexError,
                                  "Mat::operator(): index out of bounds"),
}
CRITERIA = {UC: ["gini", "entropy"], UR: ["squared_error", "absolute_error"],
            CC: ["gini", "entropy"], CR: ["squared_error", "absolute_error"]}


def cases(table):
    return [pytest.param(cls, criterion, args, exc, msg, id=f"{name}-{criterion}")
            for name, (cls, args, exc, msg) in table.items() for criterion in CRITERIA[cls]]


@pytest.mark.parametrize("cls,criterion,args,exc,msg", cases(UNIVARIATE_FAILURES))
def test_univariate_failure_keeps_the_previous_model(cls, criterion, args, exc, msg):
    d = train_good(cls, criterion)
    before = answers(d)
    with pytest.raises(exc) as e:
        d.Train(*args)
    if msg is not None:
        assert str(e.value) == msg
    assert answers(d) == before
    # still usable: training again gives the same model as before
    fresh = train_good(cls, criterion)
    d.Train(X, F0, LABELS if cls is UC else TARGETS, *([3] if cls is UC else []), maxLeafNodes=4,
            sample_weight=WEIGHTS)
    assert answers(d) == answers(fresh)


@pytest.mark.parametrize("cls,criterion", [(UC, "gini"), (UC, "entropy"), (UR, "squared_error"),
                                           (UR, "absolute_error")])
def test_univariate_feature_without_finite_value_changes_nothing(cls, criterion):
    d = train_good(cls, criterion)
    before = answers(d)
    y = LABELS if cls is UC else TARGETS
    assert d.Train(NAN_FEATURE, F0, y, *([3] if cls is UC else [])) is None
    assert answers(d) == before
    untouched = cls(criterion)
    untouched.Train(NAN_FEATURE, F0, y, *([3] if cls is UC else []))
    assert_untrained(untouched)


ZERO_WEIGHT = "Not possible to have a partition of weight 0 for a decision tree"


@pytest.mark.parametrize("args,kw", [
    pytest.param((X, F0, TARGETS), dict(sample_weight=np.zeros(len(X))), id="all weights zero"),
    # minLeafSize 2 admits only the split after position 1, whose left side weighs nothing
    pytest.param((np.array([[0], [1], [2], [3]], dtype=np.float32), F0, np.array([1, 3, 0, 1], dtype=np.float32)),
                 dict(minLeafSize=2, minGainSplit=0.0, sample_weight=[0, 0, 1, 1]), id="weightless leaf"),
])
def test_squared_error_weightless_leaf_keeps_the_previous_model(args, kw):
    d = train_good(UR, "squared_error")
    before = answers(d)
    with pytest.raises(RuntimeError, match=f"^{ZERO_WEIGHT}$"):
        d.Train(*args, **kw)
    assert answers(d) == before
    # the absolute-error criterion has a median of 0 for a weightless leaf and trains
    mae = UR("absolute_error")
    mae.Train(*args, **kw)
    assert 0.0 in mae.getBinPredictions().ravel().tolist()


CATEGORICAL_CHECKS = {
    "numClasses 1": (CC, (X, CATS, LABELS, 1), "numClasses must be >= 2"),
    "numClasses 0 for one output": (CC, (X, CATS, np.column_stack([LABELS, LABELS]), [3, 0]),
                                    "numClasses must be >= 2"),
    # A count too large for memory beside one below 2 still gets the count's own message.
    "numClasses 1 beside a huge one": (CC, (X, CATS, np.column_stack([LABELS, LABELS]), [1, 2**62]),
                                       "numClasses must be >= 2"),
    "classification feature out of range": (CC, (X, np.array([1, 3], dtype=np.uint64), LABELS, 3),
                                            "feature index out of range for X"),
    "label out of range": (CC, (X, CATS, y_with(LABELS, i9=3), 3), "class label out of range for numClasses"),
    "label far beyond": (CC, (X, CATS, y_with(LABELS, i2=2**64 - 1), 3), "class label out of range for numClasses"),
    "regression feature out of range": (CR, (X, np.array([2**64 - 1], dtype=np.uint64), TARGETS),
                                        "feature index out of range for X"),
}


@pytest.mark.parametrize("cls,criterion,args,msg", [
    pytest.param(cls, criterion, args, msg, id=f"{name}-{criterion}")
    for name, (cls, args, msg) in CATEGORICAL_CHECKS.items() for criterion in CRITERIA[cls]])
def test_categorical_refused_call_keeps_the_previous_model(cls, criterion, args, msg):
    d = train_good(cls, criterion)
    before = answers(d)
    with pytest.raises(ValueError) as e:
        d.Train(*args)
    assert str(e.value) == msg
    assert answers(d) == before


@pytest.mark.parametrize("criterion", ["gini", "entropy"])
@pytest.mark.parametrize("num_classes", [2**62, [3, 2**61]])
def test_categorical_counts_beyond_memory_keep_the_previous_model(criterion, num_classes):
    # refused while the counts are converted, before training starts (the late failure of a
    # count that passes the check is in test_class_memory.py)
    d = train_good(CC, criterion)
    before = answers(d)
    y = LABELS if isinstance(num_classes, int) else np.column_stack([LABELS, LABELS])
    with pytest.raises(MemoryError):
        d.Train(X, CATS, y, num_classes)
    assert answers(d) == before
    d.Train(X, CATS, LABELS, 3, maxLeafNodes=4, sample_weight=WEIGHTS)  # still usable
    assert answers(d) == answers(train_good(CC, criterion))


# Class counts whose sum does not fit in 64 bits. Run in a child process: a fault here takes the
# interpreter down, which must not end the rest of the suite.
CHILD = """
import numpy as np, Binforge
X = np.eye(3, dtype=np.float32)
y = np.array([[0, 1], [1, 0], [1, 1]], dtype=np.uint64)[:, :{outputs}]
d = Binforge.CategoricalClassificationDiscretizer()
d.Train(X, np.arange(3, dtype=np.uint64), y, 2)
before = d.getLeafNodeWeights()
try:
    d.Train(X, np.arange(3, dtype=np.uint64), y, {counts})
except (MemoryError, ValueError, RuntimeError) as e:
    print("refused:", type(e).__name__)
else:
    print("trained")
print("kept" if d.getLeafNodeWeights() == before else "changed")
"""


@pytest.mark.parametrize("counts,outputs", [("2**64 - 1", 1), ("[2**64 - 1, 2]", 2), ("[2**63, 2**63]", 2),
                                            ("[2**64 - 2, 3]", 2)])
def test_categorical_class_counts_whose_sum_overflows_are_refused(counts, outputs):
    child = subprocess.run([sys.executable, "-c", CHILD.format(counts=counts, outputs=outputs)],
                           capture_output=True, text=True, timeout=120)
    lines = child.stdout.splitlines()
    assert child.returncode == 0 and len(lines) == 2 and lines[0] == "refused: MemoryError" and lines[1] == "kept", \
        f"exit {child.returncode}\nstdout: {child.stdout}\nstderr: {child.stderr[-3000:]}"
