// The term step of rebuild_bookkeeping: recompute, compare and store every description-length term.
#include <string>

#include "model/check_value.h"
#include "model/mcmc.h"

namespace kelvarn {

namespace {

constexpr double kTolerance = 1e-6;

// Compares the recomputed value with the stored field and stores it.
inline void refresh(double& field, double value, bool check, const char* name) {
  check_value_named(value, field, kTolerance, check, [name] { return std::string(name); });
  field = value;
}

}  // namespace

void MCMC::evaluate_terms(bool check) {
  refresh(H_b, calculate_H_b(), check, "H_b");
  refresh(H_M, calculate_H_M(), check, "H_M");
  refresh(H_k, calculate_H_k(), check, "H_k");
  refresh(H_A_G_k_M_b, calculate_H_A_G_k_M_b(), check, "H_A_G_k_M_b");
  if (weighted_SBM) refresh(H_W, calculate_H_W(), check, "H_W");
  refresh(H_A_G_b, H_A_G_k_M_b + H_k + H_M + H_W, check, "H_A_G_b");
  refresh(H_A_b, H_A_G_b + H_b, check, "H_A_b");
  refresh(H_Adir_G_A_s_nu, calculate_H_Adir_G_A_s_nu(), check, "H_Adir_G_A_s_nu");
  refresh(H_s_G_b_depths, calculate_H_s_G_b_depths(), check, "H_s_G_b_depths");
}

}  // namespace kelvarn
