// Neighbour move: one node to the group of one of its neighbours, Metropolis-Hastings test at beta.
#include <cmath>
#include <cstdint>
#include <span>

#include "model/mcmc.h"
#include "model/model_data.h"
#include "model/random_draws.h"
#include "moves/move_counter.h"

namespace kelvarn {

// With probability neighbour_uniform_share (or always when v has no neighbour) a group uniform
// over the B existing ones, else the group of a uniformly drawn entry of v's neighbour list.
int32_t MCMC::draw_opponent_group(int32_t v) {
  const FlatLayer& adjacency = data->flat_adjacency;
  const int64_t first = adjacency.offsets[v], last = adjacency.offsets[v + 1];
  const int64_t k = last - first;
  const double share = k == 0 ? 1.0 : move_settings.neighbour_uniform_share;
  if (share >= 1.0 || uniform_draw(rng) < share) return uniform_int(rng, 0, num_groups - 1);
  return partition[adjacency.entries[first + uniform_int64(rng, 0, k - 1)].node];
}

// q(r -> t) = e / B + (1 - e) k_t / k, with k the length of v's list and k_t its entries other
// than v in group t; the reverse proposal reads k_r the same way (v's own entries go with v and
// count for neither). The log of q(t -> r) / q(r -> t) (n_t + 1) / n_r, the second factor being
// the group sizes' multinomial factor of H_b, for a move that keeps both groups.
double MCMC::opponent_group_log_ratio(int32_t v, int32_t r, int32_t t) const {
  const FlatLayer& adjacency = data->flat_adjacency;
  const int64_t first = adjacency.offsets[v], last = adjacency.offsets[v + 1];
  const int64_t k = last - first;
  const double share = k == 0 ? 1.0 : move_settings.neighbour_uniform_share;
  int64_t to_t = 0, to_r = 0;
  for (int64_t e = first; e < last; ++e) {
    const int32_t w = adjacency.entries[e].node;
    if (w == v) continue;
    const int32_t g = partition[w];
    to_t += g == t;
    to_r += g == r;
  }
  const double uniform = share / num_groups;
  const double spread = k == 0 ? 0.0 : (1.0 - share) / static_cast<double>(k);
  const double forward = uniform + spread * static_cast<double>(to_t);
  const double backward = uniform + spread * static_cast<double>(to_r);
  return std::log(backward / forward) + std::log(static_cast<double>(node_counts[t]) + 1.0) -
         std::log(static_cast<double>(node_counts[r]));
}

bool MCMC::draw_opponent_move(int32_t& v, int32_t& t, double& log_hastings) {
  if (num_groups < 2) return false;
  v = uniform_int(rng, 0, num_nodes - 1);
  const int32_t r = partition[v];
  t = draw_opponent_group(v);
  if (t == r || node_counts[r] == 1) return false;
  log_hastings = opponent_group_log_ratio(v, r, t);
  return true;
}

// A node v of group r goes to group t as draw_opponent_move draws them. The move never creates
// or empties a group, so B stays. The test takes exp(-dE) times the ratio of
// opponent_group_log_ratio.
void MCMC::neighbour_move() {
  count_event(neighbour_proposals);
  int32_t v, t;
  double log_hastings;
  if (!draw_opponent_move(v, t, log_hastings)) return;
  const int32_t r = partition[v];

  double dE = 0.0;
  if (move_settings.evaluate_single_site_in_place && single_site_change_in_place(v, t, dE)) {
    if (!(uniform_draw(rng) >= std::exp(log_hastings - dE))) {
      flip_nodes(std::span<const int32_t>(&v, 1), t);
      count_event(accepted_neighbour_proposals);
    }
    return;
  }
  const TermSnapshot kept = snapshot_terms();
  const double kept_H_A_G_b = H_A_G_b;
  const double kept_H_s = H_s_G_b_depths;
  flip_nodes(std::span<const int32_t>(&v, 1), t);
  // beta tempers the block model's likelihood; the score prior is not tempered.
  dE = beta * (H_A_G_b - kept_H_A_G_b) + (H_s_G_b_depths - kept_H_s);
  if (!(uniform_draw(rng) >= std::exp(log_hastings - dE))) {
    count_event(accepted_neighbour_proposals);
    return;
  }
  restore_flip(std::span<const int32_t>(&v, 1), r, kept);
}

}  // namespace kelvarn
