// Python binding of fit_backend: converts the arguments, runs the fit, returns a FitResult.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>
#include <utility>

#include "fit/fit_config.h"
#include "fit/interrupt.h"
#include "fit/progress.h"
#include "fit/run_fit.h"
#include "python/fit_arguments.h"
#include "python/registration.h"
#include "summary/fit_result.h"

namespace py = pybind11;

namespace kelvarn {
namespace {

// Turns the Python arguments into a FitConfig, checks it, and runs the fit with the GIL released
// while an interrupt scope and an optional progress display are live. All reading of Python
// objects happens before the release, and the result or exception is built after the GIL is back.
// An interrupted run ends in KeyboardInterrupt, so its samples are dropped. register_fit publishes
// the function with its keyword names and defaults.
FitResultNative fit_backend(AdjacencyList wins, AdjacencyList ties, AdjacencyList group_adj,
                            std::vector<int32_t> initial_partition, bool partition_fixed,
                            std::vector<double> initial_scores, bool scores_fixed,
                            bool assortative, const py::object& variation_in,
                            const py::object& variation_out, const py::object& degree_correction,
                            const py::object& individual_depth,
                            const py::object& initial_individual_depth,
                            const py::object& group_depth, const py::object& initial_group_depth,
                            const py::object& ties_parameter, const py::object& num_groups,
                            bool num_groups_fixed, int32_t num_chains, int32_t samples_per_chain,
                            int32_t sweeps_per_sample, int32_t burn_sweeps,
                            int32_t param_warmup_sweeps, int32_t thinning, double beta,
                            int32_t num_tempering_chains, bool merge_split_enabled, int32_t seed,
                            double timeout, bool show_progress, bool weighted_SBM) {
  // Arguments go by position and many neighbours share a type, so two swapped bools or depths
  // would still compile. A cast error from an optional setting leaves from here, with the GIL
  // held.
  FitConfig config = fit_config_from_arguments(
      std::move(wins), std::move(ties), std::move(group_adj), std::move(initial_partition),
      partition_fixed, std::move(initial_scores), scores_fixed, assortative, variation_in,
      variation_out, degree_correction, individual_depth, initial_individual_depth, group_depth,
      initial_group_depth, ties_parameter, num_groups, num_groups_fixed, num_chains,
      samples_per_chain, sweeps_per_sample, burn_sweeps, param_warmup_sweeps, thinning, beta,
      num_tempering_chains, merge_split_enabled, weighted_SBM);
  config.seed = seed;
  config.timeout = timeout;
  // Bad settings are refused here, before a handler, a thread or a chain exists.
  config.check();

  // Armed: SIGINT sets the flag, the display runs. The scopes disarm on every way out,
  // in reverse order: display stopped and joined, then the SIGINT action restored.
  InterruptScope interrupt;
  // The config keeps only a pointer, which stays valid because this local outlives the run_fit
  // call, even though the config itself is moved away.
  config.interrupt = &interrupt;
  // Stays empty when no display is wanted. It is built from the config before the move below
  // empties its containers.
  std::optional<ProgressSession> progress;
  if (show_progress) progress.emplace(config);

  std::pair<int32_t, std::vector<SampleState>> outcome;
  {
    // Lets other Python threads run during the fit. The inner block ends the release even when
    // run_fit throws, so the GIL is held again before the exception reaches pybind11.
    py::gil_scoped_release release;
    outcome = run_fit(std::move(config));
  }
  // Copied before restore(), so the test below does not depend on the scope's state afterwards.
  const bool interrupted = interrupt.interrupted();
  interrupt.restore();
  if (progress) progress->stop();

  if (interrupted) {
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    // The exception object picks up the Python error set just above, so the two statements must
    // keep this order.
    throw py::error_already_set();
  }
  return FitResultNative(outcome.first, std::move(outcome.second));
}

}  // namespace
}  // namespace kelvarn

void register_fit(py::module_& m) {
  using py::arg;
  // Names bind to parameters by position, so this list must follow the signature's order. The
  // lists wins, ties, initial_partition and initial_scores have no default; as group_adj sits
  // third, a call that omits it must name the two initial lists.
  m.def("fit_backend", &kelvarn::fit_backend,
        "Runs num_chains parallel chains of tempered replicas and returns their samples.",
        arg("wins"), arg("ties"), arg("group_adj") = kelvarn::AdjacencyList{},
        arg("initial_partition"), arg("partition_fixed") = false, arg("initial_scores"),
        arg("scores_fixed") = false, arg("assortative") = true, arg("variation_in") = py::none(),
        arg("variation_out") = py::none(), arg("degree_correction") = py::none(),
        arg("individual_depth") = py::none(), arg("initial_individual_depth") = py::none(),
        arg("group_depth") = py::none(), arg("initial_group_depth") = py::none(),
        arg("ties_parameter") = py::none(), arg("num_groups") = py::none(),
        arg("num_groups_fixed") = false, arg("num_chains") = 1, arg("samples_per_chain") = 1000,
        arg("sweeps_per_sample") = 10, arg("burn_sweeps") = 500, arg("param_warmup_sweeps") = 0,
        arg("thinning") = 1, arg("beta") = 1.0, arg("num_tempering_chains") = 1,
        arg("merge_split_enabled") = true, arg("seed") = 0, arg("timeout") = 60.0,
        arg("show_progress") = false, arg("weighted_SBM") = false);
}
