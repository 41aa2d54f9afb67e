// MCMC_sweep and the move dispatcher: move kinds drawn by weight, checked rebuild after every call.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "model/elapsed_time.h"
#include "model/mcmc.h"
#include "model/random_draws.h"

namespace kelvarn {

namespace {

// Number of restricted Gibbs passes of the group-level moves; it scales their weight.
constexpr double gibbs_passes = 10.0;

MCMC::MoveKind kind_of(const std::string& name) {
  using K = MCMC::MoveKind;
  if (name == "single_site_move") return K::single_site;
  if (name == "merge_move") return K::merge;
  if (name == "split_move") return K::split;
  if (name == "merge_split_move") return K::merge_split;
  if (name == "score_move") return K::score;
  if (name == "group_score_move") return K::group_score;
  if (name == "neighbour_move") return K::neighbour;
  if (name == "switch_move") return K::switch_node;
  if (name == "newton_score_move") return K::newton_score;
  return K::parameter;
}

}  // namespace

void MCMC::MCMC_sweep(double new_beta, int32_t num_sweeps, bool merge_split_enabled, bool rebuild) {
  beta = new_beta;

  const double N = num_nodes;
  const MoveSettings& ms = move_settings;
  move_weights.clear();
  move_weights["parameter_move"] = static_cast<double>(free_parameters.size()) * ms.parameter_weight;
  if (!partition_fixed) move_weights["single_site_move"] = N * ms.single_site_weight;
  // Only when offered, so that the standard settings keep the standard move table.
  if (!partition_fixed && ms.neighbour_weight > 0.0)
    move_weights["neighbour_move"] = N * ms.neighbour_weight;
  if (!partition_fixed && !scores_fixed && ms.switch_weight > 0.0)
    move_weights["switch_move"] = N * ms.switch_weight;
  if (!partition_fixed && merge_split_enabled) {
    const double nodes_and_edges = static_cast<double>(num_nodes) + num_edges;
    const double w = nodes_and_edges == 0 ? 1.0 : N / (nodes_and_edges * gibbs_passes);
    move_weights["merge_move"] = w * ms.group_move_weight;
    move_weights["split_move"] = w * ms.group_move_weight;
    move_weights["merge_split_move"] = w * ms.group_move_weight;
  }
  if (!scores_fixed) {
    move_weights["score_move"] = N * ms.score_weight;
    move_weights["group_score_move"] = N * ms.group_score_weight;
    if (ms.newton_score_weight > 0.0) move_weights["newton_score_move"] = N * ms.newton_score_weight;
  }

  // The dispatcher walks this copy of the map, in the map's own iteration order.
  move_table.clear();
  move_table_total = 0.0;
  for (const auto& [name, weight] : move_weights) {
    move_table.emplace_back(kind_of(name), weight);
    move_table_total += weight;
  }

  // A partition given with an unused label below the largest one has an empty group, whose
  // degree term is undefined and which no move can work on: such a sweep proposes nothing and
  // goes straight to the check, which reports the term and stops.
  const bool has_empty_group = std::find(node_counts.begin(), node_counts.end(), 0) != node_counts.end();
  sweeps_stopped = false;
  // The stop conditions are read between sweeps, once some thousand proposals have run since
  // the last reading (every sweep from N = 1024 on), so a long call ends within about a sweep.
  constexpr int64_t proposals_between_stop_tests = 1024;
  int64_t proposals_since_stop_test = 0;
  if (!has_empty_group) {
    for (int32_t sweep = 0; sweep < num_sweeps; ++sweep) {
      if (sweep > 0 && stop_test != nullptr &&
          proposals_since_stop_test >= proposals_between_stop_tests) {
        proposals_since_stop_test = 0;
        if (stop_test->should_stop()) {
          sweeps_stopped = true;
          break;
        }
      }
      proposals_since_stop_test += std::max(num_nodes, int32_t{1});
      for (int32_t i = 0; i < num_nodes; ++i) propose_move();
      if (!partition_fixed && !scores_fixed && ms.scan_max_games > 0) group_scan_block();
      // Blocks of moves that follow each sweep (none with the standard settings). The
      // group-score block is sized by the group count it starts from, which its moves keep.
      if (!scores_fixed && ms.group_score_moves_per_group > 0.0) {
        const auto moves = std::lround(ms.group_score_moves_per_group * num_groups);
        for (long k = 0; k < moves; ++k) group_score_move();
      }
      if (!scores_fixed)
        for (int32_t k = 0; k < ms.group_shift_moves; ++k) group_shift_move();
      prior_parameter_moves(ms.prior_parameter_moves + (move_tuning.adapting ? ms.burn_in_parameter_moves : 0));
      for (int32_t k = 0; k < ms.depth_rescale_moves; ++k) depth_rescale_move();
      for (int32_t k = 0; k < ms.spread_rescale_moves; ++k) spread_rescale_move();
      // Each trajectory after the first starts where the one before it ended.
      for (int32_t k = 0; k < ms.score_hmc_trajectories; ++k) score_hmc_move(k > 0);
      for (int32_t k = 0; k < ms.home_advantage_moves; ++k) home_advantage_move();
      refresh_ill_conditioned_score_prior();
    }
  }

  if (rebuild || has_empty_group) rebuild_bookkeeping(true);
}

void MCMC::propose_move() {
  const double u = uniform_draw(rng);
  double c = 0.0;
  const std::pair<MoveKind, double>* chosen = nullptr;
  for (const auto& entry : move_table) {
    c += entry.second;
    if (c / move_table_total > u) {
      chosen = &entry;
      break;
    }
  }
  if (chosen == nullptr) return;

  switch (chosen->first) {
    case MoveKind::single_site: {
      const auto start = SteadyClock::now();
      single_site_move();
      time_single_site_proposals += seconds_since(start);
      return;
    }
    case MoveKind::parameter: {
      const auto start = SteadyClock::now();
      parameter_move();
      time_parameter_proposals += seconds_since(start);
      return;
    }
    case MoveKind::score:
      score_move();
      return;
    case MoveKind::group_score:
      group_score_move();
      return;
    case MoveKind::neighbour:
      neighbour_move();
      return;
    case MoveKind::switch_node:
      switch_move();
      return;
    case MoveKind::newton_score:
      newton_score_move();
      return;
    case MoveKind::merge:
      merge_move();
      return;
    case MoveKind::split:
      split_move();
      return;
    case MoveKind::merge_split:
      merge_split_move();
      return;
  }
}

}  // namespace kelvarn
