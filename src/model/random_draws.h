// Random draws and proposal maps, all taken from a model's 32-bit Mersenne Twister.
#pragma once

#include <cstdint>
#include <random>

namespace kelvarn {

double uniform_draw(std::mt19937& rng);
int32_t uniform_int(std::mt19937& rng, int32_t lo, int32_t hi);
// Ranges of up to 2^32 values draw exactly like uniform_int (one output per try);
// wider ranges use 64-bit values made of two outputs, the first in the high half.
int64_t uniform_int64(std::mt19937& rng, int64_t lo, int64_t hi);
double normal_draw(std::mt19937& rng, double mean, double sd);
double reflected_step(std::mt19937& rng, double x, double sigma);
double exponential_map_proposal(std::mt19937& rng, double a, double scale, double sigma);
double arctan_map_proposal(std::mt19937& rng, double a, double scale, double sigma);
double gaussian_proposal(std::mt19937& rng, double a, double mu, double sigma, double move_sigma);

}  // namespace kelvarn
