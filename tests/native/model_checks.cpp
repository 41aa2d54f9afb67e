// Scenarios on a small model: construction details, and the consistency check after one corruption.
//
// Usage: model_checks SCENARIO [ARG]. A scenario either ends in the check's process exit
// (the Python test reads the message, stream and status), or prints "ok" and exits 0, or
// prints "FAIL: ..." lines for the expectations it missed and exits 1.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "check_support.h"
#include "model/check_value.h"
#include "model/mcmc.h"
#include "model/numerics.h"
#include "model_args.h"

using kelvarn::AdjacencyList;
using kelvarn::MCMC;

namespace {

using Options = checks::ModelArgs;
using checks::build_model;

// The construction values every scenario starts from.
Options defaults() {
  // The depths and the ties parameter differ from the struct's own defaults. With an
  // individual_depth of 1.0, for instance, dividing a score by it would change nothing, and a
  // missing division would go unnoticed.
  Options o;
  o.individual_depth = 1.3;
  o.group_depth = 0.8;
  o.ties_parameter = 0.7;
  o.seed = 11;
  return o;
}

// Eight nodes in three groups; node 5 is in group 0.
Options base_options() {
  // The wins add up to 16 and the two ties to 2, so the plain model has 18 edges. In weighted mode
  // each connected pair counts once, which gives 13. Several checks below depend on these totals.
  Options o = defaults();
  // Entry i lists the nodes that i beat, each with the weight of those wins: node 0 beat node 1
  // with weight 2 and node 3 with weight 1.
  o.wins = {{{1, 2.0}, {3, 1.0}}, {{2, 1.0}}, {{0, 1.0}, {7, 3.0}}, {{4, 1.0}},
            {{5, 2.0}}, {{6, 1.0}, {0, 1.0}}, {{7, 1.0}}, {{1, 2.0}}};
  // A tie is listed from both ends, 0-4 in rows 0 and 4 and 2-6 in rows 2 and 6, yet it counts
  // once per pair.
  o.ties = {{{4, 1.0}}, {}, {{6, 1.0}}, {}, {{0, 1.0}}, {}, {{2, 1.0}}, {}};
  // Gives groups {0, 4, 5}, {1, 3, 7} and {2, 6}. The member lists, counts and corruptions below
  // name these nodes and sizes directly, so a change here has to be carried through to them.
  o.partition = {0, 1, 2, 1, 0, 0, 2, 1};
  o.scores = {0.3, -0.2, 1.1, 0.0, -0.7, 0.4, 0.9, -1.5};
  o.num_groups = 3;
  return o;
}

MCMC base_model(bool weighted = false, bool assortative = true) {
  // Both switches are set before construction because edge counts, degrees and densities are
  // derived from them there.
  Options o = base_options();
  o.weighted = weighted;
  o.assortative = assortative;
  return build_model(o);
}

// The smallest model with an edge: node 0 beats node 1 with the given weight. Each node has its
// own group, so the whole edge shows up in cell [0][1] and its mirror [1][0].
Options pair_options(double weight) {
  Options o = defaults();
  o.wins = {{{1, weight}}, {}};
  o.ties = {{}, {}};
  o.partition = {0, 1};
  o.scores = {0.0, 0.0};
  o.num_groups = 2;
  return o;
}

// Compares with exact equality, doubles included, so a rebuild passes only if it repeats the same
// arithmetic to the last bit. A NaN in any compared field makes the result false. Partition,
// scores and the random engine are not compared.
bool same_fields(const MCMC& a, const MCMC& b) {
  return a.num_groups == b.num_groups && a.node_counts == b.node_counts &&
         a.group_members == b.group_members && a.member_position == b.member_position &&
         a.edge_counts == b.edge_counts && a.edge_counts_sum == b.edge_counts_sum &&
         a.edge_weights_sum == b.edge_weights_sum &&
         a.node_counts_norm_2 == b.node_counts_norm_2 &&
         a.group_scaled_score_sums == b.group_scaled_score_sums &&
         a.scaled_scores == b.scaled_scores && a.density_in == b.density_in &&
         a.density_out == b.density_out && a.concentration_in == b.concentration_in &&
         a.concentration_out == b.concentration_out &&
         a.degree_correction_concentration == b.degree_correction_concentration &&
         a.H_b == b.H_b && a.H_M == b.H_M && a.H_k == b.H_k && a.H_A_G_k_M_b == b.H_A_G_k_M_b &&
         a.H_W == b.H_W && a.H_A_G_b == b.H_A_G_b && a.H_A_b == b.H_A_b &&
         a.H_Adir_G_A_s_nu == b.H_Adir_G_A_s_nu && a.H_s_G_b_depths == b.H_s_G_b_depths;
}

// A second model with the same data, for comparing fields before and after a check.
MCMC twin(bool weighted = false) { return base_model(weighted); }

// Checks that member_position is the inverse of group_members: the node at place p of its group's
// list must have p stored. It walks the lists only, so a node missing from all of them is not
// noticed.
bool member_positions_consistent(const MCMC& m) {
  for (size_t r = 0; r < m.group_members.size(); ++r) {
    for (size_t p = 0; p < m.group_members[r].size(); ++p) {
      if (m.member_position[m.group_members[r][p]] != static_cast<int64_t>(p)) return false;
    }
  }
  return true;
}

// Sets the stored cell e_rs of row r to `value` (and nothing else).
void set_cell(MCMC& m, int32_t r, int32_t s, int32_t value) {
  // add takes a difference, so the current value is subtracted first: a cell holding 8 is brought
  // to 5 by adding -3. Row sums and the mirrored cell keep their old values, which is what makes
  // this a corruption.
  m.edge_counts[r].add(s, value - m.edge_counts[r][s], 0.0, false);
}

// ---------------------------------------------------------------- construction details

void layers_example() {
  // wins = [{1: 2}, {}]
  MCMC m = build_model(pair_options(2.0));
  EXPECT(m.num_nodes == 2);
  // A win is stored as a neighbour entry on both sides, without direction; the direction survives
  // only in losses.
  EXPECT(m.data->neighbors[0].at(1) == 2.0 && m.data->neighbors[1].at(0) == 2.0);
  EXPECT(m.data->neighbors[0].size() == 1 && m.data->neighbors[1].size() == 1);
  // losses is indexed by the loser first: node 1 lost to node 0 with weight 2, and node 0 lost to
  // nobody.
  EXPECT(m.data->losses[1].at(0) == 2.0 && m.data->losses[0].empty());
  // The weight acts as a number of parallel edges here, so each end has degree 2, and half the
  // degree sum, 4 / 2, gives the 2 edges.
  EXPECT((m.degrees == std::vector<int32_t>{2, 2}));
  EXPECT(m.num_edges == 2);
  // The weight total is kept only in weighted mode; elsewhere it stays 0 even though the
  // comparison has weight 2.
  EXPECT(m.total_edge_weight == 0.0);
  EXPECT(!m.two_layer_mode);

  Options w = pair_options(2.0);
  w.weighted = true;
  MCMC mw = build_model(w);
  // Weighted mode counts the pair as one edge whatever its weight, and carries the 2.0 separately
  // in the cell weights and their row sums.
  EXPECT((mw.degrees == std::vector<int32_t>{1, 1}));
  EXPECT(mw.num_edges == 1);
  EXPECT(mw.total_edge_weight == 2.0);
  EXPECT(mw.edge_counts.size() == 2 && mw.edge_counts[0].weight(1) == 2.0 &&
         mw.edge_counts[1].weight(0) == 2.0);
  EXPECT(mw.edge_weights_sum == (std::vector<double>{2.0, 2.0}));
}

void ties_and_self_wins() {
  Options o = defaults();
  // Node 0 beats itself once and node 1 once, and node 1 beats node 0 twice. Nodes 0 and 1 share a
  // group, so all of these fall inside group 0.
  o.wins = {{{0, 1.0}, {1, 1.0}}, {{0, 2.0}}, {}};
  o.ties = {{{2, 3.0}}, {}, {{0, 3.0}}};
  o.partition = {0, 0, 1};
  o.scores = {0.0, 0.0, 0.0};
  MCMC m = build_model(o);
  EXPECT(m.data->neighbors[0].at(0) == 2.0);  // a self-win counts in both directions
  // Wins in both directions are summed into one neighbour weight: 1 + 2 = 3.
  EXPECT(m.data->neighbors[0].at(1) == 3.0 && m.data->neighbors[1].at(0) == 3.0);
  EXPECT(m.data->neighbors[0].at(2) == 3.0 && m.data->neighbors[2].at(0) == 3.0);
  // The self-win is doubled among the neighbours but enters losses once.
  EXPECT(m.data->losses[0].at(0) == 1.0 && m.data->losses[1].at(0) == 1.0 && m.data->losses[0].at(1) == 2.0);
  // Node 0 has 2 from its self-win, 3 from node 1 and 3 from the tie. The sum 8 + 3 + 3 = 14 is
  // twice the number of edges.
  EXPECT((m.degrees == std::vector<int32_t>{8, 3, 3}));
  EXPECT(m.num_edges == 7);
  // The diagonal cell collects the self-win's 2 plus the pair 0-1 seen from each end, 3 + 3. The
  // tie with node 2 crosses groups and so appears once in each mirrored cell.
  EXPECT(m.edge_counts[0][0] == 2 + 3 + 3 && m.edge_counts[0][1] == 3 && m.edge_counts[1][0] == 3);
}

void half_and_zero_weights() {
  // 0.5 rounds to 1 for the degree, truncates to 0 for the edge counts.
  Options half = pair_options(0.5);
  MCMC mh = build_model(half);
  EXPECT((mh.degrees == std::vector<int32_t>{1, 1}));
  EXPECT(mh.edge_counts[0][1] == 0 && mh.edge_counts_sum[0] == 0);
  EXPECT(mh.num_edges == 1);  // round(1 / 2) = 1, halves away from zero

  // A zero win creates entries but no degree and no edge count.
  Options zero = pair_options(0.0);
  MCMC mz = build_model(zero);
  // The entries must exist although their weight is zero, because weighted mode counts entries
  // rather than weights, as the expectations below show.
  EXPECT(mz.data->neighbors[0].count(1) == 1 && mz.data->neighbors[1].count(0) == 1);
  EXPECT(mz.data->losses[1].count(0) == 1);
  EXPECT((mz.degrees == std::vector<int32_t>{0, 0}));
  EXPECT(mz.edge_counts[0][1] == 0 && mz.num_edges == 0);
  zero.weighted = true;
  MCMC mzw = build_model(zero);
  // The same zero win is now a full edge: one entry at each end gives degree 1, one edge and a
  // count of 1.
  EXPECT((mzw.degrees == std::vector<int32_t>{1, 1}));
  EXPECT(mzw.edge_counts[0][1] == 1 && mzw.num_edges == 1);
}

void edge_count_contribution() {
  // 3.7 adds 3 to e_rs from the comparison layer, 1 in weighted or two-layer mode.
  Options plain = pair_options(3.7);
  EXPECT(build_model(plain).edge_counts[0][1] == 3);
  Options weighted = pair_options(3.7);
  weighted.weighted = true;
  EXPECT(build_model(weighted).edge_counts[0][1] == 1);
  Options layered = pair_options(1.0);
  // A non-empty group_adj switches on two-layer mode: groups are then counted on this layer while
  // wins keep describing the comparisons. It is given symmetrically, one entry for each end.
  layered.group_adj = {{{1, 3.7}}, {{0, 3.7}}};
  MCMC ml = build_model(layered);
  EXPECT(ml.two_layer_mode);
  EXPECT(ml.edge_counts[0][1] == 1 && ml.edge_counts[1][0] == 1);
  EXPECT((ml.degrees == std::vector<int32_t>{1, 1}) && ml.num_edges == 1);
  EXPECT(ml.total_edge_weight == 0.0);
  // The layers stay apart: 3.7 is found only in adjacency and the win's 1.0 only in neighbors.
  EXPECT(ml.data->adjacency[0].at(1) == 3.7 && ml.data->neighbors[0].at(1) == 1.0);
  layered.weighted = true;
  // With two layers the weight total comes from the group layer, 3.7, and not from the win of 1.0.
  EXPECT(build_model(layered).total_edge_weight == 3.7);

  // Two nodes in one group joined by an edge of weight 1: e_rr = 2, e_r = 2.
  Options same = pair_options(1.0);
  same.partition = {0, 0};
  MCMC ms = build_model(same);
  // An edge inside a group is met once from each end, which is why diagonal cells hold twice the
  // number of inner edges.
  EXPECT(ms.edge_counts[0][0] == 2 && ms.edge_counts_sum[0] == 2);
}

void free_parameter_lists() {
  Options o = base_options();
  EXPECT((build_model(o).free_parameters ==
          std::vector<std::string>{"variation_in", "variation_out", "degree_correction",
                                   "individual_depth", "group_depth", "ties_parameter",
                                   "density_in", "density_out"}));
  // Fixing the partition, scores or group count removes no name, since none of them is in the
  // list. The six parameters go together, and the densities remain because they have no fixed
  // flag.
  o.partition_fixed = o.scores_fixed = o.num_groups_fixed = o.parameters_fixed = true;
  EXPECT((build_model(o).free_parameters == std::vector<std::string>{"density_in", "density_out"}));
  // Without assortativity density_out merely follows density_in, so it is no longer free.
  o.assortative = false;
  EXPECT((build_model(o).free_parameters == std::vector<std::string>{"density_in"}));
}

void densities_and_groups() {
  Options o = base_options();
  MCMC m = build_model(o);
  // With 18 edges and 8 nodes this is 18 / 32 = 0.5625, which a double holds exactly, so comparing
  // with == is sound.
  const double expected = m.num_edges / (8.0 * 8.0 / 2.0);
  EXPECT(m.density_in == expected && m.density_out == expected);
  o.density_in = 0.2;
  o.density_out = 0.05;
  MCMC given = build_model(o);
  EXPECT(given.density_in == 0.2 && given.density_out == 0.05);
  // The given 0.05 is overridden: a model that is not assortative uses density_in for both
  // densities.
  o.assortative = false;
  MCMC forced = build_model(o);
  EXPECT(forced.density_in == 0.2 && forced.density_out == 0.2);
  // The partition decides the number of groups. Its labels run from 0 to 2, so the requested 7
  // becomes 3.
  o.num_groups = 7;
  EXPECT(build_model(o).num_groups == 3);
}

void bookkeeping_after_construction() {
  // Uses the weighted model so that the cell weights and their row sums can be compared as well as
  // the counts.
  MCMC m = base_model(true);
  EXPECT((m.node_counts == std::vector<int32_t>{3, 3, 2}));
  EXPECT((m.group_members[0] == std::vector<int32_t>{0, 4, 5}));
  EXPECT((m.group_members[1] == std::vector<int32_t>{1, 3, 7}));
  EXPECT((m.group_members[2] == std::vector<int32_t>{2, 6}));
  EXPECT(member_positions_consistent(m));
  // The sum of the squared group sizes: 9 + 9 + 4.
  EXPECT(m.node_counts_norm_2 == 22.0);
  for (int32_t i = 0; i < m.num_nodes; ++i) EXPECT(m.scaled_scores[i] == m.scores[i] / 1.3);
  // Added in ascending node order. Another order could round differently and miss the exact
  // comparison.
  EXPECT(m.group_scaled_score_sums[0] == m.scaled_scores[0] + m.scaled_scores[4] + m.scaled_scores[5]);
  int32_t total = 0;
  for (int32_t r = 0; r < 3; ++r) {
    int32_t row = 0;
    double weight_row = 0.0;
    for (int32_t s = 0; s < 3; ++s) {
      // Symmetry is what lets an edge between two groups be counted once in each of their rows.
      EXPECT(m.edge_counts[r][s] == m.edge_counts[s][r]);
      row += m.edge_counts[r][s];
      weight_row += m.edge_counts[r].weight(s);
    }
    EXPECT(m.edge_counts_sum[r] == row);
    EXPECT(m.edge_weights_sum[r] == weight_row);
    total += row;
  }
  // Every edge is counted from both ends, so the 13 edges of the weighted model give a table total
  // of 26.
  EXPECT(total == 2 * m.num_edges);
  EXPECT(m.concentration_in == kelvarn::variation_to_concentration(0.5, 1e-8, 100));
  // The previous line only shows that the model uses the helper with these settings; this one ties
  // the result to a known value, as a variation of 0.5 belongs to a concentration of 1.
  EXPECT(std::fabs(m.concentration_in - 1.0) < 1e-6);
}

void engine_seed() {
  Options o = base_options();
  // The seed is converted to unsigned, so -1 wraps round to 2^32 - 1 = 4294967295.
  o.seed = -1;
  MCMC m = build_model(o);
  std::mt19937 expected(4294967295u);
  // Comparing the first output also shows that construction draws nothing from the engine.
  EXPECT(m.rng() == expected());
  o.seed = 0;
  MCMC zero = build_model(o);
  std::mt19937 expected0(0u);
  EXPECT(zero.rng() == expected0());
}

void move_transfers_fields() {
  MCMC a = base_model(true);
  MCMC b = build_model(pair_options(2.0));
  // Copied out before the move, since the contents of a cannot be relied on afterwards.
  const auto a_partition = a.partition;
  const double a_H = a.H_A_b;
  MCMC moved(std::move(a));
  EXPECT(moved.partition == a_partition && moved.H_A_b == a_H && moved.weighted_SBM);
  // std::swap goes through both move construction and move assignment, here between models of
  // different size and mode.
  std::swap(moved, b);
  EXPECT(b.partition == a_partition && b.num_nodes == 8 && moved.num_nodes == 2);
  // The checked rebuild ends the process on a mismatch, so getting past both calls is itself the
  // expectation: each model must still work with its own data after the swap.
  b.rebuild_bookkeeping(true);
  moved.rebuild_bookkeeping(true);
}

void consistent_check_changes_nothing() {
  for (bool weighted : {false, true}) {
    MCMC m = base_model(weighted);
    // The reference is built separately from the same options, and therefore shares no state that
    // the rebuild of m could alter.
    MCMC before = twin(weighted);
    m.rebuild_bookkeeping(true);
    EXPECT(same_fields(m, before));
  }
}

void member_order_is_not_compared() {
  MCMC m = base_model();
  // Turns the list {0, 4, 5} into {5, 4, 0}. The two positions are updated to match, so the state
  // is valid and merely ordered differently.
  std::swap(m.group_members[0][0], m.group_members[0][2]);
  m.member_position[m.group_members[0][0]] = 0;
  m.member_position[m.group_members[0][2]] = 2;
  m.rebuild_bookkeeping(true);
  // The rebuild accepts the other order but still writes the lists anew, in ascending node order.
  EXPECT((m.group_members[0] == std::vector<int32_t>{0, 4, 5}));
  EXPECT(member_positions_consistent(m));
}

void short_scaled_scores_are_replaced() {
  MCMC m = base_model();
  // A wrong length is repaired silently here, whereas a wrong value in a vector of the right
  // length is meant to be reported, see the scaled_scores scenario.
  m.scaled_scores.pop_back();
  m.rebuild_bookkeeping(true);
  EXPECT(m.scaled_scores.size() == 8 && m.scaled_scores[7] == m.scores[7] / 1.3);
}

void unchecked_rebuild_aligns_density_out() {
  MCMC m = base_model(false, false);
  // The model is not assortative, so the two densities must agree. Unchecked, the rebuild restores
  // this quietly; the density_out scenario makes the same kind of change with checking on.
  m.density_out = m.density_in + 0.1;
  m.rebuild_bookkeeping(false);
  EXPECT(m.density_out == m.density_in);
}

void longer_vectors_are_kept() {
  // Entries beyond the group count are neither compared nor removed.
  MCMC m = base_model();
  m.node_counts.push_back(42);
  m.group_scaled_score_sums.push_back(1.5);
  m.rebuild_bookkeeping(true);
  EXPECT(m.node_counts.size() == 4 && m.node_counts[3] == 42);
  EXPECT(m.group_scaled_score_sums.size() == 4);
}

void small_drift_is_replaced() {
  MCMC m = base_model();
  const double exact = m.H_M;
  // 5e-7 is below the tolerance of 1e-6, so nothing is reported, but the stored value is still
  // overwritten. Small errors therefore do not build up from one rebuild to the next.
  m.H_M += 5e-7;
  m.H_s_G_b_depths -= 5e-7;
  m.rebuild_bookkeeping(true);
  EXPECT(m.H_M == exact);
  EXPECT(m.H_M == m.calculate_H_M());
  EXPECT(m.H_s_G_b_depths == m.calculate_H_s_G_b_depths());
}

void check_value_tolerances() {
  // Each of these passes; the failing cases are scenarios of their own.
  kelvarn::check_value(1.0, 1.0 + 5e-7, 1e-6, true, "x");
  kelvarn::check_value(10.0, 10.0 + 2e-6, 1e-6, true, "x");      // relative: 10 * 1e-6
  kelvarn::check_value(1e6, 1e6 + 0.5, 1e-6, true, "x");
  kelvarn::check_value(-1.0, -1.0 - 9e-7, 1e-6, true, "x");
  kelvarn::check_value(1.0, 5.0, 1e-6, false, "x");              // not checking
  kelvarn::check_value(std::nan(""), 0.0, 1e-6, false, "x");
  const double inf = std::numeric_limits<double>::infinity();
  // Equal infinities must pass although their difference is NaN, so a test on the difference alone
  // would not be enough.
  kelvarn::check_value(inf, inf, 1e-6, true, "x");
  EXPECT(kelvarn::values_disagree(1.0, 1.0 + 2e-6, 1e-6));
  EXPECT(!kelvarn::values_disagree(10.0, 10.0 + 2e-6, 1e-6));
  // The tolerance grows with a positive first value only: 2e-6 is accepted at 10 but not at -10,
  // where the plain 1e-6 applies.
  EXPECT(kelvarn::values_disagree(-10.0, -10.0 + 2e-6, 1e-6));
  // NaN on either side has to count as a disagreement, although ordinary comparisons with it are
  // false.
  EXPECT(kelvarn::values_disagree(std::nan(""), 1.0, 1e-6));
  EXPECT(kelvarn::values_disagree(1.0, std::nan(""), 1e-6));
}

void odd_inside_count_and_no_nodes() {
  // An odd e_rr (only possible with an asymmetric layer) counts (e_rr - 1) / 2 edges inside.
  MCMC m = base_model();
  set_cell(m, 0, 0, 5);
  const double odd = m.calculate_H_M();
  // Both counts give 2 inner edges, (5 - 1) / 2 and 4 / 2, so the term must come out identical.
  set_cell(m, 0, 0, 4);
  EXPECT(odd == m.calculate_H_M());

  // Without nodes the direction term is 0.
  Options none = defaults();
  none.partition = {};
  none.scores = {};
  MCMC empty = build_model(none);
  // The default num_groups of 1 gives way to the empty partition, which has no groups.
  EXPECT(empty.num_groups == 0);
  EXPECT(empty.calculate_H_Adir_G_A_s_nu() == 0.0 && empty.H_Adir_G_A_s_nu == 0.0);
}

// ---------------------------------------------------------------- scenarios

using Scenario = std::function<void(const std::string&)>;

// A scenario that changes the base model by hand and then runs the checked rebuild, which is
// expected to end the process with its report.
Scenario corruption(void (*corrupt)(MCMC&), bool assortative = true) {
  // A captureless lambda converts to the function pointer taken here, so a corruption can work
  // only on the model it is handed. If the rebuild returns, the scenario counts as passed and the
  // Python test sees no report.
  return [corrupt, assortative](const std::string&) {
    MCMC m = base_model(false, assortative);
    corrupt(m);
    m.rebuild_bookkeeping(true);
  };
}

// A model built on another model's data (as the replicas of a chain are) reads the same
// copy, starts in the same state as one built from the lists, and sampling it leaves the
// other model untouched.
void shared_data_models() {
  for (bool weighted : {false, true}) {
    MCMC m = base_model(weighted);
    const Options o = [&] {
      Options x = base_options();
      x.weighted = weighted;
      return x;
    }();
    // The data pointer takes the place of the three lists, and there is no weighted argument: the
    // mode comes with the data, which the loop tests for both settings.
    MCMC shared(m.data, o.partition, o.partition_fixed, o.scores, o.scores_fixed, o.num_groups,
                o.num_groups_fixed, o.assortative, o.variation_in, false, o.variation_out, false,
                o.degree_correction, false, o.individual_depth, false, o.group_depth, false,
                o.ties_parameter, false, o.seed, o.density_in, o.density_out);
    EXPECT(shared.data == m.data);
    EXPECT(same_fields(shared, m));
    // Sampling changes the second model's own state. The rebuild and comparison that follow would
    // show any change that reached m through the shared data.
    shared.MCMC_sweep(1.0, 20, true);
    const MCMC before = twin(weighted);
    m.rebuild_bookkeeping(true);
    EXPECT(same_fields(m, before));
  }
}

const std::map<std::string, Scenario>& scenarios() {
  // Built on the first call and kept until exit, so the returned reference stays valid and main's
  // two lookups use the same table.
  static const std::map<std::string, Scenario> table = {
      // Expectations that print "ok" when they hold.
      {"layers", [](const std::string&) { layers_example(); }},
      {"ties_and_self_wins", [](const std::string&) { ties_and_self_wins(); }},
      {"half_and_zero_weights", [](const std::string&) { half_and_zero_weights(); }},
      {"edge_count_contribution", [](const std::string&) { edge_count_contribution(); }},
      {"free_parameters", [](const std::string&) { free_parameter_lists(); }},
      {"densities_and_groups", [](const std::string&) { densities_and_groups(); }},
      {"bookkeeping", [](const std::string&) { bookkeeping_after_construction(); }},
      {"engine_seed", [](const std::string&) { engine_seed(); }},
      {"shared_data", [](const std::string&) { shared_data_models(); }},
      {"move", [](const std::string&) { move_transfers_fields(); }},
      {"consistent", [](const std::string&) { consistent_check_changes_nothing(); }},
      {"member_order", [](const std::string&) { member_order_is_not_compared(); }},
      {"scaled_scores_length", [](const std::string&) { short_scaled_scores_are_replaced(); }},
      {"density_out_unchecked", [](const std::string&) { unchecked_rebuild_aligns_density_out(); }},
      {"longer_vectors", [](const std::string&) { longer_vectors_are_kept(); }},
      {"small_drift", [](const std::string&) { small_drift_is_replaced(); }},
      {"check_value_passes", [](const std::string&) { check_value_tolerances(); }},
      {"odd_inside_count_and_no_nodes", [](const std::string&) { odd_inside_count_and_no_nodes(); }},

      // One corruption each, then the checked rebuild (expected to end the process).
      {"num_groups", corruption([](MCMC& m) { m.num_groups = 5; })},
      {"node_counts", corruption([](MCMC& m) { m.node_counts[1] += 2; })},
      {"node_counts_length", corruption([](MCMC& m) { m.node_counts.pop_back(); })},
      // Node 5 moved by hand from group 0 to group 1; partition and counts untouched.
      {"member_moved", corruption([](MCMC& m) {
         auto& g0 = m.group_members[0];
         // erase needs a real position, so node 5 must be in group 0, as base_options guarantees.
         g0.erase(std::find(g0.begin(), g0.end(), 5));
         // The list sizes become 2 and 4 while node_counts still says 3 and 3, and the partition
         // still puts node 5 in group 0.
         m.group_members[1].push_back(5);
       })},
      {"member_extra", corruption([](MCMC& m) { m.group_members[1].push_back(5); })},
      {"group_members_length", corruption([](MCMC& m) { m.group_members.pop_back(); })},
      {"node_counts_norm_2", corruption([](MCMC& m) { m.node_counts_norm_2 += 1.0; })},
      {"edge_counts", corruption([](MCMC& m) { set_cell(m, 0, 2, m.edge_counts[0][2] + 1); })},
      {"edge_counts_length", corruption([](MCMC& m) { m.edge_counts.pop_back(); })},
      {"edge_counts_sum", corruption([](MCMC& m) { m.edge_counts_sum[2] -= 1; })},
      {"edge_counts_sum_length", corruption([](MCMC& m) { m.edge_counts_sum.pop_back(); })},
      {"edge_counts_dimensions", corruption([](MCMC& m) {
         // Leaves four rows for three groups. A surplus row is meant to be reported, unlike the
         // surplus entries in longer_vectors_are_kept.
         m.edge_counts.push_back(m.edge_counts[0]);
       })},
      {"density_out", corruption([](MCMC& m) { m.density_out = m.density_in + 0.25; }, false)},
      {"concentration_out", corruption([](MCMC& m) { m.concentration_out *= 1.01; })},
      {"scaled_scores", corruption([](MCMC& m) { m.scaled_scores[3] += 0.5; })},
      {"group_scaled_score_sums", corruption([](MCMC& m) { m.group_scaled_score_sums[1] += 0.5; })},
      {"group_scaled_score_sums_length", corruption([](MCMC& m) {
         m.group_scaled_score_sums.pop_back();
       })},
      {"term", [](const std::string& arg) {
         // ARG = NAME:DRIFT, e.g. H_M:2e-6, or NAME:nan.
         MCMC m = base_model(true);
         // Without a colon, find returns npos and npos + 1 wraps to 0, so name and drift both
         // become the whole argument.
         const auto colon = arg.find(':');
         const std::string name = arg.substr(0, colon);
         const std::string drift = arg.substr(colon + 1);
         // The pointers refer to members of the local m, so m must not be moved or replaced while
         // the map is in use.
         std::map<std::string, double*> fields = {
             {"H_b", &m.H_b}, {"H_M", &m.H_M}, {"H_k", &m.H_k}, {"H_A_G_k_M_b", &m.H_A_G_k_M_b},
             {"H_W", &m.H_W}, {"H_A_G_b", &m.H_A_G_b}, {"H_A_b", &m.H_A_b},
             {"H_Adir_G_A_s_nu", &m.H_Adir_G_A_s_nu}, {"H_s_G_b_depths", &m.H_s_G_b_depths}};
         // at throws for an unknown name, where operator[] would insert a null pointer that is
         // then written through.
         double* field = fields.at(name);
         *field = drift == "nan" ? std::nan("") : *field + std::stod(drift);
         m.rebuild_bookkeeping(true);
       }},
      // The terms are checked in a fixed order: H_M is reported before H_k.
      {"terms_in_order", corruption([](MCMC& m) {
         // H_k is changed first on purpose of the order test: the report must follow the order of
         // the checks, not that of the changes.
         m.H_k += 1.0;
         m.H_M += 1.0;
       })},
      {"bookkeeping_before_terms", corruption([](MCMC& m) {
         m.H_b += 1.0;
         // Both a term and a scaled score are wrong; the scaled score must be the one reported,
         // because the bookkeeping is compared before the terms.
         m.scaled_scores[6] += 1.0;
       })},
      {"empty_group", [](const std::string&) {
         // Group 1 has no member: H_k is NaN and fails the check.
         Options o = base_options();
         // Labels 0 and 2 have four nodes each and label 1 is skipped, yet the highest label still
         // makes three groups.
         o.partition = {0, 2, 2, 0, 0, 2, 2, 0};
         MCMC m = build_model(o);
         m.rebuild_bookkeeping(true);
       }},
      {"check_value_fails", [](const std::string& arg) {
         // ARG = ACTUAL:STORED
         const auto colon = arg.find(':');
         // The order matters because the tolerance scales with the first number. For instance,
         // 1:1.000002 fails, while 10:10.000002 would pass.
         kelvarn::check_value(std::stod(arg.substr(0, colon)), std::stod(arg.substr(colon + 1)),
                              1e-6, true, "x");
       }},
  };
  return table;
}

}  // namespace

int main(int argc, char** argv) {
  // Looking the name up first means that at below cannot throw. Status 2 keeps a wrong call apart
  // from missed expectations, which exit with 1.
  if (argc < 2 || !scenarios().count(argv[1])) {
    std::fprintf(stderr, "usage: model_checks SCENARIO [ARG]\n");
    return 2;
  }
  scenarios().at(argv[1])(argc > 2 ? argv[2] : "");
  // Reached only when the scenario returns; one that ends in the check's own exit never gets this
  // far.
  return checks::finish();
}
