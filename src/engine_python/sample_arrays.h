// Samples as numpy arrays: the engine's sample columns handed to Python without a copy.
#pragma once

#include <pybind11/pybind11.h>

#include "fit/sample_columns.h"

namespace kelvarn {

// A dict of numpy arrays that take over the columns' memory: "partition" (int32) and "scores"
// (float64) of shape (samples, nodes), "chain_id" and "num_groups" (int32), "two_layer_mode" and
// "weighted_SBM" (bool) and one float64 array per entry of sample_number_fields.
pybind11::dict sample_arrays(SampleColumns&& columns);

}  // namespace kelvarn
