// Exact order statistics of a column's finite values by radix selection: the values at given
// ranks of their ascending order, found in two passes instead of a sort.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <stdexcept>
#include <vector>

#include "radix_sort.hpp"

namespace binforge {

// The finite values among the n values at(0), ..., at(n - 1): their count, and, for each rank r
// in `ranks`, the value at position r of their ascending order (as sorting them gives it; -0.0
// and +0.0 compare equal there, so either may come back for a rank among zeros).
//
// Preconditions: every rank is below the count of finite values (else std::invalid_argument,
// thrown before the second pass).
// Cost: with no ranks, one pass that counts; else two passes over the values and a 512 KiB
// histogram of the top 16 key bits. The second pass keeps the keys of the buckets that hold a
// rank, selected in them with nth_element. For spread values those buckets hold a few
// thousandths of the column; for a column of a few distinct values they may hold all of it
// (4 bytes a value). Both passes are free of branches on the values.
template <typename At>
std::size_t finiteOrderStatistics(std::size_t n, At&& at, std::span<const std::uint64_t> ranks,
                                  std::span<float> out) {
  constexpr std::uint32_t kExponent = 0x7F800000u;  // all ones: infinity or NaN
  std::size_t finite = 0;
  if (ranks.empty()) {  // the count alone
    for (std::size_t i = 0; i < n; ++i)
      finite += (std::bit_cast<std::uint32_t>(at(i)) & kExponent) != kExponent;
    return finite;
  }
  // Top 16 bits of the order-preserving key. Every key of -inf and of a NaN with the sign bit
  // set lies in buckets [0, 0x80), every key of +inf and of other NaNs in [0xFF80, 0x10000),
  // and no finite value's key in either: so all values are counted without a test, and the
  // finite ones are the buckets between.
  constexpr int kShift = 16;
  constexpr std::size_t kBuckets = std::size_t{1} << (32 - kShift);
  constexpr std::size_t kFirstFinite = 0x80, kPastFinite = 0xFF80;
  static_assert(radix::floatKey(-std::numeric_limits<float>::max()) >> kShift == kFirstFinite);
  static_assert(radix::floatKey(std::numeric_limits<float>::max()) >> kShift == kPastFinite - 1);
  std::unique_ptr<std::uint64_t[]> count(new std::uint64_t[kBuckets]());
  for (std::size_t i = 0; i < n; ++i) ++count[radix::floatKey(at(i)) >> kShift];
  for (std::size_t b = kFirstFinite; b < kPastFinite; ++b) finite += count[b];
  for (const std::uint64_t r : ranks)
    if (r >= finite) throw std::invalid_argument("a rank lies past the finite values");

  // Each rank's bucket and its rank within that bucket; `slot` numbers the buckets kept.
  constexpr std::uint16_t kNone = 0xFFFF;
  std::unique_ptr<std::uint16_t[]> slot(new std::uint16_t[kBuckets]);
  std::fill(slot.get(), slot.get() + kBuckets, kNone);
  std::vector<std::size_t> bucketOf(ranks.size()), within(ranks.size());
  std::vector<std::size_t> kept;  // bucket of each slot
  for (std::size_t k = 0; k < ranks.size(); ++k) {
    std::uint64_t below = 0;
    std::size_t b = kFirstFinite;
    while (below + count[b] <= ranks[k]) below += count[b++];
    bucketOf[k] = b;
    within[k] = static_cast<std::size_t>(ranks[k] - below);
    if (slot[b] == kNone) {
      if (kept.size() == kNone) throw std::invalid_argument("too many ranks");
      slot[b] = static_cast<std::uint16_t>(kept.size());
      kept.push_back(b);
    }
  }
  std::vector<std::vector<std::uint32_t>> keys(kept.size());
  for (std::size_t s = 0; s < kept.size(); ++s) keys[s].reserve(count[kept[s]]);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t key = radix::floatKey(at(i));
    const std::uint16_t s = slot[key >> kShift];
    if (s != kNone) keys[s].push_back(key);
  }
  for (std::size_t k = 0; k < ranks.size(); ++k) {
    std::vector<std::uint32_t>& bucket = keys[slot[bucketOf[k]]];
    const auto nth = bucket.begin() + static_cast<std::ptrdiff_t>(within[k]);
    std::nth_element(bucket.begin(), nth, bucket.end());
    out[k] = radix::keyFloat(*nth);
  }
  return finite;
}

}  // namespace binforge
