// Routing of float32 values to interval bins given by their sorted upper bounds.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>

namespace binforge {

// Up to this many bounds a value's bin is found by counting them, beyond by binary search.
inline constexpr std::size_t kCountedBounds = 64;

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
  if (nBounds <= kCountedBounds) {
    // Few bounds: count them block by block, one bound at a time over a block that stays in
    // cache; the inner loop has no branch and the compiler vectorises it.
    constexpr std::size_t kBlock = 512;
    std::uint32_t count[kBlock];
    for (std::size_t b0 = 0; b0 < values.size(); b0 += kBlock) {
      const std::size_t m = std::min(kBlock, values.size() - b0);
      const float* v = values.data() + b0;
      for (std::size_t i = 0; i < m; ++i) count[i] = 0;
      for (std::size_t k = 0; k < nBounds; ++k) {
        const float bound = bounds[k];
        for (std::size_t i = 0; i < m; ++i) count[i] += static_cast<std::uint32_t>(bound < v[i]);
      }
      for (std::size_t i = 0; i < m; ++i)
        out[b0 + i] = std::isfinite(v[i]) ? static_cast<Index>(count[i]) : missingBin;
    }
    return;
  }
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
