// Fast best-split scan for the squared-error splitter.
//
// The running sums (S, Q per output and side) are the plain scan's, computed by the same
// operations in the same order, so they are equal bit for bit at every position. What changes is
// the scoring: each chunk of positions first gets its sums written to small buffers, then an
// approximate score (S^2/w - Q per side, two divisions or table lookups instead of four
// divisions) with a proven error bound in a loop the compiler can vectorise; only positions whose
// bound reaches the best lower bound are scored again with the plain scan's formulas. See
// core/scan_support.hpp.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "../core/cpu_features.hpp"
#include "../core/scan_support.hpp"
#include "../core/split_candidate.hpp"
#include "../core/split_rule.hpp"
#include "criterion.hpp"

namespace binforge {
namespace scan {

namespace detail {

// The sides' 1/w of the positions of a chunk, as the block below reads them: one double per
// position, or (unit weights) straight from the float reciprocal table, forwards for the left
// side (entry j for position j) and backwards for the right (entry -j).
struct DoubleInverses {
  const double* left;
  const double* right;
};
struct TableInverses {
  const float* left;
  const float* right;
};

// 1/w of position j per side, for the scalar loops.
inline void inversesAt(const DoubleInverses& in, std::size_t j, double& iL, double& iR) {
  iL = in.left[j];
  iR = in.right[j];
}
inline void inversesAt(const TableInverses& in, std::size_t j, double& iL, double& iR) {
  iL = static_cast<double>(in.left[j]);
  iR = static_cast<double>(in.right[-static_cast<std::ptrdiff_t>(j)]);
}

// The loop below is written with GCC vector types, which the compiler maps onto SSE2, AVX2 or
// AVX-512 registers; on x86-64 Linux it is multiversioned and the best version for the running
// processor is picked at load time. A version may fuse a multiply with the following addition;
// that only removes a rounding, so the bound of boundFactor holds for every version (the callers
// rely on the bound only, never on two versions agreeing). Other compilers run the caller's
// scalar loop.
#if defined(__GNUC__) && !defined(__clang__)
#define BINFORGE_VECTOR_SCAN 1
#if defined(__x86_64__) && defined(__linux__)
#define BINFORGE_SCAN_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define BINFORGE_SCAN_CLONES
#endif

// Four-lane vectors, two to an iteration: every operation, compare and select maps onto one AVX2
// register (or half an AVX-512 one). Eight-lane vectors looked wider but the AVX2 version
// lowered their compares and selects lane by lane, at several times the cost.
typedef double ScanVec __attribute__((vector_size(32)));
typedef long long ScanMask __attribute__((vector_size(32)));
typedef float ScanVecF __attribute__((vector_size(16)));
typedef int ScanMaskF __attribute__((vector_size(16)));
inline constexpr std::size_t kVecLanes = 4;
inline constexpr std::size_t kScanLanes = 2 * kVecLanes;

// Unaligned loads into vector variables (no vector-typed returns: they would differ in ABI
// between the versions).
#define BINFORGE_LOAD(var, type, ptr) \
  type var;                           \
  std::memcpy(&var, (ptr), sizeof(type))

// 1/w of positions k .. k + 3 per side.
[[gnu::always_inline]] inline void loadInverses(const DoubleInverses& in, std::size_t k,
                                                ScanVec& iL, ScanVec& iR) {
  std::memcpy(&iL, in.left + k, sizeof iL);
  std::memcpy(&iR, in.right + k, sizeof iR);
}
[[gnu::always_inline]] inline void loadInverses(const TableInverses& in, std::size_t k,
                                                ScanVec& iL, ScanVec& iR) {
  ScanVecF l, r;
  std::memcpy(&l, in.left + k, sizeof l);
  std::memcpy(&r, in.right - k - 3, sizeof r);  // entries of positions k + 3 down to k
  iL = __builtin_convertvector(l, ScanVec);
  iR = __builtin_convertvector(__builtin_shufflevector(r, r, 3, 2, 1, 0), ScanVec);
}

// Largest a and largest t (see SquaredErrorScan::approximateScore) over the admissible positions
// j < len, from per-position S (or sum of S^2 when `squared`), Q and 1/w of each side; v holds
// the feature values of the positions and one more. Returns the number of positions handled
// (a multiple of kScanLanes); the caller finishes the rest.
template <typename Inverses>
[[gnu::always_inline]] inline std::size_t squaredErrorLanes(
    const double* sl, const double* sr, const double* ql, const double* qr, const Inverses& inv,
    const float* v, std::size_t len, bool squared, double* maxA, double* maxT) {
  const double negInf = -std::numeric_limits<double>::infinity();
  const ScanVec ninf = {negInf, negInf, negInf, negInf};
  const ScanVec zero = {};
  const ScanVecF gap = {kMinValueGap, kMinValueGap, kMinValueGap, kMinValueGap};
  ScanVec vma[2] = {ninf, ninf};
  ScanVec vmt[2] = {zero, zero};
  std::size_t j = 0;
  for (; j + kScanLanes <= len; j += kScanLanes) {
    for (std::size_t h = 0; h < 2; ++h) {
      const std::size_t k = j + h * kVecLanes;
      ScanVec iL, iR;
      loadInverses(inv, k, iL, iR);
      BINFORGE_LOAD(sl2, ScanVec, sl + k);
      BINFORGE_LOAD(sr2, ScanVec, sr + k);
      BINFORGE_LOAD(qlv, ScanVec, ql + k);
      BINFORGE_LOAD(qrv, ScanVec, qr + k);
      BINFORGE_LOAD(cur, ScanVecF, v + k);
      BINFORGE_LOAD(nxt, ScanVecF, v + k + 1);
      if (squared) {
        sl2 = sl2 * sl2;
        sr2 = sr2 * sr2;
      }
      const ScanVec tL = sl2 * iL, tR = sr2 * iR;
      const ScanVec aL = iL > zero ? tL - qlv : zero;
      const ScanVec aR = iR > zero ? tR - qrv : zero;
      const ScanMaskF okF = cur + gap < nxt;
      const ScanMask ok = __builtin_convertvector(okF, ScanMask);
      const ScanVec a = ok ? aL + aR : ninf;
      const ScanVec t = ok ? tL + tR : zero;
      vma[h] = vma[h] > a ? vma[h] : a;
      vmt[h] = vmt[h] > t ? vmt[h] : t;
    }
  }
  double ma = negInf, mt = 0.0;
  for (std::size_t h = 0; h < 2; ++h)
    for (std::size_t k = 0; k < kVecLanes; ++k) {
      ma = std::max(ma, vma[h][k]);
      mt = std::max(mt, vmt[h][k]);
    }
  *maxA = ma;
  *maxT = mt;
  return j;
}

[[maybe_unused]] static BINFORGE_SCAN_CLONES std::size_t squaredErrorBlock(
    const double* sl, const double* sr, const double* ql, const double* qr, DoubleInverses inv,
    const float* v, std::size_t len, bool squared, double* maxA, double* maxT) {
  return squaredErrorLanes(sl, sr, ql, qr, inv, v, len, squared, maxA, maxT);
}
// Unit weights: no conversion pass writes the inverses to buffers first.
[[maybe_unused]] static BINFORGE_SCAN_CLONES std::size_t squaredErrorBlock(
    const double* sl, const double* sr, const double* ql, const double* qr, TableInverses inv,
    const float* v, std::size_t len, bool squared, double* maxA, double* maxT) {
  return squaredErrorLanes(sl, sr, ql, qr, inv, v, len, squared, maxA, maxT);
}

#undef BINFORGE_LOAD
#endif  // BINFORGE_VECTOR_SCAN

// Range, over the positions of a stretch, of D = S_L - mu w_L (the left sum less mu times the
// left weight), and `magnitude`, at least every |S_L| there. Along a stretch the pair (D, w_L)
// stays in the box of that range and the stretch's left weights; the range is small where the
// local mean is near mu, whereas S_L alone moves by the stretch's whole sum.
struct TrendRange {
  double lo = std::numeric_limits<double>::infinity();
  double hi = -std::numeric_limits<double>::infinity();
  double magnitude = 0.0;
};

// The largest of n floats' magnitudes, as a double. Non-negative floats order as their bit
// patterns do, so the maximum is taken over integers, which every vector unit reduces.
#ifndef BINFORGE_SCAN_CLONES
#define BINFORGE_SCAN_CLONES
#endif
[[maybe_unused]] static BINFORGE_SCAN_CLONES double largestMagnitude(const float* x, std::size_t n) {
  std::uint32_t bits = 0;
  for (std::size_t j = 0; j < n; ++j) bits = std::max(bits, std::bit_cast<std::uint32_t>(x[j]) & 0x7FFFFFFFu);
  return static_cast<double>(std::bit_cast<float>(bits));
}

// The TrendRange of a stretch from the extremes lo and hi of its sampled D (see advanceTrend
// below): v the largest weight, m = v times the largest |y| (both 0 when nothing was sampled,
// `sampled` false), wl the left weight after the stretch, P the largest prefix sum.
inline TrendRange widenedTrend(double lo, double hi, bool sampled, double v, double m, double mu,
                               double wl, double P) {
  const double am = std::fabs(mu);
  const double gap = sampled ? 3.0 * (m + am * v) + 0x1p-49 * am * P : 0.0;
  const double g = std::max(std::fabs(lo), std::fabs(hi)) + gap + am * wl;
  const double widen = gap + 0x1p-48 * (g + 4.0 * m + am * (P + 4.0 * v));
  return {lo - widen, hi + widen, g + widen};
}

// One output's running sums over `len` positions from weights w and targets y, the plain scan's
// moveSample operation for operation, with the TrendRange of the stretch. The left weight after
// position j is base + j + 1 with unit weights (w * y is y itself; base the left weight before
// the stretch), otherwise after[j] - base, as the scan computes it from the prefix sums (base
// the node's first one).
//
// The four sums are serial chains, so the loop is bound by their latency, and whatever else it
// does competes with them for the adders: D is sampled once every four positions only. A
// computed step moves S_L by its term plus a rounding of at most 1.01 u |S_L|, and mu w_L by
// mu times the weight plus, with prefix sums, the roundings of their differences (3 u P, P the
// largest prefix sum); so the three positions before a sample lie within 3 (m + |mu| v) +
// 3.03 u G + 9 u |mu| P of it (v the largest weight of the stretch, m = v times its largest
// |y|, G the largest |S_L|). Computing D rounds by at most 2.02 u (|mu| w_L + |D|). The sampled
// range is widened by both, with room for the rounding of the widening.
template <bool Unit>
[[gnu::always_inline]] inline void advanceTrend(const float* w, const float* y,
                                                const double* after, double base, double P,
                                                std::size_t len, double* sums, double mu,
                                                TrendRange& r) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  double sl = sums[0], ql = sums[1], sr = sums[2], qr = sums[3];
  auto step = [&](std::size_t j) {
    const double wy = (Unit ? 1.0 : static_cast<double>(w[j])) * static_cast<double>(y[j]);
    const double wyy = wy * static_cast<double>(y[j]);
    sr += -wy;
    sl += wy;
    qr -= wyy;
    ql += wyy;
  };
  auto leftWeight = [&](std::size_t j) {
    return Unit ? base + static_cast<double>(j + 1) : after[j] - base;
  };
  double lo = inf, hi = -inf;
  const std::size_t grouped = len / 4 * 4;
  for (std::size_t j = 0; j < grouped; j += 4) {
    step(j);
    step(j + 1);
    step(j + 2);
    step(j + 3);
    const double d = sl - mu * leftWeight(j + 3);
    lo = std::min(lo, d);
    hi = std::max(hi, d);
  }
  for (std::size_t j = grouped; j < len; ++j) {
    step(j);
    const double d = sl - mu * leftWeight(j);
    lo = std::min(lo, d);
    hi = std::max(hi, d);
  }
  sums[0] = sl;
  sums[1] = ql;
  sums[2] = sr;
  sums[3] = qr;
  const double v = Unit ? 1.0 : grouped > 0 ? largestMagnitude(w, grouped) : 0.0;
  const double m = grouped > 0 ? v * largestMagnitude(y, grouped) : 0.0;  // exact in double
  r = widenedTrend(lo, hi, grouped > 0, v, m, mu, len > 0 ? leftWeight(len - 1) : 0.0, P);
}

#if defined(BINFORGE_VECTOR_SCAN)
// advanceTrend with unit weights over K stretches at once, each with its own targets y[k], sums,
// mu and left weight w0[k] before it, all of length len. A stretch's four sums are the lanes
// (S_L, S_R, Q_L, Q_R) of one vector, and each position adds (y, -y, y^2, -y^2) to it: every
// lane makes the scalar chain's own addition (a + (-t) rounds as a - t does), so the sums and
// the sampled D are advanceTrend's bit for bit. The chain then waits on one addition per
// position instead of four scalar additions sharing the adders; two stretches side by side
// fill the wait.
template <std::size_t K>
[[gnu::always_inline]] inline void advanceUnitLanes(const float* const* y, std::size_t len,
                                                    double* const* sums, const double* mu,
                                                    const double* w0, TrendRange* r) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  const ScanMask negate = {0, std::numeric_limits<long long>::min(), 0,
                           std::numeric_limits<long long>::min()};
  ScanVec acc[K];
  double lo[K], hi[K];
  ScanMaskF bits[K];  // the largest magnitude of the grouped targets, as bits (see largestMagnitude)
  const ScanMaskF absBits = {0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF};
  for (std::size_t k = 0; k < K; ++k) {
    acc[k] = ScanVec{sums[k][0], sums[k][2], sums[k][1], sums[k][3]};
    lo[k] = inf;
    hi[k] = -inf;
    bits[k] = ScanMaskF{};
  }
  // std::min and std::max, lane by lane
  auto sample = [&](std::size_t k, double leftWeight) {
    const double d = acc[k][0] - mu[k] * leftWeight;
    lo[k] = d < lo[k] ? d : lo[k];
    hi[k] = hi[k] < d ? d : hi[k];
  };
  const std::size_t grouped = len / 4 * 4;
  for (std::size_t j = 0; j < grouped; j += 4) {
    // All terms first, then the additions of the stretches in turn: each chain's next addition
    // is then ready as soon as its last one ends.
    ScanVec term[K][4];
    for (std::size_t k = 0; k < K; ++k) {
      ScanVecF f;
      std::memcpy(&f, y[k] + j, sizeof f);
      const ScanMaskF b = (ScanMaskF)f & absBits;
      bits[k] = bits[k] > b ? bits[k] : b;
      const ScanVec t = __builtin_convertvector(f, ScanVec);
      const ScanVec tt = t * t;
      term[k][0] = (ScanVec)((ScanMask)__builtin_shufflevector(t, tt, 0, 0, 4, 4) ^ negate);
      term[k][1] = (ScanVec)((ScanMask)__builtin_shufflevector(t, tt, 1, 1, 5, 5) ^ negate);
      term[k][2] = (ScanVec)((ScanMask)__builtin_shufflevector(t, tt, 2, 2, 6, 6) ^ negate);
      term[k][3] = (ScanVec)((ScanMask)__builtin_shufflevector(t, tt, 3, 3, 7, 7) ^ negate);
    }
    for (std::size_t i = 0; i < 4; ++i)
      for (std::size_t k = 0; k < K; ++k) acc[k] += term[k][i];
    for (std::size_t k = 0; k < K; ++k) sample(k, w0[k] + static_cast<double>(j + 4));
  }
  for (std::size_t j = grouped; j < len; ++j)
    for (std::size_t k = 0; k < K; ++k) {
      const double t = static_cast<double>(y[k][j]), tt = t * t;
      acc[k] += ScanVec{t, -t, tt, -tt};
      sample(k, w0[k] + static_cast<double>(j + 1));
    }
  for (std::size_t k = 0; k < K; ++k) {
    sums[k][0] = acc[k][0];
    sums[k][1] = acc[k][2];
    sums[k][2] = acc[k][1];
    sums[k][3] = acc[k][3];
    const std::int32_t top = std::max(std::max(bits[k][0], bits[k][1]), std::max(bits[k][2], bits[k][3]));
    const double m = static_cast<double>(std::bit_cast<float>(top));
    r[k] = widenedTrend(lo[k], hi[k], grouped > 0, 1.0, m, mu[k],
                        len > 0 ? w0[k] + static_cast<double>(len) : 0.0, 0.0);
  }
}
#endif

// Unit weights, w0 the left weight before the stretch. Built for the running processor.
[[maybe_unused]] static BINFORGE_SCAN_CLONES void advanceUnit(const float* y, std::size_t len,
                                                              double* sums, double mu, double w0,
                                                              TrendRange& r) {
#if defined(BINFORGE_VECTOR_SCAN)
  advanceUnitLanes<1>(&y, len, &sums, &mu, &w0, &r);
#else
  advanceTrend<true>(nullptr, y, nullptr, w0, 0.0, len, sums, mu, r);
#endif
}

// Two stretches of the same length, as two calls of advanceUnit would advance them; one vector
// for each.
[[maybe_unused]] static BINFORGE_SCAN_CLONES void advanceUnitPairLanes(const float* const y[2],
                                                                       std::size_t len,
                                                                       double* const sums[2],
                                                                       const double mu[2],
                                                                       const double w0[2],
                                                                       TrendRange r[2]) {
#if defined(BINFORGE_VECTOR_SCAN)
  advanceUnitLanes<2>(y, len, sums, mu, w0, r);
#else
  for (std::size_t k = 0; k < 2; ++k)
    advanceTrend<true>(nullptr, y[k], nullptr, w0[k], 0.0, len, sums[k], mu[k], r[k]);
#endif
}

#if defined(BINFORGE_VECTOR_SCAN) && defined(__x86_64__)
#define BINFORGE_PAIR_AVX512 1
typedef double PairVec __attribute__((vector_size(64)));
typedef long long PairMask __attribute__((vector_size(64)));
typedef double SampleVec __attribute__((vector_size(16)));

// advanceUnitPairLanes with both stretches' sums in one AVX-512 register, lanes (S_L, S_R, Q_L,
// Q_R) of the first, then of the second: one addition per position of both. 10^7 positions
// per stretch: 0.37 ns a position against 0.45 with a vector each (the generic versions of
// eight-lane shuffles cost several times that on AVX2, hence a function of its own). Needs
// hasAvx512dq().
[[maybe_unused]] __attribute__((target("avx512f,avx512dq"))) static void advanceUnitPairAvx512(
    const float* const y[2], std::size_t len, double* const sums[2], const double mu[2],
    const double w0[2], TrendRange r[2]) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr long long sign = std::numeric_limits<long long>::min();
  const PairMask negate = {0, sign, 0, sign, 0, sign, 0, sign};
  PairVec acc = {sums[0][0], sums[0][2], sums[0][1], sums[0][3],
                 sums[1][0], sums[1][2], sums[1][1], sums[1][3]};
  SampleVec lo = {inf, inf}, hi = {-inf, -inf};
  const SampleVec muv = {mu[0], mu[1]}, w0v = {w0[0], w0[1]};
  const ScanMaskF absBits = {0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF};
  ScanMaskF bits[2] = {};  // as in advanceUnitLanes
  const std::size_t grouped = len / 4 * 4;
  for (std::size_t j = 0; j < grouped; j += 4) {
    ScanVecF f0, f1;
    std::memcpy(&f0, y[0] + j, sizeof f0);
    std::memcpy(&f1, y[1] + j, sizeof f1);
    const ScanMaskF b0 = (ScanMaskF)f0 & absBits, b1 = (ScanMaskF)f1 & absBits;
    bits[0] = bits[0] > b0 ? bits[0] : b0;
    bits[1] = bits[1] > b1 ? bits[1] : b1;
    const PairVec t = __builtin_convertvector(__builtin_shufflevector(f0, f1, 0, 1, 2, 3, 4, 5, 6, 7), PairVec);
    const PairVec tt = t * t;
    acc += (PairVec)((PairMask)__builtin_shufflevector(t, tt, 0, 0, 8, 8, 4, 4, 12, 12) ^ negate);
    acc += (PairVec)((PairMask)__builtin_shufflevector(t, tt, 1, 1, 9, 9, 5, 5, 13, 13) ^ negate);
    acc += (PairVec)((PairMask)__builtin_shufflevector(t, tt, 2, 2, 10, 10, 6, 6, 14, 14) ^ negate);
    acc += (PairVec)((PairMask)__builtin_shufflevector(t, tt, 3, 3, 11, 11, 7, 7, 15, 15) ^ negate);
    const SampleVec sl = {acc[0], acc[4]};
    const double jw = static_cast<double>(j + 4);
    const SampleVec d = sl - muv * (w0v + SampleVec{jw, jw});
    lo = d < lo ? d : lo;  // std::min and std::max, lane by lane
    hi = hi < d ? d : hi;
  }
  double rest[2][4];
  for (std::size_t k = 0; k < 2; ++k) {
    rest[k][0] = acc[4 * k];
    rest[k][1] = acc[4 * k + 2];
    rest[k][2] = acc[4 * k + 1];
    rest[k][3] = acc[4 * k + 3];
  }
  // Positions past the last whole group, as advanceUnitLanes takes them.
  for (std::size_t k = 0; k < 2; ++k) {
    double l = lo[k], h = hi[k];
    for (std::size_t j = grouped; j < len; ++j) {
      const double t = static_cast<double>(y[k][j]), tt = t * t;
      rest[k][0] += t;
      rest[k][2] += -t;
      rest[k][1] += tt;
      rest[k][3] += -tt;
      const double d = rest[k][0] - mu[k] * (w0[k] + static_cast<double>(j + 1));
      l = d < l ? d : l;
      h = h < d ? d : h;
    }
    std::copy(rest[k], rest[k] + 4, sums[k]);
    const std::int32_t top = std::max(std::max(bits[k][0], bits[k][1]), std::max(bits[k][2], bits[k][3]));
    const double m = static_cast<double>(std::bit_cast<float>(top));
    r[k] = widenedTrend(l, h, grouped > 0, 1.0, m, mu[k],
                        len > 0 ? w0[k] + static_cast<double>(len) : 0.0, 0.0);
  }
}
#endif

// Two stretches of the same length, as two calls of advanceUnit would advance them.
inline void advanceUnitPair(const float* const y[2], std::size_t len, double* const sums[2],
                            const double mu[2], const double w0[2], TrendRange r[2]) {
#if defined(BINFORGE_PAIR_AVX512)
  if (hasAvx512dq()) return advanceUnitPairAvx512(y, len, sums, mu, w0, r);
#endif
  advanceUnitPairLanes(y, len, sums, mu, w0, r);
}

// Weights, pb the prefix sum before the node. Built for the baseline processor: the versions
// for wider vectors pack the four sums into one register, and the shuffles that takes lengthen
// the chains.
inline void advanceWeightedTrend(const float* w, const float* y, const double* after, double pb,
                                 double P, std::size_t len, double* sums, double mu,
                                 TrendRange& r) {
  advanceTrend<false>(w, y, after, pb, P, len, sums, mu, r);
}
#undef BINFORGE_SCAN_CLONES

}  // namespace detail

class SquaredErrorScan : public ScanBookkeeping {
 public:
  using NodeStats = std::vector<std::vector<double>>;

  // targets: column-major outputs x positions (output o of position p at targets[p * outputs + o]).
  // Returns false when the inputs are outside what the error bound covers: weights must be 0 or
  // within [2^-100, 2^100] and targets at most 2^100 in magnitude, so that no sum, square or
  // quotient can overflow or underflow. A caller that has already read every target may give
  // their largest magnitude (NaN where one is NaN), and the targets are not read again for it.
  bool prepare(const float* values, const float* weights, const float* targets, std::size_t n,
               std::size_t outputs, std::optional<float> largestTarget = std::nullopt) {
    usable = false;
    if (n < 2 || outputs == 0) return false;
    if (!allWithin(values, n, std::numeric_limits<float>::max())) return false;
    constexpr float targetLimit = 0x1p100f;
    if (!(largestTarget ? *largestTarget <= targetLimit : allWithin(targets, n * outputs, targetLimit)))
      return false;
    bool weightsOk = true;  // weights nullptr: every weight is 1
    for (std::size_t i = 0; weights && i < n; ++i) {
      const float wi = weights[i];
      weightsOk &= (wi == 0.0f) | ((wi >= 0x1p-100f) & (wi <= 0x1p100f));
    }
    if (!weightsOk) return false;
    nOut = outputs;
    N = n;
    vals = values;
    w = weights;
    tg = targets;
    const IntegerWeights iw = analyseWeights(weights, n);
    mode = Mode::Divide;
    if (iw.integral && tableFits(iw.total, n)) {
      recip = reciprocalTable(iw.total);
      mode = iw.unit ? Mode::Unit : Mode::Table;
    }
    usable = true;
    return true;
  }

  // The approximate score a of a position (see approximateScore) and the plain scan's score lie
  // within boundFactor * mag / 2 of each other, mag = t + sum over outputs and sides of |Q|,
  // when the sides' 1/w are within inverseError of the real values. Per output, the plain scan's
  // (m W m - 2 m S + Q) / W times W is within 11u (S^2/W + |Q|) of Q - S^2/W; summing outputs,
  // weighting and combining the sides add (outputs + 2)u * mag. a is within
  // (inverseError + (2 outputs + 4)u) * mag of the same value. The factor doubles the sum.
  static double boundFactor(std::size_t outputs, double inverseError) {
    return (8.0 * static_cast<double>(outputs) + 48.0) * kUnitRoundoff + 2.02 * inverseError;
  }

  // Range of the running S of each side over a chunk's positions.
  struct SideRanges {
    double loL = std::numeric_limits<double>::infinity(), hiL = -std::numeric_limits<double>::infinity();
    double loR = std::numeric_limits<double>::infinity(), hiR = -std::numeric_limits<double>::infinity();
  };

  // Bounds of one output's chunk: `ua` at least every approximate score a of its positions and
  // `ud` at least its error bound d, from its snapshot (the sums before its first position), the
  // ranges of S, the Q after it and the sides' largest 1/w. Per side, S^2 / w is at most the
  // larger square of the range's ends times the largest 1/w, every step monotone in its inputs,
  // rounding included. A side whose largest 1/w is 0 has weight 0 at some position, where the
  // score drops that side's term: no bound then.
  static void upperBounds(const double* snap, const SideRanges& r, double qlEnd, double qrEnd,
                          double iL, double iR, double kappa, double& ua, double& ud) {
    if (!(iL > 0.0) || !(iR > 0.0)) {
      ua = ud = std::numeric_limits<double>::infinity();
      return;
    }
    const double s2L = std::max(r.loL * r.loL, r.hiL * r.hiL);
    const double s2R = std::max(r.loR * r.loR, r.hiR * r.hiR);
    boundsFrom(s2L * iL + s2R * iR, snap, qlEnd, qrEnd, kappa, ua, ud);
  }

  // The same bounds for a chunk from its TrendRange, mu and the left weights wf at its first
  // position and wl at its last, of a node of weight W. Per position, t = S_L^2 iL + S_R^2 iR
  // with the sides' inverses as the scan reads them, at most (1 + kReciprocalError) / w_L and
  // (1 + 2^-23) (1 + kReciprocalError) / (W - w_L): the right weight the scan reads differs from
  // W - w_L by the roundings of three differences of prefix sums, which the caller keeps below
  // 2^-23 of W - wl (with unit weights there are none). Each step adds a term to S_L and takes
  // it from S_R, so S_R = T0 - S_L up to e, T0 the snapshot's sum: 257 steps of at most
  // 1.01 u (|S_L| + |S_R|) each, and the roundings of T0 and of evaluating the corners below
  // (each at most 4 u G), well inside e = 1e-13 (2 G + |T0| + the snapshot's |S|). With S_L = D + mu w_L,
  // F(D, w) = (D + mu w)^2 / w + (T0 - D - mu w)^2 / (W - w) is jointly convex in (D, w) (each
  // term a square of an affine function over a positive affine one), so over the box of D's
  // range and the chunk's left weights it is largest at a corner; deviations of S_L and S_R up
  // to e add at most (2 e |S| + e^2) / w per side. The factor 1 + 2^-21 covers the table's
  // error and the relative roundings. No bound when a side is empty at an end of the chunk.
  static void trendBounds(const double* snap, const detail::TrendRange& r, double mu, double wf,
                         double wl, double W, double qlEnd, double qrEnd, double kappa, double& ua,
                         double& ud) {
    static_assert(kChunk <= 256, "e covers the drift of S_L + S_R over a chunk");
    if (!(wf > 0.0) || !(W - wl > 0.0)) {
      ua = ud = std::numeric_limits<double>::infinity();
      return;
    }
    const double t0 = snap[0] + snap[2];
    const double g = r.magnitude;
    const double e = 1e-13 * (2.0 * g + std::fabs(t0) + std::fabs(snap[0]) + std::fabs(snap[2]));
    double maxF = 0.0, maxX = 0.0;
    for (const double d : {r.lo, r.hi})
      for (const double w : {wf, wl}) {
        const double sL = d + mu * w;
        const double x = t0 - sL;
        maxF = std::max(maxF, sL * sL / w + x * x / (W - w));
        maxX = std::max(maxX, std::fabs(x));
      }
    const double t = (1.0 + 0x1p-21) * (maxF + (2.0 * e * maxX + e * e) / (W - wl) +
                                         (2.0 * e * g + e * e) / wf);
    boundsFrom(t, snap, qlEnd, qrEnd, kappa, ua, ud);
  }

  // ua and ud from t, at least S_L^2 iL + S_R^2 iR at every position of the chunk. QL + QR is the
  // same at every position up to rounding: each step adds a term to one and takes it from the
  // other, moving their sum by at most u (|QL| + |QR|), so by 256 u qmag over a chunk. The
  // relative slack of 1e-12 covers that, and the ulp by which the vector loop moves a result
  // where it fuses a multiply with the subtraction that follows.
  static void boundsFrom(double t, const double* snap, double qlEnd, double qrEnd, double kappa,
                         double& ua, double& ud) {
    static_assert(kChunk <= 4096, "the slack covers the drift of QL + QR over a chunk");
    const double qmag = std::max(std::fabs(snap[1]), std::fabs(qlEnd)) +
                        std::max(std::fabs(snap[3]), std::fabs(qrEnd));
    const double slack = 1e-12 * (t + qmag);
    ua = t - (snap[1] + snap[3]) + slack;
    ud = kappa * (t + slack + qmag) + 0x1p-960;
  }

  // Same contract as ClassCountScan::find.
  template <typename ScoreFn>
  int find(UnivariateSplitCandidate& c, std::size_t minLeafSize, const NodeStats& nodeStats,
           const PrefixWeights& prefix, ScoreFn&& score, NodeStats& bestLeft, NodeStats& bestRight) {
    if (!usable || c.end >= N) return -1;
    if (nodeStats.size() != nOut) return -1;
    for (const auto& st : nodeStats)
      if (st.size() != 2) return -1;
    const std::size_t b = c.begin, e = c.end;
    ++scanned;
    std::size_t lo = 0, hi = 0;
    if (!scoredRange(b, e, minLeafSize, lo, hi)) return 0;

    // Running sums: left starts empty, right from the node's statistics.
    sums.assign(4 * nOut, 0.0);
    double* SL = sums.data();
    double* QL = SL + nOut;
    double* SR = QL + nOut;
    double* QR = SR + nOut;
    for (std::size_t o = 0; o < nOut; ++o) {
      SR[o] = nodeStats[o][0];
      QR[o] = nodeStats[o][1];
    }
    for (std::size_t i = b; i < lo; ++i) move(i, SL, QL, SR, QR);

    const std::size_t count = hi - lo + 1;
    const std::size_t nChunks = (count + kChunk - 1) / kChunk;
    snapshots.resize(nChunks * 4 * nOut);
    chunkA.resize(nChunks);
    chunkD.resize(nChunks);
    const double pb = prefix[b], pe = prefix[e + 1];
    const double kappa = boundFactor(nOut, recip ? kReciprocalError : kUnitRoundoff);
    const double best = nOut == 1
                            ? scoreReachableChunks(lo, hi, b, e, prefix, pb, pe, kappa,
                                                   siblingPass(b, e, lo, hi, minLeafSize,
                                                               nodeStats, kappa))
                            : scoreEveryChunk(lo, hi, b, e, prefix, pb, pe, kappa);
    if (!(best > -std::numeric_limits<double>::infinity())) return 0;

    // Revisit the chunks that may hold the maximum; score their survivors exactly, in order.
    SplitRecorder winner;
    left.assign(nOut, std::vector<double>(2, 0.0));
    right.assign(nOut, std::vector<double>(2, 0.0));
    for (std::size_t ch = 0; ch < nChunks; ++ch) {
      if (!(chunkA[ch] + chunkD[ch] >= best)) continue;
      const std::size_t from = lo + ch * kChunk;
      const std::size_t to = std::min(from + kChunk, hi + 1);
      std::copy(snapshots.begin() + ch * 4 * nOut, snapshots.begin() + (ch + 1) * 4 * nOut,
                sums.begin());
      for (std::size_t i = from; i < to; ++i) {
        move(i, SL, QL, SR, QR);
        if (!separated(vals[i], vals[i + 1])) continue;
        double t = 0.0;
        const double a = approximateScore(SL, QL, SR, QR, nOut, inverse(prefix[i + 1] - pb),
                                          inverse(pe - prefix[i + 1]), t);
        if (!(a + chunkD[ch] >= best)) continue;
        for (std::size_t o = 0; o < nOut; ++o) {
          left[o][0] = SL[o];
          left[o][1] = QL[o];
          right[o][0] = SR[o];
          right[o][1] = QR[o];
        }
        const double wL = prefix[i + 1] - prefix[b];
        const double wR = prefix[e + 1] - prefix[i + 1];
        if (!winner.offer(i, wL, wR, score(left, b, i), score(right, i + 1, e))) continue;
        bestLeft = left;
        bestRight = right;
      }
    }
    if (!winner.found()) return 0;
    winner.record(c, vals, prefix, N);
    return 1;
  }

  // The next two searches are likely of these sibling nodes, positions [b, e] with statistics
  // st: the first of them runs both bound passes side by side (one output, unit weights), and
  // the second takes its pass over if its node, statistics and leaf size are the same.
  void expectSiblings(std::size_t b0, std::size_t e0, const NodeStats& st0, std::size_t b1,
                      std::size_t e1, const NodeStats& st1) {
    pendingPair = NodeKey::of(b0, e0, st0, siblings[0]) && NodeKey::of(b1, e1, st1, siblings[1]);
  }

 private:
  // A node as the pairing of siblings knows it: its positions and the bits of its statistics.
  struct NodeKey {
    std::size_t b = 0, e = 0;
    std::uint64_t s = 0, q = 0;
    // Fills `key` from one output's statistics; false for any other shape.
    static bool of(std::size_t b, std::size_t e, const NodeStats& st, NodeKey& key) {
      if (st.size() != 1 || st[0].size() != 2) return false;
      key = {b, e, std::bit_cast<std::uint64_t>(st[0][0]), std::bit_cast<std::uint64_t>(st[0][1])};
      return true;
    }
    bool is(std::size_t b2, std::size_t e2, const NodeStats& st) const {
      NodeKey k;
      return of(b2, e2, st, k) && k.b == b && k.e == e && k.s == s && k.q == q;
    }
  };

  // Whether the bound pass of node [b, e] (scored positions [lo, hi], sums at lo in `sums`) is
  // already in snapshots and reach, with its top chunk in passTop: run beside its sibling's,
  // now (the sibling's is kept in `stored`) or at the sibling's search.
  bool siblingPass(std::size_t b, std::size_t e, std::size_t lo, std::size_t hi,
                   std::size_t minLeafSize, const NodeStats& st, double kappa) {
    if (nOut != 1 || !unitTerms()) return false;
    if (stored.ready && stored.leaf == minLeafSize && stored.key.is(b, e, st)) {
      stored.ready = false;
      std::swap(snapshots, stored.snapshots);
      std::swap(reach, stored.reach);
      passTop = stored.top;
      return true;
    }
    if (!pendingPair) return false;
    const int k = siblings[0].is(b, e, st) ? 0 : siblings[1].is(b, e, st) ? 1 : -1;
    if (k < 0) return false;
    pendingPair = false;
    const NodeKey& other = siblings[1 - k];
    std::size_t lo2 = 0, hi2 = 0;
    if (other.e >= N || !scoredRange(other.b, other.e, minLeafSize, lo2, hi2)) return false;
    // The sibling's sums at its lo, as its own search would start them.
    double s2[4] = {0.0, 0.0, std::bit_cast<double>(other.s), std::bit_cast<double>(other.q)};
    for (std::size_t i = other.b; i < lo2; ++i) move(i, s2, s2 + 1, s2 + 2, s2 + 3);
    UnitPass nodes[2] = {
        {b, e, lo, hi, {sums[0], sums[1], sums[2], sums[3]}, &snapshots, &reach, 0},
        {other.b, other.e, lo2, hi2, {s2[0], s2[1], s2[2], s2[3]}, &stored.snapshots,
         &stored.reach, 0}};
    unitBoundPass(nodes, 2, kappa);
    passTop = nodes[0].top;
    stored.key = other;
    stored.leaf = minLeafSize;
    stored.top = nodes[1].top;
    stored.ready = true;
    return true;
  }

  // The first position of chunk ch of [lo, hi], and one past its last.
  static std::size_t chunkFrom(std::size_t lo, std::size_t ch) { return lo + ch * kChunk; }
  static std::size_t chunkTo(std::size_t lo, std::size_t hi, std::size_t ch) {
    return std::min(chunkFrom(lo, ch) + kChunk, hi + 1);
  }

  // Chunk ch from its snapshot `snap` onwards: fills the buffers and records the chunk's largest
  // approximate score (chunkA) and its error bound (chunkD). The running sums end past the chunk.
  // Returns the lower bound maxA - d it gives the best score.
  double scoreChunk(std::size_t ch, std::size_t lo, std::size_t hi, std::size_t b, std::size_t e,
                    const PrefixWeights& prefix, double pb, double pe, double kappa,
                    const double* snap, double* SL, double* QL, double* SR, double* QR) {
    const std::size_t from = chunkFrom(lo, ch), to = chunkTo(lo, hi, ch);
    fillChunk(from, to, SL, QL, SR, QR);
    double maxA, maxT;
    approxChunk(from, to, b, e, prefix, pb, pe, maxA, maxT);
    const double d = kappa * (maxT + qMagnitude(snap, QL, QR)) + 0x1p-960;
    chunkA[ch] = maxA;
    chunkD[ch] = d;
    return maxA - d;
  }

  // Q is monotone along the scan (its terms are >= 0): its extremes over a chunk lie at the
  // snapshot before the chunk and the state after it.
  double qMagnitude(const double* snap, const double* QL, const double* QR) const {
    double qmag = 0.0;
    for (std::size_t o = 0; o < nOut; ++o)
      qmag += std::max(std::fabs(snap[nOut + o]), std::fabs(QL[o])) +
              std::max(std::fabs(snap[3 * nOut + o]), std::fabs(QR[o]));
    return qmag;
  }

  // Scores every chunk of [lo, hi] in order, the sums running on from position lo; returns the
  // best lower bound.
  double scoreEveryChunk(std::size_t lo, std::size_t hi, std::size_t b, std::size_t e,
                         const PrefixWeights& prefix, double pb, double pe, double kappa) {
    double* SL = sums.data();
    double* QL = SL + nOut;
    double* SR = QL + nOut;
    double* QR = SR + nOut;
    double best = -std::numeric_limits<double>::infinity();
    for (std::size_t ch = 0; ch < chunkA.size(); ++ch) {
      double* snap = snapshots.data() + ch * 4 * nOut;
      std::copy(sums.begin(), sums.end(), snap);
      best = std::max(best, scoreChunk(ch, lo, hi, b, e, prefix, pb, pe, kappa, snap, SL, QL, SR, QR));
    }
    return best;
  }

  // The bound pass of scoreReachableChunks with weights: each chunk's snapshot and reach;
  // returns the chunk of largest reach.
  std::size_t weightedBoundPass(std::size_t lo, std::size_t hi, std::size_t b, std::size_t e,
                                const PrefixWeights& prefix, double pb, double pe, double kappa) {
    const std::size_t nChunks = chunkA.size();
    reach.resize(nChunks);
    double sl = sums[0], ql = sums[1], sr = sums[2], qr = sums[3];
    const double* weightSums = prefix.data();
    const double W = pe - pb;
    const double mu = W > 0.0 ? (sl + sr) / W : 0.0;
    std::size_t top = 0;
    for (std::size_t ch = 0; ch < nChunks; ++ch) {
      double* snap = snapshots.data() + ch * 4;
      snap[0] = sl;
      snap[1] = ql;
      snap[2] = sr;
      snap[3] = qr;
      const std::size_t from = chunkFrom(lo, ch), to = chunkTo(lo, hi, ch);
      double ua, ud;
      double s4[4] = {sl, ql, sr, qr};
      detail::TrendRange r;
      if (const double wf = prefix[from + 1] - pb, wl = prefix[to] - pb;
          wf > 0.0 && W - wl >= 0x1p-26 * pe) {
        detail::advanceWeightedTrend(w + from, tg + from, weightSums + from + 1, pb, pe,
                                     to - from, s4, mu, r);
        trendBounds(snap, r, mu, wf, wl, W, s4[1], s4[3], kappa, ua, ud);
      } else {
        SideRanges sides;
        advanceWeighted(from, to - from, s4[0], s4[1], s4[2], s4[3], sides);
        upperBounds(snap, sides, s4[1], s4[3], firstInverse(from, prefix, pb),
                    lastInverse(to - 1, prefix, pe), kappa, ua, ud);
      }
      sl = s4[0];
      ql = s4[1];
      sr = s4[2];
      qr = s4[3];
      reach[ch] = ua + ud;
      if (reach[ch] > reach[top]) top = ch;
    }
    return top;
  }

  // One node's bound pass with unit weights (see unitBoundPass): its positions [b, e], the
  // scored ones [lo, hi], its running sums (from those at lo), where the pass writes each
  // chunk's snapshot and reach, and the chunk of largest reach it found.
  struct UnitPass {
    std::size_t b, e, lo, hi;
    double sums[4];
    std::vector<double>* snapshots;
    std::vector<double>* reach;
    std::size_t top;
  };

  // The bound pass of scoreReachableChunks with unit weights, where a side's weight is its
  // position count, for `count` nodes (one, or two siblings side by side: the sums of one node
  // wait on each addition, and the other's fill the wait). Each node's results are those of
  // its own pass, bit for bit.
  void unitBoundPass(UnitPass* nodes, std::size_t count, double kappa) const {
    std::size_t nChunks[2] = {0, 0}, most = 0;
    double W[2], mu[2];
    for (std::size_t k = 0; k < count; ++k) {
      UnitPass& p = nodes[k];
      nChunks[k] = (p.hi - p.lo + 1 + kChunk - 1) / kChunk;
      most = std::max(most, nChunks[k]);
      p.snapshots->resize(nChunks[k] * 4);
      p.reach->resize(nChunks[k]);
      p.top = 0;
      W[k] = static_cast<double>(p.e - p.b + 1);
      mu[k] = (p.sums[0] + p.sums[2]) / W[k];
    }
    for (std::size_t ch = 0; ch < most; ++ch) {
      detail::TrendRange r[2];
      const float* y[2];
      double* s4[2];
      double w0[2];
      std::size_t len[2] = {0, 0};
      for (std::size_t k = 0; k < count; ++k) {
        if (ch >= nChunks[k]) continue;
        UnitPass& p = nodes[k];
        std::copy(p.sums, p.sums + 4, p.snapshots->data() + ch * 4);
        const std::size_t from = chunkFrom(p.lo, ch);
        len[k] = chunkTo(p.lo, p.hi, ch) - from;
        y[k] = tg + from;
        s4[k] = p.sums;
        w0[k] = static_cast<double>(from - p.b);
      }
      if (count == 2 && len[0] == kChunk && len[1] == kChunk) {
        detail::advanceUnitPair(y, kChunk, s4, mu, w0, r);
      } else {
        for (std::size_t k = 0; k < count; ++k)
          if (len[k] > 0) detail::advanceUnit(y[k], len[k], s4[k], mu[k], w0[k], r[k]);
      }
      for (std::size_t k = 0; k < count; ++k) {
        if (len[k] == 0) continue;
        UnitPass& p = nodes[k];
        double ua, ud;
        trendBounds(p.snapshots->data() + ch * 4, r[k], mu[k], w0[k] + 1.0,
                    w0[k] + static_cast<double>(len[k]), W[k], p.sums[1], p.sums[3], kappa, ua,
                    ud);
        std::vector<double>& rc = *p.reach;
        rc[ch] = ua + ud;
        if (rc[ch] > rc[p.top]) p.top = ch;
      }
    }
  }

  // One output: the same best lower bound, and the same chunkA and chunkD wherever a chunk may
  // hold a survivor, without scoring chunks that cannot. A first pass only runs the sums on,
  // keeping each chunk's snapshot and the range of S_L less the node's mean times the left
  // weight within it (the range of S on each side where a side may be all but empty); from
  // those, and the sides' weights at the chunk's ends, follows a bound at least every
  // approximate score of the chunk and at least its error bound d (see trendBounds and
  // upperBounds). The chunk with the largest bound is scored first, then in order every chunk
  // whose bounds can still reach the best lower bound so far. A skipped chunk holds neither a
  // survivor nor the best lower bound (its maxA + d lies below it), so both are those of scoring
  // every chunk; its chunkA is -inf. passDone: the first pass already ran, beside the sibling's
  // (see siblingPass).
  double scoreReachableChunks(std::size_t lo, std::size_t hi, std::size_t b, std::size_t e,
                              const PrefixWeights& prefix, double pb, double pe, double kappa,
                              bool passDone) {
    const std::size_t nChunks = chunkA.size();
    std::size_t top = passTop;
    if (passDone) {
      // run beside the sibling's: already in snapshots and reach
    } else if (unitTerms()) {
      UnitPass node{b, e, lo, hi, {sums[0], sums[1], sums[2], sums[3]}, &snapshots, &reach, 0};
      unitBoundPass(&node, 1, kappa);
      top = node.top;
    } else {
      top = weightedBoundPass(lo, hi, b, e, prefix, pb, pe, kappa);
    }
    for (std::size_t ch = 0; ch < nChunks; ++ch)
      chunkA[ch] = -std::numeric_limits<double>::infinity();
    double local[4];
    double best = -std::numeric_limits<double>::infinity();
    auto score = [&](std::size_t ch) {
      const double* snap = snapshots.data() + ch * 4;
      std::copy(snap, snap + 4, local);
      best = std::max(best, scoreChunk(ch, lo, hi, b, e, prefix, pb, pe, kappa, snap, local,
                                       local + 1, local + 2, local + 3));
    };
    score(top);
    for (std::size_t ch = 0; ch < nChunks; ++ch)
      if (ch != top && !(reach[ch] < best)) score(ch);
    return best;
  }

  // fillOne's running sums with weights, operation for operation, without the buffers; `r`
  // receives the range of S on each side.
  void advanceWeighted(std::size_t from, std::size_t len, double& sl, double& ql, double& sr,
                       double& qr, SideRanges& r) const {
    double loL = r.loL, hiL = r.hiL, loR = r.loR, hiR = r.hiR;
    for (std::size_t j = 0; j < len; ++j) {
      moveTerms(termsAt<false>(from, j), sl, ql, sr, qr);
      loL = std::min(loL, sl);
      hiL = std::max(hiL, sl);
      loR = std::min(loR, sr);
      hiR = std::max(hiR, sr);
    }
    r = {loL, hiL, loR, hiR};
  }

  // 1/w of the left side at a chunk's first position `from` and of the right side at its last
  // one `last`, as approxChunk reads them with weights: the largest over the chunk (side
  // weights only grow on the left and shrink on the right, and 1/w as computed never grows with
  // w). 0 for a side of weight 0.
  double firstInverse(std::size_t from, const PrefixWeights& prefix, double pb) const {
    return inverse(prefix[from + 1] - pb);
  }
  double lastInverse(std::size_t last, const PrefixWeights& prefix, double pe) const {
    return inverse(pe - prefix[last + 1]);
  }

  // How 1/w of a side is obtained: from the reciprocal table (whole weights; for unit weights
  // the side weight is a position count), or by division.
  enum class Mode { Unit, Table, Divide };

  // A sample's terms leave the right side and join the left: the plain scan's moveSample,
  // operation for operation, so that every running sum is its own bit for bit.
  static inline void moveTerms(const SquaredErrorTerms& d, double& sl, double& ql, double& sr,
                               double& qr) {
    sr += -d.wy;
    sl += d.wy;
    qr -= d.wyy;
    ql += d.wyy;
  }

  // Position i joins the left side.
  inline void move(std::size_t i, double* SL, double* QL, double* SR, double* QR) const {
    const double wi = w ? static_cast<double>(w[i]) : 1.0;
    const float* ys = tg + i * nOut;
    for (std::size_t o = 0; o < nOut; ++o)
      moveTerms(SquaredErrorTerms(wi, static_cast<double>(ys[o])), SL[o], QL[o], SR[o], QR[o]);
  }

  // One output: whether positions are read as of weight 1, as without weights they are, and as
  // they are also when the table does not fit (2^31 rows or more, no weights at all).
  bool unitTerms() const { return mode == Mode::Unit || !w; }

  // One output: the terms of position from + j (1.0 * y is y itself: unit weights read no weight).
  template <bool Unit>
  SquaredErrorTerms termsAt(std::size_t from, std::size_t j) const {
    return SquaredErrorTerms(Unit ? 1.0 : static_cast<double>(w[from + j]),
                             static_cast<double>(tg[from + j]));
  }

  // 1/x for a side weight x > 0, else 0.
  inline double inverse(double x) const {
    if (!(x > 0.0)) return 0.0;
    return recip ? static_cast<double>(recip[static_cast<std::int64_t>(x)]) : 1.0 / x;
  }

  // Sums over the outputs of S^2 per side and of Q per side.
  static void aggregate(const double* SL, const double* QL, const double* SR, const double* QR,
                        std::size_t outputs, double& sl2, double& sr2, double& ql, double& qr) {
    sl2 = sr2 = ql = qr = 0.0;
    for (std::size_t o = 0; o < outputs; ++o) {
      sl2 += SL[o] * SL[o];
      sr2 += SR[o] * SR[o];
      ql += QL[o];
      qr += QR[o];
    }
  }

 public:
  // The approximate score at one position from its running sums (one value per output and side)
  // and the sides' 1/w (0 for a side of weight 0): a = sum over the sides of weight > 0 of
  // (sum_o S_o^2 / w - sum_o Q_o), and t = sum over both sides of sum_o S_o^2 / w (see
  // boundFactor). The chunk loop computes the same quantities.
  static double approximateScore(const double* SL, const double* QL, const double* SR,
                                 const double* QR, std::size_t outputs, double iL, double iR,
                                 double& t) {
    double sl2, sr2, ql, qr;
    if (outputs == 1) {
      sl2 = SL[0] * SL[0];
      sr2 = SR[0] * SR[0];
      ql = QL[0];
      qr = QR[0];
    } else {
      aggregate(SL, QL, SR, QR, outputs, sl2, sr2, ql, qr);
    }
    const double tL = sl2 * iL, tR = sr2 * iR;
    t = tL + tR;
    return (iL > 0.0 ? tL - ql : 0.0) + (iR > 0.0 ? tR - qr : 0.0);
  }

 private:
  // Advances the running sums over [from, to) and keeps per position what approxChunk needs:
  // one output: S and Q per side; several: the sums over the outputs of S^2 and Q per side.
  void fillChunk(std::size_t from, std::size_t to, double* SL, double* QL, double* SR,
                 double* QR) {
    const std::size_t len = to - from;
    if (nOut == 1) {
      if (unitTerms())
        fillOne<true>(from, len, SL, QL, SR, QR);
      else
        fillOne<false>(from, len, SL, QL, SR, QR);
      return;
    }
    for (std::size_t j = 0; j < len; ++j) {
      move(from + j, SL, QL, SR, QR);
      aggregate(SL, QL, SR, QR, nOut, bufSL[j], bufSR[j], bufQL[j], bufQR[j]);
    }
  }

  // One output: the running sums per position. With unit weights w * y is y itself.
  template <bool Unit>
  void fillOne(std::size_t from, std::size_t len, double* SL, double* QL, double* SR, double* QR) {
    double sl = SL[0], ql = QL[0], sr = SR[0], qr = QR[0];
    for (std::size_t j = 0; j < len; ++j) {
      moveTerms(termsAt<Unit>(from, j), sl, ql, sr, qr);
      bufSL[j] = sl;
      bufSR[j] = sr;
      bufQL[j] = ql;
      bufQR[j] = qr;
    }
    SL[0] = sl;
    QL[0] = ql;
    SR[0] = sr;
    QR[0] = qr;
  }

  // Largest a and largest t over the admissible positions of [from, to) (see approximateScore).
  void approxChunk(std::size_t from, std::size_t to, std::size_t b, std::size_t e,
                   const PrefixWeights& prefix, double pb, double pe, double& maxA, double& maxT) {
    const std::size_t len = to - from;
    const std::size_t p0 = from + 1;  // prefix entry of position from, right after it
    // Unit weights: side weights are position counts, i - b + 1 on the left and e - i on the
    // right, so the reciprocals are read straight from the table.
    if (mode == Mode::Unit) {
      const float* fl = recip.get() + (from - b + 1);  // i - b + 1 for position i = from + j
      const float* fr = recip.get() + (e - from);      // e - i
      scoreChunk(from, len, detail::TableInverses{fl, fr}, maxA, maxT);
      return;
    }
    if (mode == Mode::Table) {
      for (std::size_t j = 0; j < len; ++j) {
        bufIL[j] = static_cast<double>(recip[static_cast<std::int64_t>(prefix[p0 + j] - pb)]);
        bufIR[j] = static_cast<double>(recip[static_cast<std::int64_t>(pe - prefix[p0 + j])]);
      }
    } else {
      for (std::size_t j = 0; j < len; ++j) {
        bufIL[j] = inverse(prefix[p0 + j] - pb);
        bufIR[j] = inverse(pe - prefix[p0 + j]);
      }
    }
    scoreChunk(from, len, detail::DoubleInverses{bufIL, bufIR}, maxA, maxT);
  }

  // The chunk's largest a and t from the buffered sums and the sides' 1/w read through `inv`.
  template <typename Inverses>
  void scoreChunk(std::size_t from, std::size_t len, const Inverses& inv, double& maxA,
                  double& maxT) const {
    const bool one = nOut == 1;
    const float* v = vals + from;
    double ma = -std::numeric_limits<double>::infinity(), mt = 0.0;
#if defined(BINFORGE_VECTOR_SCAN)
    std::size_t j = detail::squaredErrorBlock(bufSL, bufSR, bufQL, bufQR, inv, v, len, one, &ma,
                                              &mt);
#else
    std::size_t j = 0;
#endif
    for (; j < len; ++j) {
      if (!separated(v[j], v[j + 1])) continue;
      const double sl2 = one ? bufSL[j] * bufSL[j] : bufSL[j];
      const double sr2 = one ? bufSR[j] * bufSR[j] : bufSR[j];
      double iL, iR;
      detail::inversesAt(inv, j, iL, iR);
      const double tL = sl2 * iL, tR = sr2 * iR;
      const double a = (iL > 0.0 ? tL - bufQL[j] : 0.0) + (iR > 0.0 ? tR - bufQR[j] : 0.0);
      ma = std::max(ma, a);
      mt = std::max(mt, tL + tR);
    }
    maxA = ma;
    maxT = mt;
  }

  Mode mode = Mode::Divide;
  std::size_t nOut = 0, N = 0;
  const float* vals = nullptr;  // not owned
  const float* w = nullptr;     // not owned
  const float* tg = nullptr;    // not owned
  Scratch<float> recip;  // 1/k when every weight is a whole number

  std::vector<double> sums, snapshots, chunkA, chunkD;
  std::vector<double> reach;  // one output, per chunk: at least its maxA + d
  std::size_t passTop = 0;    // the chunk of largest reach, when siblingPass has filled reach
  // The siblings announced by expectSiblings, while neither has been searched.
  NodeKey siblings[2];
  bool pendingPair = false;
  // The bound pass of the sibling of the node searched last, run beside that node's.
  struct StoredPass {
    NodeKey key;
    std::size_t leaf = 0;  // the minimum leaf size it was run for
    std::vector<double> snapshots, reach;
    std::size_t top = 0;
    bool ready = false;
  } stored;
  double bufSL[kChunk], bufSR[kChunk], bufQL[kChunk], bufQR[kChunk], bufIL[kChunk],
      bufIR[kChunk];
  NodeStats left, right;
};

}  // namespace scan
}  // namespace binforge
