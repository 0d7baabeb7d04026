// What the C++ benchmarks share: timing one run and the median of several.
#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

namespace tavlin::bench {

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Seconds that `f` took.
template <class F>
double timed(F f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace tavlin::bench
