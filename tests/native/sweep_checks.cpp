// Checks of the sweep and the node, score and parameter moves through their counters.
// Usage: sweep_checks <case>; prints one line per failure, exits with status 1 if any failed.
// Cases: counters, counter_limit, dispatch, fixed, single_node, single_site_undo, score_moves,
// score_hmc, parameters, moved_models, nan_rules, venue.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <sstream>
#include <utility>
#include <string>
#include <vector>

#include "check_support.h"
#include "model/mcmc.h"
#include "model/model_data.h"
#include "moves/score_hmc.h"
#include "model_args.h"

using checks::expect;
using kelvarn::AdjacencyList;
using kelvarn::MCMC;

namespace {

struct Options {
  bool partition_fixed = false, scores_fixed = false, num_groups_fixed = false;
  bool params_fixed = false, assortative = true, weighted = false;
  int32_t groups = 3;
};

MCMC random_model(int32_t n, int32_t seed, const Options& o) {
  std::mt19937 gen(seed);
  checks::ModelArgs args;
  AdjacencyList &wins = args.wins, &ties = args.ties;
  wins.resize(n);
  ties.resize(n);
  std::uniform_int_distribution<int32_t> node(0, n - 1);
  for (int32_t e = 0; e < 3 * n; ++e) {
    int32_t i = node(gen), j = node(gen);
    if (i == j) continue;
    if (e % 5 == 0) {
      ties[i][j] += 1;
      ties[j][i] += 1;
    } else {
      wins[i][j] += 1;
    }
  }
  args.partition.resize(n);
  for (int32_t i = 0; i < n; ++i) args.partition[i] = i % o.groups;
  args.scores.resize(n);
  std::normal_distribution<double> z(0.0, 1.0);
  for (auto& s : args.scores) s = z(gen);
  args.num_groups = o.groups;
  args.partition_fixed = o.partition_fixed;
  args.scores_fixed = o.scores_fixed;
  args.num_groups_fixed = o.num_groups_fixed;
  args.parameters_fixed = o.params_fixed;
  args.assortative = o.assortative;
  args.seed = seed;
  args.weighted = o.weighted;
  return checks::build_model(args);
}

struct Counters {
  int64_t values[22];
};

Counters counters(const MCMC& m) {
  return {{m.single_site_proposals, m.accepted_single_site_proposals, m.merge_proposals,
           m.accepted_merge_proposals, m.split_proposals, m.accepted_split_proposals,
           m.merge_split_proposals, m.accepted_merge_split_proposals, m.score_proposals,
           m.accepted_score_proposals, m.group_score_proposals, m.accepted_group_score_proposals,
           m.degree_correction_proposals, m.accepted_degree_correction_proposals,
           m.variation_in_proposals, m.accepted_variation_in_proposals,
           m.variation_out_proposals, m.accepted_variation_out_proposals,
           m.individual_depth_proposals, m.accepted_individual_depth_proposals,
           m.group_depth_proposals, m.accepted_group_depth_proposals}};
}

int64_t total_proposals(const MCMC& m) {
  return int64_t{m.single_site_proposals} + m.merge_proposals + m.split_proposals +
         m.merge_split_proposals + m.score_proposals + m.group_score_proposals +
         m.parameter_proposals;
}

void check_accepted_bounded(const MCMC& m, const std::string& where) {
  const Counters c = counters(m);
  for (int i = 0; i < 22; i += 2)
    expect(0 <= c.values[i + 1] && c.values[i + 1] <= c.values[i],
           where + ": accepted count outside [0, proposals] for pair " + std::to_string(i / 2));
  expect(m.accepted_ties_parameter_proposals <= m.ties_parameter_proposals,
         where + ": ties_parameter accepted > proposed");
}

// num_sweeps = 0 runs no move; every proposal runs exactly one move; accepted <= proposed;
// timers never decrease.
void check_counters() {
  for (bool merge_split : {true, false}) {
    MCMC m = random_model(15, 3, Options{});
    const std::string where = merge_split ? "merge/split on" : "merge/split off";
    m.MCMC_sweep(1.0, 0, merge_split);
    expect(total_proposals(m) == 0, where + ": num_sweeps = 0 proposed moves");
    double timers = 0.0;
    for (int call = 0; call < 20; ++call) {
      const int64_t before = total_proposals(m);
      const int32_t merge_before = m.merge_proposals + m.split_proposals + m.merge_split_proposals;
      const double t_single = m.time_single_site_proposals, t_param = m.time_parameter_proposals,
                   t_k = m.time_H_k, t_M = m.time_H_M, t_A = m.time_H_A_G_k_M_b;
      m.MCMC_sweep(call % 2 ? 1.0 : 0.5, 10, merge_split);
      expect(total_proposals(m) - before == 10 * m.num_nodes,
             where + ": proposals per sweep differ from N");
      if (!merge_split)
        expect(m.merge_proposals + m.split_proposals + m.merge_split_proposals == merge_before,
               where + ": group-level move ran");
      expect(m.time_single_site_proposals >= t_single && m.time_parameter_proposals >= t_param &&
                 m.time_H_k >= t_k && m.time_H_M >= t_M && m.time_H_A_G_k_M_b >= t_A,
             where + ": a timer decreased");
      check_accepted_bounded(m, where);
      timers = m.time_single_site_proposals + m.time_H_k;
    }
    expect(timers > 0.0, where + ": timers never advanced");
  }
}

// A counter that has reached the largest 32-bit value stays there: every counter only grows,
// and an accepted count never exceeds its proposal count.
void check_counter_limit() {
  MCMC m = random_model(10, 19, Options{});
  int32_t* all[] = {
      &m.single_site_proposals, &m.accepted_single_site_proposals, &m.merge_proposals,
      &m.accepted_merge_proposals, &m.split_proposals, &m.accepted_split_proposals,
      &m.merge_split_proposals, &m.accepted_merge_split_proposals, &m.score_proposals,
      &m.accepted_score_proposals, &m.group_score_proposals, &m.accepted_group_score_proposals,
      &m.parameter_proposals, &m.degree_correction_proposals,
      &m.accepted_degree_correction_proposals, &m.variation_in_proposals,
      &m.accepted_variation_in_proposals, &m.variation_out_proposals,
      &m.accepted_variation_out_proposals, &m.individual_depth_proposals,
      &m.accepted_individual_depth_proposals, &m.group_depth_proposals,
      &m.accepted_group_depth_proposals, &m.ties_parameter_proposals,
      &m.accepted_ties_parameter_proposals};
  const int32_t top = std::numeric_limits<int32_t>::max();
  for (int32_t* counter : all) *counter = top - 1;
  // At beta 0 every kind gets proposed and accepted, each more than twice.
  m.MCMC_sweep(0.0, 200, true);
  for (int call = 0; call < 300; ++call) {
    m.merge_move();
    m.split_move();
    m.merge_split_move();
  }
  for (size_t c = 0; c < std::size(all); ++c)
    expect(*all[c] == top, "counter " + std::to_string(c) + " past the largest 32-bit value: " +
                               std::to_string(*all[c]));
}

// The long-run share of each kind is its weight over the total weight.
void check_dispatch() {
  MCMC m = random_model(40, 5, Options{});
  const int32_t sweeps = 2000;
  m.MCMC_sweep(1.0, sweeps, false);
  const double total = static_cast<double>(sweeps) * m.num_nodes;
  const double P = static_cast<double>(m.free_parameters.size());
  const double N = m.num_nodes;
  const double expected_single = N / (3 * N + P);
  const double share = m.single_site_proposals / total;
  const double sd = std::sqrt(expected_single * (1 - expected_single) / total);
  std::ostringstream s;
  s << "single-site share " << share << " expected " << expected_single;
  expect(std::abs(share - expected_single) < 5 * sd, s.str());
  const double param_share = m.parameter_proposals / total;
  const double expected_param = P / (3 * N + P);
  const double sd_param = std::sqrt(expected_param * (1 - expected_param) / total);
  expect(std::abs(param_share - expected_param) < 5 * sd_param, "parameter share off");
  expect(m.move_weights.size() == 4, "merge/split off: four move kinds expected");
}

void check_fixed() {
  {
    Options o;
    o.partition_fixed = true;
    MCMC m = random_model(12, 7, o);
    const auto partition = m.partition;
    m.MCMC_sweep(1.0, 200, true);
    expect(m.partition == partition, "partition_fixed: partition changed");
    expect(m.single_site_proposals == 0 && m.merge_proposals == 0 && m.split_proposals == 0 &&
               m.merge_split_proposals == 0,
           "partition_fixed: partition moves proposed");
  }
  {
    Options o;
    o.scores_fixed = true;
    MCMC m = random_model(12, 7, o);
    // individual_depth still moves; the scores stay as given and the scaled ones follow it.
    const auto scores = m.scores;
    const double depth = m.individual_depth;
    m.MCMC_sweep(1.0, 200, true);
    expect(m.scores == scores, "scores_fixed: scores changed");
    expect(m.individual_depth != depth, "scores_fixed: individual_depth did not move");
    for (size_t i = 0; i < scores.size(); ++i)
      expect(std::abs(m.scaled_scores[i] * m.individual_depth - scores[i]) <=
                 1e-12 * std::max(1.0, std::abs(scores[i])),
             "scores_fixed: scaled scores do not follow individual_depth");
    expect(m.score_proposals == 0 && m.group_score_proposals == 0,
           "scores_fixed: score moves proposed");
  }
  {
    Options o;
    o.num_groups_fixed = true;
    MCMC m = random_model(12, 7, o);
    for (int call = 0; call < 20; ++call) {
      m.MCMC_sweep(1.0, 20, true);
      expect(m.num_groups == 3, "num_groups_fixed: number of groups changed");
    }
    expect(m.accepted_merge_proposals == 0 && m.accepted_split_proposals == 0,
           "num_groups_fixed: merge or split accepted");
  }
  {
    // Everything fixed: only the densities move (two of them when assortative).
    Options o;
    o.partition_fixed = o.scores_fixed = o.params_fixed = true;
    MCMC m = random_model(12, 7, o);
    m.MCMC_sweep(1.0, 1, true);
    expect(m.move_weights.size() == 1 && m.move_weights.at("parameter_move") == 2.0,
           "all fixed: parameter_move of weight 2 expected");
    const int32_t before = m.parameter_proposals;
    m.MCMC_sweep(1.0, 50, true);
    expect(m.parameter_proposals - before == 50 * 12, "all fixed: every proposal a parameter move");
    expect(m.variation_in_proposals + m.degree_correction_proposals + m.group_depth_proposals ==
               0,
           "all fixed: a fixed parameter was proposed");
  }
}

// One node alone in the only group: the single-site move has no target and must stop.
void check_single_node() {
  AdjacencyList wins(1), ties(1);
  MCMC m(wins, ties, {}, {0}, false, {0.3}, false, 1, false, true, 0.5, false, 0.5, false, 0.5,
         false, 1.0, false, 1.0, false, 0.5, false, 1, 0.5, 0.5, false);
  for (int i = 0; i < 1000; ++i) m.single_site_move();
  expect(m.single_site_proposals == 1000 && m.accepted_single_site_proposals == 0,
         "single node: moves counted, none accepted");
  expect(m.num_groups == 1 && m.partition[0] == 0, "single node: partition changed");
  m.MCMC_sweep(1.0, 200, true);
  expect(m.num_groups == 1, "single node: sweep changed the number of groups");
}

// A rejected single-site move restores the set partition and every term.
void check_single_site_undo() {
  MCMC m = random_model(10, 11, Options{});
  m.beta = 1e6;  // practically every proposal that raises the energy is undone
  for (int i = 0; i < 2000; ++i) {
    const double H_A_G_b = m.H_A_G_b, H_s = m.H_s_G_b_depths, H_b = m.H_b;
    const int32_t accepted = m.accepted_single_site_proposals;
    std::vector<int32_t> sizes(m.node_counts.begin(), m.node_counts.end());
    std::sort(sizes.begin(), sizes.end());
    m.single_site_move();
    if (m.accepted_single_site_proposals == accepted) {
      std::vector<int32_t> after(m.node_counts.begin(), m.node_counts.end());
      std::sort(after.begin(), after.end());
      expect(after == sizes, "rejected single-site move changed the group sizes");
      expect(std::abs(m.H_A_G_b - H_A_G_b) < 1e-9 * std::max(1.0, std::abs(H_A_G_b)) &&
                 std::abs(m.H_s_G_b_depths - H_s) < 1e-9 * std::max(1.0, std::abs(H_s)) &&
                 std::abs(m.H_b - H_b) < 1e-9 * std::max(1.0, std::abs(H_b)),
             "rejected single-site move changed a term");
    }
  }
  m.rebuild_bookkeeping(true);
}

// Score moves keep their terms equal to a recomputation, accepted or not; with beta = 0 a
// finite change of the score move is always accepted.
void check_score_moves() {
  MCMC m = random_model(12, 13, Options{});
  for (double beta : {0.0, 1.0, 5.0}) {
    m.beta = beta;
    for (int i = 0; i < 3000; ++i) {
      if (i % 2) {
        m.score_move();
      } else {
        m.group_score_move();
      }
    }
    const double H_Adir = m.calculate_H_Adir_G_A_s_nu(), H_s = m.calculate_H_s_G_b_depths();
    expect(std::abs(H_Adir - m.H_Adir_G_A_s_nu) < 1e-7 * std::max(1.0, std::abs(H_Adir)),
           "score moves: H_Adir_G_A_s_nu drifted");
    expect(std::abs(H_s - m.H_s_G_b_depths) < 1e-7 * std::max(1.0, std::abs(H_s)),
           "score moves: H_s_G_b_depths drifted");
    for (int32_t i = 0; i < m.num_nodes; ++i)
      expect(m.scores[i] == m.scaled_scores[i] * m.individual_depth,
             "score moves: score and scaled score disagree");
    // At beta 0 the target is the score prior: the score move draws from it and accepts
    // every finite change; the group-score move is decided by the (untempered) prior alone.
    if (beta == 0.0) {
      expect(m.accepted_score_proposals == m.score_proposals, "beta 0: a score move was rejected");
      expect(m.accepted_group_score_proposals < m.group_score_proposals,
             "beta 0: the group-score move ignored the score prior");
    }
    m.rebuild_bookkeeping(true);
  }
  // One group: the group-score move only counts.
  Options o;
  o.groups = 1;
  MCMC one = random_model(6, 2, o);
  const auto scores = one.scores;
  for (int i = 0; i < 100; ++i) one.group_score_move();
  expect(one.group_score_proposals == 100 && one.accepted_group_score_proposals == 0 &&
             one.scores == scores,
         "one group: group-score move did something");
}

// The potential of the joint score move: beta H_Adir_G_A_s_nu + H_s_G_b_depths at the scaled
// scores x, both recomputed from scratch.
double full_potential(MCMC& m, const std::vector<double>& x) {
  m.scaled_scores = x;
  for (int32_t i = 0; i < m.num_nodes; ++i) m.scores[i] = x[i] * m.individual_depth;
  std::fill(m.group_scaled_score_sums.begin(), m.group_scaled_score_sums.end(), 0.0);
  for (int32_t i = 0; i < m.num_nodes; ++i) m.group_scaled_score_sums[m.partition[i]] += x[i];
  return m.beta * m.calculate_H_Adir_G_A_s_nu() + m.calculate_H_s_G_b_depths();
}

// A trajectory that follows another at once starts from the gradient and energies the first
// one ended at (its end point when accepted, its start when rejected): the same bits as one
// that recomputes them, for fixed and adapting settings and after a change between
// trajectories (where the follow-up flag is not given). `make` builds two twin models.
template <class Make>
void check_following_trajectories(Make make, const std::string& label) {
  int32_t accepted_total = 0, rejected_total = 0;
  for (bool adapting : {false, true}) {
    for (double step : {0.05, 0.4, 3.0}) {
      MCMC fresh = make(), follower = make();
      for (MCMC* model : {&fresh, &follower}) {
        model->beta = 0.8;
        model->rebuild_bookkeeping(false);
        model->move_tuning.adapting = adapting;
        model->move_tuning.score_hmc.planned = 200;
        model->move_settings.score_hmc_step = step;
        model->move_settings.home_advantage_step = 0.3;
      }
      for (int k = 0; k < 60; ++k) {
        const bool follows = k % 3 != 0;
        if (!follows) {
          for (MCMC* model : {&fresh, &follower}) {
            model->score_move();
            model->home_advantage_move();
          }
        }
        fresh.score_hmc_move(false);
        follower.score_hmc_move(follows);
      }
      expect(fresh.scaled_scores == follower.scaled_scores && fresh.scores == follower.scores &&
                 fresh.group_scaled_score_sums == follower.group_scaled_score_sums &&
                 fresh.home_advantage == follower.home_advantage &&
                 fresh.H_Adir_G_A_s_nu == follower.H_Adir_G_A_s_nu &&
                 fresh.H_s_G_b_depths == follower.H_s_G_b_depths &&
                 fresh.accepted_score_hmc_proposals == follower.accepted_score_hmc_proposals,
             label + ": a following trajectory differs from a recomputed one (step " +
                 std::to_string(step) + ")");
      accepted_total += fresh.accepted_score_hmc_proposals;
      rejected_total += fresh.score_hmc_proposals - fresh.accepted_score_hmc_proposals;
    }
  }
  expect(accepted_total > 0 && rejected_total > 0,
         label + ": the follow-up check saw no acceptance or no rejection");
}

// Joint score move: its gradient against central differences of the recomputed terms, and
// its energy differences against recomputed ones; terms consistent after many trajectories,
// accepted or not (adapting or fixed); a rejected trajectory leaves every bit in place; a
// following trajectory as a recomputed one.
void check_score_hmc() {
  MCMC m = random_model(12, 13, Options{});
  m.beta = 0.7;
  m.ties_parameter = 0.4;
  m.rebuild_bookkeeping(false);
  const std::vector<double> x = m.scaled_scores;
  std::vector<double> group_sums(m.num_groups), gradient(m.num_nodes), other_gradient(m.num_nodes);
  const auto energy = kelvarn::score_potential(m.data->pairs, x, m.partition, m.node_counts, m.beta,
                                               m.individual_depth, m.group_depth, m.ties_parameter,
                                               group_sums, gradient, true);
  MCMC probe = random_model(12, 13, Options{});
  probe.beta = m.beta;
  probe.ties_parameter = m.ties_parameter;
  const double u0 = full_potential(probe, x);
  for (int32_t i = 0; i < m.num_nodes; ++i) {
    const double h = 1e-5;
    std::vector<double> up = x, down = x;
    up[i] += h;
    down[i] -= h;
    const double numeric = (full_potential(probe, up) - full_potential(probe, down)) / (2 * h);
    expect(std::abs(numeric - gradient[i]) < 1e-6 * std::max(1.0, std::abs(numeric)),
           "score_hmc: gradient of node " + std::to_string(i) + " is " + std::to_string(gradient[i]) +
               ", central difference " + std::to_string(numeric));
    // The energies differ from the terms by constants only.
    std::vector<double> shifted = x;
    shifted[i] += 0.3;
    const auto moved = kelvarn::score_potential(m.data->pairs, shifted, m.partition, m.node_counts,
                                                m.beta, m.individual_depth, m.group_depth,
                                                m.ties_parameter, group_sums, other_gradient, true);
    const double change = m.beta * (moved.direction - energy.direction) + moved.prior - energy.prior;
    expect(std::abs(change - (full_potential(probe, shifted) - u0)) < 1e-9,
           "score_hmc: energy change of node " + std::to_string(i) + " disagrees");
  }

  for (bool adapting : {true, false}) {
    for (double beta : {0.0, 1.0, 5.0}) {
      m.beta = beta;
      m.move_tuning.adapting = adapting;
      m.move_tuning.score_hmc.planned = 400;
      m.move_settings.score_hmc_steps = 6;
      const int32_t accepted = m.accepted_score_hmc_proposals;
      for (int k = 0; k < 500; ++k) m.score_hmc_move();
      expect(m.accepted_score_hmc_proposals > accepted, "score_hmc: nothing accepted");
      const double H_Adir = m.calculate_H_Adir_G_A_s_nu(), H_s = m.calculate_H_s_G_b_depths();
      expect(std::abs(H_Adir - m.H_Adir_G_A_s_nu) < 1e-9 * std::max(1.0, std::abs(H_Adir)),
             "score_hmc: H_Adir_G_A_s_nu drifted");
      expect(H_s == m.H_s_G_b_depths, "score_hmc: H_s_G_b_depths not recomputed");
      for (int32_t i = 0; i < m.num_nodes; ++i)
        expect(m.scores[i] == m.scaled_scores[i] * m.individual_depth,
               "score_hmc: score and scaled score disagree");
      m.rebuild_bookkeeping(true);
    }
  }
  expect(m.move_tuning.score_hmc.inverse_mass.size() == static_cast<size_t>(m.num_nodes),
         "score_hmc: no masses after the adaptation windows");

  // A huge step diverges: rejected, and nothing moves.
  m.move_tuning = kelvarn::MoveTuning{};
  m.move_settings.score_hmc_step = 1e3;
  const MCMC& before = m;
  const auto scaled = before.scaled_scores, scores = before.scores, sums = before.group_scaled_score_sums;
  const double H_Adir = m.H_Adir_G_A_s_nu, H_s = m.H_s_G_b_depths;
  const int32_t accepted = m.accepted_score_hmc_proposals;
  for (int k = 0; k < 20; ++k) m.score_hmc_move();
  expect(m.accepted_score_hmc_proposals == accepted, "score_hmc: diverging trajectory accepted");
  expect(m.scaled_scores == scaled && m.scores == scores && m.group_scaled_score_sums == sums &&
             m.H_Adir_G_A_s_nu == H_Adir && m.H_s_G_b_depths == H_s,
         "score_hmc: rejected trajectory left a trace");

  check_following_trajectories([] { return random_model(14, 21, Options{}); }, "score_hmc");

  // Held scores: nothing is proposed.
  Options fixed;
  fixed.scores_fixed = true;
  MCMC held = random_model(8, 3, fixed);
  held.score_hmc_move();
  expect(held.score_hmc_proposals == 0, "score_hmc: proposed with the scores held");
}

// Games with a home side: n nodes, random neutral games in `wins`/`ties` and random games at a
// home in `venue`; `all_wins`/`all_ties` hold every game as if neutral.
struct VenueData {
  AdjacencyList wins, ties, all_wins, all_ties;
  kelvarn::VenueGames venue;
};

VenueData random_venue_data(int32_t n, int32_t seed) {
  std::mt19937 gen(seed);
  VenueData v;
  for (AdjacencyList* layer : {&v.wins, &v.ties, &v.all_wins, &v.all_ties, &v.venue.home_wins,
                               &v.venue.draws, &v.venue.away_wins})
    layer->resize(n);
  std::uniform_int_distribution<int32_t> node(0, n - 1);
  for (int32_t e = 0; e < 6 * n; ++e) {
    const int32_t h = node(gen), a = node(gen);
    if (h == a) continue;
    const int kind = e % 7;  // 0-2 neutral win, tie, win; 3-6 at h: home win, draw, away win, home win
    if (kind == 1) {
      v.ties[h][a] += 1, v.ties[a][h] += 1;
      v.all_ties[h][a] += 1, v.all_ties[a][h] += 1;
    } else if (kind == 0 || kind == 2) {
      v.wins[h][a] += 1, v.all_wins[h][a] += 1;
    } else if (kind == 4) {
      v.venue.draws[h][a] += 1;
      v.all_ties[h][a] += 1, v.all_ties[a][h] += 1;
    } else if (kind == 5) {
      v.venue.away_wins[h][a] += 1, v.all_wins[a][h] += 1;
    } else {
      v.venue.home_wins[h][a] += 1, v.all_wins[h][a] += 1;
    }
  }
  return v;
}

MCMC venue_model(const std::shared_ptr<const kelvarn::ModelData>& data, int32_t n, int32_t seed) {
  std::mt19937 gen(seed);
  std::vector<int32_t> partition(n);
  for (int32_t i = 0; i < n; ++i) partition[i] = i % 3;
  std::vector<double> scores(n);
  std::normal_distribution<double> z(0.0, 1.0);
  for (auto& s : scores) s = z(gen);
  return MCMC(data, partition, false, scores, false, 3, false, true, 0.5, true, 0.5, true, 0.5, true,
              1.3, true, 0.8, true, 0.6, true, seed, -1.0, -1.0);
}

// The home advantage: at 0 the venue games are plain games; the joint score move's gradient in
// the scores and in eta against central differences; terms consistent after every move that
// touches them; a rejected home-advantage move leaves every bit in place; following
// trajectories as recomputed ones.
void check_venue() {
  const int32_t n = 14;
  const VenueData v = random_venue_data(n, 21);
  const auto with_venue = kelvarn::build_model_data(v.wins, v.ties, {}, n, false, &v.venue);
  const auto as_neutral = kelvarn::build_model_data(v.all_wins, v.all_ties, {}, n, false);
  expect(with_venue->has_venue && !as_neutral->has_venue, "venue: data not marked");
  MCMC m = venue_model(with_venue, n, 5);
  MCMC plain = venue_model(as_neutral, n, 5);
  // The terms differ by a constant of the data (games split by venue count their ln w! apart):
  // the same change of the scores changes both by the same amount.
  const double offset = m.H_Adir_G_A_s_nu - plain.H_Adir_G_A_s_nu;
  expect(m.H_A_G_b == plain.H_A_G_b && m.degrees == plain.degrees,
         "venue: the block model does not see the venue games as plain games");
  for (MCMC* model : {&m, &plain}) {
    for (int32_t i = 0; i < n; ++i) model->scores[i] += 0.3 * (i % 4) - 0.5;
  }
  expect(std::abs(m.calculate_H_Adir_G_A_s_nu() - plain.calculate_H_Adir_G_A_s_nu() - offset) < 1e-9,
         "venue: at home advantage 0 the venue games differ from plain games");
  for (MCMC* model : {&m, &plain}) {
    for (int32_t i = 0; i < n; ++i) model->scores[i] = model->scaled_scores[i] * model->individual_depth;
  }
  expect(std::abs(m.H_s_G_b_depths - plain.H_s_G_b_depths - kelvarn::home_advantage_prior(0.0)) < 1e-12,
         "venue: score prior without the home advantage's prior");

  m.home_advantage = 0.45;
  m.beta = 0.7;
  m.rebuild_bookkeeping(false);
  MCMC probe = venue_model(with_venue, n, 5);
  probe.beta = m.beta;
  auto potential_at = [&](const std::vector<double>& x, double eta) {
    probe.home_advantage = eta;
    return full_potential(probe, x);
  };
  const std::vector<double> x = m.scaled_scores;
  std::vector<double> group_sums(m.num_groups), gradient(n);
  double eta_gradient = 0.0;
  kelvarn::score_potential(m.data->pairs, x, m.partition, m.node_counts, m.beta, m.individual_depth,
                           m.group_depth, m.ties_parameter, group_sums, gradient, true,
                           m.data->venue_pairs, m.home_advantage, &eta_gradient);
  const double h = 1e-5;
  for (int32_t i = 0; i < n; ++i) {
    std::vector<double> up = x, down = x;
    up[i] += h;
    down[i] -= h;
    const double numeric = (potential_at(up, 0.45) - potential_at(down, 0.45)) / (2 * h);
    expect(std::abs(numeric - gradient[i]) < 1e-6 * std::max(1.0, std::abs(numeric)),
           "venue: gradient of node " + std::to_string(i) + " is " + std::to_string(gradient[i]) +
               ", central difference " + std::to_string(numeric));
  }
  const double numeric_eta = (potential_at(x, 0.45 + h) - potential_at(x, 0.45 - h)) / (2 * h);
  expect(std::abs(numeric_eta - eta_gradient) < 1e-6 * std::max(1.0, std::abs(numeric_eta)),
         "venue: gradient in the home advantage is " + std::to_string(eta_gradient) +
             ", central difference " + std::to_string(numeric_eta));

  m.move_settings.home_advantage_step = 0.3;
  m.move_tuning.score_hmc.planned = 200;
  for (bool adapting : {true, false}) {
    m.move_tuning.adapting = adapting;
    for (int k = 0; k < 300; ++k) {
      m.score_move();
      m.group_score_move();
      m.home_advantage_move();
      if (k % 10 == 0) m.score_hmc_move();
    }
    const double H_Adir = m.calculate_H_Adir_G_A_s_nu(), H_s = m.calculate_H_s_G_b_depths();
    expect(std::abs(H_Adir - m.H_Adir_G_A_s_nu) < 1e-9 * std::abs(H_Adir) &&
               std::abs(H_s - m.H_s_G_b_depths) < 1e-9 * std::max(1.0, std::abs(H_s)),
           "venue: stored terms drifted from their recomputation");
    m.rebuild_bookkeeping(true);
  }
  expect(m.accepted_home_advantage_proposals > 0 &&
             m.accepted_home_advantage_proposals < m.home_advantage_proposals &&
             m.home_advantage != 0.45,
         "venue: the home advantage never moved, or every proposal was accepted");

  m.move_tuning.adapting = false;
  m.beta = 1e9;
  m.move_settings.home_advantage_step = 5.0;
  const double eta = m.home_advantage, H_Adir = m.H_Adir_G_A_s_nu, H_s = m.H_s_G_b_depths;
  const int32_t accepted = m.accepted_home_advantage_proposals;
  for (int k = 0; k < 20; ++k) m.home_advantage_move();
  expect(m.accepted_home_advantage_proposals == accepted && m.home_advantage == eta &&
             m.H_Adir_G_A_s_nu == H_Adir && m.H_s_G_b_depths == H_s,
         "venue: a rejected home-advantage move left a trace");

  // Trajectories that follow each other carry the home advantage's gradient along too.
  check_following_trajectories([&] { return venue_model(with_venue, n, 9); }, "venue");

  // Without venue games the move does nothing, not even draw a number.
  MCMC none = venue_model(as_neutral, n, 5);
  const auto rng = none.rng;
  none.home_advantage_move();
  expect(none.home_advantage_proposals == 0 && none.rng == rng, "venue: moved without venue games");
}

// change_parameter: counters, acceptance at beta 0, restoration on rejection.
void check_parameters() {
  Options o;
  o.assortative = false;
  MCMC m = random_model(12, 17, o);
  const double H_A_G_b = m.H_A_G_b;
  m.change_parameter("num_groups", 3.0);
  expect(m.H_A_G_b == H_A_G_b && m.num_groups == 3 && m.parameter_proposals == 0,
         "unknown parameter name changed something");

  m.change_parameter("density_in", 0.2);  // beta 0 after construction: accepted
  expect(m.density_in == 0.2 && m.density_out == 0.2,
         "density_in change did not set both densities");

  m.beta = 1e9;
  const auto scores = m.scores;
  const double H_s = m.H_s_G_b_depths, H_Adir = m.H_Adir_G_A_s_nu, d = m.individual_depth;
  m.change_parameter("individual_depth", 50.0);
  expect(m.individual_depth_proposals == 1 && m.accepted_individual_depth_proposals == 0,
         "individual_depth change of large energy accepted");
  expect(m.individual_depth == d && m.H_s_G_b_depths == H_s && m.H_Adir_G_A_s_nu == H_Adir,
         "rejected individual_depth change left a trace");
  for (int32_t i = 0; i < m.num_nodes; ++i)
    expect(std::abs(m.scores[i] - scores[i]) <= 1e-12 * std::max(1.0, std::abs(scores[i])),
           "rejected individual_depth change moved a score");

  const double kappa = m.degree_correction_concentration, H_k = m.H_k;
  m.change_parameter("degree_correction", 1.0);  // concentration 0: H_k is NaN, which rejects
  expect(m.accepted_degree_correction_proposals == 0 && m.degree_correction == 0.5 &&
             m.degree_correction_concentration == kappa && m.H_k == H_k,
         "rejected degree_correction change left a trace");

  // Every name the parameter move can draw goes through a consistent change.
  m.beta = 1.0;
  for (const char* name : {"variation_in", "variation_out", "degree_correction", "group_depth",
                           "ties_parameter", "individual_depth", "density_in"}) {
    for (double v : {0.3, 0.6})
      m.change_parameter(name, v);
  }
  m.rebuild_bookkeeping(true);
  check_accepted_bounded(m, "parameters");
}

// An acceptance value exp(-beta * dE) that is NaN accepts a single-site move (only u >= a
// rejects) and rejects a score or group-score move (only a > u accepts). An infinite stored
// term makes every change inf - inf = NaN.
void check_nan_rules() {
  // A within-group edge where the within-group density is 0: H_M is +inf.
  AdjacencyList wins(6), ties(6);
  for (int32_t i = 0; i < 6; ++i) wins[i][(i + 1) % 6] = 1.0;
  MCMC partition_model(wins, ties, {}, {0, 0, 0, 1, 1, 1}, false, std::vector<double>(6, 0.0),
                       false, 2, false, true, 0.5, false, 0.5, false, 0.5, false, 1.0, false,
                       1.0, false, 0.5, false, 3, 0.0, 0.5, false);
  partition_model.beta = 1.0;
  expect(std::isinf(partition_model.H_A_G_b), "nan rules: H_A_G_b not infinite");
  for (int i = 0; i < 200; ++i) partition_model.single_site_move();
  expect(partition_model.accepted_single_site_proposals > 0,
         "a single-site move with a NaN acceptance value was rejected");

  // A tie where the ties parameter is 0: H_Adir_G_A_s_nu is +inf.
  for (int32_t i = 0; i < 6; ++i) ties[i][(i + 3) % 6] = 1.0;
  MCMC score_model(wins, ties, {}, {0, 0, 0, 1, 1, 1}, true, {0.1, -0.2, 0.3, 0.0, 0.5, -0.4},
                   false, 2, false, true, 0.5, false, 0.5, false, 0.5, false, 1.0, false, 1.0,
                   false, 0.0, false, 3, -1.0, -1.0, false);
  score_model.beta = 1.0;
  const auto scores = score_model.scores;
  expect(std::isinf(score_model.H_Adir_G_A_s_nu), "nan rules: H_Adir_G_A_s_nu not infinite");
  for (int i = 0; i < 200; ++i) {
    score_model.score_move();
    score_model.group_score_move();
    score_model.score_hmc_move();
  }
  expect(score_model.score_hmc_proposals == 200 && score_model.accepted_score_hmc_proposals == 0,
         "a joint score move with an infinite stored term was accepted");
  expect(score_model.score_proposals == 200 && score_model.accepted_score_proposals == 0,
         "a score move with a NaN acceptance value was accepted");
  expect(score_model.group_score_proposals == 200 &&
             score_model.accepted_group_score_proposals == 0,
         "a group-score move with a NaN acceptance value was accepted");
  // (a rejected group shift is undone by subtracting it again: equal up to rounding)
  for (int32_t i = 0; i < 6; ++i)
    expect(std::abs(score_model.scores[i] - scores[i]) < 1e-12, "rejected score moves left a trace");
  expect(std::isinf(score_model.H_Adir_G_A_s_nu), "rejected score moves changed the term");
}

// Bit-identical sampling state of two models.
bool same_state(const MCMC& a, const MCMC& b) {
  return a.partition == b.partition && a.scores == b.scores && a.H_A_b == b.H_A_b &&
         a.H_Adir_G_A_s_nu == b.H_Adir_G_A_s_nu && a.H_s_G_b_depths == b.H_s_G_b_depths &&
         a.density_in == b.density_in && a.ties_parameter == b.ties_parameter &&
         a.single_site_proposals == b.single_site_proposals;
}

// Models that trade places by move construction and move assignment (as replicas do) go on
// sampling exactly like twins that never moved: everything a move walks, including the
// contiguous copies of the layers, travels with the model.
void check_moved_models() {
  Options weighted;
  weighted.weighted = true;
  MCMC a = random_model(14, 21, Options{}), b = random_model(14, 22, weighted);
  MCMC a_twin = random_model(14, 21, Options{}), b_twin = random_model(14, 22, weighted);
  for (MCMC* m : {&a, &b, &a_twin, &b_twin}) m->MCMC_sweep(1.0, 5, true);
  std::swap(a, b);  // one move construction and two move assignments
  for (int call = 0; call < 5; ++call) {
    a.MCMC_sweep(1.0, 5, true);
    b.MCMC_sweep(1.0, 5, true);
    b_twin.MCMC_sweep(1.0, 5, true);
    a_twin.MCMC_sweep(1.0, 5, true);
  }
  expect(same_state(a, b_twin) && same_state(b, a_twin), "swapped models sample differently");

  // A model that has walked its layers takes over one that has not yet, and the reverse.
  MCMC fresh = random_model(14, 23, Options{}), fresh_twin = random_model(14, 23, Options{});
  a = std::move(fresh);
  a.MCMC_sweep(1.0, 20, true);
  fresh_twin.MCMC_sweep(1.0, 20, true);
  expect(same_state(a, fresh_twin), "a model moved over a used one samples differently");
  MCMC unused = random_model(14, 24, weighted);
  unused = std::move(a);
  unused.MCMC_sweep(1.0, 20, true);
  fresh_twin.MCMC_sweep(1.0, 20, true);
  expect(same_state(unused, fresh_twin), "a used model moved over a new one samples differently");
}


// Scores far larger than their depth (individual_depth near 0, the scores at their group's level):
// the score prior is then a small difference of very large summands, whose incremental
// updates must not let rounding pile up past the consistency check at the end of a long call
// (which would end the process). The depths are held there; scores and partition move.
void check_ill_conditioned_score_prior() {
  const int32_t n = 40, tiers = 4;
  std::mt19937 gen(5);
  checks::ModelArgs args;
  args.wins.resize(n);
  args.ties.resize(n);
  std::uniform_int_distribution<int32_t> node(0, n - 1);
  for (int32_t e = 0; e < 6 * n; ++e) {
    const int32_t i = node(gen), j = node(gen);
    if (i == j) continue;
    const int32_t ti = i * tiers / n, tj = j * tiers / n;
    if (ti == tj) continue;
    if (ti > tj) args.wins[i][j] += 1; else args.wins[j][i] += 1;
  }
  args.num_groups = tiers;
  args.partition.resize(n);
  args.scores.resize(n);
  std::normal_distribution<double> z(0.0, 1.0);
  const double depth = 1e-4;
  for (int32_t i = 0; i < n; ++i) {
    args.partition[i] = i * tiers / n;
    args.scores[i] = 2.0 * (args.partition[i] - 1.5) + depth * z(gen);
  }
  args.individual_depth = depth;
  args.group_depth = 5.0;
  args.parameters_fixed = true;
  args.seed = 5;
  MCMC m = checks::build_model(args);
  m.move_settings.score_step = 0.2;
  m.move_settings.group_score_moves_per_group = 1.0;
  // Many calls of many sweeps: the check at the end of each call ends the process on a drift.
  for (int call = 0; call < 4; ++call) m.MCMC_sweep(1.0, 2000, true);
  double magnitude = 0.0;
  for (double x : m.scaled_scores) magnitude = std::max(magnitude, std::abs(x));
  expect(magnitude > 1e3, "ill-conditioned score prior: the scaled scores did not stay large");
}

}  // namespace

int main(int argc, char** argv) {
  const std::string which = argc > 1 ? argv[1] : "all";
  const bool all = which == "all";
  if (all || which == "counters") check_counters();
  if (all || which == "counter_limit") check_counter_limit();
  if (all || which == "dispatch") check_dispatch();
  if (all || which == "fixed") check_fixed();
  if (all || which == "single_node") check_single_node();
  if (all || which == "single_site_undo") check_single_site_undo();
  if (all || which == "score_moves") check_score_moves();
  if (all || which == "score_hmc") check_score_hmc();
  if (all || which == "parameters") check_parameters();
  if (all || which == "moved_models") check_moved_models();
  if (all || which == "nan_rules") check_nan_rules();
  if (all || which == "venue") check_venue();
  if (all || which == "ill_conditioned") check_ill_conditioned_score_prior();
  return checks::finish();
}
