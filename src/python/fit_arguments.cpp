// The fit arguments both Python fit functions share, gathered into a FitConfig.
#include "python/fit_arguments.h"

#include <pybind11/stl.h>

#include <utility>

namespace kelvarn {

// Gathers the arguments into one FitConfig by plain assignment: containers are moved, flags and
// counts are copied, and Python objects pass through optional_setting. Because those conversions
// read Python objects, the caller must hold the GIL. Ranges and consistency are not examined here;
// a caller does that with check() once it has added its own settings.
FitConfig fit_config_from_arguments(
    AdjacencyList wins, AdjacencyList ties, AdjacencyList group_adj,
    std::vector<int32_t> initial_partition, bool partition_fixed,
    std::vector<double> initial_scores, bool scores_fixed, bool assortative,
    const pybind11::object& variation_in, const pybind11::object& variation_out,
    const pybind11::object& degree_correction, const pybind11::object& individual_depth,
    const pybind11::object& initial_individual_depth, const pybind11::object& group_depth,
    const pybind11::object& initial_group_depth, const pybind11::object& ties_parameter,
    const pybind11::object& num_groups, bool num_groups_fixed, int32_t num_chains,
    int32_t samples_per_chain, int32_t sweeps_per_sample, int32_t burn_sweeps,
    int32_t param_warmup_sweeps, int32_t thinning, double beta, int32_t num_tempering_chains,
    bool merge_split_enabled, bool weighted_SBM) {
  FitConfig config;
  // The containers arrive by value, so this function owns them and can hand them on without
  // another copy.
  config.wins = std::move(wins);
  config.ties = std::move(ties);
  config.group_adj = std::move(group_adj);
  config.weighted_SBM = weighted_SBM;
  config.initial_partition = std::move(initial_partition);
  config.partition_fixed = partition_fixed;
  config.initial_scores = std::move(initial_scores);
  config.scores_fixed = scores_fixed;
  config.assortative = assortative;
  // Absent and zero stay distinct: None gives an empty optional, while 0 gives one that holds 0.0.
  config.variation_in = optional_setting<double>(variation_in);
  config.variation_out = optional_setting<double>(variation_out);
  config.degree_correction = optional_setting<double>(degree_correction);
  config.individual_depth = optional_setting<double>(individual_depth);
  config.initial_individual_depth = optional_setting<double>(initial_individual_depth);
  config.group_depth = optional_setting<double>(group_depth);
  config.initial_group_depth = optional_setting<double>(initial_group_depth);
  config.ties_parameter = optional_setting<double>(ties_parameter);
  // The one integer among the optional settings: 3 is stored as 3 and None as empty, but 3.0
  // raises the cast error.
  config.num_groups = optional_setting<int32_t>(num_groups);
  config.num_groups_fixed = num_groups_fixed;
  config.num_chains = num_chains;
  config.samples_per_chain = samples_per_chain;
  config.sweeps_per_sample = sweeps_per_sample;
  config.burn_sweeps = burn_sweeps;
  config.param_warmup_sweeps = param_warmup_sweeps;
  config.thinning = thinning;
  config.beta = beta;
  config.num_tempering_chains = num_tempering_chains;
  config.merge_split_enabled = merge_split_enabled;
  // Fields not assigned above, such as seed, timeout and interrupt, leave with the values
  // FitConfig gives them.
  return config;
}

}  // namespace kelvarn
