// Splitter base: best-split search over position ranges of a feature sorted once per run.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "armadillo.hpp"
#include "positions.hpp"
#include "prefix_weights.hpp"
#include "split_candidate.hpp"
#include "split_rule.hpp"

namespace binforge {

// `Positions` says what a position stands for (see positions.hpp): one row, or a distinct value
// with the rows it aggregates. Node sample counts are rows either way.
template <typename Stats, typename Labels, typename Positions = RowPositions>
class Splitter {
 public:
  using NodeStats = std::vector<Stats>;
  using StatsByRange = std::unordered_map<std::size_t, std::unordered_map<std::size_t, NodeStats>>;
  using ChildrenByRange =
      std::unordered_map<std::size_t, std::unordered_map<std::size_t, std::vector<NodeStats>>>;

  using Weight = typename Positions::Weight;

  // An empty sortedWeights over rows stands for a weight of 1 at every position (see
  // unitWeights): no row of ones is held.
  Splitter(const arma::Row<float>& sortedValues, const arma::Row<Weight>& sortedWeights,
           std::size_t nOutputs, Positions positions = {})
      : sortedValues(sortedValues),
        sortedWeights(sortedWeights),
        nOutputs(nOutputs),
        positions(std::move(positions)),
        unit(!Positions::aggregated && sortedWeights.n_elem == 0) {
    prefixWeights = unit ? PrefixWeights::unit(sortedValues.n_elem)
                         : PrefixWeights::of(sortedWeights.memptr(), sortedWeights.n_elem);
  }
  virtual ~Splitter() = default;
  Splitter(const Splitter&) = delete;
  Splitter& operator=(const Splitter&) = delete;

  virtual UnivariateSplitCandidate makeRoot() = 0;
  virtual Labels predict(const UnivariateSplitCandidate& c) = 0;
  virtual double score(const NodeStats& stats, std::size_t begin, std::size_t end) = 0;
  virtual double score(const UnivariateSplitCandidate& c) = 0;
  virtual bool findBestSplit(UnivariateSplitCandidate& c, std::size_t minLeafSize) {
    return searchSplit(*this, c, minLeafSize);
  }
  virtual const NodeStats& getStats(const UnivariateSplitCandidate& c) {
    auto outer = statsCache.find(c.begin);
    if (outer != statsCache.end()) {
      auto inner = outer->second.find(c.end);
      if (inner != outer->second.end()) return inner->second;
    }
    throw std::runtime_error("stats for the given split partition does not exist");
  }
  virtual NodeStats makeEmptyStats() { return NodeStats(nOutputs, Stats(1, 0.0)); }
  virtual void moveSample(NodeStats& from, NodeStats& to, std::size_t position) = 0;

  // True when every position weighs 1 and no weight row is held.
  bool unitWeights() const { return unit; }
  // The weight at position p.
  double weightAt(std::size_t p) const {
    return unit ? 1.0 : static_cast<double>(sortedWeights[p]);
  }
  // The weights by position, or nullptr for unit weights.
  const Weight* weightData() const { return unit ? nullptr : sortedWeights.memptr(); }

  // Weight of positions [b, e]; b > e gives 0.
  double rangeWeight(std::size_t b, std::size_t e) const {
    return e < b ? 0.0 : prefixWeights[e + 1] - prefixWeights[b];
  }
  std::size_t numPositions() const { return prefixWeights.positions(); }

  // Frees the prefix weights once the tree is grown: the leaves' predictions and statistics do
  // not read them, and no search or rangeWeight may follow.
  void releasePrefixWeights() { prefixWeights.release(); }

  // Off: every node goes to the plain scan. The fast scans must give the same result, and tests
  // compare the two paths this way.
  void useFastScan(bool on) { fastScanOn = on; }

  // The root over positions [0, N - 1], scored on `stats`, the statistics of all N positions.
  UnivariateSplitCandidate rootNode(const NodeStats& stats, std::size_t N) {
    const double impurity = score(stats, 0, N - 1);
    return node(0, 0, N - 1, positions.rows(0, N - 1), rangeWeight(0, N - 1), impurity,
                std::numeric_limits<double>::infinity());
  }

  // rootNode, with `stats` then kept in the node cache as the root's statistics.
  UnivariateSplitCandidate cachedRoot(NodeStats stats, std::size_t N) {
    UnivariateSplitCandidate root = rootNode(stats, N);
    statsCache[0][N - 1] = std::move(stats);
    return root;
  }

  // The root over aggregated positions: every position's sums added to empty statistics in
  // position order, then kept in the node cache.
  UnivariateSplitCandidate aggregatedRoot()
    requires Positions::aggregated
  {
    NodeStats stats = makeEmptyStats();
    positions.addAll(stats);
    return cachedRoot(std::move(stats), positions.positions());
  }

  // The two children of a node whose best split was found, left first. Their statistics move
  // from the split cache to the node cache, so each statistic is computed once.
  std::pair<UnivariateSplitCandidate, UnivariateSplitCandidate> makeChildren(
      const UnivariateSplitCandidate& parent) {
    auto outer = splitCache.find(parent.begin);
    if (outer == splitCache.end() || outer->second.count(parent.end) == 0)
      throw std::runtime_error("Cannot make children for a class that has not found a best split");
    auto& cached = outer->second[parent.end];
    const std::size_t depth = parent.depth + 1;
    const UnivariateSplitCandidate left =
        node(depth, parent.leftBegin, parent.leftEnd, parent.leftSampleCount,
             parent.leftWeightSum, parent.leftImpurity, parent.threshold);
    const UnivariateSplitCandidate right =
        node(depth, parent.rightBegin, parent.rightEnd, parent.rightSampleCount,
             parent.rightWeightSum, parent.rightImpurity, parent.upperBound);
    statsCache[left.begin][left.end] = std::move(cached[0]);
    statsCache[right.begin][right.end] = std::move(cached[1]);
    childrenMade(left, right);
    return {left, right};
  }

  StatsByRange statsCache;     // (begin, end) -> statistics of every range known so far
  ChildrenByRange splitCache;  // (begin, end) -> {left, right} statistics of the best split

 protected:
  // Told of every pair of children makeChildren returns, whose statistics are now in the node
  // cache: both are usually searched next.
  virtual void childrenMade(const UnivariateSplitCandidate&, const UnivariateSplitCandidate&) {}

  // A fast scan's answer for node c, whose early checks have passed and whose statistics are
  // nodeStats: -1 when it does not cover the node (the plain scan then runs), 0 when there is no
  // split, 1 when it found the plain scan's split, with c and both children's statistics filled.
  virtual int fastSplit(UnivariateSplitCandidate&, std::size_t, const NodeStats&,
                        std::vector<NodeStats>&) {
    return -1;
  }

  // The search of every splitter: the early checks, then the fast scan where it answers, else
  // the plain scan. `Self` is the most derived splitter; concrete splitters are final and pass
  // themselves so that the per-position calls of the plain scan are bound statically. The fast
  // scans read rows, so aggregated positions always take the plain scan.
  template <typename Self>
  static bool searchSplit(Self& self, UnivariateSplitCandidate& c, std::size_t minLeafSize) {
    Splitter& base = self;
    if (!searchable(c, minLeafSize)) return false;
    if (!Positions::aggregated && base.fastScanOn) {
      const NodeStats& nodeStats = self.getStats(c);
      base.checkEnd(c);
      std::vector<NodeStats> children(2);
      const int r = base.fastSplit(c, minLeafSize, nodeStats, children);
      if (r == 0) return false;
      if (r > 0) {
        base.splitCache[c.begin][c.end] = std::move(children);
        return true;
      }
    }
    return plainScan(self, c, minLeafSize);
  }

  // The plain scan: moves one position at a time from the right side to the left and scores
  // every admissible position. Expects the early checks to have passed.
  template <typename Self>
  static bool plainScan(Self& self, UnivariateSplitCandidate& c, std::size_t minLeafSize) {
    Splitter& base = self;
    NodeStats left = self.makeEmptyStats();
    NodeStats right = self.getStats(c);
    NodeStats bestLeft, bestRight;
    SplitRecorder best;
    const float* values = base.sortedValues.memptr();
    const PrefixWeights& prefix = base.prefixWeights;
    base.checkEnd(c);

    for (std::size_t i = c.begin; i + 1 <= c.end; ++i) {
      const float next = values[i + 1];
      if (!std::isfinite(next)) break;
      self.moveSample(right, left, i);
      const std::size_t leftCount = base.positions.rows(c.begin, i);
      if (leftCount < minLeafSize) continue;
      const std::size_t rightCount = base.positions.rows(i + 1, c.end);
      if (rightCount < minLeafSize) break;
      const float cur = values[i];
      if (!std::isfinite(cur)) throw std::runtime_error("NaN value passed to findBestSplit");
      if (!separated(cur, next)) continue;

      const double wL = prefix[i + 1] - prefix[c.begin];
      const double wR = prefix[c.end + 1] - prefix[i + 1];
      const double impL = self.score(left, c.begin, i);
      const double impR = self.score(right, i + 1, c.end);
      if (!best.offer(i, wL, wR, impL, impR)) continue;
      bestLeft = left;  // same shapes each time: reuses the storage
      bestRight = right;
    }
    if (!best.found()) return false;
    const std::size_t i = best.position(), n = base.numPositions();
    best.record(c, values, prefix, n,
                {base.positions.rows(0, n - 1), base.positions.rows(c.begin, i),
                 base.positions.rows(i + 1, c.end)});
    std::vector<NodeStats> children;
    children.reserve(2);
    children.push_back(std::move(bestLeft));
    children.push_back(std::move(bestRight));
    base.splitCache[c.begin][c.end] = std::move(children);
    return true;
  }

  // A node over positions [begin, end] (inclusive) with its sums known and no split yet.
  static UnivariateSplitCandidate node(std::size_t depth, std::size_t begin, std::size_t end,
                                       std::size_t sampleCount, double weightSum,
                                       double impurity, double upperBound) {
    return {.depth = depth,
            .begin = begin,
            .end = end,
            .sampleCount = sampleCount,
            .weightSum = weightSum,
            .impurity = impurity,
            .upperBound = upperBound};
  }

  void checkEnd(const UnivariateSplitCandidate& c) const {
    if (c.end >= sortedValues.n_elem) throw std::out_of_range("Mat::operator(): index out of bounds");
  }

  const arma::Row<float>& sortedValues;   // feature value by position, ascending; not owned
  const arma::Row<Weight>& sortedWeights;  // weight by position, empty when unit; not owned
  std::size_t nOutputs;
  [[no_unique_address]] Positions positions;
  bool unit = false;                     // every position weighs 1; sortedWeights is empty
  PrefixWeights prefixWeights;           // over the N positions
  bool fastScanOn = true;
};

}  // namespace binforge
