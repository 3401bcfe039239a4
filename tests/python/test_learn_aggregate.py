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
    return ColumnStatistics.of_column(c, w[rows], y_values=[y[rows]])


def _same(a, b, exact):
    for name in ("keys", "rows", "weight", "class_weight", "class_rows", "sum_y", "sum_y2",
                 "min_y", "max_y"):
        u, v = getattr(a, name), getattr(b, name)
        assert (u is None) == (v is None), name
        if u is None:
            continue
        if name == "keys" and u.dtype == object:
            assert [(type(k), k) for k in u] == [(type(k), k) for k in v]
        elif exact or name in ("keys", "rows", "weight", "class_rows", "min_y", "max_y"):
            np.testing.assert_array_equal(u, v, err_msg=name)
            if name == "keys":
                assert np.array_equal(np.signbit(u), np.signbit(v))
        else:
            np.testing.assert_allclose(u, v, rtol=1e-12, atol=1e-9, err_msg=name)


@pytest.mark.parametrize("kind", ["class", "real"])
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


def test_bytes_round_trip_and_size(rng):
    x, cat, w, cls, y = _table(rng, 20000)
    for col in (x, factorize(cat, "c")):
        s = ColumnStatistics.of_column(col, w, y_values=[y, -y])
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
