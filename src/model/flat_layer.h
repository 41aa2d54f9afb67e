// FlatLayer: contiguous copies of one or more AdjacencyLists, walked by the moves instead of the maps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "model/adjacency_list.h"

namespace kelvarn {

// With P layers, the entries of node i in layer p are entries[offsets[P*i + p] ..
// offsets[P*i + p + 1]): a node's lists lie next to each other, and each keeps the iteration
// order of its map, so sums over them round exactly as sums over the maps.
struct FlatLayer {
  struct Entry {
    int32_t node;
    double weight;
  };
  int32_t parts = 0;
  std::vector<int64_t> offsets;
  std::vector<Entry> entries;

  // Node i's part offsets: part p holds entries [parts_of(i)[p], parts_of(i)[p + 1]).
  const int64_t* parts_of(int32_t i) const {
    return &offsets[static_cast<size_t>(parts) * static_cast<size_t>(i)];
  }

  void build(std::initializer_list<const AdjacencyList*> layers, int32_t num_nodes) {
    parts = static_cast<int32_t>(layers.size());
    offsets.assign(1, 0);
    entries.clear();
    for (int32_t i = 0; i < num_nodes; ++i) {
      for (const AdjacencyList* layer : layers) {
        if (static_cast<size_t>(i) < layer->size())
          for (const auto& [j, w] : (*layer)[i]) entries.push_back({j, w});
        offsets.push_back(static_cast<int64_t>(entries.size()));
      }
    }
  }
};

}  // namespace kelvarn
