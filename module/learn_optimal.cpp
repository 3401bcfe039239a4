// binforge_learn._native.merge_adjacent: the exact merge of adjacent pre-bins
// (core/adjacent_merge.hpp) over per pre-bin statistics. Inputs are copied while the GIL is
// held; the programme runs without it.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "../core/adjacent_merge.hpp"

namespace py = pybind11;
namespace am = binforge::adjacent_merge;

namespace {

using Doubles = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Copies one statistic into a vector that no longer refers to Python memory, so it must be called
// with the GIL held. Doubles forces a contiguous array of doubles, which is why a plain pointer
// range covers the whole input. A None argument arrives as an empty optional, and pybind11 turns
// both exceptions into ValueError.
std::vector<double> column(const std::optional<Doubles>& a, const char* name) {
  if (!a) throw std::invalid_argument(std::string(name) + " is required");
  if (a->ndim() != 1) throw std::invalid_argument(std::string(name) + " must be 1-D");
  return std::vector<double>(a->data(), a->data() + a->shape(0));
}

am::Objective objectiveNamed(const std::string& name) {
  if (name == "gini") return am::Objective::gini;
  if (name == "entropy") return am::Objective::entropy;
  if (name == "iv") return am::Objective::informationValue;
  if (name == "squared_error") return am::Objective::squaredError;
  if (name == "cost") return am::Objective::cost;
  throw std::invalid_argument("objective must be one of gini, entropy, iv, squared_error, cost");
}

// None and "auto" are different requests: None maps to Trend::none, while "auto" maps to
// Trend::automatic.
am::Trend trendNamed(const std::optional<std::string>& name) {
  if (!name) return am::Trend::none;
  if (*name == "ascending") return am::Trend::ascending;
  if (*name == "descending") return am::Trend::descending;
  if (*name == "peak") return am::Trend::peak;
  if (*name == "valley") return am::Trend::valley;
  if (*name == "auto") return am::Trend::automatic;
  throw std::invalid_argument(
      "monotonic_trend must be None or one of ascending, descending, auto, peak, valley");
}

// Reverses trendNamed for the four concrete shapes; none and automatic both fall to the default
// and come back as None.
py::object trendName(am::Trend t) {
  switch (t) {
    case am::Trend::ascending: return py::str("ascending");
    case am::Trend::descending: return py::str("descending");
    case am::Trend::peak: return py::str("peak");
    case am::Trend::valley: return py::str("valley");
    default: return py::none();
  }
}

// Validates and copies the inputs, runs optimalMerges, then returns (values, cuts, trends), three
// parallel sequences with one entry per optimum.
py::tuple mergeAdjacent(const std::string& objective, std::size_t maxBins,
                        const std::optional<Doubles>& events,
                        const std::optional<Doubles>& nonEvents,
                        const std::optional<Doubles>& eventRows,
                        const std::optional<Doubles>& nonEventRows,
                        const std::optional<Doubles>& weight, const std::optional<Doubles>& sumY,
                        const std::optional<Doubles>& sumY2, const std::optional<Doubles>& rows,
                        const std::optional<Doubles>& cost, double minBinSize,
                        double minBinEvents, const std::optional<std::string>& trend,
                        double minDiff, std::optional<double> maxPValue, double ivSmoothing) {
  am::PreBins bins;
  // Either array selects the binary form, so giving just one of them fails in column() with the
  // missing one named.
  bins.binary = events.has_value() || nonEvents.has_value();
  if (bins.binary) {
    if (weight || sumY || sumY2 || rows)
      throw std::invalid_argument("give either events and non_events or weight, sum_y, sum_y2");
    bins.events = column(events, "events");
    bins.nonEvents = column(nonEvents, "non_events");
    // Without separate row counts the event sums stand in for them, which matches when every row
    // has weight 1.
    bins.eventRows = eventRows ? column(eventRows, "event_rows") : bins.events;
    bins.nonEventRows = nonEventRows ? column(nonEventRows, "non_event_rows") : bins.nonEvents;
  } else {
    // This branch never reads these two arrays, so they are rejected rather than silently ignored.
    if (eventRows || nonEventRows)
      throw std::invalid_argument("event_rows and non_event_rows need a binary target");
    bins.weight = column(weight, "weight");
    bins.sum = column(sumY, "sum_y");
    bins.sumSquares = column(sumY2, "sum_y2");
    bins.rows = rows ? column(rows, "rows") : bins.weight;
  }
  am::Settings s;
  s.objective = objectiveNamed(objective);
  s.maxBins = maxBins;
  s.minBinSize = minBinSize;
  s.minBinEvents = minBinEvents;
  s.trend = trendNamed(trend);
  s.minDiff = minDiff;
  // The limit's presence switches the test on, not its size: an explicit 1.0 still sets
  // testNeighbours, whereas the 1.0 below is a filler for None.
  s.testNeighbours = maxPValue.has_value();
  s.maxPValue = maxPValue.value_or(1.0);
  s.ivSmoothing = ivSmoothing;
  // Declared outside the if because s.cost points into this vector, which has to stay alive and
  // unresized until optimalMerges returns.
  std::vector<double> costs;
  if (cost) {
    const std::size_t n = bins.size();
    // The matrix has one more row and column than there are pre-bins: 3 pre-bins need a 4 x 4
    // matrix, copied below as 16 values in row-major order.
    if (cost->ndim() != 2 || cost->shape(0) != static_cast<py::ssize_t>(n + 1) ||
        cost->shape(1) != static_cast<py::ssize_t>(n + 1))
      throw std::invalid_argument("cost must have shape (n + 1, n + 1) for n pre-bins");
    costs.assign(cost->data(), cost->data() + cost->size());
    s.cost = costs.data();
    if (s.objective != am::Objective::cost)
      throw std::invalid_argument("a cost matrix is read by the cost objective only");
  } else if (s.objective == am::Objective::cost) {
    throw std::invalid_argument("the cost objective needs a cost matrix");
  }

  std::vector<am::Optimum> optima;
  {
    // Only C++ data (bins, s and costs) may be touched in this scope. Its end takes the GIL back,
    // also when an exception unwinds, before any Python object is created below.
    py::gil_scoped_release released;
    optima = am::optimalMerges(bins, s);
  }
  py::array_t<double> values(static_cast<py::ssize_t>(optima.size()));
  py::list cuts, trends;
  for (std::size_t k = 0; k < optima.size(); ++k) {
    const am::Optimum& o = optima[k];
    values.mutable_at(k) = o.value;
    // An infeasible entry keeps its value and gets None for cuts and trend, so index k means the
    // same optimum in all three results. A feasible one without cuts gets an empty array instead.
    if (!o.feasible) {
      cuts.append(py::none());
      trends.append(py::none());
      continue;
    }
    py::array_t<std::int64_t> c(static_cast<py::ssize_t>(o.cuts.size()));
    for (std::size_t b = 0; b < o.cuts.size(); ++b)
      c.mutable_at(b) = static_cast<std::int64_t>(o.cuts[b]);
    cuts.append(std::move(c));
    trends.append(trendName(o.trend));
  }
  return py::make_tuple(std::move(values), std::move(cuts), std::move(trends));
}

}  // namespace

void registerOptimal(py::module_& m) {
  // pybind11 pairs these names with mergeAdjacent's parameters by position, so both lists must
  // change together; swapping two array names would still compile. Arguments after max_bins are
  // keyword-only.
  m.def("merge_adjacent", &mergeAdjacent, py::arg("objective"), py::arg("max_bins"),
        py::kw_only(), py::arg("events") = py::none(), py::arg("non_events") = py::none(),
        py::arg("event_rows") = py::none(), py::arg("non_event_rows") = py::none(),
        py::arg("weight") = py::none(), py::arg("sum_y") = py::none(),
        py::arg("sum_y2") = py::none(), py::arg("rows") = py::none(),
        py::arg("cost") = py::none(), py::arg("min_bin_size") = 0.0,
        py::arg("min_bin_events") = 0.0, py::arg("monotonic_trend") = py::none(),
        py::arg("min_diff") = 0.0, py::arg("max_pvalue") = py::none(),
        py::arg("iv_smoothing") = 1e-6);
}
