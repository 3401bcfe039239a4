// Categorical splitter for real targets: squared error (mean) or absolute error (median).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "../criteria/criterion.hpp"
#include "../criteria/criterion_kind.hpp"
#include "categorical_splitter.hpp"
#include "sorted_side_error.hpp"
#include "target_order.hpp"

namespace binforge {

class CategoricalRegressionSplitter final
    : public CategoricalSplitter<std::vector<double>, std::vector<float>> {
 public:
  using Base = CategoricalSplitter<std::vector<double>, std::vector<float>>;

  // The code is checked by each operation, not here: training checks it before growing.
  CategoricalRegressionSplitter(const arma::Mat<float>& X, const arma::Row<float>& weights,
                                const std::vector<unsigned long>& featureList,
                                const arma::Mat<float>& y, CriterionKind criterion)
      : Base(X, weights, featureList), y(y), nOutputs(y.n_rows), criterion(criterion), order(y) {}

  std::vector<float> ysForSamples(std::size_t k, const SampleList& samples) const {
    std::vector<float> ys;
    ys.reserve(samples.size());
    for (unsigned long s : samples) ys.push_back(y(k, s));
    return ys;
  }

  std::vector<float> wsForSamples(const SampleList& samples) const {
    std::vector<float> ws;
    ws.reserve(samples.size());
    for (unsigned long s : samples) ws.push_back(weights(s));
    return ws;
  }

  // Squared error: per output (sum w*y, sum w*y^2). Absolute error keeps no statistics.
  NodeStats statsForSamples(const SampleList& samples) override {
    return statsForSamples(samples, nullptr);
  }
  // Also the weight in list order when asked.
  NodeStats statsForSamples(const SampleList& samples, double* weight) {
    if (checkedCriterion() == AbsoluteError) return NodeStats(nOutputs);
    NodeStats stats(nOutputs, std::vector<double>{0.0, 0.0});
    double W = 0.0;
    for (unsigned long s : samples) {
      const double w = static_cast<double>(weights(s));
      W += w;
      for (std::size_t k = 0; k < nOutputs; ++k) {
        const SquaredErrorTerms d(w, static_cast<double>(y(k, s)));
        stats[k][0] += d.wy;
        stats[k][1] += d.wyy;
      }
    }
    if (weight != nullptr) *weight = W;
    return stats;
  }

  // Summed over the outputs: weighted variance, or mean absolute deviation from the median.
  double score(const SampleList& samples) override {
    if (samples.empty()) return 0.0;
    const double W = weightOf(samples);
    if (W <= 0.0) return 0.0;
    if (checkedCriterion() == AbsoluteError) {
      const std::vector<float> ws = wsForSamples(samples);
      double sum = 0.0;
      for (std::size_t k = 0; k < nOutputs; ++k)
        sum += Criterion::absoluteError(ysForSamples(k, samples), ws).meanAbsError;
      return sum;
    }
    return Criterion::squaredError(statsForSamples(samples), W);
  }

  // Per output: weighted mean (0 for a weightless list) or weighted median.
  std::vector<float> predict(const SampleList& samples) override {
    const double W = weightOf(samples);
    std::vector<float> labels(nOutputs, 0.0f);
    if (checkedCriterion() == AbsoluteError) {
      const std::vector<float> ws = wsForSamples(samples);
      for (std::size_t k = 0; k < nOutputs; ++k)
        labels[k] = static_cast<float>(Criterion::absoluteError(ysForSamples(k, samples), ws).median);
      return labels;
    }
    return meanOf(statsForSamples(samples), W);
  }

  CriterionKind getCriterion() const { return criterion; }

  // predict, statsForSamples and weightOf in one pass where the criterion keeps sums: the same
  // sums in the same order.
  LeafSummary summarize(const SampleList& samples) override {
    if (criterion != SquaredError) return Base::summarize(samples);
    LeafSummary out;
    out.stats = statsForSamples(samples, &out.weight);
    out.prediction = meanOf(out.stats, out.weight);
    return out;
  }

  // A leaf of a chain over codes with at most one code that has samples is that code's list:
  // the table summed it in the same order.
  bool summarizeCodes(const std::vector<std::size_t>& codes, LeafSummary& out) override {
    if (codeTable.empty()) return false;
    std::size_t withSamples = 0, code = 0;
    for (std::size_t c : codes)
      if (codeCounts[c] != 0) {
        ++withSamples;
        code = c;
      }
    if (withSamples > 1) return false;
    const double* row = codeTable.data() + code * 3;
    const bool empty = withSamples == 0;
    out.weight = empty ? 0.0 : row[0];
    out.stats = NodeStats(1, std::vector<double>{empty ? 0.0 : row[1], empty ? 0.0 : row[2]});
    out.prediction = meanOf(out.stats, out.weight);
    return true;
  }

 protected:
  void evaluate(const SampleList& samples, bool strictlyAscending,
                const std::vector<std::size_t>& slots, std::size_t minLeafSize,
                NodeEvaluation& out) override {
    if (criterion == SquaredError)
      evaluateSquared(samples, slots, out);
    else
      evaluateAbsolute(samples, strictlyAscending, slots, minLeafSize, out);
  }

  void checkCriterion() const override { checkedCriterion(); }

  // Squared error of one output: its sums need the samples in order, so the current node is
  // kept as a compact stream of (code, weight, target), and a split drops one code from it.
  bool codedChainSupported() override { return criterion == SquaredError && nOutputs == 1; }

  // Points the stream at the whole sample, and sums each code's samples in ascending order as
  // statsForSamples and weightOf would sum a list of exactly them.
  void prepareCodedChain() override {
    const std::size_t n = X.n_cols;
    streamCodes = masks.codes();
    streamW = weights.memptr();
    streamY = y.memptr();
    streamLength = n;
    ownCodes.clear();
    ownW.clear();
    ownY.clear();
    codeTable.assign(codeCounts.size() * 3, 0.0);
    double* table = codeTable.data();
    for (std::size_t s = 0; s < n; ++s) {
      double* row = table + streamCodes[s] * 3;
      const double w = static_cast<double>(streamW[s]);
      const SquaredErrorTerms d(w, static_cast<double>(streamY[s]));
      row[0] += w;
      row[1] += d.wy;
      row[2] += d.wyy;
    }
  }

  // evaluateSquared's pass over the stream: the node's samples in the same order.
  void evaluateCoded(const std::vector<std::size_t>& slots, std::size_t,
                     NodeEvaluation& out) override {
    const std::size_t exact = exactWeightSums() ? 1 : 0;
    const float* w = streamW;
    const float* ys = streamY;
    accumulateStreamSideSums(
        streamLength, streamCodes, masks, slots, SideSumsLayout{3, 3, exact, exact, true},
        [&](unsigned long i, std::size_t* index, double* value) {
          squaredValues(static_cast<double>(w[i]), static_cast<double>(ys[i]), index, value);
        },
        sums);
    squaredSides(streamLength, slots, out);
  }

  // Drops every entry of `code`, keeping the order of the others.
  void removeCode(std::size_t code) override {
    const std::size_t n = streamLength;
    if (ownCodes.empty()) {  // the first split: copy out of the caller's arrays
      ownCodes.resize(n);
      ownW.resize(n);
      ownY.resize(n);
    }
    std::uint16_t* codes = ownCodes.data();
    float* w = ownW.data();
    float* ys = ownY.data();
    const std::uint16_t* fromCodes = streamCodes;
    const float* fromW = streamW;
    const float* fromY = streamY;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < n; ++i) {  // writes trail reads, so this also works in place
      const std::uint16_t c = fromCodes[i];
      const float wi = fromW[i];
      const float yi = fromY[i];
      codes[kept] = c;
      w[kept] = wi;
      ys[kept] = yi;
      kept += c != code;
    }
    streamCodes = codes;
    streamW = w;
    streamY = ys;
    streamLength = kept;
  }

  std::size_t sampleLimit() const override {
    return std::min<std::size_t>(Base::sampleLimit(), y.n_cols);
  }

 private:
  // The criterion, refused here when it is not a regression criterion: every operation that
  // depends on it asks through this.
  CriterionKind checkedCriterion() const { return requireRegressionCriterion(criterion); }

  // What one sample of a single-output node adds to the squared-error sums: w, t*w and t*(w*t).
  static void squaredValues(double w, double t, std::size_t* index, double* value) {
    const SquaredErrorTerms d(w, t);
    index[0] = 0;
    value[0] = w;
    index[1] = 1;
    value[1] = d.wy;
    index[2] = 2;
    value[2] = d.wyy;
  }

  // One pass: every sample adds w and, per output, t*w and t*(w*t), as statsForSamples does.
  void evaluateSquared(const SampleList& samples, const std::vector<std::size_t>& slots,
                       NodeEvaluation& out) {
    const std::size_t nOut = nOutputs;
    const std::size_t nValues = 1 + 2 * nOut;
    const float* ys = y.memptr();
    const std::size_t exact = exactWeightSums() ? 1 : 0;  // value 0, the weight, comes first
    const SideSumsLayout layout{nValues, nValues, exact, exact};
    if (nOut == 1) {  // the usual case, with every index a constant
      const float* w = weights.memptr();
      accumulateSideSums(
          samples, masks, slots, layout,
          [&](unsigned long s, std::size_t* index, double* value) {
            squaredValues(static_cast<double>(w[s]), static_cast<double>(ys[s]), index, value);
          },
          sums);
    } else {
      sumWeightedSides(samples, slots, layout, nOut, 2,
                       [&](unsigned long s, std::size_t o, double ws, std::size_t* index,
                           double* value) {
                         const SquaredErrorTerms d(ws, static_cast<double>(ys[s * nOut + o]));
                         index[0] = 1 + 2 * o;
                         value[0] = d.wy;
                         index[1] = 2 + 2 * o;
                         value[1] = d.wyy;
                       });
    }

    squaredSides(samples.size(), slots, out);
  }

  // Counts, weights and scores of the node and of both sides of every slot, from `sums`.
  void squaredSides(std::size_t m, const std::vector<std::size_t>& slots, NodeEvaluation& out) {
    const std::size_t nOut = nOutputs;
    assembleSides(
        m, slots.size(),
        [&](std::size_t count, const double* block) {
          if (count == 0 || block[0] <= 0.0) return 0.0;
          NodeStats stats(nOut);
          for (std::size_t o = 0; o < nOut; ++o) stats[o] = {block[1 + 2 * o], block[2 + 2 * o]};
          return Criterion::squaredError(stats, block[0]);
        },
        out);
  }

  // Side weights come from one list-order pass. Then, per output, the node's targets are taken
  // in sorted order once, and each side's median and error are read off that sequence as a
  // subsequence, instead of gathering and sorting every side of every row.
  void evaluateAbsolute(const SampleList& samples, bool strictlyAscending,
                        const std::vector<std::size_t>& slots, std::size_t minLeafSize,
                        NodeEvaluation& out) {
    const std::size_t exact = exactWeightSums() ? 1 : 0;
    sumWeightedSides(samples, slots, SideSumsLayout{1, 1, exact, exact}, 0, 0,
                     [](unsigned long, std::size_t, double, std::size_t*, double*) {});

    // Counts and weights now, the errors summed over the outputs below.
    const std::size_t m = samples.size();
    const std::size_t nSlots = slots.size();
    assembleSides(m, nSlots, [](std::size_t, const double*) { return 0.0; }, out);
    // Only rows whose split is admissible need their side errors.
    std::vector<std::size_t> scored;
    for (std::size_t j = 0; j < nSlots; ++j)
      if (out.member[j].count >= minLeafSize && out.rest[j].count >= minLeafSize)
        scored.push_back(j);

    const std::size_t words = masks.wordsPerSample();
    const float* w = weights.memptr();
    const float* ys = y.memptr();
    const std::size_t nOut = nOutputs;
    sortedValues.resize(m);
    sortedWeights.resize(m);
    sortedBits.resize(scored.empty() ? 0 : m * words);
    for (std::size_t o = 0; o < nOut; ++o) {
      order.nodeOrder(o, samples, strictlyAscending, positions);
      for (std::size_t i = 0; i < m; ++i) {
        const unsigned long s = samples[positions[i]];
        sortedValues[i] = ys[s * nOut + o];
        sortedWeights[i] = w[s];
        if (!scored.empty()) std::copy_n(masks.of(s), words, sortedBits.data() + i * words);
      }
      out.node.score += sortedSideErrors(sortedValues.data(), sortedWeights.data(), m,
                                         [](std::size_t) { return 0; })[0]
                            .meanAbsError;
      for (std::size_t j : scored) {
        const std::uint64_t* bits = sortedBits.data() + (slots[j] >> 6);
        const std::size_t bit = slots[j] & 63;
        const auto sides = sortedSideErrors(
            sortedValues.data(), sortedWeights.data(), m,
            [&](std::size_t i) { return static_cast<int>((bits[i * words] >> bit) & 1u); });
        out.rest[j].score += sides[0].meanAbsError;
        out.member[j].score += sides[1].meanAbsError;
      }
    }
    // score() is 0 for an empty or weightless list whatever the outputs say.
    for (std::size_t j : scored) {
      for (SideTotals* side : {&out.rest[j], &out.member[j]})
        if (side->count == 0 || side->weight <= 0.0) side->score = 0.0;
    }
  }

  const arma::Mat<float>& y;  // outputs x samples; not owned
  std::size_t nOutputs;
  CriterionKind criterion;  // checked by each operation that depends on it
  TargetOrder order;  // shared sorted orders for the absolute-error search
  // Scratch of the absolute-error search, kept between nodes to avoid reallocation.
  std::vector<std::size_t> positions;
  std::vector<float> sortedValues, sortedWeights;
  std::vector<std::uint64_t> sortedBits;
  // Chain over codes: the current node as a stream (first the caller's arrays, then own copies),
  // and per code its (sum w, sum t*w, sum t*(w*t)) in ascending sample order.
  const std::uint16_t* streamCodes = nullptr;
  const float* streamW = nullptr;
  const float* streamY = nullptr;
  std::size_t streamLength = 0;
  std::vector<std::uint16_t> ownCodes;
  std::vector<float> ownW, ownY;
  std::vector<double> codeTable;

  // Per output the weighted mean, 0 for a weightless list.
  std::vector<float> meanOf(const NodeStats& stats, double W) const {
    std::vector<float> labels(nOutputs, 0.0f);
    if (W > 0.0)
      for (std::size_t k = 0; k < nOutputs; ++k) labels[k] = static_cast<float>(stats[k][0] / W);
    return labels;
  }
};

}  // namespace binforge
