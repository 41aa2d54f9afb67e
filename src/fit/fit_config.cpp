#include "fit/fit_config.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "fit/sample_state.h"
#include "model/input_check.h"

namespace kelvarn {

namespace {

[[noreturn]] void refuse(const char* name, double value, const char* requirement) {
  std::ostringstream message;
  message << name << " is " << value << "; " << requirement;
  throw std::invalid_argument(message.str());
}

void check_variation(const std::optional<double>& value, const char* name) {
  if (value && !(*value >= 0.0 && *value <= 1.0)) refuse(name, *value, "it must lie in [0, 1]");
}

void check_positive(const std::optional<double>& value, const char* name) {
  if (value && !(*value > 0.0 && std::isfinite(*value)))
    refuse(name, *value, "it must be positive and finite");
}

}  // namespace

std::optional<std::string> FitConfig::check_self_loops() const {
  // The model counts a self-loop once in its group's within-group edge count, which must stay
  // even: in weighted mode and with a group layer every listed pair counts 1, otherwise the
  // loop's weight truncated to an integer (a self-win counts twice, a self-draw once).
  const bool unit_edges = weighted_SBM || !group_adj.empty();
  for (size_t i = 0; i < initial_partition.size(); ++i) {
    const int32_t node = static_cast<int32_t>(i);
    double loop = 0.0;
    bool listed = false;
    if (!group_adj.empty()) {
      if (auto it = group_adj[i].find(node); it != group_adj[i].end()) listed = true, loop = it->second;
    } else {
      if (auto it = wins[i].find(node); it != wins[i].end()) listed = true, loop = it->second + it->second;
      if (auto it = ties[i].find(node); it != ties[i].end()) listed = true, loop += it->second;
    }
    if (!listed) continue;
    const bool odd = unit_edges || (static_cast<int64_t>(loop) & 1) != 0;
    if (odd) {
      std::ostringstream message;
      message << "node " << i << " has a self-loop of weight " << loop << " in "
              << (group_adj.empty() ? "wins and ties" : "group_adj")
              << (unit_edges ? ", which counts as one edge end"
                             : ", whose whole part is odd")
              << "; the within-group edge counts must stay even (remove the self-comparison)";
      return message.str();
    }
  }
  return std::nullopt;
}

void FitConfig::check_hyper_parameters() const {
  check_variation(variation_in, "variation_in");
  check_variation(variation_out, "variation_out");
  check_variation(degree_correction, "degree_correction");
  // degree_correction 1 is the concentration 0, where the degree term is undefined.
  if (degree_correction && *degree_correction == 1.0)
    refuse("degree_correction", 1.0, "it must be below 1 (the degree term is undefined at 1)");
  check_positive(individual_depth, "individual_depth");
  check_positive(initial_individual_depth, "initial_individual_depth");
  check_positive(group_depth, "group_depth");
  check_positive(initial_group_depth, "initial_group_depth");
  check_positive(ties_parameter, "ties_parameter");
  if (std::isnan(beta)) refuse("beta", beta, "it must be a number");
  // tau = group_depth / individual_depth. A node alone in its group has the score proposal
  // variance 1/2 (1 + tau^2), computed through 1 - tau^2 / (1 + tau^2) with a relative error of
  // about 2^-53 tau^2 (a zero divisor and NaN scores from tau = 9.5e7 on), and its scaled score,
  // of size tau, moves the score prior's running sum by x^2 ~ tau^2 per update, with rounding of
  // about 2^-53 tau^2 against the check's tolerance of 1e-6. At tau = 1e4 both are near 1e-8; at
  // 1e5 fits with long sweep calls already ended at the check, at 1e6 with short ones.
  const std::optional<double> individual = individual_depth ? individual_depth : initial_individual_depth;
  const std::optional<double> group = group_depth ? group_depth : initial_group_depth;
  if (individual && group && *group / *individual > kMaxDepthRatio) {
    std::ostringstream message;
    message << "group_depth / individual_depth is " << *group / *individual
            << "; it must not exceed " << kMaxDepthRatio
            << " (the score proposal loses its precision beyond)";
    throw std::invalid_argument(message.str());
  }
}

void FitConfig::check() const {
  if (initial_partition.empty()) throw std::invalid_argument("initial_partition must not be empty");
  if (auto error = check_model_inputs(wins, ties, group_adj, initial_partition, initial_scores,
                                      weighted_SBM))
    throw std::invalid_argument(*error);
  for (size_t i = 0; i < initial_scores.size(); ++i) {
    const double s = initial_scores[i];
    if (!std::isfinite(s) || std::fabs(s) > kMaxScore) {
      std::ostringstream message;
      message << "initial_scores[" << i << "] is " << s << "; scores must be finite and within ±"
              << kMaxScore;
      throw std::invalid_argument(message.str());
    }
  }
  if (auto error = check_self_loops()) throw std::invalid_argument(*error);
  check_hyper_parameters();
  // The starting scaled scores s / d for a given depth d (a drawn depth starts high enough for
  // the scores, see add_replica).
  const std::optional<double> depth = individual_depth ? individual_depth : initial_individual_depth;
  const char* depth_name = individual_depth ? "individual_depth" : "initial_individual_depth";
  for (size_t i = 0; depth && i < initial_scores.size(); ++i) {
    if (std::fabs(initial_scores[i]) / *depth > kMaxScaledScore) {
      std::ostringstream message;
      message << "initial_scores[" << i << "] / " << depth_name << " is " << initial_scores[i] / *depth
              << "; it must lie within ±" << kMaxScaledScore
              << " (the score terms lose their precision beyond)";
      throw std::invalid_argument(message.str());
    }
  }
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
  // Each chain reserves room for all its samples up front: refuse a count whose samples could
  // not be held (rather than fail to allocate, or run out of memory in the middle of a fit).
  {
    const double per_sample = static_cast<double>(sizeof(SampleState)) +
                              static_cast<double>(initial_partition.size()) * (sizeof(int32_t) + sizeof(double));
    const double needed = per_sample * num_chains * samples_per_chain;
    const long pages = sysconf(_SC_PHYS_PAGES), page_size = sysconf(_SC_PAGE_SIZE);
    const double memory = static_cast<double>(pages) * static_cast<double>(page_size);
    if (pages > 0 && page_size > 0 && needed > memory) {
      std::ostringstream message;
      message << "samples_per_chain is " << samples_per_chain << ": " << num_chains << " × "
              << samples_per_chain << " samples of " << initial_partition.size() << " nodes would take "
              << std::setprecision(3) << needed / (1u << 30) << " GiB, more than the "
              << memory / (1u << 30) << " GiB of memory of this machine";
      throw std::invalid_argument(message.str());
    }
  }
  if (num_tempering_chains > 1 && !(beta > 0.0 && std::isfinite(beta)))
    throw std::invalid_argument(
        "beta must be positive and finite when num_tempering_chains is greater than 1");
}

}  // namespace kelvarn
