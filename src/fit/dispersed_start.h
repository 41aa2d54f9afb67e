// DispersedStart: a chain's own starting partition and scores, spread over plausible states.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace kelvarn {

struct ModelData;

struct DispersedStart {
  std::vector<int32_t> partition;
  std::vector<double> scores;
};

// Largest number of groups a dispersed start draws for n nodes: ceil(2 sqrt(n)), at most n.
int32_t dispersed_start_max_groups(int32_t n);

// A start drawn from `rng` alone. Scores (unless `keep_scores`, which keeps `scores`): each
// node's smoothed log ratio of points won to points lost, ln((w + t/2 + 1) / (l + t/2 + 1)), plus
// a normal draw of sd 4 / sqrt(games + 1), about twice a score's posterior sd, so that starts are
// spread wider than the posterior. Partition (unless `keep_partition`, which keeps `partition`):
// a number of groups B log-uniform on 1 .. dispersed_start_max_groups(n), the nodes ordered by
// their starting scores and cut at B - 1 distinct uniformly drawn places into B tiers, labelled
// 0 .. B - 1 from the top. The draws happen in that order and only for what is replaced.
DispersedStart draw_dispersed_start(const ModelData& data, const std::vector<int32_t>& partition,
                                    const std::vector<double>& scores, bool keep_partition,
                                    bool keep_scores, std::mt19937_64& rng);

}  // namespace kelvarn
