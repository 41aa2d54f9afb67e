// The partition term H_b, the edge-count term H_M and the degree term H_k.
#include <cmath>

#include "entropy/edge_count_summands.h"
#include "model/compensated_sum.h"
#include "model/mcmc.h"
#include "model/numerics.h"

namespace kelvarn {

double MCMC::calculate_H_b() const {
  const double n = static_cast<double>(num_nodes);
  double h = log_binomial(n - 1.0, static_cast<double>(num_groups) - 1.0) + std::log(n) +
             log_factorial(num_nodes);
  for (int32_t r = 0; r < num_groups; ++r) h -= log_factorial(node_counts[r]);
  return h;
}

double MCMC::calculate_H_M() const {
  // Pairs of distinct groups without edges contribute a summand that depends only on the two
  // sizes: sum them over every pair of groups by size, then add for each pair with edges its
  // excess over that summand (the same numbers the moves' updates use).
  const EdgeCountSummands pair(*this);
  CompensatedSum h;
  const std::vector<int32_t>& sizes = group_sizes.sizes;
  for (size_t a = 0; a < sizes.size(); ++a) {
    const int32_t na = sizes[a];
    const double ca = group_sizes.groups_of_size[na];
    h.add(ca * (ca - 1.0) * 0.5 * pair.empty(na, na));
    for (size_t b = a + 1; b < sizes.size(); ++b)
      h.add(ca * group_sizes.groups_of_size[sizes[b]] * pair.empty(na, sizes[b]));
  }
  for (int32_t r = 0; r < num_groups; ++r) {
    const int32_t inside = static_cast<int32_t>(static_cast<double>(edge_counts[r][r]) * 0.5);
    h.add(pair.inside(inside, node_counts[r]));
    for (const PairRow::Cell& cell : edge_counts[r].cells) {
      const int32_t s = cell.group;
      if (s <= r) continue;
      h.add(-pair.excess(cell.count, node_counts[r], node_counts[s]));
    }
  }
  return h.value();
}

double MCMC::group_degree_term(int32_t n, int32_t e) const {
  if (degree_correction_concentration >= 1e8)
    return e * std::log(static_cast<double>(n)) - group_log_factorial(e);
  spread_log_gamma.prepare(degree_correction_concentration);
  const double spread = n * degree_correction_concentration;
  int sign = 0;
  return ::lgamma_r(spread + e, &sign) - spread_log_gamma(n) - group_log_factorial(e);
}

double MCMC::calculate_H_k() const {
  const double kappa = degree_correction_concentration;
  double h = 0.0;
  // Dirichlet-multinomial degrees within each group below the concentration 1e8, uniform
  // multinomial above.
  for (int32_t r = 0; r < num_groups; ++r) h += group_degree_term(node_counts[r], edge_counts_sum[r]);
  if (kappa < 1e8) {
    for (int32_t i = 0; i < num_nodes; ++i) {
      h -= log_binomial(static_cast<double>(degrees[i]) + kappa - 1.0, kappa - 1.0);
    }
  } else {
    for (int32_t i = 0; i < num_nodes; ++i) h += log_factorial(degrees[i]);
  }
  return h;
}

}  // namespace kelvarn
