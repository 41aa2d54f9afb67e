// sample_to_dict: one sample as the dict of a pickled FitResult state (keys in record order).
#pragma once

#include <pybind11/pybind11.h>

#include "fit/sample_state.h"

namespace kelvarn {

pybind11::dict sample_to_dict(const SampleState& s);

}  // namespace kelvarn
