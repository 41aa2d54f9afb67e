// Newton score move: one node's score drawn from a Gaussian fitted to its conditional at the current score.
#include <cmath>
#include <cstdint>
#include <numbers>

#include "entropy/score_prior.h"
#include "model/mcmc.h"
#include "model/numerics.h"
#include "model/random_draws.h"
#include "moves/move_counter.h"

namespace kelvarn {

namespace {

// Weighted log probability of node v's comparisons at its stored score (the value the score
// move's node_comparison_terms gives, from the same expressions), with its first derivative in
// v's raw score added to `slope` and minus its second derivative to `curvature` (never negative:
// each outcome's log probability is concave in the score).
struct NodeTerms {
  double log_probability = 0.0;
  double slope = 0.0;
  double curvature = 0.0;
  // One comparison of weight w whose outcome has log probability `own` - L, where
  // L = log_sum_exp(sv, sj, mixed) and d own / d sv = own_slope (1 for a win, 0 for a loss,
  // 1/2 for a draw; negative for a comparison of v with itself, which adds its value only).
  void add(double w, double own, double own_slope, double sv, double mixed, double log_norm) {
    log_probability += w * (own - log_norm);
    if (own_slope < 0.0) return;  // a comparison with itself: constant in the score
    const double p_v = std::exp(sv - log_norm);
    const double p_tie = std::exp(mixed - log_norm);
    const double dL = p_v + 0.5 * p_tie;
    slope += w * (own_slope - dL);
    curvature += w * (p_v + 0.25 * p_tie - dL * dL);
  }
};

NodeTerms node_terms_with_derivatives(const MCMC& m, int32_t v, double log_nu) {
  const FlatLayer& c = m.data->flat_comparisons;
  const int64_t* part = c.parts_of(v);
  const int64_t wins_begin = part[0], losses_begin = part[1], ties_begin = part[2], end = part[3];
  for (int64_t e = wins_begin; e < end; ++e) __builtin_prefetch(&m.scores[c.entries[e].node]);
  const double sv = m.scores[v];
  NodeTerms t;
  for (int64_t e = wins_begin; e < losses_begin; ++e) {
    const auto [j, w] = c.entries[e];
    const double sj = m.scores[j];
    const double mixed = log_nu + sv / 2 + sj / 2;
    t.add(w, sv, j == v ? -1.0 : 1.0, sv, mixed, log_sum_exp(sv, sj, mixed));
  }
  for (int64_t e = losses_begin; e < ties_begin; ++e) {
    const auto [j, w] = c.entries[e];
    const double sj = m.scores[j];
    const double mixed = log_nu + sj / 2 + sv / 2;
    t.add(w, sj, j == v ? -1.0 : 0.0, sv, mixed, log_sum_exp(sj, sv, mixed));
  }
  for (int64_t e = ties_begin; e < end; ++e) {
    const auto [j, w] = c.entries[e];
    const double sj = m.scores[j];
    const double mixed = log_nu + sv / 2 + sj / 2;
    t.add(w, mixed, j == v ? -1.0 : 0.5, sv, mixed, log_sum_exp(sv, sj, mixed));
  }
  if (m.data->has_venue) {
    const int64_t begin = m.data->venue_offsets[v], stop = m.data->venue_offsets[v + 1];
    const VenueEntry* entries = m.data->venue_entries.data();
    const double eta = m.home_advantage;
    for (int64_t e = begin; e < stop; ++e) {
      const VenueEntry& g = entries[e];
      const double s_own = g.at_home ? sv + eta : sv;
      const double sj = g.at_home ? m.scores[g.node] : m.scores[g.node] + eta;
      const double mixed = log_nu + s_own / 2 + sj / 2;
      const double log_norm = log_sum_exp(s_own, sj, mixed);
      t.add(g.won, s_own, 1.0, s_own, mixed, log_norm);
      t.add(g.lost, sj, 0.0, s_own, mixed, log_norm);
      if (g.drawn != 0.0) t.add(g.drawn, mixed, 0.5, s_own, mixed, log_norm);
    }
  }
  return t;
}

double log_normal_density(double x, double mean, double variance) {
  const double z = x - mean;
  return -0.5 * (std::log(2.0 * std::numbers::pi * variance) + z * z / variance);
}

}  // namespace

// Node i of group r, scaled score x, energy E(x) = beta H_Adir_G_A_s_nu + H_s_G_b_depths as a
// function of x alone. The proposal is one Newton step from x with the inverse curvature as its
// variance, x' ~ N(x - E'(x) / E''(x), 1 / E''(x)), and the test is Metropolis-Hastings with the
// same step taken back from x'. E is convex in x (the score prior's part has curvature
// 2 - 2 τ² / (1 + n_r τ²) > 0, each comparison's part is convex), and close to quadratic where a
// node has several games or few, so that the proposal is nearly a draw from the conditional
// and is mostly accepted: an independent score about every move, where a random-walk step
// needs several.
void MCMC::newton_score_move() {
  count_event(score_proposals);
  const int32_t i = uniform_int(rng, 0, num_nodes - 1);
  const int32_t r = partition[i];
  const double n_r = node_counts[r];
  const double tau2 = score_tau2();
  const double c = 1.0 + n_r * tau2;
  const double d = individual_depth;
  const double log_nu = std::log(ties_parameter);
  const double x = scaled_scores[i];
  const double sum_others = group_scaled_score_sums[r] - x;
  // The score prior's part of E at y, and its first and second derivatives.
  const auto prior = [&](double y) {
    const double S = sum_others + y;
    return y * y + group_prior_part(n_r, S, tau2);
  };
  const auto prior_slope = [&](double y) { return 2.0 * y - 2.0 * tau2 * (sum_others + y) / c; };
  const double prior_curvature = 2.0 - 2.0 * tau2 / c;

  const NodeTerms at_x = node_terms_with_derivatives(*this, i, log_nu);
  const double curvature_x = beta * d * d * at_x.curvature + prior_curvature;
  const double mean_x = x - (prior_slope(x) - beta * d * at_x.slope) / curvature_x;
  if (!(curvature_x > 0.0) || !std::isfinite(mean_x)) return;
  const double x_new = normal_draw(rng, mean_x, std::sqrt(1.0 / curvature_x));

  const double kept_score = scores[i];
  scores[i] = x_new * d;
  const NodeTerms at_new = node_terms_with_derivatives(*this, i, log_nu);
  const double curvature_new = beta * d * d * at_new.curvature + prior_curvature;
  const double mean_new = x_new - (prior_slope(x_new) - beta * d * at_new.slope) / curvature_new;
  const double dE = beta * (at_x.log_probability - at_new.log_probability) + prior(x_new) - prior(x);
  const double log_ratio = -dE + log_normal_density(x, mean_new, 1.0 / curvature_new) -
                           log_normal_density(x_new, mean_x, 1.0 / curvature_x);
  const bool valid = curvature_new > 0.0 && std::isfinite(mean_new) && !std::isnan(log_ratio);
  if (!valid || uniform_draw(rng) >= std::exp(log_ratio)) {
    scores[i] = kept_score;
    return;
  }
  count_event(accepted_score_proposals);
  // The stored terms as the score move's change_scaled_score updates them.
  H_s_G_b_depths -= x * x + group_prior_part(n_r, group_scaled_score_sums[r], tau2);
  H_Adir_G_A_s_nu += at_x.log_probability;
  scaled_scores[i] = x_new;
  group_scaled_score_sums[r] += x_new - x;
  H_s_G_b_depths += x_new * x_new + group_prior_part(n_r, group_scaled_score_sums[r], tau2);
  H_Adir_G_A_s_nu -= at_new.log_probability;
}

}  // namespace kelvarn
