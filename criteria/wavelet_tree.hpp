// Immutable weighted wavelet index over one value list: range medians, sums below a value, mean absolute deviations.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "../core/armadillo.hpp"
#include "../core/radix_sort.hpp"
#include "criterion.hpp"

namespace binforge {

// The k-th smallest element of a range by count (weights ignored).
struct QuantileResult {
  double value = 0.0;
  double sumWyLE = 0.0;  // sum of w*y over the range's elements whose rank <= the element's rank
  int k = 0;
  int count = 0;
};

// Weighted median of a range with the sums the absolute-error splitter needs.
struct MedianStats {
  double median = 0.0;
  double sumWyBelow = 0.0;  // sum of w*y over the range's elements strictly below the median
  double sumWy = 0.0;
  int belowIndex = 0;
  int count = 0;
  double mae = 0.0;
};

// Layout. Every distinct value gets a rank; a node stands for a rank interval [lo, hi] and is
// split at mid = lo + (hi - lo) / 2 (left child [lo, mid]). The tree is stored level by level:
// level d lists the n elements grouped by their depth-d node, nodes in rank order, each group in
// position order, so node [lo, hi] occupies level positions [rankStart[lo], rankStart[hi + 1]).
// A walk reads, at a boundary i of a node, how many of the node's first i elements go left,
// their total weight and their total w*y. Those two sums must be the very doubles a pointer tree
// would keep per node (running sums in position order), since the median walk compares them and
// the splitter compares scores built from them. Instead of storing them at every boundary
// (16 bytes per element and level), a level keeps:
// - one bit per element (goes left), in 64-bit words with the count of set bits before each
//   word, so the count of left-goers before any boundary is two loads and a bit count;
// - at every 16th position, the two running sums of the node that holds it ("marks");
// - with unit weights, the rank of each element less its node's lowest rank (levels 1 ..
//   depth-1), packed in depth - d bits on level d: a weight sum is then a count, exactly;
//   otherwise each element's position (levels 1 .. depth), which gives its weight and rank
//   through two tables by position.
// A node's left-goers are, in the same order, the left child's elements on the next level. So
// the sums at a boundary are the last mark's plus the next level's left-goers since that mark,
// re-added in the same order, value by rank: the same doubles bit for bit, since the elements of
// one rank differ at most in the sign of a zero or a NaN's payload, which add alike. At the last
// level every left child is a single rank. With unit weights about 0.7 bytes per element and
// level plus (depth - d) / 8 for the ranks of level d, so about depth^2 / 16 + 0.7 depth in all
// (38 at 2^20 distinct values); with other weights 5.2 per level (plus 8 per element for the
// two tables); against 24 per level for storing every sum. The build keeps no list of nodes
// (it walks them depth first) and sizes the distinct values exactly.
// A Cursor remembers, per level, the last boundaries a walk read; sweeps whose range ends move
// forward then re-add only the elements passed since the previous query.
class WaveletTreeMAE {
 private:
  struct Slot {
    std::uint32_t s = ~std::uint32_t{0};  // level position where the node starts (none yet)
    std::uint32_t base = 0;               // set bits of the level before s
    std::uint32_t q = 0;                  // level position of the boundary
    std::uint32_t left = 0;
    double w = 0.0, wy = 0.0;
  };

 public:
  // Scratch of a caller that queries ranges in sweeps; one per sweeping range keeps the hits.
  // Results never depend on it, only the time taken.
  class Cursor {
   public:
    Cursor() = default;

   private:
    friend class WaveletTreeMAE;
    const WaveletTreeMAE* tree = nullptr;  // the slots describe this tree's levels only
    std::vector<Slot> slots;               // two per level: the range's start and end boundaries
  };

  WaveletTreeMAE(const arma::Row<float>& arr, const arma::Row<float>& weights) {
    if (weights.n_elem != arr.n_elem)
      throw std::invalid_argument("WaveletTreeMAE: weights length must match arr length");
    // Positions, ranks and counts are 32-bit signed; position n itself must still be addressable.
    if (arr.n_elem >= (arma::uword(1) << 31))
      throw std::invalid_argument("WaveletTreeMAE: at most 2^31 - 1 values are supported");
    n_ = static_cast<int>(arr.n_elem);
    const std::size_t n = arr.n_elem;

    unit_ = std::all_of(weights.begin(), weights.end(), [](float w) { return w == 1.0f; });
    weightedValuePrefix_.assign(n + 1, 0.0);
    if (!unit_) weightPrefix_.assign(n + 1, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
      const double w = weights[i];
      weightedValuePrefix_[i + 1] = w * static_cast<double>(arr[i]) + weightedValuePrefix_[i];
      if (!unit_) weightPrefix_[i + 1] = weightPrefix_[i] + w;
    }
    if (n == 0) return;

    std::vector<std::uint32_t> rank(n);
    assignRanks(arr, rank);
    sigma_ = static_cast<int>(uniqueValues_.size());
    depth_ = 0;
    while ((std::int64_t(1) << depth_) < sigma_) ++depth_;
    buildLevels(arr, weights, rank);
  }

  // Built once and held behind an owning pointer.
  WaveletTreeMAE(const WaveletTreeMAE&) = delete;
  WaveletTreeMAE& operator=(const WaveletTreeMAE&) = delete;

  int size() const noexcept { return n_; }
  int numDistinct() const noexcept { return sigma_; }
  const std::vector<float>& uniqueValues() const noexcept { return uniqueValues_; }

  // Number of distinct values strictly below v.
  int get_compressed_rank(float v) const {
    return static_cast<int>(std::partition_point(uniqueValues_.begin(), uniqueValues_.end(),
                                                 [v](float u) { return u < v; }) -
                            uniqueValues_.begin());
  }

  // Rank of the largest distinct value < x (compared in double), or -1.
  int last_rank_strict_lt(double x) const {
    return static_cast<int>(std::partition_point(uniqueValues_.begin(), uniqueValues_.end(),
                                                 [x](float u) { return double(u) < x; }) -
                            uniqueValues_.begin()) -
           1;
  }

  // Rank of the largest distinct value <= x (compared in double), or -1.
  int last_rank_le(double x) const {
    return static_cast<int>(std::partition_point(uniqueValues_.begin(), uniqueValues_.end(),
                                                 [x](float u) { return double(u) <= x; }) -
                            uniqueValues_.begin()) -
           1;
  }

  bool range_ok(int l, int r) const noexcept { return l >= 0 && l <= r && r < n_; }

  double sumW(int l, int r) const { return range_ok(l, r) ? rangeWeight(l, r) : 0.0; }

  double sum_all(int l, int r) const {
    return range_ok(l, r) ? weightedValuePrefix_[r + 1] - weightedValuePrefix_[l] : 0.0;
  }

  // Sum of w over positions l..r whose rank <= k.
  double sumWLE(int l, int r, int k) const {
    if (!range_ok(l, r) || k < 0) return 0.0;
    if (k >= sigma_ - 1) return sumW(l, r);
    return sumsBelow(l, r, k + 1).w;
  }

  // Sum of w*y over positions l..r whose rank <= k.
  double sumWyLE(int l, int r, int k) const {
    if (!range_ok(l, r) || k < 0) return 0.0;
    if (k >= sigma_ - 1) return sum_all(l, r);
    return sumsBelow(l, r, k + 1).wy;
  }

  // Smallest rank k such that the weight of the range's elements of rank <= k exceeds t
  // strictly, or -1 when there is none. Weights are taken to be non-negative (the cumulative
  // weight then grows with k), which the two early answers rely on.
  int weightedMedianRank(int l, int r, double t) const {
    if (!range_ok(l, r)) return -1;
    const double W = sumW(l, r);
    if (!(t < W)) return -1;  // even the whole range does not pass t (or t is NaN)
    if (t < 0.0) return 0;    // rank 0 passes already
    MedianWalk mw;
    return medianWalk(l, r, W, t, mw, nullptr) ? mw.rank : -1;
  }

  // Weighted mean of |y - m| over positions l..r.
  double mean_abs_error(int l, int r, double m) const {
    if (!range_ok(l, r)) return 0.0;
    const double W = sumW(l, r);
    if (W <= 0.0) return 0.0;
    const int kLT = last_rank_strict_lt(m);
    const int kLE = last_rank_le(m);
    const double wLT = kLT >= 0 ? sumWLE(l, r, kLT) : 0.0;
    const double wyLT = kLT >= 0 ? sumWyLE(l, r, kLT) : 0.0;
    const double wLE = kLE >= 0 ? sumWLE(l, r, kLE) : 0.0;
    const double wyLE = kLE >= 0 ? sumWyLE(l, r, kLE) : 0.0;
    const double WY = sum_all(l, r);
    return ((wLT * m - wyLT) + (WY - wyLE) - (W - wLE) * m) / W;
  }

  // The k-th smallest element (k from 0) of positions l..r by count.
  QuantileResult quantile(int l, int r, int k) const {
    QuantileResult q;
    if (!range_ok(l, r) || k < 0 || k > r - l) return q;
    const int rk = rankByCount(l, r, k + 1);
    if (rk < 0 || rk >= sigma_) return q;
    q.value = uniqueValues_[rk];
    q.sumWyLE = sumWyLE(l, r, rk);
    q.k = k;
    q.count = r - l + 1;
    return q;
  }

  // Value of the k-th smallest element (k from 0) of positions l..r by count, without the sums
  // `quantile` adds; NaN when there is none.
  double valueByCount(int l, int r, int k) const {
    if (!range_ok(l, r) || k < 0 || k > r - l) return std::numeric_limits<double>::quiet_NaN();
    const int rk = rankByCount(l, r, k + 1);
    if (rk < 0 || rk >= sigma_) return std::numeric_limits<double>::quiet_NaN();
    return uniqueValues_[rk];
  }

  double mae_from_quantile(int l, int r, int k) const {
    const QuantileResult q = quantile(l, r, k);
    return q.count == 0 ? 0.0 : mean_abs_error(l, r, q.value);
  }

  // Weighted median of positions l..r: the smallest value whose cumulative weight passes half
  // the range weight strictly; when the weight below it equals half within kMedianTieTolerance,
  // the midpoint with the largest smaller value present in the range (finishMedian). Hot path of
  // the absolute-error splitter: one root-to-leaf walk yields the rank and the weight, w*y sum
  // and count below it; the midpoint case adds a short descent from the last node where the walk
  // left elements behind.
  // mae is derived from those sums as (WY - W*m + 2*(W_below*m - WY_below)) / W, which equals
  // mean_abs_error(l, r, median) exactly in real arithmetic (the elements equal to m contribute
  // W_eq*m - WY_eq = 0). In floating point the two differ by rounding of order
  // 1e-16 * (|WY| + W*|m|) / W, and W_below is summed from the root down where a node-by-node
  // recursion would nest its sum from the leaf up; the weights compared on the way down are
  // bit-for-bit those of a pointer tree. A cursor only makes repeated calls cheaper.
  MedianStats quantileStatsForMedian(int l, int r) const { return medianStats(l, r, nullptr); }
  MedianStats quantileStatsForMedian(int l, int r, Cursor& cursor) const {
    if (cursor.tree != this) {
      cursor.tree = this;
      cursor.slots.assign(2 * static_cast<std::size_t>(depth_), Slot{});
    }
    return medianStats(l, r, cursor.slots.data());
  }

 private:
  static constexpr int kBlockBits = 6;  // words of 64 bits, with a running count per word
  // A restart re-adds the left-goers since the last mark, so marks are denser than the words.
  static constexpr int kMarkBits = 4;
  static constexpr std::uint32_t kMarkMask = (std::uint32_t{1} << kMarkBits) - 1;
  // A cached boundary further back than this is slower to advance than a restart from a mark.
  static constexpr std::uint32_t kMaxAdvance = 96;
  // Below nodes of 2^kLookupBits ranks, the build looks values up by rank.
  static constexpr unsigned kLookupBits = 14;

  struct Level {
    std::unique_ptr<std::uint64_t[]> bits;  // bit q: the level's element q goes left
    std::unique_ptr<std::uint32_t[]> ones;  // set bits of the level before each block
    std::unique_ptr<double[]> wMark;        // per mark: its node's left weight before it
    std::unique_ptr<double[]> wyMark;       // the same for w*y
    // Per element in this level's order, with unit weights (levels 1 .. depth-1): its rank less
    // its node's lowest rank, in depth - d bits (a node of level d spans at most 2^(depth-d)
    // ranks), packed back to back in `packed`. Otherwise (levels 1 .. depth) its position in
    // `ids`, which gives weight and rank through the position tables.
    std::unique_ptr<std::uint64_t[]> packed;
    std::unique_ptr<std::uint32_t[]> ids;
  };

  // Width in bits of level d's node-relative ranks.
  unsigned rankBits(int d) const noexcept { return static_cast<unsigned>(depth_ - d); }

  // Words for n packed entries of `width` bits, with one spare word after the last that reads
  // and writes may touch.
  static std::size_t packedWords(std::size_t n, unsigned width) noexcept {
    return n * width / 64 + 2;
  }

  // Entry k of a packed array: two word loads, since an entry may straddle two words.
  struct PackedReader {
    const std::uint64_t* words;
    unsigned width;
    std::uint64_t mask;
    std::uint32_t operator[](std::uint64_t k) const noexcept {
      const std::uint64_t bit = k * width;
      const unsigned off = static_cast<unsigned>(bit & 63);
      const std::uint64_t* p = words + (bit >> 6);
      // The high part comes in two shifts, so that off = 0 shifts it out instead of by 64.
      return static_cast<std::uint32_t>(((p[0] >> off) | ((p[1] << 1) << (63 - off))) & mask);
    }
  };

  // Or-s v into entry k of a zeroed packed array; both words are written whether or not the
  // entry straddles them (branch-free, at the cost of the spare word).
  static void orPacked(std::uint64_t* words, unsigned width, std::uint64_t k,
                       std::uint64_t v) noexcept {
    const std::uint64_t bit = k * width;
    const unsigned off = static_cast<unsigned>(bit & 63);
    words[bit >> 6] |= v << off;
    words[(bit >> 6) + 1] |= (v >> 1) >> (63 - off);
  }

  // Level d's node-relative ranks (unit weights, 1 <= d < depth).
  PackedReader relativeRanks(int d) const noexcept {
    const unsigned w = rankBits(d);
    return {levels_[d].packed.get(), w, (std::uint64_t{1} << w) - 1};
  }

  // The sums at one boundary of one node.
  struct Prefix {
    std::uint32_t left = 0;  // left-goers among the node's elements before the boundary
    double w = 0.0;          // their total weight
    double wy = 0.0;         // their total w*y
  };

  // A node met by a walk, with the walk's range as node-relative positions [a, b).
  struct Node {
    int level = 0;
    std::uint32_t s = 0;  // rankStart_[lo]
    std::uint32_t a = 0, b = 0;
    int lo = 0, hi = 0;
  };

  struct MedianWalk {
    int rank = -1;
    std::uint32_t countBelow = 0;
    double wBelow = 0.0;
    double wyBelow = 0.0;
    // Left child of the deepest node where the walk turned right past range elements: the
    // largest rank below the median lives there (valid when countBelow > 0).
    Node pred;
  };

  struct Sums {
    double w = 0.0;
    double wy = 0.0;
  };

  // Weight of positions l..r of a valid range: with unit weights the count, which is exactly
  // what a difference of running sums of ones gives.
  double rangeWeight(int l, int r) const {
    return unit_ ? static_cast<double>(r - l + 1) : weightPrefix_[r + 1] - weightPrefix_[l];
  }

  // Bit count without the popcnt instruction, which the portable build may not assume: the
  // library fallback is an out-of-line call, and this sits on the walk's critical path.
  static std::uint32_t countBits(std::uint64_t x) noexcept {
    x -= (x >> 1) & 0x5555555555555555ull;
    x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
    return static_cast<std::uint32_t>((x * 0x0101010101010101ull) >> 56);
  }

  // Set bits of level d before level position q (q <= n).
  std::uint32_t rank1(int d, std::uint32_t q) const noexcept {
    const Level& L = levels_[d];
    const std::uint64_t word = L.bits[q >> kBlockBits];
    const std::uint64_t mask = (std::uint64_t{1} << (q & 63)) - 1;
    return L.ones[q >> kBlockBits] + countBits(word & mask);
  }

  bool goesLeft(int d, std::uint32_t q) const noexcept {
    return (levels_[d].bits[q >> kBlockBits] >> (q & 63)) & 1u;
  }

  // Adds, in order, the left-goers number [from, to) of the node of level d that starts at s
  // (rank lo) to p: they are the next level's elements s + from .. s + to - 1.
  void addLeftGoers(int d, std::uint32_t s, int lo, std::uint32_t from, std::uint32_t to,
                    Prefix& p) const {
    if (from == to) return;
    // A rank's value stands for every element of that rank: they differ at most in the sign of
    // a zero (or a NaN's payload), which adds the same to a running sum.
    const float* u = uniqueValues_.data();
    const bool last = d + 1 == depth_;  // the left child is the single rank lo
    if (unit_) {
      double wy = p.wy;
      if (last) {
        const double v = u[lo];
        for (std::uint32_t k = from; k < to; ++k) wy += v;
      } else {
        // The left child's elements, with ranks relative to its lowest rank, which is lo.
        const float* uLo = u + lo;
        const PackedReader rel = relativeRanks(d + 1);
        for (std::uint32_t k = from; k < to; ++k)
          wy += static_cast<double>(uLo[rel[std::uint64_t{s} + k]]);
      }
      p.wy = wy;
      return;
    }
    const std::uint32_t* id = levels_[d + 1].ids.get() + s;
    const float* w = weightOfPosition_.data();
    const std::uint32_t* r = rankOfPosition_.data();
    double ws = p.w, wy = p.wy;
    for (std::uint32_t k = from; k < to; ++k) {
      const std::uint32_t at = id[k];
      const double wk = w[at];
      ws += wk;
      wy += wk * static_cast<double>(u[last ? lo : static_cast<int>(r[at])]);
    }
    p.w = ws;
    p.wy = wy;
  }

  // The sums at boundary q (level position, s <= q <= e) of the node of level d that occupies
  // [s, e) with rank range starting at lo. `slots` (the two of this level, or null) may hold
  // boundaries of the same node from earlier queries; slots[which] then holds this one. In a
  // sweep most boundaries are exactly where the previous query left them, so that check stays
  // inline and the rest does not.
  Prefix boundary(int d, std::uint32_t s, std::uint32_t e, int lo, std::uint32_t q, Slot* slots,
                  int which) const {
    if (q == s) return Prefix{};
    if (slots && slots[which].s == s && slots[which].q == q)
      return Prefix{slots[which].left, slots[which].w, slots[which].wy};
    return computeBoundary(d, s, e, lo, q, slots, which);
  }

  // Restarts from the last mark inside the node (or the node's start), or from the slot when it
  // holds an earlier boundary of the same node close enough.
  [[gnu::noinline]] Prefix computeBoundary(int d, std::uint32_t s, std::uint32_t e, int lo,
                                           std::uint32_t q, Slot* slots, int which) const {
    std::uint32_t base;
    if (slots && slots[0].s == s)
      base = slots[0].base;
    else if (slots && slots[1].s == s)
      base = slots[1].base;
    else
      base = rank1(d, s);
    const std::uint32_t left = rank1(d, q) - base;
    Prefix p;
    Slot* slot = slots ? slots + which : nullptr;
    if (slot && slot->s == s && slot->q < q && q - slot->q <= kMaxAdvance) {
      p.left = slot->left;
      p.w = slot->w;
      p.wy = slot->wy;
    } else {
      const std::uint32_t g = std::min(q, e - 1) & ~kMarkMask;
      if (g > s) {
        const Level& L = levels_[d];
        p.left = rank1(d, g) - base;
        p.w = unit_ ? static_cast<double>(p.left) : L.wMark[g >> kMarkBits];
        p.wy = L.wyMark[g >> kMarkBits];
      }
    }
    addLeftGoers(d, s, lo, p.left, left, p);
    p.left = left;
    if (unit_) p.w = static_cast<double>(left);
    if (slot) *slot = Slot{s, base, q, p.left, p.w, p.wy};
    return p;
  }

  // Rank of the one element at node-relative position a of the node [lo, hi] of level d that
  // starts at s: stored below the root; at the root (a range of one position) its bits lead
  // down to it.
  int followElement(int d, int lo, int hi, std::uint32_t s, std::uint32_t a) const {
    if (d > 0 && d < depth_) {
      if (unit_) return lo + static_cast<int>(relativeRanks(d)[std::uint64_t{s} + a]);
      return static_cast<int>(rankOfPosition_[levels_[d].ids[s + a]]);
    }
    for (; lo < hi; ++d) {
      const int mid = lo + (hi - lo) / 2;
      const std::uint32_t base = rank1(d, s);
      const std::uint32_t before = rank1(d, s + a) - base;
      if (goesLeft(d, s + a)) {
        a = before;
        hi = mid;
      } else {
        a -= before;
        s = rankStart_[mid + 1];
        lo = mid + 1;
      }
    }
    return lo;
  }

  MedianStats medianStats(int l, int r, Slot* slots) const {
    MedianStats s;
    if (!range_ok(l, r)) return s;  // also covers the empty list (no tree)
    const double W = rangeWeight(l, r);
    if (W <= 0.0) return s;
    const double half = 0.5 * W;
    MedianWalk mw;
    if (!medianWalk(l, r, W, half, mw, slots) || mw.rank >= sigma_) return s;

    // One rank holds every NaN, so at most one of the two values of a midpoint is NaN: their sum
    // comes out the same in either order.
    const double median = finishMedian(uniqueValues_[mw.rank], mw.countBelow > 0, mw.wBelow, half,
                                       [&] { return double(uniqueValues_[predecessorRank(mw)]); });

    const double WY = weightedValuePrefix_[r + 1] - weightedValuePrefix_[l];
    if (std::isfinite(median)) {
      // A finite median lies strictly above every rank below mw.rank and not above mw.rank, so
      // "strictly below the median" is exactly "rank below mw.rank".
      s.sumWyBelow = mw.wyBelow;
      s.mae = (WY - W * median + 2.0 * (mw.wBelow * median - mw.wyBelow)) / W;
    } else {
      // Infinite or NaN values: no shortcut holds, answer by the definitions.
      const int j = last_rank_strict_lt(median) + 1;
      s.sumWyBelow = j > 0 ? sumWyLE(l, r, j - 1) : 0.0;
      s.mae = mean_abs_error(l, r, median);
    }
    s.median = median;
    s.sumWy = WY;
    s.belowIndex = mw.countBelow > 0 ? static_cast<int>(mw.countBelow) - 1 : 0;
    s.count = r - l + 1;
    return s;
  }

  // Radix sort by key (stable, linear) gives the distinct values and every position's rank.
  void assignRanks(const arma::Row<float>& arr, std::vector<std::uint32_t>& rank) {
    const std::size_t n = arr.n_elem;
    // Keys: one class for all NaNs, after +inf, and -0 equal to +0, so that equal keys are
    // exactly the values one rank stands for.
    std::vector<std::uint64_t> records(n), spare(n);
    radix::DigitCounts hist{};
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t k = radix::valueKey(arr[i]);
      records[i] = (std::uint64_t(k) << 32) | i;
      radix::countDigit(hist, k);
    }
    const std::uint64_t* a = radix::sortRecords(records.data(), spare.data(), n, hist);
    // Sized exactly: grown by doubling they would hold up to twice the distinct values.
    std::size_t distinct = n > 0 ? 1 : 0;
    for (std::size_t i = 1; i < n; ++i) distinct += (a[i] >> 32) != (a[i - 1] >> 32);
    uniqueValues_.reserve(distinct);
    rankStart_.reserve(distinct + 1);
    std::uint32_t r = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t pos = static_cast<std::uint32_t>(a[i]);
      if (i == 0 || (a[i] >> 32) != (a[i - 1] >> 32)) {
        if (i > 0) ++r;
        uniqueValues_.push_back(arr[pos]);
        rankStart_.push_back(static_cast<std::uint32_t>(i));
      }
      rank[pos] = r;
    }
    rankStart_.push_back(static_cast<std::uint32_t>(n));
  }

  void buildLevels(const arma::Row<float>& arr, const arma::Row<float>& weights,
                   std::vector<std::uint32_t>& rank) {
    const std::size_t n = arr.n_elem;
    levels_.resize(static_cast<std::size_t>(depth_) + 1);
    if (depth_ == 0) return;  // one distinct value: the root is a leaf

    const std::size_t blocks = (n >> kBlockBits) + 1;  // one more for boundary n
    const std::size_t marks = (n >> kMarkBits) + 1;
    std::unique_ptr<float[]> values, nextValues;  // by level position, where carried
    for (int d = 0; d < depth_; ++d) {
      const bool last = d + 1 == depth_;
      Level& L = levels_[d];
      Level& N = levels_[d + 1];
      // Not value-initialised: every entry is written below.
      L.bits = std::make_unique_for_overwrite<std::uint64_t[]>(blocks);
      L.ones = std::make_unique_for_overwrite<std::uint32_t[]>(blocks);
      L.wyMark = std::make_unique_for_overwrite<double[]>(marks);
      if (unit_) {
        // Level 0 reads the ranks themselves (its one node starts at rank 0).
        // Zeroed: the entries are or-ed in.
        if (!last) N.packed = std::make_unique<std::uint64_t[]>(packedWords(n, rankBits(d + 1)));
        // Values travel with the elements down the levels whose nodes span too many ranks for
        // a lookup by rank to hit the cache; the two arrays are gone before the deeper levels,
        // the largest, are built.
        const bool carryOut = !last && rankBits(d + 1) > kLookupBits;
        if (carryOut) nextValues = std::make_unique_for_overwrite<float[]>(n);
        const float* in = d == 0 ? arr.memptr() : values.get();
        auto split = [&](auto valuesIn, auto valuesOut) {
          constexpr bool kIn = decltype(valuesIn)::value, kOut = decltype(valuesOut)::value;
          if (d == 0)
            splitUnitLevel<true, kIn, kOut>(d, rank.data(), in, nextValues.get(), N.packed.get());
          else
            splitUnitLevel<false, kIn, kOut>(d, relativeRanks(d), in, nextValues.get(),
                                             N.packed.get());
        };
        using Yes = std::true_type;
        using No = std::false_type;
        if (in && carryOut)
          split(Yes{}, Yes{});
        else if (in)
          split(Yes{}, No{});
        else
          split(No{}, No{});
        values = std::move(nextValues);
        if (d == 0) std::vector<std::uint32_t>().swap(rank);  // level 1 holds them now
      } else {
        L.wMark = std::make_unique_for_overwrite<double[]>(marks);
        N.ids = std::make_unique_for_overwrite<std::uint32_t[]>(n);
        if (d == 0)
          splitWeightedLevel<true>(d, arr, weights, rank, N.ids.get());
        else
          splitWeightedLevel<false>(d, arr, weights, rank, N.ids.get());
      }
      std::uint32_t count = 0;
      for (std::size_t b = 0; b < blocks; ++b) {
        L.ones[b] = count;
        count += countBits(L.bits[b]);
      }
    }
    if (!unit_) {
      rankOfPosition_.swap(rank);
      weightOfPosition_.assign(weights.begin(), weights.end());
    }
  }

  // Calls fn(lo, hi) for the nodes of level d in rank order. Above the last level every node
  // spans two ranks or more, so level d holds 2^d nodes, none empty; a stack of d + 1 frames
  // stands in for a list of them, which at the last level would take 8 bytes per distinct value.
  template <typename Fn>
  void forEachNode(int d, Fn&& fn) const {
    struct Frame {
      int lo, hi, level;
    };
    Frame stack[64];
    int top = 0;
    stack[top++] = {0, sigma_ - 1, 0};
    while (top > 0) {
      const Frame f = stack[--top];
      if (f.level == d) {
        fn(f.lo, f.hi);
        continue;
      }
      const int mid = f.lo + (f.hi - f.lo) / 2;
      stack[top++] = {mid + 1, f.hi, f.level + 1};
      stack[top++] = {f.lo, mid, f.level + 1};
    }
  }

  // `keep ? v : +0.0` by a mask on the bits: compilers turn the conditional into a branch, which
  // a coin flip per element mispredicts half the time.
  static double keepIf(bool keep, double v) noexcept {
    return std::bit_cast<double>(std::bit_cast<std::uint64_t>(v) & (std::uint64_t{0} - keep));
  }

  // The next level's position of an element going left or right, the two destinations then
  // advanced: by masks, which compilers keep free of branches, where the side is a coin flip.
  static std::uint32_t nextSlot(bool left, std::uint32_t& leftDst,
                                std::uint32_t& rightDst) noexcept {
    const std::uint32_t right = 0u - static_cast<std::uint32_t>(!left);
    const std::uint32_t dst = leftDst + ((rightDst - leftDst) & right);
    leftDst += left;
    rightDst += !left;
    return dst;
  }

  // The bits of one level come out in position order across its nodes: they are gathered a word
  // at a time in a register rather than or-ed into memory element by element.
  struct BitSink {
    std::uint64_t* bits;
    std::uint64_t word = 0;
    void put(std::uint32_t i, bool left) {
      word |= std::uint64_t{left} << (i & 63);
      if ((i & 63) == 63) {
        bits[i >> kBlockBits] = word;
        word = 0;
      }
    }
    // The partial last word, or when n is a multiple of 64 the spare word for boundary n.
    void finish(std::size_t n) { bits[n >> kBlockBits] = word; }
  };

  // Level d with unit weights: `rel` reads the level's node-relative ranks (at the root, the
  // ranks themselves); the values come from `values` by level position (kValuesIn; at the root,
  // the list) or by rank. Writes the bits, the marks, the values for the next level into
  // `nextValues` (kValuesOut) and, unless `next` is null (the last level), the next level's
  // node-relative ranks.
  template <bool kRoot, bool kValuesIn, bool kValuesOut, typename In>
  void splitUnitLevel(int d, const In& rel, const float* values, float* nextValues,
                      std::uint64_t* next) {
    const unsigned nextBits = d + 1 < depth_ ? rankBits(d + 1) : 0;
    Level& L = levels_[d];
    double* wyMark = L.wyMark.get();
    const float* u = uniqueValues_.data();
    BitSink sink{L.bits.get()};
    forEachNode(d, [&](int lo, int hi) {
      // Leaves only occur on the last level; their elements all count as going left.
      const int mid = lo + (hi - lo) / 2;
      const std::uint32_t half = static_cast<std::uint32_t>(mid - lo);
      const std::uint32_t s = rankStart_[lo], e = rankStart_[hi + 1];
      std::uint32_t leftDst = s, rightDst = rankStart_[mid + 1];
      const float* uLo = u + lo;
      double wy = 0.0;
      for (std::uint32_t i = s; i < e; ++i) {
        if ((i & kMarkMask) == 0) wyMark[i >> kMarkBits] = wy;
        const std::uint32_t r = rel[i];
        // Branch-free: the side is a coin flip per element.
        const bool left = r <= half;
        float f = kValuesIn ? values[i] : uLo[r];
        wy += keepIf(left, static_cast<double>(f));
        sink.put(i, left);
        if (next) {
          // By masks (see nextSlot): as conditionals they were compiled into a branch on the
          // side, mispredicted half the time; the build took 0.16 s at 10^6 values, now 0.11.
          const std::uint32_t right = 0u - static_cast<std::uint32_t>(!left);
          const std::uint32_t dst = nextSlot(left, leftDst, rightDst);
          orPacked(next, nextBits, dst, r - ((half + 1) & right));
          if constexpr (kValuesOut) {
            // Below the root a rank's value stands for its elements (see addLeftGoers); of the
            // values one rank stands for, only NaNs may add differently (their payloads).
            if (kRoot && f != f) f = uLo[r];
            nextValues[dst] = f;
          }
        }
      }
    });
    sink.finish(n_);
  }

  // Level d with weights: elements carry their positions, which give rank and weight.
  template <bool kRoot>
  void splitWeightedLevel(int d, const arma::Row<float>& arr, const arma::Row<float>& weights,
                          const std::vector<std::uint32_t>& rank, std::uint32_t* next) {
    Level& L = levels_[d];
    const std::uint32_t* ids = L.ids.get();
    const float* u = uniqueValues_.data();
    BitSink sink{L.bits.get()};
    forEachNode(d, [&](int lo, int hi) {
      const int mid = lo + (hi - lo) / 2;
      const std::uint32_t s = rankStart_[lo], e = rankStart_[hi + 1];
      std::uint32_t leftDst = s, rightDst = rankStart_[mid + 1];
      double ws = 0.0, wy = 0.0;
      for (std::uint32_t i = s; i < e; ++i) {
        if ((i & kMarkMask) == 0) {
          L.wyMark[i >> kMarkBits] = wy;
          L.wMark[i >> kMarkBits] = ws;
        }
        const std::uint32_t id = kRoot ? i : ids[i];
        const std::uint32_t ri = rank[id];
        const float wi = weights[id], yi = kRoot ? arr[i] : u[ri];
        const bool left = static_cast<int>(ri) <= mid;
        ws += keepIf(left, double(wi));
        wy += keepIf(left, double(wi) * double(yi));
        sink.put(i, left);
        next[nextSlot(left, leftDst, rightDst)] = id;
      }
    });
    sink.finish(arr.n_elem);
  }

  // Sums over positions l..r of the elements whose rank is below q (0 < q < sigma): the left
  // parts of every node where the path to q turns right.
  Sums sumsBelow(int l, int r, int q) const {
    Sums out;
    std::uint32_t a = static_cast<std::uint32_t>(l), b = static_cast<std::uint32_t>(r) + 1;
    std::uint32_t s = 0, e = static_cast<std::uint32_t>(n_);
    int lo = 0, hi = sigma_ - 1;
    for (int d = 0; lo < hi; ++d) {
      const Prefix pa = boundary(d, s, e, lo, s + a, nullptr, 0);
      const Prefix pb = boundary(d, s, e, lo, s + b, nullptr, 0);
      const int mid = lo + (hi - lo) / 2;
      if (q > mid) {
        out.w += pb.w - pa.w;
        out.wy += pb.wy - pa.wy;
        a -= pa.left;
        b -= pb.left;
        s = rankStart_[mid + 1];
        lo = mid + 1;
      } else {
        a = pa.left;
        b = pb.left;
        e = rankStart_[mid + 1];
        hi = mid;
      }
    }
    return out;
  }

  // Rank of the f-th smallest (1-based) element of positions l..r by count, or -1.
  int rankByCount(int l, int r, int f) const {
    std::uint32_t a = static_cast<std::uint32_t>(l), b = static_cast<std::uint32_t>(r) + 1;
    std::uint32_t s = 0;
    int lo = 0, hi = sigma_ - 1;
    for (int d = 0; lo < hi; ++d) {
      if (b - a == 1) return followElement(d, lo, hi, s, a);  // f is 1: the only element left
      const std::uint32_t base = rank1(d, s);
      const std::uint32_t ca = rank1(d, s + a) - base, cb = rank1(d, s + b) - base;
      const int c = static_cast<int>(cb - ca);
      const int mid = lo + (hi - lo) / 2;
      if (f <= c) {
        a = ca;
        b = cb;
        hi = mid;
        if (a == b) return -1;
      } else {
        f -= c;
        a -= ca;
        b -= cb;
        s = rankStart_[mid + 1];
        lo = mid + 1;
        if (a == b || f <= 0) return -1;
      }
    }
    return lo;
  }

  // Descent by weight from the root with the range [l, r] of weight W: go left while the left
  // part's weight exceeds what is still to pass. Once the range keeps a single element in the
  // current node, the walk can only follow that element (its weight exceeds t >= 0, so every
  // further step goes its way and adds nothing below it), so it follows that element's bits
  // without any sums. W, the node's share of the range weight, is tracked only to check that
  // condition, which always holds in exact arithmetic; NaN weights or rounding fall back to the
  // plain walk. `slots` (two per level, or null) caches the boundaries read.
  bool medianWalk(int l, int r, double W, double t, MedianWalk& out, Slot* slots) const {
    std::uint32_t a = static_cast<std::uint32_t>(l), b = static_cast<std::uint32_t>(r) + 1;
    std::uint32_t s = 0, e = static_cast<std::uint32_t>(n_);
    int lo = 0, hi = sigma_ - 1;
    double wB = 0.0, wyB = 0.0;
    std::uint32_t cB = 0;
    for (int d = 0; lo < hi; ++d) {
      if (b - a == 1 && W > t && t >= 0.0) {
        lo = followElement(d, lo, hi, s, a);
        break;
      }
      Slot* level = slots ? slots + 2 * d : nullptr;
      const Prefix pa = boundary(d, s, e, lo, s + a, level, 0);
      const Prefix pb = boundary(d, s, e, lo, s + b, level, 1);
      const double L = pb.w - pa.w;
      const int mid = lo + (hi - lo) / 2;
      if (L > t) {
        W = L;
        a = pa.left;
        b = pb.left;
        e = rankStart_[mid + 1];
        hi = mid;
      } else {
        if (pb.left != pa.left) out.pred = Node{d + 1, s, pa.left, pb.left, lo, mid};
        t -= L;
        W -= L;
        wB += L;
        wyB += pb.wy - pa.wy;
        cB += pb.left - pa.left;
        a -= pa.left;
        b -= pb.left;
        s = rankStart_[mid + 1];
        lo = mid + 1;
      }
      if (a == b) return false;  // the walk ran out of range elements
    }
    out.rank = lo;
    out.countBelow = cB;
    out.wBelow = wB;
    out.wyBelow = wyB;
    return true;
  }

  // Largest rank present in the range below the median: from the node recorded by the median
  // walk keep to the right whenever the range still has elements there.
  int predecessorRank(const MedianWalk& mw) const {
    Node nd = mw.pred;
    for (int d = nd.level; nd.lo < nd.hi; ++d) {
      if (nd.b - nd.a == 1) return followElement(d, nd.lo, nd.hi, nd.s, nd.a);
      const std::uint32_t base = rank1(d, nd.s);
      const std::uint32_t ca = rank1(d, nd.s + nd.a) - base, cb = rank1(d, nd.s + nd.b) - base;
      const int mid = nd.lo + (nd.hi - nd.lo) / 2;
      if (nd.b - nd.a != cb - ca) {
        nd.a -= ca;
        nd.b -= cb;
        nd.s = rankStart_[mid + 1];
        nd.lo = mid + 1;
      } else {
        nd.a = ca;
        nd.b = cb;
        nd.hi = mid;
      }
    }
    return nd.lo;
  }

  int n_ = 0;
  int sigma_ = 0;
  int depth_ = 0;      // levels stored: ceil(log2(sigma)), the number of levels with internal nodes
  bool unit_ = true;   // every weight is exactly 1: weights and weight sums are counts
  std::vector<float> uniqueValues_;
  std::vector<double> weightPrefix_;         // n+1 entries, position order; empty when unit_
  std::vector<double> weightedValuePrefix_;  // n+1 entries, position order
  std::vector<std::uint32_t> rankStart_;     // sigma+1 entries: elements of rank below k
  std::vector<std::uint32_t> rankOfPosition_;  // n entries when some weight is not 1, else empty
  std::vector<float> weightOfPosition_;        // the same
  std::vector<Level> levels_;                // depth_ + 1; the last holds only weights
};

}  // namespace binforge
