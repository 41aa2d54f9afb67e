/*
 * Nudges a step after each accept or reject, less as visits grow.
 */
#include "moves/move_settings.h"

#include <algorithm>
#include <cmath>

namespace kelvarn {

double adapted_step(double step, bool accepted, double target, int32_t visits, double lo, double hi) {
  const double rate = std::pow(static_cast<double>(visits) + 10.0, -0.6);
  // With visits 0 and target 0.44, acceptance scales step by about 1.15, rejection by 0.90.
  const double moved = step * std::exp(rate * ((accepted ? 1.0 : 0.0) - target));
  return std::clamp(moved, lo, hi);
}

}  // namespace kelvarn
