// Single-site move: one node to another existing group or to a new group, Metropolis test at beta.
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "model/mcmc.h"
#include "model/random_draws.h"
#include "moves/move_counter.h"

namespace kelvarn {

void MCMC::single_site_move() {
  count_event(single_site_proposals);
  const double u1 = uniform_draw(rng);
  const int32_t B = num_groups;
  const double N = num_nodes;

  const int32_t r = uniform_int(rng, 0, B - 1);
  const int32_t n_r = node_counts[r];
  const int32_t v = group_members[r][uniform_int(rng, 0, n_r - 1)];

  const bool alone = n_r == 1;
  int32_t t;
  if (alone) {
    if ((B - 1) / N >= u1) return;
    if (num_groups_fixed) return;
    // A node alone in the only group has nowhere to go.
    if (B < 2) return;
    // Read in the numbering after r's removal: t = r names the current last group.
    t = uniform_int(rng, 0, B - 2);
  } else if (B / N >= u1) {
    if (num_groups_fixed) return;
    t = B;
  } else {
    t = uniform_int(rng, 0, B - 1);
    if (t == r) return;
  }

  // A move between two existing groups is evaluated in place and carried out only when
  // accepted.
  double dE_in_place = 0.0;
  if (!alone && t != B && move_settings.evaluate_single_site_in_place &&
      single_site_change_in_place(v, t, dE_in_place)) {
    const double u2 = uniform_draw(rng);
    if (!(u2 >= std::exp(-dE_in_place))) {
      flip_nodes(std::span<const int32_t>(&v, 1), t);
      count_event(accepted_single_site_proposals);
      return;
    }
    // r's member list and the two groups' score sums as a move carried out and undone leaves
    // them (v trades places with r's last member; the sums keep the rounding of taking v's
    // score out and back), so that the chain draws and proposes exactly as it always has.
    const double x = scaled_scores[v];
    group_scaled_score_sums[r] = (group_scaled_score_sums[r] - x) + x;
    group_scaled_score_sums[t] = (group_scaled_score_sums[t] + x) - x;
    std::vector<int32_t>& members = group_members[r];
    const int64_t at = member_position[v];
    const int32_t last = members.back();
    members[at] = last;
    member_position[last] = at;
    members.back() = v;
    member_position[v] = static_cast<int64_t>(members.size()) - 1;
    return;
  }

  const TermSnapshot kept = snapshot_terms();
  const double kept_H_A_G_b = H_A_G_b;
  const double kept_H_s = H_s_G_b_depths;
  flip_nodes(std::span<const int32_t>(&v, 1), t);
  // beta tempers the block model's likelihood; the score prior is not tempered.
  const double dE = beta * (H_A_G_b - kept_H_A_G_b) + (H_s_G_b_depths - kept_H_s);

  const double u2 = uniform_draw(rng);
  const double a = std::exp(-dE);
  if (!(u2 >= a)) {
    count_event(accepted_single_site_proposals);
    return;
  }
  // Back to the state the move started from, whose terms are known.
  restore_flip(std::span<const int32_t>(&v, 1), alone ? num_groups : r, kept);
}

}  // namespace kelvarn
