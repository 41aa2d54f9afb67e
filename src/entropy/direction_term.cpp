// The direction and ties likelihood H_Adir_G_A_s_nu (Davidson model of paired comparisons).
#include <cmath>

#include "model/mcmc.h"
#include "model/numerics.h"

namespace kelvarn {

double MCMC::calculate_H_Adir_G_A_s_nu() const {
  if (num_nodes < 1) return 0.0;
  const double log_nu = std::log(ties_parameter);
  double h = 0.0;
  for (int32_t i = 0; i < num_nodes; ++i) {
    const double s_i = scores[i];
    for (const auto& [j, w] : wins[i]) {
      const double s_j = scores[j];
      const double log_norm = log_sum_exp(s_i, s_j, log_nu + s_i / 2.0 + s_j / 2.0);
      h += log_factorial(static_cast<int32_t>(w)) - w * (s_i - log_norm);
    }
    for (const auto& [j, t] : ties[i]) {
      if (j <= i) continue;
      const double s_j = scores[j];
      const double tie = log_nu + s_i / 2.0 + s_j / 2.0;
      const double log_norm = log_sum_exp(s_i, s_j, tie);
      h += log_factorial(static_cast<int32_t>(t)) - t * (tie - log_norm);
    }
    for (const auto& [j, a] : neighbors[i]) {
      if (j <= i) continue;
      h -= log_factorial(static_cast<int32_t>(a));
    }
  }
  return h;
}

}  // namespace kelvarn
