// Conversion and shape checks of the NumPy arguments into the matrices every discretizer takes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include <unistd.h>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "../core/armadillo.hpp"
#include "../core/scratch_buffer.hpp"

namespace binforge::py_input {

namespace py = pybind11;

template <typename T>
using ForcedArray = py::array_t<T, py::array::forcecast>;

// NumPy may hand over unaligned views; load through memcpy so no misaligned access happens.
template <typename Src>
inline Src loadAt(const char* p) {
  Src v;
  std::memcpy(&v, p, sizeof(Src));
  return v;
}

// Copies a 2-D array of shape (rows, cols), whatever its strides, into a cols x rows matrix:
// row i of the array becomes column i of the matrix.
template <typename T, typename Src>
arma::Mat<T> copyTransposed(const py::array_t<Src, py::array::forcecast>& a) {
  const auto rows = static_cast<std::size_t>(a.shape(0));
  const auto cols = static_cast<std::size_t>(a.shape(1));
  arma::Mat<T> out(cols, rows);
  if (rows == 0 || cols == 0) return out;
  const bool cContiguous = (a.flags() & py::array::c_style) != 0;
  if (cContiguous && std::is_same_v<T, Src>) {
    // A row-major (rows, cols) block is already a column-major cols x rows matrix.
    std::memcpy(out.memptr(), a.data(), rows * cols * sizeof(T));
    return out;
  }
  const auto* base = reinterpret_cast<const char*>(a.data());
  const auto s0 = a.strides(0), s1 = a.strides(1);
  for (std::size_t i = 0; i < rows; ++i) {
    T* dst = out.colptr(i);
    const char* row = base + static_cast<py::ssize_t>(i) * s0;
    for (std::size_t j = 0; j < cols; ++j)
      dst[j] = static_cast<T>(loadAt<Src>(row + static_cast<py::ssize_t>(j) * s1));
  }
  return out;
}

// A column or row of n entries about to be written, uninitialised where the type allows (an
// Armadillo vector; a std::vector zero-fills) and on huge pages when large.
template <typename Vec>
Vec uninitialisedVector(std::size_t n) {
  Vec out = [n] {
    if constexpr (requires { Vec(n, arma::fill::none); })
      return Vec(n, arma::fill::none);
    else
      return Vec(n);
  }();
  if (n > 0) adviseHugePages(&out[0], n * sizeof(out[0]));
  return out;
}

// Copies a 1-D array, whatever its stride, into a column or row. A column of a row-major
// table is the common strided case: every value is written once, so the result starts
// uninitialised, and aligned values are read as values rather than byte by byte.
template <typename Vec, typename Src>
Vec copyVector(const py::array_t<Src, py::array::forcecast>& a) {
  const auto n = static_cast<std::size_t>(a.shape(0));
  Vec out = uninitialisedVector<Vec>(n);
  if (n == 0) return out;
  auto* dst = &out[0];
  const auto* base = reinterpret_cast<const char*>(a.data());
  const auto stride = a.strides(0);
  if (reinterpret_cast<std::uintptr_t>(base) % alignof(Src) == 0 &&
      stride % static_cast<py::ssize_t>(sizeof(Src)) == 0) {
    const Src* src = reinterpret_cast<const Src*>(base);
    const py::ssize_t step = stride / static_cast<py::ssize_t>(sizeof(Src));
    for (std::size_t i = 0; i < n; ++i) dst[i] = src[static_cast<py::ssize_t>(i) * step];
    return out;
  }
  for (std::size_t i = 0; i < n; ++i)
    dst[i] = loadAt<Src>(base + static_cast<py::ssize_t>(i) * stride);
  return out;
}

// A router's upper bounds: a 1-D float32 array, copied, checked ascending and free of NaN.
inline std::vector<float> routingBounds(const py::array_t<float, py::array::forcecast>& upper) {
  if (upper.ndim() != 1) throw std::invalid_argument("upper must be a 1D numpy array");
  std::vector<float> bounds = copyVector<std::vector<float>>(upper);
  if (!std::is_sorted(bounds.begin(), bounds.end()) ||
      std::any_of(bounds.begin(), bounds.end(), [](float b) { return b != b; }))
    throw std::invalid_argument("upper must be sorted bounds without NaN");
  return bounds;
}

// X of shape (N_samples, N_features) -> features x samples. An aligned C-contiguous float32
// array already has that layout, so the matrix borrows its memory instead of copying it: the
// matrix is const, never resized, and lives no longer than the call that holds the array.
// Unaligned buffers are still copied, since every later read would be a misaligned load.
inline arma::Mat<float> convertX(const ForcedArray<float>& X) {
  if (X.ndim() != 2)
    throw std::invalid_argument("X must be a 2D numpy array with shape (N_samples, N_features)");
  const auto rows = static_cast<arma::uword>(X.shape(0));
  const auto cols = static_cast<arma::uword>(X.shape(1));
  const bool aligned = reinterpret_cast<std::uintptr_t>(X.data()) % alignof(float) == 0;
  if (rows != 0 && cols != 0 && aligned && (X.flags() & py::array::c_style) != 0)
    return arma::Mat<float>(const_cast<float*>(X.data()), cols, rows, /*copy_aux_mem=*/false,
                            /*strict=*/true);
  return copyTransposed<float>(X);
}

inline arma::Col<unsigned long long> convertFeatures(const ForcedArray<std::uint64_t>& features) {
  if (features.ndim() != 1) throw std::invalid_argument("features must be a 1D numpy array");
  return copyVector<arma::Col<unsigned long long>>(features);
}

// y of shape (N,) or (N, K) -> outputs x samples. As for X, an aligned C-contiguous array of the
// target type already has that layout and is borrowed, not copied.
template <typename T, typename Src>
arma::Mat<T> convertY(const ForcedArray<Src>& y, std::size_t nSamples) {
  if constexpr (std::is_same_v<T, Src>) {
    const bool aligned = reinterpret_cast<std::uintptr_t>(y.data()) % alignof(T) == 0;
    if ((y.ndim() == 1 || y.ndim() == 2) && y.size() != 0 && aligned &&
        (y.flags() & py::array::c_style) != 0 && static_cast<std::size_t>(y.shape(0)) == nSamples) {
      const auto n = static_cast<arma::uword>(y.shape(0));
      const auto outputs = static_cast<arma::uword>(y.ndim() == 2 ? y.shape(1) : 1);
      return arma::Mat<T>(const_cast<T*>(y.data()), outputs, n, /*copy_aux_mem=*/false,
                          /*strict=*/true);
    }
  }
  arma::Mat<T> out;
  if (y.ndim() == 2) {
    out = copyTransposed<T>(y);
  } else if (y.ndim() == 1) {
    const auto n = static_cast<std::size_t>(y.shape(0));
    out.set_size(1, n);
    const auto* base = reinterpret_cast<const char*>(y.data());
    for (std::size_t i = 0; i < n; ++i)
      out.at(0, i) = static_cast<T>(loadAt<Src>(base + static_cast<py::ssize_t>(i) * y.strides(0)));
  } else {
    throw std::invalid_argument(
        "y must be a 1D (n_samples,) or 2D (n_samples, n_outputs) numpy array");
  }
  if (out.n_cols != nSamples) throw std::invalid_argument("y length must match X.shape[0]");
  return out;
}

// Sizes that stop at the largest size_t instead of wrapping: a count too large to size is
// never mistaken for a small one.
inline std::size_t saturatingProduct(std::size_t a, std::size_t b) {
  std::size_t r;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<std::size_t>::max() : r;
}
inline std::size_t saturatingSum(std::size_t a, std::size_t b) {
  std::size_t r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<std::size_t>::max() : r;
}

// The machine's physical memory in bytes; the largest size_t when the system does not say.
inline std::size_t physicalMemoryBytes() {
  const long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return std::numeric_limits<std::size_t>::max();
  return saturatingProduct(static_cast<std::size_t>(pages), static_cast<std::size_t>(pageSize));
}

// Fails as the allocation itself would (std::bad_alloc, MemoryError in Python), but before it
// is tried: with overcommit, a request beyond physical memory is granted and then paged in
// until the kernel kills the process.
inline void refuseBeyondPhysicalMemory(std::size_t bytes) {
  if (bytes > physicalMemoryBytes()) throw std::bad_alloc();
}

// Class-weight lists, of every class of every output, that any training over `samples` rows
// holds at the same time. With rows: the missing values' statistics, the root's, and the
// copies kept for the root's bin and the missing-value bin (a split search adds more). With
// none, only the missing values' statistics are made.
inline std::size_t classListsHeld(std::size_t samples) { return samples == 0 ? 1 : 4; }

// Refuses class counts whose class-weight lists alone would not fit in physical memory. A count
// below 2 is left to the trainer, whose own refusal comes before it allocates anything.
inline void checkClassMemory(const std::vector<unsigned long>& counts, std::size_t samples) {
  std::size_t classes = 0;
  for (unsigned long c : counts) {
    if (c < 2) return;
    classes = saturatingSum(classes, c);
  }
  refuseBeyondPhysicalMemory(
      saturatingProduct(saturatingProduct(classes, sizeof(double)), classListsHeld(samples)));
}

// One class count per output, from an int (repeated) or a sequence of ints.
inline std::vector<unsigned long> convertClassCounts(const py::object& numClasses,
                                                     std::size_t nOutputs) {
  const py::module_ numbers = py::module_::import("numbers");
  if (Py_TYPE(numClasses.ptr()) == &PyBool_Type)
    throw std::invalid_argument("numClasses cannot be bool");
  const int integral = PyObject_IsInstance(numClasses.ptr(), numbers.attr("Integral").ptr());
  if (integral < 0) throw py::error_already_set();
  if (integral == 1) {
    const auto c = py::cast<unsigned long>(numClasses);
    return std::vector<unsigned long>(nOutputs, c);
  }
  PyObject* it = PyObject_GetIter(numClasses.ptr());
  if (it == nullptr) {
    PyErr_Clear();
    throw std::invalid_argument("numClasses must be an int or a sequence of ints");
  }
  const py::iterator iter = py::reinterpret_steal<py::iterator>(it);
  std::vector<unsigned long> counts;
  for (py::handle item : iter) counts.push_back(py::cast<unsigned long>(item));
  if (counts.size() != nOutputs)
    throw std::invalid_argument(
        "numClasses sequence length must match the number of outputs (y.shape[1])");
  return counts;
}

// One class count per output, from an int (repeated) or a sequence of ints, for a training over
// `samples` rows; counts whose lists cannot fit in memory are refused (see checkClassMemory).
inline std::vector<unsigned long> convertNumClasses(const py::object& numClasses,
                                                    std::size_t nOutputs, std::size_t samples) {
  std::vector<unsigned long> counts = convertClassCounts(numClasses, nOutputs);
  checkClassMemory(counts, samples);
  return counts;
}

// One weight per sample: None means all 1.0, passed on as an empty row (the trainers read an
// empty row as unit weights, so no row of ones is held); anything else is cast to float32 by
// NumPy.
inline arma::Row<float> convertWeights(const py::object& sampleWeight, std::size_t nSamples) {
  if (sampleWeight.is_none()) return arma::Row<float>();
  auto& api = py::detail::npy_api::get();
  PyObject* raw = api.PyArray_FromAny_(
      sampleWeight.ptr(), py::dtype::of<float>().release().ptr(), 0, 0,
      static_cast<int>(py::detail::npy_api::NPY_ARRAY_ENSUREARRAY_) | static_cast<int>(py::array::forcecast), nullptr);
  if (raw == nullptr) throw py::error_already_set();  // NumPy's own reason, unchanged
  const auto arr = py::reinterpret_steal<ForcedArray<float>>(raw);
  if (arr.ndim() != 1) throw std::invalid_argument("sample_weights must be a 1D numpy array");
  arma::Row<float> weights = copyVector<arma::Row<float>>(arr);
  if (weights.n_elem != nSamples)
    throw std::invalid_argument("sample_weights length must match X.shape[0]");
  return weights;
}

}  // namespace binforge::py_input
