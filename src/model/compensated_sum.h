// CompensatedSum: a sum of many doubles with Neumaier's compensation of the rounding.
#pragma once

#include <cmath>

namespace kelvarn {

// The parts of the edge-count term run over thousands of group pairs and can be far larger
// than the term they update, so their rounding must not pile up.
struct CompensatedSum {
  double sum = 0.0;
  double lost = 0.0;

  void add(double x) {
    const double t = sum + x;
    lost += std::fabs(sum) >= std::fabs(x) ? (sum - t) + x : (x - t) + sum;
    sum = t;
  }
  // An infinite or NaN sum is the value as it is (its compensation means nothing).
  double value() const { return std::isfinite(sum) ? sum + lost : sum; }
};

// The mean edge count n_a * density * n_b of a pair of distinct groups, multiplied in the
// same order from either side of the pair (smaller size first), so that a pair's summand is
// the same number in every update and in the full evaluation.
inline double between_groups_mean(double na, double density, double nb) {
  return na <= nb ? na * density * nb : nb * density * na;
}

}  // namespace kelvarn
