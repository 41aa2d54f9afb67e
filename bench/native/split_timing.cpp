// split_timing: CPU time and peak memory of one scatter split of a single group of N nodes.
//
// Usage: split_timing N [comparisons_per_node] [seed]. Builds a random instance with about
// `comparisons_per_node` comparisons per node, puts every node in one group, draws until the
// next split move launches with the scatter strategy (every member first to a group of its
// own), runs that one split move and prints a JSON line with the CPU seconds of the move, the
// number of groups after it and the process's peak resident memory in MiB.
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <vector>

#include "model/mcmc.h"
#include "model/random_draws.h"

namespace {

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

double peak_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: split_timing N [comparisons_per_node] [seed]\n");
    return 2;
  }
  const int32_t n = std::atoi(argv[1]);
  const int32_t per_node = argc > 2 ? std::atoi(argv[2]) : 10;
  const uint32_t seed = argc > 3 ? static_cast<uint32_t>(std::atoi(argv[3])) : 1;
  if (n < 2) return 2;

  std::mt19937 data(seed);
  std::uniform_int_distribution<int32_t> node(0, n - 1);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  kelvarn::AdjacencyList wins(n), ties(n);
  const int64_t games = static_cast<int64_t>(n) * per_node / 2;
  for (int64_t g = 0; g < games; ++g) {
    const int32_t i = node(data);
    int32_t j = node(data);
    if (j == i) j = (j + 1) % n;
    const double u = unit(data);
    if (u < 0.4) {
      wins[i][j] += 1.0;
    } else if (u < 0.8) {
      wins[j][i] += 1.0;
    } else {
      ties[i][j] += 1.0;
      ties[j][i] += 1.0;
    }
  }

  kelvarn::MCMC m(wins, ties, {}, std::vector<int32_t>(n, 0), false, std::vector<double>(n, 0.0),
                  true, 1, false, true, 0.5, true, 0.5, true, 0.5, true, 1.0, true, 1.0, true,
                  0.3, true, static_cast<int32_t>(seed), -1.0, -1.0, false);
  m.beta = 1.0;
  // split_move draws the group (one draw over one group), then the launch strategy.
  for (;;) {
    std::mt19937 probe = m.rng;
    kelvarn::uniform_int(probe, 0, m.num_groups - 1);
    if (kelvarn::uniform_int(probe, 0, 2) == 2) break;
    m.rng.discard(1);
  }
  const double start = cpu_seconds();
  m.split_move();
  const double cpu = cpu_seconds() - start;
  std::printf("{\"N\": %d, \"split_cpu_s\": %.6f, \"groups_after\": %d, \"peak_mib\": %.1f}\n", n,
              cpu, m.num_groups, peak_mib());
  return 0;
}
