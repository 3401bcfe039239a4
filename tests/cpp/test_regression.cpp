// Univariate regression: squared-error and absolute-error splitters and training.
#include <doctest/doctest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "criteria/univariate_regression.hpp"
#include "test_support.hpp"

using namespace binforge;

namespace {
using binforge_test::messageOf;
// Tests the squared-error and absolute-error splitters directly and through full training. The
// direct tests build a splitter, take its root candidate and pass it to findBestSplit, which
// writes the chosen split into that same candidate; the split fields are therefore read only after
// the call has returned true. The training tests compare bins, statistics and error messages with
// values worked out by hand. The last test checks absolute-error splits against an exhaustive
// search.
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const double kInfD = std::numeric_limits<double>::infinity();

// Turns the row into a one-row matrix, so 0 is its only valid feature index. The default for w is
// an empty row, meaning no weights are given.
template <typename S>
UnivariateRegressionDiscretizer<S> trainOn(const arma::Row<float>& x, const arma::Mat<float>& y,
                                           const arma::Row<float>& w = {}, unsigned long minLeaf = 1,
                                           unsigned long maxLeaves = 0) {
  UnivariateRegressionDiscretizer<S> d;
  arma::Mat<float> X = x;
  arma::Col<unsigned long long> f{0};
  d.Train(X, f, y, minLeaf, 1e-7, 0, maxLeaves, w);
  return d;
}
}  // namespace

TEST_CASE("squared error: root statistics, best split, scores") {
  arma::Row<float> values{1, 2, 3, 4}, weights{1, 1, 1, 1};
  arma::Mat<float> targets{{1, 2, 3, 4}};
  SquaredErrorSplitter s(values, weights, targets);
  auto root = s.makeRoot();
  // One row per output holding the weighted sums of y and y * y: 1+2+3+4 = 10 and 1+4+9+16 = 30.
  CHECK(s.getStats(root) == std::vector<std::vector<double>>{{10, 30}});
  CHECK(root.weightSum == 4.0);
  // Variance from those sums: 30/4 - (10/4)^2 = 7.5 - 6.25 = 1.25.
  CHECK(root.impurity == doctest::Approx(1.25));
  REQUIRE(s.findBestSplit(root, 1));
  // leftEnd is inclusive: positions 0 and 1 go left. Targets {1, 2} and {3, 4} each have variance
  // 0.25, a weighted total of 1, against 2 for cutting off a single end value.
  CHECK(root.leftEnd == 1);
  CHECK(root.leftImpurity == doctest::Approx(0.25));
  CHECK(root.rightImpurity == doctest::Approx(0.25));
  // Begin 3 lies past end 2, so the range is empty and must score 0.
  CHECK(s.score(s.makeEmptyStats(), 3, 2) == 0.0);
  CHECK(s.predict(root) == std::vector<float>{2.5f});
}

TEST_CASE("squared error: zero-weight leaves cannot be predicted") {
  arma::Row<float> values{1, 2}, weights{2, 0};
  arma::Mat<float> targets{{1, 5}};
  SquaredErrorSplitter s(values, weights, targets);
  auto root = s.makeRoot();
  // The weighted mean is (2*1 + 0*5) / 2 = 1; the weightless target 5 has no pull.
  CHECK(s.predict(root) == std::vector<float>{1.0f});
  CHECK(s.score(s.makeEmptyStats(), 1, 1) == 0.0);

  UnivariateRegressionDiscretizer<SquaredErrorSplitter> d =
      trainOn<SquaredErrorSplitter>({1, 2, 3}, arma::Mat<float>{{1, 2, 3}});
  // Held as a copy, since it is compared after another Train call on the same object.
  const auto before = d.getLeafNodeWeights();
  arma::Mat<float> X{{1, 2, 3}};
  arma::Mat<float> y{{4, 5, 6}};
  arma::Col<unsigned long long> f{0};
  arma::Row<float> zeros(3, arma::fill::zeros);
  CHECK(messageOf([&] { d.Train(X, f, y, 1, 1e-7, 0, 0, zeros); }) ==
        "Not possible to have a partition of weight 0 for a decision tree");
  CHECK(d.getLeafNodeWeights() == before);  // the failed run is not committed
}

TEST_CASE("absolute error: best split, predictions, weightless leaves") {
  arma::Row<float> values{1, 2, 3, 4}, weights{1, 1, 1, 1};
  arma::Mat<float> targets{{1, 2, 3, 10}};
  AbsoluteErrorSplitter s(values, weights, targets);
  auto root = s.makeRoot();
  // The median 2 gives deviations 1 + 0 + 1 + 8 = 10, divided by weight 4.
  CHECK(root.impurity == doctest::Approx(2.5));
  REQUIRE(s.findBestSplit(root, 1));
  // {1, 2, 3} and {10} cost 2 + 0; the other two positions cost 8 each.
  CHECK(root.leftEnd == 2);
  CHECK(s.getStats(root).size() == 1);
  // This splitter reports no running sums: one entry for the output, with nothing in it.
  CHECK(s.getStats(root)[0].empty());

  auto d = trainOn<AbsoluteErrorSplitter>({1, 2, 3, 4}, targets, {}, 1, 2);
  CHECK(d.getBinPredictions() == std::vector<std::vector<float>>{{2.0f}, {10.0f}});
  CHECK(d.getLeafNodeStats()[0] == std::vector<std::vector<double>>{{}});

  auto z = trainOn<AbsoluteErrorSplitter>({1, 2, 3}, arma::Mat<float>{{5, 6, 7}},
                                          arma::Row<float>(3, arma::fill::zeros));
  CHECK(z.getNumLeaves() == 1);
  // Zero total weight gives a single bin predicting 0 here, where squared error throws.
  CHECK(z.getBinPredictions() == std::vector<std::vector<float>>{{0.0f}});
}

TEST_CASE("two outputs: each scored and predicted on its own") {
  arma::Mat<float> y{{1, 1, 5, 5}, {0, 0, 8, 8}};
  auto sq = trainOn<SquaredErrorSplitter>({1, 2, 3, 4}, y, {}, 1, 2);
  // Outer entries are bins, inner ones outputs. Cutting after the second sample makes both outputs
  // constant on each side, so mean and median agree and both splitters must give the same
  // predictions.
  CHECK(sq.getBinPredictions() == std::vector<std::vector<float>>{{1, 0}, {5, 8}});
  auto ab = trainOn<AbsoluteErrorSplitter>({1, 2, 3, 4}, y, {}, 1, 2);
  CHECK(ab.getBinPredictions() == std::vector<std::vector<float>>{{1, 0}, {5, 8}});
}

TEST_CASE("regression training: missing values, checks and direct-caller weight errors") {
  using D = UnivariateRegressionDiscretizer<SquaredErrorSplitter>;
  D d;
  arma::Mat<float> X{{1, kNaN, 2, 3}};
  arma::Mat<float> y{{1, 10, 2, 3}};
  arma::Col<unsigned long long> f{0};
  arma::Row<float> w{1, 2, 1, 1};
  d.Train(X, f, y, 1, 1e-7, 0, 0, w);
  CHECK(d.getInSampleDiscretizations().back() == binforge::BinRows{1});
  // The NaN sample has its own bin at the end. With y = 10 and weight 2 its sums are 2*10 = 20 and
  // 2*100 = 200.
  CHECK(d.getLeafNodeStats().back() == std::vector<std::vector<double>>{{20, 200}});
  CHECK(d.getLeafNodeWeights().back() == 2.0);

  arma::Mat<float> yShort(1, 3);
  arma::Col<unsigned long long> none, f9{9};
  arma::Row<float> empty, shortW{1, 1};
  CHECK(messageOf([&] { d.Train(X, f, yShort, 1, 0, 0, 0, empty); }) == "y columns must equal X.n_cols");
  CHECK(messageOf([&] { d.Train(X, none, y, 1, 0, 0, 0, empty); }) == "Mat::operator(): index out of bounds");
  CHECK(messageOf([&] { d.Train(X, f9, y, 1, 0, 0, 0, empty); }) == "features(0) must be < X.n_rows");
  arma::Mat<float> X2{{1, 2, kNaN, 3}};
  CHECK(messageOf([&] { d.Train(X2, f, y, 1, 0, 0, 0, shortW); }) == "Mat::operator(): index out of bounds");
  // Two weights for four samples again, but with no missing value the error comes with a different
  // message than for X2.
  arma::Mat<float> X3{{1, 2, 3, 4}};
  CHECK(messageOf([&] { d.Train(X3, f, y, 1, 0, 0, 0, shortW); }) ==
        "sample_weights index out of range for training sample order");
  // The bins of the first, successful Train still stand after the failed calls.
  CHECK(d.getInSampleDiscretizations().back() == binforge::BinRows{1});
}

TEST_CASE("regression training: features (2, 0) bins row 2 only; all NaN trains nothing") {
  using D = UnivariateRegressionDiscretizer<AbsoluteErrorSplitter>;
  D d;
  arma::Mat<float> X{{9, 9, 9, 9}, {0, 0, 0, 0}, {1, 2, 3, 4}};
  arma::Mat<float> y{{0, 0, 5, 5}};
  arma::Col<unsigned long long> f{2, 0};
  arma::Row<float> w;
  d.Train(X, f, y, 1, 1e-7, 0, 0, w);
  // Row 2 is cut midway between 2 and 3, where y jumps from 0 to 5. Row 0 is constant and could
  // not give 2.5. The last bin is open, so its bound is infinity.
  CHECK(d.getThresholds() == std::vector<double>{2.5, kInfD});
  D never;
  arma::Mat<float> Xn{{kNaN, kNaN}};
  arma::Mat<float> yn{{1, 2}};
  arma::Col<unsigned long long> f0{0};
  never.Train(Xn, f0, yn, 1, 0, 0, 0, w);
  CHECK_FALSE(never.isTrained());
}

TEST_CASE("absolute error splits agree with a brute-force search of weighted medians") {
  std::mt19937 rng(99);
  for (int trial = 0; trial < 200; ++trial) {
    const std::size_t n = 2 + rng() % 30;
    arma::Row<float> x(n), w(n);
    arma::Mat<float> y(1, n);
    for (std::size_t i = 0; i < n; ++i) {
      // Distinct, ascending values allow a cut at every position, so the brute force needs no
      // check for ties.
      x[i] = static_cast<float>(i);
      y(0, i) = static_cast<float>(rng() % 7);
      // Weights 0, 1 and 2 make weightless samples common, and now and then a whole node of weight
      // 0.
      w[i] = static_cast<float>(rng() % 3);
    }
    AbsoluteErrorSplitter s(x, w, y);
    auto root = s.makeRoot();
    const bool found = s.findBestSplit(root, 1);
    // brute force: total weighted deviation of both sides, minimised over split positions
    auto cost = [&](std::size_t b, std::size_t e) {  // [b, e]
      std::vector<float> vs, ws;
      for (std::size_t i = b; i <= e; ++i) {
        vs.push_back(y(0, i));
        ws.push_back(w[i]);
      }
      const auto r = Criterion::absoluteError(vs, ws);
      // Mean times weight gives the total deviation, which can be added across the two sides.
      return r.meanAbsError * r.totalWeight;
    };
    double W = 0;
    for (float v : w) W += v;
    // With no weight at all the splitter must report no split, and there is no cost to compare.
    if (W <= 0) {
      CHECK_FALSE(found);
      continue;
    }
    double best = std::numeric_limits<double>::infinity();
    // Stopping at i + 1 < n keeps at least one sample on the right.
    for (std::size_t i = 0; i + 1 < n; ++i) best = std::min(best, cost(0, i) + cost(i + 1, n - 1));
    REQUIRE(found);
    // Costs are compared rather than positions, because several cuts can tie for the least cost.
    CHECK(cost(0, root.leftEnd) + cost(root.rightBegin, n - 1) == doctest::Approx(best));
  }
}
