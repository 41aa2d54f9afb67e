// Depth-rescale moves: individual_depth moves with every score held, or with the groups' mean scores held.
#include <cmath>
#include <cstdint>

#include "model/mcmc.h"
#include "model/random_draws.h"

namespace kelvarn {

// The Metropolis test of a depth move (accepts when exp(log_ratio) > u), and the adaptation of
// its step while adapting.
bool MCMC::depth_step_test(double log_ratio, double& step, int32_t& visits) {
  const double u = uniform_draw(rng);
  const bool accepted = std::exp(log_ratio) > u;
  if (move_tuning.adapting)
    step = adapted_step(step, accepted, move_tuning.target_acceptance, visits++, 1e-4, 2.0);
  return accepted;
}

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
  if (depth_step_test(log_ratio, move_settings.depth_rescale_step,
                      move_tuning.depth_rescale_visits))
    return;
  individual_depth = d;
  scaled_scores.swap(rescale_kept_scaled);
  group_scaled_score_sums.swap(rescale_kept_sums);
  H_s_G_b_depths = kept_H_s;
}

// A Metropolis step on ln d that keeps every group's mean score and scales the scores' spread
// around it with d: s_i -> m_r + (d' / d) (s_i - m_r) for m_r the mean score of i's group r,
// which in scaled scores is x_i -> x_i + (d / d' - 1) S_r / n_r, the group's mean scaled score
// scaled by d / d' and the deviations from it held. Where the games tell players of one group
// apart only weakly, d and the spread of the scores inside the groups move together: when d is
// small, every move that holds the scaled scores moves all scores (the group levels included,
// which the games fix) and the depth-rescale move, which holds the scores, widens the scaled
// deviations against the score prior, so both take only tiny steps; this move changes neither
// the group levels nor the scaled deviations, and the comparison likelihood only through the
// spread. In (x, u), u = (2/pi) atan(d / 4), the map's Jacobian is (d / d')^B, so the density
// in (x, ln d) gives the test exp(-ΔH_s_G_b_depths - beta ΔH_Adir_G_A_s_nu) (d' / d)^(1 - B)
// (16 + d²) / (16 + d'²).
// Where the games hardly tell a group's members apart, the law of d stays flat down to 0, and
// with the group levels held the scaled scores grow like 1 / d: below a depth of 0.001 (the
// smallest the front end accepts) the score prior's terms cancel beyond what doubles resolve.
// The move therefore stays out of that range, from and to: a proposal with either depth below
// it is refused, a rule symmetric in the two, so the test stands as it is (the other depth moves
// still reach the whole range).
constexpr double smallest_spread_depth = 1e-3;

void MCMC::spread_rescale_move() {
  if (individual_depth_fixed || scores_fixed || num_nodes == 0) return;
  const double d = individual_depth;
  const double step = normal_draw(rng, 0.0, move_settings.spread_rescale_step);
  const double d_new = d * std::exp(step);
  if (!(d_new >= smallest_spread_depth) || !(d >= smallest_spread_depth) || !std::isfinite(d_new))
    return;

  const double kept_H_s = H_s_G_b_depths;
  const double kept_H_Adir = H_Adir_G_A_s_nu;
  const size_t n = static_cast<size_t>(num_nodes);
  rescale_kept_scaled.resize(n);
  rescale_kept_scores.resize(n);
  rescale_kept_sums.assign(group_scaled_score_sums.begin(), group_scaled_score_sums.end());
  const double shift = d / d_new - 1.0;
  for (int32_t r = 0; r < num_groups; ++r) rescale_kept_sums[r] = 0.0;
  for (int32_t i = 0; i < num_nodes; ++i) {
    const int32_t r = partition[i];
    const double x = scaled_scores[i] + shift * group_scaled_score_sums[r] / node_counts[r];
    rescale_kept_scaled[i] = x;
    rescale_kept_scores[i] = x * d_new;
    rescale_kept_sums[r] += x;
  }
  scaled_scores.swap(rescale_kept_scaled);
  scores.swap(rescale_kept_scores);
  group_scaled_score_sums.swap(rescale_kept_sums);
  individual_depth = d_new;
  H_s_G_b_depths = calculate_H_s_G_b_depths();
  H_Adir_G_A_s_nu = calculate_H_Adir_G_A_s_nu();

  const double log_ratio = -(H_s_G_b_depths - kept_H_s) - beta * (H_Adir_G_A_s_nu - kept_H_Adir) -
                           (num_groups - 1.0) * step -
                           std::log((16.0 + d_new * d_new) / (16.0 + d * d));
  if (depth_step_test(log_ratio, move_settings.spread_rescale_step,
                      move_tuning.spread_rescale_visits))
    return;
  individual_depth = d;
  scaled_scores.swap(rescale_kept_scaled);
  scores.swap(rescale_kept_scores);
  group_scaled_score_sums.swap(rescale_kept_sums);
  H_s_G_b_depths = kept_H_s;
  H_Adir_G_A_s_nu = kept_H_Adir;
}

}  // namespace kelvarn
