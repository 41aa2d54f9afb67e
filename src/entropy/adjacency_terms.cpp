// The adjacency term H_A_G_k_M_b and the edge-weight term H_W.
#include <cmath>

#include "model/mcmc.h"
#include "model/numerics.h"

namespace kelvarn {

double MCMC::calculate_H_A_G_k_M_b() const {
  double h = 0.0;
  if (!weighted_SBM) {
    // Both orientations of an edge are entries; a self-loop entry appears once.
    const FlatLayer& adjacency = data->flat_adjacency;
    for (int32_t i = 0; i < num_nodes; ++i) {
      for (int64_t e = adjacency.offsets[i]; e < adjacency.offsets[i + 1]; ++e) {
        const auto [j, w] = adjacency.entries[e];
        const int32_t a = static_cast<int32_t>(w);
        h += j == i ? log_factorial2(a) : log_factorial(a);
      }
    }
  }
  for (int32_t i = 0; i < num_nodes; ++i) h -= log_factorial(degrees[i]);
  for (int32_t r = 0; r < num_groups; ++r) {
    // Pairs without edges add ln 0! = 0.
    for (const PairRow::Cell& cell : edge_counts[r].cells) {
      const int32_t s = cell.group;
      // Cells with s < r are skipped so that each pair of groups counts once. The diagonal cell
      // holds twice the number of edges inside the group, which is why calculate_H_W halves it.
      if (s > r) h -= log_factorial(cell.count);
      if (s == r) h -= log_factorial2(cell.count);
    }
    h += log_factorial(edge_counts_sum[r]);
  }
  return h;
}

double MCMC::calculate_H_W() const {
  double h = 0.0;
  for (int32_t r = 0; r < num_groups; ++r) {
    const PairRow& row = edge_counts[r];
    for (int32_t c = 0; c < row.size(); ++c) {
      const int32_t s = row.cells[c].group;
      const double w = row.weights[c];
      if (s == r) {
        const int32_t m = row.cells[c].count / 2;
        // A pair with a single edge adds nothing. With count 6 and weight 8, m is 3 and the term
        // is 2 ln 4 - ln 2! = ln 8, about 2.08.
        if (m > 0) h += static_cast<double>(m - 1) * std::log(w / 2.0) - log_factorial(m - 1);
      } else if (s > r) {
        const int32_t e = row.cells[c].count;
        if (e > 0) h += static_cast<double>(e - 1) * std::log(w) - log_factorial(e - 1);
      }
    }
  }
  const int64_t groups = num_groups;
  // Three groups give 5 and one group gives 0, which skips the term.
  const int64_t pairs = groups * (groups + 1) / 2 - 1;
  if (total_edge_weight > 0.0 && pairs > 0) {
    const double p = static_cast<double>(pairs);
    int sign = 0;
    // lgamma_r returns the sign through its argument, whereas lgamma may write the global signgam,
    // which concurrent callers would share.
    h += p * std::log(total_edge_weight) - ::lgamma_r(p + 1.0, &sign);
  }
  return h;
}

}  // namespace kelvarn
