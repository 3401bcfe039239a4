// Immutable weighted wavelet index over one value list: range medians, sums below a value, mean absolute deviations.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "../core/armadillo.hpp"
#include "../core/radix_sort.hpp"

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
// split at mid = lo + (hi - lo) / 2 (left child [lo, mid]). Instead of pointer nodes the tree is
// stored level by level: level d lists the n elements grouped by their depth-d node, nodes in
// rank order, each group in position order, so node [lo, hi] starts at element rankStart[lo]
// (the number of elements of rank < lo). Per node of m elements a level holds m + 1 entries
// (how many of the node's first i elements go left, their weight and their sum of w*y, plus the
// rank of element i): the same running sums, in the same order, as a pointer tree would keep per
// node, so the weight compared at every step of the median walk is bit-for-bit what such a tree
// compares. All nodes above the last level are internal, so level d has exactly 2^d nodes and
// node p of level d (p = its path bits) starts at entry rankStart[lo] + p. One entry holds all a
// walk step reads at one boundary, and the nodes of neighbouring ranks sit side by side at the
// deep levels, which keeps a sweep over split points inside the caches. The price is 24 bytes
// per element and level: about 480 MB for a million distinct values.
class WaveletTreeMAE {
 public:
  WaveletTreeMAE(const arma::Row<float>& arr, const arma::Row<float>& weights) {
    if (weights.n_elem != arr.n_elem)
      throw std::invalid_argument("WaveletTreeMAE: weights length must match arr length");
    // Positions, ranks and counts are 32-bit signed; position n itself must still be addressable.
    if (arr.n_elem >= (arma::uword(1) << 31))
      throw std::invalid_argument("WaveletTreeMAE: at most 2^31 - 1 values are supported");
    n_ = static_cast<int>(arr.n_elem);
    const std::size_t n = arr.n_elem;

    weightPrefix_.assign(n + 1, 0.0);
    weightedValuePrefix_.assign(n + 1, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
      const double w = weights[i];
      weightedValuePrefix_[i + 1] = w * static_cast<double>(arr[i]) + weightedValuePrefix_[i];
      weightPrefix_[i + 1] = weightPrefix_[i] + w;
    }
    if (n == 0) return;

    std::vector<std::uint32_t> rank(n);
    assignRanks(arr, rank);
    sigma_ = static_cast<int>(uniqueValues_.size());
    depth_ = 0;
    while ((std::int64_t(1) << depth_) < sigma_) ++depth_;
    buildLevels(arr, weights, rank);
  }

  // Built once and held behind an owning pointer; a moved-from index would have no entries.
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

  double sumW(int l, int r) const {
    return range_ok(l, r) ? weightPrefix_[r + 1] - weightPrefix_[l] : 0.0;
  }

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
    return medianWalk(l, r, W, t, mw) ? mw.rank : -1;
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

  double mae_from_quantile(int l, int r, int k) const {
    const QuantileResult q = quantile(l, r, k);
    return q.count == 0 ? 0.0 : mean_abs_error(l, r, q.value);
  }

  // Weighted median of positions l..r: the smallest value whose cumulative weight passes half
  // the range weight strictly; when the weight below it equals half within 1e-12, the midpoint
  // with the largest smaller value present in the range. Hot path of the absolute-error splitter:
  // one root-to-leaf walk yields the rank and the weight, w*y sum and count below it; the
  // midpoint case adds a short descent from the last node where the walk left elements behind.
  // mae is derived from those sums as (WY - W*m + 2*(W_below*m - WY_below)) / W, which equals
  // mean_abs_error(l, r, median) exactly in real arithmetic (the elements equal to m contribute
  // W_eq*m - WY_eq = 0). In floating point the two differ by rounding of order
  // 1e-16 * (|WY| + W*|m|) / W, and W_below is summed from the root down where a node-by-node
  // recursion would nest its sum from the leaf up; the weights compared on the way down are
  // bit-for-bit those of a pointer tree.
  MedianStats quantileStatsForMedian(int l, int r) const {
    MedianStats s;
    if (!range_ok(l, r)) return s;  // also covers the empty list (no tree)
    const double W = weightPrefix_[r + 1] - weightPrefix_[l];
    if (W <= 0.0) return s;
    const double half = 0.5 * W;
    MedianWalk mw;
    if (!medianWalk(l, r, W, half, mw) || mw.rank >= sigma_) return s;

    double median = uniqueValues_[mw.rank];
    if (mw.countBelow > 0 && std::fabs(mw.wBelow - half) <= 1e-12)
      median = (median + double(uniqueValues_[predecessorRank(mw)])) * 0.5;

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

 private:
  struct Entry {
    std::uint32_t left;  // elements of the node before this position that go left
    std::uint32_t rank;  // rank of the element at this position (unused at a node's end)
    double w;            // total weight of those left-goers
    double wy;           // their total w*y
  };

  // A node met by a walk, with the walk's range as node-relative positions [a, b).
  struct Node {
    int level = 0;
    std::uint32_t p = 0, glo = 0;  // path bits, rankStart_[lo]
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

  // Level d' holds n + 2^d' entries, so level d starts after d*n + 2^d - 1 of them.
  std::size_t levelOffset(int d) const noexcept {
    return static_cast<std::size_t>(d) * static_cast<std::size_t>(n_) + ((std::size_t(1) << d) - 1);
  }
  const Entry* nodeEntries(int d, std::uint32_t glo, std::uint32_t p) const noexcept {
    return entries_.get() + levelOffset(d) + glo + p;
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
                   const std::vector<std::uint32_t>& rank) {
    const std::size_t n = arr.n_elem;
    if (depth_ == 0) return;  // one distinct value: the root is a leaf

    struct Item {
      std::uint32_t rank;
      float w, y;
    };
    std::vector<Item> cur(n), next(n);
    for (std::size_t i = 0; i < n; ++i) cur[i] = {rank[i], weights[i], arr[i]};

    // Not value-initialised: every entry is written below, and zeroing hundreds of MB is costly.
    entries_ = std::make_unique_for_overwrite<Entry[]>(levelOffset(depth_));

    struct Span {
      int lo, hi;
    };
    std::vector<Span> nodes{{0, sigma_ - 1}}, children;
    for (int d = 0; d < depth_; ++d) {
      const bool last = d + 1 == depth_;
      children.clear();
      for (std::size_t p = 0; p < nodes.size(); ++p) {
        const auto [lo, hi] = nodes[p];
        // Leaves only occur on the last level; their elements all count as going left.
        const int mid = lo + (hi - lo) / 2;
        const std::uint32_t s = rankStart_[lo], e = rankStart_[hi + 1];
        std::uint32_t leftDst = s, rightDst = rankStart_[mid + 1];
        Entry* node = entries_.get() + levelOffset(d) + s + p;
        std::uint32_t c = 0;
        double w = 0.0, wy = 0.0;
        for (std::uint32_t i = s; i < e; ++i) {
          const Item it = cur[i];
          node[i - s] = Entry{c, it.rank, w, wy};
          // Branch-free: the side is a coin flip per element.
          const bool left = static_cast<int>(it.rank) <= mid;
          c += left;
          w += left ? double(it.w) : 0.0;
          wy += left ? double(it.w) * double(it.y) : 0.0;
          if (!last) {
            next[left ? leftDst : rightDst] = it;
            leftDst += left;
            rightDst += !left;
          }
        }
        node[e - s] = Entry{c, 0, w, wy};
        if (!last) {
          children.push_back({lo, mid});
          children.push_back({mid + 1, hi});
        }
      }
      nodes.swap(children);
      cur.swap(next);
    }
  }

  // Sums over positions l..r of the elements whose rank is below q (0 < q < sigma): the left
  // parts of every node where the path to q turns right.
  Sums sumsBelow(int l, int r, int q) const {
    Sums s;
    std::uint32_t a = static_cast<std::uint32_t>(l), b = static_cast<std::uint32_t>(r) + 1;
    std::uint32_t p = 0, glo = 0;
    int lo = 0, hi = sigma_ - 1;
    for (int d = 0; lo < hi; ++d) {
      const Entry* E = nodeEntries(d, glo, p);
      const int mid = lo + (hi - lo) / 2;
      if (q > mid) {
        s.w += E[b].w - E[a].w;
        s.wy += E[b].wy - E[a].wy;
        a -= E[a].left;
        b -= E[b].left;
        p = 2 * p + 1;
        glo = rankStart_[mid + 1];
        lo = mid + 1;
      } else {
        a = E[a].left;
        b = E[b].left;
        p = 2 * p;
        hi = mid;
      }
    }
    return s;
  }

  // Rank of the f-th smallest (1-based) element of positions l..r by count, or -1.
  int rankByCount(int l, int r, int f) const {
    std::uint32_t a = static_cast<std::uint32_t>(l), b = static_cast<std::uint32_t>(r) + 1;
    std::uint32_t p = 0, glo = 0;
    int lo = 0, hi = sigma_ - 1;
    for (int d = 0; lo < hi; ++d) {
      const Entry* E = nodeEntries(d, glo, p);
      if (b - a == 1) return static_cast<int>(E[a].rank);  // f is 1: the only element left
      const std::uint32_t ca = E[a].left, cb = E[b].left;
      const int c = static_cast<int>(cb - ca);
      const int mid = lo + (hi - lo) / 2;
      if (f <= c) {
        a = ca;
        b = cb;
        p = 2 * p;
        hi = mid;
        if (a == b) return -1;
      } else {
        f -= c;
        a -= ca;
        b -= cb;
        p = 2 * p + 1;
        glo = rankStart_[mid + 1];
        lo = mid + 1;
        if (a == b || f <= 0) return -1;
      }
    }
    return lo;
  }

  // Descent by weight from the root with the range [l, r] of weight W: go left while the left
  // part's weight exceeds what is still to pass. Once the range keeps a single element in the
  // current node, the walk can only follow that element (its weight exceeds t >= 0, so every
  // further step goes its way and adds nothing below it), so its rank is read off the entry
  // instead: those deep levels are where consecutive calls of a sweep diverge and miss the
  // caches. W, the node's share of the range weight, is tracked only to check that condition,
  // which always holds in exact arithmetic; NaN weights or rounding fall back to the plain walk.
  bool medianWalk(int l, int r, double W, double t, MedianWalk& out) const {
    std::uint32_t a = static_cast<std::uint32_t>(l), b = static_cast<std::uint32_t>(r) + 1;
    std::uint32_t p = 0, glo = 0;
    int lo = 0, hi = sigma_ - 1;
    double wB = 0.0, wyB = 0.0;
    std::uint32_t cB = 0;
    const Entry* level = entries_.get();
    std::size_t levelSize = static_cast<std::size_t>(n_) + 1;  // n + 2^d
    for (int d = 0; lo < hi; ++d, level += levelSize, levelSize = 2 * levelSize - n_) {
      const Entry* E = level + glo + p;
      if (b - a == 1 && W > t && t >= 0.0) {
        lo = static_cast<int>(E[a].rank);
        break;
      }
      const Entry& ea = E[a];
      const Entry& eb = E[b];
      const double L = eb.w - ea.w;
      const int mid = lo + (hi - lo) / 2;
      if (L > t) {
        W = L;
        a = ea.left;
        b = eb.left;
        p = 2 * p;
        hi = mid;
      } else {
        if (eb.left != ea.left) out.pred = Node{d + 1, 2 * p, glo, ea.left, eb.left, lo, mid};
        t -= L;
        W -= L;
        wB += L;
        wyB += eb.wy - ea.wy;
        cB += eb.left - ea.left;
        a -= ea.left;
        b -= eb.left;
        p = 2 * p + 1;
        glo = rankStart_[mid + 1];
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
      const Entry* E = nodeEntries(d, nd.glo, nd.p);
      if (nd.b - nd.a == 1) return static_cast<int>(E[nd.a].rank);
      const std::uint32_t ca = E[nd.a].left, cb = E[nd.b].left;
      const int mid = nd.lo + (nd.hi - nd.lo) / 2;
      if (nd.b - nd.a != cb - ca) {
        nd.a -= ca;
        nd.b -= cb;
        nd.p = 2 * nd.p + 1;
        nd.glo = rankStart_[mid + 1];
        nd.lo = mid + 1;
      } else {
        nd.a = ca;
        nd.b = cb;
        nd.p = 2 * nd.p;
        nd.hi = mid;
      }
    }
    return nd.lo;
  }

  int n_ = 0;
  int sigma_ = 0;
  int depth_ = 0;  // levels stored: ceil(log2(sigma)), the number of levels with internal nodes
  std::vector<float> uniqueValues_;
  std::vector<double> weightPrefix_;         // n+1 entries, position order
  std::vector<double> weightedValuePrefix_;  // n+1 entries, position order
  std::vector<std::uint32_t> rankStart_;     // sigma+1 entries: elements of rank below k
  std::unique_ptr<Entry[]> entries_;         // depth_ levels, level d of n + 2^d entries
};

}  // namespace binforge
