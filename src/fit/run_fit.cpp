/*
 * Runs every chain as its own asynchronous task and joins the results into one vector. The checks
 * on the configuration come first, so bad sizes throw before a thread starts. The tasks share
 * `config` and the progress counters by reference, and each returns its samples through a future.
 */
#include "fit/run_fit.h"

#include <algorithm>
#include <future>
#include <stdexcept>

#include "fit/chain.h"
#include "fit/progress.h"

namespace kelvarn {

std::pair<int32_t, std::vector<SampleState>> run_fit(FitConfig config) {
  if (config.initial_partition.empty())
    throw std::invalid_argument("initial_partition must not be empty");
  const int32_t largest =
      *std::max_element(config.initial_partition.begin(), config.initial_partition.end());
  // Labels count from 0, so {0, 2, 1} gives 3 groups. The unsigned addition keeps a label of
  // INT32_MAX from being signed overflow.
  const int32_t default_num_groups = static_cast<int32_t>(static_cast<uint32_t>(largest) + 1u);

  if (config.num_chains < 0) throw std::length_error("num_chains must not be negative");
  // Widened before multiplying, so the reserve below gets the exact product, while the progress
  // total saturates at 32 bits.
  const int64_t total_samples = static_cast<int64_t>(config.num_chains) * config.samples_per_chain;
  if (total_samples < 0) throw std::length_error("the number of samples must not be negative");

  // Declared before the tasks: the chains hold references to the counters and to `config`,
  // and destroying a future of an asynchronous launch waits for its task.
  ChainProgress progress;
  progress.sample_total = saturating_product(config.num_chains, config.samples_per_chain);
  std::vector<SampleState> samples;
  samples.reserve(static_cast<size_t>(total_samples));

  std::vector<std::future<std::vector<SampleState>>> chains;
  chains.reserve(static_cast<size_t>(config.num_chains));
  for (int32_t i = 0; i < config.num_chains; ++i) {
    // `i` is captured by value because the loop changes it while earlier tasks run.
    chains.push_back(std::async(std::launch::async, [i, &config, default_num_groups, &progress] {
      return run_chain(i, config, default_num_groups, progress);
    }));
  }
  // Collecting in launch order makes the sample order independent of which chain finishes first.
  for (auto& chain : chains) {
    std::vector<SampleState> part = chain.get();
    std::move(part.begin(), part.end(), std::back_inserter(samples));
  }
  return {static_cast<int32_t>(config.wins.size()), std::move(samples)};
}

}  // namespace kelvarn
