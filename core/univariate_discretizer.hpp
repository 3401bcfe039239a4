// Univariate discretizer: grows a tree over one sorted feature, turns leaves into value bins, routes.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <numeric>
#include <stdexcept>
#include <utility>
#include <vector>

#include "bin_router.hpp"
#include "growth_loop.hpp"
#include "inner_discretizer.hpp"
#include "positions.hpp"
#include "scratch_buffer.hpp"
#include "splitter.hpp"
#include "training_order.hpp"

namespace binforge {

// Tree state of a univariate discretizer (how far the tree has come, and the feature it was
// trained on), kept apart from the statistics types.
class UnivariateTreeState {
 public:
  virtual ~UnivariateTreeState() = default;

 protected:
  std::int32_t treeState = 0;     // 0 no tree, 1 grown, 2 leaves turned into bins
  std::size_t featureIndex = 0;   // row of X the discretizer was trained on
};

template <typename Stats, typename Labels>
class UnivariateDiscretizer : public UnivariateTreeState, public virtual InnerDiscretizer<Stats> {
 public:
  using NodeStats = std::vector<Stats>;
  using Inner = InnerDiscretizer<Stats>;

  ~UnivariateDiscretizer() override = default;

  // Upper bound of every leaf's value interval, in bin order; strictly increasing, ends with +inf.
  virtual const std::vector<double>& getThresholds() const { return thresholds; }
  std::size_t getNumLeaves() const override { return this->numLeaves; }

  const std::vector<Labels>& getBinPredictions() const {
    this->requireTrained();
    return binPredictions;
  }
  std::size_t getFeatureIndex() const { return featureIndex; }
  std::int32_t getTreeState() const { return treeState; }
  const std::vector<Stats>& getMissingStats() const { return missingStats; }
  std::size_t getMissingCount() const { return missingCount; }
  double getMissingWeight() const { return missingWeight; }
  const std::vector<std::size_t>& getMissingIndices() const { return missingIndices; }

  // Bin of one value: leaves by binary search over the upper bounds; NaN and +-inf go to the
  // missing-value bin (the last one).
  std::size_t binOf(float x) const {
    if (!std::isfinite(x)) return this->leafNodeStats.size() - 1;
    const double v = static_cast<double>(x);
    return static_cast<std::size_t>(
        std::lower_bound(thresholds.begin(), thresholds.end(), v) - thresholds.begin());
  }

  std::size_t routeToBin(const std::vector<float>& featureValues) const override {
    this->requireTrained();
    if (featureValues.empty()) throw std::runtime_error("featureValues is empty");
    return binOf(featureValues[0]);
  }

  void transform(const arma::Mat<float>& X, arma::Row<unsigned long>& out) const override {
    this->requireTrained();
    if (featureIndex >= X.n_rows)
      throw std::invalid_argument("Trained feature must be an index < X.n_rows");
    // Written in place: `out` may be a view on the caller's result buffer.
    out.set_size(X.n_cols);
    std::vector<float> bounds(thresholds.size());
    std::transform(thresholds.begin(), thresholds.end(), bounds.begin(), floatAtOrBelow);
    const std::uint64_t missing = this->leafNodeStats.size() - 1;
    const std::size_t n = X.n_cols, rows = X.n_rows;
    if (rows == 1) {
      routeToBins({X.memptr(), n}, bounds, {out.memptr(), n}, missing);
      return;
    }
    // Another row's values lie between ours: route them a block at a time from a packed copy.
    constexpr std::size_t kBlock = 2048;
    float block[kBlock];
    for (std::size_t start = 0; start < n; start += kBlock) {
      const std::size_t m = std::min(kBlock, n - start);
      const float* src = X.memptr() + featureIndex + start * rows;
      for (std::size_t i = 0; i < m; ++i) block[i] = src[i * rows];
      routeToBins({block, m}, bounds, {out.memptr() + start, m}, missing);
    }
  }

  // Off: every node is searched by the plain scan (see Splitter::useFastScan).
  void useFastScan(bool on) { fastScan = on; }

  // f() runs once a training run has read the feature's values into the sort's own records;
  // after that the run never reads X again. A caller that borrows X, and must keep it from
  // changing while it is read, can let go of it there. Kept for later runs.
  void onFeatureRead(std::function<void()> f) { featureRead = std::move(f); }

  // Grows the tree over the splitter's positions; keeps only the current leaves.
  template <typename Positions>
  void buildTree(Splitter<Stats, Labels, Positions>& splitter, unsigned long minLeafSize,
                 double minGainSplit, unsigned long maxDepth, unsigned long maxLeafNodes) {
    splitter.useFastScan(fastScan);
    leaves.clear();
    GrowthLimits limits{minLeafSize, minGainSplit, maxDepth, maxLeafNodes, kGrowthEpsilon};
    UnivariateSplitCandidate root = splitter.makeRoot();
    leaves[{root.begin, root.end}] = root;

    using C = UnivariateSplitCandidate;
    std::function<bool(C&, std::size_t)> canSplit = [&splitter](C& c, std::size_t m) {
      return splitter.findBestSplit(c, m);
    };
    std::function<std::vector<C>(C&)> makeChildren = [&splitter](C& parent) {
      auto [left, right] = splitter.makeChildren(parent);
      return std::vector<C>{right, left};
    };
    std::function<void(C&, std::vector<C>&)> onSplit = [this](C& parent, std::vector<C>& children) {
      leaves.erase({parent.begin, parent.end});
      for (const C& child : children) leaves[{child.begin, child.end}] = child;
    };
    growTree<C>(limits, root, canSplit, makeChildren, onSplit);
    treeState = 1;
    this->numLeaves = leaves.size();
  }

  // One training run, on a fresh object: orders the samples by feature f, puts the non-finite
  // ones in the missing-value bin, gathers the weights in position order, grows the tree, frees
  // the splitter's scan memory before the bins are stored, and turns the leaves into bins.
  // What differs between the targets comes in: `missing` holds the empty statistics of the
  // missing-value bin and addMissing(stats, g, w) adds sample g of weight w to them;
  // makeSplitter(values, weights, index, N) returns the splitter over the N sorted positions,
  // where index[p] is the sample at position p. `riders`, when given, are codes the sort may
  // carry to position order (see RiderCodes); makeSplitter reads them from there.
  template <typename AddMissing, typename MakeSplitter>
  void trainRun(const arma::Mat<float>& X, std::size_t f, const arma::Row<float>& weights,
                std::vector<Stats> missing, AddMissing&& addMissing, MakeSplitter&& makeSplitter,
                unsigned long minLeafSize, double minGainSplit, unsigned long maxDepth,
                unsigned long maxLeafNodes, RiderCodes* riders = nullptr) {
    featureIndex = f;
    const TrainingOrder order = sortTrainingOrder(X, f, riders, featureRead);
    const std::size_t N = order.nFinite;

    missingStats = std::move(missing);
    missingCount = 0;
    missingWeight = 0.0;
    missingIndices.clear();
    for (std::size_t p = N; p < X.n_cols; ++p) {
      const std::size_t g = order[p];
      const double w = weights.is_empty() ? 1.0 : static_cast<double>(weights(g));
      addMissing(missingStats, g, w);
      missingWeight += w;
      ++missingCount;
      missingIndices.push_back(g);
    }
    if (N == 0) return;

    order.visit([&](const auto* index) {
      arma::Row<float> gathered;
      const arma::Row<float>& sortedWeights = positionWeights(weights, index, X.n_cols, N, gathered);
      auto splitter = makeSplitter(order.values, sortedWeights, index, N);
      buildTree(splitter, minLeafSize, minGainSplit, maxDepth, maxLeafNodes);
      if constexpr (requires { splitter.releaseScanMemory(); }) splitter.releaseScanMemory();
      splitter.releasePrefixWeights();  // the index copies made next take their place
      processLeaves(index, N, splitter);
    });
  }

  // One training run over aggregated positions, on a fresh object: the feature's distinct values,
  // finite and strictly ascending, with their summed weights, each standing for the rows it
  // aggregates (see AggregatedPositions). Grows the tree as trainRun does and turns the leaves
  // into bins of positions; the missing-value bin stays empty with the statistics `missing`, as
  // the caller keeps the missing rows apart. makeSplitter(values, weights, positions) returns the
  // splitter over the positions. With `repeatedValues`, a value may fill several adjacent
  // positions (a splitter whose positions are finer than values); they are never split apart.
  template <typename MakeSplitter>
  void trainAggregatedRun(const arma::Row<float>& values, const arma::Row<double>& weights,
                          AggregatedPositions positions, std::vector<Stats> missing,
                          MakeSplitter&& makeSplitter, unsigned long minLeafSize,
                          double minGainSplit, unsigned long maxDepth, unsigned long maxLeafNodes,
                          bool repeatedValues = false) {
    const std::size_t N = values.n_elem;
    if (weights.n_elem != N || positions.positions() != N)
      throw std::invalid_argument("values, weights and rows must hold one entry per position");
    for (std::size_t p = 0; p < N; ++p) {
      if (!std::isfinite(values[p]))
        throw std::invalid_argument("aggregated values must be finite; missing values are kept apart");
      if (p > 0 && !(values[p - 1] < values[p]) && !(repeatedValues && values[p - 1] == values[p]))
        throw std::invalid_argument(repeatedValues ? "aggregated values must be ascending"
                                                   : "aggregated values must be strictly ascending");
    }
    featureIndex = 0;
    missingStats = std::move(missing);
    missingCount = 0;
    missingWeight = 0.0;
    missingIndices.clear();
    if (N == 0) return;
    auto splitter = makeSplitter(values, weights, std::move(positions));
    buildTree(splitter, minLeafSize, minGainSplit, maxDepth, maxLeafNodes);
    splitter.releasePrefixWeights();
    std::vector<std::size_t> identity(N);
    std::iota(identity.begin(), identity.end(), std::size_t{0});
    processLeaves(identity.data(), N, splitter);
  }

  // Numbers the leaves by increasing feature value and stores their outputs, then appends the
  // missing-value bin. `order` maps positions to sample indices.
  template <typename Positions>
  void processLeaves(const arma::Col<unsigned long>& order,
                     Splitter<Stats, Labels, Positions>& splitter) {
    processLeaves(order.memptr(), order.n_elem, splitter);
  }

  // The same with the order given as `length` indices of any unsigned type.
  template <typename Index, typename Positions>
  void processLeaves(const Index* order, std::size_t length,
                     Splitter<Stats, Labels, Positions>& splitter) {
    if (treeState != 1) throw std::runtime_error("tree must be fit before leaves are processed");
    this->inSampleDiscretizations.clear();
    binPredictions.clear();
    thresholds.clear();
    this->leafNodeStats.clear();
    this->leafNodeCounts.clear();
    this->leafNodeWeights.clear();
    for (const auto& entry : leaves) {
      const UnivariateSplitCandidate& leaf = entry.second;
      if (leaf.end >= length || leaf.begin > leaf.end)
        throw std::out_of_range("Col::subvec(): indices out of bounds or incorrectly used");
      const Index* first = order + leaf.begin;
      const std::size_t count = leaf.end - leaf.begin + 1;
      this->inSampleDiscretizations.emplace_back(first, first + count);
      binPredictions.push_back(splitter.predict(leaf));
      this->leafNodeStats.push_back(splitter.getStats(leaf));
      this->leafNodeCounts.push_back(leaf.sampleCount);
      this->leafNodeWeights.push_back(leaf.weightSum);
      thresholds.push_back(leaf.upperBound);
    }
    treeState = 2;
    this->inSampleDiscretizations.emplace_back(missingIndices.begin(), missingIndices.end());
    this->leafNodeStats.push_back(missingStats);
    this->leafNodeCounts.push_back(missingCount);
    this->leafNodeWeights.push_back(missingWeight);
    this->trainedState = 1;
  }

 protected:
  // Takes over every field of a run completed on `next`; this is how a training run commits.
  void adoptState(UnivariateDiscretizer& next) {
    this->adoptOutputs(next);
    treeState = next.treeState;
    featureIndex = next.featureIndex;
    binPredictions = std::move(next.binPredictions);
    thresholds = std::move(next.thresholds);
    leaves = std::move(next.leaves);
    missingStats = std::move(next.missingStats);
    missingCount = next.missingCount;
    missingWeight = next.missingWeight;
    missingIndices = std::move(next.missingIndices);
  }

  std::vector<Labels> binPredictions;  // per leaf, in bin order; none for the missing-value bin
  std::vector<double> thresholds;      // per leaf, upper bound of its interval; last is +inf
  std::map<std::pair<std::size_t, std::size_t>, UnivariateSplitCandidate> leaves;  // by (begin, end)
  std::vector<Stats> missingStats;     // statistics of the non-finite samples, one per output
  std::size_t missingCount = 0;
  double missingWeight = 0.0;
  std::vector<std::size_t> missingIndices;  // ascending
  bool fastScan = true;
  std::function<void()> featureRead;  // see onFeatureRead; may be empty
};

}  // namespace binforge
