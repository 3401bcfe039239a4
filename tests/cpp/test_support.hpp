// Small helpers shared by the native test files.
#pragma once

#include <cmath>
#include <exception>
#include <functional>
#include <string>

namespace binforge_test {

// The message of the exception `f` throws, or "" when it returns normally.
inline std::string messageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Equal values, with NaN equal to NaN (results over NaN input are compared as they come).
inline bool sameDouble(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

}  // namespace binforge_test
