// FitConfig: every setting of one fit, shared read-only by all its chains.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fit/interrupt.h"
#include "model/adjacency_list.h"
#include "model/venue_games.h"

namespace kelvarn {

class FitConfig {
 public:
  AdjacencyList wins;
  AdjacencyList ties;
  AdjacencyList group_adj;
  // Games with a home side (the tuned engine's; wins and ties then hold the neutral games).
  VenueGames venue;
  bool weighted_SBM = false;
  std::vector<int32_t> initial_partition;
  bool partition_fixed = false;
  std::vector<double> initial_scores;
  bool scores_fixed = false;
  bool assortative = true;
  // A given value fixes the hyper-parameter; an absent one is drawn per replica and left free.
  std::optional<double> variation_in;
  std::optional<double> variation_out;
  std::optional<double> degree_correction;
  std::optional<double> individual_depth;
  std::optional<double> initial_individual_depth;  // start of a free individual_depth
  std::optional<double> group_depth;
  std::optional<double> initial_group_depth;  // start of a free group_depth
  std::optional<double> ties_parameter;
  std::optional<int32_t> num_groups;  // a given group count is also fixed
  bool num_groups_fixed = false;
  int32_t num_chains = 1;
  int32_t samples_per_chain = 1000;
  int32_t sweeps_per_sample = 10;
  int32_t burn_sweeps = 500;
  int32_t param_warmup_sweeps = 0;
  int32_t thinning = 1;
  double beta = 1.0;
  bool merge_split_enabled = true;
  int32_t num_tempering_chains = 1;
  int32_t seed = 0;
  double timeout = 60.0;  // seconds per chain
  // Progress callbacks, called by the chains with (running count, total); empty means silent.
  std::function<void(int, int)> warmup_progress;
  std::function<void(int, int)> burn_progress;
  std::function<void(int, int)> sampling_progress;
  // Ctrl+C scope of the running fit; the chains poll it. Null means never interrupted.
  const InterruptScope* interrupt = nullptr;

  // Refuses, with std::invalid_argument, settings under which no chain can run soundly:
  // inputs the model does not accept, an empty partition or one that leaves a group empty,
  // negative counts, no replicas, a non-positive beta with several replicas, and sample
  // counts beyond 32 bits; also the data and hyper-parameters that would end the process or
  // sample nonsense: non-finite scores, self-loops that make an edge count odd, variations
  // outside [0, 1], degree_correction 1, depths and ties parameter that are not positive and
  // finite, a NaN beta, and a depth ratio beyond kMaxDepthRatio.
  void check() const;
  std::optional<std::string> check_self_loops() const;
  void check_hyper_parameters() const;

  // Largest group_depth / individual_depth at which the score proposal keeps its precision.
  static constexpr double kMaxDepthRatio = 1e4;
  // Largest |initial score| / individual_depth (a starting scaled score) and largest |initial
  // score|: the score prior's running sum moves by x^2 per update, the direction term's by
  // differences of scores, and beyond these their rounding (about 2^-53 x^2, 2^-53 |s|)
  // reached the check's tolerance within one sweep call (at x = 1e4 with a free depth, or s = 1e20).
  static constexpr double kMaxScaledScore = 1e3;
  static constexpr double kMaxScore = 1e6;
};

}  // namespace kelvarn
