#include "summary/highest_density_interval.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace kelvarn {

std::pair<double, double> highest_density_interval(std::vector<double>& values, double prob) {
  const std::size_t n = values.size();
  if (n == 0) return {0.0, 0.0};
  // NaNs sort after every number: a plain `<` is no strict weak order with NaNs present, and
  // std::sort may then run outside the range.
  std::sort(values.begin(), values.end(), [](double a, double b) {
    return a < b || (!std::isnan(a) && std::isnan(b));
  });
  // Compared as a double first so that an infinite or huge product never reaches the integer cast.
  const double width_count = std::floor(static_cast<double>(n) * prob);
  if (width_count >= static_cast<double>(n)) return {values.front(), values.back()};
  const std::size_t w = static_cast<std::size_t>(width_count);
  std::size_t best_start = 0;
  double best_width = values[w] - values[0];
  for (std::size_t b = 1; b + w < n; ++b) {
    const double width = values[b + w] - values[b];
    if (width < best_width) {
      best_width = width;
      best_start = b;
    }
  }
  return {values[best_start], values[best_start + w]};
}

}  // namespace kelvarn
