// Conversion of trained outputs into new Python objects (never views on the discretizer).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "../core/armadillo.hpp"
#include "../core/inner_discretizer.hpp"

namespace binforge::py_output {

namespace py = pybind11;

inline py::array_t<std::uint64_t> binIds(const arma::Row<unsigned long>& ids) {
  py::array_t<std::uint64_t> out(static_cast<py::ssize_t>(ids.n_elem));
  std::copy(ids.begin(), ids.end(), out.mutable_data());
  return out;
}

inline py::list floats(const std::vector<double>& values) {
  py::list out;
  for (double v : values) out.append(py::float_(v));
  return out;
}

inline py::list sampleLists(const std::vector<binforge::BinRows>& bins) {
  py::list out;
  for (const auto& bin : bins) {
    py::array_t<std::uint64_t> arr(static_cast<py::ssize_t>(bin.size()));
    std::copy(bin.begin(), bin.end(), arr.mutable_data());
    out.append(std::move(arr));
  }
  return out;
}

// One row per bin. With at most one prediction per bin the result is 1-D; otherwise it is
// (bins, longest) with missing entries as 0.
template <typename Out, typename In>
py::array predictions(const std::vector<std::vector<In>>& perBin) {
  std::size_t width = 0;
  for (const auto& p : perBin) width = std::max(width, p.size());
  const auto rows = static_cast<py::ssize_t>(perBin.size());
  if (width > 1) {
    py::array_t<Out> out({rows, static_cast<py::ssize_t>(width)});
    Out* data = out.mutable_data();
    std::fill(data, data + rows * static_cast<py::ssize_t>(width), Out{0});
    for (std::size_t b = 0; b < perBin.size(); ++b)
      std::copy(perBin[b].begin(), perBin[b].end(), data + b * width);
    return out;
  }
  py::array_t<Out> out(rows);
  Out* data = out.mutable_data();
  for (std::size_t b = 0; b < perBin.size(); ++b)
    data[b] = perBin[b].empty() ? Out{0} : static_cast<Out>(perBin[b][0]);
  return out;
}

}  // namespace binforge::py_output
