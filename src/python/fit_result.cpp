#include "python/registration.h"

void register_fit_result(pybind11::module_& m) { (void)m; }
