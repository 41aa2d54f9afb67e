// NegativeBinomialCache: ln NB(m; mean, k) with its parts that depend only on m and k kept.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "model/numerics.h"

namespace kelvarn {

// Gives exactly log_negative_binomial(m, mean, concentration): the same operations in the
// same order, with k ln k and ln C(m + k - 1, m) (negative_binomial_coefficient) for small m
// looked up instead of recomputed.
// The table belongs to one concentration and is refilled, entry by entry as they are asked
// for, after the concentration changes.
struct NegativeBinomialCache {
  static constexpr int32_t kTable = 4096;
  double concentration = std::numeric_limits<double>::quiet_NaN();
  double k = 0.0;
  double k_log_k = 0.0;
  std::vector<double> log_binomials;  // NaN: not computed yet
  // ln n! for n below its size (the data's table), so that a coefficient beyond the table of
  // log_binomials needs one new log-gamma instead of three; none when empty.
  const std::vector<double>* log_factorials = nullptr;
  // The last ln Γ(difference) of large_coefficient, for the argument it was taken at.
  double last_difference = std::numeric_limits<double>::quiet_NaN();
  double last_log_gamma = 0.0;

  // ln NB(m; mean, k) - ln NB(0; mean, k) = ln C(m + k - 1, m) + m ln(mean / (k + mean)),
  // the k-only parts cancelling; the general difference outside the usual range.
  double excess_over_zero(int32_t m, double mean, double concentration_now) {
    if (m < 0 || !(mean > 0.0) || !(concentration_now <= 1e12))
      return (*this)(m, mean, concentration_now) - (*this)(0, mean, concentration_now);
    if (concentration_now != concentration) reset(concentration_now);
    const double md = static_cast<double>(m);
    const double lb = m < kTable ? table_entry(m) : negative_binomial_coefficient(m, k);
    return lb + md * (std::log(mean) - std::log(k + mean));
  }

  // ln C(m + k - 1, m) for m >= 0 and a concentration up to 1e12.
  double coefficient(int32_t m, double concentration_now) {
    if (concentration_now != concentration) reset(concentration_now);
    return m < kTable ? table_entry(m) : large_coefficient(m);
  }

  double operator()(int32_t m, double mean, double concentration_now) {
    if (m < 0) return -std::numeric_limits<double>::infinity();
    if (mean <= 0.0) return m == 0 ? 0.0 : -std::numeric_limits<double>::infinity();
    // Past 1e12 (and for NaN) the term has no per-concentration constants to keep.
    if (!(concentration_now <= 1e12)) return log_negative_binomial(m, mean, concentration_now);
    if (concentration_now != concentration) reset(concentration_now);
    const double md = static_cast<double>(m);
    const double lb = m < kTable ? table_entry(m) : negative_binomial_coefficient(m, k);
    const double head = lb + k_log_k;
    // m ln(mean) is an exact zero for m = 0.
    return (m == 0 ? head : head + md * std::log(mean)) - (md + k) * std::log(k + mean);
  }

 private:
  // negative_binomial_coefficient(m, k), the same operations on the same arguments, with
  // ln Γ(m + 1) from the table of log-factorials and the last ln Γ(difference) reused (the
  // difference is k up to rounding, so it takes few values).
  double large_coefficient(int32_t m) {
    if (log_factorials == nullptr || static_cast<size_t>(m) >= log_factorials->size())
      return negative_binomial_coefficient(m, k);
    const double md = static_cast<double>(m);
    const double a = md + k - 1.0;
    double difference = a - md + 1.0;
    if (!(std::fabs(difference - k) <= 1e-9 * k)) difference = k;
    int sign = 0;
    if (difference != last_difference) {
      last_log_gamma = ::lgamma_r(difference, &sign);
      last_difference = difference;
    }
    return ::lgamma_r(a + 1.0, &sign) - (*log_factorials)[m] - last_log_gamma;
  }

  double table_entry(int32_t m) {
    double& slot = log_binomials[m];
    if (std::isnan(slot)) slot = negative_binomial_coefficient(m, k);
    return slot;
  }

  void reset(double c) {
    concentration = c;
    k = c < 1e-12 ? 1e-12 : c;
    k_log_k = k * std::log(k);
    log_binomials.assign(kTable, std::numeric_limits<double>::quiet_NaN());
  }
};

}  // namespace kelvarn
