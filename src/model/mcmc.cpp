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
    // The partition is copied, not moved: the order in which arguments are evaluated is
    // unspecified, and the data reads its size.
    : MCMC(build_model_data(wins_in, ties_in, group_adj, partition_in.size(), weighted_SBM_in),
           partition_in, partition_fixed_in, std::move(scores_in), scores_fixed_in,
           num_groups_in, num_groups_fixed_in, assortative_in, variation_in_in,
           variation_in_fixed_in, variation_out_in, variation_out_fixed_in,
           degree_correction_in, degree_correction_fixed_in, individual_depth_in,
           individual_depth_fixed_in, group_depth_in, group_depth_fixed_in, ties_parameter_in,
           ties_parameter_fixed_in, seed, density_in_in, density_out_in) {}

MCMC::MCMC(std::shared_ptr<const ModelData> shared_data, std::vector<int32_t> partition_in,
           bool partition_fixed_in, std::vector<double> scores_in, bool scores_fixed_in,
           int32_t num_groups_in, bool num_groups_fixed_in, bool assortative_in,
           double variation_in_in, bool variation_in_fixed_in, double variation_out_in,
           bool variation_out_fixed_in, double degree_correction_in,
           bool degree_correction_fixed_in, double individual_depth_in,
           bool individual_depth_fixed_in, double group_depth_in, bool group_depth_fixed_in,
           double ties_parameter_in, bool ties_parameter_fixed_in, int32_t seed,
           double density_in_in, double density_out_in)
    : data(std::move(shared_data)),
      two_layer_mode(data->two_layer_mode),
      weighted_SBM(data->weighted_SBM),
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
  // Products of group sizes between groups up to 2 N densely (at most 40 bytes per node, and
  // only as far as they are asked for), larger ones in 2^12 to 2^14 slots (one per 4 nodes,
  // 128 to 512 KiB): a few tens of groups of hundreds of nodes each ask for thousands of
  // products as their sizes move by one, and a move that weighs a node against every group
  // reaches them all, so fewer slots would evict each other's entries within one move. The
  // squares of sizes inside groups are few and all go to slots.
  int32_t bits = 12;
  while (bits < 14 && (int64_t{4} << bits) < num_nodes) ++bits;
  between_groups.set_size(2 * static_cast<int64_t>(num_nodes), bits);
  inside_groups.set_size(0, 9);
  negative_binomial_in.log_factorials = &data->log_factorials;
  negative_binomial_out.log_factorials = &data->log_factorials;
  degrees = data->degrees;
  num_edges = data->num_edges;
  total_edge_weight = data->total_edge_weight;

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
