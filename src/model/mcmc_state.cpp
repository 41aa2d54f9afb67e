/*
 * Writes the state of an MCMC object as one sequence of values and fills an existing object from
 * such a sequence. No field is named in the output, so each load function must read the same types
 * in the same order as its save function writes them. The loader first compares a layout tag and
 * the node count, then mixes reads with checks, because sizes read early, above all the number of
 * groups, bound the tables that follow. What can be derived, such as each node's position in its
 * group, is rebuilt instead of stored.
 */
#include "model/mcmc_state.h"

#include <string>

#include "model/mcmc.h"

namespace kelvarn {

namespace {

// The loader tells layouts apart by this value alone, so adding, removing, reordering or retyping
// a field needs a new tag, or old data would be read into the wrong fields.
constexpr uint32_t kModelStateTag = 0x6b4d5332u;  // version 2 of the layout below

void save_totals(const KeyedTotals& t, StateWriter& out) {
  out.put_vector(t.total);
  out.put_vector(t.keys);
  out.put_vector(t.slot);
  // The count goes before the pairs because the loader has to size the list before it can fill it
  // in the same order.
  out.put(static_cast<uint64_t>(t.large.size()));
  for (const auto& [key, total] : t.large) {
    out.put(key);
    out.put(total);
  }
}

// Reads what save_totals wrote, then checks that keys and slot index each other within bounds. The
// code after each check indexes with the checked values, so it relies on fail not returning.
void load_totals(KeyedTotals& t, StateReader& in) {
  in.get_vector(t.total, KeyedTotals::kDense);
  in.get_vector(t.keys, KeyedTotals::kDense);
  in.get_vector(t.slot, KeyedTotals::kDense);
  const auto num_large = in.get<uint64_t>();
  // Each entry takes at least one byte, so a count above the input's byte size cannot be genuine.
  // Testing it before the resize keeps a damaged count from asking for a huge allocation.
  if (num_large > in.bytes.size()) StateReader::fail("a length is out of range");
  t.large.resize(static_cast<size_t>(num_large));
  for (auto& [key, total] : t.large) {
    in.get(key);
    in.get(total);
  }
  // Must come before the loop over keys, which bounds a key by the size of total but then uses it
  // to index slot.
  if (t.slot.size() != t.total.size()) StateReader::fail("a row's totals do not match");
  // Each listed key needs a slot that points into keys. With five totals and keys {3}, slot {-1,
  // -1, -1, 0, -1} passes, while a -1 at index 3 fails.
  for (int32_t key : t.keys)
    if (key < 0 || static_cast<size_t>(key) >= t.total.size() || t.slot[key] < 0 ||
        static_cast<size_t>(t.slot[key]) >= t.keys.size())
      StateReader::fail("a row's totals list a key out of range");
  // Here -1 marks a key that is not listed; other values must be positions in keys.
  for (int32_t s : t.slot)
    if (s < -1 || s >= static_cast<int32_t>(t.keys.size()))
      StateReader::fail("a row's totals index a key out of range");
}

void save_tuning(const MoveTuning& t, StateWriter& out) {
  out.put(t.adapting);
  out.put(t.target_acceptance);
  out.put_vector(t.score_steps);
  out.put_vector(t.score_visits);
  out.put_vector(t.parameter_steps);
  out.put_vector(t.parameter_visits);
  out.put(t.group_score_visits);
  out.put(t.depth_rescale_visits);
  out.put(t.spread_rescale_visits);
  const ScoreHmcTuning& h = t.score_hmc;
  out.put(h.planned);
  out.put(h.trajectories);
  out.put(h.started);
  out.put(h.log_step);
  out.put(h.log_step_average);
  out.put(h.log_step_centre);
  out.put(h.mean_error);
  out.put(h.step_visits);
  out.put_vector(h.inverse_mass);
  out.put(h.window_begin);
  out.put(h.window_end);
  out.put(h.window_count);
  out.put_vector(h.window_mean);
  out.put_vector(h.window_m2);
  // This field sits between two groups of score_hmc fields, and load_tuning reads it at the same
  // point. Moving the last three up to their siblings would change the layout.
  out.put(t.home_advantage_visits);
  out.put(h.eta_inverse_mass);
  out.put(h.eta_window_mean);
  out.put(h.eta_window_m2);
}

// Takes the node count n to bound the per-node vectors; the parameter vectors have a fixed limit
// of 64 instead.
void load_tuning(MoveTuning& t, StateReader& in, size_t n) {
  in.get(t.adapting);
  in.get(t.target_acceptance);
  in.get_vector(t.score_steps, n);
  in.get_vector(t.score_visits, n);
  in.get_vector(t.parameter_steps, 64);
  in.get_vector(t.parameter_visits, 64);
  in.get(t.group_score_visits);
  in.get(t.depth_rescale_visits);
  in.get(t.spread_rescale_visits);
  ScoreHmcTuning& h = t.score_hmc;
  in.get(h.planned);
  in.get(h.trajectories);
  in.get(h.started);
  in.get(h.log_step);
  in.get(h.log_step_average);
  in.get(h.log_step_centre);
  in.get(h.mean_error);
  in.get(h.step_visits);
  in.get_vector(h.inverse_mass, n);
  in.get(h.window_begin);
  in.get(h.window_end);
  in.get(h.window_count);
  in.get_vector(h.window_mean, n);
  in.get_vector(h.window_m2, n);
  in.get(t.home_advantage_visits);
  in.get(h.eta_inverse_mass);
  in.get(h.eta_window_mean);
  in.get(h.eta_window_m2);
  // Each of these vectors is either empty or has one entry per node. With n = 10, sizes 0 and 10
  // pass and 9 fails.
  const size_t vectors[] = {t.score_steps.size(), t.score_visits.size(), h.inverse_mass.size(),
                            h.window_mean.size(), h.window_m2.size()};
  for (size_t size : vectors)
    if (size != 0 && size != n) StateReader::fail("a tuning vector does not match the nodes");
  if (t.parameter_steps.size() != t.parameter_visits.size())
    StateReader::fail("the parameter steps do not match their visits");
}

}  // namespace

void save_model_state(const MCMC& m, StateWriter& out) {
  out.put(kModelStateTag);
  out.put(m.num_nodes);
  out.put(m.beta);
  // Only the bucket count is kept, not the entries. The iteration order of an unordered container
  // can depend on its bucket count, so the loader asks for a table of like size.
  out.put(static_cast<uint64_t>(m.move_weights.bucket_count()));
  out.put_vector(m.partition);
  out.put_vector(m.scores);
  out.put_vector(m.scaled_scores);
  // The order of this list is part of the layout and must match the pointer list in
  // load_model_state. The same holds for the energies and the proposal counters below.
  for (double v : {m.variation_in, m.variation_out, m.degree_correction, m.individual_depth,
                   m.group_depth, m.ties_parameter, m.density_in, m.density_out,
                   m.concentration_in, m.concentration_out, m.degree_correction_concentration,
                   m.total_edge_weight, m.node_counts_norm_2})
    out.put(v);
  out.put(m.partition_fixed);
  out.put(m.scores_fixed);
  for (double v : {m.H_b, m.H_M, m.H_k, m.H_A_G_k_M_b, m.H_W, m.H_A_G_b, m.H_A_b,
                   m.H_Adir_G_A_s_nu, m.H_s_G_b_depths})
    out.put(v);
  out.put(m.H_M_running);
  out.put(m.home_advantage);
  out.put(m.num_groups);
  out.put_vector(m.node_counts);
  out.put(static_cast<uint64_t>(m.group_members.size()));
  for (const auto& members : m.group_members) out.put_vector(members);
  out.put(static_cast<uint64_t>(m.edge_counts.size()));
  for (const PairRow& row : m.edge_counts) {
    out.put_vector(row.cells);
    out.put_vector(row.weights);
    out.put_vector(row.slots);
    save_totals(row.summary.by_count, out);
    save_totals(row.summary.by_size, out);
  }
  out.put_vector(m.edge_counts_sum);
  out.put_vector(m.edge_weights_sum);
  out.put_vector(m.group_large);
  out.put_vector(m.large_groups);
  out.put_vector(m.group_sizes.groups_of_size);
  out.put_vector(m.group_sizes.sizes);
  out.put_vector(m.group_sizes.slot_of);
  out.put_vector(m.group_scaled_score_sums);
  // A braced list in a range for needs elements of one type, so a counter that is not int32_t
  // cannot simply be added here.
  for (int32_t v :
       {m.single_site_proposals, m.accepted_single_site_proposals, m.merge_proposals,
        m.accepted_merge_proposals, m.split_proposals, m.accepted_split_proposals,
        m.merge_split_proposals, m.accepted_merge_split_proposals, m.score_proposals,
        m.accepted_score_proposals, m.group_score_proposals, m.accepted_group_score_proposals,
        m.score_hmc_proposals, m.accepted_score_hmc_proposals, m.parameter_proposals,
        m.degree_correction_proposals, m.accepted_degree_correction_proposals,
        m.variation_in_proposals, m.accepted_variation_in_proposals, m.variation_out_proposals,
        m.accepted_variation_out_proposals, m.individual_depth_proposals,
        m.accepted_individual_depth_proposals, m.group_depth_proposals,
        m.accepted_group_depth_proposals, m.ties_parameter_proposals,
        m.accepted_ties_parameter_proposals, m.home_advantage_proposals,
        m.accepted_home_advantage_proposals, m.neighbour_proposals, m.accepted_neighbour_proposals,
        m.switch_proposals, m.accepted_switch_proposals, m.group_scan_proposals,
        m.accepted_group_scan_proposals, m.group_shift_proposals, m.accepted_group_shift_proposals})
    out.put(v);
  out.put_engine(m.rng);
  out.put(m.move_settings);
  save_tuning(m.move_tuning, out);
}

// Expects m to be set up already for the same data: num_nodes is compared, weighted_SBM is
// consulted and member_position is indexed without being resized. Fields are replaced as they are
// read, so a check that fails late comes after earlier ones have changed.
void load_model_state(MCMC& m, StateReader& in) {
  if (in.get<uint32_t>() != kModelStateTag) StateReader::fail("not a model state of this version");
  if (in.get<int32_t>() != m.num_nodes) StateReader::fail("the state is of other data");
  const size_t n = static_cast<size_t>(m.num_nodes);
  in.get(m.beta);
  m.move_weights.clear();
  // The stored count is capped before use, so 5000 becomes 1024 and a damaged value cannot demand
  // an enormous table.
  m.move_weights.rehash(static_cast<size_t>(std::min<uint64_t>(in.get<uint64_t>(), 1024)));
  in.get_vector(m.partition, n);
  in.get_vector(m.scores, n);
  in.get_vector(m.scaled_scores, n);
  if (m.partition.size() != n || m.scores.size() != n || m.scaled_scores.size() != n)
    StateReader::fail("the state is of other data");
  // Pointers are listed so that the reads land in the members themselves; a list of plain values
  // would hold copies.
  for (double* v : {&m.variation_in, &m.variation_out, &m.degree_correction, &m.individual_depth,
                    &m.group_depth, &m.ties_parameter, &m.density_in, &m.density_out,
                    &m.concentration_in, &m.concentration_out,
                    &m.degree_correction_concentration, &m.total_edge_weight,
                    &m.node_counts_norm_2})
    in.get(*v);
  in.get(m.partition_fixed);
  in.get(m.scores_fixed);
  for (double* v : {&m.H_b, &m.H_M, &m.H_k, &m.H_A_G_k_M_b, &m.H_W, &m.H_A_G_b, &m.H_A_b,
                    &m.H_Adir_G_A_s_nu, &m.H_s_G_b_depths})
    in.get(*v);
  in.get(m.H_M_running);
  in.get(m.home_advantage);
  in.get(m.num_groups);
  // Group counts from 1 to n are accepted, so with n = 10 both 0 and 11 fail. The sizes and limits
  // below build on this.
  if (m.num_groups < 1 || static_cast<size_t>(m.num_groups) > n)
    StateReader::fail("the number of groups is out of range");
  const size_t groups = static_cast<size_t>(m.num_groups);
  in.get_vector(m.node_counts, n);
  if (in.get<uint64_t>() != groups || m.node_counts.size() != groups)
    StateReader::fail("the group tables do not match the number of groups");
  m.group_members.resize(groups);
  for (size_t r = 0; r < groups; ++r) {
    in.get_vector(m.group_members[r], n);
    // A negative count turns into a very large size_t here and so fails the comparison too.
    if (m.group_members[r].size() != static_cast<size_t>(m.node_counts[r]))
      StateReader::fail("a member list does not match its group's size");
    for (size_t p = 0; p < m.group_members[r].size(); ++p) {
      const int32_t i = m.group_members[r][p];
      // The range test has to come first, since i is then used to index partition and
      // member_position.
      if (i < 0 || static_cast<size_t>(i) >= n || m.partition[i] != static_cast<int32_t>(r))
        StateReader::fail("a member list does not match the partition");
      // Rebuilds the inverse of the member lists: if group 2 holds {7, 4}, node 7 gets position 0
      // and node 4 gets position 1.
      m.member_position[i] = static_cast<int64_t>(p);
    }
  }
  if (in.get<uint64_t>() != groups) StateReader::fail("the rows do not match the number of groups");
  m.edge_counts.resize(groups);
  for (PairRow& row : m.edge_counts) {
    in.get_vector(row.cells, groups);
    in.get_vector(row.weights, groups);
    in.get_vector(row.slots, 8 * n + 8);
    const size_t slots = row.slots.size();
    // The slot table must be a power of two and at most half full: 3 cells need at least 6 slots,
    // hence 8. Zero passes the bit test, so an empty table is allowed separately, only for a row
    // without cells. Weights are either absent or one per cell.
    if ((slots & (slots - 1)) != 0 || (slots == 0 && !row.cells.empty()) ||
        2 * row.cells.size() > slots || (!row.weights.empty() && row.weights.size() != row.cells.size()))
      StateReader::fail("a row of edge counts is damaged");
    for (const PairRow::Cell& cell : row.cells)
      if (cell.group < 0 || static_cast<size_t>(cell.group) >= groups)
        StateReader::fail("a row of edge counts names a group out of range");
    for (int32_t s : row.slots)
      if (s < -1 || s >= row.size()) StateReader::fail("a row's index is damaged");
    load_totals(row.summary.by_count, in);
    load_totals(row.summary.by_size, in);
  }
  in.get_vector(m.edge_counts_sum, groups);
  in.get_vector(m.edge_weights_sum, n + 1);
  in.get_vector(m.group_large, groups);
  in.get_vector(m.large_groups, groups);
  // The weight sums must cover the groups only in the weighted model; otherwise a shorter or empty
  // vector is accepted.
  if (m.edge_counts_sum.size() != groups || m.group_large.size() != groups ||
      (m.weighted_SBM && m.edge_weights_sum.size() < groups))
    StateReader::fail("the group sums do not match the number of groups");
  // Relies on the size check just above, which makes group_large[g] valid for a g in range. A
  // listed group must also carry its flag.
  for (int32_t g : m.large_groups)
    if (g < 0 || static_cast<size_t>(g) >= groups || !m.group_large[g])
      StateReader::fail("the list of large groups is damaged");
  SizeCounts& sizes = m.group_sizes;
  in.get_vector(sizes.groups_of_size, n + 1);
  in.get_vector(sizes.sizes, n);
  in.get_vector(sizes.slot_of, n + 1);
  // These two tables have n + 1 entries, so that a group size of up to n is itself a valid index.
  if (sizes.groups_of_size.size() != n + 1 || sizes.slot_of.size() != n + 1)
    StateReader::fail("the counts of group sizes are damaged");
  for (int32_t size : sizes.sizes)
    if (size < 1 || static_cast<size_t>(size) > n) StateReader::fail("a group size is out of range");
  in.get_vector(m.group_scaled_score_sums, n + 1);
  // Only a lower bound is tested, as this vector may be longer than the number of groups, up to n
  // + 1 entries.
  if (m.group_scaled_score_sums.size() < groups) StateReader::fail("the group sums do not match the number of groups");
  for (int32_t* v :
       {&m.single_site_proposals, &m.accepted_single_site_proposals, &m.merge_proposals,
        &m.accepted_merge_proposals, &m.split_proposals, &m.accepted_split_proposals,
        &m.merge_split_proposals, &m.accepted_merge_split_proposals, &m.score_proposals,
        &m.accepted_score_proposals, &m.group_score_proposals, &m.accepted_group_score_proposals,
        &m.score_hmc_proposals, &m.accepted_score_hmc_proposals, &m.parameter_proposals,
        &m.degree_correction_proposals, &m.accepted_degree_correction_proposals,
        &m.variation_in_proposals, &m.accepted_variation_in_proposals, &m.variation_out_proposals,
        &m.accepted_variation_out_proposals, &m.individual_depth_proposals,
        &m.accepted_individual_depth_proposals, &m.group_depth_proposals,
        &m.accepted_group_depth_proposals, &m.ties_parameter_proposals,
        &m.accepted_ties_parameter_proposals, &m.home_advantage_proposals,
        &m.accepted_home_advantage_proposals, &m.neighbour_proposals,
        &m.accepted_neighbour_proposals, &m.switch_proposals, &m.accepted_switch_proposals,
        &m.group_scan_proposals, &m.accepted_group_scan_proposals, &m.group_shift_proposals,
        &m.accepted_group_shift_proposals})
    in.get(*v);
  in.get_engine(m.rng);
  in.get(m.move_settings);
  load_tuning(m.move_tuning, in, n);
  // The member lists tested only the nodes they name, so this pass checks the label of every node.
  for (int32_t label : m.partition)
    if (label < 0 || label >= m.num_groups) StateReader::fail("a group label is out of range");
  // The caches keyed by the parameters start again; the working buffers are sized on use.
  m.log_binomial_groups_for = -1;
}

}  // namespace kelvarn
