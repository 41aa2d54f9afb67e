// Parameter move and change_parameter: a Metropolis step on one hyper-parameter at the model's beta.
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "model/mcmc.h"
#include "model/numerics.h"
#include "model/random_draws.h"
#include "moves/move_counter.h"

namespace kelvarn {

namespace {

// The order of these values matters: move_parameter uses the value minus one as the index into the
// tuned steps and visit counts, so variation_in is slot 0 and ties_parameter is slot 7. A
// reordered or inserted entry shifts which step belongs to which parameter, and none must stay
// first.
enum class Parameter {
  none,
  variation_in,
  variation_out,
  degree_correction,
  density_in,
  density_out,
  individual_depth,
  group_depth,
  ties_parameter
};

// The match is exact and case-sensitive. An unknown name gives none, on which both move_parameter
// and change_parameter return without touching the model.
Parameter parameter_of(std::string_view name) {
  if (name == "variation_in") return Parameter::variation_in;
  if (name == "variation_out") return Parameter::variation_out;
  if (name == "degree_correction") return Parameter::degree_correction;
  if (name == "density_in") return Parameter::density_in;
  if (name == "density_out") return Parameter::density_out;
  if (name == "individual_depth") return Parameter::individual_depth;
  if (name == "group_depth") return Parameter::group_depth;
  if (name == "ties_parameter") return Parameter::ties_parameter;
  return Parameter::none;
}

// Metropolis decision on an energy change at inverse temperature beta; a NaN rejects.
bool accept(std::mt19937& rng, double beta, double dE) {
  // The strict comparison makes a NaN reject, and an infinite rise in energy rejects too, since
  // its exponential is 0. With beta 1 and dE = ln 2 the exponential is 0.5, so the change is taken
  // when u falls below 0.5. Callers whose dE is already tempered, or is not to be tempered, pass
  // 1.0 for beta.
  const double u = uniform_draw(rng);
  return std::exp(-beta * dE) > u;
}

// Smallest adapted step of a parameter (in its mapped range). The densities sit near 0 on large
// data (3e-4 at 10 000 players, 3e-5 at 100 000), where their posterior is 1e-6 to 1e-7 wide in
// the mapped range: a floor of 1e-4 would keep their steps far too wide once they adapt that far.
constexpr double smallest_parameter_step = 1e-10;

// The scales of MoveSettings::parameter_step_scales, exact powers of ten.
constexpr double kDecades[] = {1.0, 1e-1, 1e-2, 1e-3, 1e-4, 1e-5, 1e-6, 1e-7, 1e-8, 1e-9, 1e-10, 1e-11};

}  // namespace

// Picks one free parameter uniformly and lets move_parameter do the step. The proposal is counted
// before the check for an empty list, so a call with nothing to move still counts.
void MCMC::parameter_move() {
  count_event(parameter_proposals);
  if (free_parameters.empty()) return;
  move_parameter(uniform_int(rng, 0, static_cast<int32_t>(free_parameters.size()) - 1));
}

// Gives each free variation, density and group_depth the stated number of steps, in list order
// instead of by random choice. Those steps recompute only H_M or H_s_G_b_depths;
// degree_correction, individual_depth and ties_parameter are passed over. With density_in and
// ties_parameter free and moves = 3, density_in gets three proposals and ties_parameter none.
void MCMC::prior_parameter_moves(int32_t moves) {
  if (moves <= 0) return;
  for (size_t index = 0; index < free_parameters.size(); ++index) {
    switch (parameter_of(free_parameters[index])) {
      case Parameter::variation_in:
      case Parameter::variation_out:
      case Parameter::density_in:
      case Parameter::density_out:
      case Parameter::group_depth:
        for (int32_t k = 0; k < moves; ++k) {
          count_event(parameter_proposals);
          move_parameter(static_cast<int32_t>(index));
        }
        break;
      default:
        break;
    }
  }
}

// Draws a proposal around the current value, hands it to change_parameter for the test, then
// adapts the parameter's step from the outcome. The index must lie within free_parameters, as it
// is not checked here.
void MCMC::move_parameter(int32_t index) {
  const std::string& name = free_parameters[static_cast<size_t>(index)];
  const Parameter parameter = parameter_of(name);
  // Per-parameter steps once tuning has started; else the one setting (the standard 0.01).
  const auto slot = static_cast<size_t>(parameter) - 1;
  // For none the slot wraps round to a huge number; this condition is what keeps it from being
  // used as an index.
  const bool per_parameter = parameter != Parameter::none && !move_tuning.parameter_steps.empty();
  const double step = per_parameter ? move_tuning.parameter_steps[slot] : move_settings.parameter_step;
  // The step of this proposal: one of the scales for the densities and variations.
  double scaled_step = step;
  // The scale is drawn without regard to the current value, so the mix of step widths is the same
  // from either end of a move. A step of 0.01 with three scales gives 0.01, 0.001 or 0.0001 with
  // equal chance. The table holds twelve scales, so the setting may not exceed 12.
  const int32_t scales = move_settings.parameter_step_scales;
  if (scales > 1 && (parameter == Parameter::variation_in || parameter == Parameter::variation_out ||
                     parameter == Parameter::density_in || parameter == Parameter::density_out))
    scaled_step *= kDecades[uniform_int(rng, 0, scales - 1)];
  double proposal;
  // Points at the live member, so that reading it after change_parameter shows whether the
  // proposal was kept.
  const double* value = nullptr;
  switch (parameter) {
    case Parameter::variation_in:
      value = &variation_in;
      proposal = reflected_step(rng, variation_in, scaled_step);
      break;
    case Parameter::variation_out:
      value = &variation_out;
      proposal = reflected_step(rng, variation_out, scaled_step);
      break;
    case Parameter::degree_correction:
      value = &degree_correction;
      proposal = reflected_step(rng, degree_correction, scaled_step);
      break;
    case Parameter::density_in:
      value = &density_in;
      proposal = exponential_map_proposal(rng, density_in, 1.0, scaled_step);
      break;
    case Parameter::density_out:
      value = &density_out;
      proposal = exponential_map_proposal(rng, density_out, 1.0, scaled_step);
      break;
    case Parameter::individual_depth:
      value = &individual_depth;
      proposal = arctan_map_proposal(rng, individual_depth, 4.0, scaled_step);
      break;
    case Parameter::group_depth:
      value = &group_depth;
      proposal = arctan_map_proposal(rng, group_depth, 4.0, scaled_step);
      break;
    case Parameter::ties_parameter:
      value = &ties_parameter;
      proposal = arctan_map_proposal(rng, ties_parameter, 4.0, scaled_step);
      break;
    default:
      return;
  }
  // A copy, because change_parameter overwrites the member that value points to.
  const double before = *value;
  change_parameter(name, proposal);
  if (move_tuning.adapting && per_parameter) {
    // change_parameter returns nothing, but it puts the old value back on rejection, so a changed
    // value means acceptance. From 0.3 with proposal 0.31, finding 0.3 afterwards means rejected.
    // A proposal equal to the old value cannot be told apart this way and counts as accepted.
    const bool accepted = *value != before || proposal == before;
    // Adaptation starts from the unscaled step, even when the proposal used a smaller scale. The
    // visit count is passed before it is incremented, so the first adaptation sees the stored
    // starting count.
    move_tuning.parameter_steps[slot] =
        adapted_step(step, accepted, move_tuning.target_acceptance,
                     move_tuning.parameter_visits[slot]++, smallest_parameter_step, max_reflected_step);
  }
}

// Treats new_value as a proposal, not an assignment: each case writes it, recomputes the energy
// term it affects, and either keeps both or restores the saved ones. The test uses the energy
// change alone, with no correction for how the value was proposed, so a caller must draw it
// accordingly.
void MCMC::change_parameter(const std::string& param_name, double new_value) {
  const double v = new_value;
  switch (parameter_of(param_name)) {
    case Parameter::degree_correction: {
      count_event(degree_correction_proposals);
      const double kept_value = degree_correction, kept_H = H_k;
      degree_correction = v;
      // The concentration is derived from the value, so the two are set together here and again on
      // rejection.
      degree_correction_concentration = variation_to_concentration(v, 1e-8, 100);
      H_k = calculate_H_k();
      const double dE = H_k - kept_H;
      if (accept(rng, beta, dE)) {
        count_event(accepted_degree_correction_proposals);
        // H_k is a part of both totals, so they shift by its change instead of being summed again.
        // They are touched on acceptance only and need no restoring.
        H_A_G_b += dE;
        H_A_b += dE;
      } else {
        degree_correction = kept_value;
        degree_correction_concentration = variation_to_concentration(kept_value, 1e-8, 100);
        H_k = kept_H;
      }
      return;
    }
    case Parameter::variation_in:
    case Parameter::variation_out: {
      // The references let one body serve both directions; the two concentrations share the single
      // term H_M.
      const bool in = parameter_of(param_name) == Parameter::variation_in;
      int32_t& proposals = in ? variation_in_proposals : variation_out_proposals;
      int32_t& accepted = in ? accepted_variation_in_proposals : accepted_variation_out_proposals;
      double& value = in ? variation_in : variation_out;
      double& concentration = in ? concentration_in : concentration_out;
      count_event(proposals);
      const double kept_value = value, kept_H = H_M;
      value = v;
      concentration = variation_to_concentration(v, 1e-8, 100);
      H_M = calculate_H_M();
      const double dE = H_M - kept_H;
      if (accept(rng, beta, dE)) {
        count_event(accepted);
        H_A_G_b += dE;
        H_A_b += dE;
      } else {
        value = kept_value;
        concentration = variation_to_concentration(kept_value, 1e-8, 100);
        H_M = kept_H;
      }
      return;
    }
    case Parameter::density_in:
    case Parameter::density_out: {
      const bool in = parameter_of(param_name) == Parameter::density_in;
      const double kept_in = density_in, kept_out = density_out, kept_H = H_M;
      if (in) {
        density_in = v;
        // Without assortative the two densities move as one: a proposal of 0.03 for density_in
        // sets both to 0.03. This is why both old values are saved, whichever was proposed.
        if (!assortative) density_out = v;
      } else {
        density_out = v;
      }
      H_M = calculate_H_M();
      const double dE = H_M - kept_H;
      if (accept(rng, beta, dE)) {
        H_A_G_b += dE;
        H_A_b += dE;
      } else {
        density_in = kept_in;
        density_out = kept_out;
        H_M = kept_H;
      }
      return;
    }
    case Parameter::individual_depth: {
      count_event(individual_depth_proposals);
      // With fixed scores the depth must not rescale them, so the scaled scores change instead,
      // under a different test.
      if (scores_fixed) {
        change_depth_holding_scores(v);
        return;
      }
      const double kept_value = individual_depth, kept_H_s = H_s_G_b_depths,
                   kept_H_Adir = H_Adir_G_A_s_nu;
      individual_depth = v;
      // Keeps scores[i] = scaled_scores[i] * individual_depth: a scaled score of 0.5 goes from 1.0
      // to 1.5 when the depth goes from 2 to 3. The scores must be rewritten before the comparison
      // energy is computed anew.
      for (int32_t i = 0; i < num_nodes; ++i) scores[i] = scaled_scores[i] * v;
      H_s_G_b_depths = calculate_H_s_G_b_depths();
      H_Adir_G_A_s_nu = calculate_H_Adir_G_A_s_nu();
      // The score prior is not tempered, the comparison likelihood is.
      const double dE = (H_s_G_b_depths - kept_H_s) + beta * (H_Adir_G_A_s_nu - kept_H_Adir);
      // beta is already inside dE, hence 1.0 here. With beta 0.5, a prior change of 0.4 and a
      // likelihood change of -1.0 give dE = -0.1, which is accepted.
      if (accept(rng, 1.0, dE)) {
        count_event(accepted_individual_depth_proposals);
      } else {
        individual_depth = kept_value;
        for (int32_t i = 0; i < num_nodes; ++i) scores[i] = scaled_scores[i] * kept_value;
        H_s_G_b_depths = kept_H_s;
        H_Adir_G_A_s_nu = kept_H_Adir;
      }
      return;
    }
    case Parameter::group_depth: {
      count_event(group_depth_proposals);
      const double kept_value = group_depth, kept_H = H_s_G_b_depths;
      group_depth = v;
      H_s_G_b_depths = calculate_H_s_G_b_depths();
      // Only the score prior changes, and it is not tempered.
      if (accept(rng, 1.0, H_s_G_b_depths - kept_H)) {
        count_event(accepted_group_depth_proposals);
      } else {
        group_depth = kept_value;
        H_s_G_b_depths = kept_H;
      }
      return;
    }
    case Parameter::ties_parameter: {
      count_event(ties_parameter_proposals);
      const double kept_value = ties_parameter, kept_H = H_Adir_G_A_s_nu;
      ties_parameter = v;
      H_Adir_G_A_s_nu = calculate_H_Adir_G_A_s_nu();
      // H_Adir_G_A_s_nu is stored untempered, so beta enters only in the test. Scores and score
      // prior stay as they are.
      if (accept(rng, beta, H_Adir_G_A_s_nu - kept_H)) {
        count_event(accepted_ties_parameter_proposals);
      } else {
        ties_parameter = kept_value;
        H_Adir_G_A_s_nu = kept_H;
      }
      return;
    }
    case Parameter::none:
      return;
  }
}

// Expects the caller to have counted the proposal already.
void MCMC::change_depth_holding_scores(double v) {
  // With the scores fixed, the depth moves under them: the scaled scores x = s / d follow, and
  // only the score prior changes. In the proposal's measure the law of d given s is
  // exp(-H_s_G_b_depths(s / d)) d^-N (the Jacobian of x = s / d), so the test adds N ln(v / d).
  const double d = individual_depth;
  // The new depth divides the scores and enters a logarithm, so zero, negative, infinite and NaN
  // values are turned away before any state changes.
  if (!(v > 0.0) || !std::isfinite(v)) return;
  // Copies allow a rejection to restore the exact old numbers, where dividing the scores by d
  // again could differ in rounding.
  rescale_kept_scaled.assign(scaled_scores.begin(), scaled_scores.end());
  rescale_kept_sums.assign(group_scaled_score_sums.begin(), group_scaled_score_sums.end());
  const double kept_H_s = H_s_G_b_depths;
  individual_depth = v;
  for (int32_t i = 0; i < num_nodes; ++i) scaled_scores[i] = scores[i] / v;
  // The group sums are built afresh from the new scaled scores, and must be in place before the
  // score prior is computed. A score of 1.0 has scaled score 0.5 at depth 2 and 0.25 at depth 4.
  for (int32_t r = 0; r < num_groups; ++r) group_scaled_score_sums[r] = 0.0;
  for (int32_t i = 0; i < num_nodes; ++i) group_scaled_score_sums[partition[i]] += scaled_scores[i];
  H_s_G_b_depths = calculate_H_s_G_b_depths();
  // The score prior is not tempered.
  const double dE = (H_s_G_b_depths - kept_H_s) + num_nodes * std::log(v / d);
  if (accept(rng, 1.0, dE)) {
    count_event(accepted_individual_depth_proposals);
    return;
  }
  // The scores were never written, so only the depth, the scaled scores, their group sums and the
  // prior energy go back.
  individual_depth = d;
  scaled_scores.assign(rescale_kept_scaled.begin(), rescale_kept_scaled.end());
  group_scaled_score_sums.assign(rescale_kept_sums.begin(), rescale_kept_sums.end());
  H_s_G_b_depths = kept_H_s;
}

}  // namespace kelvarn
