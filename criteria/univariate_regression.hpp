// Univariate discretizer for real targets: orders the samples, grows bins with the chosen splitter.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "../core/training_order.hpp"
#include "../core/univariate_discretizer.hpp"
#include "absolute_error_splitter.hpp"
#include "criterion.hpp"
#include "squared_error_splitter.hpp"

namespace binforge {

template <typename S>
class UnivariateRegressionDiscretizer
    : public UnivariateDiscretizer<std::vector<double>, std::vector<float>>,
      public RegressionDiscretizer {
 public:
  using Univariate = UnivariateDiscretizer<std::vector<double>, std::vector<float>>;

  ~UnivariateRegressionDiscretizer() override = default;

  void transform(const arma::Mat<float>& X, arma::Row<unsigned long>& out) const override {
    Univariate::transform(X, out);
  }
  std::size_t routeToBin(const std::vector<float>& featureValues) const override {
    return Univariate::routeToBin(featureValues);
  }

  // All or nothing: the run is built on a fresh object and taken over only when it completes.
  void Train(const arma::Mat<float>& X, arma::Col<unsigned long long>& features,
             const arma::Mat<float>& y, unsigned long minLeafSize, double minGainSplit,
             unsigned long maxDepth, unsigned long maxLeafNodes,
             const arma::Row<float>& weights) override {
    if (y.n_cols != X.n_cols) throw std::invalid_argument("y columns must equal X.n_cols");
    const std::size_t f = features(0);
    if (f >= X.n_rows) throw std::invalid_argument("features(0) must be < X.n_rows");
    if constexpr (std::is_same_v<S, AbsoluteErrorSplitter>) {
      // The median index counts positions in 32-bit integers.
      std::size_t finite = 0;
      for (std::size_t i = 0; i < X.n_cols; ++i) finite += std::isfinite(X.at(f, i)) ? 1 : 0;
      if (finite >= (std::size_t{1} << 31))
        throw std::invalid_argument(
            "absolute_error supports fewer than 2^31 samples with a finite feature value");
    }
    UnivariateRegressionDiscretizer next;
    next.useFastScan(fastScan);
    next.onFeatureRead(featureRead);
    next.trainFresh(X, f, y, minLeafSize, minGainSplit, maxDepth, maxLeafNodes, weights);
    if (next.isTrained()) adoptState(next);
  }

  // Training on aggregated positions (see trainAggregatedRun), all or nothing as Train: the
  // positions hold (sum w*y, sum w*y^2) per output. Squared error only.
  void TrainAggregated(const arma::Row<float>& values, const arma::Row<double>& weights,
                       AggregatedPositions positions, unsigned long minLeafSize,
                       double minGainSplit, unsigned long maxDepth, unsigned long maxLeafNodes) {
    if constexpr (std::is_same_v<S, AbsoluteErrorSplitter>) {
      throw std::invalid_argument(
          "absolute_error trains from (value, target) pairs, not from sums of the targets");
    } else {
      if (positions.outputs() == 0 || positions.slots() != 2)
        throw std::invalid_argument("aggregated targets must hold (sum w*y, sum w*y^2) per output");
      using Aggregated = typename S::template WithPositions<AggregatedPositions>;
      auto makeSplitter = [](const arma::Row<float>& v, const arma::Row<double>& w,
                             AggregatedPositions&& p) { return Aggregated(v, w, std::move(p)); };
      const std::size_t nOut = positions.outputs();
      UnivariateRegressionDiscretizer next;
      next.trainAggregatedRun(values, weights, std::move(positions),
                              std::vector<std::vector<double>>(nOut, std::vector<double>(2, 0.0)),
                              makeSplitter, minLeafSize, minGainSplit, maxDepth, maxLeafNodes);
      if (next.isTrained()) adoptState(next);
    }
  }

  // Training on distinct (value, target) pairs, all or nothing as Train. Absolute error only:
  // its medians need the targets themselves, which pairs keep exactly. Position p is the pair
  // (values[p], targets.col(p)) standing for the rows of `positions` (which hold no sums),
  // ordered by value; `weights` are their summed weights, and `indexWeights` the same weights
  // in float32, as the median index reads a row's.
  void TrainAggregatedPairs(const arma::Row<float>& values, const arma::Row<double>& weights,
                            const arma::Row<float>& indexWeights, const arma::Mat<float>& targets,
                            AggregatedPositions positions, unsigned long minLeafSize,
                            double minGainSplit, unsigned long maxDepth,
                            unsigned long maxLeafNodes) {
    if constexpr (!std::is_same_v<S, AbsoluteErrorSplitter>) {
      throw std::invalid_argument("only absolute_error trains from (value, target) pairs");
    } else {
      const std::size_t N = values.n_elem;
      if (targets.n_rows == 0 || targets.n_cols != N || indexWeights.n_elem != N)
        throw std::invalid_argument("targets and weights must hold one entry per pair");
      if (N >= (std::size_t{1} << 31))
        throw std::invalid_argument("absolute_error supports fewer than 2^31 pairs");
      using Aggregated = typename S::template WithPositions<AggregatedPositions>;
      auto makeSplitter = [&](const arma::Row<float>& v, const arma::Row<double>& w,
                              AggregatedPositions&& p) {
        return Aggregated(v, w, targets, indexWeights, std::move(p));
      };
      const std::size_t nOut = targets.n_rows;
      UnivariateRegressionDiscretizer next;
      next.trainAggregatedRun(values, weights, std::move(positions),
                              std::vector<std::vector<double>>(nOut, std::vector<double>(2, 0.0)),
                              makeSplitter, minLeafSize, minGainSplit, maxDepth, maxLeafNodes,
                              true);
      if (next.isTrained()) adoptState(next);
    }
  }

 private:
  // The root's sums over the targets in position order, taken as they are gathered; position p
  // weighs w[p], or 1 for unit weights.
  template <bool Unit>
  struct RootSumsVisit {
    SquaredErrorRootSums sums;
    const float* w = nullptr;
    void operator()(std::size_t p, float y) {
      sums.add(Unit ? 1.0 : static_cast<double>(w[p]), y);
    }
  };

  void trainFresh(const arma::Mat<float>& X, std::size_t f, const arma::Mat<float>& y,
                  unsigned long minLeafSize, double minGainSplit, unsigned long maxDepth,
                  unsigned long maxLeafNodes, const arma::Row<float>& weights) {
    // Samples set aside keep (sum w*y, sum w*y^2) per output under either criterion.
    const std::size_t nOut = y.n_rows;
    auto addMissing = [&](std::vector<std::vector<double>>& stats, std::size_t g, double w) {
      for (std::size_t k = 0; k < nOut; ++k) {
        const SquaredErrorTerms d(w, static_cast<double>(y.at(k, g)));
        stats[k][0] += d.wy;
        stats[k][1] += d.wyy;
      }
    };
    // The splitter keeps a reference to the targets: they live as long as the run.
    arma::Mat<float> sortedTargets;
    auto makeSplitter = [&](const arma::Row<float>& values, const arma::Row<float>& sortedWeights,
                            const auto* index, std::size_t N) {
      if constexpr (std::is_constructible_v<S, const arma::Row<float>&, const arma::Row<float>&,
                                            const arma::Mat<float>&, const SquaredErrorRootSums&>) {
        // One output: the root's sums are taken while the targets are gathered.
        if (nOut == 1) {
          auto gathered = [&](auto visit) {
            sortedTargets = gatherRow(y, index, N, visit);
            return S(values, sortedWeights, sortedTargets, visit.sums);
          };
          return sortedWeights.n_elem == 0
                     ? gathered(RootSumsVisit<true>{})
                     : gathered(RootSumsVisit<false>{{}, sortedWeights.memptr()});
        }
      }
      sortedTargets = gatherColumns(y, index, N);
      return S(values, sortedWeights, sortedTargets);
    };
    trainRun(X, f, weights, std::vector<std::vector<double>>(nOut, std::vector<double>(2, 0.0)),
             addMissing, makeSplitter, minLeafSize, minGainSplit, maxDepth, maxLeafNodes);
  }
};

}  // namespace binforge
