// Weighted median and mean absolute error of both sides of a split, read from one sorted sequence.
#pragma once

#include <array>
#include <cstddef>

#include "../criteria/criterion.hpp"

namespace binforge {

// The entries 0 .. n-1 are sorted by value and each belongs to side sideOf(i) (0 or 1). The result
// for side b is what Criterion::absoluteErrorPresorted returns on side b's entries taken in
// sequence order, with the same floating-point operations in the same order, so the two agree
// exactly; but neither side has to be copied out. Two passes: totals, then the median walk, which
// stops as soon as both sides have passed half their weight.
template <typename SideOf>
std::array<AbsoluteErrorStats, 2> sortedSideErrors(const float* values, const float* weights,
                                                   std::size_t n, SideOf sideOf) {
  double W[2] = {0.0, 0.0}, T[2] = {0.0, 0.0};
  std::size_t count[2] = {0, 0};
  bool negative[2] = {false, false};
  for (std::size_t i = 0; i < n; ++i) {
    const int b = sideOf(i);
    const float w = weights[i];
    negative[b] = negative[b] || w < 0.0f;
    W[b] += static_cast<double>(w);
    T[b] += static_cast<double>(w) * static_cast<double>(values[i]);
    ++count[b];
  }

  std::array<AbsoluteErrorStats, 2> out{};
  bool open[2];
  double half[2];
  int remaining = 0;
  for (int b = 0; b < 2; ++b) {
    open[b] = count[b] > 0 && !negative[b] && !(W[b] <= 0.0);  // a NaN total goes on
    if (count[b] > 0 && !negative[b] && W[b] <= 0.0) out[b] = {0.0, 0.0, W[b]};
    half[b] = 0.5 * W[b];
    remaining += open[b] ? 1 : 0;
  }

  double acc[2] = {0.0, 0.0}, accWy[2] = {0.0, 0.0};
  double lastValue[2] = {0.0, 0.0}, lastWeight[2] = {0.0, 0.0};
  std::size_t seen[2] = {0, 0};
  bool found[2] = {false, false};
  double B[2] = {0.0, 0.0}, C[2] = {0.0, 0.0}, vk[2] = {0.0, 0.0};
  // Per side, the run of entries equal to the current one: the weight before it, the value
  // before it, and its length so far.
  double runStart[2] = {0.0, 0.0}, prevDistinct[2] = {0.0, 0.0};
  bool hasPrevDistinct[2] = {false, false};
  std::size_t runLength[2] = {0, 0};
  for (std::size_t i = 0; i < n && remaining > 0; ++i) {
    const int b = sideOf(i);
    if (!open[b] || found[b]) continue;
    const double w = weights[i];
    const double v = static_cast<double>(values[i]);
    if (seen[b] > 0 && !(v == lastValue[b])) {
      runStart[b] = acc[b];
      prevDistinct[b] = lastValue[b];
      hasPrevDistinct[b] = true;
      runLength[b] = 1;
    } else {
      ++runLength[b];
    }
    if (acc[b] + w > half[b]) {
      found[b] = true;
      B[b] = acc[b];
      C[b] = accWy[b];
      vk[b] = v;
      --remaining;
    } else {
      acc[b] += w;
      accWy[b] += w * v;
      lastValue[b] = v;
      lastWeight[b] = w;
      ++seen[b];
    }
  }

  for (int b = 0; b < 2; ++b) {
    if (!open[b]) continue;
    double below = runStart[b];
    if (!found[b]) {  // only with infinite or NaN weights: the side's last entry is taken
      B[b] = W[b] - lastWeight[b];
      C[b] = T[b] - lastWeight[b] * lastValue[b];
      vk[b] = lastValue[b];
      if (runLength[b] == 1) below = B[b];
    }
    // Earlier copies of the median's value do not count as below it.
    const double median =
        finishMedian(vk[b], hasPrevDistinct[b], below, half[b], [&] { return prevDistinct[b]; });
    out[b] = {median, absoluteDeviation(B[b], C[b], T[b], W[b], median), W[b]};
  }
  return out;
}

}  // namespace binforge
