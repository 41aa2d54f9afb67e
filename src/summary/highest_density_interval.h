// Highest-density interval of a set of values: the narrowest window holding a given share of them.
#pragma once

#include <utility>
#include <vector>

namespace kelvarn {

// Sorts `values` in place. For n values the window holds floor(n * prob) + 1 of them, or all when
// that reaches n; among windows of equal width the first wins. (0, 0) for no values.
// NaNs sort last. `prob` must be non-negative and not NaN (the callers refuse other values).
std::pair<double, double> highest_density_interval(std::vector<double>& values, double prob);

}  // namespace kelvarn
