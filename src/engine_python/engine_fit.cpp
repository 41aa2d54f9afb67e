// Python function fit: runs chains of the tuned engine and returns a FitResult state.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine_python/registration.h"
#include "fit/engine_chain.h"
#include "fit/fit_config.h"
#include "fit/interrupt.h"
#include "python/fit_arguments.h"
#include "engine_python/sample_arrays.h"

namespace py = pybind11;

namespace kelvarn {
namespace {

// Stops at the first setting out of range, so the error names a single field even when several are
// wrong. engine_fit calls it before the run is built, because MoveSettings itself accepts numbers
// of any size.
void check_settings(const MoveSettings& s) {
  // Written as a negated conjunction so that NaN is refused too: NaN > 0.0 is false, and the
  // negation then throws. A plain v <= 0.0 test would let NaN through.
  auto positive = [](double v, const char* name) {
    if (!(v > 0.0 && std::isfinite(v)))
      throw py::value_error(std::string("settings.") + name + " must be positive and finite");
  };
  auto non_negative = [](double v, const char* name) {
    if (!(v >= 0.0 && std::isfinite(v)))
      throw py::value_error(std::string("settings.") + name + " must be non-negative and finite");
  };
  positive(s.score_step, "score_step");
  // A NaN parameter_step compares false here and is caught by its positive check further down; an
  // infinite one already fails at this bound.
  for (auto [v, name] : {std::pair{s.score_step, "score_step"}, std::pair{s.parameter_step, "parameter_step"}})
    if (v > max_reflected_step)
      throw py::value_error(std::string("settings.") + name + " must not exceed " +
                            std::to_string(max_reflected_step));
  positive(s.group_score_step, "group_score_step");
  positive(s.depth_rescale_step, "depth_rescale_step");
  positive(s.spread_rescale_step, "spread_rescale_step");
  positive(s.parameter_step, "parameter_step");
  non_negative(s.single_site_weight, "single_site_weight");
  non_negative(s.score_weight, "score_weight");
  non_negative(s.newton_score_weight, "newton_score_weight");
  non_negative(s.group_score_weight, "group_score_weight");
  non_negative(s.group_move_weight, "group_move_weight");
  non_negative(s.group_move_weight_per_group, "group_move_weight_per_group");
  non_negative(s.parameter_weight, "parameter_weight");
  non_negative(s.group_score_moves_per_group, "group_score_moves_per_group");
  non_negative(s.group_shift_moves, "group_shift_moves");
  non_negative(s.depth_rescale_moves, "depth_rescale_moves");
  non_negative(s.spread_rescale_moves, "spread_rescale_moves");
  non_negative(s.prior_parameter_moves, "prior_parameter_moves");
  non_negative(s.burn_in_parameter_moves, "burn_in_parameter_moves");
  if (!(s.parameter_step_scales >= 1 && s.parameter_step_scales <= 12))
    throw py::value_error("settings.parameter_step_scales must lie in [1, 12]");
  non_negative(s.score_hmc_trajectories, "score_hmc_trajectories");
  positive(s.score_hmc_steps, "score_hmc_steps");
  positive(s.score_hmc_step, "score_hmc_step");
  non_negative(s.neighbour_weight, "neighbour_weight");
  non_negative(s.switch_weight, "switch_weight");
  non_negative(s.scan_max_games, "scan_max_games");
  // Zero is excluded here, while the two opponent shares below accept the whole closed interval, 0
  // included.
  if (!(s.neighbour_uniform_share > 0.0 && s.neighbour_uniform_share <= 1.0))
    throw py::value_error("settings.neighbour_uniform_share must lie in (0, 1]");
  if (!(s.opponent_launch_share >= 0.0 && s.opponent_launch_share <= 1.0))
    throw py::value_error("settings.opponent_launch_share must lie in [0, 1]");
  if (!(s.opponent_pair_share >= 0.0 && s.opponent_pair_share <= 1.0))
    throw py::value_error("settings.opponent_pair_share must lie in [0, 1]");
}

// Refuses venue games naming a node outside 0 .. n - 1, a side against itself, or a weight that
// is not positive and finite.
void check_venue(const VenueGames& venue, int32_t n) {
  // The draws layer is reported as home_draws, the name the Python caller passed it under.
  const std::pair<const AdjacencyList*, const char*> layers[] = {
      {&venue.home_wins, "home_wins"}, {&venue.draws, "home_draws"}, {&venue.away_wins, "away_wins"}};
  for (const auto& [layer, name] : layers) {
    // A layer may list fewer than n home nodes, or none at all; only a longer one is refused. This
    // bound also makes the cast of h to int32_t below lossless.
    if (static_cast<int64_t>(layer->size()) > n)
      throw py::value_error(std::string(name) + " lists " + std::to_string(layer->size()) +
                            " home nodes for " + std::to_string(n) + " nodes");
    for (size_t h = 0; h < layer->size(); ++h) {
      for (const auto& [a, w] : (*layer)[h]) {
        const std::string where = std::string(name) + "[" + std::to_string(h) + "][" + std::to_string(a) + "]";
        if (a < 0 || a >= n) throw py::value_error(where + ": node " + std::to_string(a) + " is outside 0 .. " + std::to_string(n - 1));
        if (a == static_cast<int32_t>(h)) throw py::value_error(where + ": a node cannot play itself");
        if (!(w > 0.0 && std::isfinite(w))) throw py::value_error(where + ": weights must be positive and finite");
      }
    }
  }
}

// The stage the chains are in, judged from the shared counters.
const char* stage_of(const EngineRun& run, int32_t& done, int32_t& total) {
  // The three counters are loaded one after another while the chains may be advancing, so they
  // need not belong to the same instant. The values are for reporting only. With warmup_total 100
  // and warmup at 40, no burn-in and no samples, the result is "warmup", 40 of 100.
  const int32_t warmup = run.progress.warmup.load(), burn = run.progress.burn.load();
  const int32_t samples = run.progress.samples.load();
  if (samples == 0 && burn == 0 && warmup < run.warmup_total) {
    done = warmup, total = run.warmup_total;
    return "warmup";
  }
  // A stage whose total is 0 is skipped, since 0 < 0 is false. A single recorded sample is enough
  // to report sampling, whatever the other two counters say.
  if (samples == 0 && burn < run.burn_total) {
    done = burn, total = run.burn_total;
    return "burn-in";
  }
  done = samples, total = run.sample_total;
  return "sampling";
}

// Ends the chains (stop flag, then wait) without holding the interpreter lock.
void stop_and_wait(EngineRun& run) {
  // The flag has to be set before the wait, or the loop would sit through the whole remaining run.
  // There is no time limit: the function returns only once wait_for reports that the chains have
  // finished, and the lock is taken again as release goes out of scope.
  run.stop.store(true);
  py::gil_scoped_release release;
  while (!run.wait_for(1.0)) {
  }
}

// Checks and converts the arguments, builds the EngineRun, polls it until it finishes and turns
// the collected columns into numpy arrays. The checks written out here all come before the run is
// built, so a bad argument raises without a run to stop. The large inputs are taken by value so
// that they can be moved onward instead of copied again.
py::object engine_fit(AdjacencyList wins, AdjacencyList ties, AdjacencyList group_adj,
                     std::vector<int32_t> initial_partition, bool partition_fixed,
                     std::vector<double> initial_scores, bool scores_fixed, bool assortative,
                     const py::object& variation_in, const py::object& variation_out,
                     const py::object& degree_correction, const py::object& individual_depth,
                     const py::object& initial_individual_depth, const py::object& group_depth,
                     const py::object& initial_group_depth, const py::object& ties_parameter,
                     const py::object& num_groups, bool num_groups_fixed, int32_t num_chains,
                     int32_t samples_per_chain, int32_t sweeps_per_sample, int32_t burn_sweeps,
                     int32_t param_warmup_sweeps, int32_t thinning, double beta,
                     int32_t num_tempering_chains, bool merge_split_enabled, int64_t seed,
                     const py::object& timeout, bool weighted_SBM,
                     const std::optional<MoveSettings>& settings, bool adapt,
                     double target_acceptance, const std::optional<std::vector<int32_t>>& chains,
                     int32_t pilot_starts, int32_t pilot_sweeps, bool dispersed_start,
                     const py::object& progress,
                     double poll_interval, AdjacencyList home_wins, AdjacencyList home_draws,
                     AdjacencyList away_wins, const std::optional<std::vector<py::object>>& states,
                     bool keep_states) {
  // The moved-from parameters must not be read after this call; the node count, for example, is
  // taken from config.initial_partition below.
  FitConfig config = fit_config_from_arguments(
      std::move(wins), std::move(ties), std::move(group_adj), std::move(initial_partition),
      partition_fixed, std::move(initial_scores), scores_fixed, assortative, variation_in,
      variation_out, degree_correction, individual_depth, initial_individual_depth, group_depth,
      initial_group_depth, ties_parameter, num_groups, num_groups_fixed, num_chains,
      samples_per_chain, sweeps_per_sample, burn_sweeps, param_warmup_sweeps, thinning, beta,
      num_tempering_chains, merge_split_enabled, weighted_SBM);
  // config.seed keeps only the low 32 bits, while engine.seed below receives the full 64-bit
  // value. A seed of 4294967297 (2^32 + 1) gives 1 here and stays 4294967297 there.
  config.seed = static_cast<int32_t>(seed);
  config.timeout = timeout.is_none() ? std::numeric_limits<double>::infinity() : timeout.cast<double>();
  if (std::isnan(config.timeout)) throw py::value_error("timeout must be a number of seconds or None");
  // check() runs before the venue games are moved into config, so those need the separate
  // check_venue call.
  try {
    config.check();
  } catch (const std::invalid_argument& e) {
    throw py::value_error(e.what());
  }
  config.venue.home_wins = std::move(home_wins);
  config.venue.draws = std::move(home_draws);
  config.venue.away_wins = std::move(away_wins);
  check_venue(config.venue, static_cast<int32_t>(config.initial_partition.size()));
  // Read now because config is moved into the run below, and the answer is needed again once the
  // samples are collected.
  const bool has_venue = !config.venue.empty();
  if (!(target_acceptance > 0.0 && target_acceptance < 1.0))
    throw py::value_error("target_acceptance must lie strictly between 0 and 1");
  if (!(poll_interval > 0.0 && std::isfinite(poll_interval)))
    throw py::value_error("poll_interval must be positive and finite");
  // Tested up front, so that a wrong object is refused here and not at the first report, when
  // chains would already have to be stopped.
  if (!progress.is_none() && !PyCallable_Check(progress.ptr()))
    throw py::type_error("progress must be a callable progress(stage, done, total) or None");

  EngineSettings engine;
  engine.moves = settings.value_or(MoveSettings{});
  check_settings(engine.moves);
  engine.adapt = adapt;
  engine.target_acceptance = target_acceptance;
  engine.seed = seed;
  if (pilot_starts < 1) throw py::value_error("pilot_starts must be at least 1");
  if (pilot_sweeps < 0) throw py::value_error("pilot_sweeps must not be negative");
  engine.pilot_starts = pilot_starts;
  engine.pilot_sweeps = pilot_sweeps;
  engine.dispersed_start = dispersed_start;
  std::vector<int32_t> chain_list;
  // chains picks a subset of 0 .. num_chains - 1 without renumbering it. An empty list stays
  // empty; only None selects every chain.
  if (chains) {
    chain_list = *chains;
    for (int32_t c : chain_list)
      if (c < 0 || c >= num_chains)
        throw py::value_error("chains: index " + std::to_string(c) + " is outside 0 .. " +
                              std::to_string(num_chains - 1));
  } else {
    chain_list.resize(static_cast<size_t>(num_chains));
    std::iota(chain_list.begin(), chain_list.end(), 0);
  }
  std::vector<std::string> state_bytes;
  if (states) {
    // The length is compared with the chains selected, not with num_chains: num_chains = 4 with
    // chains = [1, 3] needs two entries.
    if (states->size() != chain_list.size())
      throw py::value_error("states must hold one entry (bytes or None) per chain run");
    // Each entry pushes exactly one string, None included, so positions stay aligned with
    // chain_list. The bytes are copied while the interpreter lock is held, which leaves the run
    // with plain C++ strings.
    for (const py::object& state : *states)
      state_bytes.push_back(state.is_none() ? std::string() : state.cast<std::string>());
  }

  // Ctrl+C is counted by the module's own SIGINT handler while the chains run, so that a fit
  // in any Python thread hears it (Python delivers SIGINT to the main thread only); the
  // previous handling comes back when the scope ends, before any exception leaves.
  InterruptScope interrupt;
  // config, engine, chain_list and state_bytes are moved from here and must not be used
  // afterwards. Since run is declared after interrupt, it is also destroyed before it.
  EngineRun run(std::move(config), std::move(engine), std::move(chain_list), std::move(state_bytes),
                keep_states);
  // The chains run without the interpreter lock; this thread wakes every poll_interval to
  // report progress, to run Python's signal handlers and to stop the chains on Ctrl+C (they
  // read the stop flag between sweeps).
  for (;;) {
    // The inner scope gives the lock back to this thread before anything below touches Python;
    // calling progress without it would be undefined. finished is acted on only at the end of the
    // pass, so the last state is still reported and a Ctrl+C during the final wait still raises.
    bool finished;
    {
      py::gil_scoped_release release;
      finished = run.wait_for(poll_interval);
    }
    try {
      if (!progress.is_none()) {
        int32_t done = 0, total = 0;
        const char* stage = stage_of(run, done, total);
        progress(stage, done, total);
      }
      // Runs pending Python signal handlers, which CPython does only in the main thread. A handler
      // that raises leaves the Python error set, and error_already_set picks it up.
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
      if (interrupt.interrupted()) {
        // The error indicator must be set first, because error_already_set takes its exception
        // from there.
        PyErr_SetNone(PyExc_KeyboardInterrupt);
        throw py::error_already_set();
      }
    } catch (...) {
      // Any exception, including one raised by progress, ends the chains before unwinding destroys
      // run. The handler is restored only after the wait, so a further Ctrl+C while the chains
      // wind down is still taken by the module's own handler.
      stop_and_wait(run);
      interrupt.restore();
      throw;
    }
    if (finished) break;
  }
  interrupt.restore();
  std::vector<std::string> new_states;
  // A null pointer tells collect that no states are wanted; new_states then stays empty and is
  // never read.
  SampleColumns columns = run.collect(keep_states ? &new_states : nullptr);
  // Makes sample_arrays add the home_advantage column, which is left out when no venue games were
  // given.
  columns.has_home_advantage = has_venue;
  py::dict arrays = sample_arrays(std::move(columns));
  if (!keep_states) return arrays;
  py::list saved;
  // Wrapped as bytes explicitly, because pybind11 would turn a std::string into a str by decoding
  // it as UTF-8, which fails on arbitrary binary data.
  for (std::string& state : new_states) saved.append(py::bytes(state));
  return py::make_tuple(std::move(arrays), std::move(saved));
}

}  // namespace
}  // namespace kelvarn

void register_engine_fit(py::module_& m) {
  using py::arg;
  // pybind11 matches these names to engine_fit's parameters by position, so both lists must keep
  // the same order. Swapping two of the same type, such as burn_sweeps and param_warmup_sweeps,
  // would still compile and silently exchange their values.
  m.def("fit", &kelvarn::engine_fit,
        "Runs chains of the tuned engine and returns their samples as a dict of numpy arrays; with "
        "keep_states a pair (samples, states) with each chain's state (bytes) after its last sample, "
        "from which `states` resumes the chains exactly (None in `states` starts that chain afresh). "
        "home_wins[h][a], home_draws[h][a] and away_wins[h][a] count the games at h's home "
        "against a (wins and ties then hold the neutral-venue games only); with any, the samples "
        "also hold the home_advantage of each.",
        py::kw_only(), arg("wins"), arg("ties"), arg("group_adj") = kelvarn::AdjacencyList{},
        arg("initial_partition"), arg("partition_fixed") = false, arg("initial_scores"),
        arg("scores_fixed") = false, arg("assortative") = true, arg("variation_in") = py::none(),
        arg("variation_out") = py::none(), arg("degree_correction") = py::none(),
        arg("individual_depth") = py::none(), arg("initial_individual_depth") = py::none(),
        arg("group_depth") = py::none(), arg("initial_group_depth") = py::none(),
        arg("ties_parameter") = py::none(), arg("num_groups") = py::none(),
        arg("num_groups_fixed") = false, arg("num_chains") = 1, arg("samples_per_chain") = 1000,
        arg("sweeps_per_sample") = 10, arg("burn_sweeps") = 500, arg("param_warmup_sweeps") = 0,
        arg("thinning") = 1, arg("beta") = 1.0, arg("num_tempering_chains") = 1,
        arg("merge_split_enabled") = true, arg("seed") = 0, arg("timeout") = py::none(),
        arg("weighted_SBM") = false, arg("settings") = py::none(), arg("adapt") = true,
        arg("target_acceptance") = 0.44, arg("chains") = py::none(), arg("pilot_starts") = 1,
        arg("pilot_sweeps") = 0, arg("dispersed_start") = false, arg("progress") = py::none(),
        arg("poll_interval") = 0.25, arg("home_wins") = kelvarn::AdjacencyList{},
        arg("home_draws") = kelvarn::AdjacencyList{}, arg("away_wins") = kelvarn::AdjacencyList{},
        arg("states") = py::none(), arg("keep_states") = false);
}
