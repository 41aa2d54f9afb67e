#include "model/input_check.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>

namespace kelvarn {

namespace {

// Labels at or above the node count leave groups empty; they are accepted
// unless they would make the group-by-group tables needlessly large.
constexpr int64_t kSmallLabelLimit = 1024;

// Weights become 32-bit counts: truncated or rounded per entry and summed into degrees, edge
// counts and the edge total. Bounding the sum of |w| + 1 over every entry of a layer (a win
// counts twice: it enters the comparison graph in both directions) keeps every such count and
// partial sum inside the 32-bit range.
constexpr double kWeightTotalLimit = static_cast<double>(std::numeric_limits<int32_t>::max());

std::optional<std::string> check_layer(const AdjacencyList& layer, const char* name, size_t n,
                                       double multiplicity, double& total) {
  if (layer.size() < n) {
    return std::string(name) + " has " + std::to_string(layer.size()) +
           " entries but the partition has " + std::to_string(n) + " nodes";
  }
  const int64_t nodes = static_cast<int64_t>(n);
  for (size_t i = 0; i < n; ++i) {
    for (const auto& [j, w] : layer[i]) {
      if (j < 0 || j >= nodes) {
        return std::string(name) + "[" + std::to_string(i) + "] has neighbour index " +
               std::to_string(j) + " outside [0, " + std::to_string(n) + ")";
      }
      if (!std::isfinite(w) || w < 0) {
        std::ostringstream message;
        message << name << "[" << i << "][" << j << "] is " << w
                << "; weights must be finite and non-negative";
        return message.str();
      }
      total += multiplicity * (std::fabs(w) + 1.0);
    }
  }
  return std::nullopt;
}

std::optional<std::string> check_total(double total, const char* what) {
  if (total <= kWeightTotalLimit) return std::nullopt;
  return std::string("the total weight of ") + what + " is too large to be counted in 32 bits";
}

// A layer listed under both nodes of a pair: each entry (i, j, w) needs the entry (j, i, w).
// A one-sided entry makes the degrees and the within-group edge counts disagree (an odd count
// ends the process).
std::optional<std::string> check_symmetric(const AdjacencyList& layer, const char* name,
                                           size_t n) {
  for (size_t i = 0; i < n; ++i) {
    for (const auto& [j, w] : layer[i]) {
      const auto& mirror_map = layer[static_cast<size_t>(j)];
      const auto mirror = mirror_map.find(static_cast<int32_t>(i));
      if (mirror != mirror_map.end() && mirror->second == w) continue;
      std::ostringstream message;
      message << name << "[" << i << "][" << j << "] is " << w << " but " << name << "[" << j
              << "][" << i << "] is ";
      if (mirror == mirror_map.end()) message << "missing";
      else message << mirror->second;
      message << "; " << name << " must list every pair under both nodes with the same weight";
      return message.str();
    }
  }
  return std::nullopt;
}

double weight_or_zero(const AdjacencyList& layer, int32_t i, int32_t j) {
  const auto& map = layer[static_cast<size_t>(i)];
  const auto found = map.find(j);
  return found == map.end() ? 0.0 : found->second;
}

// In weighted mode every listed pair is an edge whose weight the model describes by its
// logarithm: a pair whose weights total 0 has no defined weight term.
std::optional<std::string> zero_weight_pair(int32_t i, int32_t j, const char* layer) {
  return "the pair (" + std::to_string(i) + ", " + std::to_string(j) + ") of " + layer +
         " has total weight 0; with weighted_SBM every listed pair needs a positive weight";
}

std::optional<std::string> check_weighted_pairs(const AdjacencyList& wins,
                                                const AdjacencyList& ties,
                                                const AdjacencyList& group_adj, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const int32_t a = static_cast<int32_t>(i);
    if (!group_adj.empty()) {
      for (const auto& [j, w] : group_adj[i])
        if (w == 0.0) return zero_weight_pair(a, j, "group_adj");
      continue;
    }
    // The comparison graph: a pair's weight is its wins both ways plus its draws.
    for (const auto& [j, w] : wins[i]) {
      if (w == 0.0 && weight_or_zero(wins, j, a) == 0.0 && weight_or_zero(ties, a, j) == 0.0)
        return zero_weight_pair(a, j, "wins and ties");
    }
    for (const auto& [j, t] : ties[i]) {
      if (t == 0.0 && weight_or_zero(wins, a, j) == 0.0 && weight_or_zero(wins, j, a) == 0.0)
        return zero_weight_pair(a, j, "wins and ties");
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> check_model_inputs(const AdjacencyList& wins, const AdjacencyList& ties,
                                              const AdjacencyList& group_adj,
                                              const std::vector<int32_t>& partition,
                                              const std::vector<double>& scores,
                                              bool weighted_SBM) {
  const size_t n = partition.size();
  if (n == 0) return std::string("partition must not be empty");
  const int64_t label_limit = std::max<int64_t>(static_cast<int64_t>(n), kSmallLabelLimit);
  for (size_t i = 0; i < n; ++i) {
    if (partition[i] < 0) {
      return "partition[" + std::to_string(i) + "] is " + std::to_string(partition[i]) +
             "; group labels must be >= 0";
    }
    if (partition[i] >= label_limit) {
      return "partition[" + std::to_string(i) + "] is " + std::to_string(partition[i]) +
             "; group labels must be below " + std::to_string(label_limit) +
             " (the larger of the node count and " + std::to_string(kSmallLabelLimit) + ")";
    }
  }
  if (scores.size() != n) {
    return "scores has " + std::to_string(scores.size()) + " entries but the partition has " +
           std::to_string(n) + " nodes";
  }
  double comparisons = 0.0;
  if (auto error = check_layer(wins, "wins", n, 2.0, comparisons)) return error;
  if (auto error = check_layer(ties, "ties", n, 1.0, comparisons)) return error;
  if (auto error = check_total(comparisons, "wins and ties")) return error;
  if (auto error = check_symmetric(ties, "ties", n)) return error;
  if (!group_adj.empty()) {
    double layer = 0.0;
    if (auto error = check_layer(group_adj, "group_adj", n, 1.0, layer)) return error;
    if (auto error = check_total(layer, "group_adj")) return error;
    if (auto error = check_symmetric(group_adj, "group_adj", n)) return error;
  }
  if (weighted_SBM) {
    if (auto error = check_weighted_pairs(wins, ties, group_adj, n)) return error;
  }
  return std::nullopt;
}

}  // namespace kelvarn
