// Validation of the inputs that the model requires of its caller, before any model is built.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/adjacency_list.h"

namespace kelvarn {

// Returns a description of the first violated requirement, or nothing when the
// inputs can be given to the MCMC constructor: a non-empty partition of labels
// in [0, max(N, 1024)), exactly one score per node, at least one map per node in `wins`,
// `ties` and a non-empty `group_adj`, every neighbour index of those maps in [0, N), every
// weight finite and non-negative, total weights small enough for the model's 32-bit counts,
// `ties` and `group_adj` symmetric (every entry has its mirror entry, of the same weight), and,
// with `weighted_SBM`, no node pair of the modelled layer whose weights total 0.
std::optional<std::string> check_model_inputs(const AdjacencyList& wins, const AdjacencyList& ties,
                                              const AdjacencyList& group_adj,
                                              const std::vector<int32_t>& partition,
                                              const std::vector<double>& scores,
                                              bool weighted_SBM);

}  // namespace kelvarn
