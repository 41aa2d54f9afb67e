// Move counters: 32-bit counts that stop at their largest value instead of overflowing.
#pragma once

#include <cstdint>
#include <limits>

namespace kelvarn {

// Counts one proposal or acceptance. A counter only grows: one that has reached the largest
// 32-bit value stays there (a long-running model can make more than 2^31 proposals of a kind).
inline void count_event(int32_t& counter) {
  if (counter < std::numeric_limits<int32_t>::max()) ++counter;
}

}  // namespace kelvarn
