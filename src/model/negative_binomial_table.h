// NegativeBinomialTable: the edge-count term's negative-binomial summands per integer x, by table.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace kelvarn {

// A pair of distinct groups of sizes n_r and n_s has the mean edge count mean = density * x
// with x = n_r n_s (inside a group of n nodes, mean = density / 2 * x with x = n^2), and with
// the concentration k the summands are
//   empty(x) = -ln NB(0; mean, k) = k ln(1 + mean / k)          (no edges)
//   rate(x)  = ln(mean) - ln(k + mean) = -ln(1 + k / mean)      (per edge)
// so that ln NB(e; mean, k) = ln C(e + k - 1, e) + e rate(x) - empty(x). Both depend on x
// only. They are kept per x, computed when first asked for and marked with the generation of
// the parameters they belong to, so that a parameter change costs one increment and no refill:
// densely below a bound proportional to the number of nodes (the products of group sizes
// there recur as the sizes wander), and above it in a direct-mapped table of a few thousand
// slots holding one x each (few products are that large: they need groups of thousands of
// nodes, of which there are few). A value is the same number wherever it was computed.
struct NegativeBinomialTable {
  struct Values {
    double empty;
    double rate;
  };
  struct Entry {
    int64_t x;
    uint32_t generation;
    Values values;
  };

  double concentration = std::numeric_limits<double>::quiet_NaN();
  double density = std::numeric_limits<double>::quiet_NaN();
  double k = 0.0;
  // Whether the parameters are in the range the table serves: a positive finite density and
  // a concentration up to 1e12 (beyond, the term is the Poisson limit, evaluated elsewhere).
  bool active = false;
  uint32_t generation = 1;
  // Dense part: x below dense_bound, grown as larger x are asked for.
  int64_t dense_bound = 0;
  std::vector<Values> dense;
  std::vector<uint32_t> dense_generation;
  // Direct-mapped part: 2^(64 - shift) slots, allocated on first use.
  int32_t shift = 64;
  std::vector<Entry> entries;

  void set_size(int64_t dense_limit, int32_t bits) {
    dense_bound = dense_limit;
    shift = 64 - bits;
  }

  // Makes the entries those of (concentration_now, density_now) and tells whether it serves them.
  bool prepare(double concentration_now, double density_now) {
    if (concentration_now == concentration && density_now == density) return active;
    concentration = concentration_now;
    density = density_now;
    active = concentration_now <= 1e12 && density_now > 0.0 && std::isfinite(density_now);
    k = concentration_now < 1e-12 ? 1e-12 : concentration_now;
    if (++generation == 0) {
      // After 2^32 parameter changes the generations could match again: start over once.
      for (Entry& e : entries) e.generation = 0;
      std::fill(dense_generation.begin(), dense_generation.end(), 0u);
      generation = 1;
    }
    return active;
  }

  double empty(int64_t x) {
    Values& v = slot(x);
    if (std::isnan(v.empty)) v.empty = k * std::log1p(density * static_cast<double>(x) / k);
    return v.empty;
  }

  double rate(int64_t x) {
    Values& v = slot(x);
    if (std::isnan(v.rate)) v.rate = -std::log1p(k / (density * static_cast<double>(x)));
    return v.rate;
  }

 private:
  // The values of x, both NaN (to be computed on demand) when they belong to other
  // parameters or the slot held another product.
  Values& slot(int64_t x) {
    if (x < static_cast<int64_t>(dense.size())) {
      if (dense_generation[x] == generation) return dense[x];
    } else if (x >= dense_bound && !entries.empty()) {
      Entry& e = entries[hash(x)];
      if (e.x == x && e.generation == generation) return e.values;
    }
    return fresh_slot(x);
  }

  size_t hash(int64_t x) const {
    // Fibonacci hashing: neighbouring products fall in different slots.
    return (static_cast<uint64_t>(x) * 0x9E3779B97F4A7C15ull) >> shift;
  }

  [[gnu::noinline]] Values& fresh_slot(int64_t x) {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    if (x < dense_bound) {
      if (x >= static_cast<int64_t>(dense.size())) {
        const int64_t grown = std::max<int64_t>(x + x / 2, 1024);
        const size_t size = static_cast<size_t>(std::min<int64_t>(dense_bound, grown));
        dense.resize(size);
        dense_generation.resize(size, 0u);
      }
      if (dense_generation[x] != generation) {
        dense_generation[x] = generation;
        dense[x] = {kNaN, kNaN};
      }
      return dense[x];
    }
    if (entries.empty()) entries.assign(size_t{1} << (64 - shift), Entry{-1, 0, {kNaN, kNaN}});
    Entry& e = entries[hash(x)];
    if (e.x != x || e.generation != generation) e = {x, generation, {kNaN, kNaN}};
    return e.values;
  }
};

}  // namespace kelvarn
