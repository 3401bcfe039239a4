// Orders of a node's samples by target value, shared by every absolute-error search of one run.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "../core/armadillo.hpp"
#include "../core/inner_discretizer.hpp"
#include "../core/radix_sort.hpp"

namespace binforge {

// A node's targets must be seen in sorted order once per output. Sorting each node afresh costs
// m log m; instead the whole run's samples are sorted once per output and a large node filters
// that order through a membership table in one pass. Small nodes sort their own few samples.
// Both ways give the order (target, then sample index), so results never depend on the route.
class TargetOrder {
 public:
  explicit TargetOrder(const arma::Mat<float>& y) : y(y) {}

  // Fills `positions` with 0 .. samples.size()-1 ordered by (y(o, samples[p]), samples[p], p).
  // The shared order can only serve lists of distinct samples, so a list that is not strictly
  // ascending is always sorted on its own. Preconditions: o < y.n_rows, every sample < y.n_cols.
  void nodeOrder(std::size_t o, const BinRows& samples, bool strictlyAscending,
                 std::vector<std::size_t>& positions) {
    const std::size_t m = samples.size();
    const std::size_t n = y.n_cols;
    positions.resize(m);
    if (m == 0) return;
    const std::size_t logM = static_cast<std::size_t>(std::bit_width(m));
    if (!strictlyAscending || m * logM < n)
      sortLocally(o, samples, positions);
    else
      filterGlobal(o, samples, positions);
  }

 private:
  void sortLocally(std::size_t o, const BinRows& samples,
                   std::vector<std::size_t>& positions) const {
    const std::size_t m = samples.size();
    const std::size_t nOut = y.n_rows;
    const float* ys = y.memptr();
    struct Keyed {
      std::uint32_t key;
      std::size_t sample;
      std::size_t position;
    };
    std::vector<Keyed> keyed(m);
    for (std::size_t p = 0; p < m; ++p)
      keyed[p] = {radix::valueKey(ys[samples[p] * nOut + o]), samples[p], p};
    std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
      if (a.key != b.key) return a.key < b.key;
      if (a.sample != b.sample) return a.sample < b.sample;
      return a.position < b.position;
    });
    for (std::size_t i = 0; i < m; ++i) positions[i] = keyed[i].position;
  }

  void filterGlobal(std::size_t o, const BinRows& samples,
                    std::vector<std::size_t>& positions) {
    const std::vector<std::size_t>& order = globalOrder(o);
    if (positionPlusOne.size() != y.n_cols) positionPlusOne.assign(y.n_cols, 0);
    const std::size_t m = samples.size();
    for (std::size_t p = 0; p < m; ++p) positionPlusOne[samples[p]] = p + 1;
    std::size_t i = 0;
    for (std::size_t s : order) {
      const std::size_t tag = positionPlusOne[s];
      if (tag != 0) positions[i++] = tag - 1;
    }
    for (std::size_t p = 0; p < m; ++p) positionPlusOne[samples[p]] = 0;  // ready for the next node
  }

  // Every sample of the run, ordered by (y(o, s), s); built on first use.
  const std::vector<std::size_t>& globalOrder(std::size_t o) {
    if (global.size() != y.n_rows) global.assign(y.n_rows, {});
    std::vector<std::size_t>& order = global[o];
    const std::size_t n = y.n_cols;
    if (order.size() == n) return order;
    const std::size_t nOut = y.n_rows;
    const float* ys = y.memptr();
    order.resize(n);
    if (n <= 0xFFFFFFFFull) {
      // A stable radix sort over records that start in index order keeps ties by index.
      std::unique_ptr<std::uint64_t[]> records(new std::uint64_t[n]);
      radix::DigitCounts hist{};
      for (std::size_t s = 0; s < n; ++s) {
        const std::uint32_t k = radix::valueKey(ys[s * nOut + o]);
        records[s] = (static_cast<std::uint64_t>(k) << 32) | s;
        radix::countDigit(hist, k);
      }
      radix::sortRecords(records.get(), nullptr, n, hist,
                         [&](std::size_t p, std::uint64_t r) { order[p] = r & 0xFFFFFFFFull; });
    } else {
      std::vector<std::pair<std::uint32_t, std::size_t>> keyed(n);
      for (std::size_t s = 0; s < n; ++s) keyed[s] = {radix::valueKey(ys[s * nOut + o]), s};
      std::sort(keyed.begin(), keyed.end());
      for (std::size_t i = 0; i < n; ++i) order[i] = keyed[i].second;
    }
    return order;
  }

  const arma::Mat<float>& y;                   // not owned
  std::vector<std::vector<std::size_t>> global;  // per output, lazily
  std::vector<std::size_t> positionPlusOne;      // per sample: 1 + position in the node, else 0
};

}  // namespace binforge
