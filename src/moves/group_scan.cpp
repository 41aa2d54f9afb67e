// Group scan: one node weighed against every group as a switch target, one of the others drawn by weight.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "entropy/score_prior.h"
#include "model/mcmc.h"
#include "model/random_draws.h"
#include "moves/move_counter.h"

namespace kelvarn {

namespace {

// Gaps beyond which the scan's comparison terms are evaluated by the score move's route: within
// them e^{d/2} stays far from overflow, for gaps up to twice this.
constexpr double widest_scan_gap = 200.0;

// Node v's comparisons gathered into m.scan_comparisons. Each entry's terms depend on v's score
// only through the gap d = s_j - s_v (a win -ℓ(d), a loss d - ℓ(d), a tie ln ν + d/2 - ℓ(d),
// with ℓ(d) = ln(1 + e^d + ν e^{d/2}), the normaliser over v's score), so with v's score shifted
// by D, d = d_0 - D and the node's terms drop by
//   D L + Σ W (ℓ(d_0 - D) - ℓ(d_0)),   ℓ(d_0 - D) = ln1p(y (y + ν)),  y = e^{d_0/2} e^{-D/2},
// L the weight of the losses plus half the ties', W an entry's total weight. Returns L; false
// (nothing usable) where a gap exceeds widest_scan_gap.
bool gather_scan_comparisons(MCMC& m, int32_t v, double& L) {
  std::vector<ScanComparison>& out = m.scan_comparisons;
  out.clear();
  L = 0.0;
  const double sv = m.scores[v];
  bool usable = true;
  const auto add = [&](double d, double weight) {
    if (!(std::fabs(d) <= widest_scan_gap)) usable = false;
    // A whole weight of a few games enters as that many factors of one product.
    const int32_t times = weight == std::floor(weight) && weight >= 1.0 && weight <= 8.0
                              ? static_cast<int32_t>(weight) : 0;
    out.push_back(ScanComparison{std::exp(0.5 * d), weight, times});
  };
  const FlatLayer& c = m.data->flat_comparisons;
  const int64_t* part = c.parts_of(v);
  const int64_t wins_begin = part[0], losses_begin = part[1], ties_begin = part[2], end = part[3];
  for (int64_t e = wins_begin; e < end; ++e) {
    const auto [j, w] = c.entries[e];
    add(m.scores[j] - sv, w);
    if (e >= ties_begin) L += 0.5 * w;
    else if (e >= losses_begin) L += w;
  }
  if (m.data->has_venue) {
    const double eta = m.home_advantage;
    const int64_t begin = m.data->venue_offsets[v], stop = m.data->venue_offsets[v + 1];
    for (int64_t e = begin; e < stop; ++e) {
      const VenueEntry& g = m.data->venue_entries[e];
      add(g.at_home ? m.scores[g.node] - (sv + eta) : (m.scores[g.node] + eta) - sv,
          g.won + g.lost + g.drawn);
      L += g.lost + 0.5 * g.drawn;
    }
  }
  return usable;
}

// Σ W ℓ(d_0 - D) over the gathered entries, given a = e^{-D/2}: the entries of a few whole games
// as the logarithm of one product of their factors 1 + y (y + ν) (each below e^{2 widest_scan_gap},
// taken out of the product before it could overflow), the others one ln1p each.
double scan_log_normalisers(const std::vector<ScanComparison>& entries, double nu, double a) {
  double sum = 0.0, product = 1.0;
  for (const ScanComparison& e : entries) {
    const double y = e.half_gap_exp * a;
    const double excess = y * (y + nu);
    if (e.times == 0) {
      sum += e.weight * std::log1p(excess);
      continue;
    }
    for (int32_t k = 0; k < e.times; ++k) {
      product *= 1.0 + excess;
      if (product > 1e100) {
        sum += std::log(product);
        product = 1.0;
      }
    }
  }
  return sum + std::log(product);
}

}  // namespace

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
  start_scan_terms();
  scan_node(v);
}

void MCMC::scan_node(int32_t v) {
  count_event(group_scan_proposals);
  const int32_t r = partition[v];
  if (num_groups < 2 || node_counts[r] == 1) return;

  const double tau2 = score_tau2();
  const double nu = ties_parameter;
  const double log_nu = std::log(nu);
  const double x = scaled_scores[v];
  const double n_r = node_counts[r];
  const double S_r = group_scaled_score_sums[r];
  const double level_r = tau2 * (S_r - x) / (1.0 + (n_r - 1.0) * tau2);
  const auto carried = [&](int32_t t) {
    return x + (tau2 * group_scaled_score_sums[t] / (1.0 + node_counts[t] * tau2) - level_r);
  };
  // The score prior's change of v leaving r (H_s_G_b_depths less x² and r's part), the same
  // for every candidate.
  const double prior_leaving = group_prior_part(n_r - 1.0, S_r - x, tau2) -
                               group_prior_part(n_r, S_r, tau2) - x * x;
  // v's comparisons, gathered once (false: a gap too wide, each candidate then evaluated by
  // moving v's score).
  double losses_weight = 0.0;
  const bool gathered = gather_scan_comparisons(*this, v, losses_weight);
  const double base = gathered ? scan_log_normalisers(scan_comparisons, nu, 1.0) : 0.0;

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
    // v's score carried to t's level: its comparison terms (tempered by beta) and the score
    // prior of r without v and of t with it.
    const double x_t = carried(t);
    const double D = x_t * individual_depth - scores[v];
    double dH_Adir = 0.0;
    if (gathered && std::fabs(D) <= widest_scan_gap) {
      const double normalisers = scan_log_normalisers(scan_comparisons, nu, std::exp(-0.5 * D));
      dH_Adir = D * losses_weight + (normalisers - base);
    } else {
      const KeptScore kept = keep_score(v, t);
      change_scaled_score(v, x_t, tau2, log_nu);
      dH_Adir = H_Adir_G_A_s_nu - kept.H_Adir;
      restore_score(kept);
    }
    const double n_t = node_counts[t], S_t = group_scaled_score_sums[t];
    const double dS = x_t * x_t + prior_leaving + group_prior_part(n_t + 1.0, S_t + x_t, tau2) -
                      group_prior_part(n_t, S_t, tau2);
    // The block model's change, which v's score does not enter.
    double dB = 0.0;
    if (!(in_place && join_block_in_place(leaving, t, dB, true))) {
      // Carried out to be evaluated, with v's gathered edges put aside meanwhile.
      if (in_place) release_node_edges();
      const TermSnapshot terms = snapshot_terms();
      const double kept_H_A_G_b = H_A_G_b;
      flip_nodes(std::span<const int32_t>(&v, 1), t);
      dB = beta * (H_A_G_b - kept_H_A_G_b);
      restore_flip(std::span<const int32_t>(&v, 1), r, terms);
      // The score sums as they were, not as v's score taken out and put back rounds them.
      group_scaled_score_sums[r] = S_r;
      group_scaled_score_sums[t] = S_t;
      if (in_place) gather_node_edges(v);
    }
    // With the group sizes' multinomial factor of H_b, which the energies leave out.
    const double log_weight = std::log((n_t + 1.0) / n_r) - (beta * dH_Adir + dS + dB);
    scan_log_weights[t] = std::isnan(log_weight) ? -std::numeric_limits<double>::infinity() : log_weight;
    top = std::max(top, scan_log_weights[t]);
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
  change_scaled_score(v, carried(t), tau2, log_nu);
  flip_nodes(std::span<const int32_t>(&v, 1), t);
  start_scan_terms();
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
  start_scan_terms();
  for (int32_t v : scan_nodes) scan_node(v);
}

}  // namespace kelvarn
