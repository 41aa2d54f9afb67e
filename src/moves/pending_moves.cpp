// Placeholder definitions of the sweep, the reassignment engine and the node, score and parameter moves.
#include "model/mcmc.h"

namespace kelvarn {

void MCMC::MCMC_sweep(double b, int32_t, bool) {
  beta = b;
  rebuild_bookkeeping(true);
}
void MCMC::propose_move() {}
void MCMC::flip_nodes(std::span<const int32_t>, int32_t) {}
void MCMC::swap_groups(int32_t, int32_t) {}
void MCMC::single_site_move() {}
void MCMC::score_move() {}
void MCMC::group_score_move() {}
void MCMC::parameter_move() {}
void MCMC::change_parameter(const std::string&, double) {}

}  // namespace kelvarn
