// SampleColumns: retained samples stored column by column (partition and scores as rows of N).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace kelvarn {

class MCMC;

// The real-valued fields of a sample besides the scores, in this order.
inline constexpr std::array<const char*, 18> sample_number_fields = {
    "beta", "density_in", "density_out", "variation_in", "variation_out", "degree_correction",
    "individual_depth", "group_depth", "ties_parameter", "H_A_b", "H_b", "H_M", "H_k",
    "H_A_G_k_M_b", "H_A_G_b", "H_Adir_G_A_s_nu", "H_s_G_b_depths", "H_W"};

// Room for `capacity` samples of `num_nodes` nodes, allocated once; rows are written in place by
// write_sample (each by one thread) and never move except through keep_rows. Every column is
// left uninitialised until written, so rows that are never filled cost address space only; the
// partition and score blocks are row-major (sample × node).
struct SampleColumns {
  SampleColumns() = default;
  SampleColumns(int32_t num_nodes, std::size_t capacity);

  int32_t num_nodes = 0;
  std::size_t capacity = 0;
  std::size_t rows = 0;  // rows in use, from the first (set by keep_rows)
  std::unique_ptr<int32_t[]> partition;
  std::unique_ptr<double[]> scores;
  std::unique_ptr<int32_t[]> chain_id;
  std::unique_ptr<int32_t[]> num_groups;
  std::unique_ptr<uint8_t[]> two_layer_mode;
  std::unique_ptr<uint8_t[]> weighted_SBM;
  // The home advantage of each sample, handed on only by fits with games at a home venue.
  std::unique_ptr<double[]> home_advantage;
  bool has_home_advantage = false;
  // numbers[f][row] is field sample_number_fields[f] of sample `row`.
  std::array<std::unique_ptr<double[]>, sample_number_fields.size()> numbers;
};

// Writes the state of `replica` into row `row` of `out`, with the chain index and ladder value.
void write_sample(SampleColumns& out, std::size_t row, const MCMC& replica, int32_t chain_id,
                  double beta);

// Keeps the blocks of rows given as (first row, count) pairs, in that order, moved down to the
// front without gaps (each block must start at or after the rows kept before it); sets `rows`.
void keep_rows(SampleColumns& out, const std::vector<std::pair<std::size_t, std::size_t>>& blocks);

}  // namespace kelvarn
