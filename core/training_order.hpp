// Training order of a univariate run: finite samples by ascending value, then the non-finite ones.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "armadillo.hpp"
#include "radix_sort.hpp"
#include "scratch_buffer.hpp"

namespace binforge {

namespace detail {

// The record of sample i with key k: (k << 32 | payload), the payload being i with
// riders[i] << riderShift or-ed in when riders are given.
inline std::uint64_t record(std::uint32_t k, std::size_t i, const std::uint16_t* riders,
                            unsigned riderShift) {
  std::uint64_t payload = i;
  if (riders) payload |= static_cast<std::uint64_t>(riders[i]) << riderShift;
  return (static_cast<std::uint64_t>(k) << 32) | payload;
}

// Packs a (key << 32 | payload) record for every finite value of row f of X at the front of
// `records` and counts its digits; the payload is the sample index, with riders[i] << riderShift
// or-ed in when riders are given (the caller checks that both fit in 32 bits). The indices of the
// other samples go to out[nFinite ...] in ascending order (they pass through the back of
// `records` first). Ties keep ascending index order, as every radix pass is stable. Returns the
// number of finite values.
template <typename Index>
std::size_t collectRecords(const arma::Mat<float>& X, std::size_t f, std::uint64_t* records,
                           Index* out, radix::DigitCounts& hist,
                           const std::uint16_t* riders = nullptr, unsigned riderShift = 0) {
  const std::size_t n = X.n_cols;
  const std::size_t rows = X.n_rows;
  const float* xs = X.memptr() + f;
  std::size_t nFinite = 0, nOther = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const float v = xs[i * rows];
    if (std::isfinite(v)) {
      const std::uint32_t k = radix::floatKey(v);
      records[nFinite++] = record(k, i, riders, riderShift);
      radix::countDigit(hist, k);
    } else {
      records[n - 1 - nOther++] = i;
    }
  }
  for (std::size_t j = 0; j < nOther; ++j) out[nFinite + j] = static_cast<Index>(records[n - 1 - j]);
  return nFinite;
}

// The top-digit-first sort pays where its runs stay small: at most an eighth of the records, or
// few enough to sit in cache whatever their share. Below kTopFirstMin samples the plain sort is
// as fast and the counts are not worth their pass.
inline constexpr std::size_t kTopFirstMin = 4096;
inline constexpr std::size_t kCachedRun = std::size_t{1} << 15;

// Counts the finite values of row f of X per top digit into runs; false (runs then unused) when
// the largest run is too large for the top-digit-first sort to pay.
inline bool countTopDigits(const arma::Mat<float>& X, std::size_t f, radix::TopDigitRuns& runs) {
  const std::size_t n = X.n_cols, rows = X.n_rows;
  if (n < kTopFirstMin) return false;
  const float* xs = X.memptr() + f;
  runs.start.fill(0);
  for (std::size_t i = 0; i < n; ++i) {
    const float v = xs[i * rows];
    if (std::isfinite(v)) ++runs.start[radix::digitOf(radix::floatKey(v), 2)];
  }
  radix::startRuns(runs);
  return runs.largest <= std::max(n / 8, kCachedRun);
}

// collectRecords for the top-digit-first sort: every record goes straight into its top-digit
// run of `records` (whose starts `runs` gives), in index order, and the non-finite indices to
// out[nFinite ...] in ascending order. Returns the number of finite values.
template <typename Index>
std::size_t collectIntoRuns(const arma::Mat<float>& X, std::size_t f, std::uint64_t* records,
                            Index* out, const radix::TopDigitRuns& runs,
                            const std::uint16_t* riders = nullptr, unsigned riderShift = 0) {
  const std::size_t n = X.n_cols, rows = X.n_rows;
  const float* xs = X.memptr() + f;
  const std::size_t nFinite = runs.start.back();
  std::array<std::uint32_t, radix::kDigitValues[2]> next;
  std::copy(runs.start.begin(), runs.start.end() - 1, next.begin());
  std::size_t nOther = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const float v = xs[i * rows];
    if (std::isfinite(v)) {
      const std::uint32_t k = radix::floatKey(v);
      records[next[radix::digitOf(k, 2)]++] = record(k, i, riders, riderShift);
    } else {
      out[nFinite + nOther++] = static_cast<Index>(i);
    }
  }
  return nFinite;
}

}  // namespace detail

// Stable radix sort of the finite values of row f of X (n <= 2^32 - 1 columns): writes to
// `out` the finite sample indices by ascending value, then the non-finite ones in ascending
// index order, and to `values` (when given) the finite values in that order, read back from the
// sort keys bit for bit. `scratch` and `scratch2` hold n records each; `scratch2` may be `out`
// itself when Index is 64 bits wide. Returns the number of finite values.
template <typename Index>
std::size_t radixTrainingOrder(const arma::Mat<float>& X, std::size_t f, Index* out,
                               std::uint64_t* scratch, std::uint64_t* scratch2, float* values) {
  radix::DigitCounts hist{};
  const std::size_t nFinite = detail::collectRecords(X, f, scratch, out, hist);
  const std::uint64_t* sorted = radix::sortRecords(scratch, scratch2, nFinite, hist);
  if (values)
    for (std::size_t p = 0; p < nFinite; ++p)
      values[p] = radix::keyFloat(static_cast<std::uint32_t>(sorted[p] >> 32));
  for (std::size_t p = 0; p < nFinite; ++p) out[p] = static_cast<Index>(sorted[p] & 0xFFFFFFFFull);
  return nFinite;
}

// Fills `order` with every column index of X: those whose value in row f is finite, sorted
// ascending by value, followed by the non-finite ones in ascending index order. Returns the number
// of finite ones. Precondition: f < X.n_rows. When `sortedValues` is given it receives the finite
// values in that order (entry p is X(f, order[p]), bit for bit).
inline std::size_t buildTrainingOrder(const arma::Mat<float>& X, std::size_t f,
                                      arma::Col<unsigned long>& order,
                                      arma::Row<float>* sortedValues = nullptr) {
  const std::size_t n = X.n_cols;
  order.set_size(n);
  unsigned long* out = order.memptr();
  if (n <= 0xFFFFFFFFull) {
    // The order itself serves as the second radix buffer before it receives the indices.
    Scratch<std::uint64_t> buffer = scratchArray<std::uint64_t>(n == 0 ? 1 : n);
    Scratch<float> vals = sortedValues ? scratchArray<float>(n == 0 ? 1 : n) : Scratch<float>();
    const std::size_t nFinite = radixTrainingOrder(X, f, out, buffer.get(), out, vals.get());
    if (sortedValues) {
      sortedValues->set_size(nFinite);
      std::copy(vals.get(), vals.get() + nFinite, sortedValues->memptr());
    }
    return nFinite;
  }
  std::size_t nFinite = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (std::isfinite(X.at(f, i))) ++nFinite;
  std::size_t head = 0, tail = nFinite;
  for (std::size_t i = 0; i < n; ++i) {
    if (std::isfinite(X.at(f, i)))
      out[head++] = i;
    else
      out[tail++] = i;
  }
  std::sort(out, out + nFinite,
            [&](unsigned long a, unsigned long b) { return X.at(f, a) < X.at(f, b); });
  if (sortedValues) {
    sortedValues->set_size(nFinite);
    for (std::size_t p = 0; p < nFinite; ++p) (*sortedValues)[p] = X.at(f, out[p]);
  }
  return nFinite;
}

// 16-bit codes per sample (class labels of a single output) that the sort can carry to position
// order inside its records, instead of a gather through the order afterwards: that gather reads
// the codes at random and costs as much as a radix pass. They ride in the payload bits the
// sample index leaves free, so only when both fit in 32 bits; `codes` then holds the codes in
// position order (finite samples only) and `carried` is set. Otherwise nothing changes.
struct RiderCodes {
  std::vector<std::uint16_t>* codes = nullptr;  // sample order in; position order out if carried
  std::size_t limit = 0;                        // every code is below it
  bool carried = false;
  // When set, the sample-order codes (one per sample) are read from here instead, left as they
  // are for other runs, and `codes` only receives the carried ones.
  const std::uint16_t* source = nullptr;
};

// The training order of a run with the finite values in that order. Sample indices are kept in
// 32 bits when they fit, which halves the order's memory; otherwise in the 64-bit column.
struct TrainingOrder {
  std::size_t nSamples = 0;
  std::size_t nFinite = 0;
  // The 32-bit path's values (first n floats) and indices (next n), in one array of n 64-bit
  // words, which serves the sort as its second buffer before the result lands in it.
  Scratch<std::uint64_t> store;
  const std::uint32_t* index32 = nullptr;  // into `store`, or null on the 64-bit path
  arma::Col<unsigned long> index64;
  arma::Row<float> values;  // on the 32-bit path, a view on `store`

  std::size_t operator[](std::size_t p) const { return index32 ? index32[p] : index64[p]; }

  // Calls f with a pointer to the indices, whichever width they have.
  template <typename F>
  decltype(auto) visit(F&& f) const {
    return index32 ? f(index32) : f(static_cast<const unsigned long*>(index64.memptr()));
  }
};

namespace detail {

// Bits the payload of a record keeps for the sample index among n, and whether codes below
// `limit` fit in the rest.
inline unsigned indexBits(std::size_t n) { return static_cast<unsigned>(std::bit_width(n - 1)); }
inline bool ridersFit(std::size_t n, std::size_t limit) {
  return limit > 0 && n > 0 && indexBits(n) + std::bit_width(limit - 1) <= 32;
}

}  // namespace detail

// The training order of row f of X. `featureRead`, when set, is called as soon as X has been
// read for the last time.
inline TrainingOrder sortTrainingOrder(const arma::Mat<float>& X, std::size_t f,
                                       RiderCodes* riders = nullptr,
                                       const std::function<void()>& featureRead = {}) {
  TrainingOrder t;
  const std::size_t n = X.n_cols;
  t.nSamples = n;
  if (n > 0xFFFFFFFFull) {
    t.nFinite = buildTrainingOrder(X, f, t.index64, &t.values);
    if (featureRead) featureRead();
    return t;
  }
  const std::size_t room = n == 0 ? 1 : n;
  t.store = scratchArray<std::uint64_t>(room);
  float* values = reinterpret_cast<float*>(t.store.get());
  std::uint32_t* index = reinterpret_cast<std::uint32_t*>(t.store.get()) + room;
  t.index32 = index;
  Scratch<std::uint64_t> a = scratchArray<std::uint64_t>(room);

  const bool ride = riders && riders->codes && (riders->source || riders->codes->size() == n) &&
                    detail::ridersFit(n, riders->limit);
  const std::uint16_t* codesIn =
      ride ? (riders->source ? riders->source : riders->codes->data()) : nullptr;
  const unsigned shift = ride ? detail::indexBits(n) : 0;
  radix::DigitCounts hist{};
  // Records in a top-digit run each already when the top digit spreads them (see finishRuns).
  radix::TopDigitRuns runs;
  const bool topFirst = detail::countTopDigits(X, f, runs);
  const std::size_t nFinite =
      topFirst ? detail::collectIntoRuns(X, f, a.get(), index, runs, codesIn, shift)
               : detail::collectRecords(X, f, a.get(), index, hist, codesIn, shift);
  if (featureRead) featureRead();  // the records hold every value from here on
  t.nFinite = nFinite;
  std::uint16_t* carried = nullptr;
  if (ride) {
    // The sample-order codes are read; their room (when they were ours) goes to the
    // position-order ones.
    std::vector<std::uint16_t>().swap(*riders->codes);
    reserveOnHugePages(*riders->codes, nFinite);
    riders->codes->resize(nFinite);
    carried = riders->codes->data();
    riders->carried = true;
  }
  // Without riders the whole payload is the index: the mask keeps it all.
  const std::uint32_t mask =
      ride ? static_cast<std::uint32_t>((std::uint64_t{1} << shift) - 1) : ~std::uint32_t{0};
  // The store held records a moment ago; copying bytes in (rather than assigning through a
  // float or index pointer) starts the values' and indices' lives there, which the compiler's
  // type-based alias rules then respect.
  // Captured by value: through references every store below could alias the pointers, which
  // would then be loaded again for every record.
  auto unpack = [values, index, mask, ride, carried, shift](std::size_t p, std::uint64_t r) {
    const float v = radix::keyFloat(static_cast<std::uint32_t>(r >> 32));
    const auto payload = static_cast<std::uint32_t>(r);
    const std::uint32_t i = payload & mask;
    std::memcpy(values + p, &v, sizeof v);
    std::memcpy(index + p, &i, sizeof i);
    if (ride) carried[p] = static_cast<std::uint16_t>(payload >> shift);
  };
  if (topFirst) {
    Scratch<std::uint64_t> spare = scratchArray<std::uint64_t>(std::max<std::size_t>(runs.largest, 16));
    radix::finishRuns(a.get(), spare.get(), runs, unpack);
  } else {
    radix::sortRecordsThroughSpare(a.get(), t.store.get(), nFinite, hist, unpack);
  }
  // A view on the values, never resized: the splitters read them as a row.
  if (nFinite > 0) t.values = arma::Row<float>(values, nFinite, /*copy_aux_mem=*/false, /*strict=*/true);
  return t;
}

}  // namespace binforge

namespace binforge {

// dst[p] = src[order[p]] for p < N. The reads land at random in an array larger than the
// cache; asking for each one 128 entries ahead keeps more misses in flight than the reorder
// window does alone. 10^7 floats on a 15-core AVX-512 machine: 29 ms 16 ahead, 27 ms 32 ahead,
// 21 ms 64 ahead, 18 ms 128 or 256 ahead. (An older build on an AVX2 machine took 89 ms
// without, 64 ms 32 ahead, and did less well 64 ahead.)
//
// visit(p, dst[p]) is then called for every p in increasing order, 256 positions behind the
// gather: work on the gathered entries waits on no read still in flight, and hides in the
// gather's own waits (10^7 floats, the squared-error root's sums: 19 ms, against 17 + 5 ms for
// the gather and a pass of its own). `visit` is a copy of the caller's, returned at the end, so
// that its state stays in registers rather than in memory the stores to dst might alias.
template <typename T, typename Index, typename Visit>
Visit gatherThrough(T* dst, const T* src, const Index* order, std::size_t N, Visit visit) {
  constexpr std::size_t kAhead = 128, kLag = 256;
  std::size_t p = 0;
  for (; p + kAhead < N; ++p) {
    __builtin_prefetch(src + order[p + kAhead]);
    dst[p] = src[order[p]];
    if (p >= kLag) visit(p - kLag, dst[p - kLag]);
  }
  for (; p < N; ++p) {
    dst[p] = src[order[p]];
    if (p >= kLag) visit(p - kLag, dst[p - kLag]);
  }
  for (std::size_t q = N > kLag ? N - kLag : 0; q < N; ++q) visit(q, dst[q]);
  return visit;
}

// No visit: the compiler drops the calls, and the loop is the plain gather.
template <typename T, typename Index>
void gatherThrough(T* dst, const T* src, const Index* order, std::size_t N) {
  gatherThrough(dst, src, order, N, [](std::size_t, const T&) {});
}

// y's one row gathered through `order` as gatherColumns does, with visit(p, value) called for
// every position p in order while the gather runs (see gatherThrough); `visit` holds the
// visits' outcome after.
template <typename T, typename Index, typename Visit>
arma::Mat<T> gatherRow(const arma::Mat<T>& y, const Index* order, std::size_t N, Visit& visit) {
  if (y.n_rows != 1) throw std::invalid_argument("gatherRow gathers a single row");
  arma::Mat<T> sorted(1, N, arma::fill::none);  // every entry is written below
  adviseHugePages(sorted.memptr(), N * sizeof(T));
  visit = gatherThrough(sorted.memptr(), y.memptr(), order, N, visit);
  return sorted;
}

// Column p of the result is column order[p] of `y`, for the first N positions.
template <typename T, typename Index>
arma::Mat<T> gatherColumns(const arma::Mat<T>& y, const Index* order, std::size_t N) {
  const std::size_t rows = y.n_rows;
  if (rows == 1) {
    auto none = [](std::size_t, const T&) {};
    return gatherRow(y, order, N, none);
  }
  arma::Mat<T> sorted(rows, N, arma::fill::none);  // every entry is written below
  adviseHugePages(sorted.memptr(), sorted.n_elem * sizeof(T));
  if (rows == 0) return sorted;  // no outputs: nothing to gather (and no column to point into)
  for (std::size_t p = 0; p < N; ++p) {
    const T* src = y.colptr(order[p]);
    T* dst = sorted.colptr(p);
    for (std::size_t r = 0; r < rows; ++r) dst[r] = src[r];
  }
  return sorted;
}

template <typename T>
arma::Mat<T> gatherColumns(const arma::Mat<T>& y, const arma::Col<unsigned long>& order,
                           std::size_t N) {
  return gatherColumns(y, order.memptr(), N);
}

// True when the first n weights are the same float, bit for bit.
inline bool uniformWeights(const arma::Row<float>& weights, std::size_t n) {
  if (n == 0 || weights.n_elem < n) return false;
  const float* w = weights.memptr();
  const std::uint32_t first = std::bit_cast<std::uint32_t>(w[0]);
  // Blocks of branch-free comparisons, so that mixed weights are told apart early.
  for (std::size_t start = 0; start < n; start += 4096) {
    const std::size_t stop = std::min(n, start + 4096);
    std::uint32_t differ = 0;
    for (std::size_t i = start; i < stop; ++i) differ |= std::bit_cast<std::uint32_t>(w[i]) ^ first;
    if (differ != 0) return false;
  }
  return true;
}

// Entry p is the weight of sample order[p] (order holds nSamples indices); an empty `weights`
// means every weight is 1. When every sample has a weight and all weights are the same float
// (bit for bit), the result is filled without the random reads; it is the same row either way.
template <typename Index>
arma::Row<float> gatherWeights(const arma::Row<float>& weights, const Index* order,
                               std::size_t nSamples, std::size_t N) {
  arma::Row<float> sorted(N, arma::fill::none);  // every entry is written below
  adviseHugePages(sorted.memptr(), N * sizeof(float));
  float* out = sorted.memptr();
  if (weights.is_empty()) {
    std::fill(out, out + N, 1.0f);
    return sorted;
  }
  if (uniformWeights(weights, nSamples)) {
    std::fill(out, out + N, weights[0]);
    return sorted;
  }
  for (std::size_t p = 0; p < N; ++p) {
    const std::size_t s = order[p];
    if (s >= weights.n_elem)
      throw std::invalid_argument("sample_weights index out of range for training sample order");
    out[p] = weights[s];
  }
  return sorted;
}

// The weights in position order for a run over all nSamples samples, N of them finite: an
// empty row when every weight is 1 (the splitters then read no weights), the caller's own row
// when it already is that row (one weight per sample, all the same, every sample finite),
// otherwise a gathered copy kept in `storage`.
template <typename Index>
const arma::Row<float>& positionWeights(const arma::Row<float>& weights, const Index* order,
                                        std::size_t nSamples, std::size_t N,
                                        arma::Row<float>& storage) {
  if (weights.is_empty() ||
      (weights.n_elem == nSamples && weights[0] == 1.0f && uniformWeights(weights, nSamples))) {
    storage.reset();
    return storage;
  }
  if (N == nSamples && weights.n_elem == nSamples && uniformWeights(weights, nSamples))
    return weights;
  storage = gatherWeights(weights, order, nSamples, N);
  return storage;
}

inline arma::Row<float> gatherWeights(const arma::Row<float>& weights,
                                      const arma::Col<unsigned long>& order, std::size_t N) {
  return gatherWeights(weights, order.memptr(), order.n_elem, N);
}

// Class labels as 16-bit codes, output-major (output o of sample s at [o * n + s]), checking
// every label against its output's class count. Returns false when some output has more than
// 65536 classes (the labels are then not converted).
inline bool compactLabels(const arma::Mat<unsigned long>& y,
                          const std::vector<unsigned long>& nClassesPerOutput,
                          std::vector<std::uint16_t>& out) {
  const std::size_t nOut = y.n_rows, n = y.n_cols;
  for (std::size_t o = 0; o < nOut; ++o)
    if (nClassesPerOutput[o] > 65536) return false;
  reserveOnHugePages(out, nOut * n);
  out.resize(nOut * n);
  const unsigned long* src = y.memptr();
  bool bad = false;
  if (nOut == 1) {
    const unsigned long limit = nClassesPerOutput[0];
    for (std::size_t s = 0; s < n; ++s) {
      bad |= src[s] >= limit;
      out[s] = static_cast<std::uint16_t>(src[s]);
    }
  } else {
    for (std::size_t s = 0; s < n; ++s)
      for (std::size_t o = 0; o < nOut; ++o) {
        const unsigned long k = src[s * nOut + o];
        bad |= k >= nClassesPerOutput[o];
        out[o * n + s] = static_cast<std::uint16_t>(k);
      }
  }
  if (bad) throw std::invalid_argument("class label out of range for numClasses");
  return true;
}

// Gathers 16-bit labels into position order: output o of position p is labels[o * n + order[p]].
template <typename Index>
std::vector<std::uint16_t> gatherCompactLabels(const std::vector<std::uint16_t>& labels,
                                               std::size_t nOut, std::size_t n,
                                               const Index* order, std::size_t N) {
  std::vector<std::uint16_t> sorted;
  reserveOnHugePages(sorted, nOut * N);
  sorted.resize(nOut * N);
  for (std::size_t o = 0; o < nOut; ++o) {
    const std::uint16_t* src = labels.data() + o * n;
    gatherThrough(sorted.data() + o * N, src, order, N);
  }
  return sorted;
}

}  // namespace binforge
