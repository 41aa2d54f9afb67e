// pykelvarn._engine: the tuned sampling engine of the front end, on the same core as kelvarn.
#include <pybind11/pybind11.h>

#include "engine_python/registration.h"

PYBIND11_MODULE(_engine, m, pybind11::multiple_interpreters::not_supported()) {
  register_move_settings(m);
  register_engine_fit(m);
  register_sample_arrays(m);
}
