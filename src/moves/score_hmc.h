// Joint score move: Hamiltonian Monte Carlo on all scaled scores, its adaptation state and its numerics.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "model/comparison_pairs.h"

namespace kelvarn {

// Acceptance rate the step size is adapted towards during burn-in.
inline constexpr double score_hmc_target_acceptance = 0.8;

// Adaptation state of the move at one temperature. While the model adapts, the leapfrog step
// follows dual averaging of its log towards score_hmc_target_acceptance, and the inverse mass
// of every node is set, at the end of each of a series of doubling windows, from the variance
// of its scaled score over the window; each window end restarts the dual averaging. Outside
// adaptation the step is the dual average reached (the setting's step before any adaptation)
// and the inverse masses stay fixed (all 1 while `inverse_mass` is empty).
struct ScoreHmcTuning {
  // Trajectories the adaptation is planned to last; 0 adapts the step only.
  int64_t planned = 0;
  int64_t trajectories = 0;  // adaptive trajectories so far
  bool started = false;
  // Dual averaging since its last restart.
  double log_step = 0.0, log_step_average = 0.0, log_step_centre = 0.0, mean_error = 0.0;
  int64_t step_visits = 0;
  std::vector<double> inverse_mass;
  // The current window [window_begin, window_end) in adaptive trajectories, and the running
  // mean and sum of squared deviations of every centred scaled score within it.
  int64_t window_begin = 0, window_end = 0;
  int64_t window_count = 0;
  std::vector<double> window_mean, window_m2;
  // The home advantage's coordinate (when the data have games with a home side): its inverse
  // mass, and its running mean and squared deviations within the current window.
  double eta_inverse_mass = 1.0;
  double eta_window_mean = 0.0, eta_window_m2 = 0.0;
};

// The two score-dependent energies at one position: E of the direction term and Q of the prior.
struct ScoreEnergy {
  double direction = 0.0, prior = 0.0;
};

// Working buffers of the move (not model state), sized once: proposed positions and momenta by
// node; the gradient at the start of the trajectory and at its current position; by group,
// the sums of the proposal's scaled scores, those sums weighted by the group's shrinkage
// rho_r, and rho_r itself. After a trajectory `gradient`, `eta_gradient` and `energy` hold the
// gradient (in the scores and in the home advantage) and the energies at the model's state,
// which a trajectory that follows at once (nothing changed in between) starts from instead of
// recomputing them (`current` says they are valid).
struct ScoreHmcBuffers {
  std::vector<double> position, momentum, start_gradient, gradient;
  std::vector<double> group_sums, group_weighted_sums, group_rho;
  // The inverse masses taken from the curvature.
  std::vector<double> curvature_inverse_mass;
  ScoreEnergy energy;
  double eta_gradient = 0.0;
  bool current = false;
};

// Adds dE/ds of every node to `gradient_s`, where E(s) is the score-dependent part of
// H_Adir_G_A_s_nu at the scores s = depth x `x` (with ties parameter nu); returns E when
// `with_energy`, otherwise 0. One pass over the pairs.
double direction_gradient(std::span<const ComparisonPair> pairs, std::span<const double> x,
                          double depth, double nu, std::span<double> gradient_s, bool with_energy);

// The same for the games with a home side (`venue_pairs`, ComparisonPair{home, away, ...}),
// the home side's score raised by `eta`: adds dE/ds to `gradient_s` and dE/deta to
// `eta_gradient`; returns E when `with_energy`, otherwise 0.
double venue_direction_gradient(std::span<const ComparisonPair> venue_pairs, std::span<const double> x,
                                double depth, double eta, double nu, std::span<double> gradient_s,
                                double& eta_gradient, bool with_energy);

// The weight rho_r = τ² / (1 + n_r τ²) of a group of n_r nodes' scaled-score sum in the prior.
inline double group_shrinkage(double tau2, int32_t count) { return tau2 / (1.0 + count * tau2); }

// Gradient (into `gradient`) of U(x) = beta E(depth x) + Q(x), where Q(x) = Σ_i x_i^2
// − Σ_r τ² S_r^2 / (1 + n_r τ²) is the x-dependent part of H_s_G_b_depths (S_r the sum of
// group r's scaled scores, τ = group_depth / individual_depth); E and Q themselves when
// `with_energy` (zeros otherwise). `group_sums` (one entry per group) is working space.
// With `eta_gradient` given, E also holds the games of `venue_pairs` at home advantage `eta`,
// Q the eta-dependent part of its prior, and *eta_gradient receives dU/deta.
ScoreEnergy score_potential(std::span<const ComparisonPair> pairs, std::span<const double> x,
                            std::span<const int32_t> partition, std::span<const int32_t> node_counts,
                            double beta, double individual_depth, double group_depth, double nu,
                            std::span<double> group_sums, std::span<double> gradient,
                            bool with_energy, std::span<const ComparisonPair> venue_pairs = {},
                            double eta = 0.0, double* eta_gradient = nullptr);

}  // namespace kelvarn
