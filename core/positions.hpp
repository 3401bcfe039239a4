// What one position of a splitter's sorted feature stands for: the splitters' last template
// parameter. A splitter counts rows, sums weights and moves statistics through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

namespace binforge {

// One training row per position. Its weight is the row's float32 sample weight; its target is
// read by the splitter from the labels or targets it holds in position order.
struct RowPositions {
  using Weight = float;
  static constexpr bool aggregated = false;

  // Rows at positions [b, e], b <= e.
  static std::size_t rows(std::size_t b, std::size_t e) { return e - b + 1; }
};

// One distinct feature value per position, standing for a number of training rows. The
// splitter's weights are those rows' summed weights, in double; this object holds the rows and,
// per output, the sums a node's statistics are made of: the weight of every class, or
// (sum w*y, sum w*y^2). Whole-number weights make every such sum exact, so a node's statistics
// are then those of its rows whatever the order they were added in.
class AggregatedPositions {
 public:
  using Weight = double;
  static constexpr bool aggregated = true;

  // rows[p] >= 1 rows at position p. sums holds `width` entries per output and position,
  // position-major: entry k of output o at position p is sums[(p * nOutputs + o) * width + k].
  AggregatedPositions(const std::vector<std::uint64_t>& rows, std::vector<double> sums,
                      std::size_t nOutputs, std::size_t width)
      : prefixRows(rows.size() + 1, 0), sums(std::move(sums)), nOutputs(nOutputs), width(width) {
    for (std::size_t p = 0; p < rows.size(); ++p) {
      if (rows[p] == 0) throw std::invalid_argument("every position must stand for at least one row");
      prefixRows[p + 1] = prefixRows[p] + rows[p];
    }
    if (this->sums.size() != rows.size() * nOutputs * width)
      throw std::invalid_argument("aggregated sums must hold one entry per position, output and slot");
  }

  // Rows at positions [b, e], b <= e.
  std::size_t rows(std::size_t b, std::size_t e) const { return prefixRows[e + 1] - prefixRows[b]; }
  std::size_t positions() const { return prefixRows.size() - 1; }
  std::size_t outputs() const { return nOutputs; }
  std::size_t slots() const { return width; }
  double sum(std::size_t p, std::size_t o, std::size_t k) const {
    return sums[(p * nOutputs + o) * width + k];
  }

  // Moves position p's sums from one side's statistics to the other's. Output o's statistics
  // hold stats[o].size() <= width entries; later slots are not read.
  template <typename NodeStats>
  void move(NodeStats& from, NodeStats& to, std::size_t p) const {
    const double* s = sums.data() + p * nOutputs * width;
    for (std::size_t o = 0; o < nOutputs; ++o, s += width)
      for (std::size_t k = 0; k < to[o].size(); ++k) {
        to[o][k] += s[k];
        from[o][k] -= s[k];
      }
  }

  // Adds the sums of every position to `stats`, in position order.
  template <typename NodeStats>
  void addAll(NodeStats& stats) const {
    for (std::size_t p = 0; p < positions(); ++p) {
      const double* s = sums.data() + p * nOutputs * width;
      for (std::size_t o = 0; o < nOutputs; ++o, s += width)
        for (std::size_t k = 0; k < stats[o].size(); ++k) stats[o][k] += s[k];
    }
  }

 private:
  std::vector<std::uint64_t> prefixRows;  // [p + 1] = [p] + rows at p
  std::vector<double> sums;
  std::size_t nOutputs;
  std::size_t width;
};

}  // namespace binforge
