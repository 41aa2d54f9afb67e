// RebuildBuffers: scratch space that rebuild_bookkeeping reuses from one call to the next.
#pragma once

#include <cstdint>
#include <vector>

namespace kelvarn {

// Not model state: the true bookkeeping is assembled here before it is
// compared with, and copied into, the stored fields, so a rebuild of a
// consistent state allocates nothing once the buffers have grown.
struct RebuildBuffers {
  std::vector<int32_t> counts;        // true node count of each group
  std::vector<int32_t> offsets;       // start of each group's members in `members`
  std::vector<int32_t> cursor;        // fill position per group while sorting
  std::vector<int32_t> members;       // every node, grouped, ascending within a group
  std::vector<int32_t> marks;         // per node: last group whose stored list holds it
  std::vector<int32_t> edge_counts;   // per group: true count with the row's group (kept zero)
  std::vector<double> edge_weights;   // per group: true weight with the row's group (kept zero)
  std::vector<int32_t> columns;       // groups with a true or stored cell in the row
  std::vector<double> score_sums;     // true scaled-score sum of each group
};

}  // namespace kelvarn
