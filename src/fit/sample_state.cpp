/*
 * Takes a snapshot of a replica's current state as a self-contained record, field by field. A
 * field added to SampleState needs its own line here, or it silently keeps its default value.
 */
#include "fit/sample_state.h"

#include "model/mcmc.h"

namespace kelvarn {

SampleState capture_sample(const MCMC& replica, int32_t chain_id, double beta) {
  SampleState s;
  s.chain_id = chain_id;
  s.beta = beta;
  // Both vectors are copied in full, so the record stays unchanged when the replica moves on, at a
  // cost that grows with the number of nodes.
  s.partition = replica.partition;
  s.scores = replica.scores;
  s.num_groups = replica.num_groups;
  s.density_in = replica.density_in;
  s.density_out = replica.density_out;
  s.variation_in = replica.variation_in;
  s.variation_out = replica.variation_out;
  s.degree_correction = replica.degree_correction;
  s.individual_depth = replica.individual_depth;
  s.group_depth = replica.group_depth;
  s.ties_parameter = replica.ties_parameter;
  s.H_A_b = replica.H_A_b;
  s.H_b = replica.H_b;
  s.H_M = replica.H_M;
  s.H_k = replica.H_k;
  s.H_A_G_k_M_b = replica.H_A_G_k_M_b;
  s.H_A_G_b = replica.H_A_G_b;
  s.H_Adir_G_A_s_nu = replica.H_Adir_G_A_s_nu;
  s.H_s_G_b_depths = replica.H_s_G_b_depths;
  s.two_layer_mode = replica.two_layer_mode;
  s.weighted_SBM = replica.weighted_SBM;
  s.H_W = replica.H_W;
  s.home_advantage = replica.home_advantage;
  return s;
}

}  // namespace kelvarn
