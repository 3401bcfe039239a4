// Univariate discretizer for class labels: validates, orders the samples, grows and commits bins.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "classification_splitter.hpp"
#include "training_order.hpp"
#include "univariate_discretizer.hpp"

namespace binforge {

template <typename S>
class UnivariateClassificationDiscretizer
    : public UnivariateDiscretizer<std::vector<double>, std::vector<unsigned long>>,
      public ClassificationDiscretizer {
 public:
  using Univariate = UnivariateDiscretizer<std::vector<double>, std::vector<unsigned long>>;

  ~UnivariateClassificationDiscretizer() override = default;

  void transform(const arma::Mat<float>& X, arma::Row<unsigned long>& out) const override {
    Univariate::transform(X, out);
  }
  std::size_t routeToBin(const std::vector<float>& featureValues) const override {
    return Univariate::routeToBin(featureValues);
  }

  // All or nothing: the run is built on a fresh object and taken over only when it completes,
  // so a failure, or a feature with no finite value, leaves this discretizer as it was.
  void Train(const arma::Mat<float>& X, arma::Col<unsigned long long>& features,
             const arma::Mat<unsigned long>& y, const std::vector<unsigned long>& nClassesPerOutput,
             unsigned long minLeafSize, double minGainSplit, unsigned long maxDepth,
             unsigned long maxLeafNodes, const arma::Row<float>& weights) override {
    const std::size_t f = checkedFeature(X, features, y.n_cols, y.n_rows, nClassesPerOutput);
    // The label check also yields 16-bit labels, which are cheaper to gather and to scan.
    std::vector<std::uint16_t> labels;
    const bool compact = y.n_rows > 0 && compactLabels(y, nClassesPerOutput, labels);
    if (!compact) checkClassLabels(y, nClassesPerOutput);

    UnivariateClassificationDiscretizer next;
    next.useFastScan(fastScan);
    next.onFeatureRead(featureRead);
    next.trainFresh(X, f, &y, y.n_rows, nClassesPerOutput, minLeafSize, minGainSplit, maxDepth,
                    maxLeafNodes, weights, compact ? &labels : nullptr, nullptr);
    if (next.isTrained()) adoptState(next);
  }

  // Train, for runs over many features with the same labels, given only as `compact`: the
  // labels of `outputs` outputs as compactLabels gives them (output o of sample s at
  // compact[o * n + s], n = X.n_cols), made once, with every label of output o below
  // labelLimits[o]; they are only read. The same run and results as Train on those labels,
  // without its per-run label pass or a 64-bit copy of the labels.
  void TrainCompact(const arma::Mat<float>& X, arma::Col<unsigned long long>& features,
                    std::size_t outputs, const std::vector<unsigned long>& nClassesPerOutput,
                    const std::vector<std::uint16_t>& compact,
                    const std::vector<unsigned long>& labelLimits, unsigned long minLeafSize,
                    double minGainSplit, unsigned long maxDepth, unsigned long maxLeafNodes,
                    const arma::Row<float>& weights) {
    if (outputs == 0 || labelLimits.size() != outputs || compact.size() != outputs * X.n_cols)
      throw std::invalid_argument("compact labels must hold every label of y");
    const std::size_t f = checkedFeature(X, features, X.n_cols, outputs, nClassesPerOutput);
    for (std::size_t o = 0; o < outputs; ++o) {
      if (nClassesPerOutput[o] > 65536) {
        // Train's own path, for counts compactLabels declines: on the labels widened again.
        arma::Mat<unsigned long> y(outputs, X.n_cols);
        for (std::size_t s = 0; s < X.n_cols; ++s)
          for (std::size_t q = 0; q < outputs; ++q) y.at(q, s) = compact[q * X.n_cols + s];
        return Train(X, features, y, nClassesPerOutput, minLeafSize, minGainSplit, maxDepth,
                     maxLeafNodes, weights);
      }
      if (labelLimits[o] > nClassesPerOutput[o])
        throw std::invalid_argument("class label out of range for numClasses");
    }
    UnivariateClassificationDiscretizer next;
    next.useFastScan(fastScan);
    next.onFeatureRead(featureRead);
    next.trainFresh(X, f, nullptr, outputs, nClassesPerOutput, minLeafSize, minGainSplit,
                    maxDepth, maxLeafNodes, weights, nullptr, &compact);
    if (next.isTrained()) adoptState(next);
  }

  // Training on aggregated positions (see trainAggregatedRun), all or nothing as Train: the
  // positions hold per output o the weight of each of its nClassesPerOutput[o] classes, and
  // nothing in the slots past them, as no label may lie past them.
  void TrainAggregated(const arma::Row<float>& values, const arma::Row<double>& weights,
                       AggregatedPositions positions,
                       const std::vector<unsigned long>& nClassesPerOutput,
                       unsigned long minLeafSize, double minGainSplit, unsigned long maxDepth,
                       unsigned long maxLeafNodes) {
    const std::size_t nOut = nClassesPerOutput.size();
    if (nOut == 0 || positions.outputs() != nOut)
      throw std::invalid_argument("nClassesPerOutput length must equal the outputs of the class weights");
    for (std::size_t o = 0; o < nOut; ++o) {
      if (nClassesPerOutput[o] > positions.slots())
        throw std::invalid_argument("class weights must hold every class of numClasses");
      for (std::size_t p = 0; p < positions.positions(); ++p)
        for (std::size_t k = nClassesPerOutput[o]; k < positions.slots(); ++k)
          if (positions.sum(p, o, k) != 0.0)
            throw std::invalid_argument("class weight out of range for numClasses");
    }
    using Aggregated = typename S::template WithPositions<AggregatedPositions>;
    auto makeSplitter = [&](const arma::Row<float>& v, const arma::Row<double>& w,
                            AggregatedPositions&& p) {
      return Aggregated(v, w, std::move(p), nClassesPerOutput);
    };
    UnivariateClassificationDiscretizer next;
    next.trainAggregatedRun(values, weights, std::move(positions), emptyStats(nClassesPerOutput),
                            makeSplitter, minLeafSize, minGainSplit, maxDepth, maxLeafNodes);
    if (next.isTrained()) adoptState(next);
  }

 private:
  // The checks shared by Train and TrainCompact; returns the feature's row of X.
  static std::size_t checkedFeature(const arma::Mat<float>& X,
                                    const arma::Col<unsigned long long>& features,
                                    std::size_t labelColumns, std::size_t outputs,
                                    const std::vector<unsigned long>& nClassesPerOutput) {
    if (labelColumns != X.n_cols) throw std::invalid_argument("y columns must equal X.n_cols");
    const std::size_t f = features(0);
    if (f >= X.n_rows) throw std::invalid_argument("features(0) must be < X.n_rows");
    if (nClassesPerOutput.size() != outputs)
      throw std::invalid_argument("nClassesPerOutput length must equal y.n_rows");
    return f;
  }

  // Per output, nClassesPerOutput[o] zero weights.
  static std::vector<std::vector<double>> emptyStats(
      const std::vector<unsigned long>& nClassesPerOutput) {
    std::vector<std::vector<double>> stats(nClassesPerOutput.size());
    for (std::size_t o = 0; o < stats.size(); ++o) stats[o].assign(nClassesPerOutput[o], 0.0);
    return stats;
  }

  // The compact labels are this run's own (`labels`, consumed), or shared with other runs
  // (`shared`, only read; y may then be null), or neither: the splitter then gathers y itself.
  void trainFresh(const arma::Mat<float>& X, std::size_t f, const arma::Mat<unsigned long>* y,
                  std::size_t nOut, const std::vector<unsigned long>& nClassesPerOutput,
                  unsigned long minLeafSize, double minGainSplit, unsigned long maxDepth,
                  unsigned long maxLeafNodes, const arma::Row<float>& weights,
                  std::vector<std::uint16_t>* labels, const std::vector<std::uint16_t>* shared) {
    const std::size_t n = X.n_cols;
    auto addMissing = [&](std::vector<std::vector<double>>& stats, std::size_t g, double w) {
      for (std::size_t o = 0; o < nOut; ++o)
        stats[o][y ? y->at(o, g) : (*shared)[o * n + g]] += w;
    };
    const std::vector<std::uint16_t>* codes = shared ? shared : labels;
    // A single output's labels ride through the sort when they fit beside the sample index.
    std::vector<std::uint16_t> carried;  // receives them from shared labels
    RiderCodes riders;
    if (codes && nOut == 1)
      riders = RiderCodes{shared ? &carried : labels, nClassesPerOutput[0], false,
                          shared ? shared->data() : nullptr};
    auto makeSplitter = [&](const arma::Row<float>& values, const arma::Row<float>& sortedWeights,
                            const auto* index, std::size_t N) {
      if (!codes) return S(values, sortedWeights, gatherColumns(*y, index, N), nClassesPerOutput);
      if (riders.carried) return S(values, sortedWeights, std::move(*riders.codes), nClassesPerOutput);
      std::vector<std::uint16_t> sorted = gatherCompactLabels(*codes, nOut, n, index, N);
      // The run's own sample-order copy is no longer needed.
      if (labels) std::vector<std::uint16_t>().swap(*labels);
      return S(values, sortedWeights, std::move(sorted), nClassesPerOutput);
    };
    trainRun(X, f, weights, emptyStats(nClassesPerOutput), addMissing, makeSplitter, minLeafSize,
             minGainSplit, maxDepth, maxLeafNodes, &riders);
  }
};

}  // namespace binforge
