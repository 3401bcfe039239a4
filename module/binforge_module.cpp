// The Binforge extension module: NumPy import check and the four Python classes.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <numpy/arrayobject.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "convert_input.hpp"
#include "convert_output.hpp"
#include "wrappers.hpp"

namespace py = pybind11;
using namespace binforge;
using py_input::ForcedArray;

namespace {

// The matrices and arrays below need the NumPy C API; refuse to load without a usable NumPy.
void importNumPy() {
  if (_import_array() < 0) {
    // A failed import leaves a Python error pending. Clear it, so that the exception thrown next
    // is the only one pybind11 reports when the module fails to load.
    PyErr_Clear();
    throw std::runtime_error(
        "Binforge: numpy.core.multiarray failed to import; ensure numpy is installed and "
        "importable before importing this module");
  }
}

// W is the concrete discretizer that visit hands over, not the Python-facing wrapper.
template <typename W>
py::array_t<std::uint64_t> transformWith(const W& w, const ForcedArray<float>& X) {
  // An X of shape (1000, 3) becomes a 3 x 1000 matrix, so n_cols counts samples, not features.
  const arma::Mat<float> samples = py_input::convertX(X);
  const std::size_t n = samples.n_cols;
  // With no samples there is no buffer to wrap, so transform gets an ordinary empty row. It is
  // still called, so an exception it throws reaches the caller here too.
  if (n == 0) {
    arma::Row<unsigned long> out;
    w.transform(samples, out);
    return py_output::binIds(out);
  }
  // The bins are written straight into the array handed back: no second buffer, no copy.
  py::array_t<std::uint64_t> result(static_cast<py::ssize_t>(n));
  // The cast below treats the 64-bit result as unsigned long. Where that type has 4 bytes, as on
  // 64-bit Windows, the build stops here.
  static_assert(sizeof(unsigned long) == sizeof(std::uint64_t));
  // Strict binds the row to result's memory: Armadillo throws if transform asks for a length other
  // than n, instead of moving to a new buffer that would leave result unfilled.
  arma::Row<unsigned long> out(reinterpret_cast<unsigned long*>(result.mutable_data()), n,
                               /*copy_aux_mem=*/false, /*strict=*/true);
  w.transform(samples, out);
  return result;
}

// Members shared by the four classes, in registration order after Train.
template <typename W, typename PredictionOut>
void addOutputs(py::class_<W>& cls) {
  cls.def("getLeafNodeWeights",
          [](const W& w) { return w.visit([](const auto& d) { return py_output::floats(d.getLeafNodeWeights()); }); })
      .def("transform",
           [](const W& w, const ForcedArray<float>& X) {
             return w.visit([&](const auto& d) { return transformWith(d, X); });
           },
           py::arg("X"))
      .def("getInSampleDiscretizations",
           [](const W& w) {
             return w.visit([](const auto& d) { return py_output::sampleLists(d.getInSampleDiscretizations()); });
           })
      .def("getBinPredictions",
           [](const W& w) {
             return w.visit([](const auto& d) { return py_output::predictions<PredictionOut>(d.getBinPredictions()); });
           })
      .def_property(
          "numLeaves",
          [](const W& w) { return w.visit([](const auto& d) { return d.getNumLeaves(); }); },
          [](W& w, std::size_t n) { w.setNumLeaves(n); });
}

// Train of the classification classes: convert and check the arguments, then train.
template <typename W>
void trainClassifier(W& w, const ForcedArray<float>& X, const ForcedArray<std::uint64_t>& features,
                     const ForcedArray<std::uint64_t>& y, const py::object& numClasses,
                     unsigned long minLeafSize, double minGainSplit, unsigned long maxDepth,
                     unsigned long maxLeafNodes, const py::object& sample_weight) {
  // X comes first because its column count is what y and the weights are checked against.
  const arma::Mat<float> samples = py_input::convertX(X);
  // Unlike X and y, features are always copied, so this non-const column never aliases the
  // caller's array.
  arma::Col<unsigned long long> feats = py_input::convertFeatures(features);
  const arma::Mat<unsigned long> targets = py_input::convertY<unsigned long>(y, samples.n_cols);
  // One count per output, hence targets.n_rows. With X of shape (1000, 3) and y of shape (1000,
  // 2), numClasses=3 becomes {3, 3}, and the memory check asks for 6 classes * 8 bytes * 4 lists =
  // 192 bytes.
  const std::vector<unsigned long> classes =
      py_input::convertNumClasses(numClasses, targets.n_rows, samples.n_cols);
  const arma::Row<float> weights = py_input::convertWeights(sample_weight, samples.n_cols);
  // samples and targets may be views of the caller's arrays, valid only during this call, so
  // anything kept after training has to be copied.
  w.Train(samples, feats, targets, classes, minLeafSize, minGainSplit, maxDepth, maxLeafNodes,
          weights);
}

// Train of the regression classes: the same without class counts.
template <typename W>
void trainRegressor(W& w, const ForcedArray<float>& X, const ForcedArray<std::uint64_t>& features,
                    const ForcedArray<float>& y, unsigned long minLeafSize, double minGainSplit,
                    unsigned long maxDepth, unsigned long maxLeafNodes,
                    const py::object& sample_weight) {
  const arma::Mat<float> samples = py_input::convertX(X);
  arma::Col<unsigned long long> feats = py_input::convertFeatures(features);
  // A y of shape (500,) becomes a 1 x 500 matrix. A float64 y was already cast to float32 when the
  // argument was bound, so its extra precision is gone here.
  const arma::Mat<float> targets = py_input::convertY<float>(y, samples.n_cols);
  const arma::Row<float> weights = py_input::convertWeights(sample_weight, samples.n_cols);
  w.Train(samples, feats, targets, minLeafSize, minGainSplit, maxDepth, maxLeafNodes, weights);
}

// Registers one class: constructor, Train, then the shared output members. The wrapper's target
// type tells a classifier (class labels, class counts) from a regressor.
template <typename W>
void bindDiscretizer(py::module_& m, const char* name, const char* defaultCriterion) {
  py::class_<W> cls(m, name);
  cls.def(py::init<std::string>(), py::arg("criterion") = defaultCriterion);
  // The branch not taken is never instantiated, so a regressor needs no Train overload that takes
  // class counts.
  if constexpr (std::is_same_v<typename W::TargetType, unsigned long>) {
    // The py::arg names pair by position with the parameters after w, so both lists must change
    // together.
    cls.def("Train", &trainClassifier<W>, py::arg("X"), py::arg("features"), py::arg("y"),
            py::arg("numClasses"), py::arg("minLeafSize") = 1, py::arg("minGainSplit") = 1e-7,
            py::arg("maxDepth") = 0, py::arg("maxLeafNodes") = 0,
            py::arg("sample_weight") = py::none());
    addOutputs<W, std::uint64_t>(cls);
  } else {
    cls.def("Train", &trainRegressor<W>, py::arg("X"), py::arg("features"), py::arg("y"),
            py::arg("minLeafSize") = 1, py::arg("minGainSplit") = 1e-7, py::arg("maxDepth") = 0,
            py::arg("maxLeafNodes") = 0, py::arg("sample_weight") = py::none());
    addOutputs<W, float>(cls);
  }
}

}  // namespace

// This name must match the built file's name, since Python looks up the init function by it.
PYBIND11_MODULE(Binforge, m) {
  // Runs first, so a failure leaves no class registered.
  importNumPy();
  // Each call needs its own wrapper type, because pybind11 refuses to register one C++ type twice.
  bindDiscretizer<UnivariateClassificationDiscretizerPy>(m, "UnivariateClassificationDiscretizer", "gini");
  bindDiscretizer<UnivariateRegressionDiscretizerPy>(m, "UnivariateRegressionDiscretizer", "squared_error");
  bindDiscretizer<CategoricalClassificationDiscretizerPy>(m, "CategoricalClassificationDiscretizer", "gini");
  bindDiscretizer<CategoricalRegressionDiscretizerPy>(m, "CategoricalRegressionDiscretizer", "squared_error");
}
