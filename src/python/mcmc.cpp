// Binding of the MCMC class: constructor, read-only state, sweeps, counters and timers.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <vector>

#include "model/input_check.h"
#include "model/mcmc.h"
#include "python/registration.h"

namespace py = pybind11;
using kelvarn::AdjacencyList;
using kelvarn::MCMC;

namespace {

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
  if (auto error = kelvarn::check_model_inputs(wins, ties, group_adj, partition, scores)) {
    throw py::value_error(*error);
  }
  return std::make_unique<MCMC>(
      wins, ties, group_adj, std::move(partition), partition_fixed, std::move(scores), scores_fixed,
      num_groups, num_groups_fixed, assortative, variation_in, variation_in_fixed, variation_out,
      variation_out_fixed, degree_correction, degree_correction_fixed, individual_depth,
      individual_depth_fixed, group_depth, group_depth_fixed, ties_parameter, ties_parameter_fixed,
      seed, density_in, density_out, weighted_SBM);
}

}  // namespace

void register_mcmc(py::module_& m) {
  py::class_<MCMC>(m, "MCMC")
      .def(py::init(&make_mcmc), py::arg("wins"), py::arg("ties"),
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
           py::arg("weighted_SBM") = false)
      .def_property_readonly("num_groups", [](const MCMC& self) { return self.num_groups; })
      .def_property_readonly("partition", [](const MCMC& self) { return self.partition; })
      .def_property_readonly("scores", [](const MCMC& self) { return self.scores; })
      .def_property_readonly("density_in", [](const MCMC& self) { return self.density_in; })
      .def_property_readonly("density_out", [](const MCMC& self) { return self.density_out; })
      .def_property_readonly("variation_in", [](const MCMC& self) { return self.variation_in; })
      .def_property_readonly("variation_out", [](const MCMC& self) { return self.variation_out; })
      .def_property_readonly("degree_correction",
                             [](const MCMC& self) { return self.degree_correction; })
      .def_property_readonly("individual_depth",
                             [](const MCMC& self) { return self.individual_depth; })
      .def_property_readonly("group_depth", [](const MCMC& self) { return self.group_depth; })
      .def_property_readonly("ties_parameter", [](const MCMC& self) { return self.ties_parameter; })
      .def_property_readonly("H_A_b", [](const MCMC& self) { return self.H_A_b; })
      .def_property_readonly("H_b", [](const MCMC& self) { return self.H_b; })
      .def_property_readonly("H_M", [](const MCMC& self) { return self.H_M; })
      .def_property_readonly("H_k", [](const MCMC& self) { return self.H_k; })
      .def_property_readonly("H_A_G_k_M_b", [](const MCMC& self) { return self.H_A_G_k_M_b; })
      .def_property_readonly("H_A_G_b", [](const MCMC& self) { return self.H_A_G_b; })
      .def_property_readonly("H_W", [](const MCMC& self) { return self.H_W; })
      .def_property_readonly("H_Adir_G_A_s_nu",
                             [](const MCMC& self) { return self.H_Adir_G_A_s_nu; })
      .def_property_readonly("H_s_G_b_depths", [](const MCMC& self) { return self.H_s_G_b_depths; })
      .def_property_readonly("weighted_SBM", [](const MCMC& self) { return self.weighted_SBM; })
      .def_property_readonly("time_H_k", [](const MCMC& self) { return self.time_H_k; })
      .def_property_readonly("time_H_M", [](const MCMC& self) { return self.time_H_M; })
      .def_property_readonly("time_H_A_G_k_M_b",
                             [](const MCMC& self) { return self.time_H_A_G_k_M_b; })
      .def_property_readonly("time_single_site_proposals",
                             [](const MCMC& self) { return self.time_single_site_proposals; })
      .def_property_readonly("time_parameter_proposals",
                             [](const MCMC& self) { return self.time_parameter_proposals; })
      .def("MCMC_sweep", &MCMC::MCMC_sweep, py::arg("beta") = 1.0, py::arg("num_sweeps") = 1,
           py::arg("merge_split_enabled") = true)
      .def_property_readonly("merge_proposals", [](const MCMC& self) { return self.merge_proposals; })
      .def_property_readonly("accepted_merge_proposals",
                             [](const MCMC& self) { return self.accepted_merge_proposals; })
      .def_property_readonly("split_proposals", [](const MCMC& self) { return self.split_proposals; })
      .def_property_readonly("accepted_split_proposals",
                             [](const MCMC& self) { return self.accepted_split_proposals; })
      .def_property_readonly("merge_split_proposals",
                             [](const MCMC& self) { return self.merge_split_proposals; })
      .def_property_readonly("accepted_merge_split_proposals",
                             [](const MCMC& self) { return self.accepted_merge_split_proposals; })
      .def("calculate_H_M", &MCMC::calculate_H_M)
      .def("change_parameter", &MCMC::change_parameter, py::arg("param_name"),
           py::arg("new_value"));
}
