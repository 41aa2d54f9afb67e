// ComparisonPair: each pair of nodes that met, once, with what the direction term needs of it.
#pragma once

#include <cstdint>
#include <vector>

#include "model/flat_layer.h"

namespace kelvarn {

// Pair i < j. With d = (s_i - s_j) / 2 the pair's part of H_Adir_G_A_s_nu is, up to a
// constant of the data and of nu,  total x ln(e^d + e^-d + nu) - margin x d.
struct ComparisonPair {
  int32_t i, j;
  double total;   // wins of i over j + wins of j over i + ties
  double margin;  // wins of i over j - wins of j over i
};

// The pairs of `comparisons` (wins, losses, ties of every node, as ModelData::flat_comparisons
// holds them), ordered by i then j. A node's comparisons with itself are left out: their part
// of the direction term does not depend on the scores.
std::vector<ComparisonPair> comparison_pairs(const FlatLayer& comparisons, int32_t num_nodes);

}  // namespace kelvarn
