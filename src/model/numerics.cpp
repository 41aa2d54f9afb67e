/*
 * Evaluates the log-gamma based terms, the conversion between variation and concentration, and the
 * inverse error function. The factorial, binomial and negative-binomial functions share one
 * thread-safe log-gamma, and variation_to_concentration inverts variation_of_concentration
 * numerically. Arguments outside a function's domain either give a limit such as minus infinity or
 * end the process through exit_with_message.
 */
#include "model/numerics.h"

#include <cmath>
#include <iostream>
#include <limits>
#include <numbers>

#include "model/process_exit.h"

namespace kelvarn {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// lgamma without touching the global `signgam`, so chains on several threads
// can evaluate it concurrently.
inline double log_gamma(double x) {
  int sign = 0;
  return ::lgamma_r(x, &sign);
}

// ln n! for the small n the terms ask for most, the same values as computed on demand.
constexpr int32_t kLogFactorials = 1 << 16;

// The table is filled on the first call; initialization of a function-local static is thread-safe,
// so chains may race to that call.
const std::vector<double>& log_factorial_table() {
  static const std::vector<double> table = [] {
    std::vector<double> t(kLogFactorials);
    for (int32_t n = 0; n < kLogFactorials; ++n) t[n] = log_gamma(static_cast<double>(n) + 1.0);
    return t;
  }();
  return table;
}

}  // namespace

double log_factorial(int32_t n) {
  if (n >= 0 && n < kLogFactorials) return log_factorial_table()[n];
  return log_gamma(static_cast<double>(n) + 1.0);
}

// Uses n!! = 2^h h! with h = n / 2, which holds for even n only: n = 6 gives h = 3 and ln(8 * 6) =
// ln 48.
double log_factorial2(int32_t n) {
  if (n & 1) {
    exit_with_message(std::cout, "Error: log_factorial2 called with odd integer.\n", 0);
  }
  const int32_t h = n / 2;
  return static_cast<double>(h) * std::log(2.0) + log_gamma(static_cast<double>(h) + 1.0);
}

// Gamma functions in place of factorials allow non-integer arguments, which
// variation_of_concentration relies on.
double log_binomial(double a, double b) {
  if (b == 0.0) return 0.0;
  return log_gamma(a + 1.0) - log_gamma(b + 1.0) - log_gamma(a - b + 1.0);
}

// A mean of zero or less puts all mass on m = 0. Concentrations below 1e-12 are raised to it, and
// above 1e12 the Poisson limit replaces the formula. NegativeBinomialCache promises exactly these
// values, so a change to the order of operations here must be made there too.
double log_negative_binomial(int32_t m, double mean, double concentration) {
  if (m < 0) return -kInf;
  if (mean <= 0.0) return m == 0 ? 0.0 : -kInf;
  double k = concentration;
  if (k < 1e-12) k = 1e-12;
  const double md = static_cast<double>(m);
  if (k > 1e12) return md * std::log(mean) - mean - log_gamma(md + 1.0);
  return negative_binomial_coefficient(m, k) + k * std::log(k) + md * std::log(mean) -
         (md + k) * std::log(k + mean);
}

double negative_binomial_coefficient(int32_t m, double k) {
  // log_binomial(m + k - 1, m), whose last log-gamma is taken at (m + k - 1) - m + 1. That
  // difference is k up to rounding while k is not small beside m; for a small k beside a large
  // m it cancels (k = 1e-12 is lost entirely from m = 4096 on), and k itself is used instead.
  const double md = static_cast<double>(m);
  const double a = md + k - 1.0;
  double difference = a - md + 1.0;
  if (!(std::fabs(difference - k) <= 1e-9 * k)) difference = k;
  // For m = 2 and k = 3, a is 4 and the difference 3, giving ln 24 - ln 2 - ln 2 = ln 6, which is
  // ln C(4, 2).
  return m == 0 ? 0.0 : log_gamma(a + 1.0) - log_gamma(md + 1.0) - log_gamma(difference);
}

// Subtracting the largest value first keeps exp from overflowing: {1000, 1000} gives 1000 + ln 2.
// An empty sum is ln 0, minus infinity.
double log_sum_exp(std::vector<double> values) {
  if (values.empty()) return -kInf;
  double largest = values[0];
  for (double x : values) {
    if (largest < x) largest = x;
  }
  double sum = 0.0;
  for (double x : values) sum += std::exp(x - largest);
  return largest + std::log(sum);
}

// The binomial works out to Γ(c + 1/2) / (Γ(1/2) Γ(c + 1)), which falls from 1 at c = 0 towards 0
// as c grows; c = 1 gives 0.5.
double variation_of_concentration(double c) {
  if (c < 0.0) {
    exit_with_message(std::cerr, "Error: Concentration parameter cannot be negative.\n", 1);
  }
  if (c == 0.0) return 1.0;
  if (std::isinf(c)) return 0.0;
  return std::exp(log_binomial(c - 0.5, -0.5));
}

double variation_to_concentration(double v, double tol, int32_t max_iter) {
  if (v == 0.0) return kInf;
  if (v == 1.0) return 0.0;
  if (v < 0.0 || v > 1.0) {
    exit_with_message(std::cerr, "Error: Variation parameter must be in [0, 1].\n", 1);
  }
  double lo = 1e-12;
  double f_lo = variation_of_concentration(lo) - v;
  double hi = 1.0;
  double f_hi = variation_of_concentration(hi) - v;
  // The variation decreases with c, so hi doubles until it falls to v or below. For v = 0.4, hi =
  // 1 gives 0.5 and hi = 2 gives 0.375, so the root lies below 2.
  for (int doubling = 0; doubling < 200 && f_hi > 0.0; ++doubling) {
    hi = 2.0 * hi;
    f_hi = variation_of_concentration(hi) - v;
    if (hi > 1e12) break;
  }
  if (f_hi * f_lo > 0.0) return 1.0;
  for (int32_t iter = 0; iter < max_iter; ++iter) {
    const double mid = (hi + lo) / 2.0;
    const double f = variation_of_concentration(mid) - v;
    if (std::fabs(f) <= tol) return mid;
    // The same sign as at lo means the root is above mid. Only the sign at lo is compared, so f_hi
    // needs no update.
    if (f * f_lo > 0.0) {
      lo = mid;
      f_lo = f;
    } else {
      hi = mid;
    }
  }
  return (hi + lo) / 2.0;
}

double inverse_erf(double x) {
  if (x < -1.0 || x > 1.0) {
    exit_with_message(std::cerr, "Error: inverse_erf called with argument outside [-1, 1].\n", 1);
  }
  const double ax = std::fabs(x);
  if (ax == 1.0) return std::copysign(kInf, x);
  if (ax > 0.999) {
    // Near the ends, 1 - erf(y) is about exp(-y^2) / (y sqrt(pi)). Solving for t = y^2 takes one
    // correction step for the ln y part; |x| = 0.9999 gives about 2.75.
    double t = -std::log(1.0 - ax) - 0.5 * std::log(std::numbers::pi);
    t = t - 0.5 * std::log(t);
    return std::copysign(std::sqrt(t), x);
  }
  // Single-precision polynomial in w = ln(1 - x^2), every step a fused multiply-add.
  const float xf = static_cast<float>(x);
  const float w = std::log(std::fmaf(xf, -xf, 1.0f));
  float p;
  // As larger |x| has already returned, this branch serves only the sliver from about 0.9989 to
  // 0.999.
  if (std::fabs(w) > 6.125f) {
    p = 3.03697567e-10f;
    p = std::fmaf(p, w, 2.93243101e-8f);
    p = std::fmaf(p, w, 1.22150334e-6f);
    p = std::fmaf(p, w, 2.84108955e-5f);
    p = std::fmaf(p, w, 3.93552968e-4f);
    p = std::fmaf(p, w, 3.02698812e-3f);
    p = std::fmaf(p, w, 4.83185798e-3f);
    p = std::fmaf(p, w, -2.64646143e-1f);
    p = std::fmaf(p, w, 8.40016484e-1f);
  } else {
    p = 5.43877832e-9f;
    p = std::fmaf(p, w, 1.43285448e-7f);
    p = std::fmaf(p, w, 1.22774793e-6f);
    p = std::fmaf(p, w, 1.12963626e-7f);
    p = std::fmaf(p, w, -5.61530760e-5f);
    p = std::fmaf(p, w, -1.47697632e-4f);
    p = std::fmaf(p, w, 2.31468678e-3f);
    p = std::fmaf(p, w, 1.15392581e-2f);
    p = std::fmaf(p, w, -2.32015476e-1f);
    p = std::fmaf(p, w, 8.86226892e-1f);
  }
  // w depends on x^2 alone, so this factor supplies the sign and makes the result odd in x.
  const float r = p * xf;
  return static_cast<double>(r);
}

// p = 0.5 returns mu, and for positive sigma p = 0 and p = 1 return minus and plus infinity.
double gaussian_inv_cdf(double p, double mu, double sigma) {
  return mu + std::sqrt(2.0) * sigma * inverse_erf(2.0 * p - 1.0);
}

}  // namespace kelvarn
