// group_move_probe: acceptance of the merge, split and merge-split moves from one fixed state.
//
// Usage: group_move_probe TRIALS [OPPONENT_LAUNCH_SHARE [OPPONENT_PAIR_SHARE]] < state. The state is text: "n b", the n group labels, the n
// scores, the eight parameters (variation_in variation_out degree_correction individual_depth
// group_depth ties_parameter density_in density_out), then "W" and W lines "i j w" (i beat j w
// times), then "T" and T lines "i j t" (draws, each pair once). For every trial and move kind the
// model is built afresh from the state (seed = trial), the move runs once, and a line is printed:
// kind, accepted (the partition changed), the groups involved (sizes before) and the group count
// after.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "model/mcmc.h"

namespace {

struct State {
  int32_t n = 0;
  int32_t b = 0;
  std::vector<int32_t> partition;
  std::vector<double> scores;
  double p[8] = {};
  kelvarn::AdjacencyList wins, ties;
};

kelvarn::MCMC build(const State& s, int32_t seed) {
  const kelvarn::AdjacencyList none;  // no separate group layer
  return kelvarn::MCMC(s.wins, s.ties, none, s.partition, false, s.scores, false, s.b, false, true,
                       s.p[0], false, s.p[1], false, s.p[2], false, s.p[3], false, s.p[4], false,
                       s.p[5], false, seed, s.p[6], s.p[7], false);
}

// Sizes of the groups of `before` whose members changed group in `after`, as "r(size)" labels.
std::string changed_groups(const std::vector<int32_t>& before, const std::vector<int32_t>& after) {
  std::map<int32_t, int32_t> sizes, touched;
  for (std::size_t i = 0; i < before.size(); ++i) {
    ++sizes[before[i]];
    if (before[i] != after[i]) touched[before[i]] = 1;
  }
  std::string out;
  for (const auto& [g, unused] : touched) {
    (void)unused;
    out += " g" + std::to_string(g) + "(" + std::to_string(sizes[g]) + ")";
  }
  return out;
}

// Whether two labellings describe different partitions.
bool differ(const std::vector<int32_t>& a, const std::vector<int32_t>& b) {
  std::map<int32_t, int32_t> ab, ba;
  for (std::size_t i = 0; i < a.size(); ++i) {
    ab.emplace(a[i], b[i]);
    if (ab[a[i]] != b[i] || ba.emplace(b[i], a[i]).first->second != a[i]) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const int32_t trials = argc > 1 ? std::atoi(argv[1]) : 100;
  const double opponent_launch_share = argc > 2 ? std::atof(argv[2]) : 0.0;
  const double opponent_pair_share = argc > 3 ? std::atof(argv[3]) : 0.0;
  State s;
  std::cin >> s.n >> s.b;
  s.partition.resize(static_cast<std::size_t>(s.n));
  s.scores.resize(static_cast<std::size_t>(s.n));
  for (auto& g : s.partition) std::cin >> g;
  for (auto& x : s.scores) std::cin >> x;
  for (double& x : s.p) std::cin >> x;
  s.wins.resize(static_cast<std::size_t>(s.n));
  s.ties.resize(static_cast<std::size_t>(s.n));
  int64_t count = 0;
  std::cin >> count;
  for (int64_t k = 0; k < count; ++k) {
    int32_t i, j;
    double w;
    std::cin >> i >> j >> w;
    s.wins[static_cast<std::size_t>(i)][j] += w;
  }
  std::cin >> count;
  for (int64_t k = 0; k < count; ++k) {
    int32_t i, j;
    double t;
    std::cin >> i >> j >> t;
    s.ties[static_cast<std::size_t>(i)][j] += t;
    s.ties[static_cast<std::size_t>(j)][i] += t;
  }
  const char* names[3] = {"merge", "split", "merge_split"};
  for (int32_t trial = 0; trial < trials; ++trial) {
    for (int kind = 0; kind < 3; ++kind) {
      kelvarn::MCMC m = build(s, trial * 3 + kind + 1);
      m.beta = 1.0;  // as a sweep at the target sets it
      m.move_settings.opponent_launch_share = opponent_launch_share;
      m.move_settings.opponent_pair_share = opponent_pair_share;
      const std::vector<int32_t> before = m.partition;
      if (kind == 0) m.merge_move();
      if (kind == 1) m.split_move();
      if (kind == 2) m.merge_split_move();
      const bool changed = differ(before, m.partition);
      std::printf("%s %d%s -> %d\n", names[kind], changed ? 1 : 0,
                  changed ? changed_groups(before, m.partition).c_str() : "", m.num_groups);
    }
  }
  return 0;
}
