// FitResultNative: the node count and every retained sample of a fit, with its summaries.
#pragma once

#include <cstdint>
#include <vector>

#include "fit/sample_state.h"

namespace kelvarn {

class FitResultNative {
 public:
  FitResultNative(int32_t num_nodes, std::vector<SampleState>&& samples)
      : num_nodes(num_nodes), samples(std::move(samples)) {}

  int32_t num_nodes = 0;
  std::vector<SampleState> samples;
};

}  // namespace kelvarn
