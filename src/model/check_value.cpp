/*
 * Decides whether a stored number has drifted from its recomputation and, if so, reports both
 * through a fatal exit.
 */
#include "model/check_value.h"

#include <cmath>
#include <iostream>
#include <sstream>

#include "model/process_exit.h"

namespace kelvarn {

bool values_disagree(double actual, double stored, double tol) {
  // Comparisons with NaN are false, so without this line a NaN would pass as agreement.
  if (std::isnan(actual) || std::isnan(stored)) return true;
  const double diff = std::fabs(actual - stored);
  // The larger bound wins: with tol 0.001, an actual of 5000 allows a gap of 5, one below 1 only
  // 0.001.
  return diff > tol && diff > actual * tol;
}

void check_value(double actual, double stored, double tol, bool check, const std::string& name) {
  if (!check || !values_disagree(actual, stored, tol)) return;
  std::ostringstream message;
  message << "Error: " << name << " does not match the actual value.\n"
          << name << ": " << stored << ", " << name << "_actual: " << actual << "\n";
  exit_with_message(std::cerr, message.str(), 1);
}

}  // namespace kelvarn
