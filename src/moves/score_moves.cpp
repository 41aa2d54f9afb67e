// Score move (one node, proposal from the score prior) and group-score move (shift of a whole group).
#include <cmath>
#include <cstdint>

#include "entropy/score_prior.h"
#include "model/mcmc.h"
#include "model/numerics.h"
#include "model/random_draws.h"
#include "moves/move_counter.h"

namespace kelvarn {

namespace {

// Weighted log outcome probabilities of node v's games with a home side, the home side's score
// raised by the home advantage; with `outside_group` >= 0 only partners outside that group count.
double node_venue_terms(const MCMC& m, int32_t v, double log_nu, int32_t outside_group) {
  // The games of v are one contiguous run of entries; an empty run skips both loops and returns 0.
  const int64_t begin = m.data->venue_offsets[v], end = m.data->venue_offsets[v + 1];
  const VenueEntry* entries = m.data->venue_entries.data();
  for (int64_t e = begin; e < end; ++e) {
    __builtin_prefetch(&m.scores[entries[e].node]);
    if (outside_group >= 0) __builtin_prefetch(&m.partition[entries[e].node]);
  }
  const double eta = m.home_advantage;
  double h = 0.0;
  for (int64_t e = begin; e < end; ++e) {
    const VenueEntry& g = entries[e];
    // A shift of the whole group moves both sides of such a game equally, so its probabilities
    // stay as they are, and summing over the members would meet the game from both ends.
    if (outside_group >= 0 && m.partition[g.node] == outside_group) continue;
    // The advantage goes to whichever side is at home: with scores 1.0 for v and 0.5 for the
    // partner and eta 0.3, the sides are 1.3 and 0.5 when v is at home, 1.0 and 0.8 when away.
    const double sv = g.at_home ? m.scores[v] + eta : m.scores[v];
    const double sj = g.at_home ? m.scores[g.node] : m.scores[g.node] + eta;
    const double mixed = log_nu + sv / 2 + sj / 2;
    const double log_norm = log_sum_exp(sv, sj, mixed);
    h += g.won * (sv - log_norm) + g.lost * (sj - log_norm);
    // With a ties parameter of 0, `mixed` is minus infinity and a zero weight times it would be
    // NaN, so games without draws skip the term.
    if (g.drawn != 0.0) h += g.drawn * (mixed - log_norm);
  }
  return h;
}

// Weighted log outcome probabilities of node v's comparisons, in the order wins, losses,
// ties; with `outside_group` >= 0 only partners outside that group count. Subtracting the
// result from H_Adir_G_A_s_nu adds the node's terms, adding it removes them.
double node_comparison_terms(const MCMC& m, int32_t v, double log_nu, int32_t outside_group) {
  const FlatLayer& c = m.data->flat_comparisons;
  const int64_t* part = c.parts_of(v);
  const int64_t wins_begin = part[0], losses_begin = part[1], ties_begin = part[2], end = part[3];
  // The partners are scattered over the node range: ask for their scores and groups first,
  // so that the loads overlap instead of queueing behind the arithmetic.
  for (int64_t e = wins_begin; e < end; ++e) {
    __builtin_prefetch(&m.scores[c.entries[e].node]);
    if (outside_group >= 0) __builtin_prefetch(&m.partition[c.entries[e].node]);
  }
  const double sv = m.scores[v];
  double h = 0.0;
  for (int64_t e = wins_begin; e < losses_begin; ++e) {
    const auto [j, w] = c.entries[e];
    if (outside_group >= 0 && m.partition[j] == outside_group) continue;
    const double sj = m.scores[j];
    h += w * (sv - log_sum_exp(sv, sj, log_nu + sv / 2 + sj / 2));
  }
  for (int64_t e = losses_begin; e < ties_begin; ++e) {
    const auto [j, w] = c.entries[e];
    if (outside_group >= 0 && m.partition[j] == outside_group) continue;
    const double sj = m.scores[j];
    // A loss of v is the partner's win, so the partner's score takes the numerator.
    h += w * (sj - log_sum_exp(sj, sv, log_nu + sj / 2 + sv / 2));
  }
  for (int64_t e = ties_begin; e < end; ++e) {
    const auto [j, t] = c.entries[e];
    if (outside_group >= 0 && m.partition[j] == outside_group) continue;
    const double sj = m.scores[j];
    const double mixed = log_nu + sv / 2 + sj / 2;
    h += t * (mixed - log_sum_exp(sv, sj, mixed));
  }
  if (m.data->has_venue) h += node_venue_terms(m, v, log_nu, outside_group);
  return h;
}

}  // namespace

// Updates both energies by difference: node i's terms come out at the old score and go back in at
// the new one, so the cost is i's own games. Both energies must match the current state on entry.
void MCMC::change_scaled_score(int32_t i, double x_new, double tau2, double log_nu) {
  // Has to be taken before the write below, because the terms are read from `scores[i]`.
  const double terms_now = node_comparison_terms(*this, i, log_nu, -1);
  const double x = scaled_scores[i];
  const int32_t r = partition[i];
  const double n_r = node_counts[r];
  // The other members' squares do not change, so only i's square and the term in the group's sum
  // are exchanged; this half needs the sum before it is updated.
  H_s_G_b_depths -= x * x + group_prior_part(n_r, group_scaled_score_sums[r], tau2);
  H_Adir_G_A_s_nu += terms_now;

  scaled_scores[i] = x_new;
  scores[i] = x_new * individual_depth;
  group_scaled_score_sums[r] += x_new - x;

  H_s_G_b_depths += x_new * x_new + group_prior_part(n_r, group_scaled_score_sums[r], tau2);
  H_Adir_G_A_s_nu -= node_comparison_terms(*this, i, log_nu, -1);
}

void MCMC::score_move() {
  count_event(score_proposals);
  const int32_t i = uniform_int(rng, 0, num_nodes - 1);
  const double x = scaled_scores[i];
  const int32_t r = partition[i];
  const double n_r = node_counts[r];
  const double tau2 = score_tau2();
  // Given the sum S of the other members' scores, the prior energy in x is x² − rho (S + x)² up to
  // a constant: a normal with mean rho S / (1 − rho) and variance 0.5 / (1 − rho). With tau2 = 1,
  // n_r = 3 and S = 3, rho is 0.25, mu is 1 and sigma about 0.82. The node's own group has n_r >=
  // 1, which keeps rho below 1.
  const double c = 1.0 + n_r * tau2;
  const double rho = tau2 / c;
  const double mu = (group_scaled_score_sums[r] - x) * rho / (1.0 - rho);
  const double sigma = std::sqrt(0.5 / (1.0 - rho));
  const bool per_node = !move_tuning.score_steps.empty();
  const double step = per_node ? move_tuning.score_steps[i] : move_settings.score_step;
  const double x_new = gaussian_proposal(rng, x, mu, sigma, step);

  const double kept_H_Adir = H_Adir_G_A_s_nu;
  const double kept_H_s = H_s_G_b_depths;
  const double log_nu = std::log(ties_parameter);

  change_scaled_score(i, x_new, tau2, log_nu);

  const double u = uniform_draw(rng);
  // The prior change is left out because the proposal is built on the prior's conditional mu and
  // sigma; adding it here would count the prior twice. A comparison energy rise of 2 at beta 0.5
  // gives a = exp(-1), about 0.37.
  const double a = std::exp(-beta * (H_Adir_G_A_s_nu - kept_H_Adir));
  const bool accepted = a > u;
  // Runs before the accepted branch returns, so rejections inform the node's step as well.
  if (move_tuning.adapting && per_node) {
    move_tuning.score_steps[i] = adapted_step(step, accepted, move_tuning.target_acceptance,
                                              move_tuning.score_visits[i]++, 1e-4, max_reflected_step);
  }
  if (accepted) {
    count_event(accepted_score_proposals);
    return;
  }
  // The energies return from their saved values instead of a second pass over the node's games.
  scaled_scores[i] = x;
  scores[i] = x * individual_depth;
  group_scaled_score_sums[r] -= x_new - x;
  H_Adir_G_A_s_nu = kept_H_Adir;
  H_s_G_b_depths = kept_H_s;
}

void MCMC::group_score_move() {
  // Counted before the early returns, so a call that proposes nothing still counts as a proposal.
  count_event(group_score_proposals);
  if (num_groups < 2) return;
  const int32_t r = uniform_int(rng, 0, num_groups - 1);
  const double delta = normal_draw(rng, 0.0, move_settings.group_score_step);
  if (delta == 0.0) return;

  const double kept_H_s = H_s_G_b_depths;
  const double kept_H_Adir = H_Adir_G_A_s_nu;
  const double log_nu = std::log(ties_parameter);
  const double tau2 = score_tau2();
  const auto& members = group_members[r];
  const double n_r = node_counts[r];

  // Only games with partners outside r are taken out; each has one end in r, so the sum over
  // members meets it once.
  for (int32_t t : members) H_Adir_G_A_s_nu += node_comparison_terms(*this, t, log_nu, r);

  double C_old = 0.0;
  for (int32_t t : members) C_old += scaled_scores[t] * scaled_scores[t];
  C_old += group_prior_part(n_r, group_scaled_score_sums[r], tau2);

  for (int32_t t : members) {
    scaled_scores[t] += delta;
    scores[t] = scaled_scores[t] * individual_depth;
  }
  // Every member moves by delta: four members shifted by 0.5 raise the sum by 2.
  group_scaled_score_sums[r] += n_r * delta;

  double C_new = 0.0;
  for (int32_t t : members) C_new += scaled_scores[t] * scaled_scores[t];
  C_new += group_prior_part(n_r, group_scaled_score_sums[r], tau2);
  // Unlike in `score_move`, the shift is drawn without regard to the prior, so this change has to
  // enter the acceptance test.
  H_s_G_b_depths += C_new - C_old;

  // The same outside-only filter as in the removal, so exactly the games taken out return at the
  // shifted scores.
  for (int32_t t : members) H_Adir_G_A_s_nu -= node_comparison_terms(*this, t, log_nu, r);

  const double u = uniform_draw(rng);
  // beta tempers the comparison likelihood; the score prior is not tempered.
  const double a =
      std::exp(-(beta * (H_Adir_G_A_s_nu - kept_H_Adir) + (H_s_G_b_depths - kept_H_s)));
  // One step serves all groups, and it is adapted after the test value is computed, so it affects
  // later proposals only.
  if (move_tuning.adapting) {
    move_settings.group_score_step =
        adapted_step(move_settings.group_score_step, a > u, move_tuning.target_acceptance,
                     move_tuning.group_score_visits++, 1e-4, 10.0);
  }
  if (a > u) {
    count_event(accepted_group_score_proposals);
    return;
  }
  // Undoes the shift in the scaled scores first, since `scores` is derived from them.
  for (int32_t t : members) {
    scaled_scores[t] -= delta;
    scores[t] = scaled_scores[t] * individual_depth;
  }
  group_scaled_score_sums[r] -= n_r * delta;
  H_s_G_b_depths = kept_H_s;
  H_Adir_G_A_s_nu = kept_H_Adir;
}

}  // namespace kelvarn
