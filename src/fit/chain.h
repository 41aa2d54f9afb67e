// run_chain: one chain of a fit, a tempered ladder of replicas from set-up to its last sample.
#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "fit/sample_state.h"

namespace kelvarn {

class FitConfig;
class ChainProgress;
class MCMC;
struct ModelData;

// Builds the replicas of chain `c`, runs the parameter warm-up, the burn-in and the sampling
// stage with thinning and replica exchange, and returns the retained samples in capture order.
// The time limit and the interrupt flag end it early with the samples it has. Throws
// std::length_error for a negative replica or sample count.
std::vector<SampleState> run_chain(int32_t c, const FitConfig& config, int32_t default_num_groups,
                                   ChainProgress& progress);

// Inverse-temperature ladder of `num_replicas` rungs ending at `beta`: {beta} for one rung,
// else 0 followed by a geometric run up to beta.
std::vector<double> temperature_ladder(double beta, int32_t num_replicas);

// Draws the starting hyper-parameters the settings leave open from `init_rng` (always in the
// same order) and builds one replica in place at the end of `replicas`.
void add_replica(std::vector<MCMC>& replicas, const std::shared_ptr<const ModelData>& data,
                 const FitConfig& config, int32_t num_groups, bool num_groups_fixed,
                 std::mt19937_64& init_rng, int32_t model_seed);
// The same from a given starting partition and scores instead of the configuration's.
void add_replica(std::vector<MCMC>& replicas, const std::shared_ptr<const ModelData>& data,
                 const FitConfig& config, const std::vector<int32_t>& partition,
                 const std::vector<double>& scores, int32_t num_groups, bool num_groups_fixed,
                 std::mt19937_64& init_rng, int32_t model_seed);

// Largest starting value of the densities. Their move steps y = 1 - exp(-x) by 0.01 (the
// standard parameter step); above x = ln 100, 1 - y is below one step, and from far out (for
// instance many comparisons per pair, where the data's own density runs into the hundreds and
// y rounds to 1) a chain can only leave by one jump into the bulk that the likelihood refuses:
// the density then keeps its starting value for good.
inline constexpr double kMaxStartingDensity = 4.605170185988092;  // ln 100

// The densities a replica starts from: the data's edge density E / (N^2 / 2), which the model
// also takes by default, at most kMaxStartingDensity; -1 (the model's default) without nodes.
double starting_density(const ModelData& data);

// Uniform in [0, 1) from the top 53 bits of the engine's next output.
double uniform_53(std::mt19937_64& engine);

// Energy of a replica in the exchange test.
double exchange_energy(const MCMC& m);

}  // namespace kelvarn
