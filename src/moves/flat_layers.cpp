// Building the contiguous copies of the layers that the moves walk.
#include "model/mcmc.h"

namespace kelvarn {

void MCMC::prepare_flat_layers() {
  flat_adjacency.build({&adjacency}, num_nodes);
  flat_comparisons.build({&wins, &losses, &ties}, num_nodes);
}

}  // namespace kelvarn
