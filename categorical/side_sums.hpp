// One pass over a node that sums per-sample values on both sides of every candidate indicator row.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "../core/cpu_features.hpp"
#include "../core/inner_discretizer.hpp"
#include "indicator_masks.hpp"

namespace binforge {

// Sums of value k (0 .. nValues-1) over the whole node and over the member and rest side of
// every requested slot j. Side arrays are value-major with `lanes` entries per value.
struct SideSums {
  std::size_t nValues = 0;
  std::size_t lanes = 0;
  std::vector<double> node;
  std::vector<double> rest, member;
  std::vector<std::size_t> memberCounts;  // per slot

  double restValue(std::size_t k, std::size_t j) const { return rest[k * lanes + j]; }
  double memberValue(std::size_t k, std::size_t j) const { return member[k * lanes + j]; }
};

// What the pass sums. For every sample s, in list order, contribute(s, index, value) writes
// `pairs` pairs: value[c] is to be added to value number index[c] (distinct within a sample).
//
// Values 0 .. exactValues-1 must only ever receive integers whose absolute total stays below
// 2^52, so that every partial sum of them is exact in any order; their pairs must come first in
// each sample's list, `exactPairs` of them. Their rest sums are then taken as node minus member,
// which is bit-identical to summing the rest side. Unit weights are the common case.
//
// byPosition says that pair c of every sample always goes to value c (pairs == nValues), which
// lets a stream pass keep its rest sums in registers.
struct SideSumsLayout {
  std::size_t nValues = 0;
  std::size_t pairs = 0;
  std::size_t exactValues = 0;
  std::size_t exactPairs = 0;
  bool byPosition = false;
};

namespace detail {

// Lane of a code whose samples belong to no requested slot.
inline constexpr std::size_t kNoLane = ~std::size_t{0};

// All bits set: a mask that keeps a value whole.
inline constexpr std::uint64_t kAll = ~std::uint64_t{0};

// Adds the sample's dense values (pairs firstDense .. pairs-1) to the rest sums of lanes
// [from, to), each masked by keep(j): kAll in the lanes of the rest side, 0 (so +0.0) elsewhere.
// Adding +0.0 changes no sum (one that starts at +0.0 never becomes -0.0), so the result is
// exactly the sum over the rest side in sample order, and the lane loop has no branch, so it
// vectorises. Padding lanes are summed but never read. D as in sideSumsPass.
template <int D, typename Keep>
[[gnu::always_inline]] inline void addToRest(double* rest, std::size_t lanes,
                                             const std::size_t* index, const double* value,
                                             std::size_t firstDense, std::size_t pairs,
                                             std::size_t from, std::size_t to, Keep keep) {
  if constexpr (D == 1 || D == 2 || D == 3) {
    double* __restrict__ r0 = rest + index[firstDense] * lanes;
    double* __restrict__ r1 = D >= 2 ? rest + index[firstDense + 1] * lanes : nullptr;
    double* __restrict__ r2 = D >= 3 ? rest + index[firstDense + 2] * lanes : nullptr;
    const std::uint64_t v0 = std::bit_cast<std::uint64_t>(value[firstDense]);
    const std::uint64_t v1 = D >= 2 ? std::bit_cast<std::uint64_t>(value[firstDense + 1]) : 0;
    const std::uint64_t v2 = D >= 3 ? std::bit_cast<std::uint64_t>(value[firstDense + 2]) : 0;
    for (std::size_t j = from; j < to; ++j) {
      const std::uint64_t k = keep(j);
      r0[j] += std::bit_cast<double>(v0 & k);
      if constexpr (D >= 2) r1[j] += std::bit_cast<double>(v1 & k);
      if constexpr (D >= 3) r2[j] += std::bit_cast<double>(v2 & k);
    }
  } else if constexpr (D < 0) {
    for (std::size_t c = firstDense; c < pairs; ++c) {
      double* __restrict__ r = rest + index[c] * lanes;
      const std::uint64_t v = std::bit_cast<std::uint64_t>(value[c]);
      for (std::size_t j = from; j < to; ++j) r[j] += std::bit_cast<double>(v & keep(j));
    }
  }
}

// P is the number of pairs per sample and D the number of dense (non-exact) ones among them,
// each when fixed at compile time, -1 if not. Fixed counts let the per-sample pairs live in
// registers. Coded passes read each sample's category code (masks.singleCategory()) instead of
// its bits; laneOfSlot then maps every code, the no-category one included, to its lane or kNoLane.
// Both forms add the same values to the same sums in the same order. With Positions, the pass
// runs over positions 0 .. count-1 of a coded stream (list unused): codes[i] and contribute(i)
// describe its i-th entry.
template <int P, int D, typename Contribute, bool Coded = false, bool Positions = false>
[[gnu::always_inline]] inline void sideSumsPass(const unsigned long* list, std::size_t count,
                                                const std::uint16_t* codes,
                                                const IndicatorMasks& masks,
                                                const std::vector<std::size_t>& laneOfSlot,
                                                const std::vector<std::uint64_t>& nodeMask,
                                                const SideSumsLayout& layout,
                                                Contribute& contribute, SideSums& out) {
  const std::size_t lanes = out.lanes;
  const std::size_t pairs = P > 0 ? static_cast<std::size_t>(P) : layout.pairs;
  const std::size_t firstDense = P > 0 && D >= 0 ? static_cast<std::size_t>(P - D) : layout.exactPairs;
  const std::size_t words = masks.wordsPerSample();
  // Bit j of memberLanes[j / 64] is set while the current sample is a member of lane j. Read as
  // whole words inside the lane loop (never as vectors over scalar stores, which would stall).
  std::vector<std::uint64_t> memberLanes((lanes + 63) / 64, 0);
  std::vector<std::uint64_t> laneBitOf(lanes);
  for (std::size_t j = 0; j < lanes; ++j) laneBitOf[j] = std::uint64_t{1} << (j & 63);
  const std::uint64_t* laneBit = laneBitOf.data();
  constexpr std::size_t kFixed = 3;  // the largest fixed pair count
  std::size_t fixedIndex[kFixed] = {};
  double fixedValue[kFixed] = {};
  std::vector<std::size_t> anyIndex(P > 0 ? 0 : pairs);
  std::vector<double> anyValue(P > 0 ? 0 : pairs);
  std::size_t* index = P > 0 ? fixedIndex : anyIndex.data();
  double* value = P > 0 ? fixedValue : anyValue.data();
  double* node = out.node.data();
  double* rest = out.rest.data();
  double* member = out.member.data();
  std::size_t* counts = out.memberCounts.data();
  std::uint64_t* laneBits = memberLanes.data();
  const std::uint64_t* nodeBits = nodeMask.data();
  const std::size_t* laneOf = laneOfSlot.data();
  static_assert(Coded || !Positions, "a stream is read through its codes");

  if (lanes == 0) {  // the node alone
    for (std::size_t i = 0; i < count; ++i) {
      const unsigned long s = Positions ? i : list[i];
      contribute(s, index, value);
      for (std::size_t c = 0; c < pairs; ++c) node[index[c]] += value[c];
    }
    return;
  }
  if constexpr (Coded) {
    for (std::size_t i = 0; i < count; ++i) {
      const unsigned long s = Positions ? i : list[i];
      contribute(s, index, value);
      for (std::size_t c = 0; c < pairs; ++c) node[index[c]] += value[c];
      const std::size_t lane = laneOf[codes[s]];
      if (lane != kNoLane) {
        ++counts[lane];
        for (std::size_t c = 0; c < pairs; ++c) member[index[c] * lanes + lane] += value[c];
      }
      // The rest side is every lane but the sample's own.
      addToRest<D>(rest, lanes, index, value, firstDense, pairs, 0, lanes,
                   [lane](std::size_t j) { return j == lane ? 0 : kAll; });
    }
    return;
  }
  for (std::size_t i = 0; i < count; ++i) {
    const unsigned long s = list[i];
    contribute(s, index, value);
    for (std::size_t c = 0; c < pairs; ++c) node[index[c]] += value[c];

    const std::uint64_t* bits = masks.of(s);
    for (std::size_t w = 0; w < words; ++w) {
      for (std::uint64_t active = bits[w] & nodeBits[w]; active != 0; active &= active - 1) {
        const std::size_t j = laneOf[w * 64 + static_cast<std::size_t>(std::countr_zero(active))];
        ++counts[j];
        laneBits[j >> 6] |= std::uint64_t{1} << (j & 63);
        for (std::size_t c = 0; c < pairs; ++c) member[index[c] * lanes + j] += value[c];
      }
    }
    // The rest side is every lane the sample is not a member of, 64 lanes per member word.
    for (std::size_t first = 0; first < lanes; first += 64) {
      const std::uint64_t inLanes = laneBits[first >> 6];
      const std::size_t last = first + 64 < lanes ? first + 64 : lanes;
      addToRest<D>(rest, lanes, index, value, firstDense, pairs, first, last,
                   [inLanes, laneBit](std::size_t j) {
                     return (inLanes & laneBit[j]) == 0 ? kAll : std::uint64_t{0};
                   });
    }
    for (std::size_t w = 0; w < words; ++w)
      for (std::uint64_t active = bits[w] & nodeBits[w]; active != 0; active &= active - 1)
        laneBits[laneOf[w * 64 + static_cast<std::size_t>(std::countr_zero(active))] >> 6] = 0;
  }
}

#if defined(__GNUC__)
#define BINFORGE_STREAM_REGISTERS 1
using Double4 = double __attribute__((vector_size(32)));
using Bits4 = std::uint64_t __attribute__((vector_size(32)));
using LooseBits4 = std::uint64_t __attribute__((vector_size(32), aligned(8)));  // any word address

// The coded stream pass for pair c going to value c, P pairs of which the last D are dense, and
// exactly Lanes lanes: the dense rest sums live in vector registers for the whole pass instead
// of being loaded and stored for every entry. Each sum receives the same additions in the same
// order as in sideSumsPass, so the results are identical.
template <int P, int D, std::size_t Lanes, typename Contribute>
[[gnu::always_inline]] inline void streamPassInRegisters(std::size_t count,
                                                         const std::uint16_t* codes,
                                                         const std::vector<std::size_t>& laneOfSlot,
                                                         Contribute& contribute, SideSums& out) {
  static_assert(P > 0 && D > 0 && D <= P && Lanes % 4 == 0 && Lanes > 0);
  constexpr std::size_t kFirstDense = static_cast<std::size_t>(P - D);
  constexpr std::size_t kBlocks = Lanes / 4;
  Double4 rest[D][kBlocks];
  for (std::size_t b = 0; b < kBlocks; ++b) {
    for (std::size_t d = 0; d < static_cast<std::size_t>(D); ++d)
      for (std::size_t k = 0; k < 4; ++k) rest[d][b][k] = out.rest[(kFirstDense + d) * Lanes + 4 * b + k];
  }
  // Named scalars, not an array, so that the node sums stay in registers too.
  static_assert(P == 3, "the node sums below are written out for three pairs");
  double node0 = out.node[0], node1 = out.node[1], node2 = out.node[2];
  std::size_t index[P] = {};
  double value[P] = {};
  double* member = out.member.data();
  std::size_t* counts = out.memberCounts.data();
  const std::size_t* laneOf = laneOfSlot.data();
  // Per code, the lanes its entries go to: all ones off its own lane, zero in it.
  std::vector<std::uint64_t> keepOfCode(laneOfSlot.size() * Lanes);
  for (std::size_t code = 0; code < laneOfSlot.size(); ++code)
    for (std::size_t j = 0; j < Lanes; ++j)
      keepOfCode[code * Lanes + j] = j == laneOf[code] ? 0 : ~std::uint64_t{0};
  const LooseBits4* keepTable = reinterpret_cast<const LooseBits4*>(keepOfCode.data());
  for (std::size_t i = 0; i < count; ++i) {
    contribute(i, index, value);
    node0 += value[0];
    node1 += value[1];
    node2 += value[2];
    const std::size_t code = codes[i];
    const std::size_t lane = laneOf[code];
    if (lane != kNoLane) {
      ++counts[lane];
      for (std::size_t c = 0; c < static_cast<std::size_t>(P); ++c) member[c * Lanes + lane] += value[c];
    }
    // +0.0 in the entry's own lane, the value in every other (see sideSumsPass).
    const LooseBits4* keep = keepTable + code * kBlocks;
    for (std::size_t d = 0; d < static_cast<std::size_t>(D); ++d) {
      const std::uint64_t v = std::bit_cast<std::uint64_t>(value[kFirstDense + d]);
      const Bits4 all = Bits4{v, v, v, v};
      for (std::size_t b = 0; b < kBlocks; ++b)
        rest[d][b] += reinterpret_cast<Double4>(keep[b] & all);
    }
  }
  out.node[0] = node0;
  out.node[1] = node1;
  out.node[2] = node2;
  for (std::size_t b = 0; b < kBlocks; ++b)
    for (std::size_t d = 0; d < static_cast<std::size_t>(D); ++d)
      for (std::size_t k = 0; k < 4; ++k) out.rest[(kFirstDense + d) * Lanes + 4 * b + k] = rest[d][b][k];
}

template <int P, int D, std::size_t Lanes, typename Contribute>
void streamRegistersPortable(std::size_t count, const std::uint16_t* codes,
                             const std::vector<std::size_t>& laneOfSlot, Contribute& contribute,
                             SideSums& out) {
  streamPassInRegisters<P, D, Lanes>(count, codes, laneOfSlot, contribute, out);
}

#if defined(__x86_64__)
template <int P, int D, std::size_t Lanes, typename Contribute>
[[gnu::target("avx2")]] void streamRegistersAvx2(std::size_t count, const std::uint16_t* codes,
                                                 const std::vector<std::size_t>& laneOfSlot,
                                                 Contribute& contribute, SideSums& out) {
  streamPassInRegisters<P, D, Lanes>(count, codes, laneOfSlot, contribute, out);
}

#endif
#endif

// What a pass reads: a sample list (or, for a stream, the entry count) and the codes.
struct PassInput {
  const unsigned long* list = nullptr;
  std::size_t count = 0;
  const std::uint16_t* codes = nullptr;
};

template <int P, int D, bool Coded = false, bool Positions = false, typename Contribute>
void sideSumsPortable(const PassInput& in, const IndicatorMasks& masks,
                      const std::vector<std::size_t>& laneOfSlot,
                      const std::vector<std::uint64_t>& nodeMask, const SideSumsLayout& layout,
                      Contribute& contribute, SideSums& out) {
  sideSumsPass<P, D, Contribute, Coded, Positions>(in.list, in.count, in.codes, masks, laneOfSlot,
                                                   nodeMask, layout, contribute, out);
}

#if defined(__GNUC__) && defined(__x86_64__)
// The same pass compiled for wider vectors, chosen at run time where the processor has them.
// Only additions and bit masks are involved, so the sums are identical to the portable pass.
template <int P, int D, bool Coded = false, bool Positions = false, typename Contribute>
[[gnu::target("avx2")]] void sideSumsAvx2(const PassInput& in, const IndicatorMasks& masks,
                                          const std::vector<std::size_t>& laneOfSlot,
                                          const std::vector<std::uint64_t>& nodeMask,
                                          const SideSumsLayout& layout, Contribute& contribute,
                                          SideSums& out) {
  sideSumsPass<P, D, Contribute, Coded, Positions>(in.list, in.count, in.codes, masks, laneOfSlot,
                                                   nodeMask, layout, contribute, out);
}
#endif

template <int P, int D, bool Coded, bool Positions, typename Contribute>
void sideSumsDispatch(const PassInput& in, const IndicatorMasks& masks,
                      const std::vector<std::size_t>& laneOfSlot,
                      const std::vector<std::uint64_t>& nodeMask, const SideSumsLayout& layout,
                      Contribute& contribute, SideSums& out) {
#if defined(__GNUC__) && defined(__x86_64__)
  if (hasAvx2())
    return sideSumsAvx2<P, D, Coded, Positions>(in, masks, laneOfSlot, nodeMask, layout,
                                                contribute, out);
#endif
  sideSumsPortable<P, D, Coded, Positions>(in, masks, laneOfSlot, nodeMask, layout, contribute,
                                           out);
}

// The pass over a list, or over a stream's positions, for every slot of `slots`.
template <bool Stream, typename Contribute>
void accumulate(const PassInput& in, const IndicatorMasks& masks,
                const std::vector<std::size_t>& slots, const SideSumsLayout& layout,
                Contribute& contribute, SideSums& out);

}  // namespace detail

// Sums, in one pass over `samples` in list order, every value over the node and over the member
// side (samples having the slot's category) and rest side of every slot in `slots` (distinct).
// Every sum receives its additions in list order, so it equals, bit for bit, a plain pass over
// that side alone.
template <typename Contribute>
void accumulateSideSums(const BinRows& samples, const IndicatorMasks& masks,
                        const std::vector<std::size_t>& slots, const SideSumsLayout& layout,
                        Contribute contribute, SideSums& out) {
  const detail::PassInput in{samples.data(), samples.size(),
                             masks.singleCategory() ? masks.codes() : nullptr};
  detail::accumulate<false>(in, masks, slots, layout, contribute, out);
}

// The same over a stream of `count` entries, entry i having category code codes[i] (a slot of
// `masks`, or slotCount() for none) and values contribute(i, ...). Requires
// masks.singleCategory(); sums are taken in stream order.
template <typename Contribute>
void accumulateStreamSideSums(std::size_t count, const std::uint16_t* codes,
                              const IndicatorMasks& masks, const std::vector<std::size_t>& slots,
                              const SideSumsLayout& layout, Contribute contribute,
                              SideSums& out) {
  const detail::PassInput in{nullptr, count, codes};
  detail::accumulate<true>(in, masks, slots, layout, contribute, out);
}

template <bool Stream, typename Contribute>
void detail::accumulate(const detail::PassInput& in, const IndicatorMasks& masks,
                        const std::vector<std::size_t>& slots, const SideSumsLayout& layout,
                        Contribute& contribute, SideSums& out) {
  const std::size_t nSlots = slots.size();
  const std::size_t lanes = (nSlots + 3) & ~std::size_t{3};
  const std::size_t nValues = layout.nValues;
  out.nValues = nValues;
  out.lanes = lanes;
  out.node.assign(nValues, 0.0);
  out.rest.assign(nValues * lanes, 0.0);
  out.member.assign(nValues * lanes, 0.0);
  out.memberCounts.assign(nSlots, 0);

  std::vector<std::uint64_t> nodeMask(masks.wordsPerSample(), 0);
  // When every sample has at most one category, a pass reads its code; the extra entry is the
  // code of samples with none.
  const bool coded = Stream || masks.singleCategory();
  std::vector<std::size_t> laneOfSlot(masks.slotCount() + (coded ? 1 : 0),
                                      coded ? detail::kNoLane : 0);
  for (std::size_t j = 0; j < nSlots; ++j) {
    nodeMask[slots[j] >> 6] |= std::uint64_t{1} << (slots[j] & 63);
    laneOfSlot[slots[j]] = j;
  }

  // With no slot there are no sides. Single-output targets, the usual case, have at most three
  // pairs per sample and get loops whose counts are constants.
  const std::size_t dense = nSlots == 0 ? 0 : layout.pairs - layout.exactPairs;
#if defined(BINFORGE_STREAM_REGISTERS)
  // Streams of three pairs by position (one-output squared error) with up to 24 lanes.
  if constexpr (Stream) {
    if (layout.byPosition && layout.pairs == 3 && layout.nValues == 3 && (dense == 2 || dense == 3) &&
        lanes >= 4 && lanes <= 24) {
      auto fixed = [&]<int D, std::size_t Lanes>() {
#if defined(__x86_64__)
        if (hasAvx2())
          return detail::streamRegistersAvx2<3, D, Lanes>(in.count, in.codes, laneOfSlot,
                                                          contribute, out);
#endif
        detail::streamRegistersPortable<3, D, Lanes>(in.count, in.codes, laneOfSlot, contribute,
                                                     out);
      };
      auto byLanes = [&]<int D>() {
        switch (lanes) {
          case 4: fixed.template operator()<D, 4>(); break;
          case 8: fixed.template operator()<D, 8>(); break;
          case 12: fixed.template operator()<D, 12>(); break;
          case 16: fixed.template operator()<D, 16>(); break;
          case 20: fixed.template operator()<D, 20>(); break;
          default: fixed.template operator()<D, 24>(); break;
        }
      };
      if (dense == 2)
        byLanes.template operator()<2>();
      else
        byLanes.template operator()<3>();
      for (std::size_t k = 0; k < layout.exactValues; ++k)
        for (std::size_t j = 0; j < nSlots; ++j)
          out.rest[k * lanes + j] = out.node[k] - out.member[k * lanes + j];
      return;
    }
  }
#endif
  auto run = [&]<int P, int D>() {
    if constexpr (Stream)
      detail::sideSumsDispatch<P, D, true, true>(in, masks, laneOfSlot, nodeMask, layout,
                                                 contribute, out);
    else if (coded)
      detail::sideSumsDispatch<P, D, true, false>(in, masks, laneOfSlot, nodeMask, layout,
                                                  contribute, out);
    else
      detail::sideSumsDispatch<P, D, false, false>(in, masks, laneOfSlot, nodeMask, layout,
                                                   contribute, out);
  };
  const std::size_t code = layout.pairs <= 3 ? layout.pairs * 4 + dense : 0;
  switch (code) {
    case 4: run.template operator()<1, 0>(); break;
    case 5: run.template operator()<1, 1>(); break;
    case 8: run.template operator()<2, 0>(); break;
    case 9: run.template operator()<2, 1>(); break;
    case 10: run.template operator()<2, 2>(); break;
    case 12: run.template operator()<3, 0>(); break;
    case 13: run.template operator()<3, 1>(); break;
    case 14: run.template operator()<3, 2>(); break;
    case 15: run.template operator()<3, 3>(); break;
    default:
      if (dense == 0)
        run.template operator()<-1, 0>();
      else
        run.template operator()<-1, -1>();
  }

  double* rest = out.rest.data();
  const double* member = out.member.data();
  for (std::size_t k = 0; k < layout.exactValues; ++k)
    for (std::size_t j = 0; j < nSlots; ++j)
      rest[k * lanes + j] = out.node[k] - member[k * lanes + j];
}

}  // namespace binforge
