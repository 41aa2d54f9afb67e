// Depth-rescale move: individual_depth moves while every score stays, the scaled scores follow.
#include <cmath>
#include <cstdint>

#include "model/mcmc.h"
#include "model/random_draws.h"

namespace kelvarn {

// A Metropolis step on ln d with the scores s held, so x = s / d changes and the comparison
// likelihood does not. The standard depth move holds x instead; with strong data it can only
// take tiny steps, since every score moves with d. This one changes only the score prior:
// the law is exp(-H_s_G_b_depths) in (x, u) with u = (2/pi) atan(d / 4), the measure the
// standard move's proposal is symmetric in, so in (s, ln d) the density gains the Jacobian
// d^-N * d / (16 + d^2). The score prior enters unscaled by beta, as in the score move.
void MCMC::depth_rescale_move() {
  if (individual_depth_fixed || scores_fixed || num_nodes == 0) return;
  const double d = individual_depth;
  const double step = normal_draw(rng, 0.0, move_settings.depth_rescale_step);
  const double d_new = d * std::exp(step);
  if (!(d_new > 0.0) || !std::isfinite(d_new)) return;

  // The proposal's scaled scores and group sums are built aside and swapped in; a rejection
  // swaps the kept ones back.
  const double kept_H_s = H_s_G_b_depths;
  rescale_kept_scaled.resize(static_cast<size_t>(num_nodes));
  rescale_kept_sums.assign(group_scaled_score_sums.begin(), group_scaled_score_sums.end());
  for (int32_t r = 0; r < num_groups; ++r) rescale_kept_sums[r] = 0.0;
  for (int32_t i = 0; i < num_nodes; ++i) rescale_kept_scaled[i] = scores[i] / d_new;
  for (int32_t i = 0; i < num_nodes; ++i) rescale_kept_sums[partition[i]] += rescale_kept_scaled[i];
  scaled_scores.swap(rescale_kept_scaled);
  group_scaled_score_sums.swap(rescale_kept_sums);
  individual_depth = d_new;
  H_s_G_b_depths = calculate_H_s_G_b_depths();

  const double log_ratio = -(H_s_G_b_depths - kept_H_s) - (num_nodes - 1.0) * step -
                           std::log((16.0 + d_new * d_new) / (16.0 + d * d));
  const double u = uniform_draw(rng);
  const bool accepted = std::exp(log_ratio) > u;
  if (move_tuning.adapting) {
    move_settings.depth_rescale_step =
        adapted_step(move_settings.depth_rescale_step, accepted, move_tuning.target_acceptance,
                     move_tuning.depth_rescale_visits++, 1e-4, 2.0);
  }
  if (accepted) return;
  individual_depth = d;
  scaled_scores.swap(rescale_kept_scaled);
  group_scaled_score_sums.swap(rescale_kept_sums);
  H_s_G_b_depths = kept_H_s;
}

}  // namespace kelvarn
