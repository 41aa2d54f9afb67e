// Placeholder definitions of the merge, split and merge-split moves.
#include "model/mcmc.h"

namespace kelvarn {

void MCMC::merge_move() {}
void MCMC::split_move() {}
void MCMC::merge_split_move() {}
// Zero is the log of one, so adding this result to a log ratio leaves it unchanged.
double MCMC::log_pair_choice(double) const { return 0.0; }
void MCMC::set_split(std::span<const int32_t>, int32_t, int32_t, const std::vector<bool>&) {}
// Neither vector pointer is dereferenced, so null is accepted and a vector passed last keeps its
// earlier contents.
double MCMC::restricted_gibbs_pass(std::span<const int32_t>, int32_t, int32_t, bool,
                                   const std::vector<bool>*, std::vector<bool>*) {
  return 0.0;
}
double MCMC::split_log_probability(std::span<const int32_t>, int32_t, int32_t,
                                   const std::vector<bool>&, const std::vector<bool>&) {
  return 0.0;
}
int32_t MCMC::launch_split(std::span<const int32_t>) { return 0; }

}  // namespace kelvarn
