// The one stable sort of the native core: LSD radix over (key << 32 | payload) records, with the
// float keys it sorts by.
#pragma once

#include <algorithm>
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
// Branch-free: the sign of real data is a coin toss that a branch would mispredict.
constexpr std::uint32_t floatKey(float x) {
  const auto bits = std::bit_cast<std::uint32_t>(x);
  const auto sign = static_cast<std::uint32_t>(static_cast<std::int32_t>(bits) >> 31);
  return bits ^ (sign | 0x80000000u);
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

// The key's three digits, low to high: 10, 10 and 12 bits. A pass scatters to as many runs as
// its digit has values, and past about a thousand runs each write misses the cache (a 2048-run
// pass takes over twice as long as a 1024-run one). The low digits of real data are spread over
// all their values; the high one (sign, exponent, three mantissa bits) mostly takes a few, so
// only it gets the wider digit, which keeps the sort at three passes.
inline constexpr int kDigitBits[3] = {10, 10, 12};
static_assert(kDigitBits[0] + kDigitBits[1] + kDigitBits[2] == 32, "the digits cover the key");
// Derived from the widths: each digit's lowest bit within the key, its number of values, and
// where its counts start in DigitCounts.
inline constexpr int kDigitLow[3] = {0, kDigitBits[0], kDigitBits[0] + kDigitBits[1]};
inline constexpr std::size_t kDigitValues[3] = {std::size_t{1} << kDigitBits[0],
                                                std::size_t{1} << kDigitBits[1],
                                                std::size_t{1} << kDigitBits[2]};
inline constexpr std::size_t kDigitOffset[3] = {0, kDigitValues[0],
                                                kDigitValues[0] + kDigitValues[1]};

// Histograms of the three digits of the keys, one run of counts per digit.
struct DigitCounts {
  std::array<std::uint32_t, kDigitOffset[2] + kDigitValues[2]> counts;

  std::uint32_t* operator[](int d) { return counts.data() + kDigitOffset[d]; }
};

inline std::uint32_t digitOf(std::uint32_t key, int d) {
  return (key >> kDigitLow[d]) & static_cast<std::uint32_t>(kDigitValues[d] - 1);
}

inline void countDigit(DigitCounts& hist, std::uint32_t key) {
  ++hist[0][digitOf(key, 0)];
  ++hist[1][digitOf(key, 1)];
  ++hist[2][digitOf(key, 2)];
}

namespace detail {

// Turns the histograms into start offsets and lists the digits that need a pass (those on which
// not every record agrees); returns how many there are.
// Turns the counts of one digit's `values` values into start offsets; returns whether all n
// records share one value (a pass on that digit would change nothing).
inline bool countsToStarts(std::uint32_t* count, std::size_t values, std::size_t n) {
  bool trivial = false;
  std::uint32_t sum = 0;
  for (std::size_t v = 0; v < values; ++v) {
    const std::uint32_t c = count[v];
    trivial |= (c == n);
    count[v] = sum;
    sum += c;
  }
  return trivial;
}

inline int passDigits(DigitCounts& hist, std::size_t n, int digits[3]) {
  int nDigits = 0;
  for (int d = 0; d < 3; ++d)
    if (!countsToStarts(hist[d], kDigitValues[d], n)) digits[nDigits++] = d;
  return nDigits;
}

// One stable pass on digit d: every record of src goes to its place, given by `place`.
template <typename Place>
void scatter(const std::uint64_t* src, std::size_t n, int d, DigitCounts& hist, Place&& place) {
  std::uint32_t* count = hist[d];
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t r = src[i];
    place(count[digitOf(static_cast<std::uint32_t>(r >> 32), d)]++, r);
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

// The same sort for a caller whose place(p, record) writes into `spare` itself, as when the
// arrays that receive the result double as the second buffer: the last pass always reads from
// `a`. With an odd number of passes it goes to the final places directly; with an even number
// the records come back to `a`, and a sequential pass hands them over.
template <typename Place>
void sortRecordsThroughSpare(std::uint64_t* a, std::uint64_t* spare, std::size_t n,
                             DigitCounts& hist, Place&& place) {
  int digits[3];
  const int nDigits = detail::passDigits(hist, n, digits);
  const int recordPasses = nDigits % 2 ? nDigits - 1 : nDigits;  // even: they end in `a`
  std::uint64_t* src = a;
  std::uint64_t* dst = spare;
  for (int q = 0; q < recordPasses; ++q) {
    detail::scatter(src, n, digits[q], hist, [dst](std::size_t p, std::uint64_t r) { dst[p] = r; });
    std::swap(src, dst);
  }
  if (nDigits % 2) {
    detail::scatter(a, n, digits[nDigits - 1], hist, place);
    return;
  }
  for (std::size_t p = 0; p < n; ++p) place(p, a[p]);
}

// Runs of records by top digit (digit 2), for the top-digit-first sort: run v holds the records
// whose top digit is v, at [start[v], start[v + 1]).
struct TopDigitRuns {
  std::array<std::uint32_t, kDigitValues[2] + 1> start;
  std::size_t largest = 0;  // records in the largest run
};

// Turns counts per top digit (in start[0 .. kDigitValues[2])) into the runs' starts.
inline void startRuns(TopDigitRuns& runs) {
  std::uint32_t sum = 0;
  runs.largest = 0;
  for (std::size_t v = 0; v < kDigitValues[2]; ++v) {
    const std::uint32_t c = runs.start[v];
    runs.largest = std::max<std::size_t>(runs.largest, c);
    runs.start[v] = sum;
    sum += c;
  }
  runs.start[kDigitValues[2]] = sum;
}

// Finishes a top-digit-first sort: the records of `a`, already grouped into their top-digit runs
// in stable order, are sorted run by run on the two low digits and handed to place(p, record)
// for their final position p. `spare` holds runs.largest records; `a` is overwritten. A run
// small enough for the cache is read from memory once and sorted there, so the whole sort makes
// two passes over memory (scatter into runs, then this) where the plain one makes four. The
// scatters write whole records to one array, and place then runs in position order: place
// stores to several arrays (values, indices, carried codes), and scattered, each of those
// stores missed the first-level cache (Gini Train at 10^7: 0.140 -> 0.124 s).
template <typename Place>
void finishRuns(std::uint64_t* a, std::uint64_t* spare, const TopDigitRuns& runs,
                Place&& place) {
  constexpr std::size_t kSmall = 16;  // insertion sort below this
  std::array<std::uint32_t, kDigitValues[0]> c0;
  std::array<std::uint32_t, kDigitValues[1]> c1;
  for (std::size_t v = 0; v < kDigitValues[2]; ++v) {
    const std::size_t s = runs.start[v], m = runs.start[v + 1] - s;
    if (m == 0) continue;
    std::uint64_t* src = a + s;
    if (m <= kSmall) {
      // Stable: a record passes only records of larger key.
      for (std::size_t j = 0; j < m; ++j) {
        const std::uint64_t r = src[j];
        std::size_t q = j;
        while (q > 0 && (spare[q - 1] >> 32) > (r >> 32)) {
          spare[q] = spare[q - 1];
          --q;
        }
        spare[q] = r;
      }
      for (std::size_t j = 0; j < m; ++j) place(s + j, spare[j]);
      continue;
    }
    c0.fill(0);
    c1.fill(0);
    for (std::size_t j = 0; j < m; ++j) {
      const auto k = static_cast<std::uint32_t>(src[j] >> 32);
      ++c0[digitOf(k, 0)];
      ++c1[digitOf(k, 1)];
    }
    const bool same0 = detail::countsToStarts(c0.data(), c0.size(), m);
    const bool same1 = detail::countsToStarts(c1.data(), c1.size(), m);
    auto digit = [](std::uint64_t r, int d) { return digitOf(static_cast<std::uint32_t>(r >> 32), d); };
    if (same0 && same1) {
      for (std::size_t j = 0; j < m; ++j) place(s + j, src[j]);
    } else if (same0 || same1) {
      const int d = same0 ? 1 : 0;
      std::uint32_t* c = same0 ? c1.data() : c0.data();
      for (std::size_t j = 0; j < m; ++j) spare[c[digit(src[j], d)]++] = src[j];
      for (std::size_t j = 0; j < m; ++j) place(s + j, spare[j]);
    } else {
      for (std::size_t j = 0; j < m; ++j) spare[c0[digit(src[j], 0)]++] = src[j];
      for (std::size_t j = 0; j < m; ++j) src[c1[digit(spare[j], 1)]++] = spare[j];
      for (std::size_t j = 0; j < m; ++j) place(s + j, src[j]);
    }
  }
}

}  // namespace radix
}  // namespace binforge
