/*
 * Runs the chains of a fit so that they can be stopped, saved and resumed, and spreads them over
 * threads. An EngineChain builds one or more tempered ladders of replicas; advance() takes them
 * through warm-up, a pilot that keeps the best start, burn-in and sampling, and its stage counters
 * tell the next call where to go on. save() and load() carry the counters, the swap generator and
 * the models, so load() needs a chain built from the same settings. An EngineRun starts one task
 * per chain, each writing its own rows of a shared sample table, and collect() gathers them.
 */
#include "fit/engine_chain.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <utility>

#include "fit/chain.h"
#include "fit/dispersed_start.h"
#include "model/elapsed_time.h"
#include "model/mcmc.h"
#include "model/mcmc_state.h"
#include "model/model_data.h"
#include "model/state_bytes.h"
#include "model/stop_test.h"

namespace kelvarn {

// Each step can be undone (a shift-xor, or a product with an odd constant modulo 2^64), so
// different inputs never give the same output. Zero maps to zero.
uint64_t mix64(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

// The chain fills the high 32 bits of the key and the stream the low 32, so chain 1, stream 2 has
// key 0x100000002. As mix64 is one-to-one, two streams under the same seed never share a result.
uint64_t stream_seed(int64_t seed, int32_t chain, uint32_t stream) {
  const uint64_t key = (static_cast<uint64_t>(static_cast<uint32_t>(chain)) << 32) | stream;
  return mix64(mix64(static_cast<uint64_t>(seed)) ^ key);
}

namespace {

// Streams of one chain besides its replicas' (which use the replica index).
constexpr uint32_t init_stream = 0xffffffffu;
constexpr uint32_t swap_stream = 0xfffffffeu;
// The named streams count down from the top of the 32-bit range, far from the replica indices,
// which count up from 0.
constexpr uint32_t start_stream = 0xfffffffdu;

// Burn-in and sampling check the running terms (MCMC_sweep's rebuild) once in this many sweeps,
// or after every sweep block when its blocks are longer: blocks of one sweep would otherwise
// spend 7-9 % of their time on it (0.28 ms a check at 1 000 players).
constexpr int32_t kSweepsBetweenChecks = 10;

// Both halves of the seed go into the sequence, as seed_seq takes 32-bit words. This replaces the
// engine state that came from the model seed 0 given to add_replica.
void seed_model(MCMC& m, uint64_t seed) {
  std::seed_seq sequence{static_cast<uint32_t>(seed), static_cast<uint32_t>(seed >> 32)};
  m.rng.seed(sequence);
}

// Reads the first step sizes from m.move_settings, so those must be set before this call.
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
  // The first factor is widened so that the product is formed in 64 bits: 1000 burn-in blocks of
  // 10 sweeps with 2 trajectories plan 20000. Negative counts plan none.
  m.move_tuning.score_hmc.planned = static_cast<int64_t>(std::max(config.burn_sweeps, 0)) *
                                    std::max(config.sweeps_per_sample, 0) *
                                    m.move_settings.score_hmc_trajectories;
}

// Freezes the adapted steps, and sets the group moves' weight from the number of groups the
// model has at that moment (see MoveSettings::group_move_weight_per_group); once only.
void end_adaptation(MCMC& m) {
  // Later calls of advance() come through here again and must not raise the weight a second time
  // from a changed number of groups. A chain built without adaptation also leaves here, with its
  // weight as given.
  if (!m.move_tuning.adapting) return;
  m.move_tuning.adapting = false;
  MoveSettings& ms = m.move_settings;
  if (ms.group_move_weight_per_group > 0.0)
    ms.group_move_weight = std::max(ms.group_move_weight, ms.group_move_weight_per_group * m.num_groups);
}

}  // namespace

// Keeps only a pointer to `config`, which must therefore outlive the chain; `engine` is copied.
EngineChain::EngineChain(int32_t c, const FitConfig& config, const EngineSettings& engine,
                         int32_t default_num_groups)
    : chain(c), config_(&config), engine_(engine) {
  const int32_t T = config.num_tempering_chains;
  if (T < 1) throw std::invalid_argument("num_tempering_chains must be at least 1");
  const int32_t starts = std::max(engine.pilot_starts, 1);
  // One generator serves all starts and replicas in turn, so a replica's starting hyper-parameters
  // depend on its place in the loops below.
  std::mt19937_64 init_rng(stream_seed(engine.seed, c, init_stream));
  const bool num_groups_fixed = config.num_groups.has_value() || config.num_groups_fixed;
  const int32_t num_groups = config.num_groups.value_or(default_num_groups);
  data_ = build_model_data(config.wins, config.ties, config.group_adj,
                           config.initial_partition.size(), config.weighted_SBM, &config.venue);
  // Every start's ladder; start k's replica r draws from stream k T + r.
  std::mt19937_64 start_rng(stream_seed(engine.seed, c, start_stream));
  ladders_.resize(static_cast<size_t>(starts));
  for (int32_t k = 0; k < starts; ++k) {
    std::vector<MCMC>& ladder = ladders_[k];
    ladder.reserve(static_cast<size_t>(T));
    // All replicas of a ladder begin from this one partition and these scores; they differ in
    // their hyper-parameters and random streams.
    const DispersedStart begin =
        engine.dispersed_start
            ? draw_dispersed_start(*data_, config.initial_partition, config.initial_scores,
                                   config.partition_fixed || num_groups_fixed,
                                   config.scores_fixed, start_rng)
            : DispersedStart{config.initial_partition, config.initial_scores};
    // A drawn partition uses all labels 0 .. B - 1, so its largest label plus one is B. This
    // condition must match the keep_partition argument above, or the count would not fit the
    // labels.
    const int32_t begin_groups =
        engine.dispersed_start && !(config.partition_fixed || num_groups_fixed) &&
                !begin.partition.empty()
            ? *std::max_element(begin.partition.begin(), begin.partition.end()) + 1
            : num_groups;
    for (int32_t r = 0; r < T; ++r) {
      add_replica(ladder, data_, config, begin.partition, begin.scores, begin_groups,
                  num_groups_fixed, init_rng, 0);
      MCMC& m = ladder.back();
      // With T = 4, replica 2 of start 1 uses stream 6. No two starts share a stream.
      seed_model(m, stream_seed(engine.seed, c, static_cast<uint32_t>(k * T + r)));
      m.move_settings = engine.moves;
      if (engine.adapt) start_adaptation(m, engine, config);
    }
  }
  betas_ = temperature_ladder(config.beta, T);
  swap_rng_.seed(stream_seed(engine.seed, c, swap_stream));
}

EngineChain::~EngineChain() = default;
EngineChain::EngineChain(EngineChain&&) noexcept = default;
EngineChain& EngineChain::operator=(EngineChain&&) noexcept = default;

// Writes up to `num_samples` rows from `first_row` on and returns how many it wrote. Work already
// counted by the stage counters is not repeated, so a second call after burn-in goes straight to
// sampling.
int64_t EngineChain::advance(int64_t num_samples, ChainProgress& progress,
                             const std::atomic<bool>* stop, SampleColumns& out, std::size_t first_row) {
  const FitConfig& config = *config_;
  const int32_t T = config.num_tempering_chains;
  int64_t written = 0;
  // A stop is final: a chain that was stopped, or loaded from a stopped state, writes nothing
  // more.
  if (stopped) return written;
  const auto start = SteadyClock::now();
  const double spent = elapsed;
  std::vector<MCMC>* current = &ladders_[0];
  // The time left of the chain's limit (over all calls), the stop flag; heard between sweeps too.
  StopTest stop_test;
  stop_test.start = start;
  stop_test.timeout = config.timeout - spent;
  stop_test.stop = stop;
  // The replicas hold the address of a local object, so each return from here on goes through
  // finish(), which clears it.
  for (auto& ladder : ladders_)
    for (MCMC& m : ladder) m.stop_test = &stop_test;

  // Blocks k = 0, 1, ... of a stage end with the check when (k + 1) is a multiple of this; a
  // function of the stage's counters, so a chain resumed from its saved state checks where one
  // long run does.
  const int64_t check_every = std::max(1, kSweepsBetweenChecks / std::max(config.sweeps_per_sample, 1));
  auto due = [&](int64_t block) { return (block + 1) % check_every == 0; };
  // One sweep block; false (and the chain stopped) when a stop test failed before one of its
  // sweep calls or between the sweeps of one.
  auto sweep_block = [&](bool check) {
    // `current` is read anew at each call, so the same lambda serves whichever ladder the stage
    // has selected.
    std::vector<MCMC>& replicas = *current;
    for (int32_t r = 0; r < T; ++r) {
      if (stop_test.should_stop()) {
        stopped = true;
        return false;
      }
      replicas[r].MCMC_sweep(betas_[r], config.sweeps_per_sample, config.merge_split_enabled, check);
      if (replicas[r].sweeps_stopped) {
        stopped = true;
        return false;
      }
    }
    return true;
  };
  auto swap_pass = [&] {
    std::vector<MCMC>& replicas = *current;
    // Pairs are tried from the hottest upwards, so one pass can carry a state over several rungs.
    for (int32_t k = 0; k + 1 < T; ++k) {
      const double d_beta = betas_[k + 1] - betas_[k];
      const double d_energy = exchange_energy(replicas[k + 1]) - exchange_energy(replicas[k]);
      // Drawn even when the exchange is certain, so a pass uses T - 1 numbers whatever the
      // energies are.
      const double u = uniform_53(swap_rng_);
      // With inverse temperatures 0.5 and 1, a colder replica whose energy is 2 higher gives
      // exp(1) and is always exchanged; one 2 lower gives exp(-1), about 0.37.
      if (std::exp(d_energy * d_beta) > u) {
        // The models trade places whole, so the two swaps after this one hand the settings and
        // tuning back to their rungs.
        std::swap(replicas[k], replicas[k + 1]);
        // The steps belong to the temperature, not to the state: they stay in place.
        std::swap(replicas[k].move_settings, replicas[k + 1].move_settings);
        std::swap(replicas[k].move_tuning, replicas[k + 1].move_tuning);
      }
    }
  };
  auto finish = [&] {
    // Built from the value at the start of this call, so the time limit covers the sum of all
    // calls.
    elapsed = spent + seconds_since(start);
    for (auto& ladder : ladders_)
      for (MCMC& m : ladder) m.stop_test = nullptr;
    return written;
  };

  if (warmup_done < config.param_warmup_sweeps) {
    // With both held, the sweeps of this stage move only the hyper-parameters.
    if (warmup_done == 0)
      for (auto& ladder : ladders_)
        for (MCMC& m : ladder) m.partition_fixed = m.scores_fixed = true;
    while (warmup_done < config.param_warmup_sweeps && !stopped) {
      for (auto& ladder : ladders_) {
        current = &ladder;
        if (!sweep_block(true)) break;
      }
      // The break above leaves only the loop over ladders. This one keeps a block that did not
      // finish in every ladder from being counted.
      if (stopped) break;
      ++warmup_done;
      progress.count_warmup();
    }
    if (warmup_done == config.param_warmup_sweeps || stopped)
      for (auto& ladder : ladders_)
        for (MCMC& m : ladder) {
          // The holds of the warm-up end here, also after a stop, and the configuration decides
          // again.
          m.partition_fixed = config.partition_fixed;
          m.scores_fixed = config.scores_fixed;
        }
    if (stopped) return finish();
  }

  // Burn-in; its first pilot_sweeps blocks run every start, then the best start goes on.
  const int32_t starts = static_cast<int32_t>(ladders_.size());
  // Pilot blocks are part of burn-in, not extra: 50 pilot blocks out of 200 leave 150 for the
  // chosen start, and a pilot longer than burn-in is cut to it.
  const int32_t pilot =
      !chosen && starts > 1 ? std::min(engine_.pilot_sweeps, config.burn_sweeps) : 0;
  while (!chosen && burn_done < pilot) {
    for (auto& ladder : ladders_) {
      current = &ladder;
      // A stop here leaves `chosen` false and all ladders in place, which is the number load()
      // then expects.
      if (!sweep_block(true)) return finish();
      swap_pass();
    }
    ++burn_done;
    progress.count_burn();
  }
  if (!chosen) {
    size_t best = 0;
    // A NaN length fails the comparison and cannot win. If no length is finite, the first start
    // stays, as it does on a tie.
    double best_length = std::numeric_limits<double>::infinity();
    for (size_t k = 0; k < ladders_.size(); ++k) {
      const MCMC& m = ladders_[k][T - 1];
      // Compares the starts by partition, edge, direction and score prior terms together at the
      // target temperature; exchange_energy leaves out H_b and the score prior.
      const double length = m.H_Adir_G_A_s_nu + m.H_A_b + m.H_s_G_b_depths;
      if (length < best_length) best_length = length, best = k;
    }
    if (best != 0) std::swap(ladders_[0], ladders_[best]);
    ladders_.resize(1);
    chosen = true;
  }
  // After a pilot over several starts the pointer still names the last ladder, which the resize
  // has destroyed.
  current = &ladders_[0];
  std::vector<MCMC>& replicas = ladders_[0];
  // The counter is tested first, so no sweep runs once burn-in is complete. A block cut short is
  // neither swapped nor counted.
  while (burn_done < config.burn_sweeps && sweep_block(due(burn_done))) {
    swap_pass();
    ++burn_done;
    progress.count_burn();
  }
  // The sampling stage is one fixed kernel (a no-op once frozen).
  for (MCMC& m : replicas) end_adaptation(m);
  if (stopped) return finish();

  const int64_t thinning = std::max(config.thinning, 1);
  // The block number counts thinning blocks too: with thinning 5, the sample taken after two
  // others starts at block 10, and its further blocks are 11 to 14.
  for (int64_t i = 0; i < num_samples && sweep_block(due(samples_taken * thinning)); ++i) {
    // The sample is written before its thinning blocks, so a stop during those does not lose it.
    write_sample(out, first_row + static_cast<std::size_t>(written), replicas[T - 1], chain, betas_[T - 1]);
    ++written;
    ++samples_taken;
    progress.count_sample();
    bool ended = false;
    for (int64_t t = 1; t < thinning && !ended; ++t)
      ended = !sweep_block(due((samples_taken - 1) * thinning + t));
    if (ended) break;
    // Also done after the last sample of a call, so that the next call starts from the same state
    // as one longer run would have.
    swap_pass();
  }
  return finish();
}

namespace {

constexpr uint32_t kChainStateTag = 0x6b434831u;  // version 1 of the chain layout

}  // namespace

// The stage counters come right after the tag, where saved_progress() reads them, and load() takes
// the fields in this same order. The check sum comes last and covers all bytes before it.
std::string EngineChain::save() const {
  StateWriter out;
  out.put(kChainStateTag);
  out.put(warmup_done);
  out.put(burn_done);
  out.put(chain);
  out.put(engine_.seed);
  out.put(config_->num_tempering_chains);
  out.put(chosen);
  out.put(samples_taken);
  out.put(elapsed);
  out.put(stopped);
  out.put_engine(swap_rng_);
  out.put(static_cast<uint64_t>(ladders_.size()));
  for (const auto& ladder : ladders_)
    for (const MCMC& m : ladder) save_model_state(m, out);
  out.put(state_check_sum(out.bytes));
  return std::move(out.bytes);
}

// Reads just the head of the state, enough to count the remaining blocks before a chain is built.
// The check sum is left to load().
void EngineChain::saved_progress(std::string_view bytes, int32_t& warmup, int32_t& burn) {
  StateReader in(bytes);
  if (in.get<uint32_t>() != kChainStateTag) StateReader::fail("not a chain state of this version");
  warmup = in.get<int32_t>();
  burn = in.get<int32_t>();
}

void EngineChain::load(std::string_view bytes) {
  uint64_t sum = 0;
  if (bytes.size() < sizeof sum) StateReader::fail("the bytes end too early");
  // Copied bytewise because the end of the string need not be aligned for a 64-bit read.
  std::memcpy(&sum, bytes.data() + bytes.size() - sizeof sum, sizeof sum);
  bytes.remove_suffix(sizeof sum);
  if (sum != state_check_sum(bytes)) StateReader::fail("the bytes are damaged (their check sum differs)");
  StateReader in(bytes);
  if (in.get<uint32_t>() != kChainStateTag) StateReader::fail("not a chain state of this version");
  const auto warmup = in.get<int32_t>();
  const auto burn = in.get<int32_t>();
  // The operands are evaluated from left to right, which takes the three fields in the order they
  // were saved.
  if (in.get<int32_t>() != chain || in.get<int64_t>() != engine_.seed ||
      in.get<int32_t>() != config_->num_tempering_chains)
    StateReader::fail("the state is of another chain or fit");
  // Counters beyond the settings are refused: a state with 500 burn-in blocks done does not fit a
  // configuration of 300.
  if (warmup < 0 || warmup > config_->param_warmup_sweeps || burn < 0 || burn > config_->burn_sweeps)
    StateReader::fail("the stage counters do not fit the settings");
  warmup_done = warmup;
  burn_done = burn;
  in.get(chosen);
  in.get(samples_taken);
  in.get(elapsed);
  in.get(stopped);
  in.get_engine(swap_rng_);
  const auto num_ladders = in.get<uint64_t>();
  // After the choice one ladder was saved, while the constructor may have built several; the
  // resize drops the others. Before it, the saved number must equal the constructor's.
  if (num_ladders != (chosen ? 1u : ladders_.size()))
    StateReader::fail("the number of starts does not fit the settings");
  ladders_.resize(static_cast<size_t>(num_ladders));
  for (auto& ladder : ladders_)
    for (MCMC& m : ladder) load_model_state(m, in);
  if (!in.at_end()) StateReader::fail("bytes are left over");
}

// The tasks start inside this constructor and use the members through `this`, so all they read is
// set before the first launch and the object must stay at its address while they run.
EngineRun::EngineRun(FitConfig config_in, EngineSettings engine_in, std::vector<int32_t> chains_in,
                     std::vector<std::string> states, bool keep_states)
    : config(std::move(config_in)), engine(std::move(engine_in)), chains(std::move(chains_in)) {
  for (int32_t c : chains) {
    if (c < 0 || c >= config.num_chains)
      throw std::invalid_argument("chain index " + std::to_string(c) + " is outside 0 .. num_chains - 1");
  }
  if (!states.empty() && states.size() != chains.size())
    throw std::invalid_argument("states must hold one entry per chain");
  // Without given states each chain gets an empty string, which means a fresh start.
  states.resize(chains.size());
  const int32_t largest = *std::max_element(config.initial_partition.begin(), config.initial_partition.end());
  const int32_t default_num_groups = largest + 1;
  const int32_t n = static_cast<int32_t>(chains.size());
  // The blocks still to run: a resumed chain has done part (or all) of its warm-up and burn-in.
  int64_t warmup = 0, burn = 0;
  for (const std::string& state : states) {
    int32_t warmup_done = 0, burn_done = 0;
    if (!state.empty()) EngineChain::saved_progress(state, warmup_done, burn_done);
    warmup += std::max(config.param_warmup_sweeps - warmup_done, 0);
    burn += std::max(config.burn_sweeps - burn_done, 0);
  }
  // The sums are 64-bit and capped here to fit the counters. Two chains of 100 burn-in blocks, one
  // with 40 done, give 160.
  warmup_total = static_cast<int32_t>(std::min<int64_t>(warmup, INT32_MAX));
  burn_total = static_cast<int32_t>(std::min<int64_t>(burn, INT32_MAX));
  sample_total = saturating_product(config.samples_per_chain, n);
  progress.sample_total = sample_total;
  const std::size_t per_chain = static_cast<std::size_t>(std::max(config.samples_per_chain, 0));
  // Each chain owns `per_chain` rows: at 100 per chain, the chain at position 2 writes rows 200 to
  // 299. The tasks thus fill one table without sharing a row.
  samples_ = SampleColumns(static_cast<int32_t>(config.initial_partition.size()), per_chain * chains.size());
  tasks_.reserve(chains.size());
  for (size_t k = 0; k < chains.size(); ++k) {
    tasks_.push_back(std::async(std::launch::async, [this, k, per_chain, c = chains[k], default_num_groups,
                                                     state = std::move(states[k]), keep_states] {
      // Built inside the task, so the set-up of the chains runs in parallel too.
      EngineChain chain(c, config, engine, default_num_groups);
      if (!state.empty()) chain.load(state);
      Outcome outcome;
      outcome.count = chain.advance(config.samples_per_chain, progress, &stop, samples_, k * per_chain);
      if (keep_states) outcome.state = chain.save();
      return outcome;
    }));
  }
}

// The tasks use this object's members, so it must not go before they end. The flag makes them stop
// between sweeps instead of running to completion.
EngineRun::~EngineRun() {
  stop.store(true);
  for (auto& task : tasks_)
    if (task.valid()) task.wait();
}

// One deadline holds for all tasks together, so the wait does not grow with their number. Tasks
// already collected count as finished.
bool EngineRun::wait_for(double seconds) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(seconds));
  for (auto& task : tasks_) {
    if (task.valid() && task.wait_until(deadline) != std::future_status::ready) return false;
  }
  return true;
}

SampleColumns EngineRun::collect(std::vector<std::string>* states_out) {
  const std::size_t per_chain = static_cast<std::size_t>(std::max(config.samples_per_chain, 0));
  std::vector<std::pair<std::size_t, std::size_t>> blocks;
  for (std::size_t k = 0; k < tasks_.size(); ++k) {
    // Waits for the chain and rethrows an exception it ended with. A future gives its result once,
    // so collect() can be called only once.
    Outcome outcome = tasks_[k].get();
    // A chain stopped early fills only the front of its block: 37 samples out of 100 at position 1
    // give the pair (100, 37).
    blocks.emplace_back(k * per_chain, static_cast<std::size_t>(outcome.count));
    if (states_out != nullptr) states_out->push_back(std::move(outcome.state));
  }
  keep_rows(samples_, blocks);
  return std::move(samples_);
}

}  // namespace kelvarn
