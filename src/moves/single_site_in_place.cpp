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

}  // namespace

bool MCMC::single_site_change_in_place(int32_t v, int32_t t, double& dE) {
  const int32_t r = partition[v];
  if (group_large[r] || group_large[t]) return false;
  // A move that resets the between-groups density is carried out to be evaluated.
  if ((!assortative || (density_out == -1.0 && num_groups > 1)) && density_out != density_in)
    return false;
  if (flip_group_count.size() < static_cast<size_t>(num_groups) + 1) {
    flip_group_count.resize(static_cast<size_t>(num_groups) + 1, 0);
    flip_group_weight.resize(static_cast<size_t>(num_groups) + 1, 0.0);
  }
  const SelfLoops self = gather_node_edges(v);
  const bool weighted = weighted_SBM;
  const EdgeCountSummands pair(*this);
  const auto lf = [this](int32_t e) { return e > 1 ? group_log_factorial(e) : 0.0; };
  const auto lf2 = [this](int32_t e) { return e > 0 ? group_log_factorial2(e) : 0.0; };
  const auto excess = [&pair](int32_t e, int32_t nr, int32_t ns) {
    return e > 0 ? pair.excess(e, nr, ns) : 0.0;
  };

  // r loses v (n_r -> a), t gains it (n_t -> b).
  const int32_t nr = node_counts[r], nt = node_counts[t], a = nr - 1, b = nt + 1;

  // H_M: every pair of r or t with a group s first as a pair without edges, summed by the
  // size of s; the pairs of r and t with themselves and each other come off again and are
  // taken whole below.
  CompensatedSum dM;
  for (int32_t size : group_sizes.sizes) {
    const double change = (pair.empty(a, size) - pair.empty(nr, size)) +
                          (pair.empty(b, size) - pair.empty(nt, size));
    dM.add(group_sizes.groups_of_size[size] * change);
  }
  dM.add(-((pair.empty(a, nr) - pair.empty(nr, nr)) + (pair.empty(a, nt) - pair.empty(nr, nt)) +
           (pair.empty(b, nr) - pair.empty(nt, nr)) + (pair.empty(b, nt) - pair.empty(nt, nt))));
  dM.add(pair.empty(a, b) - pair.empty(nr, nt));

  // The cells of r's row with the other groups: v's edges leave them.
  double dA = 0.0, dW = 0.0;
  int32_t e_rt = 0, diag_r = 0, diag_t = 0;
  double w_rt = 0.0, w_diag_r = 0.0, w_diag_t = 0.0;
  const PairRow& row_r = edge_counts[r];
  for (int32_t c = 0; c < row_r.size(); ++c) {
    const auto [s, e] = row_r.cells[c];
    if (s == r || s == t) {
      (s == r ? diag_r : e_rt) = e;
      if (weighted) (s == r ? w_diag_r : w_rt) = row_r.weights[c];
      continue;
    }
    const int32_t k = flip_group_count[s];
    const int32_t ns = node_counts[s];
    const int32_t after = e - k;
    dM.add(pair.excess(e, nr, ns) - excess(after, a, ns));
    if (k == 0) continue;
    dA += lf(e) - lf(after);
    if (weighted) {
      const double w = row_r.weights[c];
      dW += weight_pair(after, w - flip_group_weight[s]) - weight_pair(e, w);
    }
  }

  // The cells of t's row with the other groups: v's edges join them. The groups found here
  // are marked (their count negated) to tell the cells v's edges open.
  const PairRow& row_t = edge_counts[t];
  for (int32_t c = 0; c < row_t.size(); ++c) {
    const auto [s, e] = row_t.cells[c];
    if (s == t) {
      diag_t = e;
      if (weighted) w_diag_t = row_t.weights[c];
      continue;
    }
    if (s == r) continue;
    const int32_t k = flip_group_count[s];
    const int32_t ns = node_counts[s];
    const int32_t after = e + k;
    dM.add(pair.excess(e, nt, ns) - pair.excess(after, b, ns));
    if (k == 0) continue;
    dA += lf(e) - lf(after);
    if (weighted) {
      const double w = row_t.weights[c];
      dW += weight_pair(after, w + flip_group_weight[s]) - weight_pair(e, w);
    }
    flip_group_count[s] = -k;
  }
  for (int32_t s : flip_touched) {
    const int32_t k = flip_group_count[s];
    if (s != r && s != t && k > 0) {
      dM.add(-pair.excess(k, b, node_counts[s]));
      dA -= lf(k);
      if (weighted) dW += weight_pair(k, flip_group_weight[s]);
    }
  }

  // The pair (r, t) and the insides: v's edges with t go inside t, those with r between r
  // and t; an edge inside a group counts twice in its diagonal cell, a self-loop entry once.
  const int32_t to_r = flip_group_count[r], to_t = flip_group_count[t];
  const int32_t e_rt_after = e_rt - to_t + to_r;
  const int32_t diag_r_after = diag_r - 2 * to_r - self.count;
  const int32_t diag_t_after = diag_t + 2 * to_t + self.count;
  dM.add(excess(e_rt, nr, nt) - excess(e_rt_after, a, b));
  dM.add(pair.inside(static_cast<int32_t>(diag_r_after * 0.5), a) -
         pair.inside(static_cast<int32_t>(diag_r * 0.5), nr) +
         pair.inside(static_cast<int32_t>(diag_t_after * 0.5), b) -
         pair.inside(static_cast<int32_t>(diag_t * 0.5), nt));
  dA += lf(e_rt) - lf(e_rt_after) + lf2(diag_r) - lf2(diag_r_after) + lf2(diag_t) -
        lf2(diag_t_after);
  if (weighted) {
    const double w_r = flip_group_weight[r], w_t = flip_group_weight[t];
    dW += weight_pair(e_rt_after, w_rt - w_t + w_r) - weight_pair(e_rt, w_rt);
    dW += weight_inside(diag_r_after, w_diag_r - 2.0 * w_r - self.weight) -
          weight_inside(diag_r, w_diag_r);
    dW += weight_inside(diag_t_after, w_diag_t + 2.0 * w_t + self.weight) -
          weight_inside(diag_t, w_diag_t);
  }

  // Each group's edge ends: v's leave r and join t.
  int32_t ends = self.count;
  for (int32_t s : flip_touched) {
    const int32_t k = flip_group_count[s];
    ends += k < 0 ? -k : k;
    flip_group_count[s] = 0;
    flip_group_weight[s] = 0.0;
  }
  const int32_t e_r = edge_counts_sum[r], e_t = edge_counts_sum[t];
  const int32_t e_r_after = e_r - ends, e_t_after = e_t + ends;
  dA += lf(e_r_after) - lf(e_r) + lf(e_t_after) - lf(e_t);

  double dk;
  if (degree_correction_concentration < 1e8) {
    dk = group_degree_term(a, e_r_after) - group_degree_term(nr, e_r) +
         group_degree_term(b, e_t_after) - group_degree_term(nt, e_t);
  } else {
    const auto part = [this](int32_t n, int32_t e) {
      return e * std::log(static_cast<double>(n)) - group_log_factorial(e);
    };
    dk = part(a, e_r_after) - part(nr, e_r) + part(b, e_t_after) - part(nt, e_t);
  }

  // The score prior of the two groups' sizes and score sums.
  const double tau2 = (group_depth * group_depth) / (individual_depth * individual_depth);
  const auto prior = [tau2](int32_t n, double S) { return group_prior_part(n, S, tau2); };
  const double x = scaled_scores[v];
  const double S_r = group_scaled_score_sums[r], S_t = group_scaled_score_sums[t];
  const double dS = prior(a, S_r - x) - prior(nr, S_r) + prior(b, S_t + x) - prior(nt, S_t);

  dE = beta * (dM.value() + dk + dA + dW) + dS;
  return true;
}

}  // namespace kelvarn
