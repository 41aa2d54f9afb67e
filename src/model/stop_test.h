// StopTest: what ends a chain's sweeps early (its time limit, Ctrl+C, a stop request), read between sweeps.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>

#include "model/elapsed_time.h"

namespace kelvarn {

// A chain's stop conditions: the time limit counted from `start`, a SIGINT counter that has
// moved on from `armed_at`, and a stop flag; a null pointer is a condition that never holds.
// The model reads it between sweeps, so that one long sweep call ends within a sweep.
class StopTest {
 public:
  SteadyClock::time_point start = SteadyClock::now();
  double timeout = std::numeric_limits<double>::infinity();  // seconds; NaN stops at once
  const std::atomic<uint64_t>* interrupt_count = nullptr;
  uint64_t armed_at = 0;
  const std::atomic<bool>* stop = nullptr;

  // True when the chain must stop: the time limit is reached (timeout > elapsed fails), the
  // counter has moved or the flag is set.
  bool should_stop() const {
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) return true;
    if (interrupt_count != nullptr && interrupt_count->load(std::memory_order_relaxed) != armed_at)
      return true;
    return !(timeout > seconds_since(start));
  }
};

}  // namespace kelvarn
