// ComparisonPair: each pair of nodes that met, once, with what the direction term needs of it.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "model/flat_layer.h"
#include "model/venue_games.h"

namespace kelvarn {

// Pair i < j. With d = (s_i - s_j) / 2 the pair's part of H_Adir_G_A_s_nu is, up to a
// constant of the data and of nu,  total x ln(e^d + e^-d + nu) - margin x d.
struct ComparisonPair {
  int32_t i, j;
  double total;   // wins of i over j + wins of j over i + ties
  double margin;  // wins of i over j - wins of j over i
};

// A pair's part of the direction term at half score difference d (as above, up to a constant).
inline double pair_direction_energy(const ComparisonPair& p, double d, double nu) {
  const double a = std::exp(-std::abs(d));
  return p.total * (std::abs(d) + std::log(1.0 + a * (a + nu))) - p.margin * d;
}

// The pairs of `comparisons` (wins, losses, ties of every node, as ModelData::flat_comparisons
// holds them), ordered by i then j. A node's comparisons with itself are left out: their part
// of the direction term does not depend on the scores.
std::vector<ComparisonPair> comparison_pairs(const FlatLayer& comparisons, int32_t num_nodes);

// The (home, away) pairs of the venue entries (ModelData::venue_entries, by node from
// `offsets`), ordered by home then away node: ComparisonPair{home, away, games, home wins -
// away wins}. With d = (s_home + eta - s_away) / 2 the pair's part of H_Adir_G_A_s_nu is, up to
// a constant, games x ln(e^d + e^-d + nu) - margin x d.
std::vector<ComparisonPair> venue_pairs(const std::vector<int64_t>& offsets,
                                        const std::vector<VenueEntry>& entries);

}  // namespace kelvarn
