/*
 * Turns the win, tie, group and venue lists into one ModelData, each stage reading what earlier
 * ones filled. Wins, ties and then venue games accumulate in the neighbour maps, which must be
 * complete before the adjacency is copied from them. Degrees and edge totals follow from the
 * adjacency, and the flat layers and pair lists from the finished maps. The log-factorial table
 * comes last because its length depends on the degrees.
 */
#include "model/model_data.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "model/numerics.h"

namespace kelvarn {

std::shared_ptr<const ModelData> build_model_data(const AdjacencyList& wins_in,
                                                  const AdjacencyList& ties_in,
                                                  const AdjacencyList& group_adj, size_t n,
                                                  bool weighted_SBM,
                                                  const VenueGames* venue) {
  auto data = std::make_shared<ModelData>();
  ModelData& d = *data;
  d.num_nodes = static_cast<int32_t>(n);
  d.weighted_SBM = weighted_SBM;
  d.wins = wins_in;
  d.ties = ties_in;
  // Short comparison lists would leave nodes without a map; give them empty ones.
  if (d.wins.size() < n) d.wins.resize(n);
  if (d.ties.size() < n) d.ties.resize(n);
  d.losses.assign(n, {});
  d.neighbors.assign(n, {});

  // A win is entered three times: in both directions of the neighbour maps and as a loss of the
  // opponent. With wins[0] = {1: 3} and wins[1] = {0: 2}, both neighbour entries become 5,
  // losses[1][0] is 3 and losses[0][1] is 2.
  for (size_t i = 0; i < n; ++i) {
    const int32_t node = static_cast<int32_t>(i);
    for (const auto& [j, w] : d.wins[i]) {
      d.neighbors[i][j] += w;
      d.neighbors[j][node] += w;
      d.losses[j][node] += w;
    }
  }
  // Ties are added in the listed direction only, unlike wins, so the neighbour maps stay symmetric
  // only if a tie is listed under both of its nodes.
  for (size_t i = 0; i < n; ++i) {
    for (const auto& [j, t] : d.ties[i]) d.neighbors[i][j] += t;
  }
  d.has_venue = venue != nullptr && !venue->empty();
  // The venue layers by node, each home list with its mirror under the away side.
  AdjacencyList home_won, home_lost, home_drawn, away_won, away_lost, away_drawn;
  if (d.has_venue) {
    for (AdjacencyList* layer : {&home_won, &home_lost, &home_drawn, &away_won, &away_lost, &away_drawn})
      layer->assign(n, {});
    // Here one listing under the home node covers both sides, draws included. Home lists beyond
    // node n are ignored.
    auto spread = [&](const AdjacencyList& by_home, AdjacencyList& at_home, AdjacencyList& away) {
      for (size_t h = 0; h < by_home.size() && h < n; ++h) {
        for (const auto& [a, w] : by_home[h]) {
          at_home[h][a] += w;
          away[a][static_cast<int32_t>(h)] += w;
          d.neighbors[h][a] += w;
          d.neighbors[a][static_cast<int32_t>(h)] += w;
        }
      }
    };
    // The away layer takes the opposite outcome: home_wins[2] = {5: 1} sets home_won[2][5] and
    // away_lost[5][2] to 1.
    spread(venue->home_wins, home_won, away_lost);
    spread(venue->away_wins, home_lost, away_won);
    spread(venue->draws, home_drawn, away_drawn);
  }

  d.two_layer_mode = !group_adj.empty();
  d.adjacency = d.two_layer_mode ? group_adj : d.neighbors;
  d.adjacency.resize(n);

  d.degrees.assign(n, 0);
  double weight_sum = 0.0;
  // The weights are rounded per neighbour for the degree but summed unrounded for the edge total,
  // which is halved because a symmetric map holds an edge twice.
  for (size_t i = 0; i < n; ++i) {
    int32_t k = 0;
    for (const auto& [j, w] : d.adjacency[i]) {
      k += static_cast<int32_t>(std::round(w));
      weight_sum += w;
    }
    d.degrees[i] = k;
  }
  d.num_edges = static_cast<int32_t>(std::round(weight_sum / 2.0));
  // In these modes a degree counts distinct neighbours, not games: neighbours of weight 3 and 2
  // give degree 2 here and 5 otherwise.
  if (weighted_SBM || d.two_layer_mode) {
    int64_t entries = 0;
    for (size_t i = 0; i < n; ++i) {
      d.degrees[i] = static_cast<int32_t>(d.adjacency[i].size());
      entries += d.degrees[i];
    }
    d.num_edges = static_cast<int32_t>(std::round(static_cast<double>(entries) / 2.0));
    d.total_edge_weight = weighted_SBM ? weight_sum / 2.0 : 0.0;
  }

  const auto nodes = static_cast<int32_t>(n);
  d.flat_adjacency.build({&d.adjacency}, nodes);
  d.flat_comparisons.build({&d.wins, &d.losses, &d.ties}, nodes);
  d.pairs = comparison_pairs(d.flat_comparisons, nodes);
  if (d.has_venue) {
    // One entry per opponent and venue: at home first, each side by opponent.
    d.venue_offsets.assign(1, 0);
    // The ordered map merges the three outcomes against an opponent into one entry and yields the
    // entries by opponent index. It is cleared between venues, so home and away games never share
    // an entry.
    std::map<int32_t, VenueEntry> side;
    for (size_t i = 0; i < n; ++i) {
      for (bool at_home : {true, false}) {
        side.clear();
        auto add = [&](const AdjacencyList& layer, double VenueEntry::*outcome) {
          for (const auto& [j, w] : layer[i]) {
            auto [it, fresh] = side.try_emplace(j, VenueEntry{j, at_home, 0.0, 0.0, 0.0});
            it->second.*outcome += w;
          }
        };
        add(at_home ? home_won : away_won, &VenueEntry::won);
        add(at_home ? home_lost : away_lost, &VenueEntry::lost);
        add(at_home ? home_drawn : away_drawn, &VenueEntry::drawn);
        for (const auto& [j, entry] : side) d.venue_entries.push_back(entry);
      }
      d.venue_offsets.push_back(static_cast<int64_t>(d.venue_entries.size()));
    }
    d.venue_pairs = venue_pairs(d.venue_offsets, d.venue_entries);
  }
  d.node_games.assign(n, 0.0);
  // Without venue games the second list is empty and adds nothing.
  for (const auto* pairs : {&d.pairs, &d.venue_pairs})
    for (const ComparisonPair& p : *pairs) {
      d.node_games[p.i] += p.total;
      d.node_games[p.j] += p.total;
    }
  // Taking only j > i counts a pair once although both directions are stored.
  for (size_t i = 0; i < n; ++i)
    for (const auto& [j, a] : d.neighbors[i])
      if (static_cast<size_t>(j) > i) d.neighbor_log_factorials += log_factorial(static_cast<int32_t>(a));

  // A group's edge count is at most the sum of all degrees, its size at most n.
  int64_t largest = static_cast<int64_t>(n);
  int64_t degree_sum = 0;
  for (int32_t k : d.degrees) degree_sum += k;
  // With 100 nodes and degrees summing to 900 the table covers 0 to 900. The cap limits it to
  // about 32 MiB, so larger arguments have to be computed elsewhere.
  largest = std::min<int64_t>(std::max(largest, degree_sum), ModelData::kLogFactorialLimit);
  d.log_factorials.resize(static_cast<size_t>(largest) + 1);
  for (int64_t k = 0; k <= largest; ++k)
    d.log_factorials[k] = log_factorial(static_cast<int32_t>(k));
  return data;
}

}  // namespace kelvarn
