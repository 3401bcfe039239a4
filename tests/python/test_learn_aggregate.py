# Mergeable column statistics: chunked and merged in any order they equal the whole table's,
# and the tables of fitted bins drawn from them equal those drawn from the rows.
import functools

import numpy as np
import pytest

pytest.importorskip("sklearn")
pd = pytest.importorskip("pandas")

from binforge_learn import MISSING, SupervisedBinner  # noqa: E402
from binforge_learn._aggregate import ColumnStatistics  # noqa: E402
from binforge_learn._columns import factorize  # noqa: E402


def _table(rng, n):
    x = np.round(rng.normal(size=n), 2)
    x[rng.random(n) < 0.05] = np.nan
    x[rng.random(n) < 0.01] = np.inf
    x[rng.random(n) < 0.02] = -0.0
    cat = rng.choice(np.array(["a", "b", "c", 1, 2.5, True, None], dtype=object), n)
    w = rng.integers(0, 4, n).astype(float)  # whole numbers, zeros included
    cls = rng.integers(0, 3, n)
    y = rng.normal(size=n) * 3 + x.clip(-5, 5) if np.isfinite(x).all() else rng.normal(size=n)
    return x, cat, w, cls, y


def _stats(col, w, rows, cls, y, kind):
    c = col[rows] if not isinstance(col, tuple) else (col[0], col[1][rows])
    if kind == "class":
        return ColumnStatistics.of_column(c, w[rows], y_codes=[cls[rows]], n_classes=3)
    if kind == "pairs":  # few distinct y per key, so that pairs meet across chunks
        return ColumnStatistics.of_column(c, w[rows], y_values=[np.round(y[rows]),
                                                                 np.round(y[rows]) % 3],
                                          pairs=True)
    return ColumnStatistics.of_column(c, w[rows], y_values=[y[rows]])


def _same(a, b, exact):
    for name in ("keys", "rows", "weight", "class_weight", "class_rows", "sum_y", "sum_y2",
                 "min_y", "max_y", "pair_key", "pair_y", "pair_rows", "pair_weight"):
        u, v = getattr(a, name), getattr(b, name)
        assert (u is None) == (v is None), name
        if u is None:
            continue
        if name == "keys" and u.dtype == object:
            assert [(type(k), k) for k in u] == [(type(k), k) for k in v]
        elif exact or name in ("keys", "rows", "weight", "class_rows", "min_y", "max_y") \
                or name.startswith("pair_"):
            np.testing.assert_array_equal(u, v, err_msg=name)
            if name == "keys":
                assert np.array_equal(np.signbit(u), np.signbit(v))
        else:
            np.testing.assert_allclose(u, v, rtol=1e-12, atol=1e-9, err_msg=name)


@pytest.mark.parametrize("kind", ["class", "real", "pairs"])
@pytest.mark.parametrize("categorical", [False, True])
@pytest.mark.parametrize("seed", range(3))
def test_chunks_merged_in_any_order_equal_the_whole(kind, categorical, seed):
    rng = np.random.default_rng(seed)
    n = 3000
    x, cat, w, cls, y = _table(rng, n)
    col = factorize(cat, "c") if categorical else x
    whole = _stats(col, w, np.arange(n), cls, y, kind)
    cuts = np.sort(rng.choice(np.arange(1, n), 6, replace=False))
    parts = [_stats(col, w, r, cls, y, kind) for r in np.split(rng.permutation(n), cuts)]
    left = functools.reduce(lambda a, b: a.merge(b), parts)
    assert len(parts) == 7
    tree = parts[5].merge(parts[0]).merge(parts[3].merge(parts[6].merge(parts[1]))) \
        .merge(parts[4].merge(parts[2]))
    for merged in (left, tree):
        # Class statistics with whole-number weights are exact; real sums may differ in the
        # last bits with the order of addition.
        _same(merged, whole, exact=kind == "class")
    assert whole.rows.sum() == (w > 0).sum()
    if not categorical:
        assert np.isnan(whole.keys[-1]) and not np.isnan(whole.keys[:-1]).any()
        assert whole.rows[-1] == (~np.isfinite(x) & (w > 0)).sum()
    else:
        assert whole.keys[-1] is MISSING
    if kind == "pairs":
        # Every kept row is in exactly one pair, and no pair repeats.
        assert whole.pair_rows.sum() == whole.rows.sum()
        ys = whole.pair_y
        assert len({(k, *ys[:, i]) for i, k in enumerate(whole.pair_key)}) == whole.n_pairs


def test_pairs_follow_their_keys_through_take_and_regrouping():
    # Keys 1.0 (y 5, 5, 7), 2.0 (y 5), 3.0 (y 1): a brute-force count of (key, y) after each
    # operation.
    s = ColumnStatistics.of_column(np.array([2.0, 1.0, 3.0, 1.0, 1.0], dtype=np.float32),
                                   np.array([1.0, 2.0, 1.0, 1.0, 4.0]),
                                   y_values=[np.array([5.0, 5.0, 1.0, 5.0, 7.0])], pairs=True)
    assert s.pair_key.tolist() == [0, 0, 1, 2] and s.pair_y[0].tolist() == [5, 7, 5, 1]
    assert s.pair_rows.tolist() == [2, 1, 1, 1] and s.pair_weight.tolist() == [3, 4, 1, 1]
    t = s.take(np.array([2, 0]))  # keys 3.0, 1.0 in that order
    assert t.keys.tolist() == [3.0, 1.0]
    assert t.pair_key.tolist() == [0, 1, 1] and t.pair_y[0].tolist() == [1, 5, 7]
    g = s.regrouped(np.array([0, 0, 1]), np.array([1.0, 3.0], dtype=np.float32))
    assert g.pair_key.tolist() == [0, 0, 1] and g.pair_y[0].tolist() == [5, 7, 1]
    assert g.pair_rows.tolist() == [3, 1, 1] and g.pair_weight.tolist() == [4, 4, 1]
    # The weighted median of group 0 (y 5 weighing 4, y 7 weighing 4): the midpoint, as the
    # rule of a fit over the rows takes it when the weight below is exactly half.
    assert g.grouped(np.array([0, 1]), 2).median.tolist() == [[6.0, 1.0]]
    with pytest.raises(ValueError, match=r"column 'x' holds 4 distinct \(value, target\) "
                                         r"pairs, more than max_distinct=3"):
        s.within(3, "x")
    assert s.within(4, "x") is s


@pytest.mark.parametrize("kind", ["class", "real"])
def test_tables_from_statistics_equal_tables_from_rows(kind, rng):
    n = 4000
    x, cat, w, cls, y = _table(rng, n)
    X = pd.DataFrame({"x": x, "c": cat})
    target = (cls > 0).astype(int) if kind == "class" else y
    binner = SupervisedBinner(max_column_pvalue=None, special_values={"x": [0.0]},
                              target_type="binary" if kind == "class" else "continuous"
                              ).fit(X, target, w)
    for j, col in enumerate([x, factorize(cat, "c")]):
        b = binner.binnings_[j]
        kw = dict(y_codes=[target], n_classes=2) if kind == "class" else dict(y_values=[y])
        got = ColumnStatistics.of_column(col, w, **kw).bin_stats(b)
        want = binner.bin_stats_[j]
        np.testing.assert_array_equal(got.count, want.count)
        np.testing.assert_array_equal(got.weight, want.weight)
        if kind == "class":
            np.testing.assert_array_equal(got.class_weight, want.class_weight)
            np.testing.assert_array_equal(got.class_count, want.class_count)
            np.testing.assert_array_equal(got.woe_iv()[0], want.woe_iv()[0])
        else:
            for name in ("mean", "std", "min", "max"):
                np.testing.assert_allclose(getattr(got, name), getattr(want, name),
                                           rtol=1e-10, atol=1e-12, err_msg=name)
            assert np.isnan(got.median).all()  # not exact from aggregates: left out
            paired = ColumnStatistics.of_column(col, w, y_values=[y], pairs=True).bin_stats(b)
            np.testing.assert_array_equal(paired.median, want.median)


def test_bytes_round_trip_and_size(rng):
    x, cat, w, cls, y = _table(rng, 20000)
    for col in (x, factorize(cat, "c")):
        s = ColumnStatistics.of_column(col, w, y_values=[y, -y], pairs=True)
        back = ColumnStatistics.from_bytes(s.to_bytes())
        _same(back, s, exact=True)
    # About 8 B per key per statistic: a column of 10^4 distinct values takes 10^4 keys
    # whatever its rows.
    many = np.repeat(np.arange(10_000, dtype=np.float32), 30)
    s = ColumnStatistics.of_column(many, np.ones(many.size), y_codes=[np.zeros(many.size,
                                                                               dtype=np.int64)],
                                   n_classes=2)
    assert s.n_keys == 10_000 and s.nbytes == 10_000 * (4 + 8 + 8 + 2 * 8 + 2 * 8)
    with pytest.raises(ValueError, match="needs the output of ColumnStatistics.to_bytes"):
        ColumnStatistics.from_bytes(_npz_without_format())


def _npz_without_format():
    import io
    buf = io.BytesIO()
    np.savez(buf, keys=np.zeros(1))
    return buf.getvalue()


def test_statistics_of_other_kinds_do_not_merge(rng):
    x, cat, w, cls, y = _table(rng, 200)
    num = ColumnStatistics.of_column(x, w, y_codes=[cls], n_classes=3)
    with pytest.raises(ValueError, match="different kinds of column or target"):
        num.merge(ColumnStatistics.of_column(factorize(cat, "c"), w, y_codes=[cls], n_classes=3))
    with pytest.raises(ValueError, match="different kinds of column or target"):
        num.merge(ColumnStatistics.of_column(x, w, y_values=[y]))
    with pytest.raises(ValueError, match="different classes or outputs"):
        num.merge(ColumnStatistics.of_column(x, w, y_codes=[cls], n_classes=4))


@pytest.mark.parametrize("as_series", [False, True])
def test_the_callers_column_is_left_as_it_was(rng, as_series):
    # Keys are made in place from the column read as float32; a float32 column given as it is
    # must come back untouched (-0.0 and infinities included).
    x, _, w, cls, _ = _table(rng, 500)
    col = x.astype(np.float32)
    before = col.copy()
    arg = pd.Series(col) if as_series else col
    s = ColumnStatistics.of_column(arg, None, y_codes=[cls], n_classes=3)
    np.testing.assert_array_equal(col, before)
    assert np.array_equal(np.signbit(col), np.signbit(before))
    assert s.rows.sum() == col.size
