// The score prior H_s_G_b_depths: scaled scores normal around integrated-out group levels.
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

}  // namespace kelvarn
