// Checks of the group reassignment engine: moves and their inverses, label rules, bookkeeping.
// Usage: reassignment_checks <case>, where case is "inverse", "labels", "no_allocation",
// "large_groups", "running_sums" or "in_place".
// Prints one line per failure and exits with status 1 when anything failed.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "check_support.h"
#include "model/mcmc.h"
#include "model_args.h"

using checks::expect;
using checks::fail;
using kelvarn::AdjacencyList;
using kelvarn::MCMC;
using kelvarn::RowSummary;

// Every allocation of the program is counted, so that a case can check that the engine
// allocates nothing once its tables have grown.
// (malloc and free are reached through pointers, which keeps the compiler from pairing them
// with new and delete in its mismatch warnings.)
static long allocation_count = 0;
static void* (*volatile acquire)(std::size_t) = std::malloc;
static void (*volatile release)(void*) = std::free;

void* operator new(std::size_t size) {
  ++allocation_count;
  if (void* p = acquire(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }

namespace {

struct Mode {
  std::string name;
  bool weighted = false;
  bool two_layer = false;
  bool assortative = false;
  double variation = 0.5;
  double degree_correction = 0.5;
};

struct Instance {
  AdjacencyList wins, ties, group_adj;
  std::vector<int32_t> partition;
  std::vector<double> scores;
};

// Self-loops only where an edge counts with its weight: with unit edges a self-loop would
// make a diagonal edge count odd.
Instance random_instance(std::mt19937& gen, int32_t n, int32_t groups, bool two_layer,
                         bool self_loops) {
  Instance d;
  d.wins.resize(n);
  d.ties.resize(n);
  std::uniform_int_distribution<int32_t> node(0, n - 1), weight(1, 3);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int32_t e = 0; e < 3 * n; ++e) {
    int32_t i = node(gen), j = node(gen);
    if (i == j && (!self_loops || unit(gen) < 0.7)) continue;
    if (unit(gen) < 0.2 && i != j) {
      double t = weight(gen);
      d.ties[i][j] += t;
      d.ties[j][i] += t;
    } else {
      d.wins[i][j] += weight(gen);
    }
  }
  if (two_layer) {
    d.group_adj.resize(n);
    for (int32_t e = 0; e < 2 * n; ++e) {
      int32_t i = node(gen), j = node(gen);
      double w = 0.5 + 2.0 * unit(gen);
      if (i == j) continue;
      d.group_adj[i][j] = w;
      d.group_adj[j][i] = w;
    }
  }
  std::uniform_int_distribution<int32_t> group(0, groups - 1);
  for (int32_t i = 0; i < n; ++i) d.partition.push_back(i < groups ? i : group(gen));
  std::normal_distribution<double> score(0.0, 1.0);
  for (int32_t i = 0; i < n; ++i) d.scores.push_back(score(gen));
  return d;
}

MCMC make_model(const Instance& d, const Mode& mode, int32_t seed) {
  checks::ModelArgs args;
  args.wins = d.wins;
  args.ties = d.ties;
  args.group_adj = d.group_adj;
  args.partition = d.partition;
  args.scores = d.scores;
  args.num_groups = static_cast<int32_t>(d.partition.size());
  args.assortative = mode.assortative;
  args.variation_in = args.variation_out = mode.variation;
  args.degree_correction = mode.degree_correction;
  args.individual_depth = 1.3;
  args.group_depth = 0.8;
  args.ties_parameter = 0.4;
  args.seed = seed;
  args.density_out = mode.assortative ? 0.05 : -1.0;
  args.weighted = mode.weighted;
  return checks::build_model(args);
}

struct Terms {
  double H_b, H_k, H_M, H_A_G_k_M_b, H_W, H_A_G_b, H_A_b, H_Adir, H_s, norm;
};

Terms stored_terms(const MCMC& m) {
  return {m.H_b, m.H_k, m.H_M, m.H_A_G_k_M_b, m.H_W, m.H_A_G_b, m.H_A_b,
          m.H_Adir_G_A_s_nu, m.H_s_G_b_depths, m.node_counts_norm_2};
}

Terms recomputed_terms(const MCMC& m) {
  Terms t{};
  t.H_b = m.calculate_H_b();
  t.H_k = m.calculate_H_k();
  t.H_M = m.calculate_H_M();
  t.H_A_G_k_M_b = m.calculate_H_A_G_k_M_b();
  t.H_W = m.weighted_SBM ? m.calculate_H_W() : 0.0;
  t.H_A_G_b = t.H_A_G_k_M_b + t.H_k + t.H_M + t.H_W;
  t.H_A_b = t.H_A_G_b + t.H_b;
  t.H_Adir = m.calculate_H_Adir_G_A_s_nu();
  t.H_s = m.calculate_H_s_G_b_depths();
  t.norm = 0;
  for (int32_t n : m.node_counts) t.norm += static_cast<double>(n) * n;
  return t;
}

bool close(double a, double b, double tol) {
  return std::abs(a - b) <= tol * std::max(1.0, std::max(std::abs(a), std::abs(b)));
}

void compare_terms(const Terms& a, const Terms& b, double tol, const std::string& where) {
  const char* names[] = {"H_b", "H_k", "H_M", "H_A_G_k_M_b", "H_W", "H_A_G_b",
                         "H_A_b", "H_Adir_G_A_s_nu", "H_s_G_b_depths", "node_counts_norm_2"};
  const double* x = &a.H_b;
  const double* y = &b.H_b;
  for (int i = 0; i < 10; ++i) {
    if (!close(x[i], y[i], tol)) {
      std::ostringstream s;
      s.precision(17);
      s << where << ": " << names[i] << " " << x[i] << " vs " << y[i];
      fail(s.str());
    }
  }
}

// Large groups and their row totals against the dense counts e: a group is large from
// RowSummary::kLargeRow cells on and small below kSmallRow (either between), listed once;
// a large row totals its off-diagonal cells by count and its edges with small groups by their
// size, with no other key listed.
std::string row_summary_error(const MCMC& m, const std::vector<std::vector<int32_t>>& e) {
  const int32_t B = m.num_groups;
  if (static_cast<int32_t>(m.group_large.size()) != B) return "group_large size";
  int32_t large = 0;
  for (int32_t r = 0; r < B; ++r) {
    const bool is_large = m.group_large[r] != 0;
    const int32_t cells = m.edge_counts[r].size();
    if (cells >= RowSummary::kLargeRow && !is_large) return "large group not marked";
    if (cells < RowSummary::kSmallRow && is_large) return "small group marked large";
    if (is_large != (std::count(m.large_groups.begin(), m.large_groups.end(), r) == 1))
      return "large_groups list";
    const RowSummary& summary = m.edge_counts[r].summary;
    if (!is_large) {
      if (summary.by_count.distinct() != 0 || summary.by_size.distinct() != 0)
        return "small group with totals";
      continue;
    }
    ++large;
    std::map<int32_t, int64_t> by_count, by_size;
    for (int32_t s = 0; s < B; ++s) {
      if (s == r || e[r][s] == 0) continue;
      ++by_count[e[r][s]];
      if (!m.group_large[s]) by_size[m.node_counts[s]] += e[r][s];
    }
    for (const auto& [totals, expected, name] :
         {std::tuple{&summary.by_count, &by_count, "by_count"},
          std::tuple{&summary.by_size, &by_size, "by_size"}}) {
      if (totals->distinct() != expected->size())
        return std::string(name) + " keys of group " + std::to_string(r);
      for (const auto& [key, total] : *expected)
        if ((*totals)[key] != total)
          return std::string(name) + " total of group " + std::to_string(r);
    }
  }
  if (static_cast<int32_t>(m.large_groups.size()) != large) return "large_groups length";
  return "";
}

// Recounts every bookkeeping table from the partition; returns a description of the first
// difference, or an empty string.
std::string bookkeeping_error(const MCMC& m) {
  const int32_t N = m.num_nodes;
  int32_t B = 0;
  for (int32_t g : m.partition) B = std::max(B, g + 1);
  if (B != m.num_groups) return "num_groups";
  if (static_cast<int32_t>(m.node_counts.size()) != B ||
      static_cast<int32_t>(m.group_members.size()) != B ||
      static_cast<int32_t>(m.member_position.size()) != N ||
      static_cast<int32_t>(m.edge_counts.size()) != B ||
      static_cast<int32_t>(m.edge_counts_sum.size()) != B ||
      static_cast<int32_t>(m.group_scaled_score_sums.size()) != B)
    return "table sizes";
  std::vector<int32_t> counts(B, 0);
  for (int32_t i = 0; i < N; ++i) ++counts[m.partition[i]];
  for (int32_t r = 0; r < B; ++r) {
    if (counts[r] == 0) return "empty group " + std::to_string(r);
    if (counts[r] != m.node_counts[r]) return "node_counts";
    if (static_cast<int32_t>(m.group_members[r].size()) != counts[r]) return "group_members size";
    for (size_t p = 0; p < m.group_members[r].size(); ++p) {
      int32_t v = m.group_members[r][p];
      if (m.partition[v] != r) return "member in wrong group";
      if (m.member_position[v] != static_cast<int64_t>(p)) return "member_position";
    }
  }
  const bool unit = m.weighted_SBM || m.two_layer_mode;
  std::vector<std::vector<int32_t>> e(B, std::vector<int32_t>(B, 0));
  std::vector<std::vector<double>> w(B, std::vector<double>(B, 0.0));
  for (int32_t i = 0; i < N; ++i)
    for (const auto& [j, x] : m.data->adjacency[i]) {
      e[m.partition[i]][m.partition[j]] += unit ? 1 : static_cast<int32_t>(x);
      w[m.partition[i]][m.partition[j]] += x;
    }
  for (int32_t r = 0; r < B; ++r) {
    // The sparse row keeps exactly the nonzero counts, each group once.
    int32_t nonzero = 0;
    for (int32_t s = 0; s < B; ++s) nonzero += e[r][s] != 0;
    if (m.edge_counts[r].size() != nonzero) return "edge_counts cells";
    for (const auto& cell : m.edge_counts[r].cells)
      if (cell.group < 0 || cell.group >= B || cell.count == 0) return "edge_counts cell";
    int32_t sum = 0;
    for (int32_t s = 0; s < B; ++s) {
      if (e[r][s] != m.edge_counts[r][s]) return "edge_counts";
      sum += e[r][s];
      if (m.weighted_SBM && !close(w[r][s], m.edge_counts[r].weight(s), 1e-9)) return "edge_weights";
    }
    if (sum != m.edge_counts_sum[r]) return "edge_counts_sum";
    double ssum = 0.0;
    for (int32_t v : m.group_members[r]) ssum += m.scaled_scores[v];
    if (!close(ssum, m.group_scaled_score_sums[r], 1e-9)) return "group_scaled_score_sums";
  }
  if (!m.assortative && m.density_out != m.density_in) return "density_out";
  return row_summary_error(m, e);
}

// The set partition as sorted member lists, independent of labels.
std::vector<std::vector<int32_t>> set_partition(const MCMC& m) {
  std::map<int32_t, std::vector<int32_t>> by_label;
  for (int32_t i = 0; i < m.num_nodes; ++i) by_label[m.partition[i]].push_back(i);
  std::vector<std::vector<int32_t>> out;
  for (auto& [label, members] : by_label) out.push_back(members);
  std::sort(out.begin(), out.end());
  return out;
}

// With `big` > 0 the first `big` nodes start in one group and every other node alone.
void check_inverse(const Mode& mode, int32_t seed, int32_t n = 14, int32_t groups = 4,
                   int32_t big = 0) {
  std::mt19937 gen(seed);
  Instance d = random_instance(gen, n, groups, mode.two_layer, !mode.weighted && !mode.two_layer);
  if (big > 0)
    for (int32_t i = 0; i < n; ++i) d.partition[i] = i < big ? 0 : 1 + i - big;
  MCMC m = make_model(d, mode, seed);
  const std::string where0 =
      mode.name + " seed " + std::to_string(seed) + " N " + std::to_string(n);
  if (auto err = bookkeeping_error(m); !err.empty()) fail(where0 + " after construction: " + err);

  for (int step = 0; step < 400; ++step) {
    const std::string where = where0 + " step " + std::to_string(step);
    const int32_t B = m.num_groups;
    const int32_t src = std::uniform_int_distribution<int32_t>(0, B - 1)(gen);
    std::vector<int32_t> members = m.group_members[src];
    std::shuffle(members.begin(), members.end(), gen);
    const int32_t k = std::uniform_int_distribution<int32_t>(
        1, static_cast<int32_t>(members.size()))(gen);
    std::vector<int32_t> nodes(members.begin(), members.begin() + k);
    const int32_t target = std::uniform_int_distribution<int32_t>(0, B)(gen);
    const bool whole = k == m.node_counts[src];

    const Terms before = stored_terms(m);
    const auto parts_before = set_partition(m);
    const double timers_before = m.time_H_k + m.time_H_M + m.time_H_A_G_k_M_b;

    m.flip_nodes(nodes, target);

    if (auto err = bookkeeping_error(m); !err.empty()) fail(where + " after move: " + err);
    compare_terms(stored_terms(m), recomputed_terms(m), 1e-9, where + " after move");

    if (target == src && !whole) {
      // Nothing moves: bit-for-bit unchanged, no timing.
      const Terms after = stored_terms(m);
      if (std::memcmp(&after, &before, sizeof(Terms)) != 0) fail(where + ": no-op changed terms");
      if (m.time_H_k + m.time_H_M + m.time_H_A_G_k_M_b != timers_before)
        fail(where + ": no-op advanced timers");
      continue;
    }
    // Undo: nodes still grouped with others go back to their source label; nodes that
    // now form a group on their own (after a merge) are split off into a new group.
    if (whole && target != B) {
      m.flip_nodes(nodes, m.num_groups);
    } else if (!whole) {
      m.flip_nodes(nodes, src);
    }
    if (auto err = bookkeeping_error(m); !err.empty()) fail(where + " after undo: " + err);
    const Terms back = stored_terms(m);
    compare_terms(back, before, 1e-11, where + " after undo");
    if (back.norm != before.norm) fail(where + ": node_counts_norm_2 not exactly restored");
    if (set_partition(m) != parts_before) fail(where + ": set partition not restored");

    // Keep the walk going: apply a random move and keep it.
    const int32_t B2 = m.num_groups;
    const int32_t v = std::uniform_int_distribution<int32_t>(0, m.num_nodes - 1)(gen);
    const int32_t t = std::uniform_int_distribution<int32_t>(0, B2)(gen);
    const int32_t one[1] = {v};
    m.flip_nodes(one, t);
    if (auto err = bookkeeping_error(m); !err.empty()) fail(where + " after walk: " + err);
    compare_terms(stored_terms(m), recomputed_terms(m), 1e-9, where + " after walk");
  }
  // The model's own consistency check must pass too (it ends the process otherwise).
  m.rebuild_bookkeeping(true);
}

// Label rules on a fixed small instance: 6 nodes in groups {0,1} {2,3} {4,5}.
void check_labels() {
  Mode mode{"labels"};
  Instance d;
  d.wins.assign(6, {});
  d.ties.assign(6, {});
  d.wins[0][1] = 2;
  d.wins[1][2] = 1;
  d.wins[3][4] = 3;
  d.wins[5][0] = 1;
  d.wins[2][2] = 1;  // a self-comparison: neighbors[2][2] = 2
  d.partition = {0, 0, 1, 1, 2, 2};
  d.scores = {0.1, -0.2, 0.3, 0.0, 0.5, -0.4};

  {
    MCMC m = make_model(d, mode, 1);
    const int32_t nodes[2] = {2, 3};
    m.flip_nodes(nodes, 0);  // empties group 1: the last group takes label 1
    expect(m.num_groups == 2, "merge leaves two groups");
    expect(m.partition == std::vector<int32_t>({0, 0, 0, 0, 1, 1}),
           "emptied group's label goes to the former last group");
    expect(bookkeeping_error(m).empty(), "bookkeeping after merge");
  }
  {
    MCMC m = make_model(d, mode, 1);
    const int32_t one[1] = {1};
    m.flip_nodes(one, 3);  // target B creates group 3
    expect(m.num_groups == 4 && m.partition[1] == 3 && m.node_counts[3] == 1,
           "target B creates a new group");
    expect(bookkeeping_error(m).empty(), "bookkeeping after creation");
  }
  {
    MCMC m = make_model(d, mode, 1);
    const int32_t nodes[2] = {0, 1};
    const Terms before = stored_terms(m);
    m.flip_nodes(nodes, 3);  // whole group to a new slot: nothing changes
    expect(m.partition == d.partition && m.num_groups == 3, "whole group to B keeps labels");
    compare_terms(stored_terms(m), before, 1e-12, "whole group to B");
  }
  {
    MCMC m = make_model(d, mode, 1);
    const int32_t one[1] = {0};
    m.flip_nodes(one, 3);  // node 0 alone in group 3
    m.flip_nodes(one, 3);  // own label while alone: joins the current last group, i.e. itself
    expect(m.num_groups == 4 && m.partition[0] == 3, "own label in the last group is a no-op");
    const int32_t other[1] = {2};
    m.flip_nodes(other, 4);  // node 2 alone in group 4
    m.flip_nodes(one, 3);    // node 0 alone in group 3, not last: joins group 4 (relabelled 3)
    expect(m.num_groups == 4 && m.partition[0] == 3 && m.partition[2] == 3 &&
               m.node_counts[3] == 2,
           "own label while alone merges into the last group");
    expect(bookkeeping_error(m).empty(), "bookkeeping after own-label move");
    compare_terms(stored_terms(m), recomputed_terms(m), 1e-9, "own-label move");
  }
  {
    MCMC m = make_model(d, mode, 1);
    // Node 2 carries a self-loop of multiplicity 2 and an edge to node 1 (group 0).
    const int32_t before_11 = m.edge_counts[1][1];
    const int32_t one[1] = {2};
    m.flip_nodes(one, 3);
    expect(m.edge_counts[3][3] == 2, "self-loop counts its multiplicity once");
    expect(m.edge_counts[1][1] == before_11 - 2, "self-loop leaves the old group once");
    expect(bookkeeping_error(m).empty(), "bookkeeping after self-loop move");
  }
  {
    Mode weighted{"weighted", true};
    Instance dw = d;
    dw.wins[2].erase(2);  // with unit edges a self-loop would make a diagonal count odd
    MCMC m = make_model(dw, weighted, 1);
    const int32_t one[1] = {3};
    m.flip_nodes(one, 2);
    expect(std::abs(m.edge_counts[2].weight(2) - 6.0) < 1e-12, "edge weights follow a move");
    expect(bookkeeping_error(m).empty(), "weighted bookkeeping");
    compare_terms(stored_terms(m), recomputed_terms(m), 1e-9, "weighted move");
  }
}

// Once the tables have grown to their working size, moving a node to another group or to a
// new one and back allocates nothing: the node takes its member-index entry with it, and a
// removed group's storage is kept for the next new one.
void check_no_allocation() {
  for (const Mode& mode : {Mode{"plain"}, Mode{"weighted", true}}) {
    std::mt19937 gen(5);
    Instance d = random_instance(gen, 30, 3, false, false);
    MCMC m = make_model(d, mode, 5);
    // Moves of nodes that share their group, each evaluated in place (unless it creates a
    // group) and then carried out and followed by its inverse, so that every round starts from
    // the same labelled state; target B creates a group.
    std::vector<std::pair<int32_t, int32_t>> moves;
    while (moves.size() < 200) {
      const int32_t v = std::uniform_int_distribution<int32_t>(0, m.num_nodes - 1)(gen);
      const int32_t t = std::uniform_int_distribution<int32_t>(0, m.num_groups)(gen);
      if (m.node_counts[m.partition[v]] > 1 && t != m.partition[v]) moves.emplace_back(v, t);
    }
    long allocations = 0;
    for (int round = 0; round < 2; ++round) {
      const long before = allocation_count;
      for (const auto& [v, t] : moves) {
        const int32_t one[1] = {v};
        const int32_t home = m.partition[v];
        double dE = 0.0;
        if (t != m.num_groups) m.single_site_change_in_place(v, t, dE);
        m.flip_nodes(one, t);
        m.flip_nodes(one, home);
      }
      allocations = allocation_count - before;
    }
    expect(allocations == 0, mode.name + ": 400 moves allocated " + std::to_string(allocations) +
                                 " times after warm-up");
    if (auto err = bookkeeping_error(m); !err.empty()) fail(mode.name + ": " + err);
    m.rebuild_bookkeeping(true);
  }
}

// The edge-count term's summands reach magnitudes around 1e5 on large group pairs while the
// term itself stays small, so its running sum must add and remove bit-identical summands: a
// pair evaluated in another order on the way in than on the way out (or than in the full
// evaluation) leaves rounding noise of the summands' size behind, which long sweep calls
// accumulated until the consistency check failed on a valid state. After many one-node moves
// between large groups, the running value must still agree with the full evaluation to the
// rounding of the sum itself.
void check_running_sums() {
  const int32_t n = 3000, groups = 6;
  std::mt19937 data(17);
  checks::ModelArgs args;
  args.wins.resize(n);
  args.ties.resize(n);
  std::uniform_int_distribution<int32_t> node(0, n - 1);
  for (int32_t game = 0; game < 40 * n; ++game) {
    const int32_t i = node(data), j = node(data);
    if (i != j) args.wins[i][j] += 1.0;
  }
  for (int32_t i = 0; i < n; ++i) args.partition.push_back(i % groups);
  args.scores.assign(n, 0.0);
  args.num_groups = groups;
  args.variation_in = args.variation_out = 0.3;
  MCMC m = checks::build_model(args);
  std::uniform_int_distribution<int32_t> group(0, groups - 1);
  double worst = 0.0;
  for (int32_t round = 0; round < 20; ++round) {
    for (int32_t move = 0; move < 2000; ++move) {
      const int32_t v = node(data), t = group(data);
      if (m.node_counts[m.partition[v]] > 1) m.flip_nodes(std::span<const int32_t>(&v, 1), t);
    }
    worst = std::max(worst, std::fabs(m.H_M - m.calculate_H_M()));
  }
  std::printf("running_sums: H_M %.17g, largest difference from the full evaluation %.3g\n",
              m.H_M, worst);
  expect(worst <= 1e-12 * std::max(1.0, std::fabs(m.H_M)),
         "running edge-count term drifted from its full evaluation");
  m.rebuild_bookkeeping(true);

  // Through many groups and back: two thousand nodes leave one large group one by one, each
  // into a group of its own, three times, which makes H_M a thousand times larger than it is before and
  // after, and then return. What rounding the large intermediate sums leave behind must stay
  // far below the check's tolerance for the small final value (1e-6 relative): a running sum
  // that removed and added the large part sums separately kept 8.6e-9 of them (2.1e-10 now).
  args.partition.assign(n, 0);
  for (int32_t i = 0; i < 50; ++i) args.partition[i] = 1 + i % 5;
  MCMC few = checks::build_model(args);
  std::vector<int32_t> leaving;
  for (int32_t v = 50; v < 2050; ++v) leaving.push_back(v);
  const double before = few.H_M;
  double largest = 0.0;
  for (int32_t trip = 0; trip < 3; ++trip) {
    for (int32_t v : leaving) {
      few.flip_nodes(std::span<const int32_t>(&v, 1), few.num_groups);
      largest = std::max(largest, std::fabs(few.H_M));
    }
    for (int32_t v : leaving) few.flip_nodes(std::span<const int32_t>(&v, 1), few.partition[n - 1]);
  }
  const double error = std::fabs(few.H_M - few.calculate_H_M());
  std::printf("running_sums: H_M %.6g through %.6g and back to %.6g, off by %.3g\n", before,
              largest, few.H_M, error);
  expect(few.num_groups == groups, "the singleton groups did not merge back");
  expect(error <= 1e-11 * std::fabs(few.H_M),
         "running edge-count term kept the rounding of its large intermediate values");
  few.rebuild_bookkeeping(true);
}

}  // namespace

// One group of 900 nodes scattered into groups of their own, then gathered into three groups
// in shuffled order: the group tables grow to hundreds of cells per group and
// shrink again, and must keep exactly the nonzero counts and the terms throughout.
void check_large_groups() {
  for (const Mode& mode : {Mode{"plain"}, Mode{"weighted", true}, Mode{"two_layer", false, true}}) {
    std::mt19937 gen(17);
    Instance d = random_instance(gen, 900, 1, mode.two_layer, false);
    MCMC m = make_model(d, mode, 3);
    const std::string where = "large groups, " + mode.name;
    const auto check_every = [&](int32_t step, const char* phase) {
      if (step % 100 != 0) return;
      const std::string at = where + ", " + phase + " step " + std::to_string(step);
      if (auto err = bookkeeping_error(m); !err.empty()) fail(at + ": " + err);
      compare_terms(stored_terms(m), recomputed_terms(m), 1e-8, at);
    };
    for (int32_t v = 1; v < m.num_nodes; ++v) {
      const int32_t one[1] = {v};
      m.flip_nodes(one, m.num_groups);
      check_every(v, "scatter");
    }
    expect(m.num_groups == m.num_nodes, where + ": scatter makes singletons");
    expect(bookkeeping_error(m).empty(), where + ": bookkeeping after the scatter");
    compare_terms(stored_terms(m), recomputed_terms(m), 1e-8, where + " after the scatter");
    std::vector<int32_t> order(m.num_nodes);
    for (int32_t v = 0; v < m.num_nodes; ++v) order[v] = v;
    std::shuffle(order.begin(), order.end(), gen);
    for (int32_t step = 0; step < m.num_nodes; ++step) {
      const int32_t v = order[step];
      const int32_t one[1] = {v};
      const int32_t target = m.partition[order[v % 3]];
      if (m.node_counts[m.partition[v]] > 1 || m.partition[v] != target) m.flip_nodes(one, target);
      check_every(step, "gathering");
    }
    expect(bookkeeping_error(m).empty(), where + ": bookkeeping after the gathering");
    compare_terms(stored_terms(m), recomputed_terms(m), 1e-8, where + " after the gathering");
    m.rebuild_bookkeeping(true);
  }
}

// Single-site proposals evaluated in place against the same proposals carried out: on random
// proposals between existing groups the two energy changes agree (every tenth proposal is
// kept, so the state wanders and rows grow, shrink and lose cells), the evaluation leaves the
// state and the scratch counts untouched, and it declines only where a row keeps totals.
void check_in_place_change(const Mode& mode, int32_t seed, double beta, int32_t n,
                           int32_t groups, int32_t big) {
  std::mt19937 gen(seed);
  Instance d = random_instance(gen, n, groups, mode.two_layer, !mode.weighted && !mode.two_layer);
  if (big > 0)
    for (int32_t i = 0; i < n; ++i) d.partition[i] = i < big ? 0 : 1 + i % groups;
  MCMC m = make_model(d, mode, seed);
  m.beta = beta;
  const std::string where0 = mode.name + " seed " + std::to_string(seed) + " beta " +
                             std::to_string(beta) + " N " + std::to_string(n);
  int32_t evaluated = 0;
  for (int step = 0; step < 3000; ++step) {
    const std::string where = where0 + " step " + std::to_string(step);
    const int32_t v = std::uniform_int_distribution<int32_t>(0, m.num_nodes - 1)(gen);
    const int32_t r = m.partition[v];
    const int32_t t = std::uniform_int_distribution<int32_t>(0, m.num_groups - 1)(gen);
    if (m.node_counts[r] == 1 || t == r) continue;

    const Terms before = stored_terms(m);
    const std::vector<int32_t> partition_before = m.partition;
    double in_place = std::nan("");
    const bool done = m.single_site_change_in_place(v, t, in_place);
    const Terms after = stored_terms(m);
    if (std::memcmp(&after, &before, sizeof(Terms)) != 0 || m.partition != partition_before)
      fail(where + ": the in-place evaluation changed the state");
    if (std::any_of(m.flip_group_count.begin(), m.flip_group_count.end(),
                    [](int32_t k) { return k != 0; }) ||
        std::any_of(m.flip_group_weight.begin(), m.flip_group_weight.end(),
                    [](double w) { return w != 0.0; }))
      fail(where + ": the in-place evaluation left scratch counts behind");
    if (!done && !m.group_large[r] && !m.group_large[t])
      fail(where + ": declined a move between short rows");

    const kelvarn::TermSnapshot kept = m.snapshot_terms();
    const int32_t one[1] = {v};
    m.flip_nodes(one, t);
    const double applied =
        beta * (m.H_A_G_b - kept.H_A_G_b) + (m.H_s_G_b_depths - kept.H_s_G_b_depths);
    if (done) {
      ++evaluated;
      if (!close(in_place, applied, 1e-9)) {
        std::ostringstream s;
        s.precision(17);
        s << where << ": in place " << in_place << " vs carried out " << applied;
        fail(s.str());
      }
    }
    if (step % 10 != 0) m.restore_flip(one, r, kept);

    // One node weighed against every group from one evaluation of its leaving: the same
    // change for each as evaluated alone, and the scratch counts clear afterwards.
    if (step % 50 == 0 && m.node_counts[m.partition[v]] > 1) {
      const int32_t from = m.partition[v];
      std::vector<double> alone(m.num_groups, std::nan(""));
      std::vector<char> alone_done(m.num_groups, 0);
      for (int32_t q = 0; q < m.num_groups; ++q)
        if (q != from) alone_done[q] = m.single_site_change_in_place(v, q, alone[q]);
      kelvarn::LeavingNode leaving;
      if (m.leave_in_place(v, leaving)) {
        for (int32_t q = 0; q < m.num_groups; ++q) {
          if (q == from) continue;
          double joined = std::nan("");
          const bool joined_done = m.join_in_place(leaving, q, joined);
          if (joined_done != static_cast<bool>(alone_done[q]) ||
              (joined_done && joined != alone[q]))
            fail(where + ": group " + std::to_string(q) + " weighed after others differs");
        }
        // As a group scan weighs them, each group's terms kept from the first pass for the
        // second: the same change up to rounding.
        m.start_scan_terms();
        for (int pass = 0; pass < 2; ++pass) {
          for (int32_t q = 0; q < m.num_groups; ++q) {
            if (q == from) continue;
            double block = std::nan(""), scanned = std::nan("");
            const bool block_done = m.join_block_in_place(leaving, q, block);
            const bool scanned_done = m.join_block_in_place(leaving, q, scanned, true);
            if (block_done != scanned_done || (block_done && !close(scanned, block, 1e-9))) {
              std::ostringstream s;
              s.precision(17);
              s << where << ": group " << q << " as scanned " << scanned << " vs " << block
                << " (pass " << pass << ")";
              fail(s.str());
            }
          }
        }
        m.release_node_edges();
      } else if (std::any_of(alone_done.begin(), alone_done.end(), [](char d) { return d; })) {
        fail(where + ": the leaving part declined a node evaluated alone");
      }
      if (std::any_of(m.flip_group_count.begin(), m.flip_group_count.end(),
                      [](int32_t k) { return k != 0; }))
        fail(where + ": weighing all groups left scratch counts behind");
    }
  }
  expect(evaluated > 0, where0 + ": no proposal evaluated in place");
  if (auto err = bookkeeping_error(m); !err.empty()) fail(where0 + ": " + err);
  m.rebuild_bookkeeping(true);
}

// Whole sweeps with the single-site move evaluating in place and carrying out every proposal:
// from one seed, the same partitions and scores after every sweep, and the same terms up to
// the order of their sums.
// With scans, each node with few games is also weighed against every group.
void check_in_place_sweeps(const Mode& mode, int32_t seed, double beta, bool scans = false) {
  std::mt19937 gen(seed);
  Instance d = random_instance(gen, 80, 6, mode.two_layer, !mode.weighted && !mode.two_layer);
  MCMC in_place = make_model(d, mode, seed);
  MCMC carried_out = make_model(d, mode, seed);
  carried_out.move_settings.evaluate_single_site_in_place = false;
  if (scans) in_place.move_settings.scan_max_games = carried_out.move_settings.scan_max_games = 1000;
  const std::string where0 = mode.name + " seed " + std::to_string(seed) + " beta " +
                             std::to_string(beta) + (scans ? " with scans" : "");
  for (int sweep = 0; sweep < 40; ++sweep) {
    in_place.MCMC_sweep(beta, 1, true);
    carried_out.MCMC_sweep(beta, 1, true);
    const std::string where = where0 + " sweep " + std::to_string(sweep);
    if (in_place.partition != carried_out.partition || in_place.scores != carried_out.scores ||
        in_place.accepted_single_site_proposals != carried_out.accepted_single_site_proposals) {
      fail(where + ": the two ways of evaluating single-site moves went apart");
      return;
    }
    // A move carried out and undone leaves the rows' cells in another order, so later sums
    // over the cells may round differently.
    compare_terms(stored_terms(in_place), stored_terms(carried_out), 1e-9, where);
  }
  expect(in_place.accepted_single_site_proposals > 0, where0 + ": no single-site move accepted");
  if (scans)
    expect(in_place.accepted_group_scan_proposals > 0, where0 + ": no group scan accepted");
}

// Group scans where a node's games span gaps wider than the scan's comparison sums take (two
// camps of scores some 260 apart): each candidate's comparison terms then come from carrying
// the score there and back. A scan that leaves the node in its group leaves every score as it
// was; one that moves it changes its score alone; the terms stay those of the state.
void check_wide_gap_scans(const Mode& mode) {
  std::mt19937 gen(5);
  Instance d = random_instance(gen, 40, 4, mode.two_layer, !mode.weighted && !mode.two_layer);
  for (size_t i = 0; i < d.scores.size(); ++i) d.scores[i] += i % 2 == 0 ? 130.0 : -130.0;
  MCMC m = make_model(d, mode, 5);
  m.move_settings.scan_max_games = 1000;
  const std::string where0 = mode.name + " wide gaps";
  int32_t moved = 0;
  for (int pass = 0; pass < 5; ++pass) {
    for (int32_t v = 0; v < m.num_nodes; ++v) {
      const std::string where = where0 + " pass " + std::to_string(pass) + " node " + std::to_string(v);
      const std::vector<double> scores = m.scores;
      const int32_t group = m.partition[v];
      m.group_scan_move(v);
      for (int32_t u = 0; u < m.num_nodes; ++u)
        if ((u != v || m.partition[v] == group) && m.scores[u] != scores[u])
          fail(where + ": the scan changed the score of node " + std::to_string(u));
      moved += m.partition[v] != group;
      compare_terms(stored_terms(m), recomputed_terms(m), 1e-9, where);
      if (auto err = bookkeeping_error(m); !err.empty()) fail(where + ": " + err);
    }
  }
  expect(moved > 0, where0 + ": no scan moved a node");
}

int main(int argc, char** argv) {
  const std::string which = argc > 1 ? argv[1] : "all";
  // Every mode of the block model: weights, two layers, assortative, degrees without spread.
  const Mode modes[] = {
      {"plain"},
      {"weighted", true},
      {"two_layer", false, true},
      {"weighted_two_layer", true, true},
      {"assortative", false, false, true},
      {"poisson_multinomial", false, false, false, 0.0, 0.0},
      {"assortative_weighted", true, false, true, 0.3, 0.9},
  };
  if (which == "inverse" || which == "all") {
    for (const auto& mode : modes)
      for (int32_t seed = 1; seed <= 3; ++seed) check_inverse(mode, seed);
    // A group of 400 nodes with edges to some 300 groups of one node: moves of many members at
    // once and merges take rows across the lengths at which they start and stop keeping
    // totals, both ways.
    for (const Mode& mode :
         {Mode{"plain"}, Mode{"weighted", true}, Mode{"assortative", false, false, true}})
      check_inverse(mode, 4, 700, 1, 400);
  }
  if (which == "in_place" || which == "all") {
    for (const auto& mode : modes) {
      for (double beta : {0.3, 1.0, 4.0}) {
        check_in_place_change(mode, 1, beta, 40, 5, 0);
        check_in_place_sweeps(mode, 2, beta);
        check_in_place_sweeps(mode, 2, beta, true);
      }
      // Fewer edges per pair of groups: cells come and go.
      check_in_place_change(mode, 3, 1.0, 120, 30, 0);
    }
    // A group of 400 nodes with edges to some 300 others: its row keeps totals, and moves
    // into or out of it are carried out to be evaluated.
    for (const Mode& mode : {Mode{"plain"}, Mode{"weighted", true}})
      check_in_place_change(mode, 4, 1.0, 700, 300, 400);
    for (const auto& mode : modes) check_wide_gap_scans(mode);
  }
  if (which == "labels" || which == "all") check_labels();
  if (which == "no_allocation" || which == "all") check_no_allocation();
  if (which == "large_groups" || which == "all") check_large_groups();
  if (which == "running_sums" || which == "all") check_running_sums();
  return checks::finish();
}
