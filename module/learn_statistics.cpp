// binforge_learn._native.column_statistics: per distinct float32 value of a column, its rows,
// weight and target statistics, by one stable radix sort (core/radix_sort.hpp) and a run-length
// pass over the sorted records. Within a value the rows are met in row order, so every sum is
// added in the order np.bincount adds it and the results equal the NumPy gathering bit for bit.
// Inputs are read in place; the work runs without the GIL.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "../core/radix_sort.hpp"
#include "../core/scratch_buffer.hpp"

namespace py = pybind11;
namespace radix = binforge::radix;

namespace {

// One strided 1-D input, read without the GIL.
template <typename T>
struct Strided {
  const char* base = nullptr;
  py::ssize_t stride = 0;
  T operator[](std::size_t i) const {
    T v;
    std::memcpy(&v, base + static_cast<py::ssize_t>(i) * stride, sizeof(T));
    return v;
  }
};

template <typename T>
Strided<T> strided(const py::array& a, std::size_t n, const char* name) {
  if (a.ndim() != 1 || static_cast<std::size_t>(a.shape(0)) != n)
    throw std::invalid_argument(std::string(name) + " must be 1-D with one entry per value");
  if (!a.dtype().is(py::dtype::of<T>()))
    throw std::invalid_argument(std::string(name) + " has the wrong dtype");
  return {static_cast<const char*>(a.data()), a.strides(0)};
}

struct Inputs {
  std::size_t n = 0;
  bool isDouble = false;
  Strided<float> f32;
  Strided<double> f64;
  std::optional<Strided<double>> w;
  std::vector<Strided<std::int64_t>> codes;
  std::vector<Strided<double>> ys;
  std::int64_t nClasses = 0;
};

constexpr int kFullBits = 23;  // a float32's mantissa bits

// A float32 with its mantissa cut to `bits` bits, toward zero: the key of its bucket.
inline float cutKey(float v, int bits) {
  const std::uint32_t mask = ~((std::uint32_t{1} << (kFullBits - bits)) - 1);
  return std::bit_cast<float>(std::bit_cast<std::uint32_t>(v) & mask);
}

// The largest number of mantissa bits at which two distinct finite float32 values a < b still
// share a bucket (cutKey equal, -0.0 being 0.0), or -1 when they share none: buckets nest, so
// they share one at every count of bits up to that.
inline int sharedBits(float a, float b) {
  const auto ua = std::bit_cast<std::uint32_t>(a), ub = std::bit_cast<std::uint32_t>(b);
  // Of one sign, the cut values are equal when their bits are: the sign, exponent and first
  // `bits` mantissa bits. Across zero, only when both cut to a zero.
  const int agree = (ua ^ ub) >> 31 ? std::min(std::countl_zero(ua & 0x7FFFFFFFu),
                                               std::countl_zero(ub & 0x7FFFFFFFu))
                                    : std::countl_zero(ua ^ ub);
  return std::clamp(agree - (32 - kFullBits), -1, kFullBits - 1);
}

// The kept rows in their order: `records` holds (value key << 32 | payload) records sorted by
// value, stably (rows of one value in row order), then the payloads of the rows of non-finite
// values in row order. The payload is the row number, with riders also the row's class (of a
// single class output) above it, so that counting reads the sorted records alone.
// `shared[b + 1]` counts the neighbouring distinct values whose buckets stay one up to b
// mantissa bits (sharedBits).
struct Sorted {
  binforge::Scratch<std::uint64_t> records;
  std::size_t nFinite = 0, nMissing = 0, nKeys = 0;
  std::array<std::size_t, kFullBits + 1> shared{};
  bool riders = false;
  unsigned rowBits = 32;
  std::size_t row(std::uint64_t r) const {
    return static_cast<std::size_t>(r & ((std::uint64_t{1} << rowBits) - 1));
  }
  std::size_t rider(std::uint64_t r) const {
    return static_cast<std::size_t>((r & 0xFFFFFFFFull) >> rowBits);
  }
};

// One stable radix sort, top digit first (core/radix_sort.hpp).
template <typename T>
Sorted sortKept(const Strided<T>& x, const Inputs& in) {
  const std::optional<Strided<double>>& w = in.w;
  const std::size_t n = in.n;
  auto kept = [&](std::size_t i) { return !w || (*w)[i] > 0.0; };
  radix::TopDigitRuns runs;
  runs.start.fill(0);
  Sorted out;
  const unsigned rowBits = std::max<unsigned>(1, static_cast<unsigned>(std::bit_width(n)));
  if (in.codes.size() == 1 &&
      rowBits + std::bit_width(static_cast<std::uint64_t>(in.nClasses - 1)) <= 32) {
    out.riders = true;
    out.rowBits = rowBits;
  }
  auto payload = [&](std::size_t i) -> std::uint64_t {
    if (!out.riders) return i;
    const std::int64_t c = in.codes[0][i];
    if (c < 0 || c >= in.nClasses)
      throw std::invalid_argument("a class index is outside 0 .. n_classes - 1");
    return i | static_cast<std::uint64_t>(c) << rowBits;
  };
  for (std::size_t i = 0; i < n; ++i) {
    if (!kept(i)) continue;
    const float v = static_cast<float>(x[i]);
    if (std::isfinite(v))
      ++runs.start[radix::digitOf(radix::floatKey(v + 0.0f), 2)];  // -0.0 is the key of 0.0
    else
      ++out.nMissing;
  }
  radix::startRuns(runs);
  out.nFinite = runs.start.back();
  std::uint64_t* records =
      (out.records = binforge::scratchArray<std::uint64_t>(out.nFinite + out.nMissing + 1)).get();
  std::array<std::uint32_t, radix::kDigitValues[2]> next;
  std::copy(runs.start.begin(), runs.start.end() - 1, next.begin());
  std::size_t missing = out.nFinite;
  for (std::size_t i = 0; i < n; ++i) {
    if (!kept(i)) continue;
    const float v = static_cast<float>(x[i]);
    if (std::isfinite(v)) {
      const std::uint32_t k = radix::floatKey(v + 0.0f);
      records[next[radix::digitOf(k, 2)]++] = (static_cast<std::uint64_t>(k) << 32) | payload(i);
    } else {
      records[missing++] = payload(i);
    }
  }
  binforge::Scratch<std::uint64_t> spare =
      binforge::scratchArray<std::uint64_t>(runs.largest ? runs.largest : 1);
  std::uint64_t previous = ~std::uint64_t{0};
  // Every record is placed after finishRuns has read the slot it lands on, so the sorted
  // records go back into the array they came from.
  radix::finishRuns(records, spare.get(), runs, [&](std::size_t p, std::uint64_t r) {
    records[p] = r;
    if ((r >> 32) != previous) {
      if (out.nKeys++)
        ++out.shared[1 + sharedBits(radix::keyFloat(static_cast<std::uint32_t>(previous)),
                                    radix::keyFloat(static_cast<std::uint32_t>(r >> 32)))];
      previous = r >> 32;
    }
  });
  return out;
}

// The number of buckets of the sorted finite keys at `bits` mantissa bits.
std::size_t bucketCount(const Sorted& sorted, int bits) {
  if (sorted.nKeys == 0) return 0;
  std::size_t count = 1;  // and one more for every neighbour split at these bits
  for (int b = -1; b < bits; ++b) count += sorted.shared[static_cast<std::size_t>(b + 1)];
  return count;
}

// The most mantissa bits whose buckets number at most maxKeys, searched as
// ColumnStatistics.within searches them; kFullBits when the keys fit as they are.
int bucketBits(const Sorted& sorted, std::int64_t maxKeys) {
  if (maxKeys < 0 || sorted.nKeys <= static_cast<std::size_t>(maxKeys)) return kFullBits;
  int lo = 0, hi = kFullBits - 1;
  while (lo < hi) {
    const int mid = (lo + hi + 1) / 2;
    if (bucketCount(sorted, mid) <= static_cast<std::size_t>(maxKeys))
      lo = mid;
    else
      hi = mid - 1;
  }
  return lo;
}

// Where the sums go: arrays laid out as the statistics hold them, (outputs, keys, classes) and
// (outputs, keys).
struct Sums {
  std::int64_t* rows;
  double* weight;
  std::int64_t* classRows = nullptr;
  double* classWeight = nullptr;
  double *sumY = nullptr, *sumY2 = nullptr, *minY = nullptr, *maxY = nullptr;
};

// The sums of the kept rows per key: each distinct value's rows added in row order, as
// np.bincount adds them; with fewer bits than kFullBits, each bucket then adds its values'
// sums in ascending order of value, as ColumnStatistics.coarsened does. Returns false for a y
// of -0.0 or NaN, whose extremes depend on the order in which NumPy compares them.
bool addSorted(const Inputs& in, const Sorted& sorted, int bits, std::size_t nKeys,
               const Sums& s) {
  const std::size_t nClasses = static_cast<std::size_t>(in.nClasses);
  const std::size_t nClass = in.codes.size() * nClasses, nY = in.ys.size();
  // One value's sums, in the order of the arrays they flush to.
  std::int64_t rows = 0;
  double weight = 0.0;
  std::vector<std::int64_t> classRows(nClass);
  std::vector<double> classWeight(nClass), sumY(nY), sumY2(nY), minY(nY), maxY(nY);
  const double inf = std::numeric_limits<double>::infinity();
  auto reset = [&] {
    rows = 0;
    weight = 0.0;
    std::fill(classRows.begin(), classRows.end(), 0);
    std::fill(classWeight.begin(), classWeight.end(), 0.0);
    std::fill(sumY.begin(), sumY.end(), 0.0);
    std::fill(sumY2.begin(), sumY2.end(), 0.0);
    std::fill(minY.begin(), minY.end(), inf);
    std::fill(maxY.begin(), maxY.end(), -inf);
  };
  auto flush = [&](std::size_t b) {
    s.rows[b] += rows;
    s.weight[b] += weight;
    for (std::size_t o = 0; o < in.codes.size(); ++o)
      for (std::size_t c = 0; c < nClasses; ++c) {
        const std::size_t at = (o * nKeys + b) * nClasses + c, from = o * nClasses + c;
        s.classRows[at] += classRows[from];
        s.classWeight[at] += classWeight[from];
      }
    for (std::size_t o = 0; o < nY; ++o) {
      const std::size_t at = o * nKeys + b;
      s.sumY[at] += sumY[o];
      s.sumY2[at] += sumY2[o];
      s.minY[at] = s.minY[at] < minY[o] ? s.minY[at] : minY[o];
      s.maxY[at] = s.maxY[at] > maxY[o] ? s.maxY[at] : maxY[o];
    }
  };
  bool regular = true;
  auto add = [&](std::uint64_t r) {
    const std::size_t i = sorted.row(r);
    const double wi = in.w ? (*in.w)[i] : 1.0;
    ++rows;
    weight += wi;
    for (std::size_t o = 0; o < in.codes.size(); ++o) {
      const std::int64_t c = sorted.riders ? static_cast<std::int64_t>(sorted.rider(r))
                                           : in.codes[o][i];
      if (c < 0 || c >= in.nClasses)
        throw std::invalid_argument("a class index is outside 0 .. n_classes - 1");
      ++classRows[o * nClasses + static_cast<std::size_t>(c)];
      classWeight[o * nClasses + static_cast<std::size_t>(c)] += wi;
    }
    for (std::size_t o = 0; o < nY; ++o) {
      const double y = in.ys[o][i];
      const double a = in.w ? wi * y : y;
      sumY[o] += a;
      sumY2[o] += a * y;
      regular &= !(std::isnan(y) || (y == 0.0 && std::signbit(y)));
      minY[o] = minY[o] < y ? minY[o] : y;
      maxY[o] = maxY[o] > y ? maxY[o] : y;
    }
  };
  const std::uint64_t* records = sorted.records.get();
  std::size_t bucket = 0;
  float bucketKey = 0.0f;
  if (!in.w && in.ys.empty()) {
    // Unweighted class counts: every sum is a whole number below 2**53, the same in any
    // order, so rows go straight to their bucket and the weights are the counts.
    auto count = [&](std::size_t b, std::uint64_t r) {
      ++s.rows[b];
      if (sorted.riders) {
        ++s.classRows[b * nClasses + sorted.rider(r)];
        return;
      }
      const std::size_t i = sorted.row(r);
      for (std::size_t o = 0; o < in.codes.size(); ++o) {
        const std::int64_t c = in.codes[o][i];
        if (c < 0 || c >= in.nClasses)
          throw std::invalid_argument("a class index is outside 0 .. n_classes - 1");
        ++s.classRows[(o * nKeys + b) * nClasses + static_cast<std::size_t>(c)];
      }
    };
    std::uint64_t previous = ~std::uint64_t{0};
    for (std::size_t p = 0; p < sorted.nFinite; ++p) {
      const std::uint64_t r = records[p];
      if ((r >> 32) != previous) {
        previous = r >> 32;
        const float cut = cutKey(radix::keyFloat(static_cast<std::uint32_t>(previous)), bits);
        if (p > 0 && !(cut == bucketKey)) ++bucket;
        bucketKey = cut;
      }
      count(bucket, r);
    }
    for (std::size_t p = sorted.nFinite; p < sorted.nFinite + sorted.nMissing; ++p)
      count(nKeys - 1, records[p]);
    for (std::size_t b = 0; b < nKeys; ++b) s.weight[b] = static_cast<double>(s.rows[b]);
    for (std::size_t j = 0; j < in.codes.size() * nKeys * nClasses; ++j)
      s.classWeight[j] = static_cast<double>(s.classRows[j]);
    return true;
  }
  for (std::size_t p = 0; p < sorted.nFinite;) {
    const std::uint64_t key = records[p] >> 32;
    reset();
    std::size_t q = p;
    for (; q < sorted.nFinite && (records[q] >> 32) == key; ++q) add(records[q]);
    const float cut = cutKey(radix::keyFloat(static_cast<std::uint32_t>(key)), bits);
    if (p > 0 && !(cut == bucketKey)) ++bucket;
    bucketKey = cut;
    flush(bucket);
    p = q;
  }
  if (sorted.nMissing) {
    reset();
    for (std::size_t p = sorted.nFinite; p < sorted.nFinite + sorted.nMissing; ++p)
      add(records[p]);
    flush(nKeys - 1);
  }
  return regular;
}

// The bucket keys at `bits` (each bucket's first value, cut), and the NaN key of the missing
// values last; with `values`, each bucket's one value, or NaN where it holds several.
void bucketKeys(const Sorted& sorted, int bits, float* out, float* values) {
  const std::uint64_t* records = sorted.records.get();
  const float nan = std::bit_cast<float>(0x7FC00000u);  // NumPy's NaN
  std::size_t b = 0;
  for (std::size_t p = 0; p < sorted.nFinite; ++p) {
    if (p > 0 && (records[p] >> 32) == (records[p - 1] >> 32)) continue;
    const float v = radix::keyFloat(static_cast<std::uint32_t>(records[p] >> 32));
    const float cut = cutKey(v, bits);
    if (b > 0 && cut == out[b - 1]) {
      if (values) values[b - 1] = nan;
      continue;
    }
    if (values) values[b] = v;
    out[b++] = cut;
  }
  if (sorted.nMissing) {
    out[b] = nan;
    if (values) values[b] = nan;
  }
}

template <typename T>
py::array_t<T> filled(std::vector<py::ssize_t> shape, T value) {
  py::array_t<T> out(shape);
  std::fill(out.mutable_data(), out.mutable_data() + out.size(), value);
  return out;
}

py::dict columnStatistics(const py::array& values, const std::optional<py::array>& weight,
                          const std::optional<std::vector<py::array>>& codes,
                          std::int64_t nClasses,
                          const std::optional<std::vector<py::array>>& targets,
                          bool withInverse, std::optional<std::int64_t> maxKeys) {
  if (values.ndim() != 1) throw std::invalid_argument("values must be 1-D");
  Inputs in;
  in.n = static_cast<std::size_t>(values.shape(0));
  if (in.n >= 0xFFFFFFFFull)
    throw std::invalid_argument("column_statistics takes fewer than 2**32 - 1 values");
  if (values.dtype().is(py::dtype::of<float>())) {
    in.f32 = strided<float>(values, in.n, "values");
  } else if (values.dtype().is(py::dtype::of<double>())) {
    in.isDouble = true;
    in.f64 = strided<double>(values, in.n, "values");
  } else {
    throw std::invalid_argument("values must be float32 or float64");
  }
  if (weight) in.w = strided<double>(*weight, in.n, "weight");
  if (codes && targets) throw std::invalid_argument("give codes or targets, not both");
  if (codes) {
    if (codes->empty() || nClasses < 1)
      throw std::invalid_argument("codes need at least one output and n_classes >= 1");
    for (const auto& c : *codes) in.codes.push_back(strided<std::int64_t>(c, in.n, "codes"));
    in.nClasses = nClasses;
  }
  if (targets) {
    if (targets->empty()) throw std::invalid_argument("targets need at least one output");
    for (const auto& y : *targets) in.ys.push_back(strided<double>(y, in.n, "targets"));
  }
  Sorted sorted;
  {
    py::gil_scoped_release release;
    sorted = in.isDouble ? sortKept(in.f64, in) : sortKept(in.f32, in);
  }
  const int bits = withInverse ? kFullBits : bucketBits(sorted, maxKeys.value_or(-1));
  const auto nKeys = static_cast<py::ssize_t>(bucketCount(sorted, bits) + (sorted.nMissing > 0));
  const auto nOut = static_cast<py::ssize_t>(codes ? in.codes.size() : in.ys.size());
  py::dict out;
  py::array_t<float> keyArray(nKeys);
  if (bits < kFullBits) {
    py::array_t<float> values(nKeys);
    bucketKeys(sorted, bits, keyArray.mutable_data(), values.mutable_data());
    out["bucket_values"] = values;
  } else {
    bucketKeys(sorted, bits, keyArray.mutable_data(), nullptr);
  }
  out["keys"] = keyArray;
  auto rows = filled<std::int64_t>({nKeys}, 0);
  auto weightSums = filled<double>({nKeys}, 0.0);
  Sums s{rows.mutable_data(), weightSums.mutable_data()};
  out["rows"] = rows;
  out["weight"] = weightSums;
  if (codes) {
    auto cr = filled<std::int64_t>({nOut, nKeys, nClasses}, 0);
    auto cw = filled<double>({nOut, nKeys, nClasses}, 0.0);
    s.classRows = cr.mutable_data();
    s.classWeight = cw.mutable_data();
    out["class_weight"] = cw;
    out["class_rows"] = cr;
  }
  if (targets) {
    const double inf = std::numeric_limits<double>::infinity();
    auto sy = filled<double>({nOut, nKeys}, 0.0), sy2 = filled<double>({nOut, nKeys}, 0.0);
    auto lo = filled<double>({nOut, nKeys}, inf), hi = filled<double>({nOut, nKeys}, -inf);
    s.sumY = sy.mutable_data();
    s.sumY2 = sy2.mutable_data();
    s.minY = lo.mutable_data();
    s.maxY = hi.mutable_data();
    out["sum_y"] = sy;
    out["sum_y2"] = sy2;
    out["min_y"] = lo;
    out["max_y"] = hi;
  }
  bool regular;
  {
    py::gil_scoped_release release;
    regular = addSorted(in, sorted, bits, static_cast<std::size_t>(nKeys), s);
  }
  out["irregular"] = !regular;
  out["mantissa_bits"] = bits;
  if (withInverse) {
    py::array_t<std::int64_t> inverse(static_cast<py::ssize_t>(in.n));
    std::int64_t* inv = inverse.mutable_data();
    std::fill(inv, inv + in.n, std::int64_t{-1});
    const std::uint64_t* records = sorted.records.get();
    std::int64_t at = -1;
    for (std::size_t p = 0; p < sorted.nFinite; ++p) {
      at += p == 0 || (records[p] >> 32) != (records[p - 1] >> 32);
      inv[sorted.row(records[p])] = at;
    }
    for (std::size_t p = sorted.nFinite; p < sorted.nFinite + sorted.nMissing; ++p)
      inv[sorted.row(records[p])] = nKeys - 1;
    out["inverse"] = inverse;
  }
  return out;
}

}  // namespace

void registerStatistics(py::module_& m) {
  m.def("column_statistics", &columnStatistics, py::arg("values"),
        py::arg("weight") = py::none(), py::kw_only(), py::arg("codes") = py::none(),
        py::arg("n_classes") = 0, py::arg("targets") = py::none(),
        py::arg("inverse") = false, py::arg("max_keys") = py::none());
}
