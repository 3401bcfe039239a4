// Univariate classification: splitter search, tree growth, bins, routing and training checks.
#include <doctest/doctest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/classification_splitter.hpp"
#include "core/univariate_classification.hpp"
#include "test_support.hpp"

using namespace binforge;

namespace {
using binforge_test::messageOf;
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

using GiniDisc = UnivariateClassificationDiscretizer<GiniSplitter>;
using EntropyDisc = UnivariateClassificationDiscretizer<EntropySplitter>;

// One training set: X and y hold a sample per column, and w is either empty, in which case each
// sample counts as weight 1, or a row of weights.
struct Data {
  arma::Mat<float> X;
  arma::Mat<unsigned long> y;
  arma::Row<float> w;
};

// The three lists are sized independently, so a caller can pass fewer or more weights than values;
// the short-weight test relies on that. Weights left out give an empty row.
Data oneFeature(std::vector<float> values, std::vector<unsigned long> labels,
                std::vector<float> weights = {}) {
  Data d;
  d.X = arma::Mat<float>(1, values.size());
  d.y = arma::Mat<unsigned long>(1, labels.size());
  for (std::size_t i = 0; i < values.size(); ++i) d.X(0, i) = values[i];
  for (std::size_t i = 0; i < labels.size(); ++i) d.y(0, i) = labels[i];
  d.w = arma::Row<float>(weights.size());
  for (std::size_t i = 0; i < weights.size(); ++i) d.w[i] = weights[i];
  return d;
}

// Trains on row 0 of X. `classes` holds one class count per output row of y, not a list of labels.
// A maxDepth or maxLeaves of 0 means no limit.
template <typename D>
void train(D& disc, const Data& d, std::vector<unsigned long> classes, unsigned long minLeaf = 1,
           double minGain = 1e-7, unsigned long maxDepth = 0, unsigned long maxLeaves = 0) {
  arma::Col<unsigned long long> features{0};
  disc.Train(d.X, features, d.y, classes, minLeaf, minGain, maxDepth, maxLeaves, d.w);
}

// Independent reference: depth-first CART on sorted values, every candidate split scored from
// scratch. Returns the upper bounds of the leaves in value order.
struct BruteForce {
  // Must be in ascending order before grow() runs; c and w are parallel to it, so all three have
  // to be filled through the same permutation.
  std::vector<float> v;
  std::vector<unsigned long> c;
  std::vector<float> w;
  unsigned long nClasses;
  std::size_t minLeaf;
  double minGain;
  std::size_t maxDepth;
  // Weight of the whole sample, which scales the gain of each node. Set it before calling grow().
  // It may stay 0 when all weights are 0, because grow() then stops on W > 0 before dividing by
  // it.
  double total = 0;

  // Weighted Gini impurity, 1 minus the sum of squared class shares. Class weights (2, 2) give 1 -
  // (0.25 + 0.25) = 0.5.
  double gini(std::size_t b, std::size_t e) const {  // [b, e)
    std::vector<double> counts(nClasses, 0.0);
    for (std::size_t i = b; i < e; ++i) counts[c[i]] += w[i];
    double n = 0;
    for (double x : counts) n += x;
    // An empty or weightless range counts as pure, which also keeps the shares below from dividing
    // by zero.
    if (!(n > 0)) return 0;
    double sq = 0;
    for (double x : counts) sq += (x / n) * (x / n);
    return 1 - sq;
  }
  double weight(std::size_t b, std::size_t e) const {
    double s = 0;
    for (std::size_t i = b; i < e; ++i) s += w[i];
    return s;
  }
  // Appends the upper bounds of the leaves under [b, e) to `out`. The left child is bounded by the
  // chosen threshold and the right child inherits `upper`; visiting left first yields ascending
  // order. Values 1, 2, 3, 4 with classes 0, 0, 1, 1 split at 2.5 into two pure leaves, so `out`
  // becomes 2.5, +inf.
  void grow(std::size_t b, std::size_t e, std::size_t depth, double upper, std::vector<double>& out) {
    const double imp = gini(b, e), W = weight(b, e);
    // A node is a leaf if it is pure up to double epsilon, at the depth limit, too small for two
    // children of minLeaf samples, or without weight.
    bool split = imp > 2.220446049250313e-16 && (maxDepth == 0 || depth < maxDepth) &&
                 e - b >= 2 * minLeaf && W > 0;
    double bestScore = -std::numeric_limits<double>::infinity();
    std::size_t bestI = 0;
    double bestGain = 0, bestThr = 0;
    if (split) {
      // The bounds leave at least minLeaf samples on both sides: with 4 samples and minLeaf 2,
      // just i = 2 is tried.
      for (std::size_t i = b + minLeaf; i + minLeaf <= e; ++i) {  // left = [b, i)
        // Skips equal and nearly equal neighbours. The sum is taken in float, so for larger values
        // such as 24 the 1e-7 is rounded away and the test comes down to equality.
        if (v[i - 1] + 1e-7f >= v[i]) continue;
        const double wL = weight(b, i), wR = weight(i, e);
        const double iL = gini(b, i), iR = gini(i, e);
        // The parent's impurity and weight are the same for each candidate, so the highest negated
        // child impurity is also the highest gain.
        const double s = -(wR * iR) - iL * wL;
        // A tie keeps the earlier candidate, so the lowest threshold wins. Changing this to a
        // strict comparison would pick other trees on tied data.
        if (bestScore >= s) continue;
        bestScore = s;
        bestI = i;
        // Impurity decrease inside the node, scaled by the node's share of the total weight, so a
        // deep node needs a larger local decrease to reach minGain.
        bestGain = (imp - (wL / W * iL + wR / W * iR)) * (W / total);
        bestThr = 0.5 * double(v[i]) + 0.5 * double(v[i - 1]);
      }
      // bestI can stand for "nothing found" at 0 because a real candidate starts at b + minLeaf,
      // which is at least 1. A gain equal to minGain still splits, with epsilon as slack for
      // rounding.
      split = bestI != 0 && !(minGain > bestGain + 2.220446049250313e-16);
    }
    if (!split) {
      out.push_back(upper);
      return;
    }
    grow(b, bestI, depth + 1, bestThr, out);
    grow(bestI, e, depth + 1, upper, out);
  }
};
}  // namespace

TEST_CASE("splitter: split only where the value changes, threshold is the midpoint") {
  arma::Row<float> values{1, 1, 2, 2}, weights{1, 1, 1, 1};
  arma::Mat<unsigned long> labels{{0, 0, 1, 1}};
  GiniSplitter s(values, weights, labels, {2});
  auto root = s.makeRoot();
  CHECK(root.impurity == doctest::Approx(0.5));
  REQUIRE(s.findBestSplit(root, 1));
  CHECK(root.threshold == 1.5);
  // Positions are inclusive: the left child ends at 1 and the right one begins at 2, between the
  // last 1 and the first 2.
  CHECK(root.leftEnd == 1);
  CHECK(root.rightBegin == 2);
  CHECK(root.leftImpurity == 0.0);
  CHECK(root.rightImpurity == 0.0);
  // Both children are pure and the root holds all the weight, so the gain is the full root
  // impurity, (0.5 - 0) * 1.
  CHECK(root.gain == doctest::Approx(root.impurity));
}

TEST_CASE("splitter: minLeafSize limits admissible positions") {
  arma::Row<float> values{1, 2, 3, 4}, weights{1, 1, 1, 1};
  arma::Mat<unsigned long> labels{{0, 1, 0, 1}};
  GiniSplitter s(values, weights, labels, {2});
  auto root = s.makeRoot();
  // Two samples per side leaves one position, and both halves hold classes 0 and 1, so the
  // impurity stays at 0.5 and the gain is 0. The search still reports the split: it takes no
  // minimum gain, so that limit has to be applied by its caller.
  REQUIRE(s.findBestSplit(root, 2));
  CHECK(root.leftEnd == 1);
  // The search writes its result into the candidate, so the second case starts from a new root.
  // Two children of 3 samples need 6, and there are 4.
  auto again = s.makeRoot();
  CHECK_FALSE(s.findBestSplit(again, 3));
  CHECK(again.gain == 0.0);
}

TEST_CASE("splitter: nearly equal values are never separated, zero weight never splits") {
  // Adjacent floats, 2^-23 or about 1.19e-7 apart: distinct values, yet too close to be separated.
  const float one = 1.0f, next = std::nextafter(1.0f, 2.0f);
  arma::Row<float> values{one, next}, weights{1, 1};
  arma::Mat<unsigned long> labels{{0, 1}};
  GiniSplitter s(values, weights, labels, {2});
  auto root = s.makeRoot();
  CHECK_FALSE(s.findBestSplit(root, 1));

  // 1 and 2 are far enough apart to split, which leaves the zero weights as the reason for
  // refusing.
  arma::Row<float> v2{1, 2}, zero{0, 0};
  GiniSplitter z(v2, zero, labels, {2});
  auto r2 = z.makeRoot();
  CHECK_FALSE(z.findBestSplit(r2, 1));
}

TEST_CASE("splitter: predict takes the heaviest class, smallest on ties; missing stats throw") {
  arma::Row<float> values{1, 2, 3, 4, 5}, weights{1, 1, 1, 1, 1};
  arma::Mat<unsigned long> labels{{0, 0, 1, 1, 2}};
  GiniSplitter s(values, weights, labels, {3});
  auto root = s.makeRoot();
  // Classes 0 and 1 tie at weight 2 against 1 for class 2, and the smaller label wins. The vector
  // has one entry per output.
  CHECK(s.predict(root) == std::vector<unsigned long>{0});
  // Statistics are looked up by the candidate's begin and end. Just the root has been made here,
  // so nothing is stored for positions 1 to 2.
  UnivariateSplitCandidate unknown;
  unknown.begin = 1;
  unknown.end = 2;
  CHECK(messageOf([&] { s.getStats(unknown); }) ==
        "stats for the given split partition does not exist");
}

TEST_CASE("a child holding half the weight reports half of its impurity decrease") {
  // Left half pure; right half (1,2,3,4 -> 0,1,0,0 ...) splits; its gain carries factor 1/2.
  arma::Row<float> values{1, 2, 3, 4, 5, 6, 7, 8}, weights(8, arma::fill::ones);
  arma::Mat<unsigned long> labels{{0, 0, 0, 0, 1, 1, 0, 0}};
  GiniSplitter s(values, weights, labels, {2});
  UnivariateSplitCandidate right;
  auto root = s.makeRoot();
  REQUIRE(s.findBestSplit(root, 1));
  // compute the right half directly: positions 4..7 with labels (1,1,0,0)
  s.statsCache[4][7] = {{2.0, 2.0}};
  // The candidate is filled by hand to agree with the cached class weights (2, 2): an inclusive
  // range of four samples, weight 4, impurity 1 - (0.25 + 0.25) = 0.5.
  right.begin = 4;
  right.end = 7;
  right.sampleCount = 4;
  right.weightSum = 4;
  right.impurity = 0.5;
  REQUIRE(s.findBestSplit(right, 1));
  // The split between labels 1, 1 and 0, 0 removes the whole 0.5, and the node holds 4 of the
  // root's 8 units of weight, giving 0.25.
  CHECK(right.gain == doctest::Approx(0.5 * 0.5));
}

TEST_CASE("training: four values, two classes") {
  GiniDisc d;
  train(d, oneFeature({1, 2, 3, 4}, {0, 0, 1, 1}), {2});
  CHECK(d.getNumLeaves() == 2);
  CHECK(d.getThresholds() == std::vector<double>{2.5, std::numeric_limits<double>::infinity()});
  CHECK(d.getBinPredictions() == std::vector<std::vector<unsigned long>>{{0}, {1}});
  // Counts, weights and row lists carry one extra last entry for the missing-value bin; leaves,
  // thresholds and predictions do not.
  CHECK(d.getLeafNodeCounts() == std::vector<std::size_t>{2, 2, 0});
  CHECK(d.getLeafNodeWeights() == std::vector<double>{2.0, 2.0, 0.0});
  CHECK(d.getInSampleDiscretizations() ==
        std::vector<binforge::BinRows>{{0, 1}, {2, 3}, {}});
  // A value equal to the threshold belongs to the left bin, and the next float above it to the
  // right one.
  CHECK(d.routeToBin({2.5f}) == 0);
  // The NaN in second place has no effect, since the trained feature is index 0.
  CHECK(d.routeToBin({std::nextafter(2.5f, 3.0f), kNaN}) == 1);
  // -inf is not sorted below the first threshold: like NaN, it goes to the extra bin 2.
  CHECK(d.routeToBin({-kInf}) == 2);
  CHECK(d.routeToBin({kNaN}) == 2);
}

TEST_CASE("training: non-finite values go to the missing-value bin") {
  GiniDisc d;
  train(d, oneFeature({3, 1, 2, kNaN, kInf, -kInf}, {1, 0, 1, 0, 1, 1}), {2});
  const auto& bins = d.getInSampleDiscretizations();
  CHECK(bins.back() == binforge::BinRows{3, 4, 5});
  CHECK(d.getMissingCount() == 3);
  // Columns 3, 4 and 5 have labels 0, 1, 1, hence class weights (1, 2). Missing rows keep
  // statistics although they take no part in the split at 1.5.
  CHECK(d.getLeafNodeStats().back() == std::vector<std::vector<double>>{{1.0, 2.0}});
  CHECK(bins.front() == binforge::BinRows{1});
  CHECK(d.getThresholds().front() == 1.5);
}

TEST_CASE("training: a tree that never splits has one leaf and +inf") {
  GiniDisc d;
  train(d, oneFeature({5, 3, 4}, {1, 1, 1}), {2});
  CHECK(d.getNumLeaves() == 1);
  CHECK(d.getThresholds() == std::vector<double>{std::numeric_limits<double>::infinity()});
  // Rows are listed by ascending value, not by column: 3, 4, 5 sit in columns 1, 2, 0.
  CHECK(d.getInSampleDiscretizations().front() == binforge::BinRows{1, 2, 0});
  arma::Row<unsigned long> out;
  // The single leaf covers all finite values, even far outside the training range, and NaN gets
  // the index after the last leaf, here 1.
  arma::Mat<float> X{{7, kNaN, -100}};
  d.transform(X, out);
  CHECK(out(0) == 0);
  CHECK(out(1) == 1);
  CHECK(out(2) == 0);
}

TEST_CASE("training checks run in order with their messages and change nothing") {
  GiniDisc d;
  // A successful training comes first, so that the rejected calls below have a model they could
  // damage.
  train(d, oneFeature({1, 2, 3, 4}, {0, 0, 1, 1}), {2});
  const auto thresholds = d.getThresholds();
  auto X = arma::Mat<float>(2, 4, arma::fill::ones);
  arma::Mat<unsigned long> y(1, 4, arma::fill::zeros);
  arma::Row<float> w;
  arma::Col<unsigned long long> f0{0}, f5{5}, none;
  arma::Mat<unsigned long> yShort(1, 3, arma::fill::zeros);
  CHECK(messageOf([&] { d.Train(X, f0, yShort, {2}, 1, 0, 0, 0, w); }) ==
        "y columns must equal X.n_cols");
  CHECK(messageOf([&] { d.Train(X, none, y, {2}, 1, 0, 0, 0, w); }) ==
        "Mat::operator(): index out of bounds");
  CHECK(messageOf([&] { d.Train(X, f5, y, {2}, 1, 0, 0, 0, w); }) ==
        "features(0) must be < X.n_rows");
  CHECK(messageOf([&] { d.Train(X, f0, y, {2, 2}, 1, 0, 0, 0, w); }) ==
        "nClassesPerOutput length must equal y.n_rows");
  // With 2 classes the valid labels are 0 and 1, so the 2 in the third column is rejected.
  arma::Mat<unsigned long> yBad{{0, 1, 2, 0}};
  CHECK(messageOf([&] { d.Train(X, f0, yBad, {2}, 1, 0, 0, 0, w); }) ==
        "class label out of range for numClasses");
  CHECK(d.getThresholds() == thresholds);
  CHECK(d.getFeatureIndex() == 0);
}

TEST_CASE("direct callers: short weight rows fail with their own errors") {
  GiniDisc d;
  // The missing value sits in column 2, past the two weights, and fails with the matrix bounds
  // error; the all-finite data below reports the training sample order instead.
  const auto data = oneFeature({1, 2, kNaN, 4}, {0, 1, 0, 1}, {1, 1});
  arma::Col<unsigned long long> f{0};
  CHECK(messageOf([&] { d.Train(data.X, f, data.y, {2}, 1, 0, 0, 0, data.w); }) ==
        "Mat::operator(): index out of bounds");
  const auto finite = oneFeature({1, 2, 3, 4}, {0, 1, 0, 1}, {1, 1});
  CHECK(messageOf([&] { d.Train(finite.X, f, finite.y, {2}, 1, 0, 0, 0, finite.w); }) ==
        "sample_weights index out of range for training sample order");
  CHECK_FALSE(d.isTrained());
  // Surplus weights are tolerated: the fifth, 9, shows up in no bin total.
  const auto longer = oneFeature({1, 2, 3, 4}, {0, 0, 1, 1}, {1, 1, 1, 1, 9});
  d.Train(longer.X, f, longer.y, {2}, 1, 0, 0, 0, longer.w);
  CHECK(d.getLeafNodeWeights() == std::vector<double>{2.0, 2.0, 0.0});
}

TEST_CASE("retraining is all or nothing") {
  GiniDisc d;
  train(d, oneFeature({1, 2, 3, 4}, {0, 0, 1, 1}), {2});
  // feature 1 has no finite value: nothing changes, not even the feature index
  arma::Mat<float> X = {{1, 2, 3, 4}, {kNaN, kNaN, kInf, kNaN}};
  arma::Mat<unsigned long> y{{0, 1, 1, 0}};
  arma::Col<unsigned long long> f1{1};
  arma::Row<float> w;
  // A feature without finite values is not an error: Train returns normally and the earlier model
  // stays in use.
  d.Train(X, f1, y, {2}, 1, 0, 0, 0, w);
  CHECK(d.getFeatureIndex() == 0);
  CHECK(d.getMissingCount() == 0);
  CHECK(d.getThresholds().front() == 2.5);
  arma::Row<unsigned long> out;
  // Still routes by feature 0 and threshold 2.5, so 1 lands in bin 0 and 4 in bin 1.
  d.transform(X, out);
  CHECK(out(0) == 0);
  CHECK(out(3) == 1);

  GiniDisc fresh;
  fresh.Train(X, f1, y, {2}, 1, 0, 0, 0, w);
  CHECK_FALSE(fresh.isTrained());
  CHECK(messageOf([&] { fresh.getLeafNodeWeights(); }) ==
        "Cannot use discretizer outputs without first training it");
}

TEST_CASE("transform: wrong row count and untrained use") {
  GiniDisc d;
  // Starts with three elements so that the check after the failed transform can tell that the
  // output was not resized.
  arma::Row<unsigned long> out(3, arma::fill::ones);
  arma::Mat<float> X(1, 2, arma::fill::zeros);
  CHECK(messageOf([&] { d.transform(X, out); }) ==
        "Cannot use discretizer outputs without first training it");
  CHECK(messageOf([&] { d.routeToBin({1.0f}); }) ==
        "Cannot use discretizer outputs without first training it");
  arma::Mat<float> X4(4, 4, arma::fill::randu);
  arma::Mat<unsigned long> y{{0, 1, 0, 1}};
  // Training on row 3 means that later inputs need at least 4 rows, which the 3-row matrix below
  // lacks.
  arma::Col<unsigned long long> f3{3};
  arma::Row<float> w;
  d.Train(X4, f3, y, {2}, 1, 0, 0, 0, w);
  CHECK(messageOf([&] { d.transform(arma::Mat<float>(3, 2), out); }) ==
        "Trained feature must be an index < X.n_rows");
  CHECK(out.n_elem == 3);
  CHECK(messageOf([&] { d.routeToBin({}); }) == "featureValues is empty");
  // No columns is valid input and empties the output rather than leaving the old elements in
  // place.
  d.transform(arma::Mat<float>(4, 0), out);
  CHECK(out.n_elem == 0);
}

TEST_CASE("random data: thresholds match a brute-force tree, with and without a leaf budget") {
  std::mt19937 rng(12345);
  for (int trial = 0; trial < 60; ++trial) {
    const std::size_t n = 5 + rng() % 60;
    const unsigned long k = 2 + rng() % 3;
    std::vector<float> v(n), w(n);
    std::vector<unsigned long> c(n);
    for (std::size_t i = 0; i < n; ++i) {
      // At most 25 levels for up to 64 samples, so ties are frequent and the equal-value rule is
      // exercised.
      v[i] = static_cast<float>(rng() % 25);
      c[i] = rng() % k;
      // Weights 0, 1 and 2 include weightless samples and keep the weight sums exact, whatever
      // order they are added in.
      w[i] = static_cast<float>(rng() % 3);
    }
    // minLeaf runs from 1 to 3 and maxDepth from 0 to 3, where 0 means unlimited.
    const std::size_t minLeaf = 1 + rng() % 3, maxDepth = rng() % 4;
    const double minGain = (trial % 3 == 0) ? 0.01 : 1e-7;

    GiniDisc d;
    auto data = oneFeature(v, c, w);
    train(d, data, {k}, minLeaf, minGain, maxDepth, 0);

    std::vector<std::size_t> idx(n);
    for (std::size_t i = 0; i < n; ++i) idx[i] = i;
    std::stable_sort(idx.begin(), idx.end(), [&](auto a, auto b) { return v[a] < v[b]; });
    BruteForce bf;
    for (auto i : idx) {
      bf.v.push_back(v[i]);
      bf.c.push_back(c[i]);
      bf.w.push_back(w[i]);
    }
    bf.nClasses = k;
    bf.minLeaf = minLeaf;
    bf.minGain = minGain;
    bf.maxDepth = maxDepth;
    // Has to precede grow(), which divides by it when scaling gains.
    for (float x : w) bf.total += x;
    std::vector<double> expected;
    bf.grow(0, n, 0, std::numeric_limits<double>::infinity(), expected);
    CHECK(d.getThresholds() == expected);

    // Without limits on leaves, a budget no smaller than the leaf count changes nothing.
    GiniDisc budget;
    train(budget, data, {k}, minLeaf, minGain, maxDepth, expected.size() + 3);
    CHECK(budget.getThresholds() == expected);

    // Partition invariants.
    std::vector<int> seen(n, 0);
    const auto& bins = d.getInSampleDiscretizations();
    for (std::size_t b = 0; b < bins.size(); ++b) {
      double wsum = 0;
      for (auto s : bins[b]) {
        ++seen[s];
        wsum += w[s];
        // The last bin is left out because it is reserved for missing values and has no range to
        // route into.
        if (b + 1 < bins.size()) CHECK(d.routeToBin({v[s]}) == b);
      }
      CHECK(d.getLeafNodeCounts()[b] == bins[b].size());
      CHECK(d.getLeafNodeWeights()[b] == doctest::Approx(wsum));
    }
    // Each sample sits in exactly one bin: a lost one would count 0 and a duplicated one 2.
    CHECK(std::all_of(seen.begin(), seen.end(), [](int x) { return x == 1; }));
  }
}

TEST_CASE("entropy discretizer separates a clean two-class boundary") {
  EntropyDisc d;
  train(d, oneFeature({1, 2, 3, 10, 11, 12}, {0, 0, 0, 1, 1, 1}), {2});
  CHECK(d.getThresholds().front() == 6.5);
}

TEST_CASE("multi-output labels: statistics per output, predictions per output") {
  GiniDisc d;
  Data data = oneFeature({1, 2, 3, 4}, {0, 0, 1, 1});
  data.y = arma::Mat<unsigned long>{{0, 0, 1, 1}, {2, 2, 0, 0}};
  arma::Col<unsigned long long> f{0};
  d.Train(data.X, f, data.y, {2, 3}, 1, 1e-7, 0, 0, data.w);
  // Outer index is the bin, inner index the output: bin 0 predicts class 0 for the first output
  // and class 2 for the second.
  CHECK(d.getBinPredictions() == std::vector<std::vector<unsigned long>>{{0, 2}, {1, 0}});
  // Each inner row is as long as its output's class count, here 2 and 3.
  CHECK(d.getLeafNodeStats()[0] == std::vector<std::vector<double>>{{2, 0}, {0, 0, 2}});
}

// More than 65536 classes keeps the labels as a matrix rather than 16-bit codes. Classes that
// never occur add nothing to Gini or entropy, so the bins must be those of the small class count
// (the statistics only grow longer), with fast scans or without.
TEST_CASE("labels beyond 16 bits train through the matrix path to the same bins") {
  std::mt19937_64 rng(41);
  std::uniform_int_distribution<int> level(0, 30), label(0, 3);
  std::uniform_int_distribution<int> wt(0, 3);
  for (int run = 0; run < 6; ++run) {
    CAPTURE(run);
    const std::size_t n = 300;
    Data d;
    d.X.set_size(1, n);
    d.y.set_size(2, n);
    // Even runs pass no weights at all and odd runs one per sample, so both ways of weighting are
    // covered.
    d.w.set_size(run % 2 ? n : 0);
    for (std::size_t i = 0; i < n; ++i) {
      d.X(0, i) = i % 37 == 5 ? kNaN : static_cast<float>(level(rng));
      d.y(0, i) = static_cast<unsigned long>(label(rng));
      // Labels are 0 or 2, so class 1 stays empty. A NaN compares false and gets 0.
      d.y(1, i) = static_cast<unsigned long>(d.X(0, i) > 12.0f) * 2;
      // Weights are multiples of 1, or of 0.25 in run 3. Both add up exactly in binary, so the
      // comparisons below can ask for equality.
      if (run % 2) d.w[i] = static_cast<float>(wt(rng)) * (run == 3 ? 0.25f : 1.0f);
    }
    arma::Col<unsigned long long> f{0};
    const std::vector<unsigned long> small{4, 3}, large{4, 70000};
    GiniDisc a, b, c;
    c.useFastScan(false);
    a.Train(d.X, f, d.y, small, 3, 1e-7, 6, 0, d.w);
    b.Train(d.X, f, d.y, large, 3, 1e-7, 6, 0, d.w);
    c.Train(d.X, f, d.y, large, 3, 1e-7, 6, 0, d.w);
    REQUIRE(a.isTrained());
    // Guards against a vacuous pass, as trees that hardly split would agree trivially.
    CHECK(a.getNumLeaves() > 2);
    for (const GiniDisc* other : {&b, &c}) {
      REQUIRE(other->isTrained());
      CHECK(other->getThresholds() == a.getThresholds());
      CHECK(other->getInSampleDiscretizations() == a.getInSampleDiscretizations());
      CHECK(other->getBinPredictions() == a.getBinPredictions());
      CHECK(other->getLeafNodeWeights() == a.getLeafNodeWeights());
      const auto& sa = a.getLeafNodeStats();
      const auto& so = other->getLeafNodeStats();
      REQUIRE(so.size() == sa.size());
      for (std::size_t l = 0; l < sa.size(); ++l) {
        CHECK(so[l][0] == sa[l][0]);
        REQUIRE(so[l][1].size() == 70000);
        CHECK(std::equal(sa[l][1].begin(), sa[l][1].end(), so[l][1].begin()));
        // The first 3 classes were compared above; the remaining 69,997 do not occur in the data
        // and must hold exactly zero.
        CHECK(std::all_of(so[l][1].begin() + 3, so[l][1].end(), [](double v) { return v == 0.0; }));
      }
    }
  }
}

TEST_CASE("bin lists keep their entries on either side of the size where they get pages of their own") {
  // 400,000 entries (3.2 MB): grown one at a time, the storage moves from the heap to mappings.
  binforge::BinRows grown;
  // Each index gets its own value, so an entry lost or shifted while the storage grows is noticed.
  for (std::size_t i = 0; i < 400000; ++i) grown.push_back(i * 7 + 1);
  bool intact = true;
  // Gathers the result in one flag instead of running 400,000 separate checks.
  for (std::size_t i = 0; i < grown.size(); ++i) intact &= grown[i] == i * 7 + 1;
  CHECK(intact);
  binforge::BinRows copy = grown;
  CHECK(copy == grown);
  binforge::BinRows moved = std::move(copy);
  CHECK(moved == grown);
  moved.resize(10);
  moved.shrink_to_fit();  // back to the heap
  CHECK(moved == binforge::BinRows{1, 8, 15, 22, 29, 36, 43, 50, 57, 64});

  // A run whose bins are large: each list holds exactly the samples routed to its bin, in
  // training order (ascending value, then index).
  const std::size_t n = 600000;
  std::mt19937 rng(3);
  std::vector<float> values(n);
  std::vector<unsigned long> labels(n);
  for (std::size_t i = 0; i < n; ++i) {
    values[i] = static_cast<float>(rng() % 1000) / 10.0f;
    // Label 1 has a chance of 3/4 above 40 and 1/4 up to it, so there is a real boundary, while
    // the noise leaves enough impurity for the budget of 3 leaves to be used up.
    labels[i] = values[i] > 40.0f ? (rng() % 4 != 0) : (rng() % 4 == 0);
  }
  GiniDisc d;
  train(d, oneFeature(values, labels), {2}, 1, 1e-7, 0, 3);
  REQUIRE(d.getNumLeaves() == 3);
  arma::Row<unsigned long> bins;
  d.transform(oneFeature(values, labels).X, bins);
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // The stable sort keeps equal values in index order, which matters with 1000 levels shared by
  // 600,000 samples.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return values[a] < values[b]; });
  // Three leaves plus the missing-value bin, which must stay empty as all values are finite.
  std::vector<binforge::BinRows> want(4);
  for (std::size_t i : order) want[bins[i]].push_back(i);
  CHECK(want.back().empty());
  CHECK(d.getInSampleDiscretizations() == want);
  std::size_t largest = 0;
  for (const auto& list : want) largest = std::max(largest, list.size());
  // One of three bins sharing 600,000 samples holds at least 200,000, or 1.6 MB with 8-byte
  // entries, which is above the 1 MiB asked for here.
  CHECK(largest * sizeof(std::size_t) >= (std::size_t{1} << 20));  // at least one was mapped
}
