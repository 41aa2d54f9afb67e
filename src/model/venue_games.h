// VenueGames: the games played at one side's home, by home node, and the prior of the home advantage.
#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>

#include "model/adjacency_list.h"

namespace kelvarn {

// Games with a home side, indexed by the home node h and the away node a: home_wins[h][a] games
// that h won at home against a, draws[h][a] drawn there and away_wins[h][a] won there by a.
// Games at a neutral venue are not listed here (they are the plain wins and ties).
struct VenueGames {
  AdjacencyList home_wins, draws, away_wins;

  bool empty() const {
    for (const AdjacencyList* layer : {&home_wins, &draws, &away_wins})
      for (const auto& row : *layer)
        if (!row.empty()) return false;
    return true;
  }
};

// The games of one node against one opponent at one venue (the node's home or the opponent's):
// how many the node won, lost and drew there.
struct VenueEntry {
  int32_t node;    // the opponent
  bool at_home;    // played at the node's home (else at the opponent's)
  double won, lost, drawn;
};

// Standard deviation of the normal prior on the home advantage eta, a log-strength added to the
// home side's score: eta = 1 would make a home win between equal sides about as likely as a draw
// and an away win together, far beyond what sports show, so the prior is weak where the data are.
inline constexpr double home_advantage_prior_sd = 1.0;

// -ln of the prior density of eta.
inline double home_advantage_prior(double eta) {
  const double z = eta / home_advantage_prior_sd;
  return 0.5 * z * z + std::log(home_advantage_prior_sd) + 0.5 * std::log(2.0 * std::numbers::pi);
}

}  // namespace kelvarn
