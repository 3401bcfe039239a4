// Criterion functions on hand-computed cases and against a brute-force median search.
#include <doctest/doctest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "criteria/criterion.hpp"

using binforge::Criterion;
using Counts = std::vector<std::vector<double>>;

// An output whose counts add up to nothing positive contributes 0, so no division by a zero total
// takes place, and the remaining outputs are added rather than averaged: two outputs of 0.5 give
// 1.0.
TEST_CASE("gini and entropy sum over outputs and skip empty or weightless ones") {
  CHECK(Criterion::gini(Counts{{0, 0}}) == 0.0);
  CHECK(Criterion::gini(Counts{{2, 2}}) == doctest::Approx(0.5));
  CHECK(Criterion::gini(Counts{{2, 2}, {2, 2}}) == doctest::Approx(1.0));
  CHECK(Criterion::gini(Counts{{}, {3, 1}}) == doctest::Approx(1.0 - 0.5625 - 0.0625));
  CHECK(Criterion::entropy(Counts{{1, 1}}) == doctest::Approx(1.0));
  CHECK(Criterion::entropy(Counts{{3, 0}}) == 0.0);
  // Entropy is in bits: the shares 1/4, 1/4 and 1/2 give 0.5 + 0.5 + 0.5 = 1.5.
  CHECK(Criterion::entropy(Counts{{1, 1, 2}}) == doctest::Approx(1.5));
  CHECK(Criterion::entropy(Counts{{-1, 0}}) == 0.0);
}

TEST_CASE("squared error is the weighted variance per output") {
  CHECK(Criterion::squaredError(Counts{{6, 20}}, 0.0) == 0.0);
  // Each output holds the weighted sum of y, then of y squared. With total weight 2 the variance
  // is 20/2 - (6/2)^2 = 1; the second output on the next check adds 8/2 - 0 = 4.
  CHECK(Criterion::squaredError(Counts{{6, 20}}, 2.0) == doctest::Approx(1.0));
  CHECK(Criterion::squaredError(Counts{{6, 20}, {0, 8}}, 2.0) == doctest::Approx(5.0));
  CHECK(Criterion::squaredError(Counts{{6}}, 2.0) == 0.0);  // too short: skipped
}

TEST_CASE("absolute error: weighted median with the half-weight midpoint rule") {
  // When the running weight hits exactly half the total, the median is the midpoint to the next
  // value that carries weight. Four unit weights reach 2 of 4 at value 2, so the median is (2 + 3)
  // / 2 = 2.5. A negative weight, a zero total or unequal lengths give all zeros.
  struct Case { std::vector<float> v, w; double median, mae, total; };
  const std::vector<Case> cases = {
      {{1, 2, 3, 4}, {1, 1, 1, 1}, 2.5, 1.0, 4.0},
      {{1, 2, 3}, {1, 1, 1}, 2.0, 2.0 / 3.0, 3.0},
      {{1, 2}, {1, 3}, 2.0, 0.25, 4.0},
      // a weightless copy of the median value does not count as the value below it
      {{-2, 0, 0}, {1, 0, 1}, -1.0, 1.0, 2.0},
      {{1, 2, 2}, {1, 0, 1}, 1.5, 0.5, 2.0},
      {{1, 2, 2}, {1, 1, 0}, 1.5, 0.5, 2.0},
      {{1, 2, 3}, {1, -1, 1}, 0.0, 0.0, 0.0},
      {{1, 2, 3}, {0, 0, 0}, 0.0, 0.0, 0.0},
      {{}, {}, 0.0, 0.0, 0.0},
      {{1, 2}, {1}, 0.0, 0.0, 0.0},
  };
  for (const auto& c : cases) {
    const auto r = Criterion::absoluteErrorPresorted(c.v, c.w);
    CHECK(r.median == doctest::Approx(c.median));
    CHECK(r.meanAbsError == doctest::Approx(c.mae));
    CHECK(r.totalWeight == doctest::Approx(c.total));
  }
}

TEST_CASE("absoluteError matches a brute-force minimiser on shuffled input") {
  std::mt19937 rng(7);
  // Few distinct values and weights from 0 to 3 make ties, weightless entries and exact
  // half-weight splits frequent.
  for (int trial = 0; trial < 300; ++trial) {
    const int n = 1 + static_cast<int>(rng() % 12);
    std::vector<float> v(n), w(n);
    for (int i = 0; i < n; ++i) {
      v[i] = static_cast<float>(rng() % 6);
      w[i] = static_cast<float>(rng() % 4);
    }
    const auto r = Criterion::absoluteError(v, w);
    double W = 0;
    for (float x : w) W += x;
    if (W <= 0) {
      CHECK(r.meanAbsError == 0.0);
      continue;
    }
    // The weighted median minimises sum w|v - m|: no data value does better.
    double best = std::numeric_limits<double>::infinity();
    // The deviation is convex and piecewise linear in m with kinks only at data values, so trying
    // those is enough to find the minimum.
    for (float m : v) {
      double s = 0;
      for (int i = 0; i < n; ++i) s += w[i] * std::fabs(v[i] - m);
      best = std::min(best, s / W);
    }
    CHECK(r.meanAbsError == doctest::Approx(best));
    // Recomputing the deviation at the returned median ties the two result fields together, also
    // when the median is a midpoint that is not in the data.
    double direct = 0;
    for (int i = 0; i < n; ++i) direct += w[i] * std::fabs(v[i] - r.median);
    CHECK(direct / W == doctest::Approx(r.meanAbsError));
  }
}

TEST_CASE("absoluteError sorts safely when values hold NaN") {
  // Plain < is no strict weak ordering once NaN is mixed with numbers, and std::sort has undefined
  // behaviour without one.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> v(200), w(200, 1.0f);
  for (int i = 0; i < 200; ++i) v[i] = (i % 3 == 0) ? nan : static_cast<float>(i % 17);
  const auto r = Criterion::absoluteError(v, w);
  CHECK(r.totalWeight == 200.0);
}

TEST_CASE("gainAndHessian") {
  // 2 * 2 / (3 + 1) = 1.
  CHECK(Criterion::gainAndHessian({2.0f, 3.0f}, 1.0) == doctest::Approx(1.0));
}
