// Switch move: one node to another group, its score carried from the old group's level to the new one's.
#include <cmath>
#include <cstdint>
#include <span>

#include "model/mcmc.h"
#include "model/random_draws.h"
#include "moves/move_counter.h"

namespace kelvarn {

// A node v of group r goes to group t as draw_opponent_move draws them, and its scaled
// score x moves with it by the difference of the two groups' levels without v:
//   x' = x + m_t - m_r,   m_q = τ² S_q / (1 + n_q τ²)   (τ = group_depth / individual_depth),
// with S_q and n_q the sum and count of the scaled scores of q's members other than v (m_q is
// the mean of a further member's scaled score under the score prior). Both levels leave out v, so
// the same move drawn from (t, x') gives back (r, x): the shift is its own inverse, with unit
// Jacobian. A node that stands above or below its group's level keeps that place in the new
// group, so it can cross between groups whose levels lie far apart, which a single-site move
// (score held) or a score move (group held) crosses only through states of negligible weight.
// The move never creates or empties a group (v alone in r, or t = r: nothing happens). The test
// takes exp(-dE) with dE = beta (ΔH_A_G_b + ΔH_Adir_G_A_s_nu) + ΔH_s_G_b_depths, times the
// target's ratio of opponent_group_log_ratio. Its test is that of the partition moves.
void MCMC::switch_move() {
  count_event(switch_proposals);
  int32_t v, t;
  double log_hastings;
  if (!draw_opponent_move(v, t, log_hastings)) return;
  const int32_t r = partition[v];

  const double tau2 = score_tau2();
  const double x = scaled_scores[v];
  const double level_r =
      tau2 * (group_scaled_score_sums[r] - x) / (1.0 + (node_counts[r] - 1.0) * tau2);
  const double level_t = tau2 * group_scaled_score_sums[t] / (1.0 + node_counts[t] * tau2);
  const double x_new = x + (level_t - level_r);

  const KeptScore kept_score = keep_score(v, t);
  const double kept_H_Adir = kept_score.H_Adir;
  const double kept_H_s = kept_score.H_s;
  // First the score inside r, then the group at the new score.
  change_scaled_score(v, x_new, tau2, std::log(ties_parameter));
  const double dE_score = beta * (H_Adir_G_A_s_nu - kept_H_Adir) + (H_s_G_b_depths - kept_H_s);

  double dE = 0.0;
  bool accepted;
  if (move_settings.evaluate_single_site_in_place && single_site_change_in_place(v, t, dE)) {
    accepted = !(uniform_draw(rng) >= std::exp(log_hastings - dE_score - dE));
    if (accepted) flip_nodes(std::span<const int32_t>(&v, 1), t);
  } else {
    const TermSnapshot kept = snapshot_terms();
    const double kept_H_A_G_b = H_A_G_b;
    const double kept_H_s_moved = H_s_G_b_depths;
    flip_nodes(std::span<const int32_t>(&v, 1), t);
    // beta tempers the block model's likelihood; the score prior is not tempered.
    dE = beta * (H_A_G_b - kept_H_A_G_b) + (H_s_G_b_depths - kept_H_s_moved);
    accepted = !(uniform_draw(rng) >= std::exp(log_hastings - dE_score - dE));
    if (!accepted) restore_flip(std::span<const int32_t>(&v, 1), r, kept);
  }
  if (accepted) {
    count_event(accepted_switch_proposals);
    return;
  }
  // Back to the state the move started from, whose values are known.
  restore_score(kept_score);
}

KeptScore MCMC::keep_score(int32_t v, int32_t t) const {
  const int32_t r = partition[v];
  return KeptScore{v, r, t, scaled_scores[v], scores[v], group_scaled_score_sums[r],
                   group_scaled_score_sums[t], H_Adir_G_A_s_nu, H_s_G_b_depths};
}

void MCMC::restore_score(const KeptScore& kept) {
  scaled_scores[kept.v] = kept.scaled;
  scores[kept.v] = kept.score;
  group_scaled_score_sums[kept.r] = kept.sum_r;
  group_scaled_score_sums[kept.t] = kept.sum_t;
  H_Adir_G_A_s_nu = kept.H_Adir;
  H_s_G_b_depths = kept.H_s;
}

}  // namespace kelvarn
