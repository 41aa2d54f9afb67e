#include "summary/sample_groups.h"

#include <algorithm>
#include <numeric>

namespace kelvarn {

void SampleGroups::assign(const int32_t* partition, std::size_t num_nodes) {
  order.resize(num_nodes);
  position.resize(num_nodes);
  group_end.resize(num_nodes);
  if (num_nodes == 0) return;

  const auto [lo, hi] = std::minmax_element(partition, partition + num_nodes);
  const std::size_t range = static_cast<std::size_t>(static_cast<int64_t>(*hi) - *lo) + 1;
  // Node indices fit in 32 bits (the node count is a 32-bit int).
  if (range <= 2 * num_nodes) {
    // Counting sort by label; nodes are placed in ascending order within each label.
    bucket_.assign(range + 1, 0);
    for (std::size_t i = 0; i < num_nodes; ++i) ++bucket_[static_cast<std::size_t>(int64_t{partition[i]} - *lo) + 1];
    for (std::size_t b = 1; b <= range; ++b) bucket_[b] += bucket_[b - 1];
    for (std::size_t i = 0; i < num_nodes; ++i) {
      const std::size_t label = static_cast<std::size_t>(int64_t{partition[i]} - *lo);
      position[i] = bucket_[label]++;
      order[position[i]] = static_cast<int32_t>(i);
    }
    // bucket_[label] now holds the end of that label's run.
    for (std::size_t i = 0; i < num_nodes; ++i) group_end[i] = bucket_[static_cast<std::size_t>(int64_t{partition[i]} - *lo)];
    return;
  }

  // Widely spread labels: sort the nodes by (label, node) instead.
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [partition](int32_t a, int32_t b) {
    return partition[a] < partition[b] || (partition[a] == partition[b] && a < b);
  });
  std::size_t begin = 0;
  while (begin < num_nodes) {
    std::size_t end = begin + 1;
    while (end < num_nodes && partition[order[end]] == partition[order[begin]]) ++end;
    for (std::size_t k = begin; k < end; ++k) {
      position[order[k]] = static_cast<uint32_t>(k);
      group_end[order[k]] = static_cast<uint32_t>(end);
    }
    begin = end;
  }
}

}  // namespace kelvarn
