// MCMC: the whole state of one Markov chain over the ranked stochastic block model.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "model/adjacency_list.h"
#include "model/compensated_sum.h"
#include "model/group_pairs.h"
#include "model/model_data.h"
#include "model/negative_binomial_cache.h"
#include "model/negative_binomial_table.h"
#include "model/numerics.h"
#include "model/rebuild_buffers.h"
#include "model/size_counts.h"
#include "model/spread_log_gamma.h"
#include "model/stop_test.h"
#include "moves/move_settings.h"

namespace kelvarn {

// The stored description-length terms (and the sum of squared group sizes) at one moment.
// Working buffers of the group shift move: the shifts, the gradient and Hessian of the energy in
// them (the Hessian's Cholesky factor after factoring), the Newton mean and the drawn step.
struct GroupShiftBuffers {
  std::vector<double> shift, gradient, hessian, mean, step;
};

// The group shift move does nothing on models of more groups than this (a B x B Hessian is
// factored twice per move).
inline constexpr int32_t max_shift_groups = 400;
// The group scans do nothing on models of more groups than this: a scan weighs every group, each
// at a cost of order B, so that at 200 groups the scans of the nodes with at most five games of a
// league of 10 000 players took twelve times a sweep. Chains that start with many groups scan
// once the group moves have brought them down to this.
inline constexpr int32_t max_scan_groups = 32;

// Node v's scaled score and score, the score sums of its group r and of a group t, and the two
// score-dependent terms, as a move that carries v's score between r and t found them (see
// MCMC::keep_score and MCMC::restore_score).
struct KeptScore {
  int32_t v, r, t;
  double scaled, score, sum_r, sum_t, H_Adir, H_s;
};

// One comparison entry of a scanned node: e^{d/2} for the gap d = s_j - s_v of the opponent's
// score over the node's (a home side's advantage included), the entry's total weight, and that
// weight as a count of games where it is a whole number up to 8 (else 0).
struct ScanComparison {
  double half_gap_exp, weight;
  int32_t times;
};

struct EdgeCountSummands;

// The part of a node joining group t that the node's edges do not change (see
// MCMC::join_block_in_place): the edge-count term's sums over group sizes, as t grows by one,
// and over t's row with the other groups, their counts as they are, and t's inside cell (its
// count and weight); valid while `version` is MCMC::scan_terms_version.
struct ScanGroupTerms {
  double sizes = 0.0, row = 0.0;
  int32_t inside = 0;
  double inside_weight = 0.0;
  uint64_t version = 0;
};

// The part of moving node v out of its group r that no target group changes: the terms of r's
// size, of r's row and inside and of r's degrees and score prior (see
// MCMC::leave_in_place and MCMC::join_in_place). The summands of r's cells with the other
// groups are kept per group in the MCMC's leaving_cell arrays.
struct LeavingNode {
  int32_t v = -1, r = -1;
  // The mark of this node's cells in the leaving_cell arrays.
  uint64_t stamp = 0;
  int32_t self_count = 0;
  double self_weight = 0.0;
  // v's edge ends, its self-loops included.
  int32_t ends = 0;
  CompensatedSum dM;
  double dA = 0.0, dW = 0.0, dk = 0.0, prior_after = 0.0;
};

struct TermSnapshot {
  double H_b, H_k, H_M, H_A_G_k_M_b, H_W, H_A_G_b, H_A_b, H_s_G_b_depths, node_counts_norm_2;
  CompensatedSum H_M_running;
};

class MCMC {
 public:
  MCMC(const AdjacencyList& wins, const AdjacencyList& ties, const AdjacencyList& group_adj,
       std::vector<int32_t> partition, bool partition_fixed, std::vector<double> scores,
       bool scores_fixed, int32_t num_groups, bool num_groups_fixed, bool assortative,
       double variation_in, bool variation_in_fixed, double variation_out,
       bool variation_out_fixed, double degree_correction, bool degree_correction_fixed,
       double individual_depth, bool individual_depth_fixed, double group_depth,
       bool group_depth_fixed, double ties_parameter, bool ties_parameter_fixed, int32_t seed,
       double density_in, double density_out, bool weighted_SBM);
  // A model on data built before (and possibly shared with other models): the replicas of
  // a chain read one copy.
  MCMC(std::shared_ptr<const ModelData> data, std::vector<int32_t> partition,
       bool partition_fixed, std::vector<double> scores, bool scores_fixed, int32_t num_groups,
       bool num_groups_fixed, bool assortative, double variation_in, bool variation_in_fixed,
       double variation_out, bool variation_out_fixed, double degree_correction,
       bool degree_correction_fixed, double individual_depth, bool individual_depth_fixed,
       double group_depth, bool group_depth_fixed, double ties_parameter,
       bool ties_parameter_fixed, int32_t seed, double density_in, double density_out);

  MCMC(MCMC&&) noexcept = default;
  MCMC& operator=(MCMC&&) noexcept = default;
  MCMC(const MCMC&) = delete;
  MCMC& operator=(const MCMC&) = delete;

  // ---- group bookkeeping and the full recomputation of every term ----
  void rebuild_bookkeeping(bool check);
  // The last step of rebuild_bookkeeping: recompute, compare and store every term.
  void evaluate_terms(bool check);

  // ---- description-length terms, each computed from scratch ----
  double calculate_H_b() const;
  double calculate_H_M() const;
  double calculate_H_k() const;
  double calculate_H_A_G_k_M_b() const;
  double calculate_H_W() const;
  double calculate_H_Adir_G_A_s_nu() const;
  // The part of H_Adir_G_A_s_nu from the games with a home side (their ln w! included).
  double venue_direction_terms() const;
  double calculate_H_s_G_b_depths() const;
  // Recomputes the group score sums and H_s_G_b_depths from the scaled scores when the score
  // prior is a small difference of summands so large (scores far above individual_depth) that
  // the rounding of the moves' incremental updates could reach the check at the end of the
  // sweep call; does nothing otherwise. Called between sweeps: O(B), O(N) when it recomputes.
  void refresh_ill_conditioned_score_prior();

  // ---- sweep and move selection ----
  // Runs num_sweeps sweeps, then rebuilds the bookkeeping and checks every running term against
  // its recomputation; rebuild = false leaves that to a later call (a caller that draws a sample
  // after every sweep checks once in a few calls: the whole recomputation costs 0.28 ms at 1 000
  // players, where a tuned sweep costs 3-4 ms).
  void MCMC_sweep(double beta, int32_t num_sweeps, bool merge_split_enabled, bool rebuild = true);
  void propose_move();

  // ---- group reassignment engine ----
  void flip_nodes(std::span<const int32_t> nodes, int32_t target);
  // The stored terms, to be put back by restore_flip.
  TermSnapshot snapshot_terms() const;
  // Undoes moves that led away from a state whose terms `saved` holds: moves the nodes like
  // flip_nodes, without evaluating any term, then stores the saved terms.
  void restore_flip(std::span<const int32_t> nodes, int32_t target, const TermSnapshot& saved);
  // flip_nodes, with the term updates left out when `update_terms` is false.
  void move_nodes(std::span<const int32_t> nodes, int32_t target, bool update_terms);
  void swap_groups(int32_t a, int32_t b);
  // The self-loops of a node, as counted in its group's diagonal cell, and their weight.
  struct SelfLoops {
    int32_t count = 0;
    double weight = 0.0;
  };
  // Step of flip_nodes: node v's edges by the group of the other end into flip_group_count
  // and flip_group_weight (zero beforehand, sized past every label), the groups into
  // flip_touched; its self-loops apart.
  SelfLoops gather_node_edges(int32_t v);
  // The change dE = beta dH_A_G_b + dH_s_G_b_depths that moving node v from its group r to
  // the existing group t != r would make, from v's edges by group and the cells of r and t,
  // without moving it. Only while r keeps other members and neither row is large (has row
  // totals): false otherwise, dE then unset.
  bool single_site_change_in_place(int32_t v, int32_t t, double& dE);
  // The two halves of single_site_change_in_place, for a node weighed against many groups:
  // leave_in_place gathers v's edges (flip_group_count, to be cleared by release_node_edges)
  // and evaluates what v leaving r changes (false where the change cannot be evaluated in
  // place); join_in_place then gives dE for a group t != r, each time from the state the
  // node's score is in at that moment (false for a large t, dE then unset). Nothing may move
  // in between, and no other node may be left.
  bool leave_in_place(int32_t v, LeavingNode& leaving);
  bool join_in_place(const LeavingNode& leaving, int32_t t, double& dE);
  // The block model's part of join_in_place's dE alone, beta dH_A_G_b, which v's score does
  // not change. `scanned`: for a node of a group scan, t's sums over group sizes and over its
  // row without the node's edges taken from scan_group_terms, only the cells the node's edges
  // change summed for it (equal to the other way up to rounding).
  bool join_block_in_place(const LeavingNode& leaving, int32_t t, double& dB, bool scanned = false);
  // The terms of scan_terms valid from now (none before), for nothing to have moved since.
  void start_scan_terms();
  // Group t's terms of joining a node, from scan_terms while they are valid (else computed
  // and kept there).
  const ScanGroupTerms& scan_group_terms(int32_t t, const EdgeCountSummands& pair);
  // Clears flip_group_count and flip_group_weight of the groups in flip_touched.
  void release_node_edges();
  // Step of flip_nodes: the moving node's gathered edges enter (+1) or leave (-1) group g.
  void add_edges(int32_t g, int32_t sign, int32_t self_count, double self_weight);
  // Keep the large groups' row totals (RowSummary) current: group g's size went from
  // `before` to `after`, or the count of the cell of group t in g's row went from `before` to
  // `after`, or g's row may have crossed a length threshold (g then turns large or small).
  void note_group_resize(int32_t g, int32_t before, int32_t after);
  void note_cell_change(int32_t g, int32_t t, int32_t before, int32_t after);
  void note_row_length(int32_t g);
  void make_group_large(int32_t g);
  void make_group_small(int32_t g);
  // Every group large or small by its row's length alone, every large row's totals from its
  // cells.
  void rebuild_row_summaries();

  // ln n! and ln n!! (n even) from the data's table, log_factorial's values.
  double group_log_factorial(int32_t n) const {
    const std::vector<double>& table = data->log_factorials;
    return n >= 0 && static_cast<size_t>(n) < table.size() ? table[n] : log_factorial(n);
  }
  double group_log_factorial2(int32_t n) const {
    if (n & 1) return log_factorial2(n);  // reports the odd count
    return (n / 2) * std::log(2.0) + group_log_factorial(n / 2);
  }

  // The degree term of a group of n nodes with e edge ends: ln C(n κ + e - 1, n κ - 1) at a
  // concentration κ below 1e8, e ln n - ln e! (uniform) above.
  double group_degree_term(int32_t n, int32_t e) const;
  // The ratio τ² = group_depth² / individual_depth² of the score prior.
  double score_tau2() const { return (group_depth * group_depth) / (individual_depth * individual_depth); }

  // ---- moves ----
  void single_site_move();
  void neighbour_move();
  void switch_move();
  // The target group of the neighbour and switch moves for node v, and the log of their
  // proposal ratio with the group sizes' factor of H_b (see neighbour_move.cpp); and their
  // draw of a node v and a target t (false: nothing to propose, v alone in its group or t its
  // own group).
  int32_t draw_opponent_group(int32_t v);
  bool draw_opponent_move(int32_t& v, int32_t& t, double& log_hastings);
  double opponent_group_log_ratio(int32_t v, int32_t r, int32_t t) const;
  // Group scan of node v: every group weighed as the switch move's target (score carried
  // between the groups' levels), one drawn among the others by weight and tested (see
  // group_scan.cpp). Nothing when v is alone in its group or B < 2.
  void group_scan_move(int32_t v);
  // group_scan_move within a group scan block, whose group terms stay valid until a node moves.
  void scan_node(int32_t v);
  // One group scan of every node with at most MoveSettings::scan_max_games games, in index order.
  void group_scan_block();
  // Node i's scaled score to x_new inside its group, H_s_G_b_depths and H_Adir_G_A_s_nu
  // updated (tau2 = group_depth² / individual_depth², log_nu = ln ties_parameter).
  void change_scaled_score(int32_t i, double x_new, double tau2, double log_nu);
  // What a move that carries v's score from its group to group t changes of the scores and terms,
  // and putting it back.
  KeptScore keep_score(int32_t v, int32_t t) const;
  void restore_score(const KeptScore& kept);
  void merge_move();
  void split_move();
  void merge_split_move();
  void score_move();
  // Score move of one node with a Newton-step proposal (see newton_score_move.cpp).
  void newton_score_move();
  void group_score_move();
  // Every group's scores shifted at once by a Newton-step proposal (see group_shift_move.cpp).
  void group_shift_move();
  void parameter_move();
  // The parameter move of free_parameters[index].
  void move_parameter(int32_t index);
  // `moves` parameter moves of each free parameter whose change costs no pass over the games or
  // a transcendental function per node: the densities, the variations and group_depth.
  void prior_parameter_moves(int32_t moves);
  void depth_rescale_move();
  void spread_rescale_move();
  bool depth_step_test(double log_ratio, double& step, int32_t& visits);
  // Hamiltonian trajectory on all scaled scores, partition and hyper-parameters held; exact
  // Metropolis test on beta H_Adir_G_A_s_nu + H_s_G_b_depths plus the kinetic energy (the
  // home advantage moves with the scores when the data have games with a home side).
  // `follows_trajectory`: the previous call on this model was a trajectory and nothing has
  // changed since, so its end point's gradient and energies are reused.
  void score_hmc_move(bool follows_trajectory = false);
  // Metropolis step on the home advantage alone (nothing without games at a venue).
  void home_advantage_move();
  void change_parameter(const std::string& param_name, double new_value);
  // The individual_depth change of change_parameter when the scores are fixed: the scores stay
  // and the scaled scores follow the depth.
  void change_depth_holding_scores(double v);

  // ---- split machinery shared by the merge, split and merge-split moves ----
  double log_pair_choice(double x) const;
  // Log probability that the group moves draw the unordered pair of groups (r, s) now (see
  // MoveSettings::opponent_pair_share; log_pair_choice(B) with uniform pairs).
  double log_pair_probability(int32_t r, int32_t s) const;
  void set_split(std::span<const int32_t> nodes, int32_t key, int32_t other,
                 const std::vector<bool>& flags);
  double restricted_gibbs_pass(std::span<const int32_t> nodes, int32_t key, int32_t other,
                               bool scored, const std::vector<bool>* forced,
                               std::vector<bool>* out);
  double split_log_probability(std::span<const int32_t> nodes, int32_t key, int32_t other,
                               const std::vector<bool>& launch_flags,
                               const std::vector<bool>& target_flags);
  int32_t launch_split(std::span<const int32_t> nodes);

  // ---- fields, in declaration order ----
  int32_t num_nodes = 0;
  int32_t num_edges = 0;
  // The comparison layers and their flat copies (read-only, shared between replicas).
  std::shared_ptr<const ModelData> data;
  bool two_layer_mode = false;
  bool weighted_SBM = false;
  std::vector<std::string> free_parameters;
  double beta = 0.0;
  std::unordered_map<std::string, double> move_weights;
  std::vector<int32_t> partition;
  std::vector<double> scores;
  std::vector<double> scaled_scores;
  double variation_in = 0.0;
  double variation_out = 0.0;
  double degree_correction = 0.0;
  double individual_depth = 0.0;
  double group_depth = 0.0;
  double ties_parameter = 0.0;
  // Added to the home side's score in every game with a home side (see ModelData::has_venue);
  // its prior (home_advantage_prior) is part of H_s_G_b_depths.
  double home_advantage = 0.0;
  bool partition_fixed = false;
  bool scores_fixed = false;
  bool variation_in_fixed = false;
  bool variation_out_fixed = false;
  bool degree_correction_fixed = false;
  bool num_groups_fixed = false;
  bool individual_depth_fixed = false;
  bool group_depth_fixed = false;
  bool ties_parameter_fixed = false;
  bool assortative = false;
  double H_b = 0.0;
  double H_M = 0.0;
  double H_k = 0.0;
  double H_A_G_k_M_b = 0.0;
  double H_W = 0.0;
  double H_A_G_b = 0.0;
  double H_A_b = 0.0;
  double H_Adir_G_A_s_nu = 0.0;
  double H_s_G_b_depths = 0.0;
  int32_t num_groups = 0;
  std::vector<int32_t> node_counts;
  std::vector<std::vector<int32_t>> group_members;
  // Position of every node in its group's member list.
  std::vector<int64_t> member_position;
  // One sparse row per group: e_rs for every s with e_rs != 0, and in weighted mode the
  // edge weight between r and s with it.
  std::vector<PairRow> edge_counts;
  std::vector<int32_t> edge_counts_sum;
  std::vector<double> edge_weights_sum;
  // Which groups are large (see RowSummary), per group and as a list.
  std::vector<uint8_t> group_large;
  std::vector<int32_t> large_groups;
  // Number of groups of each size, kept with node_counts.
  SizeCounts group_sizes;
  // The edge-count term's negative binomials inside and between groups, with their
  // per-concentration constants kept (refreshed whenever a concentration changes).
  mutable NegativeBinomialCache negative_binomial_in, negative_binomial_out;
  // The same summands per product of the sizes (x = n_r n_s between groups, n^2 inside),
  // for the current concentrations and densities.
  mutable NegativeBinomialTable between_groups, inside_groups;
  // ln Γ(n κ) of the degree term per group size.
  mutable SpreadLogGamma spread_log_gamma;
  // H_M as the moves update it, with the rounding of the updates kept: H_M is its value.
  // Whenever H_M has been set otherwise, the next update starts again from H_M.
  CompensatedSum H_M_running;
  // ln C(N - 1, B - 1) of the partition term, for B = log_binomial_groups_for.
  mutable double log_binomial_groups = 0.0;
  mutable int32_t log_binomial_groups_for = -1;
  double total_edge_weight = 0.0;
  std::vector<double> group_scaled_score_sums;
  double concentration_in = 0.0;
  double concentration_out = 0.0;
  double degree_correction_concentration = 0.0;
  std::vector<int32_t> degrees;
  double node_counts_norm_2 = 0.0;
  double density_in = 0.0;
  double density_out = 0.0;
  double time_H_k = 0.0;
  double time_H_M = 0.0;
  double time_H_A_G_k_M_b = 0.0;
  double time_single_site_proposals = 0.0;
  double time_parameter_proposals = 0.0;
  int32_t single_site_proposals = 0, accepted_single_site_proposals = 0;
  int32_t neighbour_proposals = 0, accepted_neighbour_proposals = 0;
  int32_t switch_proposals = 0, accepted_switch_proposals = 0;
  int32_t group_scan_proposals = 0, accepted_group_scan_proposals = 0;
  int32_t group_shift_proposals = 0, accepted_group_shift_proposals = 0;
  int32_t merge_proposals = 0, accepted_merge_proposals = 0;
  int32_t split_proposals = 0, accepted_split_proposals = 0;
  int32_t merge_split_proposals = 0, accepted_merge_split_proposals = 0;
  int32_t score_proposals = 0, accepted_score_proposals = 0;
  int32_t group_score_proposals = 0, accepted_group_score_proposals = 0;
  int32_t score_hmc_proposals = 0, accepted_score_hmc_proposals = 0;
  int32_t home_advantage_proposals = 0, accepted_home_advantage_proposals = 0;
  int32_t parameter_proposals = 0;
  int32_t degree_correction_proposals = 0, accepted_degree_correction_proposals = 0;
  int32_t variation_in_proposals = 0, accepted_variation_in_proposals = 0;
  int32_t variation_out_proposals = 0, accepted_variation_out_proposals = 0;
  int32_t individual_depth_proposals = 0, accepted_individual_depth_proposals = 0;
  int32_t group_depth_proposals = 0, accepted_group_depth_proposals = 0;
  int32_t ties_parameter_proposals = 0, accepted_ties_parameter_proposals = 0;
  std::mt19937 rng;
  // Step sizes and weights of the moves (the standard constants by default) and their tuning.
  MoveSettings move_settings;
  MoveTuning move_tuning;
  // The running chain's stop conditions, read by MCMC_sweep between sweeps (null: none); set
  // when the last MCMC_sweep call ended before its last sweep because of them.
  const StopTest* stop_test = nullptr;
  bool sweeps_stopped = false;

  // ---- working buffers of the moves (not model state; reused to avoid allocation) ----
  RebuildBuffers rebuild_buffers;  // working buffer of rebuild_bookkeeping
  // merge, split and merge-split moves:
  std::vector<int32_t> split_first_group;   // members of the first drawn group
  std::vector<int32_t> split_nodes;         // the nodes being split, sorted by index
  std::vector<int32_t> split_shuffled;      // shuffled copy used by launch_split
  // An opponent launch: the nodes in the order it reaches them; per node its place in the
  // shuffled order (+1; negated once reached, 0 outside the launch) and its games with the nodes
  // reached; the heap of (games, -place, node) entries, stale ones skipped.
  std::vector<int32_t> split_reached;
  std::vector<int32_t> split_rank;
  std::vector<int32_t> split_links;
  std::vector<std::tuple<int32_t, int32_t, int32_t>> split_frontier;
  std::vector<int32_t> split_group_copy;    // copy of a member list that is moved whole
  std::vector<bool> split_entry_flags;      // split the move started from
  std::vector<bool> split_launch_flags;     // split left by the last launch
  std::vector<bool> split_final_flags;      // proposed split
  std::vector<bool> split_swapped_flags;    // target flags with the labels exchanged
  // sweep, reassignment engine and node moves:
  // Move kinds the sweep dispatches to, and the (kind, weight) entries of
  // move_weights in the map's iteration order, cached by MCMC_sweep.
  enum class MoveKind : int32_t {
    parameter, single_site, merge, split, merge_split, score, group_score, neighbour, switch_node,
    newton_score
  };
  std::vector<std::pair<MoveKind, double>> move_table;
  double move_table_total = 0.0;
  // depth_rescale_move and spread_rescale_move: the scaled scores, scores and group sums they
  // restore on rejection.
  std::vector<double> rescale_kept_scaled, rescale_kept_scores, rescale_kept_sums;
  // score_hmc_move: the trajectory's positions, momenta, gradients and group sums.
  ScoreHmcBuffers score_hmc_buffers;
  // flip_nodes: the nodes that actually move; per group (kept zero between uses), the
  // edge count and weight of the moving node with that group, and the groups touched.
  std::vector<int32_t> flip_moved;
  std::vector<int32_t> flip_group_count;
  std::vector<double> flip_group_weight;
  std::vector<int32_t> flip_touched;
  // leave_in_place and join_in_place: per group s of r's row, the count and weight of the cell
  // (r, s) and the summands v leaving r changes in it; valid where leaving_cell_stamp[s] is the
  // stamp of the last LeavingNode (leaving_stamp counts them).
  std::vector<uint64_t> leaving_cell_stamp;
  uint64_t leaving_stamp = 0;
  std::vector<int32_t> leaving_cell_count;
  std::vector<double> leaving_cell_weight, leaving_cell_M, leaving_cell_A, leaving_cell_W;
  // group_scan_block and group_scan_move: the scanned nodes (for scan_nodes_max_games games at
  // most) and the log weight of every group.
  std::vector<int32_t> scan_nodes;
  int32_t scan_nodes_max_games = -1;
  std::vector<double> scan_log_weights;
  // group_scan_move: node v's comparisons as the scan weighs them (see ScanComparison and
  // group_scan.cpp).
  std::vector<ScanComparison> scan_comparisons;
  // join_block_in_place for a scan: per group, its terms of joining a node; those of an older
  // version are stale (start_scan_terms counts the versions up from 1, on every change a scan
  // makes).
  std::vector<ScanGroupTerms> scan_terms;
  uint64_t scan_terms_version = 0;
  GroupShiftBuffers group_shift_buffers;
  // Storage of removed groups, handed back when a group is created again.
  std::vector<std::vector<int32_t>> spare_member_lists;
  std::vector<PairRow> spare_edge_count_rows;
};

}  // namespace kelvarn
