// fit_config_from_arguments: the fit arguments both Python fit functions share, gathered into a FitConfig.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "fit/fit_config.h"
#include "model/adjacency_list.h"

namespace kelvarn {

// None leaves the setting absent; anything else goes through pybind11's own conversion
// (an int is a valid float, a float is not a valid int) and fails with its cast error.
template <class T>
std::optional<T> optional_setting(const pybind11::object& value) {
  if (value.is_none()) return std::nullopt;
  return value.cast<T>();
}

// Moves the containers in and converts the nine optional numeric settings; seed and timeout
// are left to the caller, whose conventions for them differ.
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
    bool merge_split_enabled, bool weighted_SBM);

}  // namespace kelvarn
