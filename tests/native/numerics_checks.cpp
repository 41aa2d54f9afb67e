// Scenarios for the numerical helpers and the random draws, read back by the Python tests.
//
// Usage: numerics_checks SCENARIO [ARG]. Value scenarios print "name value" lines with full
// precision; "draws" prints the engine's raw outputs followed by the results of a fixed
// sequence of draws from a fresh engine with the same seed, so that the test can replay the
// sequence from the raw outputs; the error scenarios end the process with their message.
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "check_support.h"
#include "model/numerics.h"
#include "model/random_draws.h"

using namespace kelvarn;

namespace {

// Runs one named scenario per process and prints the numerical helpers' results for another
// program to judge, while a few scenarios compare results here and record failures. Doubles are
// printed with 17 significant digits, enough to read back the same value. Scenarios with random
// draws seed their own engines, so their output repeats from run to run, but it also depends on
// the order of the draws. main picks the scenario, passes on its argument and turns the failure
// count into the exit status.
void value(const char* name, double v) { std::printf("%s %.17g\n", name, v); }

void values() {
  const double nan = std::nan("");
  // The labels are the keys by which results are found in the output, so a label has to change
  // together with its call. Many of the arguments sit at edges, such as zero, negative or
  // non-integer values.
  value("log_factorial(0)", log_factorial(0));
  value("log_factorial(5)", log_factorial(5));
  value("log_factorial2(4)", log_factorial2(4));
  value("log_factorial2(0)", log_factorial2(0));
  value("log_factorial2(10)", log_factorial2(10));
  value("log_binomial(-1,0)", log_binomial(-1, 0));
  value("log_binomial(3.5,0)", log_binomial(3.5, 0));
  value("log_binomial(5,2)", log_binomial(5, 2));
  value("log_binomial(7.5,2.25)", log_binomial(7.5, 2.25));
  value("log_negative_binomial(0,0,2)", log_negative_binomial(0, 0.0, 2.0));
  value("log_negative_binomial(1,0,2)", log_negative_binomial(1, 0.0, 2.0));
  value("log_negative_binomial(-1,3,2)", log_negative_binomial(-1, 3.0, 2.0));
  value("log_negative_binomial(4,1.5,3)", log_negative_binomial(4, 1.5, 3.0));
  value("log_negative_binomial(3,2.5,2e12)", log_negative_binomial(3, 2.5, 2e12));
  value("log_negative_binomial(3,2.5,0)", log_negative_binomial(3, 2.5, 0.0));
  value("log_negative_binomial(3,2.5,1e-12)", log_negative_binomial(3, 2.5, 1e-12));
  for (int32_t m : {10, 4096, 5000, 10000, 16384, 20000}) {
    // The second argument equals the first, but the label keeps the letter m there: the second key
    // is log_negative_binomial(4096,m,1e-12).
    const std::string name = "log_negative_binomial(" + std::to_string(m) + ",m,1e-12)";
    value(name.c_str(), log_negative_binomial(m, m, 1e-12));
  }
  value("log_sum_exp([])", log_sum_exp(std::vector<double>{}));
  value("log_sum_exp([0,0,0])", log_sum_exp(std::vector<double>{0.0, 0.0, 0.0}));
  // exp(1000) overflows a double, so the sum has to be formed relative to the largest entry: 1000
  // + log(1 + e^-1), about 1000.3133. The entry -1000 adds nothing visible.
  value("log_sum_exp([1000,-1000,999])", log_sum_exp(std::vector<double>{1000.0, -1000.0, 999.0}));
  value("variation_of_concentration(0)", variation_of_concentration(0.0));
  value("variation_of_concentration(1)", variation_of_concentration(1.0));
  value("variation_of_concentration(inf)",
        variation_of_concentration(std::numeric_limits<double>::infinity()));
  value("variation_to_concentration(1)", variation_to_concentration(1.0, 1e-8, 100));
  value("variation_to_concentration(0)", variation_to_concentration(0.0, 1e-8, 100));
  value("variation_to_concentration(0.5)", variation_to_concentration(0.5, 1e-8, 100));
  value("variation_to_concentration(0.2)", variation_to_concentration(0.2, 1e-8, 100));
  value("variation_to_concentration(0.999)", variation_to_concentration(0.999, 1e-8, 100));
  // The target is smaller than the 1e-8 passed as the second argument, unlike the ordinary targets
  // above.
  value("variation_to_concentration(1e-9)", variation_to_concentration(1e-9, 1e-8, 100));
  value("variation_to_concentration(nan)", variation_to_concentration(nan, 1e-8, 100));
  // Three iterations instead of 100, so the result reflects how the search proceeds and not just
  // where it ends.
  value("variation_to_concentration(0.3,max_iter=3)", variation_to_concentration(0.3, 1e-8, 3));
  value("inverse_erf(0)", inverse_erf(0.0));
  // The mathematical inverse is infinite at 1 and -1, so these two lines pin down what the helper
  // returns at the ends of its range.
  value("inverse_erf(1)", inverse_erf(1.0));
  value("inverse_erf(-1)", inverse_erf(-1.0));
  value("gaussian_inv_cdf(0.5,3,2)", gaussian_inv_cdf(0.5, 3.0, 2.0));
  // The 0.975 quantile lies about 1.96 standard deviations above the mean, so the value is near 1
  // + 2 * 1.96 = 4.92.
  value("gaussian_inv_cdf(0.975,1,2)", gaussian_inv_cdf(0.975, 1.0, 2.0));
}

// The three-argument form must give exactly the same double as the vector form, so that callers
// can use either without changing a result.
void log_sum_exp_overload() {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::nan("");
  std::vector<double> specials = {0.0, -1.5, 3.25, 700.0, -700.0, 1e-300, inf, -inf, nan};
  std::mt19937 rng(3);
  // Adds ordinary values to the nine special ones, for 2009 entries in all. The fixed seed makes a
  // failure repeatable.
  for (int k = 0; k < 2000; ++k) specials.push_back(normal_draw(rng, 0.0, 50.0));
  const size_t n = specials.size();
  for (size_t t = 0; t < 20000; ++t) {
    // Different strides and offsets mix the entries without further random draws: t = 0 takes
    // entries 0, 3 and 5, which are 0.0, 700.0 and 1e-300.
    const double a = specials[t % n], b = specials[(t * 7 + 3) % n], c = specials[(t * 13 + 5) % n];
    const double v = log_sum_exp(std::vector<double>{a, b, c});
    const double w = log_sum_exp(a, b, c);
    // NaN is unequal to itself, so two NaN results need their own test; all other pairs must match
    // exactly, infinities included.
    if (!((std::isnan(v) && std::isnan(w)) || v == w)) {
      char what[160];
      std::snprintf(what, sizeof what, "log_sum_exp(%g, %g, %g): %.17g vs %.17g", a, b, c, v, w);
      checks::fail(what);
      // Stops at the first mismatch, which keeps one fault from printing thousands of lines.
      return;
    }
  }
}

void inverse_erf_values() {
  // The points crowd together between 0.998 and 0.9995, on both sides of 0.999, and some are
  // negative to cover the sign.
  const double xs[] = {1e-8,  0.001, 0.1,   -0.3,  0.5,    0.77,    -0.9, 0.95,
                       0.99,  0.995, 0.998, 0.9989, 0.99895, 0.999, -0.999, 0.99905,
                       0.9995, -0.9999, 0.999999};
  for (double x : xs) std::printf("%.17g %.17g\n", x, inverse_erf(x));
}

// ---------------------------------------------------------------- draws

void draws(uint32_t seed) {
  // A separate engine produces the raw list, so the second one below starts from the same state
  // and its draws can be retraced output by output.
  std::mt19937 raw(seed);
  std::printf("raw");
  // The list has to be at least as long as what the draws below consume. Rejections make that
  // number vary with the seed, so added calls may need a longer list.
  for (int k = 0; k < 4000; ++k) std::printf(" %" PRIu32, static_cast<uint32_t>(raw()));
  std::printf("\n");

  // All the helpers below capture this one engine by reference. Inserting, removing or reordering
  // a call shifts every later result, and the replay must follow the same order.
  std::mt19937 rng(seed);
  auto call_int = [&](int32_t lo, int32_t hi, int times) {
    for (int k = 0; k < times; ++k) {
      std::printf("uniform_int %" PRId32 " %" PRId32 " %" PRId32 "\n", lo, hi, uniform_int(rng, lo, hi));
    }
  };
  auto call_int64 = [&](int64_t lo, int64_t hi, int times) {
    for (int k = 0; k < times; ++k) {
      std::printf("uniform_int64 %" PRId64 " %" PRId64 " %" PRId64 "\n", lo, hi,
                  uniform_int64(rng, lo, hi));
    }
  };
  // a, b and c are only echoed, with 0 for unused places. Nothing ties them to the arguments
  // inside f, so both must be edited together.
  auto call_real = [&](const char* name, double a, double b, double c, int times, auto f) {
    for (int k = 0; k < times; ++k) std::printf("%s %.17g %.17g %.17g %.17g\n", name, a, b, c, f());
  };

  call_real("uniform_draw", 0, 0, 0, 5, [&] { return uniform_draw(rng); });
  call_int(0, 5, 30);
  call_int(-3, 3, 10);
  // A range with a single value: the result is known in advance, and the replay shows whether an
  // engine output is used up for it.
  call_int(7, 7, 2);
  // The full range has 2^32 values, so neither hi - lo nor the count fits in int32_t.
  call_int(std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), 3);
  call_int(0, std::numeric_limits<int32_t>::max(), 5);
  call_int(-5, std::numeric_limits<int32_t>::max() - 5, 30);  // d = 2^31 + 1: frequent rejection
  call_int64(0, 10, 5);
  call_int64(-2, (int64_t{1} << 32) - 3, 3);  // exactly 2^32 values: one output each
  // The range has 2^40 + 6 values, more than a single 32-bit engine output can cover.
  call_int64(-5, int64_t{1} << 40, 5);
  call_int64(0, int64_t{3} << 61, 20);       // frequent rejection on 64-bit values
  call_real("normal_draw", 0.0, 1.0, 0, 10, [&] { return normal_draw(rng, 0.0, 1.0); });
  call_real("normal_draw", 2.0, 0.5, 0, 5, [&] { return normal_draw(rng, 2.0, 0.5); });
  call_real("reflected_step", 0.95, 0.3, 0, 10, [&] { return reflected_step(rng, 0.95, 0.3); });
  call_real("reflected_step", 0.0, 2.0, 0, 10, [&] { return reflected_step(rng, 0.0, 2.0); });
  call_real("reflected_step", -0.5, 4.0, 0, 10, [&] { return reflected_step(rng, -0.5, 4.0); });
  call_real("exponential_map_proposal", 1.5, 2.0, 0.2, 5,
            [&] { return exponential_map_proposal(rng, 1.5, 2.0, 0.2); });
  call_real("exponential_map_proposal", -1.0, 1.0, 0.2, 5,
            [&] { return exponential_map_proposal(rng, -1.0, 1.0, 0.2); });
  call_real("exponential_map_proposal", 0.5, 1.0, 3.0, 10,
            [&] { return exponential_map_proposal(rng, 0.5, 1.0, 3.0); });
  call_real("arctan_map_proposal", 0.7, 1.0, 0.2, 5,
            [&] { return arctan_map_proposal(rng, 0.7, 1.0, 0.2); });
  call_real("arctan_map_proposal", -3.0, 0.5, 0.4, 5,
            [&] { return arctan_map_proposal(rng, -3.0, 0.5, 0.4); });
}

void uniform_int_counts() {
  std::mt19937 rng(2024);
  std::vector<long> counts(6, 0);
  for (int k = 0; k < 60000; ++k) {
    const int32_t v = uniform_int(rng, 10, 15);
    // Tested before the value is used as an index, since v - 10 would otherwise reach outside the
    // six counters.
    if (v < 10 || v > 15) {
      checks::fail("out of range: " + std::to_string(v));
      return;
    }
    ++counts[v - 10];
  }
  std::printf("counts");
  // About 10000 per value is expected, with a standard deviation of about 91.
  for (long c : counts) std::printf(" %ld", c);
  std::printf("\n");
  // A wide range straddling zero: both halves are reached.
  long negative = 0;
  // The comparison adds 1 for a negative value and 0 otherwise, so the share should be close to
  // one half.
  for (int k = 0; k < 20000; ++k) negative += uniform_int(rng, -1000000000, 1000000000) < 0;
  std::printf("negative_share %.6f\n", negative / 20000.0);
}

void normal_moments() {
  std::mt19937 rng(99);
  double sum = 0.0, sum2 = 0.0;
  const int n = 200000;
  for (int k = 0; k < n; ++k) {
    const double v = normal_draw(rng, 1.0, 2.0);
    sum += v;
    sum2 += v * v;
  }
  const double mean = sum / n;
  // The variance is the mean square less the squared mean. For mean 1 and deviation 2 that is
  // about 5 - 1 = 4.
  std::printf("mean %.6f\nvariance %.6f\n", mean, sum2 / n - mean * mean);
}

void normal_draw_small_radius() {
  // Find an engine state whose first pair lands within s <= 1e-4 of the origin, where the
  // pair is rescaled before the ratio is formed; the value must match the plain formula.
  for (uint32_t seed = 0; seed < 2000000; ++seed) {
    std::mt19937 probe(seed);
    // Repeats the first step of the polar method on a probe engine: two uniform values stretched
    // to the square from -1 to 1, the first of which gives the result.
    const double a = 2.0 * uniform_draw(probe) - 1.0;
    const double b = 2.0 * uniform_draw(probe) - 1.0;
    const double s = a * a + b * b;
    // Pairs with a zero coordinate are passed over too, which also keeps s = 0 out of the
    // logarithm and the division below.
    if (s > 1e-4 || a == 0.0 || b == 0.0) continue;
    std::mt19937 rng(seed);
    const double got = normal_draw(rng, 0.5, 2.0);
    const double expected = 0.5 + 2.0 * a * std::sqrt(-2.0 * std::log(s) / s);
    // A relative tolerance is needed because rescaling the pair rounds differently from the plain
    // formula.
    EXPECT(std::fabs(got - expected) <= 1e-14 * std::fabs(expected));
    EXPECT(rng == probe);  // one pair consumed
    std::printf("seed %u s %.3g value %.17g\n", seed, s, got);
    return;
  }
  checks::fail("no small pair found");
}

void proposal_compositions() {
  // gaussian_proposal moves the normal distribution function of `a` by a reflected step and maps back.
  std::mt19937 rng(17);
  for (int k = 0; k < 200; ++k) {
    const double a = normal_draw(rng, 0.0, 2.0);
    // Copied before the call, so that the reflected step below draws the same random numbers as
    // the one inside gaussian_proposal.
    std::mt19937 copy = rng;
    const double got = gaussian_proposal(rng, a, 0.5, 1.5, 0.1);
    // The normal distribution function with mean 0.5 and deviation 1.5, which turns a = 0.5 into p
    // = 0.5.
    const double p = 0.5 * (1.0 + std::erf((a - 0.5) / (std::sqrt(2.0) * 1.5)));
    const double expected = gaussian_inv_cdf(reflected_step(copy, p, 0.1), 0.5, 1.5);
    EXPECT(got == expected);
    // Equal engines show that the proposal uses exactly the draws of one reflected step.
    EXPECT(rng == copy);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: numerics_checks SCENARIO [ARG]\n");
    return 2;
  }
  const std::string scenario = argv[1];
  const std::string arg = argc > 2 ? argv[2] : "";
  if (scenario == "values") {
    values();
  } else if (scenario == "log_sum_exp_overload") {
    log_sum_exp_overload();
  } else if (scenario == "inverse_erf") {
    inverse_erf_values();
  } else if (scenario == "draws") {
    // stoul throws if no seed is given, and the cast keeps the low 32 bits.
    draws(static_cast<uint32_t>(std::stoul(arg)));
  } else if (scenario == "reflected_example") {
    // reflected_example X STEP: sigma is chosen so that the engine's next normal value is STEP.
    const double x = std::stod(arg);
    const double step = std::stod(argv[3]);
    std::mt19937 rng(8);
    std::mt19937 copy = rng;
    // The copy reveals the next standard normal value z without advancing rng, and sigma = STEP /
    // z makes z * sigma equal STEP. If z were 1.5, a STEP of 0.3 would give sigma 0.2.
    const double sigma = step / normal_draw(copy, 0.0, 1.0);
    std::printf("%.17g\n", reflected_step(rng, x, sigma));
  } else if (scenario == "uniform_int_counts") {
    uniform_int_counts();
  } else if (scenario == "normal_moments") {
    normal_moments();
  } else if (scenario == "normal_small_radius") {
    normal_draw_small_radius();
  } else if (scenario == "proposal_compositions") {
    proposal_compositions();
  } else if (scenario == "log_factorial2") {
    value("result", log_factorial2(std::stoi(arg)));
  } else if (scenario == "variation_of_concentration") {
    value("result", variation_of_concentration(std::stod(arg)));
  } else if (scenario == "variation_to_concentration") {
    value("result", variation_to_concentration(std::stod(arg), 1e-8, 100));
  } else if (scenario == "inverse_erf_at") {
    value("result", inverse_erf(std::stod(arg)));
  } else if (scenario == "gaussian_inv_cdf") {
    value("result", gaussian_inv_cdf(std::stod(arg), 0.0, 1.0));
  } else if (scenario == "gaussian_proposal") {
    // A mean far beyond 1e10 makes every result large enough for the warning.
    std::mt19937 rng(5);
    value("result", gaussian_proposal(rng, 2e11, 2e11, 1.0, 0.1));
  } else {
    std::fprintf(stderr, "unknown scenario %s\n", scenario.c_str());
    return 2;
  }
  // Nothing like "ok" is printed here, because standard output carries the values that are read
  // back; the status alone reports failed expectations.
  return checks::failures ? 1 : 0;
}
