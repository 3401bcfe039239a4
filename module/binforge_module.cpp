// The Binforge extension module: NumPy import check and the four Python classes.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <numpy/arrayobject.h>

#include <cstdint>
#include <stdexcept>
#include <string>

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
    PyErr_Clear();
    throw std::runtime_error(
        "Binforge: numpy.core.multiarray failed to import; ensure numpy is installed and "
        "importable before importing this module");
  }
}

template <typename W>
py::array_t<std::uint64_t> transformWith(const W& w, const ForcedArray<float>& X) {
  const arma::Mat<float> samples = py_input::convertX(X);
  arma::Row<unsigned long> out;
  w.transform(samples, out);
  return py_output::binIds(out);
}

// The leaf count is writable from Python; it changes only what is reported.
void mutableHeld(UnivariateClassificationDiscretizerPy& w, std::size_t n) { w.setNumLeaves(n); }
void mutableHeld(UnivariateRegressionDiscretizerPy& w, std::size_t n) { w.setNumLeaves(n); }
void mutableHeld(CategoricalClassificationDiscretizerPy& w, std::size_t n) { w.held.setNumLeaves(n); }
void mutableHeld(CategoricalRegressionDiscretizerPy& w, std::size_t n) { w.held.setNumLeaves(n); }

// Members shared by the four classes, in registration order after Train.
template <typename W, typename Cls, typename Held, typename PredictionOut>
void addOutputs(Cls& cls, Held held) {
  cls.def("getLeafNodeWeights",
          [held](const W& w) { return held(w, [](const auto& d) { return py_output::floats(d.getLeafNodeWeights()); }); })
      .def("transform",
           [held](const W& w, const ForcedArray<float>& X) {
             return held(w, [&](const auto& d) { return transformWith(d, X); });
           },
           py::arg("X"))
      .def("getInSampleDiscretizations",
           [held](const W& w) {
             return held(w, [](const auto& d) { return py_output::sampleLists(d.getInSampleDiscretizations()); });
           })
      .def("getBinPredictions",
           [held](const W& w) {
             return held(w, [](const auto& d) { return py_output::predictions<PredictionOut>(d.getBinPredictions()); });
           })
      .def_property(
          "numLeaves",
          [held](const W& w) { return held(w, [](const auto& d) { return d.getNumLeaves(); }); },
          [](W& w, std::size_t n) { mutableHeld(w, n); });
}


// Calls f on the discretizer a wrapper holds.
struct UnivariateHeld {
  template <typename W, typename F>
  auto operator()(const W& w, F&& f) const { return w.visit(std::forward<F>(f)); }
};
struct CategoricalHeld {
  template <typename W, typename F>
  auto operator()(const W& w, F&& f) const { return f(w.held); }
};

}  // namespace

PYBIND11_MODULE(Binforge, m) {
  importNumPy();

  using UC = UnivariateClassificationDiscretizerPy;
  using UR = UnivariateRegressionDiscretizerPy;
  using CC = CategoricalClassificationDiscretizerPy;
  using CR = CategoricalRegressionDiscretizerPy;

  py::class_<UC> uc(m, "UnivariateClassificationDiscretizer");
  uc.def(py::init<std::string>(), py::arg("criterion") = "gini")
      .def("Train",
           [](UC& w, const ForcedArray<float>& X, const ForcedArray<std::uint64_t>& features,
              const ForcedArray<std::uint64_t>& y, const py::object& numClasses,
              unsigned long minLeafSize, double minGainSplit, unsigned long maxDepth,
              unsigned long maxLeafNodes, const py::object& sample_weight) {
             const arma::Mat<float> samples = py_input::convertX(X);
             arma::Col<unsigned long long> feats = py_input::convertFeatures(features);
             const arma::Mat<unsigned long> targets =
                 py_input::convertY<unsigned long>(y, samples.n_cols);
             const std::vector<unsigned long> classes =
                 py_input::convertNumClasses(numClasses, targets.n_rows);
             const arma::Row<float> weights = py_input::convertWeights(sample_weight, samples.n_cols);
             w.Train(samples, feats, targets, classes, minLeafSize, minGainSplit, maxDepth,
                     maxLeafNodes, weights);
           },
           py::arg("X"), py::arg("features"), py::arg("y"), py::arg("numClasses"),
           py::arg("minLeafSize") = 1, py::arg("minGainSplit") = 1e-7, py::arg("maxDepth") = 0,
           py::arg("maxLeafNodes") = 0, py::arg("sample_weight") = py::none());
  addOutputs<UC, decltype(uc), UnivariateHeld, std::uint64_t>(uc, UnivariateHeld{});

  py::class_<UR> ur(m, "UnivariateRegressionDiscretizer");
  ur.def(py::init<std::string>(), py::arg("criterion") = "squared_error")
      .def("Train",
           [](UR& w, const ForcedArray<float>& X, const ForcedArray<std::uint64_t>& features,
              const ForcedArray<float>& y, unsigned long minLeafSize, double minGainSplit,
              unsigned long maxDepth, unsigned long maxLeafNodes, const py::object& sample_weight) {
             const arma::Mat<float> samples = py_input::convertX(X);
             arma::Col<unsigned long long> feats = py_input::convertFeatures(features);
             const arma::Mat<float> targets = py_input::convertY<float>(y, samples.n_cols);
             const arma::Row<float> weights = py_input::convertWeights(sample_weight, samples.n_cols);
             w.Train(samples, feats, targets, minLeafSize, minGainSplit, maxDepth, maxLeafNodes,
                     weights);
           },
           py::arg("X"), py::arg("features"), py::arg("y"), py::arg("minLeafSize") = 1,
           py::arg("minGainSplit") = 1e-7, py::arg("maxDepth") = 0, py::arg("maxLeafNodes") = 0,
           py::arg("sample_weight") = py::none());
  addOutputs<UR, decltype(ur), UnivariateHeld, float>(ur, UnivariateHeld{});

  py::class_<CC> cc(m, "CategoricalClassificationDiscretizer");
  cc.def(py::init<std::string>(), py::arg("criterion") = "gini")
      .def("Train",
           [](CC& w, const ForcedArray<float>& X, const ForcedArray<std::uint64_t>& features,
              const ForcedArray<std::uint64_t>& y, const py::object& numClasses,
              unsigned long minLeafSize, double minGainSplit, unsigned long maxDepth,
              unsigned long maxLeafNodes, const py::object& sample_weight) {
             const arma::Mat<float> samples = py_input::convertX(X);
             arma::Col<unsigned long long> feats = py_input::convertFeatures(features);
             const arma::Mat<unsigned long> targets =
                 py_input::convertY<unsigned long>(y, samples.n_cols);
             const std::vector<unsigned long> classes =
                 py_input::convertNumClasses(numClasses, targets.n_rows);
             const arma::Row<float> weights = py_input::convertWeights(sample_weight, samples.n_cols);
             w.held.Train(samples, feats, targets, classes, minLeafSize, minGainSplit, maxDepth,
                          maxLeafNodes, weights);
           },
           py::arg("X"), py::arg("features"), py::arg("y"), py::arg("numClasses"),
           py::arg("minLeafSize") = 1, py::arg("minGainSplit") = 1e-7, py::arg("maxDepth") = 0,
           py::arg("maxLeafNodes") = 0, py::arg("sample_weight") = py::none());
  addOutputs<CC, decltype(cc), CategoricalHeld, std::uint64_t>(cc, CategoricalHeld{});

  py::class_<CR> cr(m, "CategoricalRegressionDiscretizer");
  cr.def(py::init<std::string>(), py::arg("criterion") = "squared_error")
      .def("Train",
           [](CR& w, const ForcedArray<float>& X, const ForcedArray<std::uint64_t>& features,
              const ForcedArray<float>& y, unsigned long minLeafSize, double minGainSplit,
              unsigned long maxDepth, unsigned long maxLeafNodes, const py::object& sample_weight) {
             const arma::Mat<float> samples = py_input::convertX(X);
             arma::Col<unsigned long long> feats = py_input::convertFeatures(features);
             const arma::Mat<float> targets = py_input::convertY<float>(y, samples.n_cols);
             const arma::Row<float> weights = py_input::convertWeights(sample_weight, samples.n_cols);
             w.held.Train(samples, feats, targets, minLeafSize, minGainSplit, maxDepth,
                          maxLeafNodes, weights);
           },
           py::arg("X"), py::arg("features"), py::arg("y"), py::arg("minLeafSize") = 1,
           py::arg("minGainSplit") = 1e-7, py::arg("maxDepth") = 0, py::arg("maxLeafNodes") = 0,
           py::arg("sample_weight") = py::none());
  addOutputs<CR, decltype(cr), CategoricalHeld, float>(cr, CategoricalHeld{});
}
