// Dispersed chain starts: scores spread around a crude estimate, partitions cut into score tiers.
#include "fit/dispersed_start.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "fit/chain.h"
#include "model/model_data.h"

namespace kelvarn {

// Both bounds matter for small n: 0 and 1 give 1, and n = 2 gives ceil(2.83) = 3, cut back to 2.
// For n = 100 the result is 20.
int32_t dispersed_start_max_groups(int32_t n) {
  if (n <= 1) return std::max(n, 1);
  return std::min(n, static_cast<int32_t>(std::ceil(2.0 * std::sqrt(static_cast<double>(n)))));
}

DispersedStart draw_dispersed_start(const ModelData& data, const std::vector<int32_t>& partition,
                                    const std::vector<double>& scores, bool keep_partition,
                                    bool keep_scores, std::mt19937_64& rng) {
  const int32_t n = data.num_nodes;
  DispersedStart start{partition, scores};
  if (!keep_scores) {
    std::vector<double> points(static_cast<size_t>(n), 0.0), games(static_cast<size_t>(n), 0.0);
    for (const ComparisonPair& p : data.pairs) {
      // A tie gives each side half a point: a total of 5 with margin 1 makes 3 points for i and 2
      // for j.
      points[p.i] += 0.5 * (p.total + p.margin);
      points[p.j] += 0.5 * (p.total - p.margin);
      games[p.i] += p.total;
      games[p.j] += p.total;
    }
    std::normal_distribution<double> normal(0.0, 1.0);
    start.scores.assign(static_cast<size_t>(n), 0.0);
    for (int32_t i = 0; i < n; ++i) {
      // The added ones keep the logarithm finite for a node that won or lost everything. A node
      // without games gets ln 1 = 0 and a spread of 4.
      const double estimate = std::log((points[i] + 1.0) / (games[i] - points[i] + 1.0));
      start.scores[i] = estimate + 4.0 / std::sqrt(games[i] + 1.0) * normal(rng);
    }
  }
  if (!keep_partition && n > 0) {
    const int32_t most = dispersed_start_max_groups(n);
    const double u = uniform_53(rng);
    // The exponential lies between 1 and most + 1, so truncation gives 1 .. most, and the clamp
    // catches rounding at the top. With most = 20 and u = 0.5 it is sqrt(21) = 4.58, hence 4
    // groups.
    const int32_t groups =
        std::clamp(static_cast<int32_t>(std::exp(u * std::log(most + 1.0))), 1, most);
    std::vector<int32_t> order(static_cast<size_t>(n));
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](int32_t a, int32_t b) { return start.scores[a] > start.scores[b]; });
    // B - 1 distinct cuts among the n - 1 gaps (a partial Fisher-Yates shuffle of the gaps).
    std::vector<int32_t> gaps(static_cast<size_t>(n - 1));
    std::iota(gaps.begin(), gaps.end(), 1);
    for (int32_t k = 0; k + 1 < groups; ++k) {
      // The pick lies in k .. n - 2, so no gap is taken twice.
      const auto pick = k + static_cast<int32_t>(uniform_53(rng) * (n - 1 - k));
      std::swap(gaps[k], gaps[pick]);
    }
    std::vector<int32_t> cuts(gaps.begin(), gaps.begin() + (groups - 1));
    std::sort(cuts.begin(), cuts.end());
    start.partition.assign(static_cast<size_t>(n), 0);
    int32_t label = 0;
    // A cut is the first rank of the next tier: with n = 5 and cuts 2 and 4 the ranks get labels 0
    // 0 1 1 2. Distinct cuts within 1 .. n - 1 leave no tier empty.
    for (int32_t rank = 0; rank < n; ++rank) {
      while (label < groups - 1 && cuts[label] <= rank) ++label;
      start.partition[order[rank]] = label;
    }
  }
  return start;
}

}  // namespace kelvarn
