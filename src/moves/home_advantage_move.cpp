// Home-advantage move: a Metropolis step on the home advantage with the scores held.
#include <cmath>

#include "model/comparison_pairs.h"
#include "model/mcmc.h"
#include "model/random_draws.h"
#include "model/venue_games.h"
#include "moves/move_counter.h"

namespace kelvarn {

// A normal step on eta; the energy change is that of the games with a home side (tempered by
// beta, one pass over their (home, away) pairs) and of eta's prior (not tempered).
void MCMC::home_advantage_move() {
  if (!data->has_venue) return;
  count_event(home_advantage_proposals);
  const double step = move_settings.home_advantage_step;
  const double eta = home_advantage;
  const double eta_new = eta + normal_draw(rng, 0.0, step);
  const double nu = ties_parameter;
  double d_direction = 0.0;
  for (const ComparisonPair& p : data->venue_pairs) {
    const double difference = scores[p.i] - scores[p.j];
    d_direction += pair_direction_energy(p, 0.5 * (difference + eta_new), nu) -
                   pair_direction_energy(p, 0.5 * (difference + eta), nu);
  }
  const double d_prior = home_advantage_prior(eta_new) - home_advantage_prior(eta);
  const double u = uniform_draw(rng);
  // A NaN (a term that is not finite) rejects.
  const bool accepted = std::exp(-(beta * d_direction + d_prior)) > u;
  if (move_tuning.adapting) {
    move_settings.home_advantage_step =
        adapted_step(step, accepted, move_tuning.target_acceptance,
                     move_tuning.home_advantage_visits++, 1e-4, 2.0);
  }
  if (!accepted) return;
  count_event(accepted_home_advantage_proposals);
  home_advantage = eta_new;
  H_Adir_G_A_s_nu += d_direction;
  H_s_G_b_depths += d_prior;
}

}  // namespace kelvarn
