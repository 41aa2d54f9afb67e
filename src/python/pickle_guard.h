// Refusal of pickle protocols 0 and 1, which cannot rebuild a pybind11 instance.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace kelvarn {

// Bound as `__reduce_ex__`: protocols 0 and 1 would build the object through its base type's
// constructor, which cannot make a pybind11 instance and ends the interpreter; they raise
// TypeError instead. Protocols 2 and up take the ordinary way of `object.__reduce_ex__`.
inline pybind11::object reduce_ex_from_protocol_2(const pybind11::object& self, int protocol) {
  namespace py = pybind11;
  if (protocol < 2) {
    throw py::type_error("cannot pickle '" +
                         py::str(py::type::of(self).attr("__name__")).cast<std::string>() +
                         "' object with protocol " + std::to_string(protocol) +
                         "; use protocol 2 or higher");
  }
  return py::module_::import("builtins").attr("object").attr("__reduce_ex__")(self, protocol);
}

}  // namespace kelvarn
