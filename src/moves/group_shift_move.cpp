// Group shift move: every group's scores shifted at once, the shifts drawn from a Gaussian fitted to their conditional.
#include <cmath>
#include <cstdint>
#include <numbers>
#include <span>
#include <vector>

#include "model/comparison_pairs.h"
#include "model/mcmc.h"
#include "model/random_draws.h"
#include "moves/move_counter.h"

namespace kelvarn {

namespace {

// The pairs of different groups with every group r's scaled scores shifted by shift[r]: their
// part of the direction energy (pair_direction_energy's form, up to a constant), its gradient in
// the shifts added to `gradient` and its Hessian to `hessian` (B x B, row-major). With
// h = (s_i + [eta] - s_j) / 2 and a = e^-|h|, a pair's energy total ln(e^h + e^-h + nu) - margin h
// has the derivative total sign(h) (1 - a^2) / z - margin and the second derivative
// total ((1 + a^2) / z - t^2) in h (z = 1 + a^2 + nu a, t = (1 - a^2) / z), and
// dh / d shift[g_i] = depth / 2 = -dh / d shift[g_j]. Pairs inside a group do not change.
double between_group_pass(std::span<const ComparisonPair> pairs, const MCMC& m,
                          std::span<const double> shift, double eta, int32_t groups,
                          std::vector<double>& gradient, std::vector<double>& hessian) {
  const double half_depth = 0.5 * m.individual_depth, nu = m.ties_parameter;
  double energy = 0.0;
  constexpr size_t ahead = 8;
  const size_t count = pairs.size();
  for (size_t k = 0; k < count; ++k) {
    if (k + ahead < count) {
      __builtin_prefetch(&m.partition[pairs[k + ahead].j]);
      __builtin_prefetch(&m.scaled_scores[pairs[k + ahead].j]);
    }
    const ComparisonPair& p = pairs[k];
    const int32_t gi = m.partition[p.i], gj = m.partition[p.j];
    if (gi == gj) continue;
    const double h = half_depth * (m.scaled_scores[p.i] + shift[gi] - m.scaled_scores[p.j] - shift[gj]) + 0.5 * eta;
    const double a = std::exp(-std::abs(h));
    const double z = 1.0 + a * (a + nu);
    const double t = (1.0 - a * a) / z;
    energy += p.total * (std::abs(h) + std::log(z)) - p.margin * h;
    const double slope = half_depth * (p.total * std::copysign(t, h) - p.margin);
    const double curve = half_depth * half_depth * p.total * ((1.0 + a * a) / z - t * t);
    gradient[gi] += slope;
    gradient[gj] -= slope;
    hessian[static_cast<size_t>(gi) * groups + gi] += curve;
    hessian[static_cast<size_t>(gj) * groups + gj] += curve;
    hessian[static_cast<size_t>(gi) * groups + gj] -= curve;
    hessian[static_cast<size_t>(gj) * groups + gi] -= curve;
  }
  return energy;
}

// Lower Cholesky factor of the B x B matrix `a` in place (row-major; the upper part is left
// as it was). False when `a` is not numerically positive definite.
bool cholesky(std::vector<double>& a, int32_t n) {
  for (int32_t j = 0; j < n; ++j) {
    double d = a[static_cast<size_t>(j) * n + j];
    for (int32_t k = 0; k < j; ++k) d -= a[static_cast<size_t>(j) * n + k] * a[static_cast<size_t>(j) * n + k];
    if (!(d > 0.0) || !std::isfinite(d)) return false;
    const double l = std::sqrt(d);
    a[static_cast<size_t>(j) * n + j] = l;
    for (int32_t i = j + 1; i < n; ++i) {
      double s = a[static_cast<size_t>(i) * n + j];
      for (int32_t k = 0; k < j; ++k) s -= a[static_cast<size_t>(i) * n + k] * a[static_cast<size_t>(j) * n + k];
      a[static_cast<size_t>(i) * n + j] = s / l;
    }
  }
  return true;
}

// Solves L y = b (forward) or L^T y = b (backward) in place for the factor of cholesky.
void solve_lower(const std::vector<double>& l, int32_t n, std::vector<double>& b) {
  for (int32_t i = 0; i < n; ++i) {
    double s = b[i];
    for (int32_t k = 0; k < i; ++k) s -= l[static_cast<size_t>(i) * n + k] * b[k];
    b[i] = s / l[static_cast<size_t>(i) * n + i];
  }
}
void solve_upper(const std::vector<double>& l, int32_t n, std::vector<double>& b) {
  for (int32_t i = n - 1; i >= 0; --i) {
    double s = b[i];
    for (int32_t k = i + 1; k < n; ++k) s -= l[static_cast<size_t>(k) * n + i] * b[k];
    b[i] = s / l[static_cast<size_t>(i) * n + i];
  }
}

}  // namespace

// The energy E(δ) = beta H_Adir_G_A_s_nu + H_s_G_b_depths of the state with every group r's
// scaled scores shifted by δ_r, as a function of the B shifts: the score prior's part is the
// quadratic Σ_r [2 δ_r S_r + n_r δ_r² - τ² ((S_r + n_r δ_r)² - S_r²) / c_r] (c_r = 1 + n_r τ²),
// with gradient 2 (S_r + n_r δ_r) / c_r and curvature 2 n_r / c_r, and the pairs of different
// groups give the rest. The proposal is one Newton step with the inverse Hessian as its
// covariance, δ ~ N(-H⁻¹ g, H⁻¹) at δ = 0, and the Metropolis-Hastings test takes the same step
// back from the shifted state (its shift -δ, unit Jacobian). Where the games between groups are
// many, E is close to quadratic in δ: the proposal is then nearly a draw of every group's level
// from its conditional, which moves single scores or one group at a time only in many small
// steps (each group's level is held by its games with the groups next to it). Nothing with more
// than max_shift_groups groups (the move keeps B).
void MCMC::group_shift_move() {
  count_event(group_shift_proposals);
  const int32_t B = num_groups;
  if (B < 1 || B > max_shift_groups) return;
  GroupShiftBuffers& b = group_shift_buffers;
  const size_t cells = static_cast<size_t>(B) * B;
  b.shift.assign(B, 0.0);
  const double tau2 = score_tau2();
  const double eta = home_advantage;

  // Gradient and Hessian of E at a shift, and the pairs' energy there.
  const auto expand = [&](std::vector<double>& gradient, std::vector<double>& hessian) {
    gradient.assign(B, 0.0);
    hessian.assign(cells, 0.0);
    double energy = between_group_pass(data->pairs, *this, b.shift, 0.0, B, gradient, hessian);
    if (data->has_venue) energy += between_group_pass(data->venue_pairs, *this, b.shift, eta, B, gradient, hessian);
    for (double& g : gradient) g *= beta;
    for (double& h : hessian) h *= beta;
    for (int32_t r = 0; r < B; ++r) {
      const double c = 1.0 + node_counts[r] * tau2;
      gradient[r] += 2.0 * (group_scaled_score_sums[r] + node_counts[r] * b.shift[r]) / c;
      hessian[static_cast<size_t>(r) * B + r] += 2.0 * node_counts[r] / c;
    }
    return energy;
  };
  // The Newton mean -H⁻¹ g into `mean`, and ½ ln det H; false when H is not positive definite.
  const auto newton = [&](std::vector<double>& hessian, const std::vector<double>& gradient,
                          std::vector<double>& mean, double& half_log_det) {
    if (!cholesky(hessian, B)) return false;
    mean = gradient;
    solve_lower(hessian, B, mean);
    solve_upper(hessian, B, mean);
    half_log_det = 0.0;
    for (int32_t r = 0; r < B; ++r) {
      mean[r] = -mean[r];
      half_log_det += std::log(hessian[static_cast<size_t>(r) * B + r]);
    }
    return std::isfinite(half_log_det);
  };

  const double energy_x = expand(b.gradient, b.hessian);
  double half_log_det_x = 0.0;
  if (!newton(b.hessian, b.gradient, b.mean, half_log_det_x)) return;
  // δ = mean + L^-T z, so that (δ - mean)^T H (δ - mean) = z^T z.
  b.step.resize(B);
  double forward_square = 0.0;
  for (int32_t r = 0; r < B; ++r) {
    b.step[r] = normal_draw(rng, 0.0, 1.0);
    forward_square += b.step[r] * b.step[r];
  }
  solve_upper(b.hessian, B, b.step);
  for (int32_t r = 0; r < B; ++r) b.shift[r] = b.mean[r] + b.step[r];

  const double energy_new = expand(b.gradient, b.hessian);
  double half_log_det_new = 0.0;
  // The way back: -δ against the Newton step of the shifted state.
  const bool back = newton(b.hessian, b.gradient, b.mean, half_log_det_new);
  double prior_change = 0.0;
  for (int32_t r = 0; r < B; ++r) {
    const double n = node_counts[r], S = group_scaled_score_sums[r], d = b.shift[r];
    prior_change += 2.0 * d * S + n * d * d - tau2 * ((S + n * d) * (S + n * d) - S * S) / (1.0 + n * tau2);
  }
  const double dE = beta * (energy_new - energy_x) + prior_change;
  if (!back || !std::isfinite(dE)) return;
  // (−δ − mean')^T H' (−δ − mean') through the factor: |L'^T (−δ − mean')|².
  for (int32_t r = 0; r < B; ++r) b.step[r] = -b.shift[r] - b.mean[r];
  double backward_square = 0.0;
  for (int32_t i = 0; i < B; ++i) {
    double s = 0.0;
    for (int32_t k = i; k < B; ++k) s += b.hessian[static_cast<size_t>(k) * B + i] * b.step[k];
    backward_square += s * s;
  }
  const double log_ratio = -dE + (half_log_det_new - 0.5 * backward_square) -
                           (half_log_det_x - 0.5 * forward_square);
  if (std::isnan(log_ratio) || uniform_draw(rng) >= std::exp(log_ratio)) return;

  count_event(accepted_group_shift_proposals);
  for (int32_t v = 0; v < num_nodes; ++v) {
    scaled_scores[v] += b.shift[partition[v]];
    scores[v] = scaled_scores[v] * individual_depth;
  }
  for (int32_t r = 0; r < B; ++r) group_scaled_score_sums[r] += node_counts[r] * b.shift[r];
  H_s_G_b_depths += prior_change;
  H_Adir_G_A_s_nu += energy_new - energy_x;
}

}  // namespace kelvarn
