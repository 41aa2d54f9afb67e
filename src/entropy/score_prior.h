// One group's term of the score prior's energy H_s, from its size and scaled-score sum.
#pragma once

#include <cmath>

namespace kelvarn {

// 0.5 ln c - tau2 S^2 / c with c = 1 + n tau2, for a group of n nodes whose scaled scores sum
// to S (tau2 the squared ratio of group_depth to individual_depth). H_s adds the nodes' own
// x^2 to the sum of these over the groups.
inline double group_prior_part(double n, double S, double tau2) {
  const double c = 1.0 + n * tau2;
  return 0.5 * std::log(c) - tau2 * S * S / c;
}

}  // namespace kelvarn
