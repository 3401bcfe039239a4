# Gathering a chunk's column statistics: the private module's sort-and-run pass against the
# NumPy gathering bit for bit, hand cases of its order of summation and its keys, and buckets of
# one value left out of the bucket warning's bound.
import zlib

import numpy as np
import pytest

from binforge_learn import ColumnStatistics, DistinctValuesWarning, SupervisedBinner, _core
from binforge_learn._aggregate import FULL_BITS

FIELDS = ("keys", "rows", "weight", "class_weight", "class_rows", "sum_y", "sum_y2", "min_y",
          "max_y", "pair_key", "pair_y", "pair_rows", "pair_weight", "bucket_values")


def _native_gather():
    gather = getattr(_core.native, "column_statistics", None)
    if gather is None:
        pytest.skip("the private module is built without column_statistics")
    return gather


@pytest.fixture
def calls(monkeypatch):
    """Counts the private module's gatherings, so that a test knows which path it compared."""
    gather = _native_gather()
    seen = []

    class Spy:
        def __getattr__(self, name):
            return getattr(_core.native, name)

        def column_statistics(self, *a, **k):
            seen.append(k.get("max_keys"))
            return gather(*a, **k)

    monkeypatch.setattr(_core, "native", Spy())
    return seen


def _numpy_gathered(monkeypatch, *args, **kwargs):
    with monkeypatch.context() as m:
        m.setattr(_core, "native", None)
        return ColumnStatistics.of_column(*args, **kwargs)


def _assert_identical(a, b):
    assert a.mantissa_bits == b.mantissa_bits
    for f in FIELDS:
        x, y = getattr(a, f), getattr(b, f)
        assert (x is None) == (y is None), f
        if x is not None:
            assert x.dtype == y.dtype and x.shape == y.shape, f
            assert x.tobytes() == y.tobytes(), f  # bit for bit: NaN and -0.0 included


def _column(rng, n, kind):
    if kind == "distinct":
        return rng.normal(size=n)
    if kind == "ties":
        return np.round(rng.normal(size=n), 1) * 10
    if kind == "special":
        x = rng.integers(-4, 5, n).astype(float) / 2
        x[rng.random(n) < 0.3] = rng.choice([np.nan, np.inf, -np.inf, -0.0, 1e39, -1e-42],
                                            int((rng.random(n) < 0.3).sum()) or 1)[0]
        x[rng.random(n) < 0.1] = np.nan
        x[rng.random(n) < 0.1] = -0.0
        return x
    if kind == "int":
        return rng.integers(-50, 50, n)
    return np.where(rng.random(n) < 0.5, 0.0, rng.exponential(size=n))  # zero-inflated


@pytest.mark.parametrize("kind", ["distinct", "ties", "special", "int", "zeros"])
@pytest.mark.parametrize("dtype", [np.float32, np.float64, None])
@pytest.mark.parametrize("weights", [None, "whole", "fractional"])
@pytest.mark.parametrize("target", ["binary", "two class outputs", "real", "two real outputs"])
def test_the_private_gathering_equals_numpys_bit_for_bit(monkeypatch, calls, kind, dtype,
                                                          weights, target):
    rng = np.random.default_rng(zlib.crc32(repr((kind, dtype, weights, target)).encode()))
    n = 3000
    x = _column(rng, n, kind)
    if dtype is not None:
        with np.errstate(over="ignore"):
            x = x.astype(dtype)
    w = None if weights is None else (
        rng.integers(0, 4, n).astype(float) if weights == "whole"
        else np.where(rng.random(n) < 0.2, 0.0, rng.random(n) * 3))
    if "class" in target or target == "binary":
        outs, k = (2, 4) if "two" in target else (1, 2)
        codes = rng.integers(0, k, (n, outs)).astype(np.uint64)
        y = {"y_codes": [c.view(np.int64) for c in codes.T], "n_classes": k}
    else:
        outs = 2 if "two" in target else 1
        y = {"y_values": [rng.normal(size=n) * 100 for _ in range(outs)]}
    for pairs, cap in ((False, None), (False, 25), (False, 3000), (True, None)):
        got = ColumnStatistics.of_column(x, w, **y, pairs=pairs, max_keys=cap)
        want = _numpy_gathered(monkeypatch, x, w, **y, pairs=pairs)
        if not pairs:
            want = want.within(cap)
        _assert_identical(got, want)
    assert len(calls) == 4  # every one from the private module


def test_keys_rows_and_sums_of_a_hand_case(calls):
    # Rows of one value are summed in row order: 1e16 + 1 + 1 stays 1e16 in that order (each
    # 1 rounds away), where any other order gives 1e16 + 2.
    x = np.array([5.0, -0.0, 5.0, np.nan, 0.0, np.inf, 5.0, 1.0, 7.0], dtype=np.float32)
    w = np.array([1e16, 0.5, 1.0, 2.0, 0.25, 1.0, 1.0, 3.0, 0.0])
    yc = np.array([1, 0, 0, 1, 1, 0, 1, 0, 1], dtype=np.int64)
    s = ColumnStatistics.of_column(x, w, y_codes=[yc], n_classes=2)
    np.testing.assert_array_equal(s.keys, np.array([0.0, 1.0, 5.0, np.nan], dtype=np.float32))
    assert not np.signbit(s.keys[0])  # -0.0 is the key of 0.0
    np.testing.assert_array_equal(s.rows, [2, 1, 3, 2])   # the row of weight 0 takes no part
    assert s.weight.tolist() == [0.75, 3.0, 1e16, 3.0]
    assert s.class_weight[0].tolist() == [[0.5, 0.25], [3.0, 0.0], [1.0, 1e16], [1.0, 2.0]]
    assert s.class_rows[0].tolist() == [[1, 1], [1, 0], [1, 2], [1, 1]]
    yv = np.array([1.0, 2.0, 1.0, 3.0, 4.0, 5.0, 1.0, 6.0, 7.0])
    r = ColumnStatistics.of_column(x, w, y_values=[yv])
    assert r.sum_y[0].tolist() == [0.5 * 2 + 0.25 * 4, 18.0, 1e16, 2 * 3.0 + 5.0]
    assert r.min_y[0].tolist() == [2.0, 6.0, 1.0, 3.0]
    assert r.max_y[0].tolist() == [4.0, 6.0, 1.0, 5.0]
    assert len(calls) == 2


def test_a_target_with_negative_zero_is_gathered_by_numpy(monkeypatch, calls):
    # Which zero the extremes keep follows NumPy's order of comparison: that path serves.
    rng = np.random.default_rng(5)
    x = rng.integers(0, 5, 500).astype(np.float32)
    y = np.where(rng.random(500) < 0.5, 0.0, -0.0)
    got = ColumnStatistics.of_column(x, None, y_values=[y])
    _assert_identical(got, _numpy_gathered(monkeypatch, x, None, y_values=[y]))
    assert len(calls) == 1


@pytest.mark.parametrize("bad, message", [
    (dict(codes=[np.array([0, 2], dtype=np.int64)], n_classes=2), "class index"),
    (dict(codes=[np.array([0, -1], dtype=np.int64)], n_classes=2), "class index"),
    (dict(codes=[np.array([0], dtype=np.int64)], n_classes=2), "one entry per value"),
    (dict(targets=[np.array([1.0, 2.0], dtype=np.float32)]), "dtype"),
])
def test_the_private_gathering_refuses_inconsistent_arrays(bad, message):
    gather = _native_gather()
    with pytest.raises(ValueError, match=message):
        gather(np.array([1.0, 2.0], dtype=np.float32), None, **bad)


def _brute_share(x, bits):
    """The largest share of rows in one bucket of several distinct values, from the rows."""
    v = x[np.isfinite(x)].astype(np.float32) + np.float32(0)
    mask = np.uint32(0xFFFFFFFF ^ ((1 << (FULL_BITS - bits)) - 1))
    cut = (v.view(np.uint32) & mask).view(np.float32)
    best = 0
    for c in np.unique(cut):
        inside = v[cut == c]
        if np.unique(inside).size > 1:
            best = max(best, inside.size)
    return best / x.size


@pytest.mark.parametrize("chunks", [1, 3, 8])
def test_the_bucket_bound_leaves_out_buckets_of_one_value(chunks):
    rng = np.random.default_rng(chunks)
    n = 30000
    # Zero-inflated, with a heavy whole number: both are buckets of one value.
    x = np.where(rng.random(n) < 0.4, 0.0, rng.exponential(size=n))
    x[rng.random(n) < 0.1] = 64.0  # far past the other values, alone in its bucket
    x[rng.random(n) < 0.02] = np.nan
    y = (rng.random(n) < 1 / (1 + np.exp(-np.nan_to_num(x)))).astype(int)
    b = SupervisedBinner(max_distinct=500)
    with pytest.warns(DistinctValuesWarning) as record:
        for rows in np.array_split(rng.permutation(n), chunks):
            b.partial_fit(x[rows, None], y[rows], classes=[0, 1])
    stats = b.column_statistics_[0]
    assert stats.mantissa_bits < FULL_BITS
    want = _brute_share(x, stats.mantissa_bits)
    assert 0 < want < 0.05  # far below the zeros' 40%
    assert stats.largest_bucket_share() == pytest.approx(want, abs=1e-12)
    assert f"the largest of several values holding {want:.2%} of the rows" \
        in str(record[-1].message)


def test_buckets_merged_from_chunks_hold_one_value_only_where_both_sides_agree():
    # The same bucket holds 1.0 in one chunk and 1.0 + 2**-20 in the other: several values.
    x1 = np.r_[np.float32(1.0), np.arange(10, 60, dtype=np.float32)]
    x2 = np.r_[np.float32(1.0) + np.float32(2**-20), np.arange(10, 60, dtype=np.float32)]
    a = ColumnStatistics.of_column(x1, None, y_codes=[np.zeros(x1.size, np.int64)],
                                   n_classes=2, max_keys=20)
    b = ColumnStatistics.of_column(x2, None, y_codes=[np.zeros(x2.size, np.int64)],
                                   n_classes=2, max_keys=20)
    one = np.flatnonzero(a.keys == 1.0)[0]
    assert a.bucket_values[one] == 1.0
    merged = a.merge_within(b, 20)
    at = np.flatnonzero(merged.keys == 1.0)[0]
    assert np.isnan(merged.bucket_values[at]) and merged.rows[at] == 2
    alike = a.merge_within(a, 20)
    assert alike.bucket_values[at] == 1.0
    # merge_within is merge, then within, for everything else.
    plain = a.merge(b).within(20)
    for f in FIELDS[:-1]:
        x, y = getattr(merged, f), getattr(plain, f)
        assert (x is None and y is None) or np.array_equal(x, y, equal_nan=True), f
