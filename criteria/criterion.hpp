// Stateless impurity and error functions; each sums over the outputs of a multi-output target.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <vector>

namespace binforge {

struct AbsoluteErrorStats {
  double median = 0.0;
  double meanAbsError = 0.0;
  double totalWeight = 0.0;
};

// Orders floats ascending with every NaN after every number, so a sort by value stays a strict
// weak order whatever the data holds.
inline bool lessNaNLast(float a, float b) { return a < b || (std::isnan(b) && !std::isnan(a)); }

// What one sample of weight w and target y adds to the squared-error sums S = sum w*y and
// Q = sum w*y^2: wy = w*y and wyy = (w*y)*y. Every sum of them, running or not, is built from
// these two products, so the sums of different passes agree bit for bit.
struct SquaredErrorTerms {
  double wy, wyy;
  SquaredErrorTerms(double w, double y) : wy(w * y), wyy(wy * y) {}
};

// A weighted median is the smallest value whose cumulative weight passes half the total
// strictly; when the weight strictly below that value equals half within this tolerance, the
// midpoint with the next smaller value present is taken instead.
inline constexpr double kMedianTieTolerance = 1e-12;

// The finishing step of every weighted median: `value`, or (smaller() + value) * 0.5 when a
// smaller value is present and the weight below is half the total within the tolerance.
// smaller() is read only then.
template <typename Smaller>
inline double finishMedian(double value, bool hasSmaller, double below, double half,
                           Smaller&& smaller) {
  if (hasSmaller && std::fabs(below - half) <= kMedianTieTolerance)
    return (smaller() + value) * 0.5;
  return value;
}

// Mean absolute deviation from m of entries of total weight W and total w*y T, of which weight B
// and w*y C lie before m (the entries equal to m add 0 whichever side they count on).
inline double absoluteDeviation(double B, double C, double T, double W, double m) {
  return ((B * m - C) + ((T - C) - (W - B) * m)) / W;
}

struct Criterion {
  // Gini impurity 1 - sum_c (n_c / N)^2 per output, summed. Outputs with no classes or a
  // non-positive total contribute 0.
  static double gini(const std::vector<std::vector<double>>& stats) {
    return overOutputs(stats, [](const std::vector<double>& counts, double n, double& sum) {
      double sq = 0.0;
      for (double c : counts) {
        const double p = c / n;
        sq += p * p;
      }
      sum += 1.0 - sq;
    });
  }

  // The form of the same impurity that the fast Gini scan forms in integers, for whole counts
  // split into two sides: sum over the sides of (sum of squared counts q) * (1/n), with 1/n as
  // the scan's float table holds it. Up to rounding it is outputs * W minus the sides' gini
  // impurities weighted by their n; the scan's error bound is tested against gini through it.
  static double giniSquareShare(std::int64_t qL, float invL, std::int64_t qR, float invR) {
    return static_cast<double>(qL) * static_cast<double>(invL) +
           static_cast<double>(qR) * static_cast<double>(invR);
  }

  // Base-2 entropy -sum_c p_c log2 p_c per output, summed; entries <= 0 are skipped.
  static double entropy(const std::vector<std::vector<double>>& stats) {
    return overOutputs(stats, [](const std::vector<double>& counts, double n, double& sum) {
      for (double c : counts) {
        if (!(c > 0.0)) continue;
        const double p = c / n;
        sum -= p * std::log2(p);
      }
    });
  }

  // Per output, the class of largest weight among the first `outputs` count lists; ties go to
  // the smallest class number, and an output without classes gets 0.
  static std::vector<unsigned long> majorityClasses(const std::vector<std::vector<double>>& stats,
                                                    std::size_t outputs) {
    std::vector<unsigned long> labels(outputs, 0);
    for (std::size_t o = 0; o < outputs; ++o) {
      const std::vector<double>& counts = stats[o];
      unsigned long best = 0;
      for (std::size_t k = 1; k < counts.size(); ++k)
        if (counts[k] > counts[best]) best = k;
      labels[o] = best;
    }
    return labels;
  }

  // Weighted variance Q/W - (S/W)^2 per output from (S = sum w*y, Q = sum w*y^2), summed.
  // W <= 0 gives 0; outputs with fewer than two entries are skipped.
  static double squaredError(const std::vector<std::vector<double>>& stats, double W) {
    if (W <= 0.0) return 0.0;
    double sum = 0.0;
    for (const auto& s : stats) {
      if (s.size() < 2) continue;
      const double S = s[0], Q = s[1];
      const double m = S / W;
      sum += (m * W * m - 2.0 * m * S + Q) / W;
    }
    return sum;
  }

  // Weighted median and mean absolute deviation from it, for values sorted ascending.
  // The median is the smallest value whose cumulative weight passes half the total strictly;
  // when the weight strictly below that value equals half within kMedianTieTolerance, the
  // midpoint with the next smaller value present is used.
  // Empty or mismatched lists and any negative weight give (0, 0, 0); W <= 0 gives (0, 0, W).
  static AbsoluteErrorStats absoluteErrorPresorted(const std::vector<float>& values,
                                                   const std::vector<float>& weights) {
    const std::size_t n = values.size();
    if (n == 0 || weights.size() != n) return {};
    double W = 0.0;
    for (float w : weights) {
      if (w < 0.0f) return {};
      W += static_cast<double>(w);
    }
    if (W <= 0.0) return {0.0, 0.0, W};
    double T = 0.0;
    for (std::size_t i = 0; i < n; ++i)
      T += static_cast<double>(weights[i]) * static_cast<double>(values[i]);
    const double half = 0.5 * W;

    std::size_t k = n;
    double B = 0.0, C = 0.0, acc = 0.0, accWy = 0.0;
    // The run of values equal to the current one: the weight before it and the value before it.
    double runStart = 0.0, prevDistinct = 0.0;
    bool hasPrevDistinct = false;
    for (std::size_t i = 0; i < n; ++i) {
      const double w = weights[i];
      if (i > 0 && !(values[i] == values[i - 1])) {
        runStart = acc;
        prevDistinct = values[i - 1];
        hasPrevDistinct = true;
      }
      if (acc + w > half) {
        k = i;
        B = acc;
        C = accWy;
        break;
      }
      acc += w;
      accWy += w * static_cast<double>(values[i]);
    }
    const bool fallback = k == n;  // only reachable with infinite or NaN weights
    if (fallback) {
      k = n - 1;
      const double wk = weights[k];
      B = W - wk;
      C = T - wk * static_cast<double>(values[k]);
    }
    // Weight strictly below the median's value: earlier copies of that value do not count, so a
    // zero-weight duplicate sorted just before it cannot turn the midpoint into the value itself.
    const bool runStartsAtK = k == 0 || !(values[k] == values[k - 1]);
    const double below = (runStartsAtK && fallback) ? B : runStart;
    const double median = finishMedian(static_cast<double>(values[k]), hasPrevDistinct, below,
                                       half, [&] { return prevDistinct; });
    return {median, absoluteDeviation(B, C, T, W, median), W};
  }

  // As above for values in any order: sorts a copy (unstable; NaN last) and delegates.
  static AbsoluteErrorStats absoluteError(const std::vector<float>& values,
                                          const std::vector<float>& weights) {
    const std::size_t n = values.size();
    if (n == 0 || weights.size() != n) return {};
    std::vector<std::size_t> idx(n);
    std::iota(idx.begin(), idx.end(), std::size_t{0});
    std::sort(idx.begin(), idx.end(),
              [&](std::size_t a, std::size_t b) { return lessNaNLast(values[a], values[b]); });
    std::vector<float> v(n), w(n);
    for (std::size_t i = 0; i < n; ++i) {
      v[i] = values[idx[i]];
      w[i] = weights[idx[i]];
    }
    return absoluteErrorPresorted(v, w);
  }

  // g^2 / (h + lambda) with g = gh[0], h = gh[1]; gh must hold two entries.
  static double gainAndHessian(const std::vector<float>& gh, double lambda) {
    const double g = gh[0], h = gh[1];
    return g * g / (h + lambda);
  }

 private:
  // The frame of gini and entropy: one running sum over the outputs; addOutput(counts, n, sum)
  // adds an output's terms to it, called only for outputs with classes and a total n > 0.
  template <typename AddOutput>
  static double overOutputs(const std::vector<std::vector<double>>& stats, AddOutput addOutput) {
    double sum = 0.0;
    for (const auto& counts : stats) {
      if (counts.empty()) continue;
      double n = 0.0;
      for (double c : counts) n += c;
      if (!(n > 0.0)) continue;
      addOutput(counts, n, sum);
    }
    return sum;
  }
};

}  // namespace binforge
