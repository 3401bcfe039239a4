// Splitters and trees over aggregated positions: one distinct value standing for several rows.
#include <doctest/doctest.h>

#include <cstdint>
#include <map>
#include <random>
#include <utility>
#include <vector>

#include "core/classification_splitter.hpp"
#include "core/positions.hpp"
#include "core/univariate_classification.hpp"
#include "criteria/univariate_regression.hpp"
#include "test_support.hpp"

using namespace binforge;

namespace {
using binforge_test::messageOf;

// Rows x = 1 1 1 2 3 3 4 with classes 0 0 1 0 1 1 1, all of weight 1, as four positions.
const arma::Row<float> kValues{1, 2, 3, 4};
// Each entry is the summed weight of the rows at one value, which here equals the row count
// because every row weighs 1; the total is 7.
const arma::Row<double> kWeights{3, 1, 2, 1};
const std::vector<std::uint64_t> kRows{3, 1, 2, 1};
// The sums run position by position, one slot per class: value 1 has classes 0 0 1 and gives 2, 1,
// while value 3 has classes 1 1 and gives 0, 2. The trailing 1 and 2 are the outputs and the slots
// per output. Each position's slots must add up to its entry in kWeights.
AggregatedPositions handPositions() {
  return AggregatedPositions(kRows, {2, 1, 1, 0, 0, 2, 0, 1}, 1, 2);
}

// The same data with one column per row, so that a tree can be trained on it directly and compared
// with the aggregated one.
struct ExpandedRows {
  arma::Mat<float> X{{1, 1, 1, 2, 3, 3, 4}};
  arma::Mat<unsigned long> y{{0, 0, 1, 0, 1, 1, 1}};
  arma::Row<float> w;  // empty: every weight 1
};

}  // namespace

TEST_CASE("aggregated positions count rows and move every slot of a position") {
  const AggregatedPositions p = handPositions();
  // Both ends of the range are inclusive: positions 1 to 2 stand for 1 + 2 = 3 rows. RowPositions
  // counts one row per position, so 2 to 5 gives 4.
  CHECK(p.rows(0, 3) == 7);
  CHECK(p.rows(1, 2) == 3);
  CHECK(p.rows(3, 3) == 1);
  CHECK(RowPositions::rows(2, 5) == 4);

  // All sums start on the right, as 3, 4. Moving position 0 takes 2, 1 across and moving position
  // 2 takes 0, 2, which leaves 2, 3 on the left and 1, 1 on the right.
  std::vector<std::vector<double>> left{{0, 0}}, right{{0, 0}};
  p.addAll(right);
  CHECK(right[0] == std::vector<double>{3, 4});
  p.move(right, left, 0);
  p.move(right, left, 2);
  CHECK(left[0] == std::vector<double>{2, 3});
  CHECK(right[0] == std::vector<double>{1, 1});

  CHECK(messageOf([] { AggregatedPositions({1, 0}, {1, 0, 0, 1}, 1, 2); }) ==
        "every position must stand for at least one row");
  // Two positions with one output and two slots need 2 * 1 * 2 = 4 sums; three are given.
  CHECK(messageOf([] { AggregatedPositions({1, 1}, {1, 0, 0}, 1, 2); }) ==
        "aggregated sums must hold one entry per position, output and slot");
}

TEST_CASE("the plain scan over aggregated positions counts rows for minLeafSize") {
  // A minimum of 3 is met only if rows are counted. Four positions could never give three to each
  // side, but the cut after position 1 has 3 + 1 = 4 rows on the left and 2 + 1 = 3 on the right.
  ClassCriterionSplitter<Gini, AggregatedPositions> s(kValues, kWeights, handPositions(), {2});
  UnivariateSplitCandidate root = s.makeRoot();
  CHECK(root.sampleCount == 7);
  CHECK(root.weightSum == 7.0);
  // Weighted Gini after each position: 3*4/9 + 4*3/8, 4*3/8 + 0, 6/2 + 0: the second is best.
  REQUIRE(s.findBestSplit(root, 3));
  // The threshold lies midway between the neighbouring values 2 and 3.
  CHECK(root.threshold == 2.5);
  CHECK(root.leftSampleCount == 4);
  CHECK(root.rightSampleCount == 3);
  CHECK(root.leftWeightSum == 4.0);
  CHECK(root.leftImpurity == 0.375);
  CHECK(root.rightImpurity == 0.0);

  // Four rows on each side are not to be had: 3 | 4 and 4 | 3 are the nearest.
  UnivariateSplitCandidate again = s.rootNode(s.getStats(root), 4);
  CHECK_FALSE(s.findBestSplit(again, 4));
}

TEST_CASE("a tree on aggregated positions is the tree on the rows they stand for") {
  using Disc = UnivariateClassificationDiscretizer<GiniSplitter>;
  // The range runs from a tree with three bins at 1 to one that cannot split at 4, since two
  // leaves of 4 would need 8 rows and there are 7.
  for (unsigned long minLeaf : {1ul, 2ul, 3ul, 4ul}) {
    CAPTURE(minLeaf);
    Disc agg, rows;
    agg.TrainAggregated(kValues, kWeights, handPositions(), {2}, minLeaf, 1e-7, 0, 0);
    ExpandedRows r;
    arma::Col<unsigned long long> features{0};
    rows.Train(r.X, features, r.y, {2}, minLeaf, 1e-7, 0, 0, r.w);
    // In-sample discretizations are not compared, because the aggregated tree lists positions in
    // its bins and not rows.
    CHECK(agg.getThresholds() == rows.getThresholds());
    CHECK(agg.getLeafNodeWeights() == rows.getLeafNodeWeights());
    CHECK(agg.getLeafNodeCounts() == rows.getLeafNodeCounts());
    CHECK(agg.getBinPredictions() == rows.getBinPredictions());
    CHECK(agg.getLeafNodeStats() == rows.getLeafNodeStats());
  }
  // By hand at minLeafSize 1: {1} {2} {3, 4}, bins of positions, the missing-value bin empty.
  Disc agg;
  agg.TrainAggregated(kValues, kWeights, handPositions(), {2}, 1, 1e-7, 0, 0);
  // The root splits at 2.5. The left side, with sums 3, 1, splits again at 1.5, while the right
  // side holds only class 1 and stays whole. INFINITY closes the last bin.
  CHECK(agg.getThresholds() == std::vector<double>{1.5, 2.5, INFINITY});
  CHECK(agg.getInSampleDiscretizations() ==
        std::vector<binforge::BinRows>{{0}, {1}, {2, 3}, {}});
  // Counts are in rows and carry a final entry for the missing-value bin; the predictions below
  // have no such entry.
  CHECK(agg.getLeafNodeCounts() == std::vector<std::size_t>{3, 1, 3, 0});
  CHECK(agg.getBinPredictions() == std::vector<std::vector<unsigned long>>{{0}, {0}, {1}});
}

TEST_CASE("squared error on aggregated positions: sums of w*y and w*y^2 per position") {
  // Rows x = 1 1 2 3, y = 0 2 5 6: position 1 holds S = 2, Q = 4.
  const arma::Row<float> values{1, 2, 3};
  const arma::Row<double> weights{2, 1, 1};
  UnivariateRegressionDiscretizer<SquaredErrorSplitter> agg, rows;
  // The final 2 caps the tree at two leaves. Cutting after position 1 leaves squared errors of 4 -
  // 2*2/2 = 2 and 61 - 11*11/2 = 0.5, against about 12.67 and 0 for the later cut, so 1.5 wins and
  // targets 5 and 6 share a bin.
  agg.TrainAggregated(values, weights, AggregatedPositions({2, 1, 1}, {2, 4, 5, 25, 6, 36}, 1, 2),
                      1, 1e-7, 0, 2);
  arma::Col<unsigned long long> features{0};
  rows.Train(arma::Mat<float>{{1, 1, 2, 3}}, features, arma::Mat<float>{{0, 2, 5, 6}}, 1, 1e-7, 0,
             2, arma::Row<float>());
  CHECK(agg.getThresholds() == std::vector<double>{1.5, INFINITY});
  CHECK(agg.getThresholds() == rows.getThresholds());
  CHECK(agg.getBinPredictions() == rows.getBinPredictions());
  CHECK(agg.getLeafNodeCounts() == std::vector<std::size_t>{2, 2, 0});
}

TEST_CASE("aggregated training refuses what it cannot stand for") {
  UnivariateClassificationDiscretizer<GiniSplitter> d;
  CHECK(messageOf([&] {
          d.TrainAggregated(arma::Row<float>{2, 1}, arma::Row<double>{1, 1},
                            AggregatedPositions({1, 1}, {1, 0, 0, 1}, 1, 2), {2}, 1, 0, 0, 0);
        }) == "aggregated values must be strictly ascending");
  CHECK(messageOf([&] {
          // The second position has weight in class 1, but a class count of 1 admits only class 0.
          d.TrainAggregated(arma::Row<float>{1, 2}, arma::Row<double>{1, 1},
                            AggregatedPositions({1, 1}, {1, 0, 0, 1}, 1, 2), {1}, 1, 0, 0, 0);
        }) == "class weight out of range for numClasses");
  // A refused training must leave the object untrained.
  CHECK_FALSE(d.isTrained());
  UnivariateRegressionDiscretizer<AbsoluteErrorSplitter> a;
  CHECK(messageOf([&] {
          // Absolute error depends on medians, which cannot be recovered from per-position sums,
          // so this entry point has to refuse it.
          a.TrainAggregated(arma::Row<float>{1, 2}, arma::Row<double>{1, 1},
                            AggregatedPositions({1, 1}, {1, 1, 2, 4}, 1, 2), 1, 0, 0, 0);
        }).starts_with("absolute_error trains from (value, target) pairs"));
  CHECK(messageOf([&] {
          // Pairs need only ascending values, not strictly ascending ones, because one value
          // recurs with each of its different targets. With zero slots, the empty list of sums is
          // the right length.
          a.TrainAggregatedPairs(arma::Row<float>{2, 1}, arma::Row<double>{1, 1},
                                 arma::Row<float>{1, 1}, arma::Mat<float>{{0, 1}},
                                 AggregatedPositions({1, 1}, {}, 1, 0), 1, 0, 0, 0);
        }) == "aggregated values must be ascending");
  CHECK_FALSE(a.isTrained());
  UnivariateRegressionDiscretizer<SquaredErrorSplitter> q;
  CHECK(messageOf([&] {
          q.TrainAggregatedPairs(arma::Row<float>{1, 2}, arma::Row<double>{1, 1},
                                 arma::Row<float>{1, 1}, arma::Mat<float>{{0, 1}},
                                 AggregatedPositions({1, 1}, {}, 1, 0), 1, 0, 0, 0);
        }) == "only absolute_error trains from (value, target) pairs");
}

TEST_CASE("absolute error on (value, target) pairs is the tree on the rows they stand for") {
  // Small whole targets and weights keep every sum exact, so the two runs agree bit for bit;
  // few values and targets make pairs that stand for many rows, on both sides of splits.
  using Disc = UnivariateRegressionDiscretizer<AbsoluteErrorSplitter>;
  // The fixed seed and the plain modulo below make the trials repeat exactly; the standard's
  // distributions may differ between libraries.
  std::mt19937_64 gen(17);
  auto below = [&gen](std::size_t k) { return static_cast<std::size_t>(gen() % k); };
  int split = 0;
  for (int trial = 0; trial < 60; ++trial) {
    CAPTURE(trial);
    const std::size_t n = 20 + below(300), outputs = 1 + below(2);
    // A single possible target makes every y zero, so trees with nothing to gain from a split are
    // covered too.
    const std::size_t nValues = 2 + below(25), nTargets = 1 + below(9);
    arma::Mat<float> X(1, n), y(outputs, n);
    arma::Row<float> w(n);
    for (std::size_t i = 0; i < n; ++i) {
      // Multiples of 0.5 are exact in float, so equal values compare equal as map keys.
      X(0, i) = static_cast<float>(below(nValues)) * 0.5f;
      for (std::size_t o = 0; o < outputs; ++o) y(o, i) = static_cast<float>(below(nTargets));
      w(i) = static_cast<float>(1 + below(3));
    }
    // The pairs, ordered by value then targets, with their rows and summed weights.
    std::map<std::vector<float>, std::pair<std::uint64_t, double>> pairs;
    for (std::size_t i = 0; i < n; ++i) {
      // The value comes first in the key, so the map's lexicographic order yields the ascending
      // values that the pair training demands.
      std::vector<float> key{X(0, i)};
      for (std::size_t o = 0; o < outputs; ++o) key.push_back(y(o, i));
      // A new key starts at zero rows and zero weight. Rows grow by one whatever the weight, as
      // the two are passed on separately.
      auto& [rows, weight] = pairs[key];
      rows += 1;
      weight += w(i);
    }
    const std::size_t N = pairs.size();
    arma::Row<float> values(N), indexWeights(N);
    arma::Row<double> weights(N);
    arma::Mat<float> targets(outputs, N);
    std::vector<std::uint64_t> rows;
    std::size_t p = 0;
    for (const auto& [key, rw] : pairs) {
      values(p) = key[0];
      for (std::size_t o = 0; o < outputs; ++o) targets(o, p) = key[1 + o];
      rows.push_back(rw.first);
      weights(p) = rw.second;
      // Narrowing to float loses nothing: at most 319 rows of weight 3 sum to 957.
      indexWeights(p) = static_cast<float>(rw.second);
      ++p;
    }
    // Zero for the leaf or depth limit means no limit, as the hand-worked tree above shows by
    // growing three bins with both at zero.
    const unsigned long minLeaf = 1 + below(12), maxLeaves = below(6);
    const unsigned long maxDepth = below(4);
    Disc agg, fromRows;
    agg.TrainAggregatedPairs(values, weights, indexWeights, targets,
                             AggregatedPositions(rows, {}, outputs, 0), minLeaf, 1e-7, maxDepth,
                             maxLeaves);
    arma::Col<unsigned long long> features{0};
    fromRows.Train(X, features, y, minLeaf, 1e-7, maxDepth, maxLeaves, w);
    CHECK(agg.getThresholds() == fromRows.getThresholds());
    CHECK(agg.getBinPredictions() == fromRows.getBinPredictions());
    CHECK(agg.getLeafNodeCounts() == fromRows.getLeafNodeCounts());
    CHECK(agg.getLeafNodeWeights() == fromRows.getLeafNodeWeights());
    // The thresholds include the closing INFINITY, so more than two of them means at least two
    // splits. Without this count the comparisons could pass on trees that never split.
    split += agg.getThresholds().size() > 2 ? 1 : 0;
  }
  CHECK(split > 10);  // many trials grow trees of three bins or more
}
