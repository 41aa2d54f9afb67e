// AdjacencyList: one hash map per node from a neighbour's index to a weight.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace kelvarn {

using AdjacencyList = std::vector<std::unordered_map<int32_t, double>>;

}  // namespace kelvarn
