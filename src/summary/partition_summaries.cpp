// Consensus partition and coincidence matrix. Both add 1/S for every same-group pair of every
// sample; instead of testing all N² pairs per sample they visit only the pairs inside each group
// (SampleGroups), in the same order as a plain loop over i < j, so every sum is bit-identical.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <vector>

#include "summary/fit_result.h"
#include "summary/sample_groups.h"

namespace kelvarn {
namespace {

// Allocates `count` zeroed doubles, sized in 64-bit arithmetic; a table too large to hold throws
// std::bad_alloc rather than a length error or a wrapped-around size.
std::vector<double> zero_table(uint64_t count) {
  if (count > std::vector<double>().max_size()) throw std::bad_alloc();
  return std::vector<double>(static_cast<std::size_t>(count), 0.0);
}

// Offset of row i in the strictly upper triangle of an N×N table stored row by row: element
// (i, j), j > i, sits at row_offset(i) + j − i − 1.
inline std::size_t row_offset(std::size_t i, std::size_t n) { return i * n - i * (i + 1) / 2; }

}  // namespace

std::vector<int32_t> FitResultNative::consensus_partition() const {
  const std::size_t n = static_cast<std::size_t>(num_nodes);
  if (samples.empty()) return std::vector<int32_t>(n, 0);

  // P[i][j] for i < j only, packed row by row.
  const uint64_t n64 = n;
  std::vector<double> upper = zero_table(n64 * (n64 - (n64 > 0 ? 1 : 0)) / 2);
  const double increment = 1.0 / static_cast<double>(samples.size());
  SampleGroups groups;
  for (const SampleState& sample : samples) {
    groups.assign(sample.partition.data(), n);
    for (std::size_t i = 0; i < n; ++i) {
      // row[m] is element (i, i + 1 + m).
      double* row = upper.data() + row_offset(i, n);
      const std::size_t skip = i + 1;
      for (std::size_t k = groups.position[i] + 1; k < groups.group_end[i]; ++k) {
        row[static_cast<std::size_t>(groups.order[k]) - skip] += increment;
      }
    }
  }

  double best = std::numeric_limits<double>::infinity();
  std::size_t chosen = 0;
  for (std::size_t s = 0; s < samples.size(); ++s) {
    groups.assign(samples[s].partition.data(), n);
    double cost = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double* row = upper.data() + row_offset(i, n);
      const std::size_t skip = i + 1;
      for (std::size_t k = groups.position[i] + 1; k < groups.group_end[i]; ++k) {
        cost += 1.0 - 2.0 * row[static_cast<std::size_t>(groups.order[k]) - skip];
      }
    }
    if (cost < best) {
      best = cost;
      chosen = s;
    }
  }
  const std::vector<int32_t>& partition = samples[chosen].partition;
  return std::vector<int32_t>(partition.begin(), partition.begin() + static_cast<std::ptrdiff_t>(n));
}

std::vector<double> FitResultNative::coincidence_matrix() const {
  const std::size_t n = static_cast<std::size_t>(num_nodes);
  const uint64_t n64 = n;
  std::vector<double> matrix = zero_table(n64 * n64);
  if (samples.empty()) return matrix;

  const double increment = 1.0 / static_cast<double>(samples.size());
  SampleGroups groups;
  // Fill the strictly upper triangle; the lower one receives the very same additions, so it is
  // copied from it afterwards, and every diagonal element gets one addition per sample.
  for (const SampleState& sample : samples) {
    groups.assign(sample.partition.data(), n);
    for (std::size_t i = 0; i < n; ++i) {
      double* row = matrix.data() + i * n;
      for (std::size_t k = groups.position[i] + 1; k < groups.group_end[i]; ++k) row[groups.order[k]] += increment;
    }
  }
  double diagonal = 0.0;
  for (std::size_t s = 0; s < samples.size(); ++s) diagonal += increment;
  for (std::size_t i = 0; i < n; ++i) {
    matrix[i * n + i] = diagonal;
    for (std::size_t j = i + 1; j < n; ++j) matrix[j * n + i] = matrix[i * n + j];
  }
  return matrix;
}

}  // namespace kelvarn
