// The companion's private module: the single-pass column statistics of its column test.
#pragma once

#include <pybind11/pybind11.h>

// Adds count_classes and finite_order_statistics to the module.
void bindColumnPasses(pybind11::module_& m);
