// SpreadLogGamma: ln Γ(n κ) per group size n for the current degree-correction concentration κ.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace kelvarn {

// The degree term of a group of n nodes with e edge ends is
// ln C(n κ + e - 1, n κ - 1) = ln Γ(n κ + e) - ln Γ(n κ) - ln e!, whose middle part depends on
// n alone: kept per n, computed when first asked for and marked with the generation of the κ
// it belongs to, so that a change of κ costs one increment.
struct SpreadLogGamma {
  double kappa = std::numeric_limits<double>::quiet_NaN();
  uint32_t generation = 0;
  std::vector<double> values;
  std::vector<uint32_t> stamps;

  void prepare(double kappa_now) {
    if (kappa_now == kappa) return;
    kappa = kappa_now;
    if (++generation == 0) {
      // After 2^32 changes the stamps could match again: start over once.
      std::fill(stamps.begin(), stamps.end(), 0u);
      generation = 1;
    }
  }

  double operator()(int32_t n) {
    if (static_cast<size_t>(n) >= stamps.size()) {
      const size_t size = 2 * static_cast<size_t>(n) + 64;
      values.resize(size);
      stamps.resize(size, 0u);
    }
    if (stamps[n] != generation) {
      int sign = 0;
      values[n] = ::lgamma_r(n * kappa, &sign);
      stamps[n] = generation;
    }
    return values[n];
  }
};

}  // namespace kelvarn
