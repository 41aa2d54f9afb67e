// Group reassignment engine: moves nodes between groups, keeping the bookkeeping and the
// partition-dependent terms current through the summands of the affected groups only.
#include <cmath>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "model/elapsed_time.h"
#include "model/mcmc.h"
#include "model/numerics.h"

namespace kelvarn {

namespace {

// Appends a row to a group table, reusing the storage of a spare row when there is one;
// `reset` gives the row its starting contents either way.
template <class Row, class Reset>
void append_row(std::vector<Row>& table, std::vector<Row>& spares, Reset&& reset) {
  if (spares.empty()) {
    table.emplace_back();
  } else {
    table.push_back(std::move(spares.back()));
    spares.pop_back();
  }
  reset(table.back());
}

// Drops the last row of a group table, keeping its storage for append_row.
template <class Row>
void drop_row(std::vector<Row>& table, std::vector<Row>& spares) {
  spares.push_back(std::move(table.back()));
  table.pop_back();
}

// A set of at most three group labels, in insertion order.
struct GroupSet {
  int32_t label[3] = {0, 0, 0};
  int32_t size = 0;

  int32_t position(int32_t g) const {
    for (int32_t i = 0; i < size; ++i)
      if (label[i] == g) return i;
    return -1;
  }
  void add(int32_t g) {
    if (position(g) < 0) label[size++] = g;
  }
  void remove(int32_t g) {
    int32_t p = position(g);
    if (p < 0) return;
    for (int32_t i = p; i + 1 < size; ++i) label[i] = label[i + 1];
    --size;
  }
};

// Sum of the pair parts P(r, s) that touch the set X, every unordered pair once:
// for each r in X the diagonal pair and every pair with a group outside X or later in X.
// Summed with Neumaier's compensation: with many groups the sum runs over thousands of parts
// and is far larger than the term it updates may later be, so its rounding must not pile up.
template <class Pair>
double sum_pairs(int32_t num_groups, const GroupSet& X, Pair pair) {
  double h = 0.0, lost = 0.0;
  for (int32_t a = 0; a < X.size; ++a) {
    const int32_t r = X.label[a];
    for (int32_t s = 0; s < num_groups; ++s) {
      int32_t p = X.position(s);
      if (p >= 0 && p < a) continue;
      const double part = pair(r, s);
      const double sum = h + part;
      lost += std::fabs(h) >= std::fabs(part) ? (h - sum) + part : (part - sum) + h;
      h = sum;
    }
  }
  return h + lost;
}

double H_b_part(const MCMC& m, const GroupSet& X) {
  double h = log_binomial(m.num_nodes - 1.0, m.num_groups - 1.0);
  for (int32_t a = 0; a < X.size; ++a) h -= log_factorial(m.node_counts[X.label[a]]);
  return h;
}

double H_k_part(const MCMC& m, const GroupSet& X) {
  const double kappa = m.degree_correction_concentration;
  double h = 0.0;
  for (int32_t a = 0; a < X.size; ++a) {
    const int32_t r = X.label[a];
    const int32_t n = m.node_counts[r];
    const int32_t e = m.edge_counts_sum[r];
    if (kappa < 1e8) {
      h += log_binomial(n * kappa + e - 1, n * kappa - 1);
    } else {
      h += e * std::log(static_cast<double>(n)) - log_factorial(e);
    }
  }
  return h;
}

double H_M_part(const MCMC& m, const GroupSet& X) {
  return sum_pairs(m.num_groups, X, [&m](int32_t r, int32_t s) {
    const double nr = m.node_counts[r];
    if (r == s) {
      const int32_t e = static_cast<int32_t>(m.edge_counts[r][r] * 0.5);
      return -log_negative_binomial(e, nr * m.density_in * nr * 0.5, m.concentration_in);
    }
    const double ns = m.node_counts[s];
    // The mean multiplied in the full evaluation's order, lower label first: the summand is
    // then the same number whichever group of the pair is updated, and rounding noise of its
    // large parts never stays behind in the running sum.
    const double mean = r < s ? nr * m.density_out * ns : ns * m.density_out * nr;
    return -log_negative_binomial(m.edge_counts[r][s], mean, m.concentration_out);
  });
}

double H_A_G_k_M_b_part(const MCMC& m, const GroupSet& X) {
  double h = 0.0;
  for (int32_t a = 0; a < X.size; ++a) {
    const int32_t e = m.edge_counts_sum[X.label[a]];
    if (e > 1) h += log_factorial(e);
  }
  h += sum_pairs(m.num_groups, X, [&m](int32_t r, int32_t s) {
    const int32_t e = m.edge_counts[r][s];
    if (r == s) return -log_factorial2(e);
    // ln 0! = ln 1! = 0
    return e > 1 ? -log_factorial(e) : 0.0;
  });
  return h;
}

double H_W_pairs(const MCMC& m, const GroupSet& X) {
  return sum_pairs(m.num_groups, X, [&m](int32_t r, int32_t s) {
    const int32_t e = m.edge_counts[r][s];
    if (r == s) {
      const int32_t half = e / 2;
      if (half <= 0) return 0.0;
      return (half - 1) * std::log(m.edge_weights[r][r] * 0.5) - log_factorial(half - 1);
    }
    if (e <= 0) return 0.0;
    return (e - 1) * std::log(m.edge_weights[r][s]) - log_factorial(e - 1);
  });
}

double H_W_global(const MCMC& m) {
  const int64_t B = m.num_groups;
  const int64_t Q = B * (B + 1) / 2 - 1;
  if (m.total_edge_weight > 0 && Q > 0)
    return static_cast<double>(Q) * std::log(m.total_edge_weight) -
           log_factorial(static_cast<int32_t>(Q));
  return 0.0;
}

double H_s_part(const MCMC& m, const GroupSet& X, double tau2) {
  double h = 0.0;
  for (int32_t a = 0; a < X.size; ++a) {
    const int32_t r = X.label[a];
    const double c = 1.0 + m.node_counts[r] * tau2;
    const double S = m.group_scaled_score_sums[r];
    h += 0.5 * std::log(c) - tau2 * S * S / c;
  }
  return h;
}

double norm_part(const MCMC& m, const GroupSet& X) {
  double h = 0.0;
  for (int32_t a = 0; a < X.size; ++a) {
    const double n = m.node_counts[X.label[a]];
    h += n * n;
  }
  return h;
}

}  // namespace

void MCMC::flip_nodes(std::span<const int32_t> nodes, int32_t target) {
  if (nodes.empty()) return;
  if (!flat_adjacency.built_for(num_nodes)) prepare_flat_layers();
  const int32_t B = num_groups;
  const int32_t src = partition[nodes[0]];
  // A target is read in the numbering after the source group's removal when the whole
  // group moves: the group's own label then names the current last group.
  if (node_counts[src] == static_cast<int32_t>(nodes.size()) && target == src) target = B - 1;

  // Copied before anything changes, so `nodes` may view a member list.
  flip_moved.clear();
  for (int32_t v : nodes)
    if (partition[v] != target) flip_moved.push_back(v);
  if (flip_moved.empty()) return;
  const bool emptied = node_counts[src] == static_cast<int32_t>(flip_moved.size());

  GroupSet initial, final_set;
  initial.add(src);
  if (target != B) initial.add(target);
  final_set.add(src);
  final_set.add(target);
  if (target == B && emptied) {
    final_set.remove(target);
  } else if (target != B && emptied) {
    initial.add(B - 1);
    if (src == B - 1) final_set.remove(src);
    if (target == B - 1) final_set.remove(target);
  }

  const double old_H_b = H_b, old_H_k = H_k, old_H_M = H_M, old_H_A_G_k_M_b = H_A_G_k_M_b,
               old_H_W = H_W;
  const double tau2 = (group_depth * group_depth) / (individual_depth * individual_depth);

  // Remove the contributions of the initial groups, on the old state.
  H_b -= H_b_part(*this, initial);
  auto start = SteadyClock::now();
  H_k -= H_k_part(*this, initial);
  time_H_k += seconds_since(start);
  start = SteadyClock::now();
  // H_M changes by the difference of the two part sums, added once: with many groups both
  // are far larger than H_M, which can be small, and removing and adding them separately left
  // their rounding in it (a valid fit ended at the check).
  const double removed_H_M = H_M_part(*this, initial);
  time_H_M += seconds_since(start);
  start = SteadyClock::now();
  H_A_G_k_M_b -= H_A_G_k_M_b_part(*this, initial);
  time_H_A_G_k_M_b += seconds_since(start);
  if (weighted_SBM) {
    H_W -= H_W_global(*this);
    H_W -= H_W_pairs(*this, initial);
  }
  H_s_G_b_depths -= H_s_part(*this, initial, tau2);
  node_counts_norm_2 -= norm_part(*this, initial);

  const bool unit_edges = weighted_SBM || two_layer_mode;
  for (int32_t v : flip_moved) {
    const int32_t old = partition[v];

    // Take v out of its member list: the last member fills its slot. v's index entry is
    // detached rather than erased and is reinserted into the target's index below, so that
    // a move allocates no map node.
    std::unordered_map<int32_t, int64_t>::node_type index_entry;
    {
      auto& members = group_members[old];
      auto& index = member_index[old];
      auto it = index.find(v);
      const int64_t pos = it->second;
      const int32_t last = members.back();
      members[pos] = last;
      if (last != v) index.find(last)->second = pos;
      members.pop_back();
      index_entry = index.extract(it);
      --node_counts[old];
    }

    const int64_t begin = flat_adjacency.offsets[v], end = flat_adjacency.offsets[v + 1];
    for (int64_t e = begin; e < end; ++e) {
      const auto [u, w] = flat_adjacency.entries[e];
      const int32_t t = partition[u];
      const int32_t k = unit_edges ? 1 : static_cast<int32_t>(w);
      edge_counts[old][t] -= k;
      edge_counts_sum[old] -= k;
      if (u != v) {
        edge_counts[t][old] -= k;
        edge_counts_sum[t] -= k;
      }
      if (weighted_SBM) {
        edge_weights[old][t] -= w;
        edge_weights_sum[old] -= w;
        if (u != v) {
          edge_weights[t][old] -= w;
          edge_weights_sum[t] -= w;
        }
      }
    }

    partition[v] = target;
    group_scaled_score_sums[old] -= scaled_scores[v];

    if (target == num_groups) {
      // Create the group, reusing the storage of a removed one when there is any.
      const int32_t n = num_groups;
      const auto clear = [](auto& row) { row.clear(); };
      const auto zeros = [n](auto& row) { row.assign(n + 1, 0); };
      append_row(group_members, spare_member_lists, clear);
      append_row(member_index, spare_member_indexes, clear);
      node_counts.push_back(0);
      edge_counts_sum.push_back(0);
      for (auto& row : edge_counts) row.push_back(0);
      append_row(edge_counts, spare_edge_count_rows, zeros);
      if (weighted_SBM) {
        edge_weights_sum.push_back(0.0);
        for (auto& row : edge_weights) row.push_back(0.0);
        append_row(edge_weights, spare_edge_weight_rows, zeros);
      }
      group_scaled_score_sums.push_back(0.0);
      num_groups = n + 1;
    }

    {
      auto& members = group_members[target];
      index_entry.mapped() = static_cast<int64_t>(members.size());
      member_index[target].insert(std::move(index_entry));
      members.push_back(v);
      ++node_counts[target];
    }

    for (int64_t e = begin; e < end; ++e) {
      const auto [u, w] = flat_adjacency.entries[e];
      const int32_t t = partition[u];
      const int32_t k = unit_edges ? 1 : static_cast<int32_t>(w);
      edge_counts[target][t] += k;
      edge_counts_sum[target] += k;
      if (u != v) {
        edge_counts[t][target] += k;
        edge_counts_sum[t] += k;
      }
      if (weighted_SBM) {
        edge_weights[target][t] += w;
        edge_weights_sum[target] += w;
        if (u != v) {
          edge_weights[t][target] += w;
          edge_weights_sum[t] += w;
        }
      }
    }

    group_scaled_score_sums[target] += scaled_scores[v];
  }

  if (emptied) {
    // The last group takes the freed label; then the (empty) last group is dropped.
    const int32_t last = num_groups - 1;
    if (src != last) swap_groups(src, last);
    drop_row(group_members, spare_member_lists);
    drop_row(member_index, spare_member_indexes);
    node_counts.pop_back();
    edge_counts_sum.pop_back();
    drop_row(edge_counts, spare_edge_count_rows);
    for (auto& row : edge_counts) row.pop_back();
    if (weighted_SBM) {
      edge_weights_sum.pop_back();
      drop_row(edge_weights, spare_edge_weight_rows);
      for (auto& row : edge_weights) row.pop_back();
    }
    group_scaled_score_sums.pop_back();
    num_groups = last;
  }

  node_counts_norm_2 += norm_part(*this, final_set);

  if (!assortative || (density_out == -1.0 && num_groups > 1)) density_out = density_in;

  // Add the contributions of the final groups, on the new state.
  H_b += H_b_part(*this, final_set);
  start = SteadyClock::now();
  H_k += H_k_part(*this, final_set);
  time_H_k += seconds_since(start);
  start = SteadyClock::now();
  H_M += H_M_part(*this, final_set) - removed_H_M;
  time_H_M += seconds_since(start);
  start = SteadyClock::now();
  H_A_G_k_M_b += H_A_G_k_M_b_part(*this, final_set);
  time_H_A_G_k_M_b += seconds_since(start);
  if (weighted_SBM) {
    H_W += H_W_pairs(*this, final_set);
    H_W += H_W_global(*this);
  }
  H_s_G_b_depths += H_s_part(*this, final_set, tau2);

  const double d_b = H_b - old_H_b, d_k = H_k - old_H_k, d_M = H_M - old_H_M,
               d_A = H_A_G_k_M_b - old_H_A_G_k_M_b, d_W = H_W - old_H_W;
  H_A_G_b += d_M + d_k + d_A + d_W;
  H_A_b += d_k + d_b + d_M + d_A + d_W;
}

void MCMC::swap_groups(int32_t a, int32_t b) {
  if (a == b) return;
  std::swap(group_members[a], group_members[b]);
  std::swap(member_index[a], member_index[b]);
  std::swap(node_counts[a], node_counts[b]);
  std::swap(edge_counts_sum[a], edge_counts_sum[b]);
  std::swap(group_scaled_score_sums[a], group_scaled_score_sums[b]);
  std::swap(edge_counts[a], edge_counts[b]);
  for (auto& row : edge_counts) std::swap(row[a], row[b]);
  if (weighted_SBM) {
    std::swap(edge_weights[a], edge_weights[b]);
    for (auto& row : edge_weights) std::swap(row[a], row[b]);
    std::swap(edge_weights_sum[a], edge_weights_sum[b]);
  }
  for (int32_t v : group_members[a]) partition[v] = a;
  for (int32_t v : group_members[b]) partition[v] = b;
}

}  // namespace kelvarn
