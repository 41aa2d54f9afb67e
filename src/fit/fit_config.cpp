#include "fit/fit_config.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/input_check.h"

namespace kelvarn {

void FitConfig::check() const {
  if (initial_partition.empty()) throw std::invalid_argument("initial_partition must not be empty");
  if (auto error = check_model_inputs(wins, ties, group_adj, initial_partition, initial_scores))
    throw std::invalid_argument(*error);
  // The result counts its nodes by the entries of `wins` and reads that many entries of
  // every sampled partition, so the two must agree exactly.
  if (wins.size() != initial_partition.size())
    throw std::invalid_argument("wins has " + std::to_string(wins.size()) +
                                " entries but initial_partition has " +
                                std::to_string(initial_partition.size()) + " nodes");
  // The moves and terms keep every group from 0 to the largest label non-empty and cannot
  // start from a gap (1-based labels, a skipped label): an empty group ends the process.
  {
    const int32_t largest = *std::max_element(initial_partition.begin(), initial_partition.end());
    std::vector<bool> used(static_cast<size_t>(largest) + 1, false);
    for (int32_t label : initial_partition) used[static_cast<size_t>(label)] = true;
    const auto empty = std::find(used.begin(), used.end(), false);
    if (empty != used.end())
      throw std::invalid_argument("initial_partition has no node in group " +
                                  std::to_string(empty - used.begin()) +
                                  "; group labels must run from 0 to the largest without gaps");
  }
  auto non_negative = [](int32_t value, const char* name) {
    if (value < 0) throw std::invalid_argument(std::string(name) + " must not be negative");
  };
  non_negative(num_chains, "num_chains");
  non_negative(samples_per_chain, "samples_per_chain");
  non_negative(num_tempering_chains, "num_tempering_chains");
  if (num_tempering_chains == 0)
    throw std::invalid_argument("num_tempering_chains must be at least 1");
  if (static_cast<int64_t>(num_chains) * samples_per_chain > std::numeric_limits<int32_t>::max())
    throw std::invalid_argument("num_chains * samples_per_chain must fit in a 32-bit int");
  if (num_tempering_chains > 1 && !(beta > 0.0 && std::isfinite(beta)))
    throw std::invalid_argument(
        "beta must be positive and finite when num_tempering_chains is greater than 1");
}

}  // namespace kelvarn
