// The nine per-sample quantities that the parameter statistics summarise, in their fixed order.
#pragma once

#include <string>
#include <vector>

#include "fit/sample_state.h"

namespace kelvarn {

struct SummaryParameter {
  std::string name;
  double (*read)(const SampleState& sample);
};

// Built on first use (thread-safe) and shared by every result.
const std::vector<SummaryParameter>& summary_parameters();

// Description length of a sample: H_Adir_G_A_s_nu + H_A_b + H_s_G_b_depths, added in that order.
inline double description_length(const SampleState& sample) {
  return sample.H_Adir_G_A_s_nu + sample.H_A_b + sample.H_s_G_b_depths;
}

}  // namespace kelvarn
