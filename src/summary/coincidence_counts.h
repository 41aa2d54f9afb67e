// CoincidenceCounts: in how many samples each pair of nodes shares a group, with the matching fractions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelvarn {

// Adding 1/S once per sample in which a pair shares a group gives, after c additions, exactly
// fraction[c]; counting first and looking up afterwards therefore yields bit for bit the sums of
// the plain per-sample additions.
struct CoincidenceCounts {
  std::size_t num_nodes = 0;
  // Count of the pair (i, j), i < j, at row_offset(i) + j − i − 1 (strict upper triangle by rows).
  std::vector<uint32_t> upper;
  // fraction[c]: c additions of 1.0 / S, starting from 0.0; c = 0 … S.
  std::vector<double> fraction;

  std::size_t row_offset(std::size_t i) const { return i * num_nodes - i * (i + 1) / 2; }
  uint32_t count(std::size_t i, std::size_t j) const {
    return i < j ? upper[row_offset(i) + j - i - 1] : upper[row_offset(j) + i - j - 1];
  }
};

}  // namespace kelvarn
