// The one stable sort of the native core: LSD radix over (key << 32 | payload) records, with the
// float keys it sorts by.
#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "scratch_buffer.hpp"

namespace binforge {
namespace radix {

// Maps a float to an unsigned key with the same order. -0.0 lands just below +0.0, and the float
// comes back from the key bit for bit (see keyFloat).
inline std::uint32_t floatKey(float x) {
  const auto bits = std::bit_cast<std::uint32_t>(x);
  return (bits & 0x80000000u) ? ~bits : (bits | 0x80000000u);
}

// Inverse of floatKey: the float whose key is k, bit for bit.
inline float keyFloat(std::uint32_t k) {
  return std::bit_cast<float>((k & 0x80000000u) ? (k ^ 0x80000000u) : ~k);
}

// Key of a value's equality class: every NaN after every number, -0.0 equal to +0.0, so equal
// keys are exactly the values that compare equal (NaNs aside).
inline std::uint32_t valueKey(float v) {
  if (std::isnan(v)) return 0xFFFFFFFFu;
  if (v == 0.0f) v = 0.0f;
  return floatKey(v);
}

// Histograms of the three 11-bit digits of the keys.
using DigitCounts = std::array<std::array<std::uint32_t, 2048>, 3>;

inline void countDigit(DigitCounts& hist, std::uint32_t key) {
  ++hist[0][key & 0x7FF];
  ++hist[1][(key >> 11) & 0x7FF];
  ++hist[2][key >> 22];
}

namespace detail {

inline constexpr int kDigitShift[3] = {32, 43, 54};

// Turns the histograms into start offsets and lists the digits that need a pass (those on which
// not every record agrees); returns how many there are.
inline int passDigits(DigitCounts& hist, std::size_t n, int digits[3]) {
  int nDigits = 0;
  for (int d = 0; d < 3; ++d) {
    bool trivial = false;
    std::uint32_t sum = 0;
    for (std::size_t v = 0; v < 2048; ++v) {
      const std::uint32_t c = hist[d][v];
      trivial |= (c == n);
      hist[d][v] = sum;
      sum += c;
    }
    if (!trivial) digits[nDigits++] = d;
  }
  return nDigits;
}

// One stable pass on digit d: every record of src goes to its place, given by `place`.
template <typename Place>
void scatter(const std::uint64_t* src, std::size_t n, int d, DigitCounts& hist, Place&& place) {
  const int shift = kDigitShift[d];
  auto& count = hist[d];
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t r = src[i];
    place(count[(r >> shift) & 0x7FF]++, r);
  }
}

}  // namespace detail

// Sorts the n records of `a` by their key half, stably, given the key digits' histograms; `spare`
// holds n more records. Passes in which every record has the same digit are skipped. Returns the
// array that holds the result. Stability makes it that of any other stable sort by key.
inline std::uint64_t* sortRecords(std::uint64_t* a, std::uint64_t* spare, std::size_t n,
                                  DigitCounts& hist) {
  int digits[3];
  const int nDigits = detail::passDigits(hist, n, digits);
  std::uint64_t* src = a;
  std::uint64_t* dst = spare;
  for (int q = 0; q < nDigits; ++q) {
    detail::scatter(src, n, digits[q], hist, [dst](std::size_t p, std::uint64_t r) { dst[p] = r; });
    std::swap(src, dst);
  }
  return src;
}

// The same sort, except that the last pass hands every record to place(p, record) for its final
// position p instead of writing it, which saves a pass where the records are unpacked anyway.
// `spare` may be null: the second array is then allocated only when two passes or more are
// needed.
template <typename Place>
void sortRecords(std::uint64_t* a, std::uint64_t* spare, std::size_t n, DigitCounts& hist,
                 Place&& place) {
  int digits[3];
  const int nDigits = detail::passDigits(hist, n, digits);
  Scratch<std::uint64_t> owned;
  if (nDigits > 1 && !spare) {
    owned = scratchArray<std::uint64_t>(n);
    spare = owned.get();
  }
  std::uint64_t* src = a;
  std::uint64_t* dst = spare;
  for (int q = 0; q + 1 < nDigits; ++q) {
    detail::scatter(src, n, digits[q], hist, [dst](std::size_t p, std::uint64_t r) { dst[p] = r; });
    std::swap(src, dst);
  }
  if (nDigits == 0) {
    for (std::size_t p = 0; p < n; ++p) place(p, src[p]);
    return;
  }
  detail::scatter(src, n, digits[nDigits - 1], hist, place);
}

// The same sort with the second buffer held as two 32-bit halves, keys (as float bit patterns)
// and payloads, which the caller then receives the result in: place(p, record) is called once
// per final position and may write to position p of those very arrays. Besides the records,
// the sort needs only these 8 bytes per record. With exactly two passes the last one writes
// back to `a`, and a sequential pass hands the records over.
template <typename Place>
void sortRecordsIntoHalves(std::uint64_t* a, float* keyHalf, std::uint32_t* payloadHalf,
                           std::size_t n, DigitCounts& hist, Place&& place) {
  int digits[3];
  const int nDigits = detail::passDigits(hist, n, digits);
  auto toHalves = [keyHalf, payloadHalf](std::size_t p, std::uint64_t r) {
    keyHalf[p] = std::bit_cast<float>(static_cast<std::uint32_t>(r >> 32));
    payloadHalf[p] = static_cast<std::uint32_t>(r);
  };
  for (int q = 0; q < nDigits; ++q) {
    const bool last = q + 1 == nDigits;
    if (q % 2 == 0) {
      // From the records: the last pass of an odd count goes to its final place directly.
      if (last)
        detail::scatter(a, n, digits[q], hist, place);
      else
        detail::scatter(a, n, digits[q], hist, toHalves);
      continue;
    }
    // From the halves, back into the records.
    auto& count = hist[digits[q]];
    const int shift = detail::kDigitShift[digits[q]];
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t r =
          (static_cast<std::uint64_t>(std::bit_cast<std::uint32_t>(keyHalf[i])) << 32) |
          payloadHalf[i];
      a[count[(r >> shift) & 0x7FF]++] = r;
    }
  }
  if (nDigits % 2 == 0)
    for (std::size_t p = 0; p < n; ++p) place(p, a[p]);
}

}  // namespace radix
}  // namespace binforge
