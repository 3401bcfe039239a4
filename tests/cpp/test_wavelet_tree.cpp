// Tests of WaveletTreeMAE: hand-worked cases and every query against a brute force over the raw lists.
#include <doctest/doctest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <tuple>
#include <limits>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include "criteria/wavelet_tree.hpp"

namespace {

using binforge::MedianStats;
using binforge::QuantileResult;
using binforge::WaveletTreeMAE;

arma::Row<float> row(const std::vector<float>& v) {
  arma::Row<float> r(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) r[i] = v[i];
  return r;
}

// Straight from the definitions: every query scans the range; no prefix sums, no tree.
struct Brute {
  std::vector<float> y, w;
  std::vector<float> uniq;  // distinct values, ascending (inputs here hold no NaN)

  Brute(std::vector<float> values, std::vector<float> weights) : y(std::move(values)), w(std::move(weights)) {
    uniq = y;
    std::sort(uniq.begin(), uniq.end());
    uniq.erase(std::unique(uniq.begin(), uniq.end()), uniq.end());  // == merges -0 and +0
  }
  int n() const { return static_cast<int>(y.size()); }
  bool ok(int l, int r) const { return l >= 0 && l <= r && r < n(); }
  int rankOf(float v) const {
    return static_cast<int>(std::find(uniq.begin(), uniq.end(), v) - uniq.begin());
  }

  double sumW(int l, int r) const {
    double s = 0.0;
    if (ok(l, r))
      for (int i = l; i <= r; ++i) s += w[i];
    return s;
  }
  double sumWy(int l, int r) const {
    double s = 0.0;
    if (ok(l, r))
      for (int i = l; i <= r; ++i) s += double(w[i]) * double(y[i]);
    return s;
  }
  double sumAbsWy(int l, int r) const {
    double s = 0.0;
    if (ok(l, r))
      for (int i = l; i <= r; ++i) s += std::fabs(double(w[i]) * double(y[i]));
    return s;
  }
  double sumWLE(int l, int r, int k) const {
    double s = 0.0;
    if (ok(l, r))
      for (int i = l; i <= r; ++i)
        if (rankOf(y[i]) <= k) s += w[i];
    return s;
  }
  double sumWyLE(int l, int r, int k) const {
    double s = 0.0;
    if (ok(l, r))
      for (int i = l; i <= r; ++i)
        if (rankOf(y[i]) <= k) s += double(w[i]) * double(y[i]);
    return s;
  }
  int weightedMedianRank(int l, int r, double t) const {
    if (!ok(l, r)) return -1;
    double cum = 0.0;
    for (int k = 0; k < static_cast<int>(uniq.size()); ++k) {
      for (int i = l; i <= r; ++i)
        if (y[i] == uniq[k]) cum += w[i];
      if (cum > t) return k;
    }
    return -1;
  }
  double meanAbsError(int l, int r, double m) const {
    const double W = sumW(l, r);
    if (!ok(l, r) || W <= 0.0) return 0.0;
    double s = 0.0;
    for (int i = l; i <= r; ++i) s += double(w[i]) * std::fabs(double(y[i]) - m);
    return s / W;
  }
  // Values of the range sorted by value (ties in any order).
  std::vector<float> sortedRange(int l, int r) const {
    std::vector<float> v(y.begin() + l, y.begin() + r + 1);
    std::sort(v.begin(), v.end());
    return v;
  }
  QuantileResult quantile(int l, int r, int k) const {
    if (!ok(l, r) || k < 0 || k > r - l) return {};
    const float v = sortedRange(l, r)[k];
    double s = 0.0;
    for (int i = l; i <= r; ++i)
      if (y[i] <= v) s += double(w[i]) * double(y[i]);
    return {double(v), s, k, r - l + 1};
  }
  // Weighted median over the distinct values present in the range, with the midpoint rule.
  MedianStats median(int l, int r) const {
    const double W = sumW(l, r);
    if (!ok(l, r) || W <= 0.0) return {};
    const std::vector<float> v = sortedRange(l, r);
    std::vector<float> present = v;
    present.erase(std::unique(present.begin(), present.end()), present.end());
    const double half = 0.5 * W;
    double cum = 0.0;
    std::size_t j = 0;
    double below = 0.0;
    for (; j < present.size(); ++j) {
      below = cum;
      for (int i = l; i <= r; ++i)
        if (y[i] == present[j]) cum += w[i];
      if (cum > half) break;
    }
    REQUIRE(j < present.size());  // weights here are finite and non-negative
    double m = present[j];
    if (j > 0 && std::fabs(below - half) <= 1e-12) m = (double(present[j]) + double(present[j - 1])) * 0.5;
    MedianStats s;
    s.median = m;
    s.sumWy = sumWy(l, r);
    int countBelow = 0;
    for (int i = l; i <= r; ++i) {
      if (double(y[i]) < m) s.sumWyBelow += double(w[i]) * double(y[i]);
      if (y[i] < present[j]) ++countBelow;
    }
    s.belowIndex = countBelow > 0 ? countBelow - 1 : 0;
    s.count = r - l + 1;
    s.mae = meanAbsError(l, r, m);
    return s;
  }
  int compressedRank(float v) const {
    return static_cast<int>(std::count_if(uniq.begin(), uniq.end(), [v](float u) { return u < v; }));
  }
  int lastRankLt(double x) const {
    return static_cast<int>(std::count_if(uniq.begin(), uniq.end(), [x](float u) { return double(u) < x; })) - 1;
  }
  int lastRankLe(double x) const {
    return static_cast<int>(std::count_if(uniq.begin(), uniq.end(), [x](float u) { return double(u) <= x; })) - 1;
  }
};

// Sums of products of random floats are compared with a tolerance relative to their magnitude.
bool close(double got, double want, double scale) {
  return std::fabs(got - want) <= 1e-9 * (1.0 + std::fabs(scale));
}

bool isZero(const MedianStats& s) {
  return s.median == 0.0 && s.sumWyBelow == 0.0 && s.sumWy == 0.0 && s.belowIndex == 0 && s.count == 0 &&
         s.mae == 0.0;
}
bool isZero(const QuantileResult& q) { return q.value == 0.0 && q.sumWyLE == 0.0 && q.k == 0 && q.count == 0; }

// Every query of the tree against the brute force on the range [l, r] (valid or not).
void checkRange(const WaveletTreeMAE& t, const Brute& b, int l, int r) {
  CAPTURE(l);
  CAPTURE(r);
  const int sigma = static_cast<int>(b.uniq.size());
  const double scale = b.sumAbsWy(l, r) + b.sumW(l, r);
  CHECK(t.range_ok(l, r) == b.ok(l, r));
  CHECK(t.sumW(l, r) == doctest::Approx(b.sumW(l, r)).epsilon(1e-12));
  CHECK(close(t.sum_all(l, r), b.sumWy(l, r), scale));

  for (int k = -1; k <= sigma; ++k) {
    CAPTURE(k);
    CHECK(t.sumWLE(l, r, k) == doctest::Approx(b.sumWLE(l, r, k)).epsilon(1e-12));
    CHECK(close(t.sumWyLE(l, r, k), b.sumWyLE(l, r, k), scale));
  }

  // Thresholds on both sides of every cumulative weight, and outside [0, W).
  std::vector<double> ts{-1.0, 0.0, b.sumW(l, r), b.sumW(l, r) + 1.0, 0.5 * b.sumW(l, r)};
  for (int k = 0; k < sigma; ++k) {
    const double c = b.sumWLE(l, r, k);
    ts.insert(ts.end(), {c, c - 0.25, c + 0.25});
  }
  for (double th : ts) {
    CAPTURE(th);
    CHECK(t.weightedMedianRank(l, r, th) == b.weightedMedianRank(l, r, th));
  }

  // Values present, between, below and above everything.
  std::vector<double> ms{-1e6, 1e6};
  for (std::size_t k = 0; k < b.uniq.size(); ++k) {
    ms.push_back(b.uniq[k]);
    if (k + 1 < b.uniq.size()) ms.push_back(0.5 * (double(b.uniq[k]) + double(b.uniq[k + 1])));
  }
  for (double m : ms) {
    CAPTURE(m);
    CHECK(close(t.mean_abs_error(l, r, m), b.meanAbsError(l, r, m), scale + b.sumW(l, r) * std::fabs(m)));
  }

  for (int k = -1; k <= (b.ok(l, r) ? r - l + 1 : 1); ++k) {
    CAPTURE(k);
    const QuantileResult got = t.quantile(l, r, k), want = b.quantile(l, r, k);
    CHECK(got.value == want.value);
    CHECK(close(got.sumWyLE, want.sumWyLE, scale));
    CHECK(got.k == want.k);
    CHECK(got.count == want.count);
    const double mWant = want.count == 0 ? 0.0 : b.meanAbsError(l, r, want.value);
    CHECK(close(t.mae_from_quantile(l, r, k), mWant, scale + b.sumW(l, r) * std::fabs(want.value)));
  }

  const MedianStats got = t.quantileStatsForMedian(l, r), want = b.median(l, r);
  CHECK(got.median == want.median);
  CHECK(close(got.sumWyBelow, want.sumWyBelow, scale));
  CHECK(close(got.sumWy, want.sumWy, scale));
  CHECK(got.belowIndex == want.belowIndex);
  CHECK(got.count == want.count);
  const double maeScale = scale + b.sumW(l, r) * std::fabs(want.median);
  CHECK(close(got.mae, want.mae, maeScale));
  CHECK(close(got.mae, t.mean_abs_error(l, r, got.median), maeScale));
}

void checkAlphabet(const WaveletTreeMAE& t, const Brute& b) {
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> probes{-inf, inf, -1e30f, 1e30f, std::nanf("")};
  for (float u : b.uniq) probes.insert(probes.end(), {u, std::nextafter(u, -inf), std::nextafter(u, inf)});
  CHECK(t.numDistinct() == static_cast<int>(b.uniq.size()));
  for (float v : probes) {
    CAPTURE(v);
    CHECK(t.get_compressed_rank(v) == b.compressedRank(v));
    CHECK(t.last_rank_strict_lt(v) == b.lastRankLt(v));
    CHECK(t.last_rank_le(v) == b.lastRankLe(v));
  }
}

// Ranges outside 0 <= l <= r < n: every query answers neutrally.
void checkInvalidRanges(const WaveletTreeMAE& t, const Brute& b) {
  const int n = b.n();
  for (auto [l, r] : std::vector<std::pair<int, int>>{{-1, 0}, {0, n}, {2, 1}, {n, n}, {-3, -1}, {1, 0}}) {
    CAPTURE(l);
    CAPTURE(r);
    CHECK_FALSE(t.range_ok(l, r));
    CHECK(t.sumW(l, r) == 0.0);
    CHECK(t.sum_all(l, r) == 0.0);
    CHECK(t.sumWLE(l, r, 0) == 0.0);
    CHECK(t.sumWyLE(l, r, n) == 0.0);
    CHECK(t.weightedMedianRank(l, r, 0.0) == -1);
    CHECK(t.mean_abs_error(l, r, 1.0) == 0.0);
    CHECK(isZero(t.quantile(l, r, 0)));
    CHECK(t.mae_from_quantile(l, r, 0) == 0.0);
    CHECK(isZero(t.quantileStatsForMedian(l, r)));
  }
}

// Seeded list: values drawn from a pool of `distinct` floats (with repeats), weights from a
// dyadic set so that every weight sum is exact and the median rule has no rounding to blur it.
std::pair<std::vector<float>, std::vector<float>> randomLists(std::mt19937& rng, int n, int distinct,
                                                              bool unitWeights, double zeroShare) {
  std::uniform_real_distribution<float> value(-50.0f, 50.0f);
  std::vector<float> pool(distinct);
  for (float& v : pool) v = value(rng);
  if (distinct >= 3) pool[0] = 0.0f, pool[1] = -0.0f;  // one value under two spellings
  std::uniform_int_distribution<int> pick(0, distinct - 1);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const float dyadic[] = {0.5f, 1.0f, 1.5f, 2.0f, 3.0f, 0.25f};
  std::uniform_int_distribution<int> wpick(0, 5);
  std::vector<float> y(n), w(n);
  for (int i = 0; i < n; ++i) {
    y[i] = pool[pick(rng)];
    w[i] = unitWeights ? 1.0f : (unit(rng) < zeroShare ? 0.0f : dyadic[wpick(rng)]);
  }
  return {y, w};
}

}  // namespace

TEST_CASE("WaveletTreeMAE: values (3, 1, 2, 1) with unit weights") {
  const WaveletTreeMAE t(row({3, 1, 2, 1}), row({1, 1, 1, 1}));
  CHECK(t.numDistinct() == 3);
  CHECK(t.uniqueValues() == std::vector<float>{1, 2, 3});
  CHECK(t.get_compressed_rank(3.0f) == 2);
  CHECK(t.get_compressed_rank(1.0f) == 0);
  CHECK(t.get_compressed_rank(4.0f) == 3);

  const MedianStats s = t.quantileStatsForMedian(0, 3);
  CHECK(s.median == 1.5);  // weight of rank 0 is exactly half: midpoint of 2 and 1
  CHECK(s.mae == doctest::Approx(0.75));
  CHECK(s.sumWy == 7.0);
  CHECK(s.sumWyBelow == 2.0);
  CHECK(s.belowIndex == 1);
  CHECK(s.count == 4);

  CHECK(t.weightedMedianRank(0, 3, 2.0) == 1);
  CHECK(t.sumWLE(0, 3, 0) == 2.0);
  const QuantileResult q0 = t.quantile(0, 3, 0), q2 = t.quantile(0, 3, 2);
  CHECK(q0.value == 1.0);
  CHECK(q0.sumWyLE == 2.0);
  CHECK(q2.value == 2.0);
  CHECK(q2.sumWyLE == 4.0);
  CHECK(q2.k == 2);
  CHECK(q2.count == 4);
  CHECK(isZero(t.quantile(0, 3, 4)));  // k > r - l
  CHECK(t.sumW(2, 1) == 0.0);
  CHECK(t.sumW(0, 4) == 0.0);
}

TEST_CASE("WaveletTreeMAE: hand-worked medians") {
  struct Case {
    const char* name;
    std::vector<float> y, w;
    int l, r;
    double median, mae, sumWy, sumWyBelow;
    int belowIndex;
  };
  const std::vector<Case> cases{
      // weight below 2 is 1, not half of 4: no midpoint
      {"(1, 2) weights (1, 3)", {1, 2}, {1, 3}, 0, 1, 2.0, 0.25, 7.0, 1.0, 0},
      // the largest smaller value present has weight 0 and still gives the midpoint
      {"zero-weight predecessor", {1, 2, 3}, {1, 0, 1}, 0, 2, 2.5, 1.0, 4.0, 1.0, 1},
      {"weightless elements ignored", {5, 6, 7}, {0, 0, 1}, 0, 2, 7.0, 0.0, 7.0, 0.0, 1},
      {"single distinct value", {4, 4, 4}, {1, 2, 0}, 0, 2, 4.0, 0.0, 12.0, 0.0, 0},
      // targets of an absolute-error split search: root and the children of each split point
      {"(1, 2, 3, 10) root", {1, 2, 3, 10}, {1, 1, 1, 1}, 0, 3, 2.5, 2.5, 16.0, 3.0, 1},
      {"(1, 2, 3, 10) [0, 0]", {1, 2, 3, 10}, {1, 1, 1, 1}, 0, 0, 1.0, 0.0, 1.0, 0.0, 0},
      {"(1, 2, 3, 10) [1, 3]", {1, 2, 3, 10}, {1, 1, 1, 1}, 1, 3, 3.0, 8.0 / 3.0, 15.0, 2.0, 0},
      {"(1, 2, 3, 10) [0, 1]", {1, 2, 3, 10}, {1, 1, 1, 1}, 0, 1, 1.5, 0.5, 3.0, 1.0, 0},
      {"(1, 2, 3, 10) [2, 3]", {1, 2, 3, 10}, {1, 1, 1, 1}, 2, 3, 6.5, 3.5, 13.0, 3.0, 0},
      {"(1, 2, 3, 10) [0, 2]", {1, 2, 3, 10}, {1, 1, 1, 1}, 0, 2, 2.0, 2.0 / 3.0, 6.0, 1.0, 0},
      {"(1, 2, 3, 10) [3, 3]", {1, 2, 3, 10}, {1, 1, 1, 1}, 3, 3, 10.0, 0.0, 10.0, 0.0, 0},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    const WaveletTreeMAE t(row(c.y), row(c.w));
    const MedianStats s = t.quantileStatsForMedian(c.l, c.r);
    CHECK(s.median == c.median);
    CHECK(s.mae == doctest::Approx(c.mae));
    CHECK(s.sumWy == doctest::Approx(c.sumWy));
    CHECK(s.sumWyBelow == doctest::Approx(c.sumWyBelow));
    CHECK(s.belowIndex == c.belowIndex);
    CHECK(s.count == c.r - c.l + 1);
  }
}

TEST_CASE("WaveletTreeMAE: weightless ranges, empty list and length mismatch") {
  const WaveletTreeMAE t(row({5, 6, 7, 8}), row({0, 0, 1, 0}));
  CHECK(isZero(t.quantileStatsForMedian(0, 1)));
  CHECK(isZero(t.quantileStatsForMedian(3, 3)));
  CHECK(t.mean_abs_error(0, 1, 5.0) == 0.0);
  CHECK(t.weightedMedianRank(0, 1, 0.0) == -1);
  CHECK(t.quantile(0, 1, 1).value == 6.0);  // counts ignore weights

  const WaveletTreeMAE empty{arma::Row<float>(), arma::Row<float>()};
  CHECK(empty.size() == 0);
  CHECK(empty.numDistinct() == 0);
  CHECK(empty.get_compressed_rank(1.0f) == 0);
  CHECK(empty.last_rank_strict_lt(1.0) == -1);
  CHECK(empty.last_rank_le(1.0) == -1);
  checkInvalidRanges(empty, Brute({}, {}));
  CHECK(empty.sumWLE(0, 0, 0) == 0.0);

  CHECK_THROWS_WITH_AS(WaveletTreeMAE(row({1, 2, 3}), row({1, 1})),
                       "WaveletTreeMAE: weights length must match arr length", std::invalid_argument);
  CHECK_THROWS_AS(WaveletTreeMAE(row({}), row({1})), std::invalid_argument);
}

TEST_CASE("WaveletTreeMAE: every query against brute force on seeded lists") {
  struct Config {
    int n, distinct;
    bool unitWeights;
    double zeroShare;
  };
  const std::vector<Config> configs{
      {1, 1, true, 0.0},   {2, 1, false, 0.3},  {2, 2, true, 0.0},    {3, 3, false, 0.0},
      {5, 2, false, 0.5},  {8, 8, true, 0.0},   {9, 5, false, 0.2},   {16, 3, false, 0.0},
      {17, 17, true, 0.0}, {24, 12, false, 0.4}, {33, 33, false, 0.1}, {40, 7, true, 0.0},
      {40, 40, false, 0.9}, {64, 30, true, 0.0}, {150, 150, true, 0.0}, {200, 60, false, 0.2},
  };
  std::mt19937 rng(20240611);
  for (const Config& c : configs) {
    CAPTURE(c.n);
    CAPTURE(c.distinct);
    CAPTURE(c.unitWeights);
    CAPTURE(c.zeroShare);
    auto [y, w] = randomLists(rng, c.n, c.distinct, c.unitWeights, c.zeroShare);
    const WaveletTreeMAE t(row(y), row(w));
    const Brute b(y, w);
    checkAlphabet(t, b);
    checkInvalidRanges(t, b);
    if (c.n <= 40) {
      for (int l = 0; l < c.n; ++l)
        for (int r = l; r < c.n; ++r) checkRange(t, b, l, r);
    } else {
      std::uniform_int_distribution<int> pos(0, c.n - 1);
      for (int i = 0; i < 60; ++i) {
        int l = pos(rng), r = pos(rng);
        if (l > r) std::swap(l, r);
        checkRange(t, b, l, r);
      }
      checkRange(t, b, 0, c.n - 1);
    }
  }
}

TEST_CASE("WaveletTreeMAE: split-point sweep against brute force") {
  // The splitter's pattern: left [0, i] and right [i+1, n-1] for every i, on a deep tree.
  struct Config {
    int n, distinct;
    bool unitWeights;
  };
  std::mt19937 rng(77);
  for (const Config& c : std::vector<Config>{{700, 700, true}, {700, 90, false}, {600, 600, false}}) {
    CAPTURE(c.n);
    CAPTURE(c.distinct);
    auto [y, w] = randomLists(rng, c.n, c.distinct, c.unitWeights, 0.1);
    const WaveletTreeMAE t(row(y), row(w));
    const Brute b(y, w);
    int mismatches = 0;
    for (int i = 0; i + 1 < c.n; ++i) {
      for (auto [l, r] : {std::pair{0, i}, std::pair{i + 1, c.n - 1}}) {
        const MedianStats got = t.quantileStatsForMedian(l, r), want = b.median(l, r);
        const double scale = b.sumAbsWy(l, r) + b.sumW(l, r) * (1.0 + std::fabs(want.median));
        const bool same = got.median == want.median && got.belowIndex == want.belowIndex &&
                          got.count == want.count && close(got.mae, want.mae, scale) &&
                          close(got.sumWyBelow, want.sumWyBelow, scale) && close(got.sumWy, want.sumWy, scale);
        if (!same) {
          CAPTURE(l);
          CAPTURE(r);
          CHECK(got.median == want.median);
          CHECK(got.mae == doctest::Approx(want.mae));
          ++mismatches;
        }
      }
    }
    CHECK(mismatches == 0);
  }
}

TEST_CASE("WaveletTreeMAE: non-dyadic weights agree with brute force within rounding") {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f), weight(0.0f, 3.0f);
  const int n = 300;
  std::vector<float> y(n), w(n);
  for (int i = 0; i < n; ++i) y[i] = value(rng), w[i] = weight(rng);
  const WaveletTreeMAE t(row(y), row(w));
  const Brute b(y, w);
  std::uniform_int_distribution<int> pos(0, n - 1);
  for (int i = 0; i < 300; ++i) {
    int l = pos(rng), r = pos(rng);
    if (l > r) std::swap(l, r);
    CAPTURE(l);
    CAPTURE(r);
    const MedianStats got = t.quantileStatsForMedian(l, r), want = b.median(l, r);
    const double scale = b.sumAbsWy(l, r) + b.sumW(l, r) * (1.0 + std::fabs(want.median));
    CHECK(got.median == want.median);
    CHECK(got.belowIndex == want.belowIndex);
    CHECK(close(got.mae, want.mae, scale));
    CHECK(close(got.sumWyBelow, want.sumWyBelow, scale));
  }
}

namespace {

// The median walk node by node over rank intervals [lo, hi] split at mid = lo + (hi - lo) / 2,
// summing each side by scanning the range: with negative weights the walk's answer depends on
// that shape, so this is the oracle there.
MedianStats nodeWalkMedian(const Brute& b, int l, int r) {
  const double W = b.sumW(l, r);
  if (!b.ok(l, r) || W <= 0.0) return {};
  const double half = 0.5 * W;
  double t = half;
  int lo = 0, hi = static_cast<int>(b.uniq.size()) - 1;
  auto weightIn = [&](int from, int to, double& sum) {
    int count = 0;
    sum = 0.0;
    for (int i = l; i <= r; ++i) {
      const int k = b.rankOf(b.y[i]);
      if (k >= from && k <= to) sum += b.w[i], ++count;
    }
    return count;
  };
  while (lo < hi) {
    const int mid = lo + (hi - lo) / 2;
    double L = 0.0, rest = 0.0;
    weightIn(lo, mid, L);
    if (L > t) {
      hi = mid;
    } else {
      t -= L;
      lo = mid + 1;
    }
    if (weightIn(lo, hi, rest) == 0) return {};  // the walk ran out of range elements
  }
  double below = 0.0;
  const int c = weightIn(0, lo - 1, below);
  double m = b.uniq[lo];
  if (c > 0 && std::fabs(below - half) <= 1e-12) {
    float pred = -std::numeric_limits<float>::infinity();
    for (int i = l; i <= r; ++i)
      if (b.rankOf(b.y[i]) < lo) pred = std::max(pred, b.y[i]);
    m = (m + double(pred)) * 0.5;
  }
  MedianStats s;
  s.median = m;
  s.sumWy = b.sumWy(l, r);
  for (int i = l; i <= r; ++i)
    if (double(b.y[i]) < m) s.sumWyBelow += double(b.w[i]) * double(b.y[i]);
  s.belowIndex = c > 0 ? c - 1 : 0;
  s.count = r - l + 1;
  s.mae = b.meanAbsError(l, r, m);
  return s;
}

}  // namespace

TEST_CASE("WaveletTreeMAE: negative weights follow the node-by-node walk") {
  std::mt19937 rng(99);
  std::uniform_real_distribution<float> value(-20.0f, 20.0f);
  const float dyadic[] = {-2.0f, -1.0f, -0.5f, 0.0f, 0.5f, 1.0f, 2.0f, 3.0f};
  std::uniform_int_distribution<int> wpick(0, 7);
  int shapeMatters = 0, midpoints = 0;
  for (int n : {5, 12, 23, 31}) {
    std::vector<float> y(n), w(n);
    for (int i = 0; i < n; ++i) y[i] = value(rng), w[i] = dyadic[wpick(rng)];
    const WaveletTreeMAE t(row(y), row(w));
    const Brute b(y, w);
    for (int l = 0; l < n; ++l)
      for (int r = l; r < n; ++r) {
        CAPTURE(n);
        CAPTURE(l);
        CAPTURE(r);
        const MedianStats got = t.quantileStatsForMedian(l, r), want = nodeWalkMedian(b, l, r);
        const double scale = b.sumAbsWy(l, r) + std::fabs(b.sumW(l, r)) * (1.0 + std::fabs(want.median));
        CHECK(got.median == want.median);
        CHECK(got.belowIndex == want.belowIndex);
        CHECK(got.count == want.count);
        CHECK(close(got.mae, want.mae, scale));
        CHECK(close(got.sumWyBelow, want.sumWyBelow, scale));
        if (want.count == 0) continue;
        const auto at = std::find(b.uniq.begin(), b.uniq.end(), want.median);
        if (at == b.uniq.end()) {
          ++midpoints;
        } else {
          // Where the cumulative weight is not monotone, the first rank passing half need not be
          // the one the walk finds.
          shapeMatters += b.weightedMedianRank(l, r, 0.5 * b.sumW(l, r)) != at - b.uniq.begin();
        }
      }
  }
  // The data must reach both situations for this to mean much.
  CHECK(shapeMatters > 0);
  CHECK(midpoints > 0);
}

TEST_CASE("WaveletTreeMAE: NaN and infinite values stay within bounds") {
  const float nan = std::nanf(""), inf = std::numeric_limits<float>::infinity();
  const std::vector<float> y{3, nan, 1, inf, 2, nan, -inf, 2, 5, -nan};
  const std::vector<float> w{1, 1, 2, 1, 0, 1, 1, 1, 1, 1};
  const WaveletTreeMAE t(row(y), row(w));
  const int n = static_cast<int>(y.size());
  // NaNs form one distinct value after every number: -inf, 1, 2, 3, 5, inf, NaN.
  CHECK(t.numDistinct() == 7);
  CHECK(std::isnan(t.uniqueValues().back()));
  CHECK(t.get_compressed_rank(inf) == 5);
  for (int l = 0; l < n; ++l)
    for (int r = l; r < n; ++r) {
      CAPTURE(l);
      CAPTURE(r);
      const MedianStats s = t.quantileStatsForMedian(l, r);
      CHECK((s.count == r - l + 1 || isZero(s)));
      for (int k = 0; k <= r - l; ++k) CHECK(t.quantile(l, r, k).count == r - l + 1);
      for (int k = -1; k <= 7; ++k) {
        (void)t.sumWLE(l, r, k);
        (void)t.sumWyLE(l, r, k);
      }
      (void)t.weightedMedianRank(l, r, 0.5 * t.sumW(l, r));
      (void)t.mean_abs_error(l, r, nan);
      (void)t.mae_from_quantile(l, r, 0);
    }
  // The finite stretch [2, 4] = (1, inf, 2) with weights (2, 1, 0): the median is 1 exactly
  // since rank order puts inf last.
  const MedianStats s = t.quantileStatsForMedian(2, 4);
  CHECK(s.median == 1.0);
  CHECK(s.belowIndex == 0);
  // The median of a finite stretch only depends on weights and ranks: (2, 5) -> 3.5. Its sums of
  // w*y are differences of prefix sums that a NaN earlier in the list has already poisoned.
  CHECK(t.quantileStatsForMedian(7, 8).median == 3.5);
  CHECK(std::isnan(t.quantileStatsForMedian(7, 8).sumWy));
}

namespace {

// The sums a pointer tree keeps: per node of rank interval [lo, hi], for every boundary i of its
// elements in position order, the number, weight and w*y of the first i that go left, each a
// running sum in position order. The median walk over it, written from its definition, is the
// oracle for the index's bits: the index must give the very same doubles.
struct PointerTree {
  struct Node {
    int lo = 0, hi = 0;
    std::vector<int> left;
    std::vector<double> w, wy;
    std::unique_ptr<Node> l, r;
  };
  std::vector<float> y, w, uniq;
  std::vector<int> rank;
  std::unique_ptr<Node> root;

  PointerTree(std::vector<float> values, std::vector<float> weights) : y(std::move(values)), w(std::move(weights)) {
    uniq = y;
    std::sort(uniq.begin(), uniq.end());
    uniq.erase(std::unique(uniq.begin(), uniq.end()), uniq.end());
    for (float v : y) rank.push_back(static_cast<int>(std::lower_bound(uniq.begin(), uniq.end(), v) - uniq.begin()));
    // A rank reads as its first element's value, which tells -0 from +0.
    for (std::size_t i = y.size(); i-- > 0;) uniq[rank[i]] = y[i];
    std::vector<int> all(y.size());
    for (std::size_t i = 0; i < y.size(); ++i) all[i] = static_cast<int>(i);
    if (!y.empty()) root = build(0, static_cast<int>(uniq.size()) - 1, all);
  }

  std::unique_ptr<Node> build(int lo, int hi, const std::vector<int>& pos) {
    auto nd = std::make_unique<Node>();
    nd->lo = lo;
    nd->hi = hi;
    if (lo == hi) return nd;
    const int mid = lo + (hi - lo) / 2;
    std::vector<int> goLeft, goRight;
    nd->left = {0};
    nd->w = {0.0};
    nd->wy = {0.0};
    for (int p : pos) {
      const bool isLeft = rank[p] <= mid;
      (isLeft ? goLeft : goRight).push_back(p);
      nd->left.push_back(nd->left.back() + isLeft);
      nd->w.push_back(isLeft ? nd->w.back() + double(w[p]) : nd->w.back());
      nd->wy.push_back(isLeft ? nd->wy.back() + double(w[p]) * double(y[p]) : nd->wy.back());
    }
    nd->l = build(lo, mid, goLeft);
    nd->r = build(mid + 1, hi, goRight);
    return nd;
  }

  // Finite values only: the midpoint's lower neighbour is found by scanning the range.
  MedianStats median(int l, int r) const {
    MedianStats s;
    double W = 0.0, WY = 0.0, WYl = 0.0;  // as running prefix sums, then differences
    bool unit = std::all_of(w.begin(), w.end(), [](float x) { return x == 1.0f; });
    double pw = 0.0, pwl = 0.0;
    for (int i = 0; i <= r; ++i) {
      if (i == l) pwl = pw, WYl = WY;
      pw = pw + double(w[i]);
      WY = double(w[i]) * double(y[i]) + WY;
    }
    W = unit ? double(r - l + 1) : pw - pwl;
    WY -= WYl;
    if (W <= 0.0) return s;
    const double half = 0.5 * W;
    double t = half, Wn = W, wB = 0.0, wyB = 0.0;
    int cB = 0, a = l, b = r + 1;  // node-relative boundaries; at the root, positions
    const Node* nd = root.get();
    while (nd->lo < nd->hi) {
      if (b - a == 1 && Wn > t && t >= 0.0) {
        // One element left whose weight passes t: the walk ends at its rank, adding nothing.
        while (nd->lo < nd->hi) {
          const bool isLeft = nd->left[a + 1] != nd->left[a];
          a = isLeft ? nd->left[a] : a - nd->left[a];
          nd = isLeft ? nd->l.get() : nd->r.get();
        }
        break;
      }
      const double L = nd->w[b] - nd->w[a];
      if (L > t) {
        Wn = L;
        a = nd->left[a], b = nd->left[b];
        nd = nd->l.get();
      } else {
        t -= L;
        Wn -= L;
        wB += L;
        wyB += nd->wy[b] - nd->wy[a];
        cB += nd->left[b] - nd->left[a];
        a -= nd->left[a], b -= nd->left[b];
        nd = nd->r.get();
      }
      if (a == b) return s;
    }
    double m = uniq[nd->lo];
    if (cB > 0 && std::fabs(wB - half) <= 1e-12) {
      float pred = -std::numeric_limits<float>::infinity();
      for (int i = l; i <= r; ++i)
        if (rank[i] < nd->lo) pred = std::max(pred, y[i]);
      m = (m + double(pred)) * 0.5;
    }
    s.median = m;
    s.sumWyBelow = wyB;
    s.mae = (WY - W * m + 2.0 * (wB * m - wyB)) / W;
    s.sumWy = WY;
    s.belowIndex = cB > 0 ? cB - 1 : 0;
    s.count = r - l + 1;
    return s;
  }
};

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void checkSameBits(const MedianStats& got, const MedianStats& want) {
  CHECK(sameBits(got.median, want.median));
  CHECK(sameBits(got.mae, want.mae));
  CHECK(sameBits(got.sumWyBelow, want.sumWyBelow));
  CHECK(sameBits(got.sumWy, want.sumWy));
  CHECK(got.belowIndex == want.belowIndex);
  CHECK(got.count == want.count);
}

}  // namespace

TEST_CASE("WaveletTreeMAE: medians are bit for bit a pointer tree's, with and without cursors") {
  std::mt19937 rng(77);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f), weight(0.0f, 3.0f);
  // (n, distinct values, weights: 0 unit, 1 dyadic with zeros, 2 random)
  const std::vector<std::tuple<int, int, int>> configs{
      {37, 37, 0}, {64, 5, 1}, {65, 65, 2}, {300, 300, 0}, {300, 40, 2}, {1000, 1000, 1}, {2500, 2500, 2}, {2500, 300, 0}};
  for (const auto& [n, distinct, wkind] : configs) {
    CAPTURE(n);
    CAPTURE(distinct);
    CAPTURE(wkind);
    // Magnitudes spread over 2^-40 .. 2^40, so that sums of a few floats round in double and
    // any change in the order of additions shows.
    std::vector<float> pool(distinct);
    std::uniform_int_distribution<int> scale(-40, 40);
    for (float& v : pool) v = std::ldexp(value(rng), scale(rng));
    if (distinct > 3) pool[0] = 0.0f, pool[1] = -0.0f;
    std::vector<float> y(n), w(n);
    std::uniform_int_distribution<int> pick(0, distinct - 1), quarter(0, 8);
    for (int i = 0; i < n; ++i) {
      y[i] = pool[pick(rng)];
      w[i] = wkind == 0 ? 1.0f : wkind == 1 ? 0.25f * static_cast<float>(quarter(rng)) : weight(rng);
    }
    const WaveletTreeMAE t(row(y), row(w));
    const PointerTree p(y, w);
    // Split-point sweeps over a few node layouts, each side with its own cursor as a splitter
    // keeps them, and the same ranges without a cursor.
    for (int parts : {1, 3, 16}) {
      WaveletTreeMAE::Cursor left, right;
      for (int k = 0; k < parts; ++k) {
        const int b = n * k / parts, e = n * (k + 1) / parts - 1;
        for (int i = b; i < e; ++i) {
          const MedianStats wantL = p.median(b, i), wantR = p.median(i + 1, e);
          checkSameBits(t.quantileStatsForMedian(b, i, left), wantL);
          checkSameBits(t.quantileStatsForMedian(i + 1, e, right), wantR);
          if (i % 7 == 0) checkSameBits(t.quantileStatsForMedian(b, i), wantL);
        }
      }
    }
    // Random ranges through one cursor: jumps back and forth must not reuse stale sums.
    WaveletTreeMAE::Cursor c;
    std::uniform_int_distribution<int> pos(0, n - 1);
    for (int q = 0; q < 300; ++q) {
      int l = pos(rng), r = pos(rng);
      if (l > r) std::swap(l, r);
      checkSameBits(t.quantileStatsForMedian(l, r, c), p.median(l, r));
    }
  }
}

TEST_CASE("WaveletTreeMAE: a cursor moved to another index starts afresh") {
  const WaveletTreeMAE a(row({5, 1, 4, 2, 3, 9, 7, 8}), row({1, 1, 1, 1, 1, 1, 1, 1}));
  const WaveletTreeMAE b(row({50, 10, 40, 20, 30, 90, 70, 80}), row({1, 1, 1, 1, 1, 1, 1, 1}));
  WaveletTreeMAE::Cursor c;
  for (int r = 0; r < 8; ++r) {
    checkSameBits(a.quantileStatsForMedian(0, r, c), a.quantileStatsForMedian(0, r));
    checkSameBits(b.quantileStatsForMedian(0, r, c), b.quantileStatsForMedian(0, r));
  }
}

namespace {

// Answers by sorting a copy of the range: O(m log m) for a range of m positions. Unit weights
// and integer values of magnitude below 2^20 keep every sum below 2^53, hence exact, so the
// index must agree bit for bit whatever order it adds in.
struct SortedRangeOracle {
  const std::vector<float>& y;

  std::vector<float> sorted(int l, int r) const {
    std::vector<float> v(y.begin() + l, y.begin() + r + 1);
    std::sort(v.begin(), v.end());
    return v;
  }

  // Smallest value whose count passes half the count strictly; when exactly half lie below it,
  // the midpoint with the largest value below.
  MedianStats median(int l, int r) const {
    const std::vector<float> v = sorted(l, r);
    const double half = 0.5 * static_cast<double>(v.size());
    std::size_t j = static_cast<std::size_t>(half);  // v[j] passes half: j + 1 > half
    while (j > 0 && v[j - 1] == v[j]) --j;             // j: count strictly below v[j]
    double m = v[j];
    if (j > 0 && static_cast<double>(j) == half) m = (double(v[j - 1]) + double(v[j])) * 0.5;
    MedianStats s;
    s.median = m;
    s.count = r - l + 1;
    s.belowIndex = j > 0 ? static_cast<int>(j) - 1 : 0;
    double dev = 0.0;
    for (float x : v) {
      s.sumWy += x;
      if (double(x) < m) s.sumWyBelow += x;
      dev += std::fabs(double(x) - m);
    }
    s.mae = dev / static_cast<double>(v.size());
    return s;
  }
};

}  // namespace

// Node-relative ranks are packed at depth - d bits on level d; with more than 2^17 distinct
// values the widths run from 17 bits down to 1, so entries straddle words at every width.
TEST_CASE("WaveletTreeMAE: packed ranks of a deep index against sorted ranges") {
  std::mt19937 rng(4242);
  const int n = 300000;
  std::uniform_int_distribution<int> pick(-400000, 400000);
  std::vector<float> y(n);
  for (float& v : y) v = static_cast<float>(pick(rng));
  const WaveletTreeMAE t(row(y), row(std::vector<float>(n, 1.0f)));
  REQUIRE(t.numDistinct() > (1 << 17));
  const SortedRangeOracle oracle{y};
  const std::vector<float>& u = t.uniqueValues();

  // Random ranges, lengths spread from one position to the whole list; each also asks the
  // sums below a rank (sumWLE, sumWyLE: O(depth) walks, any rank) and the k-th smallest by
  // count (quantile: k in [0, r - l]).
  std::uniform_int_distribution<int> pos(0, n - 1);
  for (int q = 0; q < 120; ++q) {
    const int len = 1 + static_cast<int>(std::pow(double(n - 1), double(q % 12) / 11.0));
    const int l = std::uniform_int_distribution<int>(0, n - len)(rng), r = l + len - 1;
    CAPTURE(l);
    CAPTURE(r);
    checkSameBits(t.quantileStatsForMedian(l, r), oracle.median(l, r));
    const std::vector<float> v = oracle.sorted(l, r);
    const int k = std::uniform_int_distribution<int>(0, static_cast<int>(u.size()) - 1)(rng);
    double count = 0.0, sum = 0.0;
    for (float x : v)
      if (x <= u[k]) count += 1.0, sum += x;
    CHECK(sameBits(t.sumWLE(l, r, k), count));
    CHECK(sameBits(t.sumWyLE(l, r, k), sum));
    const int kth = std::uniform_int_distribution<int>(0, r - l)(rng);
    CHECK(t.quantile(l, r, kth).value == double(v[kth]));
  }

  // A split-point sweep through two cursors, as the splitter runs one, over a stretch long
  // enough for the cursors to advance and restart from marks.
  WaveletTreeMAE::Cursor left, right;
  const int b = 123457, e = b + 1500;
  for (int i = b; i < e; ++i) {
    checkSameBits(t.quantileStatsForMedian(b, i, left), oracle.median(b, i));
    checkSameBits(t.quantileStatsForMedian(i + 1, e, right), oracle.median(i + 1, e));
  }
}
