// The tuned engine's chains: tempered replicas with chosen move settings and burn-in adaptation.
#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "fit/engine_settings.h"
#include "fit/fit_config.h"
#include "fit/progress.h"
#include "fit/sample_columns.h"

namespace kelvarn {

class MCMC;
struct ModelData;

// Chain `c` of a fit with the tuned engine, resumable: it holds every replica of every start
// (partition, scores, parameters, random engines, adaptation), the exchange stream and its
// stage counters, runs on by any number of samples at a time, and saves its whole state to
// bytes that a chain built on the same settings loads to continue exactly where it stood.
// Running it in k calls gives bit for bit the samples of one call asking for all of them.
//
// Its life is that of run_chain (same stages, ladder, exchange test and sample record) except
// that every replica carries `engine.moves`; during burn-in the steps adapt (when
// `engine.adapt`) and stay with their ladder position across exchanges, then they are frozen;
// the seeds come from stream_seed(engine.seed, c, ...); the time limit (config.timeout, over
// all calls) and `stop` (null: never) are tested before every sweep call, and a chain they
// stopped stays stopped.
class EngineChain {
 public:
  EngineChain(int32_t c, const FitConfig& config, const EngineSettings& engine,
              int32_t default_num_groups);
  ~EngineChain();
  EngineChain(EngineChain&&) noexcept;
  EngineChain& operator=(EngineChain&&) noexcept;

  // Runs the parameter warm-up and the burn-in where not done yet, then `num_samples` more
  // sampling steps (a sweep block, the sample, thinning - 1 blocks, an exchange pass), writing
  // the new samples to rows first_row, first_row + 1, ... of `out` (room for num_samples of
  // them); returns how many were written.
  int64_t advance(int64_t num_samples, ChainProgress& progress, const std::atomic<bool>* stop,
                  SampleColumns& out, std::size_t first_row);

  // The whole state as bytes, and its inverse on a chain built with the same c, config and
  // engine (std::invalid_argument for bytes that are damaged or of another chain or fit).
  std::string save() const;
  void load(std::string_view bytes);
  // The stage counters of saved bytes without loading them: warm-up and burn-in blocks done.
  static void saved_progress(std::string_view bytes, int32_t& warmup_done, int32_t& burn_done);

  int32_t chain = 0;
  int32_t warmup_done = 0;   // parameter warm-up blocks run
  int32_t burn_done = 0;     // burn-in blocks run (the pilot's included)
  bool chosen = false;       // the pilot is over and one start goes on
  int64_t samples_taken = 0;
  double elapsed = 0.0;      // seconds spent in advance, for the time limit
  bool stopped = false;      // the time limit or the stop flag ended it: it runs no more

 private:
  const FitConfig* config_;
  EngineSettings engine_;
  std::shared_ptr<const ModelData> data_;
  std::vector<double> betas_;
  std::vector<std::vector<MCMC>> ladders_;  // every start's ladder; one once chosen
  std::mt19937_64 swap_rng_;
};

// A running set of chains of the tuned engine, one thread each, each going on by
// config.samples_per_chain samples from its saved state (or from its start where none is
// given). The caller polls it (done, progress counters), may set `stop`, and collects the
// samples (and, when asked, the new states) in the order of `chains`. The samples of all chains
// share one SampleColumns, allocated before the chains start.
class EngineRun {
 public:
  // `states`: empty, or one entry per chain (an empty string starts that chain afresh).
  EngineRun(FitConfig config, EngineSettings engine, std::vector<int32_t> chains,
            std::vector<std::string> states = {}, bool keep_states = false);
  ~EngineRun();  // sets stop and waits for every chain
  EngineRun(const EngineRun&) = delete;
  EngineRun& operator=(const EngineRun&) = delete;

  // Waits up to `seconds` for every chain to end; true when all have.
  bool wait_for(double seconds);
  // Waits for every chain and hands over the samples, chain after chain in the order given,
  // without copying them; the first failing chain in that order rethrows its error. The
  // chains' new states (when kept) go to `states_out`, in the same order.
  SampleColumns collect(std::vector<std::string>* states_out = nullptr);

  FitConfig config;
  EngineSettings engine;
  std::vector<int32_t> chains;
  std::atomic<bool> stop{false};
  ChainProgress progress;
  // The work of this run over its chains: warm-up and burn-in blocks still to do, samples.
  int32_t warmup_total = 0, burn_total = 0, sample_total = 0;

 private:
  SampleColumns samples_;
  struct Outcome {
    int64_t count = 0;
    std::string state;
  };
  std::vector<std::future<Outcome>> tasks_;
};

}  // namespace kelvarn
