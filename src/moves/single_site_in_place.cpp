// In-place evaluation of a single-site proposal: the energy change of moving one node between
// two existing groups, from the node's edges by group and the two groups' rows, nothing moved.
#include <cmath>
#include <cstdint>

#include "entropy/edge_count_summands.h"
#include "entropy/score_prior.h"
#include "model/compensated_sum.h"
#include "model/mcmc.h"
#include "model/numerics.h"

namespace kelvarn {

namespace {

// The weight term of a pair of groups with e edges of total weight w, and of a group's inside
// with diagonal cell e (each inside edge counted at both ends) of weight w.
double weight_pair(int32_t e, double w) {
  if (e <= 0) return 0.0;
  return (e - 1) * std::log(w) - log_factorial(e - 1);
}
double weight_inside(int32_t e, double w) {
  const int32_t half = e / 2;
  if (half <= 0) return 0.0;
  return (half - 1) * std::log(w * 0.5) - log_factorial(half - 1);
}

// The group-size and log-factorial summands of the edge-count terms, zero where they vanish.
double lf(const MCMC& m, int32_t e) { return e > 1 ? m.group_log_factorial(e) : 0.0; }
double lf2(const MCMC& m, int32_t e) { return e > 0 ? m.group_log_factorial2(e) : 0.0; }
double excess(const EdgeCountSummands& pair, int32_t e, int32_t nr, int32_t ns) {
  return e > 0 ? pair.excess(e, nr, ns) : 0.0;
}

}  // namespace

void MCMC::release_node_edges() {
  for (int32_t s : flip_touched) {
    flip_group_count[s] = 0;
    flip_group_weight[s] = 0.0;
  }
}

bool MCMC::single_site_change_in_place(int32_t v, int32_t t, double& dE) {
  LeavingNode leaving;
  if (!leave_in_place(v, leaving)) return false;
  const bool done = join_in_place(leaving, t, dE);
  release_node_edges();
  return done;
}

bool MCMC::leave_in_place(int32_t v, LeavingNode& leaving) {
  const int32_t r = partition[v];
  if (group_large[r]) return false;
  // A move that resets the between-groups density is carried out to be evaluated.
  if ((!assortative || (density_out == -1.0 && num_groups > 1)) && density_out != density_in)
    return false;
  const size_t slots = static_cast<size_t>(num_groups) + 1;
  if (flip_group_count.size() < slots) {
    flip_group_count.resize(slots, 0);
    flip_group_weight.resize(slots, 0.0);
  }
  if (leaving_cell_stamp.size() < slots) {
    leaving_cell_stamp.resize(slots, 0);
    leaving_cell_count.resize(slots);
    leaving_cell_weight.resize(slots);
    leaving_cell_M.resize(slots);
    leaving_cell_A.resize(slots);
    leaving_cell_W.resize(slots);
  }
  const uint64_t stamp = ++leaving_stamp;
  const SelfLoops self = gather_node_edges(v);
  const bool weighted = weighted_SBM;
  const EdgeCountSummands pair(*this);
  leaving = LeavingNode{};
  leaving.v = v;
  leaving.r = r;
  leaving.stamp = stamp;
  leaving.self_count = self.count;
  leaving.self_weight = self.weight;

  // r loses v (n_r -> a).
  const int32_t nr = node_counts[r], a = nr - 1;

  // H_M: every pair of r with a group s first as a pair without edges, summed by the size of
  // s; join_in_place takes the pairs of r with itself and with t whole.
  CompensatedSum& dM = leaving.dM;
  for (int32_t size : group_sizes.sizes)
    dM.add(group_sizes.groups_of_size[size] * (pair.empty(a, size) - pair.empty(nr, size)));

  // The cells of r's row with the other groups: v's edges leave them. Each cell's summands
  // are kept, for join_in_place to take the cell of t out again.
  int32_t diag_r = 0;
  double w_diag_r = 0.0;
  const PairRow& row_r = edge_counts[r];
  for (int32_t c = 0; c < row_r.size(); ++c) {
    const auto [s, e] = row_r.cells[c];
    const double w = weighted ? row_r.weights[c] : 0.0;
    if (s == r) {
      diag_r = e;
      w_diag_r = w;
      continue;
    }
    const int32_t k = flip_group_count[s];
    const int32_t ns = node_counts[s];
    const int32_t after = e - k;
    const double cell_M = pair.excess(e, nr, ns) - excess(pair, after, a, ns);
    double cell_A = 0.0, cell_W = 0.0;
    if (k != 0) {
      cell_A = lf(*this, e) - lf(*this, after);
      if (weighted) cell_W = weight_pair(after, w - flip_group_weight[s]) - weight_pair(e, w);
    }
    dM.add(cell_M);
    leaving.dA += cell_A;
    leaving.dW += cell_W;
    leaving_cell_stamp[s] = stamp;
    leaving_cell_count[s] = e;
    leaving_cell_weight[s] = w;
    leaving_cell_M[s] = cell_M;
    leaving_cell_A[s] = cell_A;
    leaving_cell_W[s] = cell_W;
  }

  // r's inside: v's edges with r leave it (they go between r and t); an edge inside a group
  // counts twice in its diagonal cell, a self-loop entry once.
  const int32_t diag_r_after = diag_r - 2 * flip_group_count[r] - self.count;
  dM.add(pair.inside(static_cast<int32_t>(diag_r_after * 0.5), a) -
         pair.inside(static_cast<int32_t>(diag_r * 0.5), nr));
  leaving.dA += lf2(*this, diag_r) - lf2(*this, diag_r_after);
  if (weighted)
    leaving.dW += weight_inside(diag_r_after, w_diag_r - 2.0 * flip_group_weight[r] - self.weight) -
                  weight_inside(diag_r, w_diag_r);

  // r's edge ends: all of v's leave.
  int32_t ends = self.count;
  for (int32_t s : flip_touched) ends += flip_group_count[s];
  leaving.ends = ends;
  const int32_t e_r = edge_counts_sum[r], e_r_after = e_r - ends;
  leaving.dA += lf(*this, e_r_after) - lf(*this, e_r);
  leaving.dk = group_degree_term(a, e_r_after) - group_degree_term(nr, e_r);

  // r's score prior without v, which v's score does not change.
  leaving.prior_after =
      group_prior_part(a, group_scaled_score_sums[r] - scaled_scores[v], score_tau2());
  return true;
}

bool MCMC::join_in_place(const LeavingNode& leaving, int32_t t, double& dE) {
  double dB = 0.0;
  if (!join_block_in_place(leaving, t, dB)) return false;
  // The score prior of the two groups' sizes and score sums, at v's score now.
  const int32_t v = leaving.v, r = leaving.r;
  const int32_t nr = node_counts[r], nt = node_counts[t];
  const double tau2 = score_tau2();
  const double x = scaled_scores[v];
  const double S_r = group_scaled_score_sums[r], S_t = group_scaled_score_sums[t];
  const double dS = leaving.prior_after - group_prior_part(nr, S_r, tau2) +
                    group_prior_part(nt + 1, S_t + x, tau2) - group_prior_part(nt, S_t, tau2);
  dE = dB + dS;
  return true;
}

namespace {

// The sums of a join, from the leaving part's, with the cell (r, t) taken back out of r's cells
// with the other groups (the pair of r and t is taken whole at the end).
struct JoinSums {
  // The node's group r, the target t and their sizes before the move.
  int32_t r, t, nr, nt;
  bool weighted;
  CompensatedSum dM;
  double dA = 0.0, dW = 0.0;
  int32_t e_rt = 0;
  double w_rt = 0.0;
  // t's inside, from t's row.
  int32_t diag_t = 0;
  double w_diag_t = 0.0;
};

JoinSums start_join(const MCMC& m, const LeavingNode& leaving, int32_t t) {
  const int32_t r = leaving.r;
  JoinSums j{r, t, m.node_counts[r], m.node_counts[t], m.weighted_SBM, leaving.dM, leaving.dA,
             leaving.dW};
  if (m.leaving_cell_stamp[t] == leaving.stamp) {
    j.e_rt = m.leaving_cell_count[t];
    j.w_rt = m.leaving_cell_weight[t];
    j.dM.add(-m.leaving_cell_M[t]);
    j.dA -= m.leaving_cell_A[t];
    j.dW -= m.leaving_cell_W[t];
  }
  return j;
}

// The pairs of r and t with themselves and each other come off the sums over group sizes (as
// pairs without edges) and are taken whole: r of nr nodes and t of nt before the move.
void add_pair_sizes(const EdgeCountSummands& pair, int32_t nr, int32_t nt, CompensatedSum& dM) {
  const int32_t a = nr - 1, b = nt + 1;
  dM.add(-((pair.empty(a, nr) - pair.empty(nr, nr)) + (pair.empty(a, nt) - pair.empty(nr, nt)) +
           (pair.empty(b, nr) - pair.empty(nt, nr)) + (pair.empty(b, nt) - pair.empty(nt, nt))));
  dM.add(pair.empty(a, b) - pair.empty(nr, nt));
}

// The rest of a join, the same for every way of summing t's row: the pair (r, t), t's inside
// and t's edge ends and degrees. Returns beta dH_A_G_b.
double finish_join(const MCMC& m, const EdgeCountSummands& pair, const LeavingNode& leaving,
                   JoinSums& j) {
  const int32_t r = j.r, t = j.t, nr = j.nr, nt = j.nt, a = nr - 1, b = nt + 1;
  const int32_t diag_t = j.diag_t;
  const double w_diag_t = j.w_diag_t;
  // The pair (r, t) and t's inside: v's edges with t go inside t, those with r between r and t.
  const int32_t to_r = m.flip_group_count[r], to_t = m.flip_group_count[t];
  const int32_t e_rt = j.e_rt, e_rt_after = e_rt - to_t + to_r;
  const int32_t diag_t_after = diag_t + 2 * to_t + leaving.self_count;
  j.dM.add(excess(pair, e_rt, nr, nt) - excess(pair, e_rt_after, a, b));
  j.dM.add(pair.inside(static_cast<int32_t>(diag_t_after * 0.5), b) -
           pair.inside(static_cast<int32_t>(diag_t * 0.5), nt));
  j.dA += lf(m, e_rt) - lf(m, e_rt_after) + lf2(m, diag_t) - lf2(m, diag_t_after);
  if (j.weighted) {
    const double w_r = m.flip_group_weight[r], w_t = m.flip_group_weight[t];
    j.dW += weight_pair(e_rt_after, j.w_rt - w_t + w_r) - weight_pair(e_rt, j.w_rt);
    j.dW += weight_inside(diag_t_after, w_diag_t + 2.0 * w_t + leaving.self_weight) -
            weight_inside(diag_t, w_diag_t);
  }

  // t's edge ends: all of v's join.
  const int32_t e_t = m.edge_counts_sum[t], e_t_after = e_t + leaving.ends;
  j.dA += lf(m, e_t_after) - lf(m, e_t);
  const double dk = leaving.dk + m.group_degree_term(b, e_t_after) - m.group_degree_term(nt, e_t);
  return m.beta * (j.dM.value() + dk + j.dA + j.dW);
}

// Every pair of a group of `from` nodes with each group, as a pair without edges, made one of
// `to` nodes: summed by the size of the other group.
double size_sum_change(const MCMC& m, const EdgeCountSummands& pair, int32_t from, int32_t to) {
  CompensatedSum sum;
  for (int32_t size : m.group_sizes.sizes)
    sum.add(m.group_sizes.groups_of_size[size] * (pair.empty(to, size) - pair.empty(from, size)));
  return sum.value();
}

// The sums over t's sizes and row as join_block_in_place takes them for one node: every pair
// of t with a group s as a pair without edges, summed by the size of s; the pairs of r and t
// with themselves and each other come off again (taken whole in finish_join); the cells of t's
// row with the other groups, which v's edges join. The groups found in the row are marked
// (their count negated, restored below) to tell the cells v's edges open.
void add_row(MCMC& m, const EdgeCountSummands& pair, JoinSums& j) {
  const int32_t r = j.r, t = j.t, nt = j.nt, b = nt + 1;
  CompensatedSum& dM = j.dM;
  for (int32_t size : m.group_sizes.sizes)
    dM.add(m.group_sizes.groups_of_size[size] * (pair.empty(b, size) - pair.empty(nt, size)));
  add_pair_sizes(pair, j.nr, nt, dM);

  const PairRow& row_t = m.edge_counts[t];
  for (int32_t c = 0; c < row_t.size(); ++c) {
    const auto [s, e] = row_t.cells[c];
    if (s == t) {
      j.diag_t = e;
      if (j.weighted) j.w_diag_t = row_t.weights[c];
      continue;
    }
    if (s == r) continue;
    const int32_t k = m.flip_group_count[s];
    const int32_t ns = m.node_counts[s];
    const int32_t after = e + k;
    dM.add(pair.excess(e, nt, ns) - pair.excess(after, b, ns));
    if (k == 0) continue;
    j.dA += lf(m, e) - lf(m, after);
    if (j.weighted) {
      const double w = row_t.weights[c];
      j.dW += weight_pair(after, w + m.flip_group_weight[s]) - weight_pair(e, w);
    }
    m.flip_group_count[s] = -k;
  }
  for (int32_t s : m.flip_touched) {
    const int32_t k = m.flip_group_count[s];
    if (k < 0) {
      m.flip_group_count[s] = -k;
    } else if (s != r && s != t && k > 0) {
      dM.add(-pair.excess(k, b, m.node_counts[s]));
      j.dA -= lf(m, k);
      if (j.weighted) j.dW += weight_pair(k, m.flip_group_weight[s]);
    }
  }
}

// The same sums from t's terms kept for a group scan (MCMC::scan_group_terms), with only the
// cells v's edges change summed for this node.
void add_scanned_row(MCMC& m, const EdgeCountSummands& pair, JoinSums& j) {
  const int32_t r = j.r, t = j.t, nt = j.nt, b = nt + 1;
  CompensatedSum& dM = j.dM;
  const ScanGroupTerms& g = m.scan_group_terms(t, pair);
  dM.add(g.sizes);
  add_pair_sizes(pair, j.nr, nt, dM);
  dM.add(g.row);
  // The cell (r, t) (r's cell of t, read in start_join) is in the row's sum but taken whole in
  // finish_join.
  if (const int32_t e = j.e_rt; e > 0) dM.add(pair.excess(e, b, j.nr) - pair.excess(e, nt, j.nr));
  j.diag_t = g.inside;
  j.w_diag_t = g.inside_weight;
  const PairRow& row_t = m.edge_counts[t];

  // The cells v's edges join, each from its count in the row's sum to that count plus v's.
  for (int32_t s : m.flip_touched) {
    const int32_t k = m.flip_group_count[s];
    if (s == r || s == t || k <= 0) continue;
    const int32_t ns = m.node_counts[s];
    const int32_t c = row_t.find(s);
    if (c < 0) {
      dM.add(-pair.excess(k, b, ns));
      j.dA -= lf(m, k);
      if (j.weighted) j.dW += weight_pair(k, m.flip_group_weight[s]);
      continue;
    }
    const int32_t e = row_t.cells[c].count, after = e + k;
    dM.add(pair.excess(e, b, ns) - pair.excess(after, b, ns));
    j.dA += lf(m, e) - lf(m, after);
    if (j.weighted) {
      const double w = row_t.weights[c];
      j.dW += weight_pair(after, w + m.flip_group_weight[s]) - weight_pair(e, w);
    }
  }
}

}  // namespace

bool MCMC::join_block_in_place(const LeavingNode& leaving, int32_t t, double& dB, bool scanned) {
  if (group_large[t]) return false;
  const EdgeCountSummands pair(*this);
  JoinSums j = start_join(*this, leaving, t);
  if (scanned)
    add_scanned_row(*this, pair, j);
  else
    add_row(*this, pair, j);
  dB = finish_join(*this, pair, leaving, j);
  return true;
}

void MCMC::start_scan_terms() {
  ++scan_terms_version;
  if (scan_terms.size() < static_cast<size_t>(num_groups)) scan_terms.resize(num_groups);
}

const ScanGroupTerms& MCMC::scan_group_terms(int32_t t, const EdgeCountSummands& pair) {
  ScanGroupTerms& g = scan_terms[t];
  if (g.version == scan_terms_version) return g;
  const int32_t nt = node_counts[t], b = nt + 1;
  g.sizes = size_sum_change(*this, pair, nt, b);
  CompensatedSum row;
  const PairRow& row_t = edge_counts[t];
  g.inside = 0;
  g.inside_weight = 0.0;
  for (int32_t c = 0; c < row_t.size(); ++c) {
    const auto [s, e] = row_t.cells[c];
    if (s == t) {
      g.inside = e;
      if (weighted_SBM) g.inside_weight = row_t.weights[c];
      continue;
    }
    const int32_t ns = node_counts[s];
    row.add(pair.excess(e, nt, ns) - pair.excess(e, b, ns));
  }
  g.row = row.value();
  g.version = scan_terms_version;
  return g;
}

}  // namespace kelvarn
