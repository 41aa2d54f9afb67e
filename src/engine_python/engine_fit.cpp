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
#include "python/fit_arguments.h"
#include "python/sample_dict.h"

namespace py = pybind11;

namespace kelvarn {
namespace {

void check_settings(const MoveSettings& s) {
  auto positive = [](double v, const char* name) {
    if (!(v > 0.0 && std::isfinite(v)))
      throw py::value_error(std::string("settings.") + name + " must be positive and finite");
  };
  auto non_negative = [](double v, const char* name) {
    if (!(v >= 0.0 && std::isfinite(v)))
      throw py::value_error(std::string("settings.") + name + " must be non-negative and finite");
  };
  positive(s.score_step, "score_step");
  for (auto [v, name] : {std::pair{s.score_step, "score_step"}, std::pair{s.parameter_step, "parameter_step"}})
    if (v > max_reflected_step)
      throw py::value_error(std::string("settings.") + name + " must not exceed " +
                            std::to_string(max_reflected_step));
  positive(s.group_score_step, "group_score_step");
  positive(s.depth_rescale_step, "depth_rescale_step");
  positive(s.parameter_step, "parameter_step");
  non_negative(s.single_site_weight, "single_site_weight");
  non_negative(s.score_weight, "score_weight");
  non_negative(s.group_score_weight, "group_score_weight");
  non_negative(s.group_move_weight, "group_move_weight");
  non_negative(s.parameter_weight, "parameter_weight");
  non_negative(s.group_score_moves_per_group, "group_score_moves_per_group");
  non_negative(s.depth_rescale_moves, "depth_rescale_moves");
  non_negative(s.score_hmc_trajectories, "score_hmc_trajectories");
  positive(s.score_hmc_steps, "score_hmc_steps");
  positive(s.score_hmc_step, "score_hmc_step");
  non_negative(s.neighbour_weight, "neighbour_weight");
  if (!(s.neighbour_uniform_share > 0.0 && s.neighbour_uniform_share <= 1.0))
    throw py::value_error("settings.neighbour_uniform_share must lie in (0, 1]");
}

// The stage the chains are in, judged from the shared counters.
const char* stage_of(const EngineRun& run, int32_t& done, int32_t& total) {
  const int32_t warmup = run.progress.warmup.load(), burn = run.progress.burn.load();
  const int32_t samples = run.progress.samples.load();
  if (samples == 0 && burn == 0 && warmup < run.warmup_total) {
    done = warmup, total = run.warmup_total;
    return "warmup";
  }
  if (samples == 0 && burn < run.burn_total) {
    done = burn, total = run.burn_total;
    return "burn-in";
  }
  done = samples, total = run.sample_total;
  return "sampling";
}

// Ends the chains (stop flag, then wait) without holding the interpreter lock.
void stop_and_wait(EngineRun& run) {
  run.stop.store(true);
  py::gil_scoped_release release;
  while (!run.wait_for(1.0)) {
  }
}

py::tuple engine_fit(AdjacencyList wins, AdjacencyList ties, AdjacencyList group_adj,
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
                     double poll_interval) {
  FitConfig config = fit_config_from_arguments(
      std::move(wins), std::move(ties), std::move(group_adj), std::move(initial_partition),
      partition_fixed, std::move(initial_scores), scores_fixed, assortative, variation_in,
      variation_out, degree_correction, individual_depth, initial_individual_depth, group_depth,
      initial_group_depth, ties_parameter, num_groups, num_groups_fixed, num_chains,
      samples_per_chain, sweeps_per_sample, burn_sweeps, param_warmup_sweeps, thinning, beta,
      num_tempering_chains, merge_split_enabled, weighted_SBM);
  config.seed = static_cast<int32_t>(seed);
  config.timeout = timeout.is_none() ? std::numeric_limits<double>::infinity() : timeout.cast<double>();
  if (std::isnan(config.timeout)) throw py::value_error("timeout must be a number of seconds or None");
  try {
    config.check();
  } catch (const std::invalid_argument& e) {
    throw py::value_error(e.what());
  }
  if (!(target_acceptance > 0.0 && target_acceptance < 1.0))
    throw py::value_error("target_acceptance must lie strictly between 0 and 1");
  if (!(poll_interval > 0.0 && std::isfinite(poll_interval)))
    throw py::value_error("poll_interval must be positive and finite");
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
  const int32_t num_nodes = static_cast<int32_t>(config.wins.size());

  EngineRun run(std::move(config), std::move(engine), std::move(chain_list));
  // The chains run without the interpreter lock; this thread wakes every poll_interval to
  // report progress and to let Python handle Ctrl+C (a KeyboardInterrupt stops the chains).
  for (;;) {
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
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    } catch (...) {
      stop_and_wait(run);
      throw;
    }
    if (finished) break;
  }
  std::vector<SampleState> samples = run.collect();
  py::list items(samples.size());
  for (size_t k = 0; k < samples.size(); ++k)
    PyList_SET_ITEM(items.ptr(), static_cast<Py_ssize_t>(k), sample_to_dict(samples[k]).release().ptr());
  return py::make_tuple(num_nodes, std::move(items));
}

}  // namespace
}  // namespace kelvarn

void register_engine_fit(py::module_& m) {
  using py::arg;
  m.def("fit", &kelvarn::engine_fit,
        "Runs chains of the tuned engine and returns the FitResult state (num_nodes, samples).",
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
        arg("poll_interval") = 0.25);
}
