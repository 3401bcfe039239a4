// Running weight sums by position, which give any range's weight in O(1).
#pragma once

#include <cstddef>

#include "scratch_buffer.hpp"

namespace binforge {

// Entry p is the weight of positions [0, p), p = 0..n. Unit weights hold no array: entry p is p
// itself, which is exactly what adding 1.0 p times gives (below 2^53), so both forms give the
// same doubles and a run with unit weights saves 8 bytes per position.
class PrefixWeights {
 public:
  PrefixWeights() = default;

  // n positions of weight 1.
  static PrefixWeights unit(std::size_t n) {
    PrefixWeights p;
    p.n = n;
    return p;
  }

  // The sums of w[0..n), each added to the last in double.
  template <typename W>
  static PrefixWeights of(const W* w, std::size_t n) {
    PrefixWeights p;
    p.n = n;
    p.sums = scratchArray<double>(n + 1);
    p.sums[0] = 0.0;
    for (std::size_t i = 0; i < n; ++i) p.sums[i + 1] = p.sums[i] + static_cast<double>(w[i]);
    return p;
  }

  // Precondition: p <= positions(), and the sums not released.
  double operator[](std::size_t p) const { return sums ? sums[p] : static_cast<double>(p); }
  std::size_t positions() const { return n; }
  // The entries themselves; null for unit weights, whose entry p is p.
  const double* data() const { return sums.get(); }

  // Frees the array; no entry may be read afterwards.
  void release() { sums.reset(); }

 private:
  Scratch<double> sums;  // n + 1 entries; null for unit weights
  std::size_t n = 0;
};

}  // namespace binforge
