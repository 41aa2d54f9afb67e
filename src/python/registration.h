// Registration functions that add the bound classes and functions to the module.
#pragma once

#include <pybind11/pybind11.h>

void register_mcmc(pybind11::module_& m);
void register_fit_result(pybind11::module_& m);
void register_fit(pybind11::module_& m);
