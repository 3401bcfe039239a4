// The Binforge extension module: NumPy import check and the four Python classes.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <numpy/arrayobject.h>

#include <cstdint>
#include <tuple>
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

// Train of the classification classes: convert and check the arguments, then train.
template <typename W>
void trainClassifier(W& w, const ForcedArray<float>& X, const ForcedArray<std::uint64_t>& features,
                     const ForcedArray<std::uint64_t>& y, const py::object& numClasses,
                     unsigned long minLeafSize, double minGainSplit, unsigned long maxDepth,
                     unsigned long maxLeafNodes, const py::object& sample_weight) {
  const arma::Mat<float> samples = py_input::convertX(X);
  arma::Col<unsigned long long> feats = py_input::convertFeatures(features);
  const arma::Mat<unsigned long> targets = py_input::convertY<unsigned long>(y, samples.n_cols);
  const std::vector<unsigned long> classes = py_input::convertNumClasses(numClasses, targets.n_rows);
  const arma::Row<float> weights = py_input::convertWeights(sample_weight, samples.n_cols);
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
  const arma::Mat<float> targets = py_input::convertY<float>(y, samples.n_cols);
  const arma::Row<float> weights = py_input::convertWeights(sample_weight, samples.n_cols);
  w.Train(samples, feats, targets, minLeafSize, minGainSplit, maxDepth, maxLeafNodes, weights);
}

// Registers one class: constructor, Train, then the shared output members.
template <typename W, typename Held, typename PredictionOut, typename TrainFn, typename... TrainArgs>
void bindDiscretizer(py::module_& m, const char* name, const char* defaultCriterion, TrainFn train,
                     TrainArgs... trainArgs) {
  py::class_<W> cls(m, name);
  cls.def(py::init<std::string>(), py::arg("criterion") = defaultCriterion)
      .def("Train", train, trainArgs...);
  addOutputs<W, decltype(cls), Held, PredictionOut>(cls, Held{});
}

}  // namespace

PYBIND11_MODULE(Binforge, m) {
  importNumPy();

  const auto limits = [](auto... head) {
    return std::make_tuple(head..., py::arg("minLeafSize") = 1, py::arg("minGainSplit") = 1e-7,
                           py::arg("maxDepth") = 0, py::arg("maxLeafNodes") = 0,
                           py::arg("sample_weight") = py::none());
  };
  const auto classifierArgs = limits(py::arg("X"), py::arg("features"), py::arg("y"), py::arg("numClasses"));
  const auto regressorArgs = limits(py::arg("X"), py::arg("features"), py::arg("y"));
  const auto bind = [&m](auto registerOne, const auto& args) { std::apply(registerOne, args); };

  using UC = UnivariateClassificationDiscretizerPy;
  using UR = UnivariateRegressionDiscretizerPy;
  using CC = CategoricalClassificationDiscretizerPy;
  using CR = CategoricalRegressionDiscretizerPy;
  bind([&m](auto... a) {
    bindDiscretizer<UC, UnivariateHeld, std::uint64_t>(m, "UnivariateClassificationDiscretizer", "gini",
                                                      &trainClassifier<UC>, a...);
  }, classifierArgs);
  bind([&m](auto... a) {
    bindDiscretizer<UR, UnivariateHeld, float>(m, "UnivariateRegressionDiscretizer", "squared_error",
                                              &trainRegressor<UR>, a...);
  }, regressorArgs);
  bind([&m](auto... a) {
    bindDiscretizer<CC, CategoricalHeld, std::uint64_t>(m, "CategoricalClassificationDiscretizer", "gini",
                                                       &trainClassifier<CC>, a...);
  }, classifierArgs);
  bind([&m](auto... a) {
    bindDiscretizer<CR, CategoricalHeld, float>(m, "CategoricalRegressionDiscretizer", "squared_error",
                                               &trainRegressor<CR>, a...);
  }, regressorArgs);
}
