#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "python/pickle_guard.h"
#include "python/registration.h"
#include "python/sample_dict.h"
#include "summary/fit_result.h"

namespace py = pybind11;

namespace kelvarn {

// The `self` of every FitResult method: the record held by the instance. An instance made by
// FitResult.__new__ holds no record until __setstate__ installs one; reaching it through this
// caster raises ValueError instead of touching unconstructed memory.
struct HeldResult {
  const FitResultNative* native = nullptr;
  const FitResultNative* operator->() const { return native; }
};

}  // namespace kelvarn

namespace pybind11::detail {

template <>
struct type_caster<kelvarn::HeldResult> {
  PYBIND11_TYPE_CASTER(kelvarn::HeldResult, const_name("FitResult"));

  bool load(handle src, bool) {
    const type_info* info = get_type_info(typeid(kelvarn::FitResultNative));
    if (info == nullptr || !PyObject_TypeCheck(src.ptr(), info->type)) return false;
    value_and_holder v_h = reinterpret_cast<instance*>(src.ptr())->get_value_and_holder(info);
    if (!v_h.holder_constructed()) {
      throw value_error("this FitResult holds no result (it was neither returned by fit_backend nor unpickled)");
    }
    value.native = static_cast<const kelvarn::FitResultNative*>(v_h.value_ptr());
    return true;
  }
};

}  // namespace pybind11::detail

namespace kelvarn {
namespace {

// Fills a new list of `size` items with make(k) for k = 0 … size − 1.
template <typename Make>
py::list build_list(std::size_t size, Make&& make) {
  py::list out(size);
  for (std::size_t k = 0; k < size; ++k) {
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(k), make(k).release().ptr());
  }
  return out;
}

// The name of a value's type, for conversion errors.
std::string type_name(const py::handle& value) {
  return py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>();
}

// Reads one value of a sample dict: a missing key raises the KeyError of the subscription; a value
// that does not convert raises the binding library's cast error, naming the sample and the key.
template <typename T>
T field(const py::dict& d, const char* key, std::size_t index, const char* expected) {
  py::object value = d[key];
  try {
    return value.cast<T>();
  } catch (const py::cast_error&) {
    throw py::cast_error("sample " + std::to_string(index) + ": the value of '" + key + "' (of type " +
                         type_name(value) + ") is not " + expected);
  }
}

// The first 21 keys are required; two_layer_mode, weighted_SBM and H_W default to false, false, 0.0.
SampleState sample_from_dict(const py::dict& d, std::size_t index) {
  const char* const integer = "a 32-bit int";
  const char* const number = "a number";
  SampleState s;
  s.chain_id = field<int32_t>(d, "chain_id", index, integer);
  s.beta = field<double>(d, "beta", index, number);
  s.partition = field<std::vector<int32_t>>(d, "partition", index, "a sequence of 32-bit ints");
  s.scores = field<std::vector<double>>(d, "scores", index, "a sequence of numbers");
  s.num_groups = field<int32_t>(d, "num_groups", index, integer);
  s.density_in = field<double>(d, "density_in", index, number);
  s.density_out = field<double>(d, "density_out", index, number);
  s.variation_in = field<double>(d, "variation_in", index, number);
  s.variation_out = field<double>(d, "variation_out", index, number);
  s.degree_correction = field<double>(d, "degree_correction", index, number);
  s.individual_depth = field<double>(d, "individual_depth", index, number);
  s.group_depth = field<double>(d, "group_depth", index, number);
  s.ties_parameter = field<double>(d, "ties_parameter", index, number);
  s.H_A_b = field<double>(d, "H_A_b", index, number);
  s.H_b = field<double>(d, "H_b", index, number);
  s.H_M = field<double>(d, "H_M", index, number);
  s.H_k = field<double>(d, "H_k", index, number);
  s.H_A_G_k_M_b = field<double>(d, "H_A_G_k_M_b", index, number);
  s.H_A_G_b = field<double>(d, "H_A_G_b", index, number);
  s.H_Adir_G_A_s_nu = field<double>(d, "H_Adir_G_A_s_nu", index, number);
  s.H_s_G_b_depths = field<double>(d, "H_s_G_b_depths", index, number);
  if (d.contains("two_layer_mode")) s.two_layer_mode = field<bool>(d, "two_layer_mode", index, "a bool");
  if (d.contains("weighted_SBM")) s.weighted_SBM = field<bool>(d, "weighted_SBM", index, "a bool");
  if (d.contains("H_W")) s.H_W = field<double>(d, "H_W", index, number);
  return s;
}

py::tuple get_state(HeldResult self) {
  const std::vector<SampleState>& samples = self->samples;
  py::list items = build_list(samples.size(), [&](std::size_t k) { return sample_to_dict(samples[k]); });
  return py::make_tuple(py::int_(self->num_nodes), std::move(items));
}

// Largest node count of a restored state without samples (a state with samples bears its node
// count out in every sample's lists).
constexpr int32_t kMaxNodesWithoutSamples = int32_t{1} << 24;

FitResultNative set_state(const py::tuple& state) {
  py::object count = state[0];
  int32_t num_nodes = 0;
  try {
    num_nodes = count.cast<int32_t>();
  } catch (const py::cast_error&) {
    throw py::cast_error("the node count (state[0], of type " + type_name(count) + ") is not a 32-bit int");
  }
  if (num_nodes < 0) {
    throw py::value_error("num_nodes must be non-negative, got " + std::to_string(num_nodes));
  }
  py::object items = state[1];
  if (!py::isinstance<py::list>(items)) items = py::list(items);
  const py::list list = py::reinterpret_borrow<py::list>(items);
  std::vector<SampleState> samples;
  samples.reserve(list.size());
  // Reading a sample can run Python code (a value's __index__ or __float__, a dict subclass) that
  // changes the list, so each item is fetched by index against the current length and held by a
  // reference of its own, as Python's own iteration over a list does.
  for (std::size_t k = 0; k < list.size(); ++k) {
    const py::object item = list[k];
    const py::dict d = py::isinstance<py::dict>(item) ? py::reinterpret_borrow<py::dict>(item) : py::dict(item);
    samples.push_back(sample_from_dict(d, samples.size()));
  }
  // A fit's samples hold exactly one group and one score per node; a state whose lists disagree
  // with its node count, or that claims nodes no sample bears out beyond any fit's size, would
  // have every summary index past its lists or allocate without bound.
  if (samples.empty() && num_nodes > kMaxNodesWithoutSamples) {
    throw py::value_error("the state claims " + std::to_string(num_nodes) + " nodes and holds no sample; " +
                          "a state without samples holds at most " + std::to_string(kMaxNodesWithoutSamples) +
                          " nodes");
  }
  const std::size_t n = static_cast<std::size_t>(num_nodes);
  for (std::size_t k = 0; k < samples.size(); ++k) {
    const bool long_partition = samples[k].partition.size() > n;
    if (long_partition || samples[k].scores.size() > n) {
      const std::size_t size = long_partition ? samples[k].partition.size() : samples[k].scores.size();
      throw py::value_error("sample " + std::to_string(k) + ": " + (long_partition ? "partition" : "scores") +
                            " has " + std::to_string(size) + " entries, more than num_nodes (" +
                            std::to_string(num_nodes) + ")");
    }
  }
  // The record checks that every sample covers all nodes before anything is installed.
  return FitResultNative(num_nodes, std::move(samples));
}

py::object samples_df(HeldResult self) {
  py::module_ pandas = py::module_::import("pandas");
  const std::vector<SampleState>& samples = self->samples;
  const std::size_t n = static_cast<std::size_t>(self->num_nodes);
  const std::size_t count = samples.size();
  py::dict columns;
  for (std::size_t i = 0; i < n; ++i) {
    columns[py::str(std::to_string(i) + "_group")] =
        build_list(count, [&](std::size_t s) { return py::int_(samples[s].partition[i]); });
  }
  for (std::size_t i = 0; i < n; ++i) {
    columns[py::str(std::to_string(i) + "_score")] =
        build_list(count, [&](std::size_t s) { return py::float_(samples[s].scores[i]); });
  }
  auto column = [&](const char* name, auto field) {
    columns[name] = build_list(count, [&](std::size_t s) { return field(samples[s]); });
  };
  column("num_groups", [](const SampleState& s) { return py::int_(s.num_groups); });
  column("density_in", [](const SampleState& s) { return py::float_(s.density_in); });
  column("density_out", [](const SampleState& s) { return py::float_(s.density_out); });
  column("variation_in", [](const SampleState& s) { return py::float_(s.variation_in); });
  column("variation_out", [](const SampleState& s) { return py::float_(s.variation_out); });
  column("degree_correction", [](const SampleState& s) { return py::float_(s.degree_correction); });
  column("individual_depth", [](const SampleState& s) { return py::float_(s.individual_depth); });
  column("group_depth", [](const SampleState& s) { return py::float_(s.group_depth); });
  column("ties_parameter", [](const SampleState& s) { return py::float_(s.ties_parameter); });
  column("H_A_b", [](const SampleState& s) { return py::float_(s.H_A_b); });
  column("H_b", [](const SampleState& s) { return py::float_(s.H_b); });
  column("H_M", [](const SampleState& s) { return py::float_(s.H_M); });
  column("H_k", [](const SampleState& s) { return py::float_(s.H_k); });
  column("H_A_G_k_M_b", [](const SampleState& s) { return py::float_(s.H_A_G_k_M_b); });
  column("H_A_G_b", [](const SampleState& s) { return py::float_(s.H_A_G_b); });
  column("H_Adir_G_A_s_nu", [](const SampleState& s) { return py::float_(s.H_Adir_G_A_s_nu); });
  column("H_s_G_b_depths", [](const SampleState& s) { return py::float_(s.H_s_G_b_depths); });
  column("two_layer_mode", [](const SampleState& s) { return py::bool_(s.two_layer_mode); });
  column("weighted_SBM", [](const SampleState& s) { return py::bool_(s.weighted_SBM); });
  column("H_W", [](const SampleState& s) { return py::float_(s.H_W); });
  column("chain_id", [](const SampleState& s) { return py::int_(s.chain_id); });
  column("beta", [](const SampleState& s) { return py::float_(s.beta); });
  return pandas.attr("DataFrame")(columns);
}

py::object coincidence_matrix(HeldResult self) {
  // Built from the pair counts: the matrix holds at most S + 1 distinct values, so one float
  // object per count serves every element that has it.
  const CoincidenceCounts counts = self->coincidence_counts();
  const std::size_t n = counts.num_nodes;
  const uint32_t diagonal = static_cast<uint32_t>(counts.fraction.size() - 1);
  std::vector<py::object> floats(counts.fraction.size());
  auto element = [&](uint32_t count) {
    if (!floats[count]) floats[count] = py::float_(counts.fraction[count]);
    return floats[count];
  };
  py::list values(n * n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      const uint32_t count = i == j ? diagonal : counts.count(i, j);
      PyList_SET_ITEM(values.ptr(), static_cast<Py_ssize_t>(i * n + j), element(count).release().ptr());
    }
  }
  const py::int_ size(self->num_nodes);
  py::module_ numpy = py::module_::import("numpy");
  return numpy.attr("reshape")(values, py::make_tuple(size, size));
}

py::dict network_properties(HeldResult self, double prob) {
  ParameterTable table = self->parameter_table(prob);
  py::dict out;
  out["parameter"] = py::cast(table.parameter);
  out["mean"] = py::cast(table.mean);
  out["std"] = py::cast(table.std);
  out["hdi_lo"] = py::cast(table.hdi_lo);
  out["hdi_hi"] = py::cast(table.hdi_hi);
  return out;
}

py::dict node_properties(HeldResult self, const std::string& mode) {
  NodeTable table = self->node_table(mode);
  py::dict out;
  out["mode_used"] = py::str(table.mode_used);
  out["score_mean"] = py::cast(table.score_mean);
  out["score_std"] = py::cast(table.score_std);
  out["group"] = py::cast(table.group);
  out["group_score_mean"] = py::cast(table.group_score_mean);
  return out;
}

py::dict summary(HeldResult self) {
  const FitSummary figures = self->summary();
  py::dict out;
  out["num_samples"] = py::int_(figures.num_samples);
  out["mean_num_groups"] = py::float_(figures.mean_num_groups);
  out["mean_description_length"] = py::float_(figures.mean_description_length);
  out["mdl_value"] = py::float_(figures.mdl_value);
  return out;
}

}  // namespace
}  // namespace kelvarn

void register_fit_result(py::module_& m) {
  using kelvarn::FitResultNative;
  using kelvarn::HeldResult;
  py::class_<FitResultNative>(m, "FitResult")
      .def_property_readonly("mdl_value", py::cpp_function([](HeldResult self) { return self->mdl_value(); },
                                                           py::name("mdl_value")))
      .def_property_readonly("num_samples", py::cpp_function([](HeldResult self) { return self->num_samples(); },
                                                             py::name("num_samples")))
      .def("mdl_partition", [](HeldResult self) { return self->mdl_partition(); })
      .def("consensus_partition", [](HeldResult self) { return self->consensus_partition(); })
      .def("coincidence_matrix", &kelvarn::coincidence_matrix)
      .def("score_means", [](HeldResult self) { return self->score_means(); })
      .def("score_stds", [](HeldResult self) { return self->score_stds(); })
      .def("parameter_means", [](HeldResult self) { return self->parameter_means(); })
      .def("parameter_stds", [](HeldResult self) { return self->parameter_stds(); })
      .def(
          "direction_probabilities",
          [](HeldResult self, int32_t node_a, int32_t node_b, bool ties_allowed) {
            return self->direction_probabilities(node_a, node_b, ties_allowed);
          },
          py::arg("node_a"), py::arg("node_b"), py::arg("ties_allowed") = true)
      .def("network_properties", &kelvarn::network_properties, py::arg("prob") = 0.9)
      .def("node_properties", &kelvarn::node_properties, py::arg("mode") = "auto")
      .def("samples_df", &kelvarn::samples_df)
      .def("summary", &kelvarn::summary)
      .def(py::pickle(&kelvarn::get_state, &kelvarn::set_state), py::arg("state"))
      .def("__reduce_ex__", &kelvarn::reduce_ex_from_protocol_2, py::arg("protocol"));
}
