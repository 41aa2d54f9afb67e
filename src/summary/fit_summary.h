// FitSummary: a handful of figures describing a whole fit.
#pragma once

#include <cstdint>

namespace kelvarn {

struct FitSummary {
  int32_t num_samples = 0;
  double mean_num_groups = 0.0;
  double mean_description_length = 0.0;
  double mdl_value = 0.0;
};

}  // namespace kelvarn
