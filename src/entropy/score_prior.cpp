// The score prior H_s_G_b_depths: scaled scores normal around integrated-out group levels.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "model/mcmc.h"

namespace kelvarn {

double MCMC::calculate_H_s_G_b_depths() const {
  const double log_sqrt_pi = 0.5 * std::log(std::numbers::pi);
  const double d = individual_depth;
  const double g = group_depth;
  double h = 0.0;
  for (int32_t i = 0; i < num_nodes; ++i) h += scaled_scores[i] * scaled_scores[i] + log_sqrt_pi;
  for (int32_t r = 0; r < num_groups; ++r) {
    const double c = static_cast<double>(node_counts[r]) * g * g / (d * d) + 1.0;
    const double m = 1.0 / std::sqrt(c);
    const double sum = group_scaled_score_sums[r];
    h -= std::log(m) + m * m * g * g * sum * sum / (d * d);
  }
  // The prior of the home advantage, a score-like parameter, when the data have home sides.
  if (data->has_venue) h += home_advantage_prior(home_advantage);
  return h;
}

// The group parts of the prior cancel most of the nodes' x_i² when the scaled scores sit far
// from 0 at their group's level: both are then about S_r² / n_r per group, and every update of
// one of them rounds at that size. Past this ratio of that size to the term itself, a long
// sweep call could pile up rounding close to the check's tolerance (1e-6 relative), so the
// stored values are recomputed after every sweep; below it they never are, and the moves'
// incremental updates stand as they are. The scaled scores are re-derived from the scores first,
// as the check derives them (x = s / d, group sums in node order): at depths far below the
// scores' size (moves that hold the groups' mean scores reach them) a scaled score kept by a
// move differs from s / d by a rounding that the term's cancellation lifts past the tolerance.
constexpr double ill_conditioned_ratio = 1e3;

void MCMC::refresh_ill_conditioned_score_prior() {
  double size = 0.0;
  for (int32_t r = 0; r < num_groups; ++r) {
    const double S = group_scaled_score_sums[r];
    if (node_counts[r] > 0) size += S * S / node_counts[r];
  }
  // NaN sizes or terms are left to the check, which reports them.
  if (!(size > ill_conditioned_ratio * std::max(1.0, std::fabs(H_s_G_b_depths)))) return;
  for (int32_t i = 0; i < num_nodes; ++i) scaled_scores[i] = scores[i] / individual_depth;
  std::fill(group_scaled_score_sums.begin(), group_scaled_score_sums.begin() + num_groups, 0.0);
  for (int32_t i = 0; i < num_nodes; ++i) group_scaled_score_sums[partition[i]] += scaled_scores[i];
  H_s_G_b_depths = calculate_H_s_G_b_depths();
}

}  // namespace kelvarn
