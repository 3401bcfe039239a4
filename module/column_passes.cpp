// Single passes over a column for the companion's column test, reading their inputs in place.
//
// They hold the GIL while they read the caller's arrays: one pass costs what copying the inputs
// first would, so they read them where they lie, and no other thread can change them
// meanwhile. Values the caller declares its own (`owned`: a copy no other code can reach) are
// read without it, so that columns fitted on threads pass over them in parallel. Kept apart
// from the training entry points so that their code does not crowd the inlining of training.
#include "column_passes.hpp"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "../core/bin_router.hpp"
#include "../core/order_statistics.hpp"
#include "convert_input.hpp"

namespace py = pybind11;
using namespace binforge;
using py_input::ForcedArray;

namespace {

// Reads element i of a 1-D array in place: strided, and unaligned where it must be. Callers
// hold the GIL throughout, so no other thread can change the array meanwhile.
template <typename T>
class InPlace {
 public:
  explicit InPlace(const py::array& a)
      : base_(static_cast<const char*>(a.data())), stride_(a.strides(0)),
        size_(static_cast<std::size_t>(a.shape(0))) {}
  T operator()(std::size_t i) const {
    return py_input::loadAt<T>(base_ + static_cast<py::ssize_t>(i) * stride_);
  }
  std::size_t size() const { return size_; }

 private:
  const char* base_;
  py::ssize_t stride_;
  std::size_t size_;
};

// A 1-D float32 view of `a` (converted from other real dtypes), checked for its dimension.
ForcedArray<float> floatColumn(const py::object& a, const char* what) {
  ForcedArray<float> arr = py::cast<ForcedArray<float>>(a);
  if (arr.ndim() != 1) throw std::invalid_argument(std::string(what) + " must be a 1D numpy array");
  return arr;
}

// The finite values' count and their order statistics at `ranks` (see finiteOrderStatistics).
// Two passes over `values` in place, holding the GIL unless `owned`: as long as a copy would
// take.
py::tuple finiteOrderStatisticsPy(const py::object& values,
                                  const ForcedArray<std::uint64_t>& ranks, bool owned) {
  const ForcedArray<float> v = floatColumn(values, "values");
  if (ranks.ndim() != 1) throw std::invalid_argument("ranks must be a 1D numpy array");
  const std::vector<std::uint64_t> r = py_input::copyVector<std::vector<std::uint64_t>>(ranks);
  py::array_t<float> out(static_cast<py::ssize_t>(r.size()));
  const InPlace<float> at(v);
  float* o = out.mutable_data();
  std::optional<py::gil_scoped_release> released;
  if (owned) released.emplace();
  const std::size_t finite = finiteOrderStatistics(at.size(), at, r, {o, r.size()});
  released.reset();
  return py::make_tuple(finite, out);
}

// Rows of every class of every output in every bin of `values`, routed by `upper` as `route`
// routes them: counts[o, b, c] over bins 0..upper.size() and, last, the non-finite values.
// Counting is exact, so these are the unit-weight sums of any other order of the rows.
//
// Values and codes (uint8 or uint16, others converted) are read in place, holding the GIL: one
// pass each, which is what copying them would cost. Values go to the router a block at a time
// through a buffer that stays in cache.
template <typename Label>
void countOutput(const InPlace<float>& values, const InPlace<Label>& labels,
                 std::span<const float> bounds, std::size_t nBins, std::size_t K,
                 std::int64_t* counts) {
  const std::size_t cells = nBins * K;
  // Consecutive rows often fall in the same cell; four tables in turn keep those increments
  // off one chain of stores and loads. Only where the four stay small.
  const std::size_t copies = cells <= 2048 ? 4 : 1;
  std::vector<std::int64_t> table(copies * cells, 0);
  constexpr std::size_t kBlock = 2048;
  float block[kBlock];
  for (std::size_t first = 0; first < values.size(); first += kBlock) {
    const std::size_t m = std::min(kBlock, values.size() - first);
    for (std::size_t i = 0; i < m; ++i) block[i] = values(first + i);
    std::int64_t* t = table.data();
    routeEach({block, m}, bounds, nBins - 1, true,
              [&, t, first, copies, cells](std::size_t i, std::uint64_t bin) {
                ++t[(i & (copies - 1)) * cells + bin * K + labels(first + i)];
              });
  }
  for (std::size_t c = 0; c < copies; ++c)
    for (std::size_t j = 0; j < cells; ++j) counts[j] += table[c * cells + j];
}

template <typename Label>
void checkLabels(const InPlace<Label>& l, std::size_t n, std::size_t K) {
  if (l.size() != n) throw std::invalid_argument("codes must hold one class per value");
  Label most = 0;
  for (std::size_t i = 0; i < n; ++i) most = std::max(most, l(i));
  if (most >= K) throw std::invalid_argument("codes must lie in [0, n_classes)");
}

// The codes as an array of our own (the copy of checked codes that an owned pass reads
// without the GIL).
template <typename Label>
py::array_t<Label> ownCopy(const InPlace<Label>& l) {
  py::array_t<Label> out(static_cast<py::ssize_t>(l.size()));
  Label* o = out.mutable_data();
  for (std::size_t i = 0; i < l.size(); ++i) o[i] = l(i);
  return out;
}

py::array_t<std::int64_t> countClasses(const py::object& values, const ForcedArray<float>& upper,
                                       const std::vector<py::array>& codes,
                                       std::int64_t nClasses, bool owned) {
  const ForcedArray<float> v = floatColumn(values, "values");
  const std::vector<float> bounds = py_input::routingBounds(upper);
  if (nClasses < 1) throw std::invalid_argument("n_classes must be at least 1");
  const auto K = static_cast<std::size_t>(nClasses);
  const InPlace<float> at(v);
  // uint8 codes are read as they are; anything else as uint16, converted where it must be.
  std::vector<py::array> labels;
  for (const auto& c : codes) {
    if (c.ndim() != 1) throw std::invalid_argument("codes must be 1D numpy arrays");
    if (py::isinstance<py::array_t<std::uint8_t>>(c)) {
      checkLabels(InPlace<std::uint8_t>(c), at.size(), K);
      labels.push_back(owned ? ownCopy(InPlace<std::uint8_t>(c)) : c);
    } else {
      labels.push_back(py::cast<ForcedArray<std::uint16_t>>(c));
      checkLabels(InPlace<std::uint16_t>(labels.back()), at.size(), K);
      // Codes the conversion copied are ours already.
      if (owned && labels.back().ptr() == c.ptr())
        labels.back() = ownCopy(InPlace<std::uint16_t>(labels.back()));
    }
  }
  // Per output, its codes' reader, made while the GIL is held.
  std::vector<std::variant<InPlace<std::uint8_t>, InPlace<std::uint16_t>>> readers;
  for (const auto& l : labels) {
    if (l.itemsize() == 1)
      readers.emplace_back(InPlace<std::uint8_t>(l));
    else
      readers.emplace_back(InPlace<std::uint16_t>(l));
  }
  const std::size_t nBins = bounds.size() + 2;
  py::array_t<std::int64_t> out({static_cast<py::ssize_t>(labels.size()),
                                 static_cast<py::ssize_t>(nBins), static_cast<py::ssize_t>(K)});
  std::int64_t* counts = out.mutable_data();
  std::fill(counts, counts + labels.size() * nBins * K, std::int64_t{0});
  // Owned values, and the codes copied above: nothing here needs the GIL any more.
  std::optional<py::gil_scoped_release> released;
  if (owned) released.emplace();
  for (std::size_t o = 0; o < readers.size(); ++o)
    std::visit([&](const auto& codesOf) {
      countOutput(at, codesOf, bounds, nBins, K, counts + o * nBins * K);
    }, readers[o]);
  released.reset();
  return out;
}

}  // namespace

void bindColumnPasses(py::module_& m) {
  m.def("count_classes", &countClasses, py::arg("values"), py::arg("upper"), py::arg("codes"),
        py::arg("n_classes"), py::kw_only(), py::arg("owned") = false);
  m.def("finite_order_statistics", &finiteOrderStatisticsPy, py::arg("values"), py::arg("ranks"),
        py::kw_only(), py::arg("owned") = false);
}
