// run_fit: runs the chains of one fit in parallel and concatenates their samples.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "fit/fit_config.h"
#include "fit/sample_state.h"

namespace kelvarn {

// Starts one asynchronous task per chain, waits for them in chain order and returns the
// node count (entries of `wins`) with every chain's samples, chain after chain. A chain's
// error is rethrown once every chain has ended; the first failing chain in order decides it.
std::pair<int32_t, std::vector<SampleState>> run_fit(FitConfig config);

}  // namespace kelvarn
