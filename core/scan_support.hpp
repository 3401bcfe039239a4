// Building blocks of the fast best-split scans: weight analysis, lookup tables, scratch buffers.
//
// The fast scans never decide a split on an approximation. They first compute, for every
// admissible position, a cheap approximation of the score together with a proven bound on its
// distance from the score the plain scan's formulas give in floating point; positions whose
// approximation is too far below the best lower bound cannot hold the maximum and are dropped.
// The few survivors are then scored with the plain scan's formulas on statistics that are equal,
// bit for bit, to the running sums of the plain scan, in position order, so the chosen
// position (the first of an exact tie included) and every recorded value are unchanged.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#endif

#include "cpu_features.hpp"
#include "scratch_buffer.hpp"
#include "prefix_weights.hpp"
#include "split_candidate.hpp"

namespace binforge {
namespace scan {

inline constexpr double kUnitRoundoff = 0x1p-53;
// Positions are scanned in chunks; a chunk keeps its best bounds so that only the chunks that
// may hold the maximum are looked at again.
inline constexpr std::size_t kChunk = 256;

// What every fast scan keeps beside its tables: whether it covers the current run, and the
// nodes it answered (the others went to the plain scan).
class ScanBookkeeping {
 public:
  bool isUsable() const { return usable; }
  std::size_t nodesScanned() const { return scanned; }
  void addScanned(std::size_t count) { scanned += count; }

 protected:
  bool usable = false;
  std::size_t scanned = 0;
};

// Uninitialised array: large buffers are written before they are read, so zero-filling them
// would only cost page faults and memory traffic.
template <typename T>
Scratch<T> rawArray(std::size_t n) {
  return scratchArray<T>(n == 0 ? 1 : n);
}

// Whole-number weights keep every running class count exact in double precision, whatever the
// order of the additions; the fast classification scan relies on it.
struct IntegerWeights {
  bool integral = false;  // every weight is a whole number in [0, 2^24]
  bool unit = false;      // every weight is exactly 1
  std::uint64_t total = 0;
};

inline IntegerWeights analyseWeights(const float* w, std::size_t n) {
  if (!w) return {.integral = true, .unit = true, .total = n};  // no row: every weight is 1
  // A weight is whole when clamping it to [0, 2^24] and truncating it gives it back (NaN never
  // does). Four lanes at a time where SSE2 is there; the compiler would not vectorise the
  // comparisons itself.
  std::uint32_t bad = 0, notUnit = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128 zero = _mm_setzero_ps(), top = _mm_set1_ps(16777216.0f), one = _mm_set1_ps(1.0f);
  __m128 vbad = _mm_setzero_ps(), vnot = _mm_setzero_ps();
  for (; i + 4 <= n; i += 4) {
    const __m128 x = _mm_loadu_ps(w + i);
    const __m128 c = _mm_min_ps(_mm_max_ps(x, zero), top);
    const __m128 back = _mm_cvtepi32_ps(_mm_cvttps_epi32(c));
    vbad = _mm_or_ps(vbad, _mm_cmpneq_ps(back, x));
    vnot = _mm_or_ps(vnot, _mm_cmpneq_ps(x, one));
  }
  bad = static_cast<std::uint32_t>(_mm_movemask_ps(vbad));
  notUnit = static_cast<std::uint32_t>(_mm_movemask_ps(vnot));
#endif
  for (; i < n; ++i) {
    const float x = w[i];
    const bool inRange = (x >= 0.0f) && (x <= 16777216.0f);
    bad |= static_cast<std::uint32_t>(
        !inRange || static_cast<float>(static_cast<std::int32_t>(x)) != x);
    notUnit |= static_cast<std::uint32_t>(x != 1.0f);
  }
  IntegerWeights r;
  if (bad) return r;
  r.integral = true;
  r.unit = !notUnit;
  if (r.unit) {
    r.total = n;
  } else {
    std::uint64_t total = 0;
    for (std::size_t k = 0; k < n; ++k) total += static_cast<std::uint32_t>(w[k]);
    r.total = total;
  }
  return r;
}

// True when every value has magnitude at most `limit` (so none is NaN or infinite).
inline bool allWithin(const float* v, std::size_t n, float limit) {
  std::uint32_t bad = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128 absMask = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF)), lim = _mm_set1_ps(limit);
  __m128 vbad = _mm_setzero_ps();
  for (; i + 4 <= n; i += 4)
    vbad = _mm_or_ps(vbad, _mm_cmpnle_ps(_mm_and_ps(_mm_loadu_ps(v + i), absMask), lim));
  bad = static_cast<std::uint32_t>(_mm_movemask_ps(vbad));
#endif
  for (; i < n; ++i) bad |= static_cast<std::uint32_t>(!(std::fabs(v[i]) <= limit));
  return bad == 0;
}

// Tables indexed by a whole weight are kept only while they stay proportional to the data.
inline bool tableFits(std::uint64_t total, std::size_t n) {
  return total <= 4 * static_cast<std::uint64_t>(n) + 4096 && total < (std::uint64_t{1} << 31);
}

// Relative error of the entries of reciprocalTable: single precision halves the table's memory
// and the bandwidth of the scans that stream through it.
inline constexpr double kReciprocalError = 0x1.01p-24;

namespace detail {

// t[k] = 1/k rounded to single precision, for k = 1..m. A 32-bit counter converts and divides
// as many lanes at a time as the vectors hold; a division rounds the same in every width.
[[gnu::always_inline]] inline void reciprocalRun(float* t, std::uint32_t m) {
  for (std::uint32_t k = 1; k <= m; ++k)
    t[k] = static_cast<float>(1.0 / static_cast<double>(static_cast<std::int32_t>(k)));
}
#if defined(__GNUC__) && defined(__x86_64__)
[[gnu::target("avx2")]] inline void reciprocalRunAvx2(float* t, std::uint32_t m) { reciprocalRun(t, m); }
[[gnu::target("avx512f")]] inline void reciprocalRunAvx512(float* t, std::uint32_t m) {
  reciprocalRun(t, m);
}
#endif

}  // namespace detail

// 1/k for k = 1..maxN, rounded to single precision (within kReciprocalError of 1/k); entry 0
// holds 0 so that an empty side adds 0.
inline Scratch<float> reciprocalTable(std::size_t maxN) {
  auto t = rawArray<float>(maxN + 1);
  t[0] = 0.0f;
  const std::uint32_t m = static_cast<std::uint32_t>(maxN);
#if defined(__GNUC__) && defined(__x86_64__)
  if (hasAvx512dq()) {  // 10^7 entries: 1.2 ms, against 2.4 with AVX2
    detail::reciprocalRunAvx512(t.get(), m);
    return t;
  }
  if (hasAvx2()) {
    detail::reciprocalRunAvx2(t.get(), m);
    return t;
  }
#endif
  detail::reciprocalRun(t.get(), m);
  return t;
}

// log2 of 256 centres c_j = 1 + (j + 0.5) / 256 and their reciprocals, for log2Near.
struct Log2Centres {
  double log2c[256];
  double inv[256];
  Log2Centres() {
    for (int j = 0; j < 256; ++j) {
      const double c = 1.0 + (j + 0.5) / 256.0;
      log2c[j] = std::log2(c);
      inv[j] = 1.0 / c;
    }
  }
};

// log2(x) for a finite x >= 1 (a normal double), within 8u + u*log2(x) of the real value: the
// exponent, plus log2 of the nearest centre, plus log2(1 + r) for the remaining |r| <= 2^-9 by the
// series of ln(1 + r) to r^6 (the tail is below 2^-63). Not the library's log2: it only feeds
// approximations whose error bound allows for this one.
inline double log2Near(double x, const Log2Centres& t) {
  const auto bits = std::bit_cast<std::uint64_t>(x);
  const int e = static_cast<int>(bits >> 52) - 1023;
  const double m = std::bit_cast<double>((bits & 0x000FFFFFFFFFFFFFull) | 0x3FF0000000000000ull);
  const unsigned j = static_cast<unsigned>((bits >> 44) & 0xFF);
  const double r = m * t.inv[j] - 1.0;
  const double ln1p =
      r * (1.0 + r * (-0.5 + r * (1.0 / 3.0 + r * (-0.25 + r * (0.2 + r * (-1.0 / 6.0))))));
  return static_cast<double>(e) + (t.log2c[j] + ln1p * 1.4426950408889634);
}

// x * log2(x) in fixed point with 2^shift units per 1, for a whole x >= 1. Within one unit plus
// x * (8u + 3u * log2 x) of the real value.
inline std::int64_t xlog2xFixed(double x, double scale, const Log2Centres& centres) {
  return static_cast<std::int64_t>(x * log2Near(x, centres) * scale + 0.5);
}

namespace detail {

#if defined(__GNUC__) && defined(__x86_64__)
// floor(u) for 0 <= u < 2^52: adding 2^52 rounds u to a whole number, at most one above it.
[[gnu::target("avx2")]] inline __m256d floorBelow252(__m256d u) {
  const __m256d two52 = _mm256_set1_pd(4503599627370496.0);
  const __m256d r = _mm256_sub_pd(_mm256_add_pd(u, two52), two52);
  return _mm256_sub_pd(r, _mm256_and_pd(_mm256_cmp_pd(r, u, _CMP_GT_OQ), _mm256_set1_pd(1.0)));
}

// A whole d in [0, 2^52) as an integer: the low bits of d + 2^52.
[[gnu::target("avx2")]] inline __m256i wholeBelow252(__m256d d) {
  const __m256d two52 = _mm256_set1_pd(4503599627370496.0);
  return _mm256_sub_epi64(_mm256_castpd_si256(_mm256_add_pd(d, two52)),
                          _mm256_set1_epi64x(0x4330000000000000ll));
}

// Four and eight doubles, for Xlog2xLanes (__m256d and __m512d, without their may_alias, which
// a template argument would drop).
typedef double Doubles4 __attribute__((vector_size(32)));
typedef double Doubles8 __attribute__((vector_size(64)));

// xlog2xFixed up to its cast, on every lane of a vector V of doubles where every x has exponent e
// and centre j: the same operations in the same order (m = x * 2^-e is exactly the mantissa it
// takes from the bits). The operators are GCC's vector operators, the ones the intrinsics of
// those widths are written in, so each caller compiles them to its own instructions. Vectors go
// by reference: nothing here is compiled for a vector width of its own.
template <typename V>
struct Xlog2xLanes {
  static constexpr std::size_t kLanes = sizeof(V) / sizeof(double);
  V down, inv, centre, exponent, scale;

  [[gnu::always_inline]] Xlog2xLanes(int e, unsigned j, double shiftScale, const Log2Centres& c) {
    const double d = std::ldexp(1.0, -e), ex = static_cast<double>(e);
    for (std::size_t i = 0; i < kLanes; ++i) {
      down[i] = d;
      inv[i] = c.inv[j];
      centre[i] = c.log2c[j];
      exponent[i] = ex;
      scale[i] = shiftScale;
    }
  }

  // v = x * log2(x) * scale + 0.5, lane by lane, as xlog2xFixed computes it.
  [[gnu::always_inline]] void operator()(const V& x, V& v) const {
    const V r = x * down * inv - 1.0;
    V p = 0.2 + r * (-1.0 / 6.0);
    p = -0.25 + r * p;
    p = 1.0 / 3.0 + r * p;
    p = -0.5 + r * p;
    p = 1.0 + r * p;
    const V ln1p = r * p;
    const V lg = exponent + (centre + ln1p * 1.4426950408889634);
    v = x * lg * scale + 0.5;
  }
};

// Entries k .. end-1 of the table, four at a time, where every x has exponent e and centre j;
// returns where the four-wide steps stopped. The cast to int64, which AVX2 lacks for doubles,
// is floor(v / 2^32) * 2^32 + floor of the exact rest: v < 2^63 (see xlog2xShift) keeps both
// parts below 2^52, and v > 0 makes truncation a floor.
[[gnu::target("avx2")]] inline std::size_t xlog2xRunAvx2(std::int64_t* t, std::size_t k,
                                                         std::size_t end, int e, unsigned j,
                                                         double scale, const Log2Centres& c) {
  const Xlog2xLanes<Doubles4> lanes(e, j, scale, c);
  const __m256d toHigh = _mm256_set1_pd(0x1p-32), fromHigh = _mm256_set1_pd(0x1p32);
  const double x0 = static_cast<double>(k);  // whole and below 2^53: exact, as are the steps
  __m256d x = _mm256_set_pd(x0 + 3.0, x0 + 2.0, x0 + 1.0, x0);
  for (; k + 4 <= end; k += 4, x = _mm256_add_pd(x, _mm256_set1_pd(4.0))) {
    __m256d v;
    lanes(x, v);
    const __m256d hi = floorBelow252(_mm256_mul_pd(v, toHigh));
    const __m256d lo = floorBelow252(_mm256_sub_pd(v, _mm256_mul_pd(hi, fromHigh)));
    const __m256i whole = _mm256_add_epi64(_mm256_slli_epi64(wholeBelow252(hi), 32), wholeBelow252(lo));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(t + k), whole);
  }
  return k;
}

// The same, eight at a time, with AVX-512's own conversion: it truncates, like the scalar
// cast, and v > 0 makes that the floor the four-wide version assembles.
[[gnu::target("avx512f,avx512dq")]] inline std::size_t xlog2xRunAvx512(
    std::int64_t* t, std::size_t k, std::size_t end, int e, unsigned j, double scale,
    const Log2Centres& c) {
  const Xlog2xLanes<Doubles8> lanes(e, j, scale, c);
  const double x0 = static_cast<double>(k);  // whole and below 2^53: exact, as are the steps
  __m512d x = _mm512_add_pd(_mm512_set1_pd(x0), _mm512_set_pd(7, 6, 5, 4, 3, 2, 1, 0));
  for (; k + 8 <= end; k += 8, x = _mm512_add_pd(x, _mm512_set1_pd(8.0))) {
    __m512d v;
    lanes(x, v);
    _mm512_storeu_si512(t + k, _mm512_cvttpd_epi64(v));
  }
  return k;
}
#endif

}  // namespace detail

// xlog2xFixed for k = 0..maxN (entry 0 is 0). Sums of entries are exact integers, whatever
// their order. Runs of k that share an exponent and a centre are computed eight (AVX-512) or
// four (AVX2) at a time where the processor has those, to the same entries; `widest` caps the
// lanes (1: the scalar table).
inline Scratch<std::int64_t> xlog2xTable(std::size_t maxN, int shift, int widest = 8) {
  auto t = rawArray<std::int64_t>(maxN + 1);
  const Log2Centres centres;
  const double scale = std::ldexp(1.0, shift);
  t[0] = 0;
  [[maybe_unused]] const bool eight = widest >= 8 && hasAvx512dq();
  [[maybe_unused]] const bool wide = widest >= 4 && hasAvx2();
  std::size_t k = 1;
  while (k <= maxN) {
    // The run of k with k's exponent e and centre j ends before 2^e + ceil((j + 1) 2^e / 256).
    const int e = std::bit_width(k) - 1;
    const std::size_t low = std::size_t{1} << e;
    const auto j = static_cast<unsigned>(((k - low) << 8) >> e);
    const std::size_t end = std::min(low + ((((std::size_t{j} + 1) << e) + 255) >> 8), maxN + 1);
#if defined(__GNUC__) && defined(__x86_64__)
    if (eight) k = detail::xlog2xRunAvx512(t.get(), k, end, e, j, scale, centres);
    if (wide) k = detail::xlog2xRunAvx2(t.get(), k, end, e, j, scale, centres);
#endif
    for (; k < end; ++k) t[k] = xlog2xFixed(static_cast<double>(k), scale, centres);
  }
  return t;
}

// Fractional bits for the x*log2(x) table so that sums over `outputs` outputs of up to
// `total`-weight sides stay far below 2^63; -1 when there is no room for useful precision.
inline int xlog2xShift(std::uint64_t total, std::size_t outputs) {
  const double t = static_cast<double>(std::max<std::uint64_t>(total, 2));
  const double top = static_cast<double>(outputs) * (t * std::log2(t) + 1.0);
  const int shift = static_cast<int>(std::floor(59.0 - std::log2(top)));
  return shift >= 8 ? std::min(shift, 52) : -1;
}

// The positions the plain scan scores lie in [first, last]: leftCount >= minLeafSize and
// rightCount >= minLeafSize. Returns false when there are none.
inline bool scoredRange(std::size_t begin, std::size_t end, std::size_t minLeafSize,
                        std::size_t& first, std::size_t& last) {
  if (minLeafSize > end - begin) return false;
  first = begin + (minLeafSize > 0 ? minLeafSize - 1 : 0);
  last = std::min(end - 1, end - minLeafSize);
  return first <= last;
}

}  // namespace scan
}  // namespace binforge
