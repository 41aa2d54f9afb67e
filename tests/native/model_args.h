// Every construction argument of a model, by name, for the native check programs.
#pragma once

#include <cstdint>
#include <vector>

#include "model/mcmc.h"

namespace checks {

// Gathers the model's constructor arguments as named fields with defaults, so that a check sets
// just the ones it varies; build_model then passes them on by position, and its order must follow
// the constructor's.
struct ModelArgs {
  kelvarn::AdjacencyList wins;
  kelvarn::AdjacencyList ties;
  kelvarn::AdjacencyList group_adj;
  std::vector<int32_t> partition;
  std::vector<double> scores;
  int32_t num_groups = 1;
  bool partition_fixed = false;
  bool scores_fixed = false;
  bool num_groups_fixed = false;
  bool assortative = true;
  double variation_in = 0.5;
  double variation_out = 0.5;
  double degree_correction = 0.5;
  double individual_depth = 1.0;
  double group_depth = 1.0;
  double ties_parameter = 0.5;
  bool parameters_fixed = false;  // the six continuous parameters together
  int32_t seed = 1;
  // Negative densities stand for "not given": the model then derives them from the edge count, as
  // densities_and_groups checks.
  double density_in = -1.0;
  double density_out = -1.0;
  bool weighted = false;
};

inline kelvarn::MCMC build_model(const ModelArgs& s) {
  // One flag fills all six fixed slots, so these checks cannot fix a single continuous parameter
  // alone.
  const bool f = s.parameters_fixed;
  return kelvarn::MCMC(s.wins, s.ties, s.group_adj, s.partition, s.partition_fixed, s.scores,
                       s.scores_fixed, s.num_groups, s.num_groups_fixed, s.assortative,
                       s.variation_in, f, s.variation_out, f, s.degree_correction, f,
                       s.individual_depth, f, s.group_depth, f, s.ties_parameter, f, s.seed,
                       s.density_in, s.density_out, s.weighted);
}

}  // namespace checks
