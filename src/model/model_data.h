// ModelData: the comparison data a model reads and never changes, shared by the replicas of a chain.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "model/adjacency_list.h"
#include "model/comparison_pairs.h"
#include "model/flat_layer.h"
#include "model/venue_games.h"

namespace kelvarn {

// The layers of one data set, built once: the comparison maps (wins, the losses they imply,
// ties, every comparison of a pair together as `neighbors`, and the `adjacency` the block
// structure is fitted to), their contiguous copies that the moves and the full evaluations
// walk, and what follows from them alone.
struct ModelData {
  int32_t num_nodes = 0;
  AdjacencyList wins;
  AdjacencyList losses;
  AdjacencyList ties;
  AdjacencyList neighbors;
  AdjacencyList adjacency;
  bool two_layer_mode = false;
  bool weighted_SBM = false;
  std::vector<int32_t> degrees;
  int32_t num_edges = 0;
  double total_edge_weight = 0.0;
  // `adjacency`, and `wins`, `losses`, `ties` interleaved per node.
  FlatLayer flat_adjacency, flat_comparisons;
  // Every pair that met, once (what the joint score move walks).
  std::vector<ComparisonPair> pairs;
  // Games with a home side (wins, losses and ties above are then the neutral-venue games
  // only; `neighbors` and `adjacency` hold every game). Node i's venue games are
  // venue_entries[venue_offsets[i] .. venue_offsets[i + 1]): one entry per opponent and venue,
  // those at i's home first, each side by opponent. venue_pairs holds every (home, away) pair
  // that met once, as ComparisonPair{home, away, games, home wins - away wins}.
  bool has_venue = false;
  std::vector<int64_t> venue_offsets;
  std::vector<VenueEntry> venue_entries;
  std::vector<ComparisonPair> venue_pairs;
  // Games of every node (the totals of its pairs, those with a home side included).
  std::vector<double> node_games;
  // Σ over comparison pairs i < j of ln (number of comparisons of the pair)!, a constant of
  // the direction term.
  double neighbor_log_factorials = 0.0;
  // ln k! for k up to the largest group size and group edge count there can be (at most
  // kLogFactorialLimit): the same values as log_factorial, which the terms ask for with
  // arguments far beyond its own table when groups are large.
  static constexpr int64_t kLogFactorialLimit = int64_t{1} << 22;
  std::vector<double> log_factorials;
};

// The data of n nodes (comparison lists shorter than n are padded with empty ones); `venue`,
// when given and not empty, adds the games with a home side.
std::shared_ptr<const ModelData> build_model_data(const AdjacencyList& wins,
                                                  const AdjacencyList& ties,
                                                  const AdjacencyList& group_adj, size_t n,
                                                  bool weighted_SBM,
                                                  const VenueGames* venue = nullptr);

}  // namespace kelvarn
