// EdgeCountSummands: the edge-count term's summands of a group pair and of a group's inside.
#pragma once

#include <cstdint>

#include "model/compensated_sum.h"
#include "model/mcmc.h"

namespace kelvarn {

// The full evaluation and the moves' updates take every summand from here, so that a pair's
// summand is the same number in both. From the tables while the parameters are in their
// range, from the negative-binomial caches otherwise.
struct EdgeCountSummands {
  const MCMC& m;
  const bool between_table, inside_table;

  explicit EdgeCountSummands(const MCMC& model)
      : m(model),
        between_table(model.between_groups.prepare(model.concentration_out, model.density_out)),
        inside_table(model.inside_groups.prepare(model.concentration_in, model.density_in * 0.5)) {}

  // -ln NB(0; mean, k) of a pair of groups of nr and ns nodes without edges between them.
  double empty(int32_t nr, int32_t ns) const {
    if (between_table) return m.between_groups.empty(static_cast<int64_t>(nr) * ns);
    return -m.negative_binomial_out(0, between_groups_mean(nr, m.density_out, ns),
                                    m.concentration_out);
  }

  // ln NB(e; mean, k) - ln NB(0; mean, k) of a pair with e > 0 edges.
  double excess(int32_t e, int32_t nr, int32_t ns) const {
    if (between_table) return coefficient(e) + e * rate(nr, ns);
    return m.negative_binomial_out.excess_over_zero(
        e, between_groups_mean(nr, m.density_out, ns), m.concentration_out);
  }

  // The two parts of excess() while the table serves: excess = coefficient(e) + e rate(nr, ns).
  double coefficient(int32_t e) const {
    return m.negative_binomial_out.coefficient(e, m.concentration_out);
  }
  double rate(int32_t nr, int32_t ns) const {
    return m.between_groups.rate(static_cast<int64_t>(nr) * ns);
  }

  // -ln NB(e; mean, k) of the e edges inside a group of n nodes.
  double inside(int32_t e, int32_t n) const {
    if (inside_table) {
      const int64_t x = static_cast<int64_t>(n) * n;
      const double empty = m.inside_groups.empty(x);
      if (e == 0) return empty;
      return empty - m.negative_binomial_in.coefficient(e, m.concentration_in) -
             e * m.inside_groups.rate(x);
    }
    const double nd = n;
    return -m.negative_binomial_in(e, nd * m.density_in * nd * 0.5, m.concentration_in);
  }
};

}  // namespace kelvarn
