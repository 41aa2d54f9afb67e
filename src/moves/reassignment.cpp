// Group reassignment engine: moves nodes between groups, keeping the bookkeeping and the
// partition-dependent terms current through the summands of the affected groups only.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "entropy/edge_count_summands.h"
#include "entropy/score_prior.h"
#include "model/compensated_sum.h"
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

// Sum of the pair parts P(r, s, e_rs) over the group pairs with edges that touch the set X,
// every unordered pair once: for each r in X the cells of r's row, skipping the groups that
// come earlier in X (their pair was taken with them). Pairs without edges are left out: the
// parts that are nonzero for them are summed by size in H_M_part.
template <class Pair>
double sum_cell_pairs(const MCMC& m, const GroupSet& X, Pair pair) {
  double h = 0.0;
  for (int32_t a = 0; a < X.size; ++a) {
    const int32_t r = X.label[a];
    const PairRow& row = m.edge_counts[r];
    for (int32_t c = 0; c < row.size(); ++c) {
      const int32_t s = row.cells[c].group;
      const int32_t p = X.position(s);
      if (p >= 0 && p < a) continue;
      h += pair(r, s, row.cells[c].count, c);
    }
  }
  return h;
}

double H_b_part(const MCMC& m, const GroupSet& X) {
  // ln C(N - 1, B - 1) changes only with the number of groups: kept for the last one.
  if (m.log_binomial_groups_for != m.num_groups) {
    m.log_binomial_groups = log_binomial(m.num_nodes - 1.0, m.num_groups - 1.0);
    m.log_binomial_groups_for = m.num_groups;
  }
  double h = m.log_binomial_groups;
  for (int32_t a = 0; a < X.size; ++a) h -= m.group_log_factorial(m.node_counts[X.label[a]]);
  return h;
}

double H_k_part(const MCMC& m, const GroupSet& X) {
  double h = 0.0;
  for (int32_t a = 0; a < X.size; ++a) {
    const int32_t r = X.label[a];
    h += m.group_degree_term(m.node_counts[r], m.edge_counts_sum[r]);
  }
  return h;
}

double H_M_part(const MCMC& m, const GroupSet& X) {
  // Every pair of a group r of X with another group s is first taken as a pair without
  // edges, summed over the groups by size; the cells of r's row then put the excess of the
  // pairs with edges on top, and the pairs taken with an earlier group of X come off again.
  const SizeCounts& sizes = m.group_sizes;
  const EdgeCountSummands pair(m);
  CompensatedSum h;
  for (int32_t a = 0; a < X.size; ++a) {
    const int32_t r = X.label[a];
    const int32_t nr = m.node_counts[r];
    const PairRow& row = m.edge_counts[r];
    for (int32_t size : sizes.sizes) h.add(sizes.groups_of_size[size] * pair.empty(nr, size));
    h.add(-pair.empty(nr, nr));

    if (m.group_large[r] && pair.between_table) {
      // The excess ln C(e + k - 1, e) + e rate(n_r n_s) of every cell, from the row's totals
      // for the small groups and cell by cell for the large ones.
      const RowSummary& summary = row.summary;
      summary.by_count.for_each([&](int32_t e, int64_t cells) {
        h.add(-static_cast<double>(cells) * pair.coefficient(e));
      });
      summary.by_size.for_each([&](int32_t size, int64_t edges) {
        h.add(-static_cast<double>(edges) * pair.rate(nr, size));
      });
      const auto large_cell = [&](int32_t s, int32_t e) {
        h.add(-e * pair.rate(nr, m.node_counts[s]));
      };
      if (static_cast<size_t>(row.size()) <= m.large_groups.size()) {
        for (const PairRow::Cell& cell : row.cells)
          if (cell.group != r && m.group_large[cell.group]) large_cell(cell.group, cell.count);
      } else {
        for (int32_t s : m.large_groups) {
          if (s == r) continue;
          const int32_t c = row.find(s);
          if (c >= 0) large_cell(s, row.cells[c].count);
        }
      }
      const int32_t diagonal = row.find(r);
      const int32_t inside =
          diagonal < 0 ? 0 : static_cast<int32_t>(row.cells[diagonal].count * 0.5);
      h.add(pair.inside(inside, nr));
      for (int32_t b = 0; b < a; ++b) {
        const int32_t s = X.label[b];
        const int32_t ns = m.node_counts[s];
        const int32_t c = row.find(s);
        if (c >= 0) h.add(pair.excess(row.cells[c].count, nr, ns));
        h.add(-pair.empty(nr, ns));
      }
      continue;
    }

    bool diagonal = false;
    for (const PairRow::Cell& cell : row.cells) {
      const int32_t s = cell.group;
      if (s == r) {
        diagonal = true;
        h.add(pair.inside(static_cast<int32_t>(cell.count * 0.5), nr));
        continue;
      }
      const int32_t ns = m.node_counts[s];
      const int32_t p = X.position(s);
      if (p >= 0 && p < a) {
        h.add(-pair.empty(nr, ns));
      } else {
        h.add(-pair.excess(cell.count, nr, ns));
      }
    }
    if (!diagonal) h.add(pair.inside(0, nr));
    for (int32_t b = 0; b < a; ++b) {
      const int32_t s = X.label[b];
      if (row.find(s) < 0) h.add(-pair.empty(nr, m.node_counts[s]));
    }
  }
  return h.value();
}

double H_A_G_k_M_b_part(const MCMC& m, const GroupSet& X) {
  // ln e_r! of each group, less ln e_rs! of every pair with edges touching X once (the
  // diagonal cell with its double factorial): a large row's cells by their counts, with the
  // pairs taken with an earlier group of X given back.
  double h = 0.0;
  for (int32_t a = 0; a < X.size; ++a) {
    const int32_t r = X.label[a];
    const int32_t e_r = m.edge_counts_sum[r];
    if (e_r > 1) h += m.group_log_factorial(e_r);
    const PairRow& row = m.edge_counts[r];
    if (m.group_large[r]) {
      row.summary.by_count.for_each([&](int32_t e, int64_t cells) {
        if (e > 1) h -= static_cast<double>(cells) * m.group_log_factorial(e);
      });
      const int32_t diagonal = row.find(r);
      if (diagonal >= 0) h -= m.group_log_factorial2(row.cells[diagonal].count);
      for (int32_t b = 0; b < a; ++b) {
        const int32_t e = row[X.label[b]];
        if (e > 1) h += m.group_log_factorial(e);
      }
      continue;
    }
    for (const PairRow::Cell& cell : row.cells) {
      const int32_t s = cell.group;
      const int32_t p = X.position(s);
      if (p >= 0 && p < a) continue;
      // ln 0! = ln 1! = 0
      if (s == r) {
        h -= m.group_log_factorial2(cell.count);
      } else if (cell.count > 1) {
        h -= m.group_log_factorial(cell.count);
      }
    }
  }
  return h;
}

double H_W_pairs(const MCMC& m, const GroupSet& X) {
  return sum_cell_pairs(m, X, [&m](int32_t r, int32_t s, int32_t e, int32_t c) {
    const double w = m.edge_counts[r].weights[c];
    if (r == s) {
      const int32_t half = e / 2;
      if (half <= 0) return 0.0;
      return (half - 1) * std::log(w * 0.5) - log_factorial(half - 1);
    }
    if (e <= 0) return 0.0;
    return (e - 1) * std::log(w) - log_factorial(e - 1);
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
    h += group_prior_part(m.node_counts[r], m.group_scaled_score_sums[r], tau2);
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
  move_nodes(nodes, target, true);
}

TermSnapshot MCMC::snapshot_terms() const {
  return {H_b,    H_k,   H_M,           H_A_G_k_M_b,        H_W,
          H_A_G_b, H_A_b, H_s_G_b_depths, node_counts_norm_2, H_M_running};
}

void MCMC::restore_flip(std::span<const int32_t> nodes, int32_t target, const TermSnapshot& s) {
  move_nodes(nodes, target, false);
  H_b = s.H_b;
  H_k = s.H_k;
  H_M = s.H_M;
  H_A_G_k_M_b = s.H_A_G_k_M_b;
  H_W = s.H_W;
  H_A_G_b = s.H_A_G_b;
  H_A_b = s.H_A_b;
  H_s_G_b_depths = s.H_s_G_b_depths;
  node_counts_norm_2 = s.node_counts_norm_2;
  H_M_running = s.H_M_running;
}

void MCMC::move_nodes(std::span<const int32_t> nodes, int32_t target, bool update_terms) {
  if (nodes.empty()) return;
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
  const double tau2 = score_tau2();

  SteadyClock::time_point start;
  double removed_H_M = 0.0;
  if (update_terms) {
    // Remove the contributions of the initial groups, on the old state.
    H_b -= H_b_part(*this, initial);
    // One clock reading ends each timed part and starts the next.
    start = SteadyClock::now();
    H_k -= H_k_part(*this, initial);
    start = add_elapsed(time_H_k, start);
    // H_M changes by the difference of the two part sums, added once: the parts can be far
    // larger than H_M, and removing and adding them separately would leave their rounding in it.
    removed_H_M = H_M_part(*this, initial);
    start = add_elapsed(time_H_M, start);
    H_A_G_k_M_b -= H_A_G_k_M_b_part(*this, initial);
    add_elapsed(time_H_A_G_k_M_b, start);
    if (weighted_SBM) {
      H_W -= H_W_global(*this);
      H_W -= H_W_pairs(*this, initial);
    }
    H_s_G_b_depths -= H_s_part(*this, initial, tau2);
    node_counts_norm_2 -= norm_part(*this, initial);
  }

  if (flip_group_count.size() < static_cast<size_t>(num_groups) + 1) {
    flip_group_count.resize(static_cast<size_t>(num_groups) + 1, 0);
    flip_group_weight.resize(static_cast<size_t>(num_groups) + 1, 0.0);
  }
  for (int32_t v : flip_moved) {
    const int32_t old = partition[v];

    // v's edges by the group of the other end (self-loops apart); the other ends stay put
    // while v moves, so the same totals leave `old` and join `target`.
    const auto [self_count, self_weight] = gather_node_edges(v);

    // Take v out of its member list: the last member fills its slot.
    {
      auto& members = group_members[old];
      const int64_t pos = member_position[v];
      const int32_t last = members.back();
      members[pos] = last;
      member_position[last] = pos;
      members.pop_back();
      group_sizes.resize(node_counts[old], node_counts[old] - 1);
      --node_counts[old];
      note_group_resize(old, node_counts[old] + 1, node_counts[old]);
    }
    add_edges(old, -1, self_count, self_weight);

    partition[v] = target;
    group_scaled_score_sums[old] -= scaled_scores[v];

    if (target == num_groups) {
      // Create the group, reusing the storage of a removed one when there is any.
      append_row(group_members, spare_member_lists, [](auto& row) { row.clear(); });
      append_row(edge_counts, spare_edge_count_rows, [](auto& row) { row.clear(); });
      node_counts.push_back(0);
      edge_counts_sum.push_back(0);
      if (weighted_SBM) edge_weights_sum.push_back(0.0);
      group_scaled_score_sums.push_back(0.0);
      group_large.push_back(0);
      num_groups = num_groups + 1;
      if (flip_group_count.size() < static_cast<size_t>(num_groups) + 1) {
        flip_group_count.resize(2 * static_cast<size_t>(num_groups), 0);
        flip_group_weight.resize(2 * static_cast<size_t>(num_groups), 0.0);
      }
    }

    {
      auto& members = group_members[target];
      member_position[v] = static_cast<int64_t>(members.size());
      members.push_back(v);
      group_sizes.resize(node_counts[target], node_counts[target] + 1);
      ++node_counts[target];
      note_group_resize(target, node_counts[target] - 1, node_counts[target]);
    }
    add_edges(target, +1, self_count, self_weight);
    for (int32_t t : flip_touched) {
      flip_group_count[t] = 0;
      flip_group_weight[t] = 0.0;
    }

    group_scaled_score_sums[target] += scaled_scores[v];
  }

  if (emptied) {
    // The last group takes the freed label; then the (empty) last group is dropped.
    const int32_t last = num_groups - 1;
    if (src != last) swap_groups(src, last);
    drop_row(group_members, spare_member_lists);
    drop_row(edge_counts, spare_edge_count_rows);
    node_counts.pop_back();
    edge_counts_sum.pop_back();
    if (weighted_SBM) edge_weights_sum.pop_back();
    group_scaled_score_sums.pop_back();
    group_large.pop_back();
    num_groups = last;
  }

  if (!assortative || (density_out == -1.0 && num_groups > 1)) density_out = density_in;
  if (!update_terms) return;

  node_counts_norm_2 += norm_part(*this, final_set);

  // Add the contributions of the final groups, on the new state.
  H_b += H_b_part(*this, final_set);
  start = SteadyClock::now();
  H_k += H_k_part(*this, final_set);
  start = add_elapsed(time_H_k, start);
  if (H_M_running.value() != H_M) H_M_running = CompensatedSum{H_M, 0.0};
  H_M_running.add(H_M_part(*this, final_set) - removed_H_M);
  H_M = H_M_running.value();
  start = add_elapsed(time_H_M, start);
  H_A_G_k_M_b += H_A_G_k_M_b_part(*this, final_set);
  add_elapsed(time_H_A_G_k_M_b, start);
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

MCMC::SelfLoops MCMC::gather_node_edges(int32_t v) {
  const bool unit_edges = weighted_SBM || two_layer_mode;
  SelfLoops self;
  flip_touched.clear();
  const FlatLayer& adjacency = data->flat_adjacency;
  const int64_t begin = adjacency.offsets[v], end = adjacency.offsets[v + 1];
  for (int64_t e = begin; e < end; ++e) {
    const auto [u, w] = adjacency.entries[e];
    const int32_t k = unit_edges ? 1 : static_cast<int32_t>(w);
    if (u == v) {
      self.count += k;
      self.weight += w;
      continue;
    }
    // An entry that counts nothing (a weight below 1 when counts truncate) changes nothing.
    if (k == 0 && !weighted_SBM) continue;
    const int32_t t = partition[u];
    if (flip_group_count[t] == 0) flip_touched.push_back(t);
    flip_group_count[t] += k;
    if (weighted_SBM) flip_group_weight[t] += w;
  }
  return self;
}

void MCMC::add_edges(int32_t g, int32_t sign, int32_t self_count, double self_weight) {
  // The moving node's edges (gathered by flip_nodes) with every group t, and its self-loops,
  // enter (sign +1) or leave (sign -1) group g's row and the mirror cells of the rows t.
  const bool w = weighted_SBM;
  PairRow& row = edge_counts[g];
  for (int32_t t : flip_touched) {
    const int32_t k = sign * flip_group_count[t];
    const double x = sign * flip_group_weight[t];
    if (t == g) {
      // An edge inside the group is counted at both ends.
      row.add(g, 2 * k, 2 * x, w);
      edge_counts_sum[g] += 2 * k;
      if (w) edge_weights_sum[g] += 2 * x;
    } else {
      const int32_t now_g = row.add(t, k, x, w);
      const int32_t now_t = edge_counts[t].add(g, k, x, w);
      if (!large_groups.empty()) {
        note_cell_change(g, t, now_g - k, now_g);
        note_cell_change(t, g, now_t - k, now_t);
      }
      note_row_length(g);
      note_row_length(t);
      edge_counts_sum[g] += k;
      edge_counts_sum[t] += k;
      if (w) {
        edge_weights_sum[g] += x;
        edge_weights_sum[t] += x;
      }
    }
  }
  if (self_count != 0 || self_weight != 0.0) {
    // A self-loop entry is counted once.
    row.add(g, sign * self_count, sign * self_weight, w);
    edge_counts_sum[g] += sign * self_count;
    if (w) edge_weights_sum[g] += sign * self_weight;
  }
}

void MCMC::swap_groups(int32_t a, int32_t b) {
  if (a == b) return;
  // The mirror cells first: every other group's cell of a is relabelled b and the other way
  // round (through a label no group has), then the two rows trade places and their own
  // cells of a and b trade labels.
  constexpr int32_t kSpareLabel = -2;
  for (const PairRow::Cell& cell : edge_counts[a].cells)
    if (cell.group != a && cell.group != b) edge_counts[cell.group].rename(a, kSpareLabel);
  for (const PairRow::Cell& cell : edge_counts[b].cells)
    if (cell.group != a && cell.group != b) edge_counts[cell.group].rename(b, a);
  for (const PairRow::Cell& cell : edge_counts[a].cells)
    if (cell.group != a && cell.group != b) edge_counts[cell.group].rename(kSpareLabel, b);
  std::swap(edge_counts[a], edge_counts[b]);
  for (int32_t g : {a, b}) {
    PairRow& row = edge_counts[g];
    row.rename(a, kSpareLabel);
    row.rename(b, a);
    row.rename(kSpareLabel, b);
  }
  std::swap(group_members[a], group_members[b]);
  if (group_large[a] != group_large[b]) {
    for (int32_t& g : large_groups) {
      if (g == a) {
        g = b;
      } else if (g == b) {
        g = a;
      }
    }
    std::swap(group_large[a], group_large[b]);
  }
  std::swap(node_counts[a], node_counts[b]);
  std::swap(edge_counts_sum[a], edge_counts_sum[b]);
  std::swap(group_scaled_score_sums[a], group_scaled_score_sums[b]);
  if (weighted_SBM) std::swap(edge_weights_sum[a], edge_weights_sum[b]);
  for (int32_t v : group_members[a]) partition[v] = a;
  for (int32_t v : group_members[b]) partition[v] = b;
}

void MCMC::note_group_resize(int32_t g, int32_t before, int32_t after) {
  // A small group's pairs with the large groups are totalled by its size in their rows.
  if (!group_large[g] && !large_groups.empty()) {
    for (const PairRow::Cell& cell : edge_counts[g].cells) {
      const int32_t t = cell.group;
      if (t == g || !group_large[t]) continue;
      KeyedTotals& by_size = edge_counts[t].summary.by_size;
      by_size.add(before, -cell.count);
      by_size.add(after, cell.count);
    }
  }
}

void MCMC::note_row_length(int32_t g) {
  const int32_t cells = edge_counts[g].size();
  if (group_large[g]) {
    if (cells < RowSummary::kSmallRow) make_group_small(g);
  } else if (cells >= RowSummary::kLargeRow) {
    make_group_large(g);
  }
}

void MCMC::note_cell_change(int32_t g, int32_t t, int32_t before, int32_t after) {
  if (!group_large[g]) return;
  RowSummary& summary = edge_counts[g].summary;
  if (before > 0) summary.by_count.add(before, -1);
  if (after > 0) summary.by_count.add(after, 1);
  if (!group_large[t]) summary.by_size.add(node_counts[t], static_cast<int64_t>(after) - before);
}

void MCMC::make_group_large(int32_t g) {
  // g leaves the totals of the large rows it has edges with and gets its own.
  PairRow& row = edge_counts[g];
  RowSummary& summary = row.summary;
  summary.clear();
  for (const PairRow::Cell& cell : row.cells) {
    const int32_t t = cell.group;
    if (t == g) continue;
    summary.by_count.add(cell.count, 1);
    if (group_large[t]) {
      edge_counts[t].summary.by_size.add(node_counts[g], -cell.count);
    } else {
      summary.by_size.add(node_counts[t], cell.count);
    }
  }
  group_large[g] = 1;
  large_groups.push_back(g);
}

void MCMC::make_group_small(int32_t g) {
  group_large[g] = 0;
  large_groups.erase(std::find(large_groups.begin(), large_groups.end(), g));
  PairRow& row = edge_counts[g];
  row.summary.clear();
  for (const PairRow::Cell& cell : row.cells) {
    const int32_t t = cell.group;
    if (t != g && group_large[t]) edge_counts[t].summary.by_size.add(node_counts[g], cell.count);
  }
}

void MCMC::rebuild_row_summaries() {
  large_groups.clear();
  group_large.assign(static_cast<size_t>(num_groups), 0);
  for (int32_t g = 0; g < num_groups; ++g) edge_counts[g].summary.clear();
  for (int32_t g = 0; g < num_groups; ++g)
    if (edge_counts[g].size() >= RowSummary::kLargeRow) make_group_large(g);
}

}  // namespace kelvarn
