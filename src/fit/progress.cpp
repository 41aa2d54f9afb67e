#include "fit/progress.h"

#include <chrono>
#include <iomanip>
#include <iostream>
#include <limits>
#include <sstream>

#include "fit/fit_config.h"

namespace kelvarn {

namespace {

constexpr std::string_view kWarmupLabel = "Warmup:   ";
constexpr std::string_view kSamplingLabel = "Sampling: ";

// Keeps the largest count reported so far: a slower chain reporting late must not
// pull the line back, least of all after the last report of the fit.
void store_max(std::atomic<int32_t>& counter, int32_t value) {
  int32_t current = counter.load();
  while (current < value && !counter.compare_exchange_weak(current, value)) {
  }
}

// now + 100 ms, saturating at the clock's largest time point.
std::chrono::steady_clock::time_point wait_deadline() {
  using clock = std::chrono::steady_clock;
  constexpr auto step = std::chrono::duration_cast<clock::duration>(std::chrono::milliseconds(100));
  const auto now = clock::now();
  if (now > clock::time_point::max() - step) return clock::time_point::max();
  return now + step;
}

// One phase of the display. `current` reads the phase's count; with `recheck` the wait also
// ends as soon as the count differs from the last printed one, otherwise only on stop or
// at the deadline.
template <class Current>
void run_phase(ProgressDisplay& display, std::string_view label, int64_t total64, Current current,
               bool recheck) {
  if (total64 <= 0) return;
  const int32_t total = total64 > std::numeric_limits<int32_t>::max()
                            ? std::numeric_limits<int32_t>::max()
                            : static_cast<int32_t>(total64);
  print_progress_line(label, 0, total);
  int64_t last = -1;
  while (true) {
    int64_t value;
    bool stopped;
    {
      std::unique_lock lock(display.mutex);
      const int64_t seen = current();
      display.wake.wait_until(lock, wait_deadline(), [&] {
        return display.stop || (recheck ? current() : seen) != last;
      });
      value = current();
      stopped = display.stop;
    }
    if (value != last) {
      print_progress_line(label, static_cast<int32_t>(value), total);
      last = value;
    }
    if (value >= total || stopped) break;
  }
  const int64_t value = current();
  if (value < total) print_progress_line(label, static_cast<int32_t>(value), total);
  std::cerr << '\n' << std::flush;
}

}  // namespace

int32_t saturating_product(int32_t a, int32_t b) {
  const int64_t p = static_cast<int64_t>(a) * b;
  if (p > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (p < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(p);
}

std::string format_progress_line(std::string_view label, int32_t count, int32_t total) {
  int percent = 100;
  if (total >= 1) {
    // Truncated toward zero; clamped so that a count beyond the total cannot overflow.
    const double share = count * 100.0 / total;
    percent = share >= std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
              : share <= std::numeric_limits<int>::min() ? std::numeric_limits<int>::min()
                                                         : static_cast<int>(share);
  }
  std::ostringstream line;
  line << '\r' << std::left << std::setw(11) << label << std::right << std::setw(6) << count
       << " / " << total << " [" << std::setw(3) << percent << "%]";
  return line.str();
}

void print_progress_line(std::string_view label, int32_t count, int32_t total) {
  std::cerr << format_progress_line(label, count, total) << std::flush;
}

void progress_thread(ProgressDisplay& display) {
  // The warm-up line covers parameter warm-up and burn-in together; its sum may exceed 32 bits.
  const int64_t warmup_total = static_cast<int64_t>(display.warmup_total) + display.burn_total;
  run_phase(
      display, kWarmupLabel, warmup_total,
      [&] { return static_cast<int64_t>(display.warmup_count.load()) + display.burn_count.load(); },
      false);
  run_phase(
      display, kSamplingLabel, display.sample_total,
      [&] { return static_cast<int64_t>(display.sample_count.load()); }, true);
}

ProgressSession::ProgressSession(FitConfig& config) {
  display.warmup_total = saturating_product(config.param_warmup_sweeps, config.num_chains);
  display.burn_total = saturating_product(config.burn_sweeps, config.num_chains);
  display.sample_total = saturating_product(config.samples_per_chain, config.num_chains);
  // std::system_error when no thread can be started; the callbacks are not set then.
  thread = std::thread(progress_thread, std::ref(display));
  ProgressDisplay* d = &display;
  config.warmup_progress = [d](int count, int) {
    store_max(d->warmup_count, count);
    d->wake.notify_one();
  };
  config.burn_progress = [d](int count, int) {
    store_max(d->burn_count, count);
    d->wake.notify_one();
  };
  config.sampling_progress = [d](int count, int) {
    store_max(d->sample_count, count);
    d->wake.notify_one();
  };
}

ProgressSession::~ProgressSession() { stop(); }

void ProgressSession::stop() {
  if (!thread.joinable()) return;
  {
    std::lock_guard lock(display.mutex);
    display.stop = true;
  }
  display.wake.notify_all();
  thread.join();
}

}  // namespace kelvarn
