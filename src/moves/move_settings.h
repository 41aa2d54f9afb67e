// MoveSettings: the step sizes and selection weights of the moves, and their per-model tuning.
#pragma once

#include <cstdint>
#include <vector>

#include "moves/score_hmc.h"

namespace kelvarn {

// The defaults are the sampler's standard constants: a model built with them moves exactly as
// the standard sweep does. Weights are multipliers of the standard weights (N for the node
// moves, the free-parameter count for the parameter move, N / ((N + E) x 10) for the three
// group-level moves).
struct MoveSettings {
  double score_step = 0.01;        // sd of the score move's reflected step in prior-CDF space
  double group_score_step = 0.1;   // sd of the group-score move's shift of a group
  double single_site_weight = 1.0;
  double score_weight = 1.0;
  // Score moves with a Newton-step proposal (see newton_score_move) in the move mixture, as a
  // multiplier of N like the score move; none by default.
  double newton_score_weight = 0.0;
  double group_score_weight = 1.0;  // of the group-score move inside the move mixture
  double group_move_weight = 1.0;   // of each of the merge, split and merge-split moves
  // When positive, at the end of an adapting burn-in group_move_weight becomes at least this many
  // times the model's number of groups B, and stays so while sampling (the kernel is then fixed).
  // A merge or split costs about the two groups' sizes, some 2 N / B node visits: a weight in
  // proportion to B gives the group moves about the same share of a sweep's work whatever the
  // sizes of the groups, so many small groups get many of them and a few large ones no more than
  // they cost. None by default.
  double group_move_weight_per_group = 0.0;
  double parameter_weight = 1.0;
  double parameter_step = 0.01;  // sd of the parameter move's reflected step in its mapped range
  // Whether the single-site move evaluates a proposal that keeps the number of groups without
  // carrying it out (the move is carried out only when accepted). Either way the move draws
  // the same numbers and decides the same up to rounding; off, every proposal is carried out
  // and undone when rejected (for checking the in-place evaluation).
  bool evaluate_single_site_in_place = true;
  // Group-score moves run after each sweep, per group: a block of round(x B) moves, which
  // keeps the group count it is drawn from (the moves never change the partition).
  double group_score_moves_per_group = 0.0;
  // Group shift moves after each sweep: every group's scores shifted at once by a Newton-step
  // proposal of the B shifts (see group_shift_move); none by default.
  int32_t group_shift_moves = 0;
  // Depth-rescale moves after each sweep: individual_depth changes with every score held, the
  // scaled scores following (see depth_rescale_move).
  int32_t depth_rescale_moves = 0;
  double depth_rescale_step = 0.05;  // sd of the log-depth step
  // Spread-rescale moves after each sweep: individual_depth changes with every group's mean
  // score held and the scores' spread around it following (see spread_rescale_move).
  int32_t spread_rescale_moves = 0;
  double spread_rescale_step = 0.05;  // sd of the log-depth step
  // Joint score moves after each sweep: Hamiltonian trajectories on all scaled scores given the
  // partition and the hyper-parameters (see score_hmc_move), each of a number of leapfrog
  // steps drawn uniformly from [ceil(L / 2), L + floor(L / 2)] for L = score_hmc_steps.
  int32_t score_hmc_trajectories = 0;
  int32_t score_hmc_steps = 10;
  double score_hmc_step = 0.05;  // leapfrog step (starting value while adapting)
  // Whether the joint score move takes its masses, once its adaptation windows are over, from
  // the curvature of its energy at equal scores (the prior's and the games', given the depths,
  // ties parameter and partition) instead of the variances of the scaled scores over its
  // windows; the step then adapts to them in the final stretch of burn-in.
  bool score_hmc_curvature_masses = false;
  // Moves of each of the cheap hyper-parameters (density_in, density_out, variation_in,
  // variation_out, group_depth; each costs a pass over the group pairs or the nodes at most)
  // after each sweep, drawn as the parameter move draws them. On large data the parameter move
  // visits each parameter about once in six sweeps, too rarely for the densities, whose
  // posterior is narrow, to adapt their steps during burn-in or to follow the partition after it
  // (at N = 10 000 five of them lift the densities' ESS from 5-24 to 130-650, for 6 % more CPU
  // over the whole fit). None by default; the tuned settings use them above 2 000 nodes only:
  // on tiered leagues of 1 000 players the chains then took longer to agree on the groups (the
  // hyper-parameters follow a chain's partition into a mode where one tier is split in two and
  // hold it there), in 5 of 6 seeds.
  int32_t prior_parameter_moves = 0;
  // As many more of the same moves after each sweep while the steps adapt (burn-in) only, so that
  // every hyper-parameter's step gets enough visits to adapt on large data; the sampling kernel
  // is then the one without them.
  int32_t burn_in_parameter_moves = 0;
  // The densities' and variations' moves draw their step from this many scales a decade apart
  // (the step, a tenth of it, ...), each equally often: their posterior's width changes by
  // orders of magnitude with the partition and with each other (a variation near 0 leaves the
  // density a hundredth as wide as one near 0.3), so a step adapted in one place can be far too
  // wide in another, where the move would then hardly ever be accepted. A mixture of symmetric
  // steps is symmetric, so the law is the same for any number. One by default (a single step).
  int32_t parameter_step_scales = 1;
  // Home-advantage moves after each sweep (they do nothing on data without home sides).
  int32_t home_advantage_moves = 0;
  double home_advantage_step = 0.05;  // sd of the home advantage's normal step
  // Neighbour moves (a node to the group of one of its neighbours, see neighbour_move) in the
  // move mixture, as a multiplier of N like the single-site move; none by default. A share of
  // them draws the target group uniformly instead.
  double neighbour_weight = 0.0;
  double neighbour_uniform_share = 0.1;
  // Switch moves (a node to the group of one of its neighbours, drawn as the neighbour move draws
  // it, with its score carried from the old group's level to the new one's, see switch_move) in
  // the move mixture, as a multiplier of N; none by default. They need free scores.
  double switch_weight = 0.0;
  // Group scans after each sweep: every node with at most this many games (counted in the
  // layer the block model sees) weighs all groups as targets of a switch (its score carried
  // from its group's level to each group's), draws one of the others by weight and moves there
  // by a Metropolis test (see group_scan_move); none by default. A player with a few games can
  // belong to groups far apart, and the opponent-drawn switch move reaches the groups where
  // none of its opponents stands only through its uniform share.
  int32_t scan_max_games = 0;
  // Share of the splits of the merge, split and merge-split moves launched along the games
  // instead of at random (the restricted Gibbs passes follow either way): the new group grows
  // from a random node to a uniformly drawn size, each time by the node with the most games with
  // it. A group that joins tiers whose games stay mostly inside each is then taken apart along
  // them far more often than from a random launch. None by default (the standard launches,
  // drawing the same numbers).
  double opponent_launch_share = 0.0;
  // Share of the pairs of groups of the merge and merge-split moves drawn along the games: the
  // group of a uniformly drawn node and the group of one of its opponents (nothing is proposed
  // when they are the same), the rest uniform. Where the schedule follows the groups, the pairs
  // worth merging (two parts of one tier) are drawn far more often than among all pairs. The
  // tests take the pair's probability both ways. None by default.
  double opponent_pair_share = 0.0;
};

// Adaptation state of one model: per-node score steps, per-parameter steps and the scalar steps, tuned by a
// Robbins-Monro recursion on the log step while `adapting`, fixed otherwise. Empty
// `score_steps` means every node uses MoveSettings::score_step.
struct MoveTuning {
  bool adapting = false;
  double target_acceptance = 0.44;
  std::vector<double> score_steps;
  std::vector<int32_t> score_visits;
  // Per-parameter steps, indexed like the parameter move's list of parameters (variation_in,
  // variation_out, degree_correction, density_in, density_out, individual_depth, group_depth,
  // ties_parameter); empty means every parameter uses MoveSettings::parameter_step.
  std::vector<double> parameter_steps;
  std::vector<int32_t> parameter_visits;
  int32_t group_score_visits = 0;
  int32_t depth_rescale_visits = 0;
  int32_t spread_rescale_visits = 0;
  int32_t home_advantage_visits = 0;
  // Step size and masses of the joint score move (dual averaging and windowed variances).
  ScoreHmcTuning score_hmc;
};

// Largest step of a reflected proposal on [0, 1]: the reflection folds steps down to -2 only,
// and a step of this size gets below that once in about 10^15 draws.
inline constexpr double max_reflected_step = 0.25;

// One Robbins-Monro update of a step towards the target acceptance rate: the log step moves by
// (accepted - target) / (visits + 10)^0.6, and the step is kept within [lo, hi].
double adapted_step(double step, bool accepted, double target, int32_t visits, double lo, double hi);

}  // namespace kelvarn
