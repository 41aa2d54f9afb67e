/*
 * Pairs each reported name with a captureless lambda, stored as a plain function pointer, that
 * reads the value from one sample. The statistics code loops over this list, so a new entry adds a
 * key to both maps and a table row at its position.
 */
#include "summary/summary_parameters.h"

namespace kelvarn {

const std::vector<SummaryParameter>& summary_parameters() {
  // A function-local static is initialised exactly once, even when first reached from several threads.
  static const std::vector<SummaryParameter> list = {
      {"num_groups", [](const SampleState& s) { return static_cast<double>(s.num_groups); }},
      {"density_in", [](const SampleState& s) { return s.density_in; }},
      {"density_out", [](const SampleState& s) { return s.density_out; }},
      {"variation_in", [](const SampleState& s) { return s.variation_in; }},
      {"variation_out", [](const SampleState& s) { return s.variation_out; }},
      {"degree_correction", [](const SampleState& s) { return s.degree_correction; }},
      {"individual_depth", [](const SampleState& s) { return s.individual_depth; }},
      {"group_depth", [](const SampleState& s) { return s.group_depth; }},
      {"ties_parameter", [](const SampleState& s) { return s.ties_parameter; }},
  };
  // The static lives until the program ends, so callers can keep the reference.
  return list;
}

}  // namespace kelvarn
