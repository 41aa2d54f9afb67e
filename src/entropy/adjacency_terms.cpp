// The adjacency term H_A_G_k_M_b and the edge-weight term H_W.
#include <cmath>

#include "model/mcmc.h"
#include "model/numerics.h"

namespace kelvarn {

double MCMC::calculate_H_A_G_k_M_b() const {
  double h = 0.0;
  if (!weighted_SBM) {
    // Both orientations of an edge are entries; a self-loop entry appears once.
    for (int32_t i = 0; i < num_nodes; ++i) {
      for (const auto& [j, w] : adjacency[i]) {
        const int32_t a = static_cast<int32_t>(w);
        h += j == i ? log_factorial2(a) : log_factorial(a);
      }
    }
  }
  for (int32_t i = 0; i < num_nodes; ++i) h -= log_factorial(degrees[i]);
  for (int32_t r = 0; r < num_groups; ++r) {
    for (int32_t s = r; s < num_groups; ++s) {
      h -= s == r ? log_factorial2(edge_counts[r][r]) : log_factorial(edge_counts[r][s]);
    }
    h += log_factorial(edge_counts_sum[r]);
  }
  return h;
}

double MCMC::calculate_H_W() const {
  double h = 0.0;
  for (int32_t r = 0; r < num_groups; ++r) {
    const int32_t m = edge_counts[r][r] / 2;
    if (m > 0) {
      h += static_cast<double>(m - 1) * std::log(edge_weights[r][r] / 2.0) - log_factorial(m - 1);
    }
    for (int32_t s = r + 1; s < num_groups; ++s) {
      const int32_t e = edge_counts[r][s];
      if (e > 0) h += static_cast<double>(e - 1) * std::log(edge_weights[r][s]) - log_factorial(e - 1);
    }
  }
  const int64_t groups = num_groups;
  const int64_t pairs = groups * (groups + 1) / 2 - 1;
  if (total_edge_weight > 0.0 && pairs > 0) {
    const double p = static_cast<double>(pairs);
    int sign = 0;
    h += p * std::log(total_edge_weight) - ::lgamma_r(p + 1.0, &sign);
  }
  return h;
}

}  // namespace kelvarn
