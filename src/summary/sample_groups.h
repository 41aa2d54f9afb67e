// SampleGroups: the nodes of one sampled partition listed group by group, for pair visits inside groups.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelvarn {

// After assign(), `order` lists the nodes group by group with each group's nodes ascending, and
// the nodes that share node i's group and come after it are order[position[i] + 1 .. group_end[i]).
// Visiting i = 0 … N−1 and, for each, those nodes in turn meets every same-group pair i < j in the
// lexicographic order of (i, j), the order of a plain double loop over all pairs.
// The buffers are kept between calls so that one object serves every sample without reallocating.
class SampleGroups {
 public:
  // Groups the first `num_nodes` labels of `partition`; labels may be any integers.
  void assign(const int32_t* partition, std::size_t num_nodes);

  std::vector<int32_t> order;
  std::vector<uint32_t> position;
  std::vector<uint32_t> group_end;

 private:
  std::vector<uint32_t> bucket_;
};

}  // namespace kelvarn
