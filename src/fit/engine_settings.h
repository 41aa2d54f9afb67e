// EngineSettings: what the tuned engine adds to a fit's settings: move settings, adaptation, seeding.
#pragma once

#include <cstdint>

#include "moves/move_settings.h"

namespace kelvarn {

struct EngineSettings {
  MoveSettings moves;  // starting values of the steps and the move weights of every replica
  // Tune the score steps (per node), the group-score step and the depth-rescale step during
  // burn-in, then freeze them: the sampling stage is one fixed kernel.
  bool adapt = true;
  double target_acceptance = 0.44;
  // Starts of a chain: with more than one, the chain builds that many ladders from its own
  // starting draws, runs each for `pilot_sweeps` sweep blocks at the start of burn-in, and goes
  // on with the one whose target replica has the least description length. Chains that would
  // settle in a poor local mode (one far from the posterior mass) mostly start elsewhere.
  int32_t pilot_starts = 1;
  int32_t pilot_sweeps = 0;
  // Each start of a chain from its own dispersed draw (see draw_dispersed_start; the scores
  // unless they are fixed, the partition unless it or the number of groups is) instead of the
  // given partition and scores, so that chains begin apart and R-hat sees one that stays where
  // it began.
  bool dispersed_start = false;
  // Base of every seed: chain c's replica r draws from mix(seed, c, r) only, so a chain run
  // alone repeats itself exactly and different seeds never share a chain's streams.
  int64_t seed = 0;
};

// The 64-bit finaliser of splitmix64: a bijection of the 64-bit integers that mixes every bit.
uint64_t mix64(uint64_t x);

// The seed of stream `stream` of chain `chain` under base seed `seed`; for a fixed (chain,
// stream) distinct seeds give distinct values.
uint64_t stream_seed(int64_t seed, int32_t chain, uint32_t stream);

}  // namespace kelvarn
