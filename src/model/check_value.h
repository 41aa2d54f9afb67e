// check_value: compare a recomputed value with the stored one and stop the process on a mismatch.
#pragma once

#include <string>

namespace kelvarn {

// True when |actual - stored| exceeds both tol and actual * tol, or when
// either value is NaN: the failure condition of check_value.
bool values_disagree(double actual, double stored, double tol);

// Does nothing unless `check`. Fails when values_disagree(actual, stored, tol);
// a failure writes the two-line message on standard error and ends the
// process with status 1.
void check_value(double actual, double stored, double tol, bool check, const std::string& name);

// check_value with a name that is built only when the check fails, so callers
// comparing many cells allocate nothing while the state is consistent.
template <class NameFn>
inline void check_value_named(double actual, double stored, double tol, bool check, NameFn&& name) {
  if (check && values_disagree(actual, stored, tol)) check_value(actual, stored, tol, true, name());
}

}  // namespace kelvarn
