// Randomized robustness of WaveletTreeMAE and Criterion: extreme inputs, any range, neutral results, no crash.
#include <doctest/doctest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include "criteria/criterion.hpp"
#include "criteria/wavelet_tree.hpp"
#include "test_support.hpp"

namespace {
using binforge_test::sameDouble;

using binforge::AbsoluteErrorStats;
using binforge::Criterion;
using binforge::MedianStats;
using binforge::QuantileResult;
using binforge::WaveletTreeMAE;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kMax = std::numeric_limits<float>::max();
constexpr float kTiny = std::numeric_limits<float>::denorm_min();

// Values and weights that stress comparisons and sums, and the tame ones the splitters see.
const std::vector<float> kExtremeValues{kNaN, kInf, -kInf, 0.0f, -0.0f, 1.0f, -1.0f, 2.5f, kMax, -kMax, kTiny, 1e-30f, 7.0f};
const std::vector<float> kExtremeWeights{kNaN, kInf, -kInf, 0.0f, -0.0f, -1.0f, 0.5f, 1.0f, 3.0f, kMax, kTiny, 1e30f};
const std::vector<float> kTameValues{-3.0f, -1.0f, 0.0f, 1.0f, 1.5f, 2.0f, 4.0f, 10.0f};
const std::vector<float> kTameWeights{0.0f, 0.5f, 1.0f, 2.0f, 3.0f};

// A fixed seed makes each run draw the same sequence, so a captured trial number is enough to
// reproduce a failure. Adding or reordering draws changes all later cases.
struct Rng {
  std::mt19937_64 gen;
  explicit Rng(unsigned seed) : gen(seed) {}
  // Needs n > 0, as the modulo would otherwise divide by zero; pick therefore needs a non-empty
  // pool.
  int below(int n) { return static_cast<int>(gen() % static_cast<unsigned>(n)); }
  bool chance(int oneIn) { return below(oneIn) == 0; }
  float pick(const std::vector<float>& pool) { return pool[below(static_cast<int>(pool.size()))]; }
  std::vector<float> list(int n, const std::vector<float>& pool) {
    std::vector<float> v(n);
    for (float& x : v) x = pick(pool);
    return v;
  }
  // Positions and ranks: in range, at the edges, or far outside.
  int index(int n) {
    // Half of the draws fall in the default branch and are valid when n > 0; the rest lie just
    // below, just past the end, or at the limits of int.
    switch (below(6)) {
      case 0: return -1 - below(3);
      case 1: return n + below(3);
      case 2: return below(2) ? INT_MIN : INT_MAX;
      default: return n > 0 ? below(n) : 0;
    }
  }
  double threshold() {
    const double pool[] = {std::nan(""), INFINITY, -INFINITY, -1.0, 0.0, 0.5, 1.0, 3.0, 1e300};
    // The bound 9 must match the length of the pool above.
    return pool[below(9)];
  }
};

arma::Row<float> row(const std::vector<float>& v) {
  arma::Row<float> r(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) r[i] = v[i];
  return r;
}

// The isZero overloads recognise the neutral result. A NaN field fails them, while -0.0 passes.
bool isZero(const MedianStats& s) {
  return s.median == 0.0 && s.sumWyBelow == 0.0 && s.sumWy == 0.0 && s.belowIndex == 0 && s.count == 0 &&
         s.mae == 0.0;
}
bool isZero(const QuantileResult& q) { return q.value == 0.0 && q.sumWyLE == 0.0 && q.k == 0 && q.count == 0; }
bool isZero(const AbsoluteErrorStats& a) { return a.median == 0.0 && a.meanAbsError == 0.0 && a.totalWeight == 0.0; }
// Ranges include both ends. For n = 0 no pair qualifies, since r < 0 contradicts 0 <= l <= r.
bool rangeOk(int n, int l, int r) { return l >= 0 && l <= r && r < n; }

// Every query of one tree at one (l, r), with the neutral answers the structure documents.
void probeRange(const WaveletTreeMAE& t, const std::vector<float>& y, const std::vector<float>& w, int l, int r,
                Rng& rng) {
  const int n = static_cast<int>(y.size());
  const int sigma = t.numDistinct();
  const bool ok = rangeOk(n, l, r);
  CAPTURE(l);
  CAPTURE(r);
  CHECK(t.range_ok(l, r) == ok);

  // Two thirds of the draws cover -1 to sigma, one step outside the valid ranks on both sides; the
  // others come from index and may be far off.
  const int k = rng.below(3) ? rng.below(sigma + 2) - 1 : rng.index(sigma);
  // An empty y falls back to the tame pool because pick cannot draw from an empty list.
  const double m = rng.below(2) ? rng.threshold() : double(rng.pick(y.empty() ? kTameValues : y));
  const double tq = rng.threshold();
  // All queries run before the validity of the range is looked at, so each one also meets bad
  // ranges and must return normally.
  const double sumW = t.sumW(l, r), sumAll = t.sum_all(l, r);
  const double wle = t.sumWLE(l, r, k), wyle = t.sumWyLE(l, r, k);
  const int wmr = t.weightedMedianRank(l, r, tq);
  const double mae = t.mean_abs_error(l, r, m);
  const QuantileResult q = t.quantile(l, r, k);
  const MedianStats s = t.quantileStatsForMedian(l, r);
  const double maeQ = t.mae_from_quantile(l, r, k);
  CHECK(wmr >= -1);
  // The maximum with 1 keeps the bound usable for an empty tree, where sigma is 0.
  CHECK(wmr < std::max(sigma, 1));

  if (!ok) {
    CHECK(sumW == 0.0);
    CHECK(sumAll == 0.0);
    CHECK(wle == 0.0);
    CHECK(wyle == 0.0);
    CHECK(wmr == -1);
    CHECK(mae == 0.0);
    CHECK(isZero(q));
    CHECK(isZero(s));
    CHECK(maeQ == 0.0);
    return;
  }
  // No rank lies at or below a negative k, so both partial sums are empty.
  if (k < 0) {
    CHECK(wle == 0.0);
    CHECK(wyle == 0.0);
  }
  // Plain sums over the range: the same double additions in position order, up to rounding
  // of the prefix differences (only exact when no weight is extreme, so compare loosely).
  double plainW = 0.0;
  bool finiteW = true, nonNegative = true;
  for (int i = l; i <= r; ++i) {
    plainW += double(w[i]);
    finiteW = finiteW && std::isfinite(w[i]);
    nonNegative = nonNegative && !(w[i] < 0.0f);
  }
  if (finiteW && std::isfinite(sumW)) {
    double prefixAbs = 0.0;
    // The tolerance grows with the weights from position 0, not from l, because the range sum is a
    // difference of two prefixes. With 1e30 ahead of l and a weight of 1 in the range, the 1
    // vanishes in both prefixes and the difference can be 0.
    for (int i = 0; i <= r; ++i) prefixAbs += std::fabs(double(w[i]));
    CHECK(std::fabs(sumW - plainW) <= 4.0 * n * 2.220446049250313e-16 * prefixAbs);
  }
  // A NaN sum fails this comparison, so nothing is asked of the result in that case.
  if (sumW <= 0.0) {
    CHECK(mae == 0.0);
    CHECK(isZero(s));
  }

  // For quantile, k is a zero-based position among the elements of the range, whatever their
  // weights: l = 2 and r = 4 allow k from 0 to 2. The same k served as a rank in the sums above,
  // so it can be valid for one query and not for the other.
  const bool qValid = k >= 0 && k <= r - l;
  if (!qValid) {
    CHECK(isZero(q));
    CHECK(maeQ == 0.0);
  } else {
    CHECK(q.count == r - l + 1);
    CHECK(q.k == k);
    // The k-th smallest by count is one of the range's values (NaN ones compare unequal).
    bool present = false;
    for (int i = l; i <= r; ++i) present = present || double(y[i]) == q.value || (std::isnan(y[i]) && std::isnan(q.value));
    CHECK(present);
  }

  // An all-zero result is legitimate when the range has no positive weight, so the fields are
  // compared only for a filled one.
  if (!isZero(s)) {
    CHECK(s.count == r - l + 1);
    CHECK(s.belowIndex >= 0);
    CHECK(s.belowIndex < s.count);
    CHECK(sameDouble(s.sumWy, sumAll));
  }
  // With tame data the median lies within the range's values and its deviation is >= 0. Its
  // sums are prefix differences, so every position up to r must be tame, and rounding is
  // relative to the prefix magnitudes.
  bool tame = finiteW && nonNegative;
  double lo = INFINITY, hi = -INFINITY, prefixScale = 0.0;
  // Tameness and scale are taken from position 0, since an infinity before l already spoils the
  // prefix differences; lo and hi cover only the range itself.
  for (int i = 0; i <= r; ++i) {
    tame = tame && std::isfinite(y[i]) && std::fabs(y[i]) < 1e18f && std::isfinite(w[i]) && std::fabs(w[i]) < 1e18f;
    // The factor 1 + |y| lets one number bound the prefixes of both w and w * y.
    prefixScale += std::fabs(double(w[i])) * (1.0 + std::fabs(double(y[i])));
    if (i >= l) {
      lo = std::min(lo, double(y[i]));
      hi = std::max(hi, double(y[i]));
    }
  }
  if (tame && plainW > 0.0 && sumW > 0.0) {
    // The count is required here even though the block above skips all-zero results, because
    // positive weight in the range must yield a filled result.
    CHECK(s.count == r - l + 1);
    CHECK(s.median >= lo);
    CHECK(s.median <= hi);
    // Cancellation between prefixes can push a true 0 slightly below zero, so the lower bound is a
    // small negative number scaled like the sums.
    CHECK(s.mae >= -1e-12 * n * prefixScale * (1.0 + std::fabs(s.median)) / plainW);
  }
}

void fuzzTree(const std::vector<float>& y, const std::vector<float>& w, Rng& rng) {
  const WaveletTreeMAE t(row(y), row(w));
  const int n = static_cast<int>(y.size());
  CHECK(t.size() == n);
  const int sigma = t.numDistinct();
  // A non-empty tree has at least one distinct value, even if every entry is NaN.
  CHECK(sigma >= (n > 0 ? 1 : 0));
  CHECK(sigma <= n);
  CHECK(static_cast<int>(t.uniqueValues().size()) == sigma);
  for (float v : {kNaN, kInf, -kInf, 0.0f, rng.pick(kExtremeValues)}) {
    const int c = t.get_compressed_rank(v);
    CHECK(c >= 0);
    // A compressed rank may equal sigma, one past the last distinct value, while the last_rank
    // lookups stop at sigma - 1 and use -1 for none.
    CHECK(c <= sigma);
    CHECK(t.last_rank_strict_lt(v) >= -1);
    CHECK(t.last_rank_strict_lt(v) < std::max(sigma, 1));
    CHECK(t.last_rank_le(v) >= -1);
    CHECK(t.last_rank_le(v) < std::max(sigma, 1));
  }
  // Small trees are tested on every pair from two below to two past the end, (n + 4)^2 pairs or
  // 256 for n = 12; larger ones get 200 random pairs.
  if (n <= 12) {
    for (int l = -2; l <= n + 1; ++l)
      for (int r = -2; r <= n + 1; ++r) probeRange(t, y, w, l, r, rng);
  } else {
    for (int i = 0; i < 200; ++i) {
      int l = rng.index(n), r = rng.index(n);
      // One reversed pair in three stays reversed, so that l > r is probed as well.
      if (rng.below(3) && l > r) std::swap(l, r);
      probeRange(t, y, w, l, r, rng);
    }
  }
  // Arithmetic such as r + 1 done ahead of the range check would overflow at INT_MAX.
  for (int l : {INT_MIN, -1, 0, INT_MAX})
    for (int r : {INT_MIN, -1, n - 1, n, INT_MAX}) probeRange(t, y, w, l, r, rng);
}

}  // namespace

TEST_CASE("fuzz: WaveletTreeMAE survives extreme values, weights and ranges") {
  Rng rng(20261215);
  for (int trial = 0; trial < 400; ++trial) {
    // One trial in eight is empty, and a quarter of the others have one to three elements.
    const int n = rng.chance(8) ? 0 : rng.chance(4) ? 1 + rng.below(3) : 1 + rng.below(60);
    const bool tame = rng.chance(3);
    // Values and weights share the tame flag, as the median bounds in probeRange need both to be
    // tame.
    const std::vector<float> y = rng.list(n, tame ? kTameValues : kExtremeValues);
    const std::vector<float> w = rng.list(n, tame ? kTameWeights : kExtremeWeights);
    CAPTURE(trial);
    fuzzTree(y, w, rng);
  }
}

TEST_CASE("fuzz: WaveletTreeMAE refuses lists of different lengths") {
  Rng rng(7);
  for (int trial = 0; trial < 50; ++trial) {
    const int n = rng.below(20);
    int m = rng.below(20);
    // Equal lengths would be accepted, so m is moved off n.
    if (m == n) ++m;
    CHECK_THROWS_AS(WaveletTreeMAE(row(rng.list(n, kExtremeValues)), row(rng.list(m, kExtremeWeights))),
                    std::invalid_argument);
  }
}

TEST_CASE("fuzz: gini, entropy and squaredError on extreme statistics") {
  Rng rng(11);
  const std::vector<float> counts{kNaN, kInf, -kInf, 0.0f, -0.0f, -1.0f, 0.5f, 1.0f, 3.0f, 1e30f, kTiny};
  for (int trial = 0; trial < 5000; ++trial) {
    const bool tame = rng.chance(3);
    std::vector<std::vector<double>> stats(rng.below(5));
    bool anyPositiveTotal = false, allTame = true;
    std::size_t classes = 0;
    for (auto& out : stats) {
      out.resize(rng.below(6));
      double total = 0.0;
      for (double& c : out) {
        c = tame ? double(rng.pick(kTameWeights)) : double(rng.pick(counts));
        total += c;
        // This looks at the drawn numbers, not at the tame flag, so an extreme draw that happens
        // to be finite and non-negative is held to the bounds too.
        allTame = allTame && std::isfinite(c) && c >= 0.0;
      }
      // A NaN total is not greater than 0, so such an output counts as skipped.
      anyPositiveTotal = anyPositiveTotal || (!out.empty() && total > 0.0);
      classes = std::max(classes, out.size());
    }
    CAPTURE(trial);
    const double g = Criterion::gini(stats), h = Criterion::entropy(stats);
    if (!anyPositiveTotal) {  // every output skipped
      CHECK(g == 0.0);
      CHECK(h == 0.0);
    }
    // Per output, gini stays below 1 and entropy at or below log2 of the class count, so four
    // outputs of up to five classes give at most 4 and about 9.29.
    if (allTame) {
      CHECK(g >= -1e-12);
      CHECK(g <= double(stats.size()));
      CHECK(h >= -1e-12);
      // Without the maximum, an empty stats list would compute 0 * log2(0), which is NaN and fails
      // the check.
      CHECK(h <= double(stats.size()) * std::log2(double(std::max<std::size_t>(classes, 1))) + 1e-9);
    }
    const double W = rng.below(3) ? double(rng.pick(counts)) : rng.threshold();
    const double se = Criterion::squaredError(stats, W);
    if (W <= 0.0) CHECK(se == 0.0);
    bool anyLong = false;
    // An output needs two entries, the sum and the sum of squares, to contribute.
    for (const auto& out : stats) anyLong = anyLong || out.size() >= 2;
    if (!anyLong) CHECK(se == 0.0);
  }
}

TEST_CASE("fuzz: absolute-error functions on extreme lists") {
  Rng rng(13);
  for (int trial = 0; trial < 5000; ++trial) {
    const bool tame = rng.chance(3);
    const int n = rng.below(12);
    const int m = rng.chance(6) ? rng.below(12) : n;  // sometimes mismatched
    const std::vector<float> v = rng.list(n, tame ? kTameValues : kExtremeValues);
    const std::vector<float> w = rng.list(m, tame ? kTameWeights : kExtremeWeights);
    // Only the values are sorted; the weights keep their order. The two calls therefore see
    // different value and weight pairs, and may share only the checks on neutral results and total
    // weight. The median checks further down use just the unsorted variant.
    std::vector<float> sorted = v;
    std::sort(sorted.begin(), sorted.end(), binforge::lessNaNLast);
    CAPTURE(trial);
    const AbsoluteErrorStats a = Criterion::absoluteError(v, w);
    const AbsoluteErrorStats p = Criterion::absoluteErrorPresorted(sorted, w);
    bool negative = false;
    double W = 0.0;
    for (float x : w) {
      // Negative infinity counts as negative, NaN does not; a NaN weight makes W NaN and ends in
      // the last branch below.
      negative = negative || x < 0.0f;
      W += double(x);
    }
    for (const AbsoluteErrorStats& r : {a, p}) {
      if (n == 0 || m != n || negative) {
        CHECK(isZero(r));
      } else if (W <= 0.0) {
        CHECK(r.median == 0.0);
        CHECK(r.meanAbsError == 0.0);
        CHECK(r.totalWeight == W);
      } else if (std::isfinite(W)) {  // the unsorted variant adds in value order
        CHECK(std::fabs(r.totalWeight - W) <= 1e-12 * W);
      } else {
        CHECK(sameDouble(r.totalWeight, W));
      }
    }
    // Finite, non-negative data: the median lies within the values and minimises the deviation.
    bool finite = n > 0 && m == n && !negative && W > 0.0 && std::isfinite(W);
    // The loop stops at the first value that is not finite or is too large.
    for (int i = 0; finite && i < n; ++i) finite = std::isfinite(v[i]) && std::fabs(v[i]) < 1e18f;
    if (finite && tame) {
      CHECK(a.median >= double(sorted.front()));
      CHECK(a.median <= double(sorted.back()));
      double at = 0.0;
      for (int i = 0; i < n; ++i) at += double(w[i]) * std::fabs(double(v[i]) - a.median);
      CHECK(a.meanAbsError == doctest::Approx(at / W).epsilon(1e-9));
      for (float c : v) {
        double other = 0.0;
        for (int i = 0; i < n; ++i) other += double(w[i]) * std::fabs(double(v[i]) - double(c));
        // The slack has an absolute and a relative part, so it works for a deviation of 0 as well
        // as for large ones.
        CHECK(at <= other + 1e-9 * (1.0 + other));
      }
    }
  }
}

TEST_CASE("fuzz: gainAndHessian follows IEEE division") {
  Rng rng(17);
  for (int trial = 0; trial < 2000; ++trial) {
    const float g = rng.pick(kExtremeValues), h = rng.pick(kExtremeWeights);
    const double lambda = rng.threshold();
    // Widening to double before multiplying keeps the square of the largest float finite. A zero
    // denominator is expected to give infinity, or NaN for 0 / 0, which a plain == could not
    // confirm.
    const double want = double(g) * double(g) / (double(h) + lambda);
    CHECK(sameDouble(Criterion::gainAndHessian({g, h}, lambda), want));
  }
}
