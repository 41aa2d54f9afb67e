// rebuild_bookkeeping: recompute every group summary from the partition, verify, store.
#include <algorithm>
#include <cmath>
#include <iostream>
#include <sstream>
#include <string>

#include "model/check_value.h"
#include "model/group_pairs.h"
#include "model/mcmc.h"
#include "model/numerics.h"
#include "model/process_exit.h"

namespace kelvarn {

namespace {

// Absolute, not relative: the score sums below are compared with it directly, whatever their size.
constexpr double kTolerance = 1e-6;

// Does not return, so the push_back or emplace_back after each call is reached only when `check`
// is false.
[[noreturn]] void length_error(const char* what) {
  exit_with_message(std::cerr, std::string("Error: ") + what + " is not of correct length.\n", 1);
}

std::string indexed(const char* name, size_t index) {
  return std::string(name) + "[" + std::to_string(index) + "]";
}

}  // namespace

// Treats `partition`, the scores and the graph data as the truth and derives the rest from them.
// With `check`, a stored value is compared before it is overwritten; without it, missing entries
// are appended and differing ones replaced. Later steps read what earlier ones stored: the edge
// rows need the member lists, the score sums need the scaled scores, and the terms come last.
// Labels must not be negative, as they index the count arrays directly.
void MCMC::rebuild_bookkeeping(bool check) {
  RebuildBuffers& buf = rebuild_buffers;
  const size_t n = partition.size();

  // 1. Number of groups.
  const int32_t true_groups =
      partition.empty() ? 0 : *std::max_element(partition.begin(), partition.end()) + 1;
  check_value_named(true_groups, num_groups, kTolerance, check,
                    [] { return std::string("num_groups"); });
  num_groups = true_groups;
  const size_t groups = static_cast<size_t>(true_groups);

  // 2. True counts and member lists (ascending node index within each group).
  buf.counts.assign(groups, 0);
  // An unused label below the largest still counts as a group: {0, 2, 2} gives counts {1, 0, 2}.
  for (int32_t b : partition) ++buf.counts[b];
  buf.offsets.assign(groups + 1, 0);
  // A counting sort by group. For partition {1, 0, 1} the counts are {1, 2} and the offsets {0, 1,
  // 3}; nodes 0, 1 and 2 go to slots 1, 0 and 2, so `members` becomes {1, 0, 2}. The cursor is a
  // separate copy because it advances, while the offsets are needed again for the edge rows and
  // score sums.
  for (size_t r = 0; r < groups; ++r) buf.offsets[r + 1] = buf.offsets[r] + buf.counts[r];
  buf.cursor.assign(buf.offsets.begin(), buf.offsets.end() - 1);
  buf.members.resize(n);
  for (size_t i = 0; i < n; ++i) buf.members[buf.cursor[partition[i]]++] = static_cast<int32_t>(i);
  // No group has the number -1, so an unmarked node matches none.
  if (check) buf.marks.assign(n, -1);

  // 3. Node counts and member lists, group by group.
  if (member_position.size() != n) member_position.assign(n, 0);
  for (size_t r = 0; r < groups; ++r) {
    const int32_t true_count = buf.counts[r];
    if (r < node_counts.size()) {
      if (check && node_counts[r] != true_count) {
        std::ostringstream message;
        message << "Error: node_counts does not match the actual value.\n"
                << "node_counts[" << r << "]: " << node_counts[r] << ", node_counts_actual[" << r
                << "]: " << true_count << "\n";
        exit_with_message(std::cerr, message.str(), 1);
      }
      node_counts[r] = true_count;
    } else {
      if (check) length_error("node_counts");
      node_counts.push_back(true_count);
    }

    const int32_t* first = buf.members.data() + buf.offsets[r];
    const int32_t* last = buf.members.data() + buf.offsets[r + 1];
    if (r < group_members.size()) {
      std::vector<int32_t>& stored = group_members[r];
      // Compares the two lists as sets in linear time. The stored members are marked with the
      // group number, then a true member without the mark is missing from the stored list, and a
      // stored member whose label differs does not belong there. The stored order is not compared.
      if (check) {
        const int32_t group = static_cast<int32_t>(r);
        for (int32_t i : stored) {
          // An index outside the nodes is skipped here to keep the write within `marks`; the
          // second pass below reports it.
          if (i >= 0 && static_cast<size_t>(i) < n) buf.marks[i] = group;
        }
        for (const int32_t* it = first; it != last; ++it) {
          if (buf.marks[*it] != group) {
            std::ostringstream message;
            message << "Error: student " << *it << " from actual group " << r
                    << " not found in bookkeeping group_members[" << r << "]\n";
            exit_with_message(std::cout, message.str(), 1);
          }
        }
        for (int32_t i : stored) {
          if (i < 0 || static_cast<size_t>(i) >= n || partition[i] != group) {
            std::ostringstream message;
            message << "Error: student " << i << " from bookkeeping group " << r
                    << " not found in the actual group_members[" << r << "]\n";
            exit_with_message(std::cout, message.str(), 1);
          }
        }
      }
      // This can reorder the list even when its members were right, so the positions below have to
      // be set again.
      stored.assign(first, last);
    } else {
      if (check) length_error("group_members");
      group_members.emplace_back(first, last);
    }

    // The position counts from the start of the group's own list, not from the start of `members`.
    for (const int32_t* it = first; it != last; ++it)
      member_position[*it] = static_cast<int64_t>(it - first);
  }

  group_sizes.reset(static_cast<int32_t>(n));
  for (size_t r = 0; r < groups; ++r) group_sizes.add(buf.counts[r]);

  // 4. Sum of squared group sizes.
  double norm_2 = 0.0;
  for (size_t r = 0; r < groups; ++r) {
    // Converted before multiplying: a group of 50000 nodes gives 2.5e9, more than an int32_t can
    // hold.
    norm_2 += static_cast<double>(buf.counts[r]) * static_cast<double>(buf.counts[r]);
  }
  check_value_named(norm_2, node_counts_norm_2, kTolerance, check,
                    [] { return std::string("node_counts_norm_2"); });
  node_counts_norm_2 = norm_2;

  // 5. and 6. True edge counts (and weights) of each group with the others, built row by row
  // from the group's members, compared with the stored row cell by cell in column order,
  // then stored with its row sum.
  const bool count_entries = weighted_SBM || two_layer_mode;
  // Both scratch rows must be all zero whenever a new group begins. The storing loop below clears
  // just the columns it visits, which avoids wiping `groups` cells for every group.
  buf.edge_counts.assign(groups, 0);
  buf.edge_weights.assign(weighted_SBM ? groups : 0, 0.0);
  if (edge_weights_sum.size() < groups) edge_weights_sum.resize(groups, 0.0);
  for (size_t r = 0; r < groups; ++r) {
    buf.columns.clear();
    const FlatLayer& adjacency = data->flat_adjacency;
    for (int32_t p = buf.offsets[r]; p < buf.offsets[r + 1]; ++p) {
      const int32_t i = buf.members[p];
      for (int64_t e = adjacency.offsets[i]; e < adjacency.offsets[i + 1]; ++e) {
        const auto [j, w] = adjacency.entries[e];
        const int32_t s = partition[j];
        // An entry of weight 3.0 counts as one edge when entries are counted, and as three
        // otherwise, where the weight is the multiplicity and any fraction is cut off.
        const int32_t k = count_entries ? 1 : static_cast<int32_t>(w);
        // A cell still at zero is taken as not yet seen. One that stays at zero, or returns to it,
        // is listed again, and the sort and unique below remove the repeats.
        if (buf.edge_counts[s] == 0 && (!weighted_SBM || buf.edge_weights[s] == 0.0))
          buf.columns.push_back(s);
        buf.edge_counts[s] += k;
        if (weighted_SBM) buf.edge_weights[s] += w;
      }
    }
    if (r >= edge_counts.size()) {
      if (check) length_error("edge_counts");
      edge_counts.emplace_back();
    }
    PairRow& stored_row = edge_counts[r];
    // In column order with or without the check, so that a rebuild of a consistent state
    // stores the same values.
    if (check)
      for (const PairRow::Cell& cell : stored_row.cells) buf.columns.push_back(cell.group);
    // With `check` the list also holds the stored columns, so a stale cell for a pair without
    // edges is compared with 0 instead of being missed.
    std::sort(buf.columns.begin(), buf.columns.end());
    buf.columns.erase(std::unique(buf.columns.begin(), buf.columns.end()), buf.columns.end());
    if (check) {
      for (int32_t s : buf.columns) {
        // A stored column may name a group that does not exist; it has no scratch cell, so its
        // true value is taken as 0.
        const int32_t value =
            s >= 0 && static_cast<size_t>(s) < groups ? buf.edge_counts[s] : 0;
        check_value_named(value, stored_row[s], kTolerance, check, [r, s] {
          return "edge_counts[" + std::to_string(r) + "][" + std::to_string(s) + "]";
        });
      }
    }
    // Emptied only now, because the comparison above still reads the old cells.
    stored_row.clear();
    int32_t row_sum = 0;
    double weight_sum = 0.0;
    for (int32_t s : buf.columns) {
      if (s < 0 || static_cast<size_t>(s) >= groups) continue;
      const int32_t value = buf.edge_counts[s];
      row_sum += value;
      if (weighted_SBM) {
        weight_sum += buf.edge_weights[s];
        stored_row.add(s, value, buf.edge_weights[s], true);
        buf.edge_weights[s] = 0.0;
      } else {
        stored_row.add(s, value, 0.0, false);
      }
      buf.edge_counts[s] = 0;
    }
    if (r < edge_counts_sum.size()) {
      check_value_named(row_sum, edge_counts_sum[r], kTolerance, check,
                        [r] { return indexed("edge_counts_sum", r); });
      edge_counts_sum[r] = row_sum;
    } else {
      if (check) length_error("edge_counts_sum");
      edge_counts_sum.push_back(row_sum);
    }
    // 8. Edge weights are replaced without comparison.
    if (weighted_SBM) edge_weights_sum[r] = weight_sum;
  }

  // 7. Shape of the stored table: one row per group, no cell naming a group beyond them.
  if (check) {
    // Missing rows were dealt with in the loop above, so a different size here means surplus rows
    // from groups that no longer exist.
    bool shaped = edge_counts.size() == groups;
    for (size_t r = 0; shaped && r < groups; ++r)
      for (const PairRow::Cell& cell : edge_counts[r].cells)
        if (cell.group < 0 || static_cast<size_t>(cell.group) >= groups) shaped = false;
    if (!shaped)
      exit_with_message(std::cerr, "Error: edge_counts dimensions do not match num_groups.\n", 1);
  }
  // Without `check`, this is where surplus rows are dropped, before the row summaries are rebuilt.
  edge_counts.resize(groups);
  if (weighted_SBM) edge_weights_sum.resize(groups);
  rebuild_row_summaries();

  // 9. Densities.
  if (density_in < 0.0) {
    // A negative density_in means that no value has been set yet. Both densities then start from
    // the average: 500 edges on 100 nodes give 500 / (10000 / 2) = 0.1.
    const double nodes = static_cast<double>(num_nodes);
    density_in = static_cast<double>(num_edges) / (nodes * nodes / 2.0);
    density_out = density_in;
  }
  if (!assortative && num_groups > 1) {
    // Without assortativity the two densities are one parameter, and density_in is the one that
    // decides.
    check_value_named(density_in, density_out, kTolerance, check,
                      [] { return std::string("density_out"); });
    density_out = density_in;
  }

  // 10. Concentrations.
  auto refresh_concentration = [&](double variation, double& stored, const char* name) {
    const double c = variation_to_concentration(variation, 1e-8, 100);
    check_value_named(c, stored, kTolerance, check, [name] { return std::string(name); });
    stored = c;
  };
  // The concentrations depend only on these three parameters and are recomputed from them even
  // when nothing else changed.
  refresh_concentration(variation_in, concentration_in, "concentration_in");
  refresh_concentration(variation_out, concentration_out, "concentration_out");
  refresh_concentration(degree_correction, degree_correction_concentration,
                        "degree_correction_concentration");

  // 11. Scaled scores.
  if (scaled_scores.size() != n) {
    // A vector of another length is replaced; the comparisons below then see equal values.
    scaled_scores.resize(n);
    // Filled in full first, so that the loop below has an entry to compare for every node.
    for (size_t i = 0; i < n; ++i) scaled_scores[i] = scores[i] / individual_depth;
  }
  for (size_t i = 0; i < n; ++i) {
    const double value = scores[i] / individual_depth;
    check_value_named(value, scaled_scores[i], kTolerance, check,
                      [i] { return indexed("scaled_scores", i); });
    scaled_scores[i] = value;
  }

  // 12. Scaled-score sums of the groups.
  buf.score_sums.assign(groups, 0.0);
  // Uses the scaled scores refreshed just above. Adding in ascending node order gives the same
  // rounding on every rebuild of the same state.
  for (size_t r = 0; r < groups; ++r) {
    double sum = 0.0;
    for (int32_t p = buf.offsets[r]; p < buf.offsets[r + 1]; ++p) sum += scaled_scores[buf.members[p]];
    buf.score_sums[r] = sum;
  }
  for (size_t r = 0; r < groups; ++r) {
    const double true_sum = buf.score_sums[r];
    if (r >= group_scaled_score_sums.size()) {
      if (check) length_error("group_scaled_score_sums");
      group_scaled_score_sums.push_back(true_sum);
    }
    const double stored = group_scaled_score_sums[r];
    // NaN needs its own tests, since a comparison with NaN is false and would let the value
    // through. This branch comes before the general comparison in order to print the group's
    // details. The counts, members and scaled scores it prints are the rebuilt ones, as the
    // earlier steps have already replaced them.
    if (check && (std::isnan(true_sum) || std::isnan(stored) || std::fabs(true_sum - stored) > kTolerance)) {
      std::ostringstream message;
      message << "Error: group_scaled_score_sums does not match the actual value for group " << r
              << ".\n"
              << "group_scaled_score_sums[" << r << "]: " << stored
              << ", group_scaled_score_sums_actual[" << r << "]: " << true_sum << "\n"
              << "node_counts[" << r << "]: " << node_counts[r] << "\n"
              << "group_members[" << r << "]: ";
      for (int32_t i : group_members[r]) message << i << " ";
      message << "\n"
              << "scores of nodes in group " << r << ": ";
      for (int32_t i : group_members[r]) {
        message << "node " << i << ": score " << scores[i] << ", scaled_score " << scaled_scores[i]
                << "\n";
      }
      message << "individual_depth: " << individual_depth << "\n";
      exit_with_message(std::cerr, message.str(), 1);
    }
    check_value_named(true_sum, stored, kTolerance, check,
                      [r] { return indexed("group_scaled_score_sums", r); });
    group_scaled_score_sums[r] = true_sum;
  }

  // 13. Every description-length term.
  evaluate_terms(check);
}

}  // namespace kelvarn
