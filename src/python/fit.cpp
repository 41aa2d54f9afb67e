#include "python/registration.h"

void register_fit(pybind11::module_& m) { (void)m; }
