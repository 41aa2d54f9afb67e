// Joint score move: leapfrog trajectories on all scaled scores, exact accept/reject, burn-in adaptation.
#include "moves/score_hmc.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "model/mcmc.h"
#include "model/random_draws.h"
#include "model/venue_games.h"
#include "moves/move_counter.h"

namespace kelvarn {

namespace {

// One pass over compared pairs: the energy of their outcomes (when asked) and its gradient in the
// scores, added to gradient_s. With `Venue`, every pair's i is the home side, its score raised by
// eta, and the derivative in eta is summed into eta_sum.
//
// With d = (s_i + [eta] - s_j) / 2 and a = e^-|d|: e^d + e^-d + nu = e^|d| z, z = 1 + a^2 + nu a,
// and the pair's energy total ln(e^d + e^-d + nu) - margin d has the derivative in s_i
// (total (e^d - e^-d) / (e^d + e^-d + nu) - margin) / 2 = (total sign(d) (1 - a^2) / z - margin) / 2,
// and its negative in s_j (the same as s_i's in eta).
template <bool Venue>
double pair_gradient_pass(std::span<const ComparisonPair> pairs, std::span<const double> x,
                          double depth, double eta, double nu, std::span<double> gradient_s,
                          double& eta_sum, bool with_energy) {
  const double half_depth = 0.5 * depth;
  double energy = 0.0;
  // The pairs run in order of i; their j are scattered over the nodes: ask for those scores
  // and gradients a few pairs ahead, so that the loads overlap with the arithmetic.
  constexpr size_t ahead = 8;
  const size_t count = pairs.size();
  for (size_t k = 0; k < count; ++k) {
    if (k + ahead < count) {
      __builtin_prefetch(&x[pairs[k + ahead].j]);
      __builtin_prefetch(&gradient_s[pairs[k + ahead].j], 1);
    }
    const ComparisonPair& p = pairs[k];
    double d = half_depth * (x[p.i] - x[p.j]);
    if constexpr (Venue) d += 0.5 * eta;
    const double a = std::exp(-std::abs(d));
    const double z = 1.0 + a * (a + nu);
    const double tanh_like = std::copysign((1.0 - a * a) / z, d);
    const double f = 0.5 * (p.total * tanh_like - p.margin);
    gradient_s[p.i] += f;
    gradient_s[p.j] -= f;
    if constexpr (Venue) eta_sum += f;
    if (with_energy) energy += p.total * (std::abs(d) + std::log(z)) - p.margin * d;
  }
  return energy;
}

}  // namespace

double direction_gradient(std::span<const ComparisonPair> pairs, std::span<const double> x,
                          double depth, double nu, std::span<double> gradient_s, bool with_energy) {
  double unused = 0.0;
  return pair_gradient_pass<false>(pairs, x, depth, 0.0, nu, gradient_s, unused, with_energy);
}

double venue_direction_gradient(std::span<const ComparisonPair> venue_pairs, std::span<const double> x,
                                double depth, double eta, double nu, std::span<double> gradient_s,
                                double& eta_gradient, bool with_energy) {
  double eta_sum = 0.0;
  const double energy =
      pair_gradient_pass<true>(venue_pairs, x, depth, eta, nu, gradient_s, eta_sum, with_energy);
  eta_gradient += eta_sum;
  return energy;
}

ScoreEnergy score_potential(std::span<const ComparisonPair> pairs, std::span<const double> x,
                            std::span<const int32_t> partition, std::span<const int32_t> node_counts,
                            double beta, double individual_depth, double group_depth, double nu,
                            std::span<double> group_sums, std::span<double> gradient,
                            bool with_energy, std::span<const ComparisonPair> venue_pairs,
                            double eta, double* eta_gradient) {
  const size_t n = x.size();
  const double tau2 = (group_depth * group_depth) / (individual_depth * individual_depth);
  std::fill(gradient.begin(), gradient.end(), 0.0);
  ScoreEnergy energy;
  energy.direction = direction_gradient(pairs, x, individual_depth, nu, gradient, with_energy);
  if (eta_gradient != nullptr) {
    double eta_direction = 0.0;
    energy.direction += venue_direction_gradient(venue_pairs, x, individual_depth, eta, nu, gradient,
                                                 eta_direction, with_energy);
    const double precision = 1.0 / (home_advantage_prior_sd * home_advantage_prior_sd);
    *eta_gradient = beta * eta_direction + precision * eta;
    if (with_energy) energy.prior += 0.5 * precision * eta * eta;
  }
  const double scale = beta * individual_depth;  // dE/dx = depth dE/ds
  std::fill(group_sums.begin(), group_sums.end(), 0.0);
  for (size_t i = 0; i < n; ++i) group_sums[partition[i]] += x[i];
  // Each group sum enters as 2 x_i - 2 ρ_r S_r with ρ_r = τ² / (1 + n_r τ²); the group
  // sums are turned into ρ_r S_r in place after the energy has used them.
  for (size_t r = 0; r < group_sums.size(); ++r) {
    const double rho = group_shrinkage(tau2, node_counts[r]);
    if (with_energy) energy.prior -= rho * group_sums[r] * group_sums[r];
    group_sums[r] *= rho;
  }
  for (size_t i = 0; i < n; ++i) {
    if (with_energy) energy.prior += x[i] * x[i];
    gradient[i] = scale * gradient[i] + 2.0 * (x[i] - group_sums[partition[i]]);
  }
  return energy;
}

namespace {

// Dual averaging constants (the usual ones: shrinkage towards ten times the last step,
// offset of the iteration count, decay of the averaging weights).
constexpr double dual_gamma = 0.05, dual_t0 = 10.0, dual_kappa = 0.75;

void restart_dual_averaging(ScoreHmcTuning& t) {
  t.log_step_centre = t.log_step + std::log(10.0);
  t.log_step_average = t.log_step;
  t.mean_error = 0.0;
  t.step_visits = 0;
}

void update_step(ScoreHmcTuning& t, double acceptance) {
  const double m = static_cast<double>(++t.step_visits);
  const double eta = 1.0 / (m + dual_t0);
  t.mean_error = (1.0 - eta) * t.mean_error + eta * (score_hmc_target_acceptance - acceptance);
  t.log_step = std::clamp(t.log_step_centre - std::sqrt(m) / dual_gamma * t.mean_error, -30.0, 5.0);
  const double w = std::pow(m, -dual_kappa);
  t.log_step_average = w * t.log_step + (1.0 - w) * t.log_step_average;
}

// Window schedule: a first stretch of 15% of the planned trajectories (at most 75) adapts the
// step only, then windows of doubling size (the first at most 25) estimate the masses, the
// last one stretched to leave a final 10% (at most 50) for the step alone.
void plan_windows(ScoreHmcTuning& t) {
  const int64_t a = t.planned;
  int64_t first = 75, last = 50, size = 25;
  if (a < 150) {
    first = a * 15 / 100;
    last = a / 10;
    size = a - first - last;
  }
  if (a < 20 || size < 1) {
    t.window_begin = t.window_end = -1;
    return;
  }
  t.window_begin = first;
  t.window_end = first + size;
  if (t.window_end + 2 * size > a - last) t.window_end = a - last;
}

void next_window(ScoreHmcTuning& t) {
  const int64_t a = t.planned;
  const int64_t last = a < 150 ? a / 10 : 50;
  const int64_t size = 2 * (t.window_end - t.window_begin);
  t.window_begin = t.window_end;
  if (t.window_begin >= a - last) {
    t.window_begin = t.window_end = -1;
    return;
  }
  t.window_end = t.window_begin + size;
  if (t.window_end + 2 * size > a - last) t.window_end = a - last;
}

}  // namespace

void MCMC::score_hmc_move(bool follows_trajectory) {
  if (scores_fixed || num_nodes == 0) return;
  count_event(score_hmc_proposals);
  const size_t n = static_cast<size_t>(num_nodes);
  const size_t groups = static_cast<size_t>(num_groups);
  ScoreHmcTuning& t = move_tuning.score_hmc;
  ScoreHmcBuffers& b = score_hmc_buffers;
  b.position.resize(n);
  b.momentum.resize(n);
  b.start_gradient.resize(n);
  b.gradient.resize(n);
  b.group_sums.resize(groups);
  b.group_weighted_sums.resize(groups);
  b.group_rho.resize(groups);
  const bool reuse = follows_trajectory && b.current;
  b.current = false;

  const bool adapting = move_tuning.adapting;
  if (adapting && !t.started) {
    t.started = true;
    t.log_step = std::log(move_settings.score_hmc_step);
    restart_dual_averaging(t);
    plan_windows(t);
  }
  double step = move_settings.score_hmc_step;
  if (adapting) {
    step = std::exp(t.log_step);
  } else if (t.started) {
    step = std::exp(t.step_visits > 0 ? t.log_step_average : t.log_step);
  }
  bool unit_mass = t.inverse_mass.size() != n;
  const double* inverse_mass = unit_mass ? nullptr : t.inverse_mass.data();
  const int32_t mean_steps = std::max(move_settings.score_hmc_steps, 1);
  const int32_t steps = uniform_int(rng, (mean_steps + 1) / 2, mean_steps + mean_steps / 2);

  const double nu = ties_parameter;
  const double tau2 = score_tau2();
  for (size_t r = 0; r < groups; ++r) b.group_rho[r] = group_shrinkage(tau2, node_counts[r]);
  // Masses from the curvature once the windows that adapt the masses are over (so that the
  // step adapts to them in the final stretch of burn-in), and after burn-in; before, the
  // windows' masses, as without the setting.
  const bool windows_over = !adapting || (t.window_begin < 0 && t.trajectories > 0);
  if (move_settings.score_hmc_curvature_masses && windows_over) {
    // The energy's second derivative in x_i: 2 (1 - rho_r) from the prior, and from each game
    // beta depth^2 / 4 times a pair's largest curvature in the half difference, 2 / (2 + nu).
    const double per_game = beta * individual_depth * individual_depth / (2.0 * (2.0 + nu));
    b.curvature_inverse_mass.resize(n);
    for (size_t i = 0; i < n; ++i)
      b.curvature_inverse_mass[i] =
          1.0 / (2.0 * (1.0 - b.group_rho[partition[i]]) + per_game * data->node_games[i]);
    unit_mass = false;
    inverse_mass = b.curvature_inverse_mass.data();
  }
  // The home advantage moves with the scores when the data have games with a home side.
  const bool venue = data->has_venue;
  const double eta_precision = 1.0 / (home_advantage_prior_sd * home_advantage_prior_sd);
  double eta = home_advantage, eta_momentum = 0.0;
  auto kinetic = [&] {
    double k = 0.0;
    for (size_t i = 0; i < n; ++i)
      k += b.momentum[i] * b.momentum[i] * (unit_mass ? 1.0 : inverse_mass[i]);
    if (venue) k += eta_momentum * eta_momentum * t.eta_inverse_mass;
    return 0.5 * k;
  };

  std::copy(scaled_scores.begin(), scaled_scores.end(), b.position.begin());
  for (size_t i = 0; i < n; ++i) {
    const double z = normal_draw(rng, 0.0, 1.0);
    b.momentum[i] = unit_mass ? z : z / std::sqrt(inverse_mass[i]);
  }
  if (venue) eta_momentum = normal_draw(rng, 0.0, 1.0) / std::sqrt(t.eta_inverse_mass);
  // The gradient at the start: the previous trajectory's at the same state, or computed.
  ScoreEnergy start;
  double start_eta_gradient = 0.0;
  if (reuse) {
    start = b.energy;
    start_eta_gradient = b.eta_gradient;
    std::swap(b.gradient, b.start_gradient);
  } else {
    start = score_potential(data->pairs, b.position, partition, node_counts, beta, individual_depth,
                            group_depth, nu, b.group_sums, b.start_gradient, true, data->venue_pairs,
                            eta, venue ? &start_eta_gradient : nullptr);
  }
  const double start_total = beta * start.direction + start.prior + kinetic();

  // Leapfrog steps, each one pass over the pairs and one over the nodes: the pass over the
  // nodes completes the gradient at the current position, gives the momenta the half kick
  // that ends this step and the one that starts the next, moves the positions and sums them
  // by group (the gradient's prior part at the next position needs those sums). The home
  // advantage takes the same kicks and drift beside it.
  const double half_step = 0.5 * step;
  const double scale = beta * individual_depth;  // dE/dx = depth dE/ds
  double* position = b.position.data();
  double* momentum = b.momentum.data();
  double* gradient = b.gradient.data();
  double* sums = b.group_sums.data();
  const int32_t* group = partition.data();
  auto drift = [&](size_t i) {
    if (unit_mass) {
      position[i] += step * momentum[i];
    } else {
      position[i] += step * inverse_mass[i] * momentum[i];
    }
    sums[group[i]] += position[i];
    gradient[i] = 0.0;
  };
  std::fill(b.group_sums.begin(), b.group_sums.end(), 0.0);
  for (size_t i = 0; i < n; ++i) {
    momentum[i] -= half_step * b.start_gradient[i];
    drift(i);
  }
  if (venue) {
    eta_momentum -= half_step * start_eta_gradient;
    eta += step * t.eta_inverse_mass * eta_momentum;
  }
  ScoreEnergy end;
  double end_eta_gradient = 0.0;
  for (int32_t k = 0; k < steps; ++k) {
    const bool last = k + 1 == steps;
    end.direction = direction_gradient(data->pairs, b.position, individual_depth, nu, b.gradient, last);
    end.prior = 0.0;
    if (venue) {
      double eta_direction = 0.0;
      end.direction += venue_direction_gradient(data->venue_pairs, b.position, individual_depth, eta,
                                                nu, b.gradient, eta_direction, last);
      const double eta_gradient = beta * eta_direction + eta_precision * eta;
      if (last) {
        end.prior += 0.5 * eta_precision * eta * eta;
        eta_momentum -= half_step * eta_gradient;
        end_eta_gradient = eta_gradient;
      } else {
        eta_momentum -= half_step * eta_gradient;
        eta_momentum -= half_step * eta_gradient;
        eta += step * t.eta_inverse_mass * eta_momentum;
      }
    }
    // Each group sum enters the gradient as 2 x_i - 2 rho_r S_r.
    for (size_t r = 0; r < groups; ++r) {
      const double rho = b.group_rho[r];
      if (last) end.prior -= rho * sums[r] * sums[r];
      b.group_weighted_sums[r] = sums[r] * rho;
    }
    const double* weighted = b.group_weighted_sums.data();
    if (last) {
      for (size_t i = 0; i < n; ++i) {
        end.prior += position[i] * position[i];
        gradient[i] = scale * gradient[i] + 2.0 * (position[i] - weighted[group[i]]);
        momentum[i] -= half_step * gradient[i];
      }
    } else {
      std::fill(b.group_sums.begin(), b.group_sums.end(), 0.0);
      for (size_t i = 0; i < n; ++i) {
        const double g = scale * gradient[i] + 2.0 * (position[i] - weighted[group[i]]);
        momentum[i] -= half_step * g;
        momentum[i] -= half_step * g;
        drift(i);
      }
    }
  }
  const double end_total = beta * end.direction + end.prior + kinetic();

  // NaN for a diverged trajectory, which rejects; so do stored terms that are not finite (a
  // tie under a ties parameter of 0), as they reject the other score moves.
  const double ratio = std::exp(start_total - end_total);
  const bool finite_terms = std::isfinite(H_Adir_G_A_s_nu) && std::isfinite(H_s_G_b_depths);
  const bool accepted = ratio > uniform_draw(rng) && finite_terms;
  if (accepted) {
    count_event(accepted_score_hmc_proposals);
    for (size_t i = 0; i < n; ++i) {
      scaled_scores[i] = position[i];
      scores[i] = position[i] * individual_depth;
    }
    std::copy(b.group_sums.begin(), b.group_sums.end(), group_scaled_score_sums.begin());
    if (venue) home_advantage = eta;
    H_Adir_G_A_s_nu += end.direction - start.direction;
    // Recomputed (one pass over the nodes, as the trajectory's steps make): the other score
    // and depth moves update it by differences, whose rounding this clears.
    H_s_G_b_depths = calculate_H_s_G_b_depths();
    b.energy = end;
    b.eta_gradient = end_eta_gradient;
  } else {
    b.energy = start;
    b.eta_gradient = start_eta_gradient;
    std::swap(b.gradient, b.start_gradient);
  }
  b.current = true;
  if (!adapting) return;

  update_step(t, ratio >= 1.0 ? 1.0 : ratio > 0.0 ? ratio : 0.0);
  const int64_t c = t.trajectories++;
  if (c >= t.window_begin && c < t.window_end) {
    if (t.window_count == 0) {
      t.window_mean.assign(n, 0.0);
      t.window_m2.assign(n, 0.0);
      t.eta_window_mean = t.eta_window_m2 = 0.0;
    }
    // Scores centred on their mean over nodes: the shift of all scores at once, which the
    // comparisons do not see, would otherwise inflate every variance.
    double centre = 0.0;
    for (size_t i = 0; i < n; ++i) centre += scaled_scores[i];
    centre /= static_cast<double>(n);
    const double k = static_cast<double>(++t.window_count);
    for (size_t i = 0; i < n; ++i) {
      const double v = scaled_scores[i] - centre;
      const double delta = v - t.window_mean[i];
      t.window_mean[i] += delta / k;
      t.window_m2[i] += delta * (v - t.window_mean[i]);
    }
    if (venue) {
      const double delta = home_advantage - t.eta_window_mean;
      t.eta_window_mean += delta / k;
      t.eta_window_m2 += delta * (home_advantage - t.eta_window_mean);
    }
  }
  if (c + 1 == t.window_end) {
    const double k = static_cast<double>(t.window_count);
    if (k >= 2) {
      t.inverse_mass.resize(n);
      // Shrunk towards 1e-3 while the window is short, as variance estimates of few draws are.
      for (size_t i = 0; i < n; ++i)
        t.inverse_mass[i] = (k / (k + 5.0)) * (t.window_m2[i] / (k - 1.0)) + 1e-3 * (5.0 / (k + 5.0));
      if (venue)
        t.eta_inverse_mass = (k / (k + 5.0)) * (t.eta_window_m2 / (k - 1.0)) + 1e-3 * (5.0 / (k + 5.0));
    }
    t.window_count = 0;
    restart_dual_averaging(t);
    next_window(t);
  }
}

}  // namespace kelvarn
