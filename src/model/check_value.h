// check_value: compare a recomputed value with the stored one and stop the process on a mismatch.
#pragma once

#include <string>

namespace kelvarn {

// Does nothing unless `check`. Fails when |actual - stored| exceeds both tol
// and actual * tol, or when either value is NaN; a failure writes the two-line
// message on standard error and ends the process with status 1.
void check_value(double actual, double stored, double tol, bool check, const std::string& name);

}  // namespace kelvarn
