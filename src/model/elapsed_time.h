// Elapsed wall time on the steady clock, in seconds at nanosecond resolution.
#pragma once

#include <chrono>

namespace kelvarn {

using SteadyClock = std::chrono::steady_clock;

inline double seconds_since(SteadyClock::time_point start) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now() - start).count();
  return static_cast<double>(ns) / 1e9;
}

}  // namespace kelvarn
