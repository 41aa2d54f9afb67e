/*
 * Joins each node's score statistics with its label from the chosen partition, then gives every
 * node the average score of its group. Labels and means must be filled first, because the
 * averaging reads both.
 */
#include <cstdint>
#include <unordered_map>

#include "summary/fit_result.h"

namespace kelvarn {

NodeTable FitResultNative::node_table(const std::string& mode) const {
  NodeTable table;
  table.mode_used = mode;
  if (mode == "auto") table.mode_used = num_nodes <= 3000 ? "consensus" : "mdl";
  table.group = table.mode_used == "consensus" ? consensus_partition() : mdl_partition();
  table.score_mean = score_means();
  table.score_std = score_stds();

  // Keyed by label, so labels need not be contiguous or small.
  std::unordered_map<int32_t, double> sums;
  std::unordered_map<int32_t, int64_t> tallies;
  const std::size_t n = static_cast<std::size_t>(num_nodes);
  for (std::size_t i = 0; i < n; ++i) {
    sums[table.group[i]] += table.score_mean[i];
    ++tallies[table.group[i]];
  }
  table.group_score_mean.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Labels 7, 7, 2 with means 1, 3, 5 give 2, 2, 5; the tally is at least 1, since the node
    // counted itself.
    table.group_score_mean[i] = sums[table.group[i]] / static_cast<double>(tallies[table.group[i]]);
  }
  return table;
}

}  // namespace kelvarn
