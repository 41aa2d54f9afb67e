// NodeTable: every node's score statistics with its group in a point-estimate partition.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kelvarn {

struct NodeTable {
  std::string mode_used;
  std::vector<double> score_mean;
  std::vector<double> score_std;
  std::vector<int32_t> group;
  std::vector<double> group_score_mean;
};

}  // namespace kelvarn
