/*
 * Draws uniforms, integers, normals and bounded proposals from a caller's std::mt19937. Nothing is
 * kept between calls, so the engine state alone fixes the coming draws, and changing how many
 * outputs a function takes, or in which order, shifts everything after it. The three proposals map
 * a parameter to the unit interval, move it there with reflected_step and map it back.
 */
#include "model/random_draws.h"

#include <cmath>
#include <iostream>
#include <limits>
#include <numbers>
#include <sstream>

#include "model/numerics.h"

namespace kelvarn {

// The first output forms the low half. Keeping the top 53 bits makes the result an exact double in
// [0, 1), at most 1 - 2^-53.
double uniform_draw(std::mt19937& rng) {
  const uint64_t x1 = rng();
  const uint64_t x2 = rng();
  const uint64_t bits = (x2 << 32) | x1;
  return static_cast<double>(bits >> 11) * 0x1.0p-53;
}

// Both ends are included and lo must not exceed hi. The high half of output * d picks the value:
// for 1 to 6, d is 6, and output 2^31 + 1 gives 3 * 2^32 + 6, so 1 + 3 = 4. Unsigned arithmetic
// wraps, so d = 0 stands for the full 32-bit range.
int32_t uniform_int(std::mt19937& rng, int32_t lo, int32_t hi) {
  const uint32_t d = static_cast<uint32_t>(hi) - static_cast<uint32_t>(lo) + 1u;
  const uint32_t base = static_cast<uint32_t>(lo);
  if (d == 0) return static_cast<int32_t>(base + static_cast<uint32_t>(rng()));
  uint64_t m = static_cast<uint64_t>(static_cast<uint32_t>(rng())) * d;
  uint32_t low = static_cast<uint32_t>(m);
  // Redrawing when low < t leaves every value equally many outputs; for d = 6, t is 4. As t is
  // below d, the costly modulo is skipped when low is at least d.
  if (low < d) {
    const uint32_t t = (0u - d) % d;  // (2^32 - d) mod d
    while (low < t) {
      m = static_cast<uint64_t>(static_cast<uint32_t>(rng())) * d;
      low = static_cast<uint32_t>(m);
    }
  }
  return static_cast<int32_t>(base + static_cast<uint32_t>(m >> 32));
}

int64_t uniform_int64(std::mt19937& rng, int64_t lo, int64_t hi) {
  const uint64_t d = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo) + 1u;
  const uint64_t base = static_cast<uint64_t>(lo);
  // Ranges of at most 2^32 values take the 32-bit method and one output per try.
  if (d != 0 && d <= (uint64_t{1} << 32)) {
    const uint32_t d32 = static_cast<uint32_t>(d);  // 2^32 wraps to 0
    if (d32 == 0) return static_cast<int64_t>(base + static_cast<uint32_t>(rng()));
    uint64_t m = static_cast<uint64_t>(static_cast<uint32_t>(rng())) * d32;
    uint32_t low = static_cast<uint32_t>(m);
    if (low < d32) {
      const uint32_t t = (0u - d32) % d32;
      while (low < t) {
        m = static_cast<uint64_t>(static_cast<uint32_t>(rng())) * d32;
        low = static_cast<uint32_t>(m);
      }
    }
    return static_cast<int64_t>(base + (m >> 32));
  }
  // Wider ranges: the same method on 64-bit values made of two outputs, the first in the high half.
  auto draw64 = [&rng]() {
    // Separate statements fix which output becomes the high half.
    const uint64_t high = static_cast<uint32_t>(rng());
    const uint64_t low = static_cast<uint32_t>(rng());
    return (high << 32) | low;
  };
  if (d == 0) return static_cast<int64_t>(base + draw64());
  unsigned __int128 m = static_cast<unsigned __int128>(draw64()) * d;
  uint64_t low = static_cast<uint64_t>(m);
  if (low < d) {
    const uint64_t t = (0u - d) % d;
    while (low < t) {
      m = static_cast<unsigned __int128>(draw64()) * d;
      low = static_cast<uint64_t>(m);
    }
  }
  return static_cast<int64_t>(base + static_cast<uint64_t>(m >> 64));
}

// Polar method: points outside the unit circle or with a zero coordinate are redrawn, so s is
// positive and its logarithm finite. The second normal that the pair could give is dropped, and a
// try takes four engine outputs.
double normal_draw(std::mt19937& rng, double mean, double sd) {
  double a, b, s;
  do {
    a = 2.0 * uniform_draw(rng) - 1.0;
    b = 2.0 * uniform_draw(rng) - 1.0;
    s = a * a + b * b;
  } while (!(s < 1.0 && a != 0.0 && b != 0.0));
  if (s <= 1e-4) {
    // Rescale the pair by a power of two so that the ratio is formed from
    // well-scaled numbers; the logarithm gets the exponent back exactly.
    const int e = -std::ilogb(s) / 2;
    // For s = 1e-6, ilogb is -20 and e is 10, so ss is about 1.05 and 20 ln 2 is taken off its
    // logarithm.
    const double as = std::ldexp(a, e);
    const double bs = std::ldexp(b, e);
    const double ss = as * as + bs * bs;
    const double log_s = std::log(ss) - 2.0 * e * std::numbers::ln2;
    return mean + sd * as * std::sqrt(-2.0 * log_s / ss);
  }
  return mean + sd * a * std::sqrt(-2.0 * std::log(s) / s);
}

double reflected_step(std::mt19937& rng, double x, double sigma) {
  const double n = normal_draw(rng, 0.0, sigma);
  // Folds the line onto a circle of length 2 and mirrors its upper half: x = 0.9 with step 0.3
  // gives 1.2, then 0.8. The added 2 is there because fmod keeps the sign of its argument, so x =
  // 0.1 with step -0.3 gives 1.8, then 0.2.
  double y = std::fmod(n + x + 2.0, 2.0);
  if (y > 1.0) y = 2.0 - y;
  return y;
}

// Steps in u = 1 - exp(-a / scale), which takes [0, infinity) to [0, 1). The ends are returned
// directly, u = 1 being infinity.
double exponential_map_proposal(std::mt19937& rng, double a, double scale, double sigma) {
  const double u = a > 0.0 ? 1.0 - std::exp(-a / scale) : 0.0;
  const double moved = reflected_step(rng, u, sigma);
  if (moved >= 1.0) return std::numeric_limits<double>::infinity();
  if (moved <= 0.0) return 0.0;
  return -scale * std::log(1.0 - moved);
}

// The same step through the arctangent, where a = scale sits at u = 0.5.
double arctan_map_proposal(std::mt19937& rng, double a, double scale, double sigma) {
  const double u = 2.0 * std::atan(a / scale) / std::numbers::pi;
  const double moved = reflected_step(rng, u, sigma);
  return scale * std::tan(moved * std::numbers::pi / 2.0);
}

// Steps in the cumulative probability of a normal with mu and sigma, so a = mu starts at p = 0.5.
// A huge or infinite result is reported but still returned unchanged.
double gaussian_proposal(std::mt19937& rng, double a, double mu, double sigma, double move_sigma) {
  const double p = 0.5 * (1.0 + std::erf((a - mu) / (std::sqrt(2.0) * sigma)));
  const double p_new = reflected_step(rng, p, move_sigma);
  const double result = gaussian_inv_cdf(p_new, mu, sigma);
  if (result < -1e10 || result > 1e10) {
    std::ostringstream out;
    out << "Warning: gaussian_proposal result is very large: " << result
        << ". Check if the parameters are set correctly.\n"
        << "Input parameters were: a=" << a << ", mu=" << mu << ", sigma=" << sigma
        << ", move_sigma=" << move_sigma << "\n"
        << "Intermediate values were: p=" << p << ", p_new=" << p_new << "\n";
    std::cerr << out.str() << std::flush;
  }
  return result;
}

}  // namespace kelvarn
