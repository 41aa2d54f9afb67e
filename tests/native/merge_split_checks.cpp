// Direct checks of the split machinery and of the merge, split and merge-split moves.
//
// Usage: merge_split_checks <case> [args]. Prints "FAIL: ..." lines and exits 1 on a failed
// check; a drift between stored and recomputed terms ends the process through the model's
// own consistency check (exit status 1 with its message). Prints "ok" on success.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "check_support.h"
#include "model/mcmc.h"
#include "model/random_draws.h"
#include "model_args.h"

using checks::expect;
using kelvarn::AdjacencyList;
using kelvarn::MCMC;

namespace {

struct ModelOptions {
  int n = 12;
  std::vector<int32_t> partition;  // empty: node i in group i % groups
  int groups = 3;
  bool weighted = false;
  bool two_layer = false;
  bool assortative = true;
  bool num_groups_fixed = false;
  bool partition_fixed = false;
  double edge_probability = 0.4;
  uint32_t data_seed = 7;
  int32_t seed = 1;
  double beta = 1.0;
  double score_spread = 1.0;  // scores are drawn uniformly from [-spread, spread]
};

// Random comparison data: symmetric ties, whole-number wins, no self-comparisons; the
// second layer, when asked for, is a random symmetric graph with fractional weights.
MCMC make_model(const ModelOptions& o) {
  std::mt19937 data(o.data_seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const auto n = static_cast<std::size_t>(o.n);
  checks::ModelArgs args;
  AdjacencyList &wins = args.wins, &ties = args.ties, &group_adj = args.group_adj;
  wins.resize(n);
  ties.resize(n);
  for (int i = 0; i < o.n; ++i) {
    for (int j = i + 1; j < o.n; ++j) {
      if (unit(data) >= o.edge_probability) continue;
      const double wij = std::floor(unit(data) * 3.0);
      const double wji = std::floor(unit(data) * 3.0);
      if (wij > 0) wins[i][j] = wij;
      if (wji > 0) wins[j][i] = wji;
      if (unit(data) < 0.3) ties[i][j] = ties[j][i] = 1.0;
    }
  }
  if (o.two_layer) {
    group_adj.resize(n);
    for (int i = 0; i < o.n; ++i) {
      for (int j = i + 1; j < o.n; ++j) {
        if (unit(data) < o.edge_probability) group_adj[i][j] = group_adj[j][i] = 0.5 + unit(data);
      }
    }
  }
  args.partition = o.partition;
  if (args.partition.empty()) {
    for (int i = 0; i < o.n; ++i) args.partition.push_back(i % o.groups);
  }
  args.scores.resize(n);
  for (auto& s : args.scores) s = o.score_spread * (2.0 * unit(data) - 1.0);
  args.num_groups = *std::max_element(args.partition.begin(), args.partition.end()) + 1;
  args.partition_fixed = o.partition_fixed;
  args.num_groups_fixed = o.num_groups_fixed;
  args.assortative = o.assortative;
  args.ties_parameter = 1.0;
  args.seed = o.seed;
  args.weighted = o.weighted;
  MCMC m = checks::build_model(args);
  m.beta = o.beta;
  return m;
}

// Relabels groups by order of first appearance: equal results mean equal set partitions.
std::vector<int32_t> canonical(const std::vector<int32_t>& p) {
  std::map<int32_t, int32_t> label;
  std::vector<int32_t> out;
  out.reserve(p.size());
  for (int32_t g : p) {
    auto it = label.find(g);
    if (it == label.end()) it = label.emplace(g, static_cast<int32_t>(label.size())).first;
    out.push_back(it->second);
  }
  return out;
}

// Negative log of the tempered target: beta tempers the block model's likelihood only; the
// partition and score priors are not tempered.
double move_energy(const MCMC& m) { return m.beta * m.H_A_G_b + m.H_s_G_b_depths + m.H_b; }

struct Snapshot {
  std::vector<int32_t> partition;
  std::vector<std::vector<int32_t>> members;
  std::vector<double> terms;
  std::mt19937 rng;
  int32_t counters[6];

  explicit Snapshot(const MCMC& m)
      : partition(m.partition), members(m.group_members),
        terms{m.H_b, m.H_M, m.H_k, m.H_A_G_k_M_b, m.H_W, m.H_A_G_b, m.H_A_b, m.H_s_G_b_depths},
        rng(m.rng),
        counters{m.merge_proposals, m.accepted_merge_proposals, m.split_proposals,
                 m.accepted_split_proposals, m.merge_split_proposals,
                 m.accepted_merge_split_proposals} {}

  // Same partition, member lists and bit-identical terms.
  bool same_state(const MCMC& m) const {
    Snapshot now(m);
    return partition == now.partition && members == now.members && terms == now.terms;
  }
};

// Every group of `fine` lies inside one group of `coarse`.
bool refines(const std::vector<int32_t>& fine, const std::vector<int32_t>& coarse) {
  std::map<int32_t, int32_t> inside;
  for (std::size_t i = 0; i < fine.size(); ++i) {
    auto [it, fresh] = inside.emplace(fine[i], coarse[i]);
    if (!fresh && it->second != coarse[i]) return false;
  }
  return true;
}

int32_t group_count(const std::vector<int32_t>& p) {
  return p.empty() ? 0 : *std::max_element(p.begin(), p.end()) + 1;
}

// ---------------------------------------------------------------------------------------

// Moves that may not run only count their proposal and touch nothing else, not even the
// engine.
void check_guards() {
  auto only_counts = [](MCMC& m, void (MCMC::*move)(), int counter, const char* what) {
    const Snapshot before(m);
    (m.*move)();
    const Snapshot after(m);
    expect(before.same_state(m), std::string(what) + ": state changed");
    expect(before.rng == after.rng, std::string(what) + ": random engine advanced");
    for (int c = 0; c < 6; ++c) {
      const int32_t want = before.counters[c] + (c == counter ? 1 : 0);
      expect(after.counters[c] == want, std::string(what) + ": counter " + std::to_string(c));
    }
  };

  ModelOptions fixed;
  fixed.num_groups_fixed = true;
  MCMC a = make_model(fixed);
  only_counts(a, &MCMC::merge_move, 0, "merge with fixed group count");
  only_counts(a, &MCMC::split_move, 2, "split with fixed group count");

  ModelOptions frozen;
  frozen.partition_fixed = true;
  MCMC b = make_model(frozen);
  only_counts(b, &MCMC::merge_move, 0, "merge with fixed partition");
  only_counts(b, &MCMC::split_move, 2, "split with fixed partition");
  only_counts(b, &MCMC::merge_split_move, 4, "merge-split with fixed partition");

  ModelOptions single;
  single.groups = 1;
  MCMC c = make_model(single);
  only_counts(c, &MCMC::merge_move, 0, "merge of one group");
  only_counts(c, &MCMC::merge_split_move, 4, "merge-split of one group");

  // A split that draws a one-node group stops after drawing it.
  for (int n : {1, 3}) {
    ModelOptions singletons;
    singletons.n = n;
    singletons.groups = n;
    MCMC d = make_model(singletons);
    for (int call = 0; call < 5; ++call) {
      const Snapshot before(d);
      d.split_move();
      expect(before.same_state(d), "split of a one-node group changed the state");
      expect(d.split_proposals == call + 1 && d.accepted_split_proposals == 0,
             "split of a one-node group: counters");
    }
  }

  // With a fixed group count the merge-split still runs and keeps the count.
  for (int call = 0; call < 40; ++call) {
    a.merge_split_move();
    expect(a.num_groups == 3, "merge-split changed a fixed group count");
    a.rebuild_bookkeeping(true);
  }
  expect(a.merge_split_proposals == 40, "merge-split proposals with fixed group count");
}

void check_log_pair_choice() {
  MCMC m = make_model(ModelOptions{});
  const double inf = std::numeric_limits<double>::infinity();
  expect(m.log_pair_choice(2) == 0.0, "log_pair_choice(2)");
  expect(std::fabs(m.log_pair_choice(5) - std::log(0.1)) < 1e-12, "log_pair_choice(5)");
  expect(m.log_pair_choice(1) == -inf && m.log_pair_choice(0) == -inf, "log_pair_choice below 2");
}

// set_split: no move towards the current assignment, exact realisation of any split that
// leaves both groups non-empty, and the swapped two-singleton case left alone.
void check_set_split() {
  ModelOptions o;
  o.n = 10;
  o.groups = 2;
  MCMC m = make_model(o);
  std::vector<int32_t> nodes(10);
  for (int i = 0; i < 10; ++i) nodes[i] = i;

  std::vector<bool> current(10);
  for (int i = 0; i < 10; ++i) current[i] = m.partition[i] == 1;
  const Snapshot before(m);
  m.set_split(nodes, 0, 1, current);
  expect(before.same_state(m), "set_split towards the current assignment changed the state");

  std::mt19937 pick(3);
  for (int trial = 0; trial < 50; ++trial) {
    std::vector<bool> flags(10);
    int ones = 0;
    for (int i = 0; i < 10; ++i) {
      flags[i] = (pick() & 1u) != 0;
      ones += flags[i] ? 1 : 0;
    }
    if (ones == 0 || ones == 10) continue;
    m.set_split(nodes, 0, 1, flags);
    bool exact = m.num_groups == 2;
    for (int i = 0; i < 10; ++i) exact = exact && m.partition[i] == (flags[i] ? 1 : 0);
    expect(exact, "set_split did not realise the flags, trial " + std::to_string(trial));
    m.rebuild_bookkeeping(true);
  }

  // Nodes sitting alone in swapped groups cannot move; the set partition is the same.
  ModelOptions pair;
  pair.n = 2;
  pair.groups = 2;
  pair.edge_probability = 1.0;
  MCMC p = make_model(pair);
  const Snapshot two(p);
  const std::vector<int32_t> both{0, 1};
  p.set_split(both, 0, 1, std::vector<bool>{true, false});
  expect(two.same_state(p), "set_split moved a node out of a one-node group");
}

// Scored restricted passes: the forced probability of what an unforced pass did equals the
// probability the unforced pass reported; over all splits the probabilities add up to one
// per labelling (two in split_log_probability, which counts both labellings); a split
// that empties a group has probability zero.
void check_gibbs_probabilities(double beta) {
  ModelOptions o;
  o.n = 9;
  o.groups = 3;
  o.beta = beta;
  o.edge_probability = 0.6;
  MCMC m = make_model(o);
  // Groups 0 and 1 together: nodes 0, 1, 3, 4, 6, 7.
  const std::vector<int32_t> nodes{0, 1, 3, 4, 6, 7};
  const std::size_t n = nodes.size();
  std::vector<bool> start(n);
  for (std::size_t i = 0; i < n; ++i) start[i] = m.partition[nodes[i]] == 1;

  for (int trial = 0; trial < 20; ++trial) {
    m.set_split(nodes, 0, 1, start);
    std::vector<bool> out(n);
    const double unforced = m.restricted_gibbs_pass(nodes, 0, 1, true, nullptr, &out);
    const std::vector<int32_t> after = m.partition;
    bool out_matches = m.num_groups == 3;
    for (std::size_t i = 0; i < n; ++i) out_matches = out_matches && out[i] == (m.partition[nodes[i]] == 1);
    expect(out_matches, "pass output flags differ from the state it left");

    m.set_split(nodes, 0, 1, start);
    const Snapshot engine(m);
    const double forced = m.restricted_gibbs_pass(nodes, 0, 1, true, &out, nullptr);
    expect(Snapshot(m).rng == engine.rng, "forced pass drew random numbers");
    expect(std::fabs(forced - unforced) <= 1e-9 * (1.0 + std::fabs(unforced)),
           "forced pass probability " + std::to_string(forced) + " vs unforced " +
               std::to_string(unforced));
    expect(m.partition == after, "forced pass ended elsewhere than the unforced pass");
  }

  double total = 0.0;
  for (uint32_t bits = 0; bits < (1u << n); ++bits) {
    std::vector<bool> target(n);
    for (std::size_t i = 0; i < n; ++i) target[i] = (bits >> i) & 1u;
    const double lp = m.split_log_probability(nodes, 0, 1, start, target);
    if (bits == 0 || bits == (1u << n) - 1) {
      expect(lp == -std::numeric_limits<double>::infinity(), "a split emptying a group is possible");
    }
    total += std::exp(lp);
    expect(m.num_groups == 3, "split_log_probability changed the group count");
  }
  expect(std::fabs(total - 2.0) < 1e-9, "split probabilities add up to " + std::to_string(total));
  m.rebuild_bookkeeping(true);
}

// Two one-node groups: the merge launches a split of the two-node set; every strategy
// leaves one node in each group, random_split moving exactly one node, and the reverse
// split has probability one. Also: splitting any two-node group proposes two singletons.
void check_two_nodes() {
  int strategy_seen[3] = {0, 0, 0};
  for (int32_t seed = 0; seed < 60; ++seed) {
    ModelOptions o;
    o.n = 2;
    o.groups = 2;
    o.edge_probability = 1.0;
    o.seed = seed;
    MCMC m = make_model(o);
    const std::vector<int32_t> both{0, 1};
    const int32_t one = 1;
    m.flip_nodes(std::span<const int32_t>(&one, 1), 0);
    expect(m.num_groups == 1, "two-node merge");

    std::mt19937 peek = m.rng;
    const int32_t strategy = kelvarn::uniform_int(peek, 0, 2);
    ++strategy_seen[strategy];
    const int32_t created = m.launch_split(both);
    expect(m.num_groups == 2 && created == 1, "launch of a two-node set: groups");
    expect(m.partition[0] != m.partition[1], "launch of a two-node set: one node per group");

    const int32_t g = 1 - created;
    std::vector<bool> launch{m.partition[0] != g, m.partition[1] != g};
    std::vector<bool> final_flags(2);
    m.restricted_gibbs_pass(both, g, created, false, nullptr, &final_flags);
    expect(final_flags == launch, "a pass moved a node out of a one-node group");
    for (const auto& target : {std::vector<bool>{false, true}, std::vector<bool>{true, false}}) {
      const double h = m.split_log_probability(both, g, created, launch, target);
      expect(h == 0.0, "two-node reverse split log probability " + std::to_string(h));
    }
    m.set_split(both, g, created, final_flags);
    expect(m.num_groups == 2 && m.partition[0] != m.partition[1], "two-node split state");
    m.rebuild_bookkeeping(true);

    // The merge move itself on two singletons.
    MCMC fresh = make_model(o);
    fresh.merge_move();
    fresh.rebuild_bookkeeping(true);
    if (fresh.accepted_merge_proposals == 1) {
      expect(fresh.num_groups == 1, "accepted merge of two singletons");
    } else {
      expect(fresh.num_groups == 2 && fresh.partition[0] != fresh.partition[1],
             "rejected merge of two singletons not restored");
    }
  }
  for (int s = 0; s < 3; ++s) expect(strategy_seen[s] > 0, "strategy never drawn: " + std::to_string(s));

  // Random split with a known strategy: exactly one of the two nodes changes group.
  int random_splits = 0;
  for (int32_t seed = 0; seed < 40; ++seed) {
    ModelOptions o;
    o.n = 5;
    o.partition = {0, 0, 1, 1, 1};
    o.seed = seed;
    MCMC m = make_model(o);
    std::mt19937 peek = m.rng;
    if (kelvarn::uniform_int(peek, 0, 2) != 0) continue;
    ++random_splits;
    const std::vector<int32_t> before = m.partition;
    const int32_t created = m.launch_split(std::vector<int32_t>{0, 1});
    int changed = 0;
    for (int i = 0; i < 5; ++i) changed += m.partition[i] != before[i];
    expect(changed == 1 && created == 2, "random_split on two nodes moved " + std::to_string(changed));
    m.rebuild_bookkeeping(true);
  }
  expect(random_splits > 0, "random_split never drawn");

  // Splitting a group of two nodes: an accepted split leaves two singletons.
  for (int32_t seed = 0; seed < 40; ++seed) {
    ModelOptions o;
    o.n = 6;
    o.partition = {0, 0, 1, 1, 2, 2};
    o.seed = seed;
    o.beta = 0.0;
    MCMC m = make_model(o);
    const std::vector<int32_t> before = canonical(m.partition);
    m.split_move();
    m.rebuild_bookkeeping(true);
    if (m.accepted_split_proposals == 1) {
      expect(m.num_groups == 4 && refines(m.partition, before), "accepted split of a pair");
      std::vector<int32_t> sizes(4, 0);
      for (int32_t g : m.partition) ++sizes[g];
      expect(std::count(sizes.begin(), sizes.end(), 1) == 2, "split of a pair: two singletons");
    } else {
      expect(canonical(m.partition) == before, "rejected split of a pair not restored");
    }
  }
}

// Launch splits on larger sets: the result is a fresh label, both parts non-empty, every
// listed node in one of the two parts and the rest of the partition untouched.
void check_launch() {
  for (int32_t seed = 0; seed < 30; ++seed) {
    ModelOptions o;
    o.n = 14;
    o.groups = 2;
    o.seed = seed;
    o.beta = seed % 3 == 0 ? 0.0 : 1.0;
    MCMC m = make_model(o);
    std::vector<int32_t> nodes = m.group_members[0];
    std::sort(nodes.begin(), nodes.end());
    const std::vector<int32_t> before = m.partition;
    const int32_t created = m.launch_split(nodes);
    expect(created == 2 && m.num_groups == 3, "launch label");
    expect(m.node_counts[0] > 0 && m.node_counts[2] > 0, "launch parts non-empty");
    for (int i = 0; i < 14; ++i) {
      if (before[i] == 0) {
        expect(m.partition[i] == 0 || m.partition[i] == 2, "launched node outside the two parts");
      } else {
        expect(m.partition[i] == before[i], "launch moved a node outside the list");
      }
    }
    m.rebuild_bookkeeping(true);
  }
}

// The draws a launch of n nodes makes: strategy, shuffle, then k (random_split) or one
// uniform per placed node, then one uniform per node in each restricted pass.
void replay_launch(std::mt19937& rng, int32_t n) {
  const int32_t strategy = kelvarn::uniform_int(rng, 0, 2);
  for (int32_t i = n - 1; i >= 1; --i) kelvarn::uniform_int(rng, 0, i);
  if (strategy == 0) {
    kelvarn::uniform_int(rng, 1, n - 1);
  } else {
    for (int32_t i = 2; i < n; ++i) kelvarn::uniform_draw(rng);
  }
  for (int32_t i = 0; i < 10 * n; ++i) kelvarn::uniform_draw(rng);
}

// Every random number comes from the model's engine in the documented order: an unforced
// pass draws one uniform per node, movable or not; a launch draws as replayed above; a
// split draws its group, the launch, one more pass and the acceptance uniform.
void check_draw_order() {
  for (int32_t seed = 0; seed < 20; ++seed) {
    ModelOptions o;
    o.n = 11;
    o.partition = {0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 3};
    o.seed = seed;
    o.beta = seed % 2 == 0 ? 1.0 : 0.2;
    MCMC m = make_model(o);

    // Groups 2 and 3 are singletons: their nodes cannot move but still draw.
    std::mt19937 expected = m.rng;
    const std::vector<int32_t> stuck{9, 10};
    m.restricted_gibbs_pass(stuck, 2, 3, false, nullptr, nullptr);
    for (int i = 0; i < 2; ++i) kelvarn::uniform_draw(expected);
    expect(m.rng == expected, "unforced pass over unmovable nodes");

    std::vector<int32_t> nodes = m.group_members[0];
    std::sort(nodes.begin(), nodes.end());
    expected = m.rng;
    m.launch_split(nodes);
    replay_launch(expected, static_cast<int32_t>(nodes.size()));
    expect(m.rng == expected, "launch_split draws, seed " + std::to_string(seed));

    MCMC fresh = make_model(o);
    expected = fresh.rng;
    const int32_t r = kelvarn::uniform_int(expected, 0, fresh.num_groups - 1);
    const auto n = static_cast<int32_t>(fresh.group_members[r].size());
    if (n >= 2) {
      replay_launch(expected, n);
      for (int32_t i = 0; i < n; ++i) kelvarn::uniform_draw(expected);
      kelvarn::uniform_draw(expected);
    }
    fresh.split_move();
    expect(fresh.rng == expected, "split_move draws, seed " + std::to_string(seed));
  }
}

// Long runs of the three moves, checked after every call: consistent bookkeeping and terms,
// counters, and the relation between the partitions before and after.
void check_long_run(const std::string& mode, double beta, int calls) {
  ModelOptions o;
  o.n = 20;
  o.groups = 4;
  o.beta = beta;
  o.weighted = mode == "weighted";
  o.two_layer = mode == "two_layer";
  o.assortative = mode != "non_assortative";
  o.num_groups_fixed = mode == "fixed_groups";
  o.seed = 11;
  MCMC m = make_model(o);
  std::mt19937 choose(5);
  for (int call = 0; call < calls; ++call) {
    const int kind = static_cast<int>(choose() % 3);
    const std::vector<int32_t> before = canonical(m.partition);
    const Snapshot counts(m);
    const int32_t b = m.num_groups;
    if (kind == 0) m.merge_move();
    if (kind == 1) m.split_move();
    if (kind == 2) m.merge_split_move();
    const Snapshot after(m);
    const bool accepted = after.counters[2 * kind + 1] != counts.counters[2 * kind + 1];
    const std::vector<int32_t> now = canonical(m.partition);
    const std::string at = mode + " call " + std::to_string(call) + " kind " + std::to_string(kind);
    expect(after.counters[2 * kind] == counts.counters[2 * kind] + 1, at + ": proposal counter");
    expect(after.counters[2 * kind + 1] <= after.counters[2 * kind], at + ": accepted > proposed");
    expect(m.num_groups == group_count(m.partition), at + ": group count");
    if (!accepted) {
      expect(now == before, at + ": rejected move did not restore the set partition");
    } else if (kind == 0) {
      expect(m.num_groups == b - 1 && refines(before, now), at + ": accepted merge");
    } else if (kind == 1) {
      expect(m.num_groups == b + 1 && refines(now, before), at + ": accepted split");
    } else {
      // Groups outside the re-cut pair are untouched: at most two groups of each side are
      // not groups of the other.
      expect(m.num_groups == b, at + ": merge-split changed the group count");
      std::map<std::vector<int32_t>, int> groups;
      for (int32_t r = 0; r < b; ++r) {
        std::vector<int32_t> old_members;
        for (std::size_t i = 0; i < before.size(); ++i) {
          if (before[i] == r) old_members.push_back(static_cast<int32_t>(i));
        }
        ++groups[old_members];
        std::vector<int32_t> members;
        for (std::size_t i = 0; i < now.size(); ++i) {
          if (now[i] == r) members.push_back(static_cast<int32_t>(i));
        }
        --groups[members];
      }
      int differing = 0;
      for (const auto& [members, count] : groups) differing += count != 0;
      expect(differing <= 4, at + ": merge-split touched more than two groups");
    }
    if (o.num_groups_fixed) expect(m.num_groups == 4, at + ": fixed group count changed");
    m.rebuild_bookkeeping(true);
    if (checks::failures > 20) return;
  }
  std::printf("%s beta %g: merge %d/%d split %d/%d merge_split %d/%d groups %d\n", mode.c_str(),
              beta, m.accepted_merge_proposals, m.merge_proposals, m.accepted_split_proposals,
              m.split_proposals, m.accepted_merge_split_proposals, m.merge_split_proposals,
              m.num_groups);
}

// Over a four-node model the three moves together leave the posterior over set partitions,
// exp(-E)·B!, invariant (the labelled partition prior counts each set partition B! times).
// The chain's visit frequencies must match it. The merge-split move alone keeps the group
// count and must match the same posterior restricted to two groups. The single-site move
// alone must match the whole posterior too. The scores are spread over [-3, 3], so that the
// score prior weighs visibly on the partitions and a tempered prior would show.
void check_stationary(int calls, const std::string& moves, double beta) {
  const bool merge_split_only = moves == "merge_split_only";
  ModelOptions o;
  o.n = 4;
  o.partition = merge_split_only ? std::vector<int32_t>{0, 0, 1, 1} : std::vector<int32_t>{0, 0, 0, 0};
  o.edge_probability = 0.7;
  o.beta = beta;
  o.data_seed = 4;
  o.score_spread = 3.0;
  // Every set partition of four nodes, as canonical label vectors.
  std::vector<std::vector<int32_t>> all;
  for (int a = 0; a < 1; ++a)
    for (int b = 0; b <= 1; ++b)
      for (int c = 0; c <= std::max(a, b) + 1; ++c)
        for (int d = 0; d <= std::max({a, b, c}) + 1; ++d) {
          if (!merge_split_only || std::max({a, b, c, d}) == 1) all.push_back({a, b, c, d});
        }
  std::map<std::vector<int32_t>, double> target;
  double norm = 0.0;
  for (const auto& p : all) {
    ModelOptions q = o;
    q.partition = p;
    const MCMC m = make_model(q);
    const double w = std::exp(-move_energy(m) + std::lgamma(m.num_groups + 1.0));
    target[p] = w;
    norm += w;
  }
  MCMC m = make_model(o);
  std::map<std::vector<int32_t>, double> seen;
  std::mt19937 choose(9);
  for (int call = 0; call < calls; ++call) {
    if (moves == "single_site") {
      m.single_site_move();
      seen[canonical(m.partition)] += 1.0;
      continue;
    }
    const auto kind = merge_split_only ? 2 : choose() % 3;
    if (kind == 0) m.merge_move();
    if (kind == 1) m.split_move();
    if (kind == 2) m.merge_split_move();
    seen[canonical(m.partition)] += 1.0;
  }
  m.rebuild_bookkeeping(true);
  double distance = 0.0;
  for (const auto& p : all) {
    const double want = target[p] / norm;
    const double got = seen[p] / calls;
    distance += 0.5 * std::fabs(want - got);
    std::printf("%d%d%d%d target %.4f seen %.4f\n", p[0], p[1], p[2], p[3], want, got);
  }
  std::printf("total variation %.4f\n", distance);
  expect(all.size() == (merge_split_only ? 7u : 15u), "set partitions of four nodes");
  expect(distance < 0.04, "visit frequencies differ from the posterior: " + std::to_string(distance));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::printf("usage: merge_split_checks <case> [args]\n");
    return 2;
  }
  const std::string which = argv[1];
  if (which == "guards") {
    check_guards();
  } else if (which == "log_pair_choice") {
    check_log_pair_choice();
  } else if (which == "set_split") {
    check_set_split();
  } else if (which == "gibbs") {
    for (double beta : {0.0, 0.7, 2.0}) check_gibbs_probabilities(beta);
  } else if (which == "two_nodes") {
    check_two_nodes();
  } else if (which == "draw_order") {
    check_draw_order();
  } else if (which == "launch") {
    check_launch();
  } else if (which == "long_run" && argc >= 4) {
    check_long_run(argv[2], std::atof(argv[3]), argc >= 5 ? std::atoi(argv[4]) : 300);
  } else if (which == "stationary") {
    check_stationary(argc >= 3 ? std::atoi(argv[2]) : 50000, argc >= 4 ? argv[3] : "all_moves",
                     argc >= 5 ? std::atof(argv[4]) : 0.5);
  } else {
    std::printf("unknown case %s\n", which.c_str());
    return 2;
  }
  return checks::finish();
}
