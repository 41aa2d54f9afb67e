// save_model_state / load_model_state: one model's whole chain state to bytes and back.
#pragma once

#include "model/state_bytes.h"

namespace kelvarn {

class MCMC;

// Writes everything of `m` that its future moves depend on: the partition with the group
// tables in their current order (member lists, rows and their totals, the lists of sizes and
// large groups), the scores, the hyper-parameters, the stored terms with their running sums,
// the random engine, the move settings and their adaptation, and the move counters. Caches
// that are functions of the parameters and working buffers are left out.
void save_model_state(const MCMC& m, StateWriter& out);

// Puts a state written by save_model_state into `m`, a model built on the same data (any
// starting state), so that it continues exactly as the saved model would have. Throws
// std::invalid_argument for bytes that do not fit the data (damaged or from other data).
void load_model_state(MCMC& m, StateReader& in);

}  // namespace kelvarn
