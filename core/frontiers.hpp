// Frontier containers: the candidates that have a best split ready and wait to be split.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstddef>
#include <deque>
#include <vector>

namespace binforge {
namespace frontiers {

template <typename T>
class IFrontier {
 public:
  virtual ~IFrontier() = default;
  virtual T& top() = 0;  // precondition: !empty()
  virtual void pop() = 0;
  virtual void push(const T& candidate) = 0;
  virtual std::size_t size() const = 0;
  virtual bool empty() const { return size() == 0; }
};

// Last in, first out: depth-first growth when there is no leaf budget.
template <typename T>
class Stack final : public IFrontier<T> {
 public:
  T& top() override { return items.back(); }
  void pop() override { items.pop_back(); }
  void push(const T& candidate) override { items.push_back(candidate); }
  std::size_t size() const override { return items.size(); }

 private:
  std::deque<T> items;  // a deque never moves the candidates it holds
};

// Total order on doubles matching std::weak_order: -NaN < -inf < ... < +inf < +NaN, -0 == +0,
// NaNs of one sign equal. Keeps the heap valid whatever the gains are.
inline std::int64_t weakOrderKey(double x) {
  if (x != x) return std::signbit(x) ? INT64_MIN : INT64_MAX;
  if (x == 0.0) return 0;
  const auto bits = std::bit_cast<std::int64_t>(x);
  // Negative doubles order inversely to their bit patterns; map them below zero.
  return bits < 0 ? -(bits & INT64_MAX) : bits;
}

template <typename T>
struct GainLess {
  bool operator()(const T& a, const T& b) const { return weakOrderKey(a.gain) < weakOrderKey(b.gain); }
};

// Max-heap by gain: best-first growth that spends a leaf budget on the largest gains.
template <typename T>
class Heap final : public IFrontier<T> {
 public:
  T& top() override { return items.front(); }
  void pop() override {
    std::pop_heap(items.begin(), items.end(), GainLess<T>{});
    items.pop_back();
  }
  void push(const T& candidate) override {
    items.push_back(candidate);
    std::push_heap(items.begin(), items.end(), GainLess<T>{});
  }
  std::size_t size() const override { return items.size(); }

 private:
  std::vector<T> items;  // invariant: a binary max-heap under GainLess
};

}  // namespace frontiers
}  // namespace binforge
