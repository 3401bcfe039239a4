// What the splitters for real targets share: the interface, the fast scan, the search bound to
// the final splitter.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "../core/fast_scan_holder.hpp"
#include "../core/splitter.hpp"

namespace binforge {

// `Self<Positions>` is the final splitter built on this frame. It passes itself to the search so
// that the plain scan's per-position calls are bound statically, and answers its fast scan in
// `rowSplit`, which is compiled over rows only: the fast scans read rows, and aggregated
// positions never reach them (see Splitter::searchSplit).
template <template <typename> class Self, typename Scan, typename Positions>
class RegressionSplitter : public Splitter<std::vector<double>, std::vector<float>, Positions>,
                           public FastScanHolder<Scan> {
 public:
  using Base = Splitter<std::vector<double>, std::vector<float>, Positions>;
  using typename Base::NodeStats;
  // The same splitter over other positions.
  template <typename P>
  using WithPositions = Self<P>;

  bool findBestSplit(UnivariateSplitCandidate& c, std::size_t minLeafSize) override {
    return Base::searchSplit(self(), c, minLeafSize);
  }

 protected:
  // Over rows: one output per row of the targets.
  RegressionSplitter(const arma::Row<float>& sortedValues, const arma::Row<float>& sortedWeights,
                     const arma::Mat<float>& sortedTargets)
      : Base(sortedValues, sortedWeights, sortedTargets.n_rows), sortedTargets(&sortedTargets) {}

  // Over aggregated positions, with the targets in position order where the splitter reads them.
  RegressionSplitter(const arma::Row<float>& sortedValues, const arma::Row<double>& sortedWeights,
                     std::size_t nOutputs, Positions&& positions,
                     const arma::Mat<float>* sortedTargets)
    requires Positions::aggregated
      : Base(sortedValues, sortedWeights, nOutputs, std::move(positions)),
        sortedTargets(sortedTargets) {}

  int fastSplit(UnivariateSplitCandidate& c, std::size_t minLeafSize, const NodeStats& nodeStats,
                std::vector<NodeStats>& children) override {
    if constexpr (Positions::aggregated)
      return -1;  // never asked: see Splitter::searchSplit
    else
      return self().rowSplit(c, minLeafSize, nodeStats, children);
  }

  // Outputs x positions; not owned. Null over aggregated positions that hold the sums instead.
  const arma::Mat<float>* sortedTargets;

 private:
  Self<Positions>& self() { return static_cast<Self<Positions>&>(*this); }
};

}  // namespace binforge
