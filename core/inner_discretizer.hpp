// Root of the discretizer class tree: trained outputs and the training interfaces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "armadillo.hpp"
#include "scratch_buffer.hpp"

namespace binforge {

// The training samples of one bin, ascending or in training order. Large lists are mapped on
// pages of their own (see PagedAllocator).
using BinRows = std::vector<std::size_t, PagedAllocator<std::size_t>>;

inline constexpr const char* kNotTrainedMessage =
    "Cannot use discretizer outputs without first training it";

class InnerDiscretizerBase {
 public:
  virtual ~InnerDiscretizerBase() = default;
};

// Holds what a training run produces. Every per-bin list has the same length
// (one entry per bin, the trailing missing-value / extra bin included).
template <typename Stats>
class InnerDiscretizer : public InnerDiscretizerBase {
 public:
  ~InnerDiscretizer() override = default;

  virtual std::size_t getNumLeaves() const { return numLeaves; }
  virtual bool isTrained() const { return trainedState == 1; }

  virtual void transform(const arma::Mat<float>& X, arma::Row<unsigned long>& out) const = 0;
  virtual std::size_t routeToBin(const std::vector<float>& featureValues) const = 0;

  virtual const std::vector<BinRows>& getInSampleDiscretizations() const {
    requireTrained();
    return inSampleDiscretizations;
  }
  virtual std::vector<BinRows>& getInSampleDiscretizations() {
    requireTrained();
    return inSampleDiscretizations;
  }
  virtual const std::vector<std::size_t>& getLeafNodeCounts() const {
    requireTrained();
    return leafNodeCounts;
  }
  virtual std::vector<std::size_t>& getLeafNodeCounts() {
    requireTrained();
    return leafNodeCounts;
  }
  virtual const std::vector<double>& getLeafNodeWeights() const {
    requireTrained();
    return leafNodeWeights;
  }
  virtual std::vector<double>& getLeafNodeWeights() {
    requireTrained();
    return leafNodeWeights;
  }

  // Read-only view of the per-bin statistics (not part of the virtual surface).
  const std::vector<std::vector<Stats>>& getLeafNodeStats() const {
    requireTrained();
    return leafNodeStats;
  }

  // Python exposes the leaf count as a writable attribute; it only changes what is reported.
  void setNumLeaves(std::size_t n) { numLeaves = n; }

  void requireTrained() const {
    if (trainedState != 1) throw std::runtime_error(kNotTrainedMessage);
  }

 protected:
  // Moves every trained output of `other` into this object (used to commit a run built aside).
  void adoptOutputs(InnerDiscretizer& other) {
    trainedState = other.trainedState;
    inSampleDiscretizations = std::move(other.inSampleDiscretizations);
    leafNodeCounts = std::move(other.leafNodeCounts);
    leafNodeWeights = std::move(other.leafNodeWeights);
    leafNodeStats = std::move(other.leafNodeStats);
    numLeaves = other.numLeaves;
  }

  std::int32_t trainedState = 0;  // 1 once the fields below describe a completed run
  std::vector<BinRows> inSampleDiscretizations;                   // per bin: training sample indices
  std::vector<std::size_t> leafNodeCounts;                        // per bin: number of those samples
  std::vector<double> leafNodeWeights;                            // per bin: their summed weight
  std::vector<std::vector<Stats>> leafNodeStats;                  // per bin: one Stats per output
  std::size_t numLeaves = 0;                                      // leaves of the grown tree
};

// Training interface for class labels.
class ClassificationDiscretizer : public virtual InnerDiscretizer<std::vector<double>> {
 public:
  ~ClassificationDiscretizer() override = default;
  virtual void Train(const arma::Mat<float>& X, arma::Col<unsigned long long>& features,
                     const arma::Mat<unsigned long>& y,
                     const std::vector<unsigned long>& nClassesPerOutput,
                     unsigned long minLeafSize, double minGainSplit, unsigned long maxDepth,
                     unsigned long maxLeafNodes, const arma::Row<float>& weights) = 0;
};

// Training interface for real-valued targets.
class RegressionDiscretizer : public virtual InnerDiscretizer<std::vector<double>> {
 public:
  ~RegressionDiscretizer() override = default;
  virtual void Train(const arma::Mat<float>& X, arma::Col<unsigned long long>& features,
                     const arma::Mat<float>& y, unsigned long minLeafSize, double minGainSplit,
                     unsigned long maxDepth, unsigned long maxLeafNodes,
                     const arma::Row<float>& weights) = 0;
};

// Labels must index the class statistics; a label outside its output's class range is refused
// before anything changes.
inline void checkClassLabels(const arma::Mat<unsigned long>& y,
                             const std::vector<unsigned long>& nClassesPerOutput) {
  const std::size_t nOut = y.n_rows;
  for (std::size_t s = 0; s < y.n_cols; ++s)
    for (std::size_t o = 0; o < nOut; ++o)
      if (y.at(o, s) >= nClassesPerOutput[o])
        throw std::invalid_argument("class label out of range for numClasses");
}

}  // namespace binforge
