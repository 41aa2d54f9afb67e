#include "fit/engine_chain.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <utility>

#include "fit/chain.h"
#include "fit/dispersed_start.h"
#include "model/elapsed_time.h"
#include "model/mcmc.h"
#include "model/model_data.h"

namespace kelvarn {

uint64_t mix64(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

uint64_t stream_seed(int64_t seed, int32_t chain, uint32_t stream) {
  const uint64_t key = (static_cast<uint64_t>(static_cast<uint32_t>(chain)) << 32) | stream;
  return mix64(mix64(static_cast<uint64_t>(seed)) ^ key);
}

namespace {

// Streams of one chain besides its replicas' (which use the replica index).
constexpr uint32_t init_stream = 0xffffffffu;
constexpr uint32_t swap_stream = 0xfffffffeu;
constexpr uint32_t start_stream = 0xfffffffdu;

void seed_model(MCMC& m, uint64_t seed) {
  std::seed_seq sequence{static_cast<uint32_t>(seed), static_cast<uint32_t>(seed >> 32)};
  m.rng.seed(sequence);
}

void start_adaptation(MCMC& m, const EngineSettings& engine, const FitConfig& config) {
  m.move_tuning.adapting = true;
  m.move_tuning.target_acceptance = engine.target_acceptance;
  m.move_tuning.score_steps.assign(static_cast<size_t>(m.num_nodes), m.move_settings.score_step);
  m.move_tuning.score_visits.assign(static_cast<size_t>(m.num_nodes), 0);
  m.move_tuning.parameter_steps.assign(8, m.move_settings.parameter_step);
  m.move_tuning.parameter_visits.assign(8, 0);
  // The joint score move runs after every sweep of burn-in (none during the parameter warm-up,
  // whose scores are held).
  m.move_tuning.score_hmc = ScoreHmcTuning{};
  m.move_tuning.score_hmc.planned = static_cast<int64_t>(std::max(config.burn_sweeps, 0)) *
                                    std::max(config.sweeps_per_sample, 0) *
                                    m.move_settings.score_hmc_trajectories;
}

}  // namespace

std::vector<SampleState> run_engine_chain(int32_t c, const FitConfig& config,
                                          const EngineSettings& engine,
                                          int32_t default_num_groups, ChainProgress& progress,
                                          const std::atomic<bool>* stop) {
  const int32_t T = config.num_tempering_chains;
  if (T < 1) throw std::invalid_argument("num_tempering_chains must be at least 1");
  const int32_t starts = std::max(engine.pilot_starts, 1);
  std::mt19937_64 init_rng(stream_seed(engine.seed, c, init_stream));
  const bool num_groups_fixed = config.num_groups.has_value() || config.num_groups_fixed;
  const int32_t num_groups = config.num_groups.value_or(default_num_groups);
  const std::shared_ptr<const ModelData> data =
      build_model_data(config.wins, config.ties, config.group_adj,
                       config.initial_partition.size(), config.weighted_SBM);
  // Every start's ladder; start k's replica r draws from stream k T + r.
  std::mt19937_64 start_rng(stream_seed(engine.seed, c, start_stream));
  std::vector<std::vector<MCMC>> ladders(static_cast<size_t>(starts));
  for (int32_t k = 0; k < starts; ++k) {
    std::vector<MCMC>& ladder = ladders[k];
    ladder.reserve(static_cast<size_t>(T));
    const DispersedStart begin =
        engine.dispersed_start
            ? draw_dispersed_start(*data, config.initial_partition, config.initial_scores,
                                   config.partition_fixed || num_groups_fixed,
                                   config.scores_fixed, start_rng)
            : DispersedStart{config.initial_partition, config.initial_scores};
    const int32_t begin_groups =
        engine.dispersed_start && !(config.partition_fixed || num_groups_fixed) &&
                !begin.partition.empty()
            ? *std::max_element(begin.partition.begin(), begin.partition.end()) + 1
            : num_groups;
    for (int32_t r = 0; r < T; ++r) {
      add_replica(ladder, data, config, begin.partition, begin.scores, begin_groups,
                  num_groups_fixed, init_rng, 0);
      MCMC& m = ladder.back();
      seed_model(m, stream_seed(engine.seed, c, static_cast<uint32_t>(k * T + r)));
      m.move_settings = engine.moves;
      if (engine.adapt) start_adaptation(m, engine, config);
    }
  }
  std::vector<MCMC>* current = &ladders[0];

  const std::vector<double> betas = temperature_ladder(config.beta, T);
  std::mt19937_64 swap_rng(stream_seed(engine.seed, c, swap_stream));
  const auto start = SteadyClock::now();

  auto keep_going = [&] {
    return config.timeout > seconds_since(start) &&
           !(stop != nullptr && stop->load(std::memory_order_relaxed));
  };
  // One sweep block; false when a stop test failed before one of its sweep calls.
  auto sweep_block = [&] {
    std::vector<MCMC>& replicas = *current;
    for (int32_t r = 0; r < T; ++r) {
      if (!keep_going()) return false;
      replicas[r].MCMC_sweep(betas[r], config.sweeps_per_sample, config.merge_split_enabled);
    }
    return true;
  };
  auto swap_pass = [&] {
    std::vector<MCMC>& replicas = *current;
    for (int32_t k = 0; k + 1 < T; ++k) {
      const double d_beta = betas[k + 1] - betas[k];
      const double d_energy = exchange_energy(replicas[k + 1]) - exchange_energy(replicas[k]);
      const double u = uniform_53(swap_rng);
      if (std::exp(d_energy * d_beta) > u) {
        std::swap(replicas[k], replicas[k + 1]);
        // The steps belong to the temperature, not to the state: they stay in place.
        std::swap(replicas[k].move_settings, replicas[k + 1].move_settings);
        std::swap(replicas[k].move_tuning, replicas[k + 1].move_tuning);
      }
    }
  };

  if (config.param_warmup_sweeps > 0) {
    for (auto& ladder : ladders)
      for (MCMC& m : ladder) m.partition_fixed = m.scores_fixed = true;
    for (int32_t i = 0; i < config.param_warmup_sweeps; ++i) {
      bool stopped = false;
      for (auto& ladder : ladders) {
        current = &ladder;
        stopped = stopped || !sweep_block();
      }
      if (stopped) break;
      progress.count_warmup();
    }
    for (auto& ladder : ladders)
      for (MCMC& m : ladder) {
        m.partition_fixed = config.partition_fixed;
        m.scores_fixed = config.scores_fixed;
      }
  }

  // Burn-in; its first pilot_sweeps blocks run every start, then the best start goes on.
  const int32_t pilot = starts > 1 ? std::min(engine.pilot_sweeps, config.burn_sweeps) : 0;
  int32_t burned = 0;
  for (; burned < pilot; ++burned) {
    bool stopped = false;
    for (auto& ladder : ladders) {
      current = &ladder;
      stopped = stopped || !sweep_block();
      if (!stopped) swap_pass();
    }
    if (stopped) break;
    progress.count_burn();
  }
  {
    size_t best = 0;
    double best_length = std::numeric_limits<double>::infinity();
    for (size_t k = 0; k < ladders.size(); ++k) {
      const MCMC& m = ladders[k][T - 1];
      const double length = m.H_Adir_G_A_s_nu + m.H_A_b + m.H_s_G_b_depths;
      if (length < best_length) best_length = length, best = k;
    }
    current = &ladders[best];
    for (size_t k = 0; k < ladders.size(); ++k)
      if (k != best) std::vector<MCMC>().swap(ladders[k]);
  }
  for (; burned < config.burn_sweeps && sweep_block(); ++burned) {
    swap_pass();
    progress.count_burn();
  }
  std::vector<MCMC>& replicas = *current;
  for (MCMC& m : replicas) m.move_tuning.adapting = false;

  std::vector<SampleState> result;
  result.reserve(static_cast<size_t>(std::max(config.samples_per_chain, 0)));
  for (int32_t i = 0; i < config.samples_per_chain && sweep_block(); ++i) {
    result.push_back(capture_sample(replicas[T - 1], c, betas[T - 1]));
    progress.count_sample();
    bool stopped = false;
    for (int32_t t = 1; t < config.thinning && !stopped; ++t) stopped = !sweep_block();
    if (stopped) break;
    swap_pass();
  }
  return result;
}

EngineRun::EngineRun(FitConfig config_in, EngineSettings engine_in, std::vector<int32_t> chains_in)
    : config(std::move(config_in)), engine(std::move(engine_in)), chains(std::move(chains_in)) {
  for (int32_t c : chains) {
    if (c < 0 || c >= config.num_chains)
      throw std::invalid_argument("chain index " + std::to_string(c) + " is outside 0 .. num_chains - 1");
  }
  const int32_t largest = *std::max_element(config.initial_partition.begin(), config.initial_partition.end());
  const int32_t default_num_groups = largest + 1;
  const int32_t n = static_cast<int32_t>(chains.size());
  warmup_total = saturating_product(config.param_warmup_sweeps, n);
  burn_total = saturating_product(config.burn_sweeps, n);
  sample_total = saturating_product(config.samples_per_chain, n);
  progress.sample_total = sample_total;
  tasks_.reserve(chains.size());
  for (int32_t c : chains) {
    tasks_.push_back(std::async(std::launch::async, [this, c, default_num_groups] {
      return run_engine_chain(c, config, engine, default_num_groups, progress, &stop);
    }));
  }
}

EngineRun::~EngineRun() {
  stop.store(true);
  for (auto& task : tasks_)
    if (task.valid()) task.wait();
}

bool EngineRun::wait_for(double seconds) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(seconds));
  for (auto& task : tasks_) {
    if (task.valid() && task.wait_until(deadline) != std::future_status::ready) return false;
  }
  return true;
}

std::vector<SampleState> EngineRun::collect() {
  std::vector<SampleState> samples;
  for (auto& task : tasks_) {
    std::vector<SampleState> part = task.get();
    std::move(part.begin(), part.end(), std::back_inserter(samples));
  }
  return samples;
}

}  // namespace kelvarn
