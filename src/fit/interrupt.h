// Ctrl+C during a fit: a SIGINT handler that every running fit polls, however many there are.
#pragma once

#include <atomic>
#include <cstdint>

namespace kelvarn {

// The SIGINT handler: counts the signal in `interrupt_count`. Nothing else.
extern "C" void on_interrupt(int signal);

// Number of SIGINTs the handler has received in this process.
extern std::atomic<uint64_t> interrupt_count;

// Arms one fit against SIGINT for its lifetime: the first of any overlapping fits installs the
// handler, and restore() (or the destructor) of the last one to finish puts back the SIGINT
// action that was in place before the first one started, flags included. The fit is
// interrupted once a SIGINT arrives after it was armed.
class InterruptScope {
 public:
  InterruptScope();
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

  void restore();
  bool interrupted() const { return interrupt_count.load() != armed_at; }

  uint64_t armed_at = 0;  // interrupt_count when the scope was armed
  bool armed = false;
};

}  // namespace kelvarn
