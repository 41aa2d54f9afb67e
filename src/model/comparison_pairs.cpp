#include "model/comparison_pairs.h"

#include <algorithm>

namespace kelvarn {

std::vector<ComparisonPair> comparison_pairs(const FlatLayer& comparisons, int32_t num_nodes) {
  std::vector<ComparisonPair> pairs;
  std::vector<ComparisonPair> row;  // node i's pairs with later nodes, one entry per list entry
  for (int32_t i = 0; i < num_nodes; ++i) {
    const int64_t* part = comparisons.parts_of(i);
    row.clear();
    // Node i's wins, losses and ties lie in parts 0, 1 and 2: every pair with a later node is
    // fully described by them (j's wins over i are i's losses to j).
    for (int p = 0; p < 3; ++p) {
      for (int64_t e = part[p]; e < part[p + 1]; ++e) {
        const auto [j, w] = comparisons.entries[e];
        if (j <= i) continue;
        row.push_back({i, j, w, p == 0 ? w : p == 1 ? -w : 0.0});
      }
    }
    std::sort(row.begin(), row.end(), [](const ComparisonPair& a, const ComparisonPair& b) { return a.j < b.j; });
    for (const ComparisonPair& entry : row) {
      if (!pairs.empty() && pairs.back().i == i && pairs.back().j == entry.j) {
        pairs.back().total += entry.total;
        pairs.back().margin += entry.margin;
      } else {
        pairs.push_back(entry);
      }
    }
  }
  return pairs;
}

std::vector<ComparisonPair> venue_pairs(const std::vector<int64_t>& offsets,
                                        const std::vector<VenueEntry>& entries) {
  std::vector<ComparisonPair> pairs;
  for (size_t h = 0; h + 1 < offsets.size(); ++h) {
    for (int64_t e = offsets[h]; e < offsets[h + 1]; ++e) {
      const VenueEntry& v = entries[e];
      if (v.at_home)
        pairs.push_back({static_cast<int32_t>(h), v.node, v.won + v.lost + v.drawn, v.won - v.lost});
    }
  }
  return pairs;
}

}  // namespace kelvarn
