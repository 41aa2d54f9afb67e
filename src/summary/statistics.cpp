// Score and parameter statistics: means, spreads, the parameter table and outcome probabilities.
#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>

#include "summary/fit_result.h"
#include "summary/highest_density_interval.h"
#include "summary/summary_parameters.h"

namespace kelvarn {

// Adds up each node's score over the samples and divides once at the end. Without samples it
// returns one zero per node, which avoids dividing by zero.
std::vector<double> FitResultNative::score_means() const {
  const std::size_t n = static_cast<std::size_t>(num_nodes);
  std::vector<double> means(n, 0.0);
  if (samples.empty()) return means;
  for (const SampleState& sample : samples) {
    for (std::size_t i = 0; i < n; ++i) means[i] += sample.scores[i];
  }
  const double count = static_cast<double>(samples.size());
  for (double& mean : means) mean /= count;
  return means;
}

// Takes a second pass over the samples around the means from score_means(), dividing by the sample
// count minus one. Scores 1 and 3 have mean 2, squared deviations 1 + 1 = 2, and so a spread of
// sqrt(2 / 1), about 1.414. Fewer than two samples give zeros.
std::vector<double> FitResultNative::score_stds() const {
  const std::size_t n = static_cast<std::size_t>(num_nodes);
  std::vector<double> stds(n, 0.0);
  if (samples.size() < 2) return stds;
  const std::vector<double> means = score_means();
  for (const SampleState& sample : samples) {
    for (std::size_t i = 0; i < n; ++i) {
      const double d = sample.scores[i] - means[i];
      stds[i] += d * d;
    }
  }
  const double denominator = static_cast<double>(samples.size() - 1);
  for (double& value : stds) value = std::sqrt(value / denominator);
  return stds;
}

// The map sorts its keys by name, so iterating over the result does not follow the order of
// summary_parameters().
std::map<std::string, double> FitResultNative::parameter_means() const {
  std::map<std::string, double> means;
  for (const SummaryParameter& parameter : summary_parameters()) {
    double sum = 0.0;
    for (const SampleState& sample : samples) sum += parameter.read(sample);
    means[parameter.name] = samples.empty() ? 0.0 : sum / static_cast<double>(samples.size());
  }
  return means;
}

std::map<std::string, double> FitResultNative::parameter_stds() const {
  std::map<std::string, double> stds;
  const std::map<std::string, double> means = parameter_means();
  for (const SummaryParameter& parameter : summary_parameters()) {
    double value = 0.0;
    if (samples.size() >= 2) {
      // Both functions walk the same list, so at() finds every name here.
      const double mean = means.at(parameter.name);
      for (const SampleState& sample : samples) {
        const double d = parameter.read(sample) - mean;
        value += d * d;
      }
      value = std::sqrt(value / static_cast<double>(samples.size() - 1));
    }
    stds[parameter.name] = value;
  }
  return stds;
}

namespace {

// Appends one entry to each of the five columns, so that an index means the same row in all of
// them. An empty input adds no row, which leaves the table empty when there are no samples,
// whereas parameter_means() reports 0.0. The values come by mutable reference, so callers should
// not rely on their contents afterwards.
void append_row(ParameterTable& table, const std::string& name, std::vector<double>& values, double prob) {
  if (values.empty()) return;
  const double n = static_cast<double>(values.size());
  double sum = 0.0;
  for (double x : values) sum += x;
  const double mean = sum / n;
  double spread = 0.0;
  if (values.size() > 1) {
    for (double x : values) spread += (x - mean) * (x - mean);
    spread = std::sqrt(spread / (n - 1.0));
  }
  const auto [lo, hi] = highest_density_interval(values, prob);
  table.parameter.push_back(name);
  table.mean.push_back(mean);
  table.std.push_back(spread);
  table.hdi_lo.push_back(lo);
  table.hdi_hi.push_back(hi);
}

}  // namespace

ParameterTable FitResultNative::parameter_table(double prob) const {
  // The negated comparison also rejects NaN, which a plain prob < 0.0 would let through.
  if (!(prob >= 0.0)) {
    std::ostringstream message;
    message << "prob must be a probability between 0 and 1, got " << prob;
    throw std::invalid_argument(message.str());
  }
  ParameterTable table;
  std::vector<double> values;
  values.reserve(samples.size());
  for (const SummaryParameter& parameter : summary_parameters()) {
    // Clearing keeps the reserved capacity, so one buffer serves every parameter.
    values.clear();
    for (const SampleState& sample : samples) values.push_back(parameter.read(sample));
    append_row(table, parameter.name, values, prob);
  }

  std::vector<double> sigma_t(samples.size());
  std::vector<double> icc(samples.size());
  for (std::size_t s = 0; s < samples.size(); ++s) {
    const double individual = samples[s].individual_depth;
    const double group = samples[s].group_depth;
    // Depths 3 (individual) and 4 (group) give sigma_T = 5 and ICC = 16 / 25 = 0.64. When both
    // depths are zero the ratio would be 0 / 0, so ICC is set to 0.
    sigma_t[s] = std::sqrt(individual * individual + group * group);
    icc[s] = sigma_t[s] > 0.0 ? group * group / (sigma_t[s] * sigma_t[s]) : 0.0;
  }
  append_row(table, "sigma_T", sigma_t, prob);
  append_row(table, "ICC", icc, prob);
  return table;
}

// Averages the per-sample probabilities instead of evaluating them once at the mean scores. The
// result is ordered {a, tie, b} with ties and {a, b} without. Node indices are checked first, so a
// bad one throws even when there are no samples; with no samples, valid nodes give zeros.
std::vector<double> FitResultNative::direction_probabilities(int32_t node_a, int32_t node_b,
                                                             bool ties_allowed) const {
  for (const auto& [label, node] : {std::pair{"node_a", node_a}, std::pair{"node_b", node_b}}) {
    if (node < 0 || node >= num_nodes) {
      throw std::invalid_argument(std::string(label) + " = " + std::to_string(node) + " is not a node index: expected 0 <= " +
                                  label + " < " + std::to_string(num_nodes));
    }
  }
  const std::size_t a = static_cast<std::size_t>(node_a);
  const std::size_t b = static_cast<std::size_t>(node_b);
  std::vector<double> result(ties_allowed ? 3 : 2, 0.0);
  if (samples.empty()) return result;
  for (const SampleState& sample : samples) {
    const double x = sample.scores[a];
    const double y = sample.scores[b];
    if (ties_allowed) {
      const double h = (x + y) * 0.5;
      // Subtracting the largest exponent keeps exp() from overflowing and leaves the ratios
      // unchanged. Scores 1000 and 998 with ties_parameter 1 give weights 1, 0.135 and, for the
      // tie, 0.368, hence about 0.665, 0.090 and 0.245.
      const double m = std::max({x, y, h});
      const double pa = std::exp(x - m);
      const double pb = std::exp(y - m);
      const double pt = std::exp(h - m) * sample.ties_parameter;
      const double u = pb + pa + pt;
      result[0] += pa / u;
      result[1] += pt / u;
      result[2] += pb / u;
    } else {
      const double m = std::max(x, y);
      const double pa = std::exp(x - m);
      const double pb = std::exp(y - m);
      const double u = pb + pa;
      result[0] += pa / u;
      result[1] += pb / u;
    }
  }
  const double count = static_cast<double>(samples.size());
  for (double& p : result) p /= count;
  return result;
}

}  // namespace kelvarn
