// Log-combinatorics, concentration conversion and the inverse error function.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace kelvarn {

double log_factorial(int32_t n);
double log_factorial2(int32_t n);
double log_binomial(double a, double b);
double log_negative_binomial(int32_t m, double mean, double concentration);
// ln C(m + k - 1, m) as log_negative_binomial takes it, for a concentration k >= 1e-12.
double negative_binomial_coefficient(int32_t m, double k);
double log_sum_exp(std::vector<double> values);
// Same value as log_sum_exp({a, b, c}), without building a vector; inline, as the score moves
// call it for every comparison they touch. The largest argument's term is e^0 = 1 exactly,
// which it takes without calling exp.
inline double log_sum_exp(double a, double b, double c) {
  // Same largest-element choice and summation order as the vector version.
  double largest = a;
  if (largest < b) largest = b;
  if (largest < c) largest = c;
  auto term = [largest](double x) {
    const double d = x - largest;
    return d == 0.0 ? 1.0 : std::exp(d);
  };
  double sum = 0.0;
  sum += term(a);
  sum += term(b);
  sum += term(c);
  return largest + std::log(sum);
}
double variation_of_concentration(double c);
double variation_to_concentration(double v, double tol, int32_t max_iter);
double inverse_erf(double x);
double gaussian_inv_cdf(double p, double mu, double sigma);

}  // namespace kelvarn
