// FitResultNative: the node count and every retained sample of a fit, with its summaries.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "fit/sample_state.h"
#include "summary/coincidence_counts.h"
#include "summary/fit_summary.h"
#include "summary/node_table.h"
#include "summary/parameter_table.h"

namespace kelvarn {

// Built once and never changed; every summary is recomputed from the samples on each call, and
// all operations are const and safe to run concurrently on one record.
// Operations that build N×N tables throw std::bad_alloc when the table cannot be held; invalid
// arguments throw std::invalid_argument.
class FitResultNative {
 public:
  // Throws std::invalid_argument when `num_nodes` is negative or a sample's partition or scores
  // hold fewer than `num_nodes` entries (every summary indexes both by node).
  FitResultNative(int32_t num_nodes, std::vector<SampleState>&& samples);

  FitResultNative(FitResultNative&&) noexcept = default;
  FitResultNative& operator=(FitResultNative&&) noexcept = default;

  // ---- result record and partition summaries ----
  int32_t num_samples() const;
  // Position of the sample of least description length (the earliest among ties), -1 without samples.
  int32_t mdl_index() const;
  double mdl_value() const;
  std::vector<int32_t> mdl_partition() const;
  std::vector<int32_t> consensus_partition() const;
  // N·N entries, row-major: the fraction of samples in which nodes i and j share a group.
  std::vector<double> coincidence_matrix() const;
  // The same as pair counts; every diagonal element is fraction[S].
  CoincidenceCounts coincidence_counts() const;

  // ---- score and parameter statistics ----
  std::vector<double> score_means() const;
  std::vector<double> score_stds() const;
  std::map<std::string, double> parameter_means() const;
  std::map<std::string, double> parameter_stds() const;
  // `prob` must be non-negative and not NaN.
  ParameterTable parameter_table(double prob) const;
  // [P(a beats b), P(tie), P(b beats a)] with ties allowed, else [P(a beats b), P(b beats a)].
  // Both nodes must lie in [0, num_nodes).
  std::vector<double> direction_probabilities(int32_t node_a, int32_t node_b, bool ties_allowed) const;

  // ---- node properties and summary ----
  // `mode` "auto" resolves to "consensus" up to 3000 nodes and to "mdl" above; "consensus" uses the
  // consensus partition and any other string the MDL partition.
  NodeTable node_table(const std::string& mode) const;
  FitSummary summary() const;

  int32_t num_nodes = 0;
  std::vector<SampleState> samples;
};

}  // namespace kelvarn
