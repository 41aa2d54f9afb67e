#include "fit/interrupt.h"

#include <signal.h>

#include <mutex>

namespace kelvarn {

// The handler only increments this lock-free counter, which every fit compares with the value
// it saw when it was armed: no registry of fits, so no limit on how many run at once.
std::atomic<uint64_t> interrupt_count{0};
static_assert(std::atomic<uint64_t>::is_always_lock_free);

namespace {

std::mutex install_mutex;
int active_fits = 0;                // guarded by install_mutex
struct sigaction previous_action;   // guarded by install_mutex; valid while active_fits > 0

}  // namespace

extern "C" void on_interrupt(int) { interrupt_count.fetch_add(1); }

InterruptScope::InterruptScope() {
  std::lock_guard lock(install_mutex);
  if (active_fits++ == 0) {
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    // Restart interrupted system calls, as signal() does: other threads keep working.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, &previous_action);
  }
  // Read once the handler is in place: a SIGINT from here on interrupts this fit.
  armed_at = interrupt_count.load();
  armed = true;
}

InterruptScope::~InterruptScope() { restore(); }

void InterruptScope::restore() {
  if (!armed) return;
  std::lock_guard lock(install_mutex);
  if (--active_fits == 0) sigaction(SIGINT, &previous_action, nullptr);
  armed = false;
}

}  // namespace kelvarn
