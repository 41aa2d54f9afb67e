#include "model/mcmc.h"

#include <algorithm>
#include <cmath>

namespace kelvarn {

MCMC::MCMC(const AdjacencyList& wins_in, const AdjacencyList& ties_in,
           const AdjacencyList& group_adj, std::vector<int32_t> partition_in,
           bool partition_fixed_in, std::vector<double> scores_in, bool scores_fixed_in,
           int32_t num_groups_in, bool num_groups_fixed_in, bool assortative_in,
           double variation_in_in, bool variation_in_fixed_in, double variation_out_in,
           bool variation_out_fixed_in, double degree_correction_in,
           bool degree_correction_fixed_in, double individual_depth_in,
           bool individual_depth_fixed_in, double group_depth_in, bool group_depth_fixed_in,
           double ties_parameter_in, bool ties_parameter_fixed_in, int32_t seed,
           double density_in_in, double density_out_in, bool weighted_SBM_in)
    : wins(wins_in),
      ties(ties_in),
      weighted_SBM(weighted_SBM_in),
      partition(std::move(partition_in)),
      scores(std::move(scores_in)),
      variation_in(variation_in_in),
      variation_out(variation_out_in),
      degree_correction(degree_correction_in),
      individual_depth(individual_depth_in),
      group_depth(group_depth_in),
      ties_parameter(ties_parameter_in),
      partition_fixed(partition_fixed_in),
      scores_fixed(scores_fixed_in),
      variation_in_fixed(variation_in_fixed_in),
      variation_out_fixed(variation_out_fixed_in),
      degree_correction_fixed(degree_correction_fixed_in),
      num_groups_fixed(num_groups_fixed_in),
      individual_depth_fixed(individual_depth_fixed_in),
      group_depth_fixed(group_depth_fixed_in),
      ties_parameter_fixed(ties_parameter_fixed_in),
      assortative(assortative_in),
      num_groups(num_groups_in),
      // The seed's 32-bit pattern, taken as unsigned, through the standard seeding recurrence.
      rng(static_cast<uint32_t>(seed)) {
  num_nodes = static_cast<int32_t>(partition.size());
  const size_t n = partition.size();
  // Short comparison lists would leave nodes without a map; give them empty ones.
  if (wins.size() < n) wins.resize(n);
  if (ties.size() < n) ties.resize(n);
  losses.assign(n, {});
  neighbors.assign(n, {});

  for (size_t i = 0; i < n; ++i) {
    const int32_t node = static_cast<int32_t>(i);
    for (const auto& [j, w] : wins[i]) {
      neighbors[i][j] += w;
      neighbors[j][node] += w;
      losses[j][node] += w;
    }
  }
  for (size_t i = 0; i < n; ++i) {
    for (const auto& [j, t] : ties[i]) neighbors[i][j] += t;
  }

  two_layer_mode = !group_adj.empty();
  adjacency = two_layer_mode ? group_adj : neighbors;
  adjacency.resize(n);

  degrees.assign(n, 0);
  double weight_sum = 0.0;
  for (size_t i = 0; i < n; ++i) {
    int32_t k = 0;
    for (const auto& [j, w] : adjacency[i]) {
      k += static_cast<int32_t>(std::round(w));
      weight_sum += w;
    }
    degrees[i] = k;
  }
  num_edges = static_cast<int32_t>(std::round(weight_sum / 2.0));
  if (weighted_SBM || two_layer_mode) {
    int64_t entries = 0;
    for (size_t i = 0; i < n; ++i) {
      degrees[i] = static_cast<int32_t>(adjacency[i].size());
      entries += degrees[i];
    }
    num_edges = static_cast<int32_t>(std::round(static_cast<double>(entries) / 2.0));
    total_edge_weight = weighted_SBM ? weight_sum / 2.0 : 0.0;
  }

  const int32_t groups =
      partition.empty() ? 0 : *std::max_element(partition.begin(), partition.end()) + 1;
  node_counts.assign(groups, 0);
  group_members.assign(groups, {});
  edge_counts.assign(groups, {});
  edge_counts_sum.assign(groups, 0);

  free_parameters.clear();
  if (!variation_in_fixed) free_parameters.emplace_back("variation_in");
  if (!variation_out_fixed) free_parameters.emplace_back("variation_out");
  if (!degree_correction_fixed) free_parameters.emplace_back("degree_correction");
  if (!individual_depth_fixed) free_parameters.emplace_back("individual_depth");
  if (!group_depth_fixed) free_parameters.emplace_back("group_depth");
  if (!ties_parameter_fixed) free_parameters.emplace_back("ties_parameter");
  free_parameters.emplace_back("density_in");
  if (assortative) free_parameters.emplace_back("density_out");

  density_in = density_in_in;
  density_out = density_out_in >= 0.0 ? density_out_in : density_in;

  rebuild_bookkeeping(false);
}

}  // namespace kelvarn
