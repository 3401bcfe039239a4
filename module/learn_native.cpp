// binforge_learn._native: the companion package's private entry points into the core.
//
// The public classes hold the GIL through Train and transform, so columns fitted on threads run
// one at a time. These functions copy every input they read into memory of their own while the
// GIL is held, then release it around pure C++ work on those copies only: no other thread can
// change an input mid-call, and columns on several threads run in parallel (the column test's
// single passes, in column_passes.cpp, read in place and keep the GIL). Training reuses the
// public classes' criterion parsing, input conversion and output conversion, so a column's
// results are bit for bit those of the public class.
//
// Every training entry point ends in the same shape (sample lists, leaf weights, predictions),
// built by trainedOutputs: lists of rows from a column, lists of positions from a column's
// statistics per distinct value.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "../core/bin_router.hpp"
#include "../core/positions.hpp"
#include "convert_input.hpp"
#include "convert_output.hpp"
#include "column_passes.hpp"
#include "wrappers.hpp"

namespace py = pybind11;
using namespace binforge;
using py_input::ForcedArray;

namespace {

// A 1-D array copied into a vector of our own.
template <typename Vec = void, typename T>
auto ownedVector(const ForcedArray<T>& a, const char* what) {
  if (a.ndim() != 1) throw std::invalid_argument(std::string(what) + " must be a 1D numpy array");
  using Out = std::conditional_t<std::is_void_v<Vec>, std::vector<T>, Vec>;
  const auto n = static_cast<std::size_t>(a.shape(0));
  const bool aligned = reinterpret_cast<std::uintptr_t>(a.data()) % alignof(T) == 0;
  if (n == 0 || !aligned || a.strides(0) != static_cast<py::ssize_t>(sizeof(T)))
    return py_input::copyVector<Out>(a);
  Out out = py_input::uninitialisedVector<Out>(n);
  std::memcpy(&out[0], a.data(), n * sizeof(T));
  return out;
}

// convertY borrows the memory of an aligned C-contiguous y; training without the GIL needs a
// copy that no Python code can reach.
template <typename T, typename Src>
arma::Mat<T> ownedTargets(const ForcedArray<Src>& y, std::size_t nSamples) {
  const arma::Mat<T> maybeBorrowed = py_input::convertY<T>(y, nSamples);
  // A fresh matrix of the same shape, written whole by the copy: on huge pages when large.
  arma::Mat<T> owned(maybeBorrowed.n_rows, maybeBorrowed.n_cols, arma::fill::none);
  adviseHugePages(owned.memptr(), owned.n_elem * sizeof(T));
  owned = maybeBorrowed;  // same shape: copies into the storage just made
  return owned;
}

static_assert(sizeof(std::size_t) == sizeof(std::uint64_t), "bins are handed over as uint64");

// The bins as uint64 arrays that take over the vectors' memory (the run's largest output, one
// index per training row) instead of copying it; the vectors are left empty.
py::list handedOverSampleLists(std::vector<BinRows>& bins) {
  py::list out;
  for (auto& bin : bins) {
    if (bin.empty()) {
      out.append(py::array_t<std::uint64_t>(0));
      continue;
    }
    auto owned = std::make_unique<BinRows>(std::move(bin));
    const auto size = static_cast<py::ssize_t>(owned->size());
    const auto* data = reinterpret_cast<const std::uint64_t*>(owned->data());
    py::capsule base(owned.get(), [](void* p) { delete static_cast<BinRows*>(p); });
    owned.release();  // the capsule frees it now
    out.append(py::array_t<std::uint64_t>(size, data, base));
  }
  return out;
}

// The trained discretizer's outputs, in the public classes' types; its bins are handed over.
template <typename PredictionOut, typename W>
py::tuple trainedOutputs(W& w) {
  return w.visit([](auto& d) {
    return py::make_tuple(handedOverSampleLists(d.getInSampleDiscretizations()),
                          py_output::floats(d.getLeafNodeWeights()),
                          py_output::predictions<PredictionOut>(d.getBinPredictions()));
  });
}

// A training target copied once for the runs of many columns: class labels or real values,
// and the weights (empty for unit weights). It is owned here and never changed after it is
// made, so runs on several threads may read it at once without the GIL.
struct SharedTarget {
  bool classification = false;
  std::size_t samples = 0;
  std::size_t outputs = 0;
  // Class labels: compacted once for every run (see TrainCompact) when every output's labels
  // fit in 16 bits, labelLimits[o] one more than output o's largest label; otherwise labels
  // holds them (outputs x samples).
  std::vector<std::uint16_t> compact;
  std::vector<unsigned long> labelLimits;
  arma::Mat<unsigned long> labels;
  arma::Mat<float> values;  // outputs x samples, regression
  arma::Row<float> weights;
};

SharedTarget makeSharedTarget(const py::array& y, bool classification,
                              const py::object& sampleWeight) {
  SharedTarget t;
  t.classification = classification;
  t.samples = static_cast<std::size_t>(y.ndim() > 0 ? y.shape(0) : 0);
  if (classification) {
    // Read in place (the GIL is held): only the compact labels, or else a full copy, are kept.
    const ForcedArray<std::uint64_t> given = py::cast<ForcedArray<std::uint64_t>>(y);
    const arma::Mat<unsigned long> view = py_input::convertY<unsigned long>(given, t.samples);
    t.outputs = view.n_rows;
    std::vector<unsigned long> largest(view.n_rows, 0);
    for (std::size_t s = 0; s < view.n_cols; ++s)
      for (std::size_t o = 0; o < view.n_rows; ++o) largest[o] = std::max(largest[o], view.at(o, s));
    const bool fits = !view.is_empty() &&
                      std::all_of(largest.begin(), largest.end(), [](unsigned long k) { return k < 65536; });
    if (fits) {
      std::vector<unsigned long> limits(largest.size());
      for (std::size_t o = 0; o < largest.size(); ++o) limits[o] = largest[o] + 1;
      if (compactLabels(view, limits, t.compact)) t.labelLimits = std::move(limits);
    }
    // Labels past 16 bits (or no labels at all) leave every run its own check and copy.
    if (t.labelLimits.empty()) t.labels = ownedTargets<unsigned long>(given, t.samples);
  } else {
    t.values = ownedTargets<float>(py::cast<ForcedArray<float>>(y), t.samples);
  }
  t.weights = py_input::convertWeights(sampleWeight, t.samples);
  return t;
}

// Every bin's class weights (the missing-value bin last), shape (bins, outputs, classes),
// outputs with fewer classes padded with 0.
template <typename D>
py::array_t<double> leafClassWeights(const D& d) {
  const auto& stats = d.getLeafNodeStats();
  std::size_t nOut = 0, width = 0;
  for (const auto& bin : stats) {
    nOut = std::max(nOut, bin.size());
    for (const auto& o : bin) width = std::max(width, o.size());
  }
  py::array_t<double> out({static_cast<py::ssize_t>(stats.size()), static_cast<py::ssize_t>(nOut),
                           static_cast<py::ssize_t>(width)});
  double* data = out.mutable_data();
  std::fill(data, data + stats.size() * nOut * width, 0.0);
  for (std::size_t b = 0; b < stats.size(); ++b)
    for (std::size_t o = 0; o < stats[b].size(); ++o)
      std::copy(stats[b][o].begin(), stats[b][o].end(), data + (b * nOut + o) * width);
  return out;
}

// Runs train(d) on the discretizer w holds, letting go of the GIL as soon as the run has read
// its feature (see onFeatureRead), or from the start where the feature is `owned` (a copy no
// other code can reach); the GIL is held again when train returns or throws.
template <typename W, typename F>
void trainReleasingGil(W& w, bool owned, F&& train) {
  std::optional<py::gil_scoped_release> released;
  if (owned) released.emplace();
  w.visit([&](auto& d) {
    if (!owned) d.onFeatureRead([&released] { released.emplace(); });
    train(d);
    d.onFeatureRead(nullptr);  // it refers to `released`, which ends here
  });
}

// One numeric column: x of shape (n,), and y as the public Train takes it, or a SharedTarget
// (then with no sample_weight of its own). Classification when numClasses is given (an int or
// one count per output), regression otherwise; with withClassWeights (class targets only), the
// bins' class weights come too. With `owned`, the caller declares x a copy that no other code
// can reach, and the whole run goes without the GIL; the first pass of a column threads train
// at once is otherwise the longest part of the run that holds it.
py::tuple trainUnivariate(const ForcedArray<float>& x, const py::object& y,
                          const py::object& numClasses, const std::string& criterion,
                          unsigned long minLeafSize, double minGainSplit, unsigned long maxDepth,
                          unsigned long maxLeafNodes, const py::object& sampleWeight,
                          bool withClassWeights, bool owned) {
  if (x.ndim() != 1) throw std::invalid_argument("x must be a 1D numpy array");
  // x in place, as row 0 of a matrix whose column stride is x's (a column of a row-major table
  // is row j of its transpose); the sort's first pass reads it with the GIL held, and the GIL
  // goes once the values sit in the sort's records (see onFeatureRead), so no other thread can
  // change x while it is read. The matrix claims the stride's other rows but only row 0 is
  // read. Unaligned or negative strides get a copy of their own instead.
  const auto n = static_cast<std::size_t>(x.shape(0));
  const py::ssize_t stride = x.strides(0);
  const bool inPlace = n > 0 && reinterpret_cast<std::uintptr_t>(x.data()) % alignof(float) == 0 &&
                       stride > 0 && stride % static_cast<py::ssize_t>(sizeof(float)) == 0;
  const arma::Mat<float> samples =
      inPlace ? arma::Mat<float>(const_cast<float*>(x.data()),
                                 static_cast<arma::uword>(stride / sizeof(float)), n,
                                 /*copy_aux_mem=*/false, /*strict=*/true)
              : arma::Mat<float>(ownedVector<arma::Row<float>>(x, "x"));  // 1 x n, as X.T
  arma::Col<unsigned long long> features(1, arma::fill::zeros);
  const bool classification = !numClasses.is_none();
  // `keep` holds this call's own copy; a shared target is held alive by `y` for the call.
  SharedTarget keep;
  const SharedTarget* target = nullptr;
  if (py::isinstance<SharedTarget>(y)) {
    target = &py::cast<const SharedTarget&>(y);
    if (!sampleWeight.is_none())
      throw std::invalid_argument("a shared target carries its own weights: give no sample_weight");
    if (target->classification != classification)
      throw std::invalid_argument(classification
                                      ? "n_classes is given, but the shared target holds real values"
                                      : "the shared target holds class labels: give n_classes");
  } else {
    keep = makeSharedTarget(py::cast<py::array>(y), classification, sampleWeight);
    target = &keep;
  }
  if (target->samples != samples.n_cols)
    throw std::invalid_argument("y length must match X.shape[0]");
  if (!target->weights.is_empty() && target->weights.n_elem != samples.n_cols)
    throw std::invalid_argument("sample_weights length must match X.shape[0]");
  if (classification) {
    UnivariateClassificationDiscretizerPy w(criterion);
    const std::vector<unsigned long> classes =
        py_input::convertNumClasses(numClasses, target->outputs, samples.n_cols);
    trainReleasingGil(w, owned, [&](auto& d) {
      if (target->labelLimits.empty())
        d.Train(samples, features, target->labels, classes, minLeafSize, minGainSplit, maxDepth,
                maxLeafNodes, target->weights);
      else
        d.TrainCompact(samples, features, target->outputs, classes, target->compact,
                       target->labelLimits, minLeafSize, minGainSplit, maxDepth, maxLeafNodes,
                       target->weights);
    });
    py::tuple out = trainedOutputs<std::uint64_t>(w);
    if (!withClassWeights) return out;
    return py::make_tuple(out[0], out[1], out[2],
                          w.visit([](const auto& d) { return leafClassWeights(d); }));
  }
  if (withClassWeights) throw std::invalid_argument("with_class_weights is for class targets");
  UnivariateRegressionDiscretizerPy w(criterion);
  trainReleasingGil(w, owned, [&](auto& d) {
    d.Train(samples, features, target->values, minLeafSize, minGainSplit, maxDepth,
            maxLeafNodes, target->weights);
  });
  return trainedOutputs<float>(w);
}

// An array of per-output statistics with the outputs first: one output's array, of one dimension
// less, gets a leading axis of 1. The second axis must run over the n values.
ForcedArray<double> withOutputs(const py::object& a, py::ssize_t ndim, py::ssize_t n,
                                const char* what, const char* shapes) {
  ForcedArray<double> arr = py::cast<ForcedArray<double>>(a);
  if (arr.ndim() == ndim - 1) {
    std::vector<py::ssize_t> shape{1};
    for (py::ssize_t d = 0; d < arr.ndim(); ++d) shape.push_back(arr.shape(d));
    arr = py::cast<ForcedArray<double>>(arr.reshape(shape));
  }
  if (arr.ndim() != ndim || arr.shape(1) != n)
    throw std::invalid_argument(std::string(what) + " must be of shape " + shapes);
  return arr;
}

// The sums at(o, p, k) of `width` slots per output and position, in the layout
// AggregatedPositions takes.
template <typename At>
std::vector<double> positionMajorSums(std::size_t nOutputs, std::size_t N, std::size_t width,
                                      At&& at) {
  std::vector<double> sums(N * nOutputs * width);
  for (std::size_t p = 0; p < N; ++p)
    for (std::size_t o = 0; o < nOutputs; ++o)
      for (std::size_t k = 0; k < width; ++k) sums[(p * nOutputs + o) * width + k] = at(o, p, k);
  return sums;
}

// One numeric column given by its statistics per distinct value: `values` finite and strictly
// ascending (missing values are the caller's), `rows` the rows of each, `weight` their summed
// weight (None: the rows, as for unit weights). Classification when numClasses is given, from
// classWeight of shape (n_values, n_classes) or (n_outputs, n_values, n_classes); squared error
// otherwise, from sumY and sumY2 of shape (n_values,) or (n_outputs, n_values). Absolute error
// trains from distinct (value, target) pairs instead: `values` ascending with repeats, and
// `targets` of shape (n_values,) or (n_outputs, n_values) the pairs' targets. Bins hold
// positions into `values`; the last, the missing-value bin, is empty.
py::tuple trainUnivariateAggregated(const ForcedArray<float>& values,
                                    const ForcedArray<std::int64_t>& rows,
                                    const py::object& numClasses, const std::string& criterion,
                                    unsigned long minLeafSize, double minGainSplit,
                                    unsigned long maxDepth, unsigned long maxLeafNodes,
                                    const py::object& weight, const py::object& classWeight,
                                    const py::object& sumY, const py::object& sumY2,
                                    const py::object& targets) {
  const arma::Row<float> v = ownedVector<arma::Row<float>>(values, "values");
  const std::size_t N = v.n_elem;
  if (N == 0) throw std::invalid_argument("values must hold at least one value");
  const std::vector<std::int64_t> counts = ownedVector(rows, "rows");
  if (counts.size() != N) throw std::invalid_argument("rows must hold one count per value");
  std::vector<std::uint64_t> rowCounts(N);
  arma::Row<double> weights(N);
  for (std::size_t p = 0; p < N; ++p) {
    if (counts[p] < 1) throw std::invalid_argument("rows must be at least 1");
    rowCounts[p] = static_cast<std::uint64_t>(counts[p]);
    weights[p] = static_cast<double>(counts[p]);
  }
  if (!weight.is_none()) {
    weights = ownedVector<arma::Row<double>>(py::cast<ForcedArray<double>>(weight), "weight");
    if (weights.n_elem != N) throw std::invalid_argument("weight must hold one weight per value");
  }

  if (!numClasses.is_none()) {
    if (classWeight.is_none() || !sumY.is_none() || !sumY2.is_none())
      throw std::invalid_argument("class targets take class_weight, and neither sum_y nor sum_y2");
    UnivariateClassificationDiscretizerPy w(criterion);
    const ForcedArray<double> cw =
        withOutputs(classWeight, 3, static_cast<py::ssize_t>(N), "class_weight",
                    "(n_values, n_classes) or (n_outputs, n_values, n_classes)");
    const auto nOut = static_cast<std::size_t>(cw.shape(0));
    const auto width = static_cast<std::size_t>(cw.shape(2));
    const std::vector<unsigned long> classes = py_input::convertNumClasses(numClasses, nOut, N);
    const auto c = cw.unchecked<3>();
    AggregatedPositions positions(
        rowCounts,
        positionMajorSums(nOut, N, width,
                          [&](std::size_t o, std::size_t p, std::size_t k) { return c(o, p, k); }),
        nOut, width);
    {
      py::gil_scoped_release released;
      w.visit([&](auto& d) {
        d.TrainAggregated(v, weights, std::move(positions), classes, minLeafSize, minGainSplit,
                          maxDepth, maxLeafNodes);
      });
    }
    return trainedOutputs<std::uint64_t>(w);
  }
  if (criterion == "absolute_error") {
    UnivariateRegressionDiscretizerPy w(criterion);
    if (targets.is_none() || !classWeight.is_none() || !sumY.is_none() || !sumY2.is_none())
      throw std::invalid_argument(
          "absolute_error takes the targets of (value, target) pairs, and no sums");
    ForcedArray<float> t = py::cast<ForcedArray<float>>(targets);
    if (t.ndim() == 1) t = py::cast<ForcedArray<float>>(t.reshape({py::ssize_t{1}, t.shape(0)}));
    if (t.ndim() != 2 || t.shape(1) != static_cast<py::ssize_t>(N))
      throw std::invalid_argument("targets must be of shape (n_values,) or (n_outputs, n_values)");
    const auto nOut = static_cast<std::size_t>(t.shape(0));
    const auto at = t.unchecked<2>();
    arma::Mat<float> sortedTargets(nOut, N);  // outputs x pairs, as the splitter reads them
    for (std::size_t p = 0; p < N; ++p)
      for (std::size_t o = 0; o < nOut; ++o)
        sortedTargets.at(o, p) = at(static_cast<py::ssize_t>(o), static_cast<py::ssize_t>(p));
    const arma::Row<float> indexWeights = arma::conv_to<arma::Row<float>>::from(weights);
    AggregatedPositions positions(rowCounts, {}, nOut, 0);
    {
      py::gil_scoped_release released;
      w.visit([&](auto& d) {
        d.TrainAggregatedPairs(v, weights, indexWeights, sortedTargets, std::move(positions),
                               minLeafSize, minGainSplit, maxDepth, maxLeafNodes);
      });
    }
    return trainedOutputs<float>(w);
  }
  if (!classWeight.is_none() || sumY.is_none() || sumY2.is_none() || !targets.is_none())
    throw std::invalid_argument("real targets take sum_y and sum_y2, and no class_weight");
  UnivariateRegressionDiscretizerPy w(criterion);
  const char* shapes = "(n_values,) or (n_outputs, n_values)";
  const ForcedArray<double> sy = withOutputs(sumY, 2, static_cast<py::ssize_t>(N), "sum_y", shapes);
  const ForcedArray<double> sy2 =
      withOutputs(sumY2, 2, static_cast<py::ssize_t>(N), "sum_y2", shapes);
  if (sy.shape(0) != sy2.shape(0))
    throw std::invalid_argument("sum_y and sum_y2 must be of the same shape");
  const auto nOut = static_cast<std::size_t>(sy.shape(0));
  const auto a = sy.unchecked<2>(), b = sy2.unchecked<2>();
  AggregatedPositions positions(
      rowCounts,
      positionMajorSums(nOut, N, 2,
                        [&](std::size_t o, std::size_t p, std::size_t k) {
                          return k == 0 ? a(o, p) : b(o, p);
                        }),
      nOut, 2);
  {
    py::gil_scoped_release released;
    w.visit([&](auto& d) {
      d.TrainAggregated(v, weights, std::move(positions), minLeafSize, minGainSplit, maxDepth,
                        maxLeafNodes);
    });
  }
  return trainedOutputs<float>(w);
}

// Bin of every value: intervals by `upper` (see routeToBins), NaN and +-inf to missingBin, and
// the values of specialValues to the matching entry of specialBins, ahead of their interval.
py::array_t<std::int64_t> route(const ForcedArray<float>& values, const ForcedArray<float>& upper,
                                std::int64_t missingBin, const ForcedArray<float>& specialValues,
                                const ForcedArray<std::int64_t>& specialBins) {
  const std::vector<float> v = ownedVector(values, "values");
  const std::vector<float> bounds = py_input::routingBounds(upper);
  const std::vector<float> specials = ownedVector(specialValues, "special_values");
  const std::vector<std::int64_t> specialOut = ownedVector(specialBins, "special_bins");
  if (specials.size() != specialOut.size())
    throw std::invalid_argument("special_values and special_bins differ in length");
  // A new array no other code can see yet: it is written without the GIL. Bins are small and
  // non-negative, so the router's unsigned codes are the same int64 values.
  py::array_t<std::int64_t> out(static_cast<py::ssize_t>(v.size()));
  std::int64_t* data = out.mutable_data();
  {
    py::gil_scoped_release released;
    routeToBins(v, bounds, std::span<std::uint64_t>(reinterpret_cast<std::uint64_t*>(data),
                                                    v.size()),
                static_cast<std::uint64_t>(missingBin));
    if (!specials.empty()) {
      for (std::size_t i = 0; i < v.size(); ++i)
        for (std::size_t s = 0; s < specials.size(); ++s)
          if (v[i] == specials[s]) data[i] = specialOut[s];
    }
  }
  return out;
}

// One column of encodeNumeric, in memory of our own.
struct EncodedColumn {
  std::size_t column;
  std::vector<float> bounds;
  std::uint64_t missingBin;
  std::vector<float> specials;
  std::vector<std::uint64_t> specialBins;
  std::vector<double> table;  // width runs of nBins values: one run per output column
  std::size_t nBins, width, start;
  bool ordinal;  // one output column whose row b is b itself: the codes are the bins
};

#if defined(__GNUC__) && defined(__x86_64__)
// Four adjacent float32 columns at byte offset o of each row, rows 0 .. m8 - 1 (m8 a multiple
// of 8), into four runs `stride` floats apart starting at v: eight rows at a time, two rows to
// a register, as an 8 x 4 transpose.
[[gnu::target("avx2")]] void copyFourColumnsAvx2(const char* rows, py::ssize_t rowStride,
                                                 py::ssize_t o, std::size_t m8, float* v,
                                                 std::size_t stride) {
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  for (std::size_t i = 0; i < m8; i += 8) {
    const char* at = rows + static_cast<py::ssize_t>(i) * rowStride + o;
    __m256 r[4];  // rows i + 2q and i + 2q + 1
    for (int q = 0; q < 4; ++q)
      r[q] = _mm256_loadu2_m128(reinterpret_cast<const float*>(at + (2 * q + 1) * rowStride),
                                reinterpret_cast<const float*>(at + 2 * q * rowStride));
    const __m256 r0 = r[0], r1 = r[1], r2 = r[2], r3 = r[3];
    const __m256 t0 = _mm256_unpacklo_ps(r0, r1), t1 = _mm256_unpackhi_ps(r0, r1);
    const __m256 t2 = _mm256_unpacklo_ps(r2, r3), t3 = _mm256_unpackhi_ps(r2, r3);
    // Each now holds a column's values of rows 0 2 4 6 | 1 3 5 7: put them in row order.
    const __m256 c0 = _mm256_permutevar8x32_ps(_mm256_shuffle_ps(t0, t2, 0x44), order);
    const __m256 c1 = _mm256_permutevar8x32_ps(_mm256_shuffle_ps(t0, t2, 0xEE), order);
    const __m256 c2 = _mm256_permutevar8x32_ps(_mm256_shuffle_ps(t1, t3, 0x44), order);
    const __m256 c3 = _mm256_permutevar8x32_ps(_mm256_shuffle_ps(t1, t3, 0xEE), order);
    _mm256_storeu_ps(v + i, c0);
    _mm256_storeu_ps(v + stride + i, c1);
    _mm256_storeu_ps(v + 2 * stride + i, c2);
    _mm256_storeu_ps(v + 3 * stride + i, c3);
  }
}

// The same sixteen rows at a time with AVX-512: four rows to a register, then two rounds of
// two-register shuffles. Rows 16 bytes apart (a table of just these four columns) come in one
// load of four rows. Needs hasAvx512dq().
[[gnu::target("avx512f,avx512dq")]] void copyFourColumnsAvx512(const char* rows,
                                                               py::ssize_t rowStride,
                                                               py::ssize_t o, std::size_t m16,
                                                               float* v, std::size_t stride) {
  // Two registers of rows 0-3 and 4-7 (element 4 r + c is column c of row r): columns 0 and 1,
  // or 2 and 3, of rows 0 .. 7 in order.
  const __m512i first = _mm512_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28, 1, 5, 9, 13, 17, 21, 25, 29);
  const __m512i second = _mm512_add_epi32(first, _mm512_set1_epi32(2));
  const bool packed = rowStride == 16;
  for (std::size_t i = 0; i < m16; i += 16) {
    const char* at = rows + static_cast<py::ssize_t>(i) * rowStride + o;
    __m512 r[4];  // rows i + 4q .. i + 4q + 3
    for (int q = 0; q < 4; ++q) {
      const char* row = at + 4 * q * rowStride;
      if (packed) {
        r[q] = _mm512_loadu_ps(row);
      } else {
        __m512 z = _mm512_castps128_ps512(_mm_loadu_ps(reinterpret_cast<const float*>(row)));
        z = _mm512_insertf32x4(z, _mm_loadu_ps(reinterpret_cast<const float*>(row + rowStride)), 1);
        z = _mm512_insertf32x4(z, _mm_loadu_ps(reinterpret_cast<const float*>(row + 2 * rowStride)), 2);
        r[q] = _mm512_insertf32x4(z, _mm_loadu_ps(reinterpret_cast<const float*>(row + 3 * rowStride)), 3);
      }
    }
    const __m512 a = _mm512_permutex2var_ps(r[0], first, r[1]);   // columns 0, 1 of rows 0-7
    const __m512 b = _mm512_permutex2var_ps(r[0], second, r[1]);  // columns 2, 3 of rows 0-7
    const __m512 c = _mm512_permutex2var_ps(r[2], first, r[3]);   // columns 0, 1 of rows 8-15
    const __m512 d = _mm512_permutex2var_ps(r[2], second, r[3]);  // columns 2, 3 of rows 8-15
    _mm512_storeu_ps(v + i, _mm512_shuffle_f32x4(a, c, 0x44));
    _mm512_storeu_ps(v + stride + i, _mm512_shuffle_f32x4(a, c, 0xEE));
    _mm512_storeu_ps(v + 2 * stride + i, _mm512_shuffle_f32x4(b, d, 0x44));
    _mm512_storeu_ps(v + 3 * stride + i, _mm512_shuffle_f32x4(b, d, 0xEE));
  }
}
#endif

// values[k * stride + i] = the float at rows + i * rowStride + offsets[k], for i < m: the
// columns of a chunk of rows of a row-major table, each into a run of its own. Four adjacent
// float32 columns (offsets 4 bytes apart) go sixteen rows at a time where the processor has
// AVX-512 (10^7 x 4 columns_as_rows: 13.7 -> 10.9 ms), eight at a time where it has AVX2
// (10^7 x 4 transform: 36 -> 34 ms), then four at a time, as a 4 x 4 transpose.
void copyRows(const char* rows, py::ssize_t rowStride, std::size_t m,
              const std::vector<py::ssize_t>& offsets, float* values, std::size_t stride) {
  const std::size_t K = offsets.size();
  for (std::size_t k = 0; k < K;) {
    const py::ssize_t o = offsets[k];
    const bool four = k + 4 <= K && offsets[k + 1] == o + 4 && offsets[k + 2] == o + 8 &&
                      offsets[k + 3] == o + 12;
    const std::size_t width = four ? 4 : 1;
    std::size_t i = 0;
#if defined(__GNUC__) && defined(__x86_64__)
    if (four && hasAvx512dq()) {
      i = m / 16 * 16;
      copyFourColumnsAvx512(rows, rowStride, o, i, values + k * stride, stride);
    }
    if (four && hasAvx2()) {  // all rows without AVX-512, else up to 15 left
      const std::size_t m8 = i + (m - i) / 8 * 8;
      copyFourColumnsAvx2(rows + static_cast<py::ssize_t>(i) * rowStride, rowStride, o, m8 - i,
                          values + k * stride + i, stride);
      i = m8;
    }
#endif
#if defined(__SSE2__)
    if (four) {
      float* v = values + k * stride;
      for (; i + 4 <= m; i += 4) {
        const char* at = rows + static_cast<py::ssize_t>(i) * rowStride + o;
        __m128 r0 = _mm_loadu_ps(reinterpret_cast<const float*>(at));
        __m128 r1 = _mm_loadu_ps(reinterpret_cast<const float*>(at + rowStride));
        __m128 r2 = _mm_loadu_ps(reinterpret_cast<const float*>(at + 2 * rowStride));
        __m128 r3 = _mm_loadu_ps(reinterpret_cast<const float*>(at + 3 * rowStride));
        _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
        _mm_storeu_ps(v + i, r0);
        _mm_storeu_ps(v + stride + i, r1);
        _mm_storeu_ps(v + 2 * stride + i, r2);
        _mm_storeu_ps(v + 3 * stride + i, r3);
      }
    }
#endif
    for (; i < m; ++i)
      for (std::size_t c = 0; c < width; ++c)
        values[(k + c) * stride + i] =
            py_input::loadAt<float>(rows + static_cast<py::ssize_t>(i) * rowStride + offsets[k + c]);
    k += width;
  }
}

// Columns first .. stop - 1 of the 2-D float32 array x (any strides) as the rows of a new
// C-ordered (stop - first, n) array: one pass over x's rows, four adjacent columns at a time,
// where reading each column on its own would touch every cache line of a row-major table
// once per column. A plain copy, made without the GIL as NumPy makes its copies, so that
// columns read on threads are read in parallel; the call's reference keeps x's memory alive,
// and the result is the caller's own from then on.
py::array_t<float> columnsAsRows(const py::array_t<float>& x, std::int64_t first,
                                 std::int64_t stop) {
  if (x.ndim() != 2) throw std::invalid_argument("x must be a 2D numpy array");
  if (first < 0 || stop < first || stop > x.shape(1))
    throw std::invalid_argument("first and stop must give a range of x's columns");
  const auto n = static_cast<std::size_t>(x.shape(0));
  const auto K = static_cast<std::size_t>(stop - first);
  py::array_t<float> out({static_cast<py::ssize_t>(K), static_cast<py::ssize_t>(n)});
  if (n == 0 || K == 0) return out;
  std::vector<py::ssize_t> offsets(K);
  for (std::size_t k = 0; k < K; ++k)
    offsets[k] = (first + static_cast<py::ssize_t>(k)) * x.strides(1);
  adviseHugePages(out.mutable_data(), K * n * sizeof(float));
  const auto* rows = reinterpret_cast<const char*>(x.data());
  const py::ssize_t rowStride = x.strides(0);
  float* to = out.mutable_data();
  {
    py::gil_scoped_release released;
    copyRows(rows, rowStride, n, offsets, to, n);
  }
  return out;
}

// Column k reads x[:, columns[k]] (float32, any strides), routes it as `route` does, and writes
// row b of tables[k] (n_bins, width) into out[i, starts[k]:starts[k] + width] for a value of bin
// b: the encoded output without an array of bins or a contiguous copy of each column between.
// Rows go a chunk at a time: the chunk of every column is copied into memory of our own while
// the GIL is held, then routed and written without it. Only out's cells are written then; the
// call's reference keeps out alive, and the caller hands an array no other code uses yet.
void encodeNumeric(const py::array_t<float>& x, py::array_t<double> out,
                   const std::vector<std::int64_t>& columns,
                   const std::vector<std::int64_t>& starts,
                   const std::vector<ForcedArray<float>>& upper,
                   const std::vector<std::int64_t>& missingBins,
                   const std::vector<ForcedArray<float>>& specialValues,
                   const std::vector<ForcedArray<std::int64_t>>& specialBins,
                   const std::vector<ForcedArray<double>>& tables) {
  if (x.ndim() != 2) throw std::invalid_argument("x must be a 2D numpy array");
  if (out.ndim() != 2 || out.shape(0) != x.shape(0))
    throw std::invalid_argument("out must be a 2D numpy array with as many rows as x");
  if (!out.writeable()) throw std::invalid_argument("out must be writeable");
  const std::size_t K = columns.size();
  if (starts.size() != K || upper.size() != K || missingBins.size() != K ||
      specialValues.size() != K || specialBins.size() != K || tables.size() != K)
    throw std::invalid_argument("columns, starts, upper, missing_bins, special_values, "
                                "special_bins and tables differ in length");
  const auto n = static_cast<std::size_t>(x.shape(0));
  const auto xCols = static_cast<std::int64_t>(x.shape(1));
  const auto outCols = static_cast<std::int64_t>(out.shape(1));
  const py::ssize_t xs0 = x.strides(0), xs1 = x.strides(1);
  const py::ssize_t os0 = out.strides(0), os1 = out.strides(1);
  if (reinterpret_cast<std::uintptr_t>(out.data()) % alignof(double) != 0 ||
      os0 % static_cast<py::ssize_t>(sizeof(double)) != 0 ||
      os1 % static_cast<py::ssize_t>(sizeof(double)) != 0)
    throw std::invalid_argument("out must be aligned");

  std::vector<EncodedColumn> plans(K);
  for (std::size_t k = 0; k < K; ++k) {
    EncodedColumn& p = plans[k];
    if (columns[k] < 0 || columns[k] >= xCols)
      throw std::invalid_argument("columns must index columns of x");
    p.column = static_cast<std::size_t>(columns[k]);
    p.bounds = py_input::routingBounds(upper[k]);
    p.specials = ownedVector(specialValues[k], "special_values");
    const std::vector<std::int64_t> sb = ownedVector(specialBins[k], "special_bins");
    if (p.specials.size() != sb.size())
      throw std::invalid_argument("special_values and special_bins differ in length");
    const ForcedArray<double>& t = tables[k];
    if (t.ndim() != 2) throw std::invalid_argument("tables must be 2D numpy arrays");
    p.nBins = static_cast<std::size_t>(t.shape(0));
    p.width = static_cast<std::size_t>(t.shape(1));
    // Every bin the routing can give must have its row: no read outside the table.
    const auto inTable = [&](std::int64_t b) {
      return b >= 0 && static_cast<std::size_t>(b) < p.nBins;
    };
    if (p.bounds.size() >= p.nBins || !inTable(missingBins[k]) ||
        !std::all_of(sb.begin(), sb.end(), inTable))
      throw std::invalid_argument("tables must hold a row for every bin");
    p.missingBin = static_cast<std::uint64_t>(missingBins[k]);
    p.specialBins.assign(sb.begin(), sb.end());
    if (starts[k] < 0 || static_cast<std::int64_t>(p.width) > outCols - starts[k])
      throw std::invalid_argument("starts must place every table's columns inside out");
    p.start = static_cast<std::size_t>(starts[k]);
    p.table.resize(p.nBins * p.width);
    const auto tv = t.unchecked<2>();
    for (std::size_t c = 0; c < p.width; ++c)
      for (std::size_t b = 0; b < p.nBins; ++b) p.table[c * p.nBins + b] = tv(b, c);
    p.ordinal = p.width == 1 && p.nBins <= INT32_MAX;
    for (std::size_t b = 0; p.ordinal && b < p.nBins; ++b)
      p.ordinal = std::bit_cast<std::uint64_t>(p.table[b]) ==
                  std::bit_cast<std::uint64_t>(static_cast<double>(b));  // -0.0 is not 0
  }
  if (n == 0 || K == 0) return;

  // Row chunks of every column of 4 MiB in all: the GIL is taken back rarely (each time may
  // wait for another thread), and each chunk's copy and routing restart their streams through
  // memory. At 10^7 rows x 4 columns, 1 MiB chunks took 3-8% longer; 16 MiB ones gained nothing.
  const std::size_t chunk = std::min(n, std::max<std::size_t>(4096, (std::size_t{1} << 20) / K));
  std::vector<float> values(chunk * K);
  std::vector<py::ssize_t> offsets(K);  // of each column within a row of x
  for (std::size_t k = 0; k < K; ++k) offsets[k] = static_cast<py::ssize_t>(plans[k].column) * xs1;
  const auto* src = reinterpret_cast<const char*>(x.data());
  char* dst = reinterpret_cast<char*>(out.mutable_data());
  const bool packed = os0 == static_cast<py::ssize_t>(sizeof(double));
  for (std::size_t r0 = 0; r0 < n; r0 += chunk) {
    const std::size_t m = std::min(chunk, n - r0);
    const char* rows = src + static_cast<py::ssize_t>(r0) * xs0;
    if (xs0 == static_cast<py::ssize_t>(sizeof(float))) {  // column-major: a run per column
      for (std::size_t k = 0; k < K; ++k)
        std::memcpy(&values[k * chunk], rows + offsets[k], m * sizeof(float));
    } else {
      copyRows(rows, xs0, m, offsets, values.data(), chunk);
    }
    py::gil_scoped_release released;
    for (std::size_t k = 0; k < K; ++k) {
      const EncodedColumn& p = plans[k];
      const float* v = &values[k * chunk];
      char* to = dst + static_cast<py::ssize_t>(p.start) * os1 + static_cast<py::ssize_t>(r0) * os0;
      const double* t = p.table.data();
      if (p.width == 1 && packed && p.specials.empty()) {  // the usual case, kept lean
        auto* o = reinterpret_cast<double*>(to);
        if (p.ordinal)  // a conversion the compiler vectorises, not a table read per value
          routeEach({v, m}, p.bounds, p.missingBin, true, [o](std::size_t i, std::uint64_t bin) {
            o[i] = static_cast<double>(static_cast<std::int32_t>(bin));
          });
        else
          routeEach({v, m}, p.bounds, p.missingBin, true,
                    [o, t](std::size_t i, std::uint64_t bin) { o[i] = t[bin]; });
        continue;
      }
      routeEach({v, m}, p.bounds, p.missingBin, true, [&](std::size_t i, std::uint64_t bin) {
        for (std::size_t s = 0; s < p.specials.size(); ++s)
          if (v[i] == p.specials[s]) bin = p.specialBins[s];
        char* cell = to + static_cast<py::ssize_t>(i) * os0;
        for (std::size_t c = 0; c < p.width; ++c)
          *reinterpret_cast<double*>(cell + static_cast<py::ssize_t>(c) * os1) =
              t[c * p.nBins + bin];
      });
    }
  }
}

}  // namespace

void registerOptimal(py::module_& m);  // module/learn_optimal.cpp
void registerStatistics(py::module_& m);  // module/learn_statistics.cpp

PYBIND11_MODULE(_native, m) {
  py::class_<SharedTarget>(m, "SharedTarget")
      .def(py::init(&makeSharedTarget), py::arg("y"), py::arg("classification"),
           py::arg("sample_weight") = py::none());
  m.def("train_univariate", &trainUnivariate, py::arg("x"), py::arg("y"), py::arg("n_classes"),
        py::arg("criterion"), py::arg("min_leaf_size"), py::arg("min_gain"),
        py::arg("max_depth"), py::arg("max_leaf_nodes"), py::arg("sample_weight") = py::none(),
        py::kw_only(), py::arg("with_class_weights") = false, py::arg("owned") = false);
  m.def("train_univariate_aggregated", &trainUnivariateAggregated, py::arg("values"),
        py::arg("rows"), py::arg("n_classes"), py::arg("criterion"), py::arg("min_leaf_size"),
        py::arg("min_gain"), py::arg("max_depth"), py::arg("max_leaf_nodes"), py::kw_only(),
        py::arg("weight") = py::none(), py::arg("class_weight") = py::none(),
        py::arg("sum_y") = py::none(), py::arg("sum_y2") = py::none(),
        py::arg("targets") = py::none());
  m.def("route", &route, py::arg("values"), py::arg("upper"), py::arg("missing_bin"),
        py::arg("special_values") = ForcedArray<float>(0),
        py::arg("special_bins") = ForcedArray<std::int64_t>(0));
  m.def("columns_as_rows", &columnsAsRows, py::arg("x").noconvert(), py::arg("first"),
        py::arg("stop"));
  bindColumnPasses(m);
  registerOptimal(m);
  registerStatistics(m);
  m.def("encode_numeric", &encodeNumeric, py::arg("x").noconvert(), py::arg("out").noconvert(),
        py::kw_only(), py::arg("columns"), py::arg("starts"), py::arg("upper"),
        py::arg("missing_bins"), py::arg("special_values"), py::arg("special_bins"),
        py::arg("tables"));
}
