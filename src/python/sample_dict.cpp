/*
 * Copies a sample field by field into a new Python dict, each key spelled like its field. Scalars
 * get explicit int, float or bool objects, and the dict keeps the order of the assignments, so
 * moving a line changes the key order. The caller must hold the GIL.
 */
#include "python/sample_dict.h"

#include <pybind11/stl.h>

namespace py = pybind11;

namespace kelvarn {

py::dict sample_to_dict(const SampleState& s) {
  py::dict d;
  d["chain_id"] = py::int_(s.chain_id);
  d["beta"] = py::float_(s.beta);
  // The vector becomes a new Python list; this conversion needs pybind11/stl.h, without which the
  // cast fails at run time.
  d["partition"] = py::cast(s.partition);
  d["scores"] = py::cast(s.scores);
  d["num_groups"] = py::int_(s.num_groups);
  d["density_in"] = py::float_(s.density_in);
  d["density_out"] = py::float_(s.density_out);
  d["variation_in"] = py::float_(s.variation_in);
  d["variation_out"] = py::float_(s.variation_out);
  d["degree_correction"] = py::float_(s.degree_correction);
  d["individual_depth"] = py::float_(s.individual_depth);
  d["group_depth"] = py::float_(s.group_depth);
  d["ties_parameter"] = py::float_(s.ties_parameter);
  d["H_A_b"] = py::float_(s.H_A_b);
  d["H_b"] = py::float_(s.H_b);
  d["H_M"] = py::float_(s.H_M);
  d["H_k"] = py::float_(s.H_k);
  d["H_A_G_k_M_b"] = py::float_(s.H_A_G_k_M_b);
  d["H_A_G_b"] = py::float_(s.H_A_G_b);
  d["H_Adir_G_A_s_nu"] = py::float_(s.H_Adir_G_A_s_nu);
  d["H_s_G_b_depths"] = py::float_(s.H_s_G_b_depths);
  d["two_layer_mode"] = py::bool_(s.two_layer_mode);
  d["weighted_SBM"] = py::bool_(s.weighted_SBM);
  d["H_W"] = py::float_(s.H_W);
  return d;
}

}  // namespace kelvarn
