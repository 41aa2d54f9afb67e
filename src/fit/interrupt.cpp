#include "fit/interrupt.h"

#include <signal.h>

#include <mutex>
#include <thread>

namespace kelvarn {

namespace {

// Flags of the fits that are running. The handler only reads these slots, so they are
// lock-free atomics; fits register and unregister under `install_mutex`.
constexpr int kMaxActiveFits = 64;
std::atomic<std::atomic<bool>*> active_interrupt_flags[kMaxActiveFits];
// Handlers running right now, on any thread. A fit's flag lives only as long as its call, so
// unregistering waits until no handler can still hold the pointer it read from a slot.
std::atomic<int> running_handlers{0};
static_assert(std::atomic<std::atomic<bool>*>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);

std::mutex install_mutex;
int active_fits = 0;                // guarded by install_mutex
struct sigaction previous_action;   // guarded by install_mutex; valid while active_fits > 0

}  // namespace

extern "C" void on_interrupt(int) {
  running_handlers.fetch_add(1);
  for (auto& slot : active_interrupt_flags) {
    std::atomic<bool>* flag = slot.load();
    if (flag != nullptr) flag->store(true);
  }
  running_handlers.fetch_sub(1);
}

InterruptScope::InterruptScope(std::atomic<bool>& flag) : flag(flag) {
  flag.store(false);
  std::lock_guard lock(install_mutex);
  for (int i = 0; i < kMaxActiveFits; ++i) {
    std::atomic<bool>* expected = nullptr;
    if (active_interrupt_flags[i].compare_exchange_strong(expected, &flag)) {
      slot = i;
      break;
    }
  }
  // With every slot taken this fit is simply not interruptible; the others still are.
  if (slot < 0) return;
  if (active_fits++ == 0) {
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    // Restart interrupted system calls, as signal() does: other threads keep working.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, &previous_action);
  }
}

InterruptScope::~InterruptScope() { restore(); }

void InterruptScope::restore() {
  if (slot < 0) return;
  std::lock_guard lock(install_mutex);
  if (--active_fits == 0) sigaction(SIGINT, &previous_action, nullptr);
  active_interrupt_flags[slot].store(nullptr);
  slot = -1;
  // A handler that read the slot before it was cleared may be about to set the flag; the
  // flag must outlive that store. (A handler interrupting this very thread has finished
  // before the loop resumes.)
  while (running_handlers.load() != 0) std::this_thread::yield();
}

}  // namespace kelvarn
