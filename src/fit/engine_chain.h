// The tuned engine's chains: tempered replicas with chosen move settings and burn-in adaptation.
#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <vector>

#include "fit/engine_settings.h"
#include "fit/fit_config.h"
#include "fit/progress.h"
#include "fit/sample_columns.h"

namespace kelvarn {

// Chain `c` of a fit with the tuned engine. Like run_chain (same stages, ladder, exchange test
// and sample record) except that every replica carries `engine.moves`; during burn-in the
// steps adapt (when `engine.adapt`) and stay with their ladder position across exchanges; the
// seeds come from stream_seed(engine.seed, c, ...); the time limit and `stop` (null: never)
// are tested before every sweep call. The samples go to rows first_row, first_row + 1, ... of
// `out` (room for config.samples_per_chain of them); returns how many were written.
int32_t run_engine_chain(int32_t c, const FitConfig& config, const EngineSettings& engine,
                         int32_t default_num_groups, ChainProgress& progress,
                         const std::atomic<bool>* stop, SampleColumns& out, std::size_t first_row);

// A running set of chains of the tuned engine, one thread each. The caller polls it (done,
// progress counters), may set `stop`, and collects the samples in the order of `chains`. The
// samples of all chains share one SampleColumns, allocated before the chains start.
class EngineRun {
 public:
  EngineRun(FitConfig config, EngineSettings engine, std::vector<int32_t> chains);
  ~EngineRun();  // sets stop and waits for every chain
  EngineRun(const EngineRun&) = delete;
  EngineRun& operator=(const EngineRun&) = delete;

  // Waits up to `seconds` for every chain to end; true when all have.
  bool wait_for(double seconds);
  // Waits for every chain and hands over the samples, chain after chain in the order given,
  // without copying them; the first failing chain in that order rethrows its error.
  SampleColumns collect();

  FitConfig config;
  EngineSettings engine;
  std::vector<int32_t> chains;
  std::atomic<bool> stop{false};
  ChainProgress progress;
  int32_t warmup_total = 0, burn_total = 0, sample_total = 0;

 private:
  SampleColumns samples_;
  std::vector<std::future<int32_t>> tasks_;
};

}  // namespace kelvarn
