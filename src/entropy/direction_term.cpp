// The direction and ties likelihood H_Adir_G_A_s_nu (Davidson model of paired comparisons).
#include <cmath>

#include "model/mcmc.h"
#include "model/numerics.h"

namespace kelvarn {

double MCMC::calculate_H_Adir_G_A_s_nu() const {
  if (num_nodes < 1) return 0.0;
  const double log_nu = std::log(ties_parameter);
  // Node i's wins, losses and ties lie at parts 3i, 3i + 1 and 3i + 2 of the flat layer.
  const FlatLayer& c = data->flat_comparisons;
  double h = 0.0;
  for (int32_t i = 0; i < num_nodes; ++i) {
    const double s_i = scores[i];
    const int64_t* part = c.parts_of(i);
    const int64_t wins_begin = part[0], wins_end = part[1];
    const int64_t ties_begin = part[2], ties_end = part[3];
    for (int64_t e = wins_begin; e < wins_end; ++e) {
      const auto [j, w] = c.entries[e];
      const double s_j = scores[j];
      const double log_norm = log_sum_exp(s_i, s_j, log_nu + s_i / 2.0 + s_j / 2.0);
      h += log_factorial(static_cast<int32_t>(w)) - w * (s_i - log_norm);
    }
    for (int64_t e = ties_begin; e < ties_end; ++e) {
      const auto [j, t] = c.entries[e];
      if (j <= i) continue;
      const double s_j = scores[j];
      const double tie = log_nu + s_i / 2.0 + s_j / 2.0;
      const double log_norm = log_sum_exp(s_i, s_j, tie);
      h += log_factorial(static_cast<int32_t>(t)) - t * (tie - log_norm);
    }
  }
  if (data->has_venue) h += venue_direction_terms();
  // Less ln (comparisons of the pair)! over the pairs, a constant of the data.
  return h - data->neighbor_log_factorials;
}

double MCMC::venue_direction_terms() const {
  // The home side plays with its score raised by the home advantage; every game is counted once,
  // from its home side's entries.
  const double log_nu = std::log(ties_parameter);
  const double eta = home_advantage;
  const std::vector<int64_t>& offsets = data->venue_offsets;
  double h = 0.0;
  for (int32_t i = 0; i < num_nodes; ++i) {
    for (int64_t e = offsets[i]; e < offsets[i + 1]; ++e) {
      const VenueEntry& v = data->venue_entries[e];
      if (!v.at_home) continue;
      const double s_i = scores[i] + eta, s_j = scores[v.node];
      const double tie = log_nu + s_i / 2.0 + s_j / 2.0;
      const double log_norm = log_sum_exp(s_i, s_j, tie);
      h += log_factorial(static_cast<int32_t>(v.won)) + log_factorial(static_cast<int32_t>(v.lost)) +
           log_factorial(static_cast<int32_t>(v.drawn)) - v.won * (s_i - log_norm) -
           v.lost * (s_j - log_norm);
      if (v.drawn != 0.0) h -= v.drawn * (tie - log_norm);
    }
  }
  return h;
}

}  // namespace kelvarn
