// Univariate discretizer for real targets: orders the samples, grows bins with the chosen splitter.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "../core/training_order.hpp"
#include "../core/univariate_discretizer.hpp"
#include "absolute_error_splitter.hpp"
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
    next.trainFresh(X, f, y, minLeafSize, minGainSplit, maxDepth, maxLeafNodes, weights);
    if (next.isTrained()) adoptState(next);
  }

 private:
  void trainFresh(const arma::Mat<float>& X, std::size_t f, const arma::Mat<float>& y,
                  unsigned long minLeafSize, double minGainSplit, unsigned long maxDepth,
                  unsigned long maxLeafNodes, const arma::Row<float>& weights) {
    featureIndex = f;
    const TrainingOrder order = sortTrainingOrder(X, f);
    const std::size_t N = order.nFinite;

    // Samples set aside keep (sum w*y, sum w*y^2) per output under either criterion.
    const std::size_t nOut = y.n_rows;
    missingStats.assign(nOut, std::vector<double>(2, 0.0));
    missingCount = 0;
    missingWeight = 0.0;
    missingIndices.clear();
    for (std::size_t p = N; p < X.n_cols; ++p) {
      const std::size_t g = order[p];
      const double w = weights.is_empty() ? 1.0 : static_cast<double>(weights(g));
      for (std::size_t k = 0; k < nOut; ++k) {
        const double t = static_cast<double>(y.at(k, g));
        missingStats[k][0] += t * w;
        missingStats[k][1] += t * (w * t);
      }
      missingWeight += w;
      ++missingCount;
      missingIndices.push_back(g);
    }
    if (N == 0) return;

    order.visit([&](const auto* index) {
      const arma::Mat<float> sortedTargets = gatherColumns(y, index, N);
      arma::Row<float> gathered;
      const arma::Row<float>& sortedWeights = positionWeights(weights, index, X.n_cols, N, gathered);
      S splitter(order.values, sortedWeights, sortedTargets);
      buildTree(splitter, minLeafSize, minGainSplit, maxDepth, maxLeafNodes);
      if constexpr (requires { splitter.releaseScanMemory(); })
        splitter.releaseScanMemory();  // before the bins are stored
      processLeaves(index, N, splitter);
    });
  }
};

}  // namespace binforge
