/*
 * Hands the engine's sample columns to Python as numpy arrays and, in the other direction,
 * rebuilds a FitResult from a dict of such arrays. On the way out each column's buffer passes to a
 * capsule that frees it once no array refers to it, so the columns no longer hold their data
 * afterwards. On the way back every column is checked against the shape of the partition, then
 * copied sample by sample. Both directions rely on the order of sample_number_fields to match
 * names with numbers.
 */
#include "engine_python/sample_arrays.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine_python/registration.h"
#include "summary/fit_result.h"

namespace py = pybind11;

namespace kelvarn {
namespace {

// A numpy array of the given shape over `data`, which the array then owns.
template <typename T, typename Stored = T>
py::array adopt(std::unique_ptr<Stored[]>& data, std::vector<py::ssize_t> shape) {
  // After release the unique_ptr is null and the capsule becomes the owner. Passing it as the
  // array's base is what stops pybind11 from copying the data. The deleter must use Stored, the
  // type the buffer was allocated as; T may differ from it only if both have the same size.
  Stored* raw = data.release();
  py::capsule owner(raw, [](void* p) { delete[] static_cast<Stored*>(p); });
  return py::array_t<T>(std::move(shape), reinterpret_cast<T*>(raw), owner);
}

// A C-contiguous array of type T from arrays[key], of `length` values per sample (0: one).
template <typename T>
py::array_t<T, py::array::c_style | py::array::forcecast> column(const py::dict& arrays, const char* key,
                                                                  py::ssize_t rows, py::ssize_t length) {
  if (!arrays.contains(key)) throw py::value_error(std::string("the samples have no column '") + key + "'");
  // ensure returns an empty handle instead of throwing when the conversion fails, hence the test
  // that follows. forcecast allows narrowing, so a float 2.7 in an integer column becomes 2.
  auto out = py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(arrays[key]);
  if (!out) throw py::value_error(std::string("column '") + key + "' does not convert to the field's type");
  // With 3 samples of 5 nodes, scores must have shape (3, 5) and chain_id shape (3).
  const bool ok = length == 0 ? out.ndim() == 1 && out.shape(0) == rows
                              : out.ndim() == 2 && out.shape(0) == rows && out.shape(1) == length;
  if (!ok) throw py::value_error(std::string("column '") + key + "' does not hold one entry per sample" +
                                 (length ? " and node" : ""));
  return out;
}

// Builds a kelvarn.FitResult holding the samples of `arrays` (as sample_arrays gives them).
py::object fit_result_from_arrays(const py::dict& arrays) {
  py::module_::import("kelvarn");  // registers the FitResult type
  if (!arrays.contains("partition")) throw py::value_error("the samples have no column 'partition'");
  // Read first and on its own, because its shape supplies the row and node counts that the other
  // columns are checked against.
  auto partition = py::array_t<int32_t, py::array::c_style | py::array::forcecast>::ensure(arrays["partition"]);
  if (!partition || partition.ndim() != 2)
    throw py::value_error("column 'partition' must be an integer array of samples × nodes");
  const py::ssize_t rows = partition.shape(0), n = partition.shape(1);
  if (n > std::numeric_limits<int32_t>::max()) throw py::value_error("too many nodes");
  auto scores = column<double>(arrays, "scores", rows, n);
  auto chain_id = column<int32_t>(arrays, "chain_id", rows, 0);
  auto num_groups = column<int32_t>(arrays, "num_groups", rows, 0);
  auto two_layer_mode = column<bool>(arrays, "two_layer_mode", rows, 0);
  auto weighted_SBM = column<bool>(arrays, "weighted_SBM", rows, 0);
  std::vector<py::array_t<double, py::array::c_style | py::array::forcecast>> numbers;
  for (const char* key : sample_number_fields) numbers.push_back(column<double>(arrays, key, rows, 0));

  std::vector<SampleState> samples(static_cast<std::size_t>(rows));
  const int32_t* p = partition.data();
  const double* x = scores.data();
  for (py::ssize_t r = 0; r < rows; ++r) {
    SampleState& s = samples[static_cast<std::size_t>(r)];
    // Relies on the row-major layout that c_style guarantees: with n = 5, sample 2 takes entries
    // 10 to 14.
    s.partition.assign(p + r * n, p + (r + 1) * n);
    s.scores.assign(x + r * n, x + (r + 1) * n);
    s.chain_id = chain_id.at(r);
    s.num_groups = num_groups.at(r);
    s.two_layer_mode = two_layer_mode.at(r);
    s.weighted_SBM = weighted_SBM.at(r);
    // Must list the members in the order of sample_number_fields. The assertion below catches a
    // missing or extra entry, but not two that are swapped.
    double* fields[] = {&s.beta, &s.density_in, &s.density_out, &s.variation_in, &s.variation_out,
                        &s.degree_correction, &s.individual_depth, &s.group_depth, &s.ties_parameter,
                        &s.H_A_b, &s.H_b, &s.H_M, &s.H_k, &s.H_A_G_k_M_b, &s.H_A_G_b,
                        &s.H_Adir_G_A_s_nu, &s.H_s_G_b_depths, &s.H_W};
    static_assert(std::size(fields) == sample_number_fields.size());
    for (std::size_t f = 0; f < numbers.size(); ++f) *fields[f] = numbers[f].at(r);
  }
  return py::cast(FitResultNative(static_cast<int32_t>(n), std::move(samples)));
}

}  // namespace

py::dict sample_arrays(SampleColumns&& columns) {
  const auto rows = static_cast<py::ssize_t>(columns.rows);
  const auto n = static_cast<py::ssize_t>(columns.num_nodes);
  py::dict out;
  out["partition"] = adopt<int32_t>(columns.partition, {rows, n});
  out["scores"] = adopt<double>(columns.scores, {rows, n});
  out["chain_id"] = adopt<int32_t>(columns.chain_id, {rows});
  out["num_groups"] = adopt<int32_t>(columns.num_groups, {rows});
  // Stored as one byte per flag and exposed as numpy bool, which has the same width.
  out["two_layer_mode"] = adopt<bool, uint8_t>(columns.two_layer_mode, {rows});
  out["weighted_SBM"] = adopt<bool, uint8_t>(columns.weighted_SBM, {rows});
  for (std::size_t f = 0; f < sample_number_fields.size(); ++f)
    out[sample_number_fields[f]] = adopt<double>(columns.numbers[f], {rows});
  if (columns.has_home_advantage) out["home_advantage"] = adopt<double>(columns.home_advantage, {rows});
  return out;
}

}  // namespace kelvarn

// Expects the dict alone, so after a fit with keep_states the caller passes the first element of
// the pair.
void register_sample_arrays(py::module_& m) {
  m.def("fit_result_from_arrays", &kelvarn::fit_result_from_arrays, py::arg("arrays"),
        "A kelvarn.FitResult holding the samples of a dict of arrays (as fit returns them).");
}
