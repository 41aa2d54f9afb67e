// FlatLayer: a contiguous copy of an AdjacencyList, walked by the moves instead of the hash maps.
#pragma once

#include <cstdint>
#include <vector>

#include "model/adjacency_list.h"

namespace kelvarn {

// Entries of node i are [offsets[i], offsets[i + 1]) in `nodes` and `weights`, in the
// iteration order of the node's map, so sums over them round exactly as sums over the map.
struct FlatLayer {
  std::vector<int64_t> offsets;
  std::vector<int32_t> nodes;
  std::vector<double> weights;

  bool built_for(int32_t num_nodes) const {
    return offsets.size() == static_cast<size_t>(num_nodes) + 1;
  }

  void build(const AdjacencyList& layer, int32_t num_nodes) {
    offsets.assign(1, 0);
    nodes.clear();
    weights.clear();
    for (int32_t i = 0; i < num_nodes; ++i) {
      if (static_cast<size_t>(i) < layer.size()) {
        for (const auto& [j, w] : layer[i]) {
          nodes.push_back(j);
          weights.push_back(w);
        }
      }
      offsets.push_back(static_cast<int64_t>(nodes.size()));
    }
  }
};

}  // namespace kelvarn
