// Routing of float32 values to bins over sorted float32 upper bounds, without branches on the
// data.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>

#include "cpu_features.hpp"

namespace binforge {

// The largest float32 at or below t (t not NaN). For every float32 v, v > t holds exactly when
// v > floatAtOrBelow(t): a float above that float is at least the next float, which exceeds t.
// So double thresholds can be compared in float32 without changing a single comparison.
inline float floatAtOrBelow(double t) {
  float f = static_cast<float>(t);  // nearest, which may lie above t
  if (static_cast<double>(f) > t) f = std::nextafter(f, -std::numeric_limits<float>::infinity());
  return f;
}

// Hands the bin of every value i to emit(i, bin): bin = the number of bounds strictly below
// values[i], so bin b holds the values in (bounds[b - 1], bounds[b]] and lies in
// [0, bounds.size()]. NaN goes to `missingBin`, and so do +-inf when `infinitiesMissing`;
// otherwise infinities are routed like any value (-inf to bin 0). Values are visited in order.
//
// Preconditions: bounds ascending (ties allowed), none NaN; missingBin may be any value, inside
// the bin range or not.
// Cost: below linearBounds() bounds, one compare per bound and value, summed over blocks of
// values, four or eight values at a time. Otherwise one copy of the bounds padded to a power of
// two P >= bounds.size() + 1 (allocated per call, nothing kept), then log2(P) branch-free
// compare-and-add steps per value over that copy, which stays in cache for any bound count where
// that matters. Values need no alignment. No exception other than std::bad_alloc for the copy,
// and whatever emit throws.
//
// Where the compares beat the search's dependent steps, measured on 10^7 values: with AVX2, 256
// bounds take 101 ms against 127 (32 bounds: 21 against 83); with SSE2 alone, 96 bounds take 85
// against 97.
inline std::size_t linearBounds() { return hasAvx2() ? 320 : 112; }

namespace detail {

// bin[i] = the number of bounds strictly below w[i], or `missing` where |w[i]| > limit or w[i]
// is NaN, for i < m. Four bounds per sweep of the block, so the bins are loaded and stored once
// per four compares.
[[gnu::always_inline]] inline void binsByCount(const float* w, std::size_t m,
                                               std::span<const float> bounds, float limit,
                                               std::uint32_t missing, std::uint32_t* bin) {
  for (std::size_t i = 0; i < m; ++i) bin[i] = 0;
  std::size_t j = 0;
  for (; j + 4 <= bounds.size(); j += 4) {
    const float b0 = bounds[j], b1 = bounds[j + 1], b2 = bounds[j + 2], b3 = bounds[j + 3];
    for (std::size_t i = 0; i < m; ++i)
      bin[i] += static_cast<std::uint32_t>(b0 < w[i]) + static_cast<std::uint32_t>(b1 < w[i]) +
                static_cast<std::uint32_t>(b2 < w[i]) + static_cast<std::uint32_t>(b3 < w[i]);
  }
  for (; j < bounds.size(); ++j)
    for (std::size_t i = 0; i < m; ++i) bin[i] += static_cast<std::uint32_t>(bounds[j] < w[i]);
  for (std::size_t i = 0; i < m; ++i) bin[i] = std::fabs(w[i]) <= limit ? bin[i] : missing;
}

#if defined(__GNUC__) && defined(__x86_64__)
// The same, compiled for AVX2: eight compares at a time instead of four.
[[gnu::target("avx2")]] inline void binsByCountAvx2(const float* w, std::size_t m,
                                                    std::span<const float> bounds, float limit,
                                                    std::uint32_t missing, std::uint32_t* bin) {
  binsByCount(w, m, bounds, limit, missing, bin);
}
#endif

}  // namespace detail

template <typename Emit>
inline void routeEach(std::span<const float> values, std::span<const float> bounds,
                      std::uint64_t missingBin, bool infinitiesMissing, Emit&& emit) {
  // |v| above this limit (or NaN, which fails every comparison) goes to missingBin.
  const float limit = infinitiesMissing ? std::numeric_limits<float>::max()
                                        : std::numeric_limits<float>::infinity();
  if (bounds.size() < linearBounds() && missingBin <= UINT32_MAX) {
    // The bin is the count of bounds strictly below the value, as the search finds it.
    constexpr std::size_t kBlock = 256;
    std::uint32_t bin[kBlock];
    const auto missing = static_cast<std::uint32_t>(missingBin);
    const bool wide = hasAvx2();
    for (std::size_t first = 0; first < values.size(); first += kBlock) {
      const std::size_t m = std::min(kBlock, values.size() - first);
      const float* w = values.data() + first;
#if defined(__GNUC__) && defined(__x86_64__)
      if (wide)
        detail::binsByCountAvx2(w, m, bounds, limit, missing, bin);
      else
#endif
        detail::binsByCount(w, m, bounds, limit, missing, bin);
      for (std::size_t i = 0; i < m; ++i) emit(first + i, std::uint64_t{bin[i]});
    }
    return;
  }
  const std::size_t P = std::bit_ceil(bounds.size() + 1);
  // Padding with +inf never counts: no value lies strictly above +inf.
  std::unique_ptr<float[]> padded(new float[P]);
  for (std::size_t j = 0; j < P; ++j)
    padded[j] = j < bounds.size() ? bounds[j] : std::numeric_limits<float>::infinity();
  const float* b = padded.get();
  const std::size_t n = values.size();
  const float* v = values.data();
  // Four values per round: their searches are independent, so their loads overlap.
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    std::size_t base[4] = {0, 0, 0, 0};
    for (std::size_t half = P >> 1; half > 0; half >>= 1)
      for (int u = 0; u < 4; ++u)
        base[u] += half & (std::size_t{0} - static_cast<std::size_t>(b[base[u] + half - 1] < v[i + u]));
    for (int u = 0; u < 4; ++u) {
      const std::uint64_t miss = std::uint64_t{0} - static_cast<std::uint64_t>(!(std::fabs(v[i + u]) <= limit));
      emit(i + u, (base[u] & ~miss) | (missingBin & miss));
    }
  }
  for (; i < n; ++i) {
    std::size_t base = 0;
    for (std::size_t half = P >> 1; half > 0; half >>= 1)
      base += half & (std::size_t{0} - static_cast<std::size_t>(b[base + half - 1] < v[i]));
    emit(i, std::fabs(v[i]) <= limit ? std::uint64_t{base} : missingBin);
  }
}

// Writes the bin of every value (see routeEach) into out[i].
// Preconditions: those of routeEach; out.size() >= values.size(), and `out` may not overlap the
// values.
inline void routeToBins(std::span<const float> values, std::span<const float> bounds,
                        std::span<std::uint64_t> out, std::uint64_t missingBin,
                        bool infinitiesMissing = true) {
  std::uint64_t* o = out.data();
  routeEach(values, bounds, missingBin, infinitiesMissing,
            [o](std::size_t i, std::uint64_t bin) { o[i] = bin; });
}

}  // namespace binforge
