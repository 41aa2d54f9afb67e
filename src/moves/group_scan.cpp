// Group scan: one node weighed against every group as a switch target, one of the others drawn by weight.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>

#include "model/mcmc.h"
#include "model/random_draws.h"
#include "moves/move_counter.h"

namespace kelvarn {

// Node v of group r, scaled score x, goes to a group t != r with its score carried as the switch
// move carries it, x_t = x + m_t - m_r (m_q the level of q without v, see switch_move). The
// levels leave v out, so every state (t, x_t) has the same B candidates with the same scores:
// the move is a Gibbs step on v's group given x - m_r and everything else. It is the
// Metropolised form: with π_q the weight exp(-dE_q) (n_q + 1) / n_r of candidate q (dE_q the switch
// move's energy change, the second factor H_b's; π_r = 1), t is drawn among the others with probability π_t / Σ_{q != r} π_q and
// accepted with probability min(1, Σ_{q != r} π_q / Σ_{q != t} π_q), which keeps the
// conditional law and leaves the current group more often than drawing from it would. The
// move never creates or empties a group (v alone in r: nothing happens); group_scan_block runs
// it only up to max_scan_groups groups.
void MCMC::group_scan_move(int32_t v) {
  count_event(group_scan_proposals);
  const int32_t r = partition[v];
  if (num_groups < 2 || node_counts[r] == 1) return;

  const double tau2 = (group_depth * group_depth) / (individual_depth * individual_depth);
  const double log_nu = std::log(ties_parameter);
  const double x = scaled_scores[v];
  const double level_r =
      tau2 * (group_scaled_score_sums[r] - x) / (1.0 + (node_counts[r] - 1.0) * tau2);
  const auto carried = [&](int32_t t) {
    return x + (tau2 * group_scaled_score_sums[t] / (1.0 + node_counts[t] * tau2) - level_r);
  };
  const double kept_H_Adir = H_Adir_G_A_s_nu;
  const double kept_H_s = H_s_G_b_depths;
  // v's comparison terms at x, the same for every candidate.
  const double terms_now = comparison_terms(v, log_nu);

  // What v leaving r changes, the same for every candidate, evaluated once.
  LeavingNode leaving;
  const bool in_place = move_settings.evaluate_single_site_in_place && leave_in_place(v, leaving);

  if (scan_log_weights.size() < static_cast<size_t>(num_groups)) scan_log_weights.resize(num_groups);
  double top = 0.0;
  for (int32_t t = 0; t < num_groups; ++t) {
    if (t == r) {
      scan_log_weights[t] = 0.0;
      continue;
    }
    const KeptScore kept = keep_score(v, t);
    // First the score inside r, then the group at the new score, as the switch move does.
    change_scaled_score(v, carried(t), tau2, log_nu, terms_now);
    const double dE_score = beta * (H_Adir_G_A_s_nu - kept_H_Adir) + (H_s_G_b_depths - kept_H_s);
    double dE = 0.0;
    if (!(in_place && join_in_place(leaving, t, dE))) {
      // Carried out to be evaluated, with v's gathered edges put aside meanwhile.
      if (in_place) release_node_edges();
      const TermSnapshot terms = snapshot_terms();
      const double kept_H_A_G_b = H_A_G_b;
      const double kept_H_s_moved = H_s_G_b_depths;
      flip_nodes(std::span<const int32_t>(&v, 1), t);
      // beta tempers the block model's likelihood; the score prior is not tempered.
      dE = beta * (H_A_G_b - kept_H_A_G_b) + (H_s_G_b_depths - kept_H_s_moved);
      restore_flip(std::span<const int32_t>(&v, 1), r, terms);
      if (in_place) gather_node_edges(v);
    }
    // With the group sizes' multinomial factor of H_b, which the energies leave out.
    const double log_weight = std::log((node_counts[t] + 1.0) / node_counts[r]) - (dE_score + dE);
    scan_log_weights[t] = std::isnan(log_weight) ? -std::numeric_limits<double>::infinity() : log_weight;
    top = std::max(top, scan_log_weights[t]);
    // Back to the state the move started from, whose values are known.
    restore_score(kept);
  }

  if (in_place) release_node_edges();

  // Weights relative to the largest; the current group's is exp(-top).
  double others = 0.0;
  for (int32_t t = 0; t < num_groups; ++t) {
    scan_log_weights[t] = std::exp(scan_log_weights[t] - top);
    if (t != r) others += scan_log_weights[t];
  }
  if (!(others > 0.0)) return;
  const double u = uniform_draw(rng) * others;
  int32_t t = -1;
  double c = 0.0;
  for (int32_t q = 0; q < num_groups; ++q) {
    if (q == r || scan_log_weights[q] == 0.0) continue;
    t = q;
    c += scan_log_weights[q];
    if (c > u) break;
  }
  // Σ_{q != t} π_q, summed afresh rather than by a difference that can cancel.
  double others_of_t = 0.0;
  for (int32_t q = 0; q < num_groups; ++q)
    if (q != t) others_of_t += scan_log_weights[q];
  if (uniform_draw(rng) >= others / others_of_t) return;
  change_scaled_score(v, carried(t), tau2, log_nu, terms_now);
  flip_nodes(std::span<const int32_t>(&v, 1), t);
  count_event(accepted_group_scan_proposals);
}

void MCMC::group_scan_block() {
  if (num_groups > max_scan_groups) return;
  const int32_t most = move_settings.scan_max_games;
  if (scan_nodes_max_games != most) {
    scan_nodes.clear();
    for (int32_t v = 0; v < num_nodes; ++v)
      if (degrees[v] <= most) scan_nodes.push_back(v);
    scan_nodes_max_games = most;
  }
  for (int32_t v : scan_nodes) group_scan_move(v);
}

}  // namespace kelvarn
