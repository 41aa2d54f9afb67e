// Merge, split and merge-split moves and the split machinery they share.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <span>
#include <tuple>
#include <utility>

#include "model/mcmc.h"
#include "model/model_data.h"
#include "model/random_draws.h"
#include "moves/move_counter.h"

namespace kelvarn {

namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// Restricted Gibbs passes run after every launch split.
constexpr int32_t kGibbsPasses = 10;

// The energy the split machinery and the acceptance tests compare: beta tempers the block
// model's likelihood only; the priors on the partition and on the scores are not tempered.
double move_energy(const MCMC& m) {
  return m.beta * m.H_A_G_b + m.H_s_G_b_depths + m.H_b;
}

// Probability of the first of two states with energies e0 and e1,
// exp(-e0) / (exp(-e0) + exp(-e1)), evaluated relative to the larger exponent.
double first_state_probability(double e0, double e1) {
  const double a = -e0;
  const double b = -e1;
  const double top = std::max(a, b);
  const double x = std::exp(a - top);
  const double y = std::exp(b - top);
  return x / (x + y);
}

// ln(exp(a) + exp(b)) relative to the larger argument; -inf when both are -inf.
double log_add(double a, double b) {
  const double top = std::max(a, b);
  if (top == kNegInf) return kNegInf;
  return top + std::log(std::exp(a - top) + std::exp(b - top));
}

// In-place Fisher-Yates shuffle drawing every index from the model's engine.
void shuffle_nodes(std::vector<int32_t>& v, std::mt19937& rng) {
  for (std::size_t i = v.size(); i-- > 1;) {
    const int32_t j = uniform_int(rng, 0, static_cast<int32_t>(i));
    std::swap(v[i], v[static_cast<std::size_t>(j)]);
  }
}

// Flags marking the listed nodes whose group differs from `key`.
void flag_not_in_group(const MCMC& m, std::span<const int32_t> nodes, int32_t key,
                       std::vector<bool>& flags) {
  flags.assign(nodes.size(), false);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    flags[i] = m.partition[static_cast<std::size_t>(nodes[i])] != key;
  }
}

// Label of the first listed node that is not in group `group`, or -1 when there is none.
int32_t first_group_other_than(const MCMC& m, std::span<const int32_t> nodes, int32_t group) {
  for (int32_t v : nodes) {
    const int32_t g = m.partition[static_cast<std::size_t>(v)];
    if (g != group) return g;
  }
  return -1;
}

// Fills split_first_group with the members of r (in member-list order), split_nodes with the
// members of r and s sorted by node index, and split_entry_flags with "not in r" for each.
void take_group_pair(MCMC& m, int32_t r, int32_t s) {
  const std::vector<int32_t>& members_r = m.group_members[static_cast<std::size_t>(r)];
  const std::vector<int32_t>& members_s = m.group_members[static_cast<std::size_t>(s)];
  m.split_first_group.assign(members_r.begin(), members_r.end());
  m.split_nodes.assign(members_r.begin(), members_r.end());
  m.split_nodes.insert(m.split_nodes.end(), members_s.begin(), members_s.end());
  std::sort(m.split_nodes.begin(), m.split_nodes.end());
  flag_not_in_group(m, m.split_nodes, r, m.split_entry_flags);
}

// Draws a pair of distinct groups (r, s) and takes it (take_group_pair); false when the draw
// proposes nothing. With probability 1 - opponent_pair_share the pair is uniform; otherwise r
// is the group of a uniformly drawn node and s that of a uniformly drawn entry of its list of
// opponents, and the draw proposes nothing when the node has no opponent or the opponent is in
// its group.
bool draw_group_pair(MCMC& m, int32_t& r, int32_t& s) {
  const int32_t b = m.num_groups;
  const double share = m.move_settings.opponent_pair_share;
  if (share > 0.0 && uniform_draw(m.rng) < share) {
    const int32_t v = uniform_int(m.rng, 0, m.num_nodes - 1);
    const FlatLayer& adjacency = m.data->flat_adjacency;
    const int64_t first = adjacency.offsets[v], k = adjacency.offsets[v + 1] - first;
    if (k == 0) return false;
    r = m.partition[static_cast<std::size_t>(v)];
    s = m.partition[static_cast<std::size_t>(adjacency.entries[first + uniform_int64(m.rng, 0, k - 1)].node)];
    if (s == r) return false;
  } else {
    r = uniform_int(m.rng, 0, b - 1);
    const int32_t s_draw = uniform_int(m.rng, 0, b - 2);
    s = s_draw >= r ? s_draw + 1 : s_draw;
  }
  take_group_pair(m, r, s);
  return true;
}

// Moves every member of group `from` into group `to` (a copy of the member list is taken,
// since the engine edits that list while it walks the nodes).
void merge_group_into(MCMC& m, int32_t from, int32_t to) {
  const std::vector<int32_t>& members = m.group_members[static_cast<std::size_t>(from)];
  m.split_group_copy.assign(members.begin(), members.end());
  m.flip_nodes(m.split_group_copy, to);
}

}  // namespace

double MCMC::log_pair_choice(double x) const {
  if (!(x >= 2.0)) return kNegInf;
  return std::log(2.0) - std::log(x) - std::log(x - 1.0);
}

double MCMC::log_pair_probability(int32_t r, int32_t s) const {
  const double share = move_settings.opponent_pair_share;
  const double uniform = log_pair_choice(num_groups);
  if (!(share > 0.0)) return uniform;
  // Either order: a node of r drawing an opponent in s, or a node of s one in r.
  const FlatLayer& adjacency = data->flat_adjacency;
  double by_opponent = 0.0;
  for (const auto& [from, to] : {std::pair{r, s}, std::pair{s, r}}) {
    for (int32_t v : group_members[static_cast<std::size_t>(from)]) {
      const int64_t first = adjacency.offsets[v], last = adjacency.offsets[v + 1];
      int64_t hits = 0;
      for (int64_t e = first; e < last; ++e) hits += partition[adjacency.entries[e].node] == to;
      if (hits > 0) by_opponent += static_cast<double>(hits) / static_cast<double>(last - first);
    }
  }
  by_opponent /= num_nodes;
  return std::log((1.0 - share) * std::exp(uniform) + share * by_opponent);
}

void MCMC::set_split(std::span<const int32_t> nodes, int32_t key, int32_t other,
                     const std::vector<bool>& flags) {
  // Each node moves at most once (into its flagged group, where it then stays), so the
  // passes end; a node alone in its group waits until a later arrival lets it leave.
  bool moved = true;
  while (moved) {
    moved = false;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      const int32_t v = nodes[i];
      const int32_t g = partition[static_cast<std::size_t>(v)];
      const int32_t want = flags[i] ? other : key;
      if (g != want && node_counts[static_cast<std::size_t>(g)] > 1) {
        flip_nodes(std::span<const int32_t>(&v, 1), want);
        moved = true;
      }
    }
  }
}

double MCMC::restricted_gibbs_pass(std::span<const int32_t> nodes, int32_t key, int32_t other,
                                   bool scored, const std::vector<bool>* forced,
                                   std::vector<bool>* out) {
  double logp = 0.0;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const int32_t v = nodes[i];
    const std::span<const int32_t> one(&v, 1);
    const double e0 = move_energy(*this);
    const int32_t g = partition[static_cast<std::size_t>(v)];
    const bool movable = node_counts[static_cast<std::size_t>(g)] > 1;
    const int32_t alt = g == key ? other : key;

    // Neither flip empties a group, so both labels stay valid throughout.
    double p_stay = 1.0;
    if (movable) {
      const TermSnapshot here = snapshot_terms();
      flip_nodes(one, alt);
      const double e1 = move_energy(*this);
      restore_flip(one, g, here);
      p_stay = first_state_probability(e0, e1);
    }

    bool stay;
    if (forced != nullptr) {
      stay = g == ((*forced)[i] ? other : key);
      if (!stay && !movable) return kNegInf;
    } else {
      const double u = uniform_draw(rng);
      stay = p_stay > u;
    }

    if (scored) {
      const double p = stay ? p_stay : 1.0 - p_stay;
      if (!(p > 0.0)) return kNegInf;
      logp += std::log(p);
    }

    if (!stay) flip_nodes(one, alt);
    if (out != nullptr) (*out)[i] = partition[static_cast<std::size_t>(v)] != key;
  }
  return logp;
}

double MCMC::split_log_probability(std::span<const int32_t> nodes, int32_t key, int32_t other,
                                   const std::vector<bool>& launch_flags,
                                   const std::vector<bool>& target_flags) {
  set_split(nodes, key, other, launch_flags);
  const double b = restricted_gibbs_pass(nodes, key, other, true, &target_flags, nullptr);

  // The same split with the two labels exchanged.
  split_swapped_flags.assign(target_flags.size(), false);
  for (std::size_t i = 0; i < target_flags.size(); ++i) split_swapped_flags[i] = !target_flags[i];
  set_split(nodes, key, other, launch_flags);
  const double c = restricted_gibbs_pass(nodes, key, other, true, &split_swapped_flags, nullptr);

  return log_add(b, c);
}

int32_t MCMC::launch_split(std::span<const int32_t> nodes) {
  // The launch depends on the merged nodes and the rest of the state only (never on how the
  // nodes were split before), as the scored passes of the reverse moves require.
  const double share = move_settings.opponent_launch_share;
  const bool opponent_launch = share > 0.0 && uniform_draw(rng) < share;
  const int32_t strategy = opponent_launch ? 0 : uniform_int(rng, 0, 2);
  std::vector<int32_t>& order = split_shuffled;
  order.assign(nodes.begin(), nodes.end());
  shuffle_nodes(order, rng);
  if (opponent_launch) {
    // Grown from the first shuffled node: each next node is the one of `nodes` with the most
    // games with the nodes reached so far (ties to the earlier one in the shuffled order), and
    // the next unreached shuffled node when none has a game with them. The order reached
    // replaces the shuffled order for the cut below. A node's rank is positive while it waits.
    const FlatLayer& adjacency = data->flat_adjacency;
    split_rank.resize(static_cast<std::size_t>(num_nodes), 0);
    split_links.resize(static_cast<std::size_t>(num_nodes), 0);
    for (std::size_t i = 0; i < order.size(); ++i)
      split_rank[static_cast<std::size_t>(order[i])] = static_cast<int32_t>(i) + 1;
    split_reached.clear();
    split_frontier.clear();
    std::size_t next_start = 0;
    while (split_reached.size() < order.size()) {
      int32_t v = -1;
      while (!split_frontier.empty()) {
        std::pop_heap(split_frontier.begin(), split_frontier.end());
        const auto [links, unused, w] = split_frontier.back();
        (void)unused;
        split_frontier.pop_back();
        const auto k = static_cast<std::size_t>(w);
        if (split_rank[k] > 0 && split_links[k] == links) {  // else reached or stale
          v = w;
          break;
        }
      }
      if (v < 0) {
        while (split_rank[static_cast<std::size_t>(order[next_start])] <= 0) ++next_start;
        v = order[next_start];
      }
      split_rank[static_cast<std::size_t>(v)] = -split_rank[static_cast<std::size_t>(v)];
      split_reached.push_back(v);
      for (int64_t e = adjacency.offsets[v]; e < adjacency.offsets[v + 1]; ++e) {
        const int32_t w = adjacency.entries[e].node;
        const auto k = static_cast<std::size_t>(w);
        if (split_rank[k] <= 0) continue;
        split_frontier.emplace_back(++split_links[k], -split_rank[k], w);
        std::push_heap(split_frontier.begin(), split_frontier.end());
      }
    }
    for (int32_t v : split_reached) {
      split_rank[static_cast<std::size_t>(v)] = 0;
      split_links[static_cast<std::size_t>(v)] = 0;
    }
    order.swap(split_reached);
  }
  const auto n = static_cast<int32_t>(order.size());

  int32_t result;
  if (strategy == 0) {
    // random_split: a random number of the shuffled nodes (the first reached in an opponent
    // launch) forms the new group.
    const int32_t k = uniform_int(rng, 1, n - 1);
    result = num_groups;
    flip_nodes(std::span<const int32_t>(order.data(), static_cast<std::size_t>(k)), num_groups);
  } else {
    // sequential_split (1) and scatter_split (2): two seeds, the remaining nodes placed one
    // by one by their conditional probability given the nodes placed so far.
    const int32_t seed_a = order[0];
    const int32_t seed_b = order[1];
    if (strategy == 1) {
      flip_nodes(std::span<const int32_t>(&seed_b, 1), num_groups);
    } else {
      for (int32_t i = 1; i < n; ++i) {
        flip_nodes(std::span<const int32_t>(&order[static_cast<std::size_t>(i)], 1), num_groups);
      }
    }
    for (int32_t i = 2; i < n; ++i) {
      const std::span<const int32_t> one(&order[static_cast<std::size_t>(i)], 1);
      // Emptied singleton groups are removed and relabelled: read the seeds' groups afresh.
      flip_nodes(one, partition[static_cast<std::size_t>(seed_a)]);
      const double e_a = move_energy(*this);
      const TermSnapshot with_a = snapshot_terms();
      flip_nodes(one, partition[static_cast<std::size_t>(seed_b)]);
      const double e_b = move_energy(*this);
      const double p_a = first_state_probability(e_a, e_b);
      const double u = uniform_draw(rng);
      // Neither seed's group empties, so going back to a restores the state of e_a.
      if (p_a > u) restore_flip(one, partition[static_cast<std::size_t>(seed_a)], with_a);
    }
    result = partition[static_cast<std::size_t>(seed_b)];
  }

  int32_t other = partition[static_cast<std::size_t>(nodes[0])];
  if (other == result) other = first_group_other_than(*this, nodes, result);
  for (int32_t pass = 0; pass < kGibbsPasses; ++pass) {
    restricted_gibbs_pass(nodes, other, result, false, nullptr, nullptr);
  }
  return result;
}

void MCMC::merge_move() {
  count_event(merge_proposals);
  const int32_t b = num_groups;
  if (partition_fixed || num_groups_fixed || b <= 1) return;

  const TermSnapshot entry = snapshot_terms();
  const double kept_H_A_G_b = H_A_G_b;
  const double kept_H_s = H_s_G_b_depths;
  const double kept_H_b = H_b;

  int32_t r = 0;
  int32_t s = 0;
  if (!draw_group_pair(*this, r, s)) return;
  const double f = log_pair_probability(r, s);

  flip_nodes(split_first_group, s);

  // Probability of proposing the reverse split from the merged state.
  const int32_t g = partition[static_cast<std::size_t>(split_nodes[0])];
  const int32_t created = launch_split(split_nodes);
  flag_not_in_group(*this, split_nodes, g, split_launch_flags);
  const double h =
      split_log_probability(split_nodes, g, created, split_launch_flags, split_entry_flags);
  merge_group_into(*this, created, g);

  bool accept = false;
  if (h != kNegInf) {
    const double x = (H_s_G_b_depths - kept_H_s) + beta * (H_A_G_b - kept_H_A_G_b) +
                     (H_b - kept_H_b) + f - (h - std::log(b - 1.0)) + std::log(static_cast<double>(b));
    const double u = uniform_draw(rng);
    accept = !(u >= std::exp(-x));
  }

  if (accept) {
    count_event(accepted_merge_proposals);
  } else {
    // The first group apart again: the partition the move started from.
    restore_flip(split_first_group, num_groups, entry);
  }
}

void MCMC::split_move() {
  count_event(split_proposals);
  if (partition_fixed || num_groups_fixed) return;
  const int32_t b = num_groups;

  const TermSnapshot entry = snapshot_terms();
  const double kept_H_A_G_b = H_A_G_b;
  const double kept_H_s = H_s_G_b_depths;
  const double kept_H_b = H_b;

  const int32_t r = uniform_int(rng, 0, b - 1);
  const std::vector<int32_t>& members = group_members[static_cast<std::size_t>(r)];
  if (members.size() < 2) return;
  split_nodes.assign(members.begin(), members.end());
  std::sort(split_nodes.begin(), split_nodes.end());

  const int32_t created = launch_split(split_nodes);
  flag_not_in_group(*this, split_nodes, r, split_launch_flags);

  split_final_flags.assign(split_nodes.size(), false);
  restricted_gibbs_pass(split_nodes, r, created, false, nullptr, &split_final_flags);
  const double e =
      split_log_probability(split_nodes, r, created, split_launch_flags, split_final_flags);
  set_split(split_nodes, r, created, split_final_flags);

  bool accept = false;
  if (e != kNegInf) {
    const double x = (H_s_G_b_depths - kept_H_s) + beta * (H_A_G_b - kept_H_A_G_b) +
                     (H_b - kept_H_b) + (e - std::log(static_cast<double>(b))) -
                     log_pair_probability(r, created) - std::log(b + 1.0);
    const double u = uniform_draw(rng);
    accept = !(u >= std::exp(-x));
  }

  if (accept) {
    count_event(accepted_split_proposals);
  } else {
    // The new group back into r: the partition the move started from.
    const std::vector<int32_t>& members = group_members[static_cast<std::size_t>(created)];
    split_group_copy.assign(members.begin(), members.end());
    restore_flip(split_group_copy, r, entry);
  }
}

void MCMC::merge_split_move() {
  count_event(merge_split_proposals);
  if (partition_fixed || num_groups <= 1) return;

  const double kept_H_b = H_b;
  const double kept_H_A_G_b = H_A_G_b;
  const double kept_H_s = H_s_G_b_depths;

  int32_t r = 0;
  int32_t s = 0;
  if (!draw_group_pair(*this, r, s)) return;
  // The pair's proposal probability before and after: uniform pairs cancel.
  const bool by_opponent = move_settings.opponent_pair_share > 0.0;
  const double pair_forward = by_opponent ? log_pair_probability(r, s) : 0.0;
  flip_nodes(split_first_group, s);

  // Forward: a launch from the merged state and one more pass give the proposed split.
  const int32_t created = launch_split(split_nodes);
  const int32_t key = first_group_other_than(*this, split_nodes, created);
  flag_not_in_group(*this, split_nodes, key, split_launch_flags);
  split_final_flags.assign(split_nodes.size(), false);
  restricted_gibbs_pass(split_nodes, key, created, false, nullptr, &split_final_flags);
  const double m =
      split_log_probability(split_nodes, key, created, split_launch_flags, split_final_flags);
  set_split(split_nodes, key, created, split_final_flags);
  merge_group_into(*this, created, key);

  // Reverse: a second launch from the merged state, scored against the entry split.
  const int32_t created_2 = launch_split(split_nodes);
  const int32_t key_2 = first_group_other_than(*this, split_nodes, created_2);
  flag_not_in_group(*this, split_nodes, key_2, split_launch_flags);
  const double back =
      split_log_probability(split_nodes, key_2, created_2, split_launch_flags, split_entry_flags);

  if (std::isfinite(m) && std::isfinite(back)) {
    set_split(split_nodes, key_2, created_2, split_final_flags);
    const double pair_back = by_opponent ? log_pair_probability(key_2, created_2) : 0.0;
    const double x = (H_s_G_b_depths - kept_H_s) + beta * (H_A_G_b - kept_H_A_G_b) +
                     (H_b - kept_H_b) + m - back + pair_forward - pair_back;
    const double u = uniform_draw(rng);
    if (!(u >= std::exp(-x))) {
      count_event(accepted_merge_split_proposals);
      return;
    }
  }
  set_split(split_nodes, key_2, created_2, split_entry_flags);
}

}  // namespace kelvarn
