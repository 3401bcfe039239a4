// Training order of a univariate run: finite samples by ascending value, then the non-finite ones.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "armadillo.hpp"

namespace binforge {

namespace detail {

// Maps a finite float to an unsigned key with the same order (-0.0 lands just below +0.0,
// which is allowed: equal values may come in any relative order).
inline std::uint32_t sortableKey(float x) {
  const auto bits = std::bit_cast<std::uint32_t>(x);
  return (bits & 0x80000000u) ? ~bits : (bits | 0x80000000u);
}

// LSD radix sort of (key << 32 | index) records by their key half, one byte per pass.
// Passes in which every record has the same byte are skipped.
inline void radixSortByKey(std::vector<std::uint64_t>& records) {
  std::vector<std::uint64_t> buffer(records.size());
  for (int shift = 32; shift < 64; shift += 8) {
    std::array<std::size_t, 257> count{};
    for (std::uint64_t r : records) ++count[((r >> shift) & 0xFF) + 1];
    bool trivial = false;
    for (std::size_t b = 1; b <= 256; ++b)
      if (count[b] == records.size()) trivial = true;
    if (trivial) continue;
    for (std::size_t b = 0; b < 256; ++b) count[b + 1] += count[b];
    for (std::uint64_t r : records) buffer[count[(r >> shift) & 0xFF]++] = r;
    records.swap(buffer);
  }
}

}  // namespace detail

// Fills `order` with every column index of X: those whose value in row f is finite, sorted
// ascending by value, followed by the non-finite ones in ascending index order. Returns the number
// of finite ones. Precondition: f < X.n_rows.
inline std::size_t buildTrainingOrder(const arma::Mat<float>& X, std::size_t f,
                                      arma::Col<unsigned long>& order) {
  const std::size_t n = X.n_cols;
  order.set_size(n);
  std::size_t nFinite = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (std::isfinite(X.at(f, i))) ++nFinite;

  unsigned long* out = order.memptr();
  std::size_t tail = nFinite;
  if (n <= 0xFFFFFFFFull) {
    std::vector<std::uint64_t> records;
    records.reserve(nFinite);
    for (std::size_t i = 0; i < n; ++i) {
      const float v = X.at(f, i);
      if (std::isfinite(v))
        records.push_back((static_cast<std::uint64_t>(detail::sortableKey(v)) << 32) | i);
      else
        out[tail++] = i;
    }
    detail::radixSortByKey(records);
    for (std::size_t p = 0; p < nFinite; ++p) out[p] = records[p] & 0xFFFFFFFFull;
  } else {
    std::size_t head = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (std::isfinite(X.at(f, i)))
        out[head++] = i;
      else
        out[tail++] = i;
    }
    std::sort(out, out + nFinite,
              [&](unsigned long a, unsigned long b) { return X.at(f, a) < X.at(f, b); });
  }
  return nFinite;
}

}  // namespace binforge

namespace binforge {

// Column p of the result is column order[p] of `y`, for the first N positions.
template <typename T>
arma::Mat<T> gatherColumns(const arma::Mat<T>& y, const arma::Col<unsigned long>& order,
                           std::size_t N) {
  arma::Mat<T> sorted(y.n_rows, N);
  const std::size_t rows = y.n_rows;
  for (std::size_t p = 0; p < N; ++p) {
    const T* src = y.colptr(order[p]);
    T* dst = sorted.colptr(p);
    for (std::size_t r = 0; r < rows; ++r) dst[r] = src[r];
  }
  return sorted;
}

// Entry p is X(f, order[p]), for the first N positions.
inline arma::Row<float> gatherFeature(const arma::Mat<float>& X, std::size_t f,
                                      const arma::Col<unsigned long>& order, std::size_t N) {
  arma::Row<float> sorted(N);
  const float* xs = X.memptr();
  const std::size_t rows = X.n_rows;
  for (std::size_t p = 0; p < N; ++p) sorted[p] = xs[order[p] * rows + f];
  return sorted;
}

// Entry p is the weight of sample order[p]; an empty `weights` means every weight is 1.
inline arma::Row<float> gatherWeights(const arma::Row<float>& weights,
                                      const arma::Col<unsigned long>& order, std::size_t N) {
  arma::Row<float> sorted(N);
  for (std::size_t p = 0; p < N; ++p) {
    if (weights.is_empty()) {
      sorted[p] = 1.0f;
      continue;
    }
    const std::size_t s = order[p];
    if (s >= weights.n_elem)
      throw std::invalid_argument("sample_weights index out of range for training sample order");
    sorted[p] = weights[s];
  }
  return sorted;
}

}  // namespace binforge
