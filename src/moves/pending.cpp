// Placeholder definitions of the sampler's operations until the moves land.
#include "model/mcmc.h"

namespace kelvarn {

// Stores the given inverse temperature and rebuilds the bookkeeping; the two unnamed parameters
// have no effect and no move is proposed. The definitions after this one leave the model's state
// as it is, having empty bodies or returning zero.
void MCMC::MCMC_sweep(double b, int32_t, bool) {
  beta = b;
  rebuild_bookkeeping(true);
}
void MCMC::propose_move() {}
void MCMC::flip_nodes(std::span<const int32_t>, int32_t) {}
void MCMC::swap_groups(int32_t, int32_t) {}
void MCMC::single_site_move() {}
void MCMC::merge_move() {}
void MCMC::split_move() {}
void MCMC::merge_split_move() {}
void MCMC::score_move() {}
void MCMC::group_score_move() {}
void MCMC::parameter_move() {}
void MCMC::change_parameter(const std::string&, double) {}
double MCMC::log_pair_choice(double) const { return 0.0; }
void MCMC::set_split(std::span<const int32_t>, int32_t, int32_t, const std::vector<bool>&) {}
// Neither the random generator nor the vector behind the last pointer is touched, so a caller
// finds its output unchanged.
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
