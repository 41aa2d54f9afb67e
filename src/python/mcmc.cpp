#include "python/registration.h"

void register_mcmc(pybind11::module_& m) { (void)m; }
