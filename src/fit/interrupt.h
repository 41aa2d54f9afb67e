// Ctrl+C during a fit: a SIGINT handler that sets the interrupt flag of every running fit.
#pragma once

#include <atomic>

namespace kelvarn {

// The SIGINT handler: sets the flag of every fit that is running. Nothing else.
extern "C" void on_interrupt(int signal);

// Arms one fit against SIGINT for its lifetime: registers `flag` (cleared first) with the
// handler and, for the first of any overlapping fits, installs the handler. restore() (or
// the destructor) unregisters the flag; the last fit to finish puts back the SIGINT action
// that was in place before the first one started, flags included.
class InterruptScope {
 public:
  explicit InterruptScope(std::atomic<bool>& flag);
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

  void restore();

  std::atomic<bool>& flag;
  int slot = -1;  // index of the registered flag, -1 once restored
};

}  // namespace kelvarn
