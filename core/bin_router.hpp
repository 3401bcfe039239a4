// Routing of float32 values to interval bins given by their sorted upper bounds.
#pragma once

#include <cmath>
#include <cstddef>
#include <span>
#include <stdexcept>

namespace binforge {

// Bin k holds the values v with upper[k - 1] < v <= upper[k] (the first bin has no lower bound,
// the last, number upper.size(), no upper one), so a value's bin is the count of bounds below
// it. Bounds must be non-decreasing; equal bounds leave an empty bin between them. NaN and
// +-inf go to `missingBin`.
template <typename Index>
void routeToBins(std::span<const float> values, std::span<const float> upper,
                 std::span<Index> out, Index missingBin) {
  if (out.size() != values.size())
    throw std::invalid_argument("routeToBins: output and values differ in length");
  const float* bounds = upper.data();
  const std::size_t nBounds = upper.size();
  for (std::size_t i = 0; i < values.size(); ++i) {
    const float v = values[i];
    if (!std::isfinite(v)) {
      out[i] = missingBin;
      continue;
    }
    // Lower bound by halving a window whose start only moves forward; the comparison result
    // feeds an index, not a branch, so the loop has no data-dependent jumps.
    std::size_t lo = 0, len = nBounds;
    while (len > 0) {
      const std::size_t half = len / 2;
      const bool below = bounds[lo + half] < v;
      lo = below ? lo + half + 1 : lo;
      len = below ? len - half - 1 : half;
    }
    out[i] = static_cast<Index>(lo);
  }
}

}  // namespace binforge
