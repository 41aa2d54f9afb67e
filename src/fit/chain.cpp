#include "fit/chain.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>
#include <utility>

#include "fit/fit_config.h"
#include "fit/progress.h"
#include "model/elapsed_time.h"
#include "model/mcmc.h"

namespace kelvarn {

namespace {

// Sums in 32-bit signed arithmetic with wrap-around.
int32_t wrapping_add(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

int32_t wrapping_mul(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}

}  // namespace

double uniform_53(std::mt19937_64& engine) {
  return static_cast<double>(engine() >> 11) * 0x1.0p-53 + 0.0;
}

double starting_density(const ModelData& data) {
  if (data.num_nodes == 0) return -1.0;
  const double nodes = data.num_nodes;
  const double from_data = static_cast<double>(data.num_edges) / (nodes * nodes / 2.0);
  return std::min(from_data, kMaxStartingDensity);
}

double exchange_energy(const MCMC& m) { return m.H_Adir_G_A_s_nu + m.H_A_G_b; }

void add_replica(std::vector<MCMC>& replicas, const std::shared_ptr<const ModelData>& data,
                 const FitConfig& config, int32_t num_groups, bool num_groups_fixed,
                 std::mt19937_64& init_rng, int32_t model_seed) {
  add_replica(replicas, data, config, config.initial_partition, config.initial_scores, num_groups,
              num_groups_fixed, init_rng, model_seed);
}

void add_replica(std::vector<MCMC>& replicas, const std::shared_ptr<const ModelData>& data,
                 const FitConfig& config, const std::vector<int32_t>& partition,
                 const std::vector<double>& scores, int32_t num_groups, bool num_groups_fixed,
                 std::mt19937_64& init_rng, int32_t model_seed) {
  // The draws happen in this order whether or not a setting replaces them, except for
  // the depths, which draw only when neither the setting nor a starting value is given.
  const double variation_in = config.variation_in.value_or(uniform_53(init_rng));
  const double variation_out = config.variation_out.value_or(uniform_53(init_rng));
  const double degree_correction = config.degree_correction.value_or(uniform_53(init_rng));
  double individual_depth;
  const bool depth_drawn = !config.individual_depth && !config.initial_individual_depth;
  if (config.individual_depth) individual_depth = *config.individual_depth;
  else if (config.initial_individual_depth) individual_depth = *config.initial_individual_depth;
  else individual_depth = uniform_53(init_rng);
  double group_depth;
  if (config.group_depth) group_depth = *config.group_depth;
  else if (config.initial_group_depth) group_depth = *config.initial_group_depth;
  else group_depth = uniform_53(init_rng);
  // A drawn depth near 0 would make the scaled scores s / d or the ratio group_depth / d too
  // large for the terms' running sums (the process ended at the check): it starts no lower
  // than the bounds that FitConfig::check sets for given depths.
  if (depth_drawn) {
    double largest_score = 0.0;
    for (double s : scores) largest_score = std::max(largest_score, std::fabs(s));
    individual_depth = std::max({individual_depth, largest_score / FitConfig::kMaxScaledScore,
                                 group_depth / FitConfig::kMaxDepthRatio});
  }
  const double ties_parameter = config.ties_parameter.value_or(uniform_53(init_rng));
  const double density = starting_density(*data);
  replicas.emplace_back(data, partition, config.partition_fixed, scores, config.scores_fixed,
                        num_groups, num_groups_fixed, config.assortative, variation_in,
                        config.variation_in.has_value(), variation_out,
                        config.variation_out.has_value(), degree_correction,
                        config.degree_correction.has_value(), individual_depth,
                        config.individual_depth.has_value(), group_depth,
                        config.group_depth.has_value(), ties_parameter,
                        config.ties_parameter.has_value(), model_seed, density, density);
}

std::vector<double> temperature_ladder(double beta, int32_t num_replicas) {
  std::vector<double> betas;
  if (num_replicas <= 0) return betas;
  if (num_replicas == 1) {
    betas.push_back(beta);
    return betas;
  }
  betas.reserve(num_replicas);
  betas.push_back(0.0);
  const double steps = num_replicas - 1;
  const double e = std::log(beta / steps);
  const double l = std::log(beta);
  for (int32_t j = 1; j < num_replicas; ++j) betas.push_back(std::exp(((l - e) * j) / steps + e));
  return betas;
}

std::vector<SampleState> run_chain(int32_t c, const FitConfig& config, int32_t default_num_groups,
                                   ChainProgress& progress) {
  const int32_t T = config.num_tempering_chains;
  if (T < 0) throw std::length_error("num_tempering_chains must not be negative");
  // Sampling reads the last rung, so a chain needs at least one replica.
  if (T == 0) throw std::invalid_argument("num_tempering_chains must be at least 1");
  std::vector<MCMC> replicas;
  replicas.reserve(static_cast<size_t>(T));
  // The replicas read one copy of the data.
  const std::shared_ptr<const ModelData> data =
      build_model_data(config.wins, config.ties, config.group_adj,
                       config.initial_partition.size(), config.weighted_SBM);

  const int32_t seed_c = wrapping_add(config.seed, c);
  std::mt19937_64 init_rng(static_cast<uint64_t>(static_cast<int64_t>(seed_c)) * 2654435761ULL);

  const bool num_groups_fixed = config.num_groups.has_value() || config.num_groups_fixed;
  const int32_t num_groups = config.num_groups.value_or(default_num_groups);
  for (int32_t r = 0; r < T; ++r) {
    const int32_t model_seed = wrapping_add(wrapping_add(wrapping_mul(c, T), config.seed), r);
    add_replica(replicas, data, config, num_groups, num_groups_fixed, init_rng, model_seed);
  }

  const std::vector<double> betas = temperature_ladder(config.beta, T);
  std::mt19937_64 swap_rng(static_cast<uint64_t>(static_cast<int64_t>(seed_c)) + 999983ULL);
  StopTest stop_test;  // its clock starts here, once the replicas are built
  stop_test.timeout = config.timeout;
  if (config.interrupt != nullptr) {
    stop_test.interrupt_count = &interrupt_count;
    stop_test.armed_at = config.interrupt->armed_at;
  }
  for (MCMC& m : replicas) m.stop_test = &stop_test;

  // One sweep block, with the stop test before every replica's sweep call and between the
  // sweeps of each call, so that a time limit or Ctrl+C waits for at most about one sweep.
  // Returns false when the block was cut short.
  auto sweep_block = [&] {
    for (int32_t r = 0; r < T; ++r) {
      if (stop_test.should_stop()) return false;
      replicas[r].MCMC_sweep(betas[r], config.sweeps_per_sample, config.merge_split_enabled);
      if (replicas[r].sweeps_stopped) return false;
    }
    return true;
  };
  auto swap_pass = [&] {
    for (int32_t k = 0; k + 1 < T; ++k) {
      const double d_beta = betas[k + 1] - betas[k];
      const double d_energy = exchange_energy(replicas[k + 1]) - exchange_energy(replicas[k]);
      const double u = uniform_53(swap_rng);
      if (std::exp(d_energy * d_beta) > u) {
        MCMC held = std::move(replicas[k]);
        replicas[k] = std::move(replicas[k + 1]);
        replicas[k + 1] = std::move(held);
      }
    }
  };

  // Stage 1: the hyper-parameters settle while partition and scores stay where they are.
  if (config.param_warmup_sweeps > 0) {
    for (MCMC& m : replicas) m.partition_fixed = m.scores_fixed = true;
    const int32_t total = saturating_product(config.param_warmup_sweeps, config.num_chains);
    for (int32_t i = 0; i < config.param_warmup_sweeps && sweep_block(); ++i) {
      const int32_t count = progress.count_warmup();
      if (config.warmup_progress) config.warmup_progress(count, total);
    }
    for (MCMC& m : replicas) {
      m.partition_fixed = config.partition_fixed;
      m.scores_fixed = config.scores_fixed;
    }
  }

  // Stage 2: burn-in.
  {
    const int32_t total = saturating_product(config.burn_sweeps, config.num_chains);
    for (int32_t i = 0; i < config.burn_sweeps && sweep_block(); ++i) {
      swap_pass();
      const int32_t count = progress.count_burn();
      if (config.burn_progress) config.burn_progress(count, total);
    }
  }

  // Stage 3: sampling from the replica at the target temperature.
  std::vector<SampleState> result;
  if (config.samples_per_chain < 0) throw std::length_error("samples_per_chain must not be negative");
  result.reserve(static_cast<size_t>(config.samples_per_chain));
  for (int32_t i = 0; i < config.samples_per_chain && sweep_block(); ++i) {
    result.push_back(capture_sample(replicas[T - 1], c, betas[T - 1]));
    const int32_t count = progress.count_sample();
    if (config.sampling_progress) config.sampling_progress(count, progress.sample_total);
    bool thinned = true;
    for (int32_t t = 1; t < config.thinning && thinned; ++t) thinned = sweep_block();
    if (!thinned) break;
    swap_pass();
  }
  return result;
}

}  // namespace kelvarn
