// Registration functions of the tuned engine's private module.
#pragma once

#include <pybind11/pybind11.h>

void register_move_settings(pybind11::module_& m);
void register_engine_fit(pybind11::module_& m);
void register_sample_arrays(pybind11::module_& m);
