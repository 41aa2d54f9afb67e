// Elapsed wall time on the steady clock, in seconds at nanosecond resolution.
#pragma once

#include <chrono>

namespace kelvarn {

using SteadyClock = std::chrono::steady_clock;

inline double seconds_since(SteadyClock::time_point start) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now() - start).count();
  return static_cast<double>(ns) / 1e9;
}

// Adds the seconds since `start` to `timer` and returns the clock reading it took, so that
// one reading ends a timed step and starts the next.
inline SteadyClock::time_point add_elapsed(double& timer, SteadyClock::time_point start) {
  const SteadyClock::time_point now = SteadyClock::now();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count();
  timer += static_cast<double>(ns) / 1e9;
  return now;
}

}  // namespace kelvarn
