// NegativeBinomialTable: the edge-count term's negative-binomial summands per integer x, by table.
#pragma once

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
// so that ln NB(e; mean, k) = ln C(e + k - 1, e) + e rate(x) - empty(x). Both depend on x only. They are kept in a direct-mapped table of a few thousand slots (a move asks for
// the products of its groups' sizes with their neighbours' sizes, a small set that changes
// little from move to move), each slot holding one x and the generation of the parameters it
// was computed for: a parameter change costs one increment and no refill, and an entry is
// computed only when asked for. A value is the same number whichever slot computed it.
struct NegativeBinomialTable {
  struct Entry {
    int64_t x;
    uint32_t generation;
    double empty;
    double rate;
  };

  double concentration = std::numeric_limits<double>::quiet_NaN();
  double density = std::numeric_limits<double>::quiet_NaN();
  double k = 0.0;
  // Whether the parameters are in the range the table serves: a positive finite density and
  // a concentration up to 1e12 (beyond, the term is the Poisson limit, evaluated elsewhere).
  bool active = false;
  uint32_t generation = 1;
  int32_t shift = 64;
  std::vector<Entry> entries;

  // A table of 2^bits slots (allocated on first use).
  void set_size(int32_t bits) { shift = 64 - bits; }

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
      generation = 1;
    }
    return active;
  }

  double empty(int64_t x) {
    Entry& e = slot(x);
    if (std::isnan(e.empty)) e.empty = k * std::log1p(density * static_cast<double>(x) / k);
    return e.empty;
  }

  double rate(int64_t x) {
    Entry& e = slot(x);
    if (std::isnan(e.rate)) e.rate = -std::log1p(k / (density * static_cast<double>(x)));
    return e.rate;
  }

 private:
  // The slot of x, emptied (both values NaN, to be computed on demand) when it held another
  // product or values of other parameters.
  Entry& slot(int64_t x) {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    if (entries.empty()) entries.assign(size_t{1} << (64 - shift), Entry{-1, 0, kNaN, kNaN});
    // Fibonacci hashing: neighbouring products fall in different slots.
    Entry& e = entries[(static_cast<uint64_t>(x) * 0x9E3779B97F4A7C15ull) >> shift];
    if (e.x != x || e.generation != generation) e = {x, generation, kNaN, kNaN};
    return e;
  }
};

}  // namespace kelvarn
