// Progress of a fit: the chains' shared counters and the display that shows them on standard error.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace kelvarn {

class FitConfig;

// Counters shared by all chains of one fit; each counts the iterations of every chain together.
class ChainProgress {
 public:
  std::atomic<int32_t> warmup{0};
  std::atomic<int32_t> burn{0};
  std::atomic<int32_t> samples{0};
  int32_t sample_total = 0;  // num_chains x samples_per_chain

  // Each adds one to its counter and returns the new value (wrapping, never undefined).
  int32_t count_warmup() { return increment(warmup); }
  int32_t count_burn() { return increment(burn); }
  int32_t count_sample() { return increment(samples); }

 private:
  static int32_t increment(std::atomic<int32_t>& counter) {
    return static_cast<int32_t>(static_cast<uint32_t>(counter.fetch_add(1)) + 1u);
  }
};

// State shared between the progress callbacks (chain threads) and the display thread.
class ProgressDisplay {
 public:
  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;  // guarded by mutex
  std::atomic<int32_t> warmup_count{0};
  std::atomic<int32_t> burn_count{0};
  std::atomic<int32_t> sample_count{0};
  int32_t warmup_total = 0;
  int32_t burn_total = 0;
  int32_t sample_total = 0;
};

// a x b in 32 bits, saturating instead of overflowing.
int32_t saturating_product(int32_t a, int32_t b);

// "\r", the label in 11 columns, the count in 6, " / ", the total, " [", the percentage in 3, "%]".
std::string format_progress_line(std::string_view label, int32_t count, int32_t total);

// Writes one formatted line to standard error in a single insertion and flushes.
void print_progress_line(std::string_view label, int32_t count, int32_t total);

// Body of the display thread: the warm-up phase, then the sampling phase, until stopped.
void progress_thread(ProgressDisplay& display);

// Runs the display for one fit: sets the totals and the three callbacks of `config`, starts
// the thread; stop() (or the destructor) ends and joins it. Must outlive the fit's chains.
class ProgressSession {
 public:
  explicit ProgressSession(FitConfig& config);
  ~ProgressSession();
  ProgressSession(const ProgressSession&) = delete;
  ProgressSession& operator=(const ProgressSession&) = delete;

  void stop();

  ProgressDisplay display;
  std::thread thread;
};

}  // namespace kelvarn
