// Binding of the MCMC class: constructor, read-only state, sweeps, counters and timers.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "model/input_check.h"
#include "model/mcmc.h"
#include "python/pickle_guard.h"
#include "python/registration.h"

namespace py = pybind11;
using kelvarn::AdjacencyList;
using kelvarn::MCMC;

namespace kelvarn {

// The `self` of every MCMC method and property: the model held by the instance. An instance
// made by MCMC.__new__ without __init__ holds no model; reaching it through this caster raises
// ValueError instead of touching unconstructed memory.
struct HeldModel {
  // Borrowed from the Python instance, which owns the model; use it only during the bound call
  // that received it.
  MCMC* model = nullptr;
  MCMC* operator->() const { return model; }
};

}  // namespace kelvarn

namespace pybind11::detail {

// pybind11 runs this conversion for every bound function that takes a HeldModel, so the
// specialization must stand above the first such binding.
template <>
struct type_caster<kelvarn::HeldModel> {
  // Declares the member `value` that load() fills and pybind11 then hands to the function; the
  // text "MCMC" is what generated signatures show for the argument.
  PYBIND11_TYPE_CASTER(kelvarn::HeldModel, const_name("MCMC"));

  // The two ways of failing differ: returning false means the argument does not fit, which Python
  // sees as a TypeError, while throwing ends the call with that exception. The unnamed flag, which
  // permits implicit conversions, has no effect here.
  bool load(handle src, bool) {
    const type_info* info = get_type_info(typeid(MCMC));
    // This test must precede the cast below, because only objects of the registered type or a
    // subclass have the memory layout of a pybind11 instance.
    if (info == nullptr || !PyObject_TypeCheck(src.ptr(), info->type)) return false;
    value_and_holder v_h = reinterpret_cast<instance*>(src.ptr())->get_value_and_holder(info);
    // The holder is set up by __init__, so this separates a finished instance from one that only
    // has its memory.
    if (!v_h.holder_constructed()) {
      throw value_error("this MCMC holds no model (MCMC.__new__ was called without __init__)");
    }
    value.model = static_cast<MCMC*>(v_h.value_ptr());
    return true;
  }
};

}  // namespace pybind11::detail

namespace {

using kelvarn::HeldModel;

// Factory behind MCMC.__init__. Arguments arrive by position, so this order must match the py::arg
// list in register_mcmc and the MCMC constructor; swapping two doubles such as variation_in and
// variation_out would still compile.
std::unique_ptr<MCMC> make_mcmc(const AdjacencyList& wins, const AdjacencyList& ties,
                                const AdjacencyList& group_adj, std::vector<int32_t> partition,
                                bool partition_fixed, std::vector<double> scores, bool scores_fixed,
                                int32_t num_groups, bool num_groups_fixed, bool assortative,
                                double variation_in, bool variation_in_fixed, double variation_out,
                                bool variation_out_fixed, double degree_correction,
                                bool degree_correction_fixed, double individual_depth,
                                bool individual_depth_fixed, double group_depth,
                                bool group_depth_fixed, double ties_parameter,
                                bool ties_parameter_fixed, int32_t seed, double density_in,
                                double density_out, bool weighted_SBM) {
  // Runs before the moves below, since the check reads partition and scores, which are empty or
  // unspecified once moved from. A returned message becomes a Python ValueError and no model is
  // built.
  if (auto error =
          kelvarn::check_model_inputs(wins, ties, group_adj, partition, scores, weighted_SBM)) {
    throw py::value_error(*error);
  }
  // Ownership of the new model passes to the Python instance through the returned pointer.
  return std::make_unique<MCMC>(
      wins, ties, group_adj, std::move(partition), partition_fixed, std::move(scores), scores_fixed,
      num_groups, num_groups_fixed, assortative, variation_in, variation_in_fixed, variation_out,
      variation_out_fixed, degree_correction, degree_correction_fixed, individual_depth,
      individual_depth_fixed, group_depth, group_depth_fixed, ties_parameter, ties_parameter_fixed,
      seed, density_in, density_out, weighted_SBM);
}

// A NaN never leaves the chain once accepted, and `density_out` of a model that is not
// assortative follows `density_in`: both are refused before the model sees them.
void change_parameter(HeldModel self, const std::string& param_name, double new_value) {
  // Tested ahead of the name, so a NaN is refused for any param_name, even one the model does not
  // know.
  if (std::isnan(new_value))
    throw py::value_error("new_value for " + param_name + " is NaN");
  if (param_name == "density_out" && !self->assortative)
    throw py::value_error(
        "density_out of a model that is not assortative equals density_in; change density_in");
  self->change_parameter(param_name, new_value);
}

}  // namespace

void register_mcmc(py::module_& m) {
  py::class_<MCMC> cls(m, "MCMC");
  // partition, scores and num_groups have no default although group_adj before them does, so a
  // Python call that leaves out group_adj must pass them by keyword.
  cls.def(py::init(&make_mcmc), py::arg("wins"), py::arg("ties"),
          py::arg("group_adj") = AdjacencyList{}, py::arg("partition"),
          py::arg("partition_fixed") = false, py::arg("scores"), py::arg("scores_fixed") = false,
          py::arg("num_groups"), py::arg("num_groups_fixed") = false,
          py::arg("assortative") = true, py::arg("variation_in") = 1.0,
          py::arg("variation_in_fixed") = false, py::arg("variation_out") = 1.0,
          py::arg("variation_out_fixed") = false, py::arg("degree_correction") = 1.0,
          py::arg("degree_correction_fixed") = false, py::arg("individual_depth") = 1.0,
          py::arg("individual_depth_fixed") = false, py::arg("group_depth") = 1.0,
          py::arg("group_depth_fixed") = false, py::arg("ties_parameter") = 1.0,
          py::arg("ties_parameter_fixed") = false, py::arg("seed") = 0,
          py::arg("density_in") = -1.0, py::arg("density_out") = -1.0,
          py::arg("weighted_SBM") = false);
  // A read-only property returning a copy of one member; the getter carries the property's
  // name, which Python's error for an assignment quotes.
  auto readonly = [&cls](const char* name, auto member) {
    // `member` is captured by value because the getter outlives this call of the lambda, whereas
    // `cls` is needed only during registration. Taking HeldModel makes reads of an instance
    // without a model raise ValueError too.
    cls.def_property_readonly(
        name, py::cpp_function([member](HeldModel self) { return (*self.model).*member; },
                               py::name(name)));
  };
  readonly("num_groups", &MCMC::num_groups);
  // Each access copies the whole member, so a Python loop that reads partition[i] for n nodes
  // copies it n times; fetch it once before the loop.
  readonly("partition", &MCMC::partition);
  readonly("scores", &MCMC::scores);
  readonly("density_in", &MCMC::density_in);
  readonly("density_out", &MCMC::density_out);
  readonly("variation_in", &MCMC::variation_in);
  readonly("variation_out", &MCMC::variation_out);
  readonly("degree_correction", &MCMC::degree_correction);
  readonly("individual_depth", &MCMC::individual_depth);
  readonly("group_depth", &MCMC::group_depth);
  readonly("ties_parameter", &MCMC::ties_parameter);
  // Reading returns the figure as the model currently stores it; the getter recalculates nothing.
  readonly("H_A_b", &MCMC::H_A_b);
  readonly("H_b", &MCMC::H_b);
  readonly("H_M", &MCMC::H_M);
  readonly("H_k", &MCMC::H_k);
  readonly("H_A_G_k_M_b", &MCMC::H_A_G_k_M_b);
  readonly("H_A_G_b", &MCMC::H_A_G_b);
  readonly("H_W", &MCMC::H_W);
  readonly("H_Adir_G_A_s_nu", &MCMC::H_Adir_G_A_s_nu);
  readonly("H_s_G_b_depths", &MCMC::H_s_G_b_depths);
  readonly("weighted_SBM", &MCMC::weighted_SBM);
  readonly("time_H_k", &MCMC::time_H_k);
  readonly("time_H_M", &MCMC::time_H_M);
  readonly("time_H_A_G_k_M_b", &MCMC::time_H_A_G_k_M_b);
  readonly("time_single_site_proposals", &MCMC::time_single_site_proposals);
  readonly("time_parameter_proposals", &MCMC::time_parameter_proposals);
  // The GIL stays held for the whole call, so other Python threads wait until all num_sweeps are
  // done and cannot read the model midway through a sweep.
  cls.def(
      "MCMC_sweep",
      [](HeldModel self, double beta, int32_t num_sweeps, bool merge_split_enabled) {
        self->MCMC_sweep(beta, num_sweeps, merge_split_enabled);
      },
      py::arg("beta") = 1.0, py::arg("num_sweeps") = 1, py::arg("merge_split_enabled") = true);
  readonly("merge_proposals", &MCMC::merge_proposals);
  readonly("accepted_merge_proposals", &MCMC::accepted_merge_proposals);
  readonly("split_proposals", &MCMC::split_proposals);
  readonly("accepted_split_proposals", &MCMC::accepted_split_proposals);
  readonly("merge_split_proposals", &MCMC::merge_split_proposals);
  readonly("accepted_merge_split_proposals", &MCMC::accepted_merge_split_proposals);
  // Unlike the H_M property, which reads a stored member, this calls into the model and returns
  // the result of that call.
  cls.def("calculate_H_M", [](HeldModel self) { return self->calculate_H_M(); });
  cls.def("change_parameter", &change_parameter, py::arg("param_name"), py::arg("new_value"));
  // Takes self as a plain object and not as HeldModel, so the protocol check comes first even for
  // an instance without a model. For example, protocol 1 raises TypeError, while protocol 4 goes
  // on to object.__reduce_ex__.
  cls.def("__reduce_ex__", &kelvarn::reduce_ex_from_protocol_2, py::arg("protocol"));
}
