// Building the contiguous copies of the layers that the moves walk.
#include "model/mcmc.h"

namespace kelvarn {

void MCMC::prepare_flat_layers() {
  flat_adjacency.build(adjacency, num_nodes);
  flat_wins.build(wins, num_nodes);
  flat_losses.build(losses, num_nodes);
  flat_ties.build(ties, num_nodes);
}

}  // namespace kelvarn
