#include "model/input_check.h"

#include <algorithm>

namespace kelvarn {

namespace {

// Labels at or above the node count leave groups empty; they are accepted
// unless they would make the group-by-group tables needlessly large.
constexpr int64_t kSmallLabelLimit = 1024;

std::optional<std::string> check_layer(const AdjacencyList& layer, const char* name, size_t n) {
  if (layer.size() < n) {
    return std::string(name) + " has " + std::to_string(layer.size()) +
           " entries but the partition has " + std::to_string(n) + " nodes";
  }
  const int64_t nodes = static_cast<int64_t>(n);
  for (size_t i = 0; i < n; ++i) {
    for (const auto& [j, w] : layer[i]) {
      (void)w;
      if (j < 0 || j >= nodes) {
        return std::string(name) + "[" + std::to_string(i) + "] has neighbour index " +
               std::to_string(j) + " outside [0, " + std::to_string(n) + ")";
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> check_model_inputs(const AdjacencyList& wins, const AdjacencyList& ties,
                                              const AdjacencyList& group_adj,
                                              const std::vector<int32_t>& partition,
                                              const std::vector<double>& scores) {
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
             "; group labels must be below the number of nodes";
    }
  }
  if (scores.size() != n) {
    return "scores has " + std::to_string(scores.size()) + " entries but the partition has " +
           std::to_string(n) + " nodes";
  }
  if (auto error = check_layer(wins, "wins", n)) return error;
  if (auto error = check_layer(ties, "ties", n)) return error;
  if (!group_adj.empty()) {
    if (auto error = check_layer(group_adj, "group_adj", n)) return error;
  }
  return std::nullopt;
}

}  // namespace kelvarn
