// binforge_learn._native: the companion package's private entry points into the core.
//
// The public classes hold the GIL through Train and transform, so columns fitted on threads run
// one at a time. These functions copy every input they read into memory of their own while the
// GIL is held, then release it around pure C++ work on those copies only: no other thread can
// change an input mid-call, and columns on several threads run in parallel. Training reuses the
// public classes' criterion parsing, input conversion and output conversion, so a column's
// results are bit for bit those of the public class.
//
// Every training entry point ends in the same shape (sample lists, leaf weights, predictions),
// built by trainedOutputs, so that training from other inputs can join this module.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "../core/bin_router.hpp"
#include "convert_input.hpp"
#include "convert_output.hpp"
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
  Out out(n);
  std::memcpy(&out[0], a.data(), n * sizeof(T));
  return out;
}

// convertY borrows the memory of an aligned C-contiguous y; training without the GIL needs a
// copy that no Python code can reach.
template <typename T, typename Src>
arma::Mat<T> ownedTargets(const ForcedArray<Src>& y, std::size_t nSamples) {
  const arma::Mat<T> maybeBorrowed = py_input::convertY<T>(y, nSamples);
  return arma::Mat<T>(maybeBorrowed);  // the copy constructor always allocates
}

// The trained discretizer's outputs, in the public classes' types.
template <typename PredictionOut, typename W>
py::tuple trainedOutputs(const W& w) {
  return w.visit([](const auto& d) {
    return py::make_tuple(py_output::sampleLists(d.getInSampleDiscretizations()),
                          py_output::floats(d.getLeafNodeWeights()),
                          py_output::predictions<PredictionOut>(d.getBinPredictions()));
  });
}

// One numeric column: x of shape (n,), y as the public Train takes it. Classification when
// numClasses is given (an int or one count per output), regression otherwise.
py::tuple trainUnivariate(const ForcedArray<float>& x, const py::array& y,
                          const py::object& numClasses, const std::string& criterion,
                          unsigned long minLeafSize, double minGainSplit, unsigned long maxDepth,
                          unsigned long maxLeafNodes, const py::object& sampleWeight) {
  const arma::Row<float> samples = ownedVector<arma::Row<float>>(x, "x");  // 1 x n, as X.T
  arma::Col<unsigned long long> features(1, arma::fill::zeros);
  const arma::Row<float> weights = py_input::convertWeights(sampleWeight, samples.n_cols);
  if (!numClasses.is_none()) {
    UnivariateClassificationDiscretizerPy w(criterion);
    const arma::Mat<unsigned long> targets =
        ownedTargets<unsigned long>(py::cast<ForcedArray<std::uint64_t>>(y), samples.n_cols);
    const std::vector<unsigned long> classes =
        py_input::convertNumClasses(numClasses, targets.n_rows);
    {
      py::gil_scoped_release released;
      w.Train(samples, features, targets, classes, minLeafSize, minGainSplit, maxDepth,
              maxLeafNodes, weights);
    }
    return trainedOutputs<std::uint64_t>(w);
  }
  UnivariateRegressionDiscretizerPy w(criterion);
  const arma::Mat<float> targets =
      ownedTargets<float>(py::cast<ForcedArray<float>>(y), samples.n_cols);
  {
    py::gil_scoped_release released;
    w.Train(samples, features, targets, minLeafSize, minGainSplit, maxDepth, maxLeafNodes,
            weights);
  }
  return trainedOutputs<float>(w);
}

// Bin of every value: intervals by `upper` (see routeToBins), NaN and +-inf to missingBin, and
// the values of specialValues to the matching entry of specialBins, ahead of their interval.
py::array_t<std::int64_t> route(const ForcedArray<float>& values, const ForcedArray<float>& upper,
                                std::int64_t missingBin, const ForcedArray<float>& specialValues,
                                const ForcedArray<std::int64_t>& specialBins) {
  const std::vector<float> v = ownedVector(values, "values");
  const std::vector<float> bounds = ownedVector(upper, "upper");
  if (!std::is_sorted(bounds.begin(), bounds.end()) ||
      std::any_of(bounds.begin(), bounds.end(), [](float b) { return b != b; }))
    throw std::invalid_argument("upper must be sorted bounds without NaN");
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

}  // namespace

PYBIND11_MODULE(_native, m) {
  m.def("train_univariate", &trainUnivariate, py::arg("x"), py::arg("y"), py::arg("n_classes"),
        py::arg("criterion"), py::arg("min_leaf_size"), py::arg("min_gain"),
        py::arg("max_depth"), py::arg("max_leaf_nodes"), py::arg("sample_weight") = py::none());
  m.def("route", &route, py::arg("values"), py::arg("upper"), py::arg("missing_bin"),
        py::arg("special_values") = ForcedArray<float>(0),
        py::arg("special_bins") = ForcedArray<std::int64_t>(0));
}
