/*
 * Takes over the samples of a fit, checks once that each covers all nodes, and derives summaries
 * from them on demand. The search for the least description length is the base: the MDL value and
 * partition both start from its index, and the summary reuses the value. Without samples that
 * index is -1, which each caller tests before indexing.
 */
#include "summary/fit_result.h"

#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "summary/summary_parameters.h"

namespace kelvarn {

FitResultNative::FitResultNative(int32_t num_nodes, std::vector<SampleState>&& samples)
    : num_nodes(num_nodes), samples(std::move(samples)) {
  // Must come before the cast to size_t, which would turn -1 into a huge node count.
  if (num_nodes < 0) {
    throw std::invalid_argument("num_nodes must be non-negative, got " + std::to_string(num_nodes));
  }
  const std::size_t n = static_cast<std::size_t>(num_nodes);
  // `this->` is required: the plain name is the parameter, already moved from.
  for (std::size_t s = 0; s < this->samples.size(); ++s) {
    const SampleState& sample = this->samples[s];
    // Partition is tested first, so a sample short in both is reported for its partition. Extra
    // entries are accepted.
    const char* field = sample.partition.size() < n ? "partition" : sample.scores.size() < n ? "scores" : nullptr;
    if (field != nullptr) {
      const std::size_t size = field[0] == 'p' ? sample.partition.size() : sample.scores.size();
      throw std::invalid_argument("sample " + std::to_string(s) + ": " + field + " has " + std::to_string(size) +
                                  " entries, fewer than num_nodes (" + std::to_string(num_nodes) + ")");
    }
  }
}

int32_t FitResultNative::num_samples() const { return static_cast<int32_t>(samples.size()); }

int32_t FitResultNative::mdl_index() const {
  if (samples.empty()) return -1;
  double best = std::numeric_limits<double>::infinity();
  int32_t index = 0;
  for (std::size_t s = 0; s < samples.size(); ++s) {
    const double dl = description_length(samples[s]);
    // With lengths 5, 3, 3 the index is 1, as an equal value does not replace the best. A NaN
    // never compares less, so index 0 remains if no length is below infinity.
    if (dl < best) {
      best = dl;
      index = static_cast<int32_t>(s);
    }
  }
  return index;
}

double FitResultNative::mdl_value() const {
  const int32_t index = mdl_index();
  if (index < 0) return std::numeric_limits<double>::quiet_NaN();
  return description_length(samples[static_cast<std::size_t>(index)]);
}

std::vector<int32_t> FitResultNative::mdl_partition() const {
  const int32_t index = mdl_index();
  const std::size_t n = static_cast<std::size_t>(num_nodes);
  if (index < 0) return std::vector<int32_t>(n, 0);
  const std::vector<int32_t>& partition = samples[static_cast<std::size_t>(index)].partition;
  return std::vector<int32_t>(partition.begin(), partition.begin() + static_cast<std::ptrdiff_t>(n));
}

FitSummary FitResultNative::summary() const {
  FitSummary result;
  result.num_samples = num_samples();
  // Without samples the means keep their 0.0 defaults, avoiding a division by zero, while
  // mdl_value becomes NaN.
  if (!samples.empty()) {
    double groups = 0.0;
    double length = 0.0;
    for (const SampleState& sample : samples) {
      groups += static_cast<double>(sample.num_groups);
      length += description_length(sample);
    }
    const double count = static_cast<double>(samples.size());
    result.mean_num_groups = groups / count;
    result.mean_description_length = length / count;
  }
  result.mdl_value = mdl_value();
  return result;
}

}  // namespace kelvarn
