// SampleState: one retained posterior sample, a plain value record.
#pragma once

#include <cstdint>
#include <vector>

namespace kelvarn {

class MCMC;

struct SampleState {
  int32_t chain_id = 0;
  double beta = 0.0;
  std::vector<int32_t> partition;
  std::vector<double> scores;
  int32_t num_groups = 0;
  double density_in = 0.0;
  double density_out = 0.0;
  double variation_in = 0.0;
  double variation_out = 0.0;
  double degree_correction = 0.0;
  double individual_depth = 0.0;
  double group_depth = 0.0;
  double ties_parameter = 0.0;
  double H_A_b = 0.0;
  double H_b = 0.0;
  double H_M = 0.0;
  double H_k = 0.0;
  double H_A_G_k_M_b = 0.0;
  double H_A_G_b = 0.0;
  double H_Adir_G_A_s_nu = 0.0;
  double H_s_G_b_depths = 0.0;
  bool two_layer_mode = false;
  bool weighted_SBM = false;
  double H_W = 0.0;
  // The home advantage (0 on data without home sides; not part of the FitResult state).
  double home_advantage = 0.0;
};

// Copies the state of `replica` into a new record, with the given chain index and ladder value.
SampleState capture_sample(const MCMC& replica, int32_t chain_id, double beta);

}  // namespace kelvarn
