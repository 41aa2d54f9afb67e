/*
 * Allocates the columns for a fixed number of samples, fills them one row at a time and finally
 * closes the gaps between the filled blocks. Writing a row does not touch `rows`; only keep_rows
 * sets it, so it belongs after the last write.
 */
#include "fit/sample_columns.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "model/mcmc.h"

namespace kelvarn {

SampleColumns::SampleColumns(int32_t num_nodes_in, std::size_t capacity_in)
    : num_nodes(num_nodes_in), capacity(capacity_in) {
  if (num_nodes < 0) throw std::invalid_argument("num_nodes must be non-negative");
  // The product can wrap, which dividing back reveals: with a 64-bit size, capacity 2^62 and 8
  // nodes wrap to 0, and 0 / 8 is not 2^62. Zero nodes skip the division.
  const std::size_t cells = capacity * static_cast<std::size_t>(num_nodes);
  if (num_nodes > 0 && cells / static_cast<std::size_t>(num_nodes) != capacity) throw std::bad_alloc();
  const std::size_t rows_or_1 = std::max<std::size_t>(capacity, 1);
  // Plain new[] leaves the numbers unset, whereas make_unique would zero them and touch the whole
  // block.
  partition.reset(new int32_t[std::max<std::size_t>(cells, 1)]);
  scores.reset(new double[std::max<std::size_t>(cells, 1)]);
  chain_id.reset(new int32_t[rows_or_1]);
  num_groups.reset(new int32_t[rows_or_1]);
  two_layer_mode.reset(new uint8_t[rows_or_1]);
  weighted_SBM.reset(new uint8_t[rows_or_1]);
  home_advantage.reset(new double[rows_or_1]);
  for (auto& column : numbers) column.reset(new double[rows_or_1]);
}

void write_sample(SampleColumns& out, std::size_t row, const MCMC& m, int32_t chain_id, double beta) {
  // Row `row` of the two node blocks starts at row * n. No bounds are checked here: `row` must be
  // below `capacity` and the replica must hold at least n entries in both vectors.
  const std::size_t n = static_cast<std::size_t>(out.num_nodes);
  std::copy_n(m.partition.begin(), n, out.partition.get() + row * n);
  std::copy_n(m.scores.begin(), n, out.scores.get() + row * n);
  out.chain_id[row] = chain_id;
  out.num_groups[row] = m.num_groups;
  out.two_layer_mode[row] = m.two_layer_mode;
  out.weighted_SBM[row] = m.weighted_SBM;
  out.home_advantage[row] = m.home_advantage;
  // The order must follow sample_number_fields. The assertion below compares only the lengths, so
  // two swapped values would compile and land in each other's columns.
  const double values[] = {beta, m.density_in, m.density_out, m.variation_in, m.variation_out,
                           m.degree_correction, m.individual_depth, m.group_depth,
                           m.ties_parameter, m.H_A_b, m.H_b, m.H_M, m.H_k, m.H_A_G_k_M_b,
                           m.H_A_G_b, m.H_Adir_G_A_s_nu, m.H_s_G_b_depths, m.H_W};
  static_assert(std::size(values) == sample_number_fields.size());
  for (std::size_t f = 0; f < out.numbers.size(); ++f) out.numbers[f][row] = values[f];
}

void keep_rows(SampleColumns& out, const std::vector<std::pair<std::size_t, std::size_t>>& blocks) {
  const std::size_t n = static_cast<std::size_t>(out.num_nodes);
  std::size_t to = 0;
  for (auto [from, count] : blocks) {
    // A block starting before `to` would already have been partly overwritten by the rows kept so
    // far.
    if (from < to || from + count > out.capacity) throw std::logic_error("keep_rows: blocks overlap");
    if (from != to && count > 0) {
      // Source and target may overlap when a block moves by less than its own length, hence
      // memmove. The forward std::copy below is fine with that too, since the target lies before
      // the source.
      std::memmove(out.partition.get() + to * n, out.partition.get() + from * n, count * n * sizeof(int32_t));
      std::memmove(out.scores.get() + to * n, out.scores.get() + from * n, count * n * sizeof(double));
      auto move = [&](auto& column) {
        std::copy(column.get() + from, column.get() + from + count, column.get() + to);
      };
      move(out.chain_id), move(out.num_groups), move(out.two_layer_mode), move(out.weighted_SBM);
      move(out.home_advantage);
      for (auto& column : out.numbers) move(column);
    }
    // Blocks (0, 3) and (10, 2) leave rows 0 to 2 in place, move rows 10 and 11 to 3 and 4, and
    // end with `rows` = 5.
    to += count;
  }
  out.rows = to;
}

}  // namespace kelvarn
