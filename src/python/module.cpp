// The kelvarn extension module: registers MCMC, FitResult and fit_backend.
#include <pybind11/pybind11.h>

#include "python/registration.h"

PYBIND11_MODULE(kelvarn, m, pybind11::multiple_interpreters::not_supported()) {
  register_mcmc(m);
  register_fit_result(m);
  register_fit(m);
}
