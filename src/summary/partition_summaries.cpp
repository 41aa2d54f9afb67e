// Consensus partition and coincidence matrix. Both rest on pair counts: for every sample, the
// pairs i < j inside each group (SampleGroups) instead of all N² pairs. Every sum that a plain
// loop over all pairs would form is reproduced exactly, with the same terms in the same order.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <vector>

#include "summary/fit_result.h"
#include "summary/sample_groups.h"

namespace kelvarn {
namespace {

// Allocates `count` zeroed values, sized in 64-bit arithmetic; a table too large to hold throws
// std::bad_alloc rather than a length error or a wrapped-around size.
template <typename T>
std::vector<T> zero_table(uint64_t count) {
  if (count > std::vector<T>().max_size()) throw std::bad_alloc();
  return std::vector<T>(static_cast<std::size_t>(count), T{});
}

uint64_t pair_count(uint64_t n) { return n == 0 ? 0 : n * (n - 1) / 2; }

// Visits, for every sample s and node i, the nodes j > i that share i's group in sample s:
// visit(s, i, first, last) with j = *first … *(last − 1), ascending. For one sample the rows i
// come in increasing order; for one row the samples come in increasing order. Samples are taken a
// few dozen at a time and each row is visited for all of them in turn, so that the row of the
// packed pair table stays in the first-level cache.
template <typename Visit>
void visit_group_pairs(const std::vector<SampleState>& samples, std::size_t n, Visit&& visit) {
  constexpr std::size_t kChunk = 32;
  std::vector<SampleGroups> chunk(std::min(kChunk, samples.size()));
  for (std::size_t s0 = 0; s0 < samples.size(); s0 += kChunk) {
    const std::size_t s1 = std::min(samples.size(), s0 + kChunk);
    for (std::size_t s = s0; s < s1; ++s) chunk[s - s0].assign(samples[s].partition.data(), n);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t s = s0; s < s1; ++s) {
        const SampleGroups& groups = chunk[s - s0];
        const int32_t* order = groups.order.data();
        visit(s, i, order + groups.position[i] + 1, order + groups.group_end[i]);
      }
    }
  }
}

}  // namespace

CoincidenceCounts FitResultNative::coincidence_counts() const {
  CoincidenceCounts counts;
  const std::size_t n = static_cast<std::size_t>(num_nodes);
  counts.num_nodes = n;
  counts.upper = zero_table<uint32_t>(pair_count(n));
  counts.fraction.resize(samples.size() + 1);
  counts.fraction[0] = 0.0;
  const double increment = samples.empty() ? 0.0 : 1.0 / static_cast<double>(samples.size());
  for (std::size_t c = 1; c <= samples.size(); ++c) counts.fraction[c] = counts.fraction[c - 1] + increment;

  visit_group_pairs(samples, n, [&](std::size_t, std::size_t i, const int32_t* first, const int32_t* last) {
    // row[m] counts the pair (i, i + 1 + m).
    uint32_t* row = counts.upper.data() + counts.row_offset(i);
    const std::size_t skip = i + 1;
    for (; first != last; ++first) ++row[static_cast<std::size_t>(*first) - skip];
  });
  return counts;
}

std::vector<int32_t> FitResultNative::consensus_partition() const {
  const std::size_t n = static_cast<std::size_t>(num_nodes);
  if (samples.empty()) return std::vector<int32_t>(n, 0);

  // P[i][j] = fraction[count]; a pair's cost term 1 − 2·P[i][j] is looked up by count as well.
  const CoincidenceCounts counts = coincidence_counts();
  std::vector<double> pair_cost(counts.fraction.size());
  for (std::size_t c = 0; c < pair_cost.size(); ++c) pair_cost[c] = 1.0 - 2.0 * counts.fraction[c];

  // Each sample's cost is summed over its pairs in the order of a plain loop over i < j.
  std::vector<double> cost(samples.size(), 0.0);
  visit_group_pairs(samples, n, [&](std::size_t s, std::size_t i, const int32_t* first, const int32_t* last) {
    const uint32_t* row = counts.upper.data() + counts.row_offset(i);
    const std::size_t skip = i + 1;
    double sum = cost[s];
    for (; first != last; ++first) sum += pair_cost[row[static_cast<std::size_t>(*first) - skip]];
    cost[s] = sum;
  });
  double best = std::numeric_limits<double>::infinity();
  std::size_t chosen = 0;
  for (std::size_t s = 0; s < samples.size(); ++s) {
    if (cost[s] < best) {
      best = cost[s];
      chosen = s;
    }
  }
  const std::vector<int32_t>& partition = samples[chosen].partition;
  return std::vector<int32_t>(partition.begin(), partition.begin() + static_cast<std::ptrdiff_t>(n));
}

std::vector<double> FitResultNative::coincidence_matrix() const {
  const std::size_t n = static_cast<std::size_t>(num_nodes);
  std::vector<double> matrix = zero_table<double>(uint64_t{n} * uint64_t{n});
  if (samples.empty()) return matrix;
  const CoincidenceCounts counts = coincidence_counts();
  const double diagonal = counts.fraction.back();
  for (std::size_t i = 0; i < n; ++i) {
    matrix[i * n + i] = diagonal;
    const uint32_t* row = counts.upper.data() + counts.row_offset(i);
    for (std::size_t j = i + 1; j < n; ++j) {
      const double value = counts.fraction[row[j - i - 1]];
      matrix[i * n + j] = value;
      matrix[j * n + i] = value;
    }
  }
  return matrix;
}

}  // namespace kelvarn
