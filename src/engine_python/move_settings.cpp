// Python class MoveSettings: the move steps and weights, the standard constants by default.
#include <pybind11/pybind11.h>

#include <sstream>

#include "engine_python/registration.h"
#include "moves/move_settings.h"

namespace py = pybind11;

namespace kelvarn {
namespace {

// (name, member) of every setting, in declaration order.
template <typename Visit>
void each_field(Visit&& visit) {
  // This list drives the Python properties, as_dict and the repr, so a setting added here appears
  // in all three and one left out cannot be set from Python. Name and member are paired by hand,
  // and the members may differ in type, which is why the visitors take them as auto.
  visit("score_step", &MoveSettings::score_step);
  visit("group_score_step", &MoveSettings::group_score_step);
  visit("single_site_weight", &MoveSettings::single_site_weight);
  visit("score_weight", &MoveSettings::score_weight);
  visit("newton_score_weight", &MoveSettings::newton_score_weight);
  visit("group_score_weight", &MoveSettings::group_score_weight);
  visit("group_move_weight", &MoveSettings::group_move_weight);
  visit("group_move_weight_per_group", &MoveSettings::group_move_weight_per_group);
  visit("parameter_weight", &MoveSettings::parameter_weight);
  visit("parameter_step", &MoveSettings::parameter_step);
  visit("evaluate_single_site_in_place", &MoveSettings::evaluate_single_site_in_place);
  visit("group_score_moves_per_group", &MoveSettings::group_score_moves_per_group);
  visit("group_shift_moves", &MoveSettings::group_shift_moves);
  visit("depth_rescale_moves", &MoveSettings::depth_rescale_moves);
  visit("depth_rescale_step", &MoveSettings::depth_rescale_step);
  visit("spread_rescale_moves", &MoveSettings::spread_rescale_moves);
  visit("spread_rescale_step", &MoveSettings::spread_rescale_step);
  visit("prior_parameter_moves", &MoveSettings::prior_parameter_moves);
  visit("burn_in_parameter_moves", &MoveSettings::burn_in_parameter_moves);
  visit("parameter_step_scales", &MoveSettings::parameter_step_scales);
  visit("score_hmc_trajectories", &MoveSettings::score_hmc_trajectories);
  visit("score_hmc_steps", &MoveSettings::score_hmc_steps);
  visit("score_hmc_step", &MoveSettings::score_hmc_step);
  visit("score_hmc_curvature_masses", &MoveSettings::score_hmc_curvature_masses);
  visit("home_advantage_moves", &MoveSettings::home_advantage_moves);
  visit("home_advantage_step", &MoveSettings::home_advantage_step);
  visit("neighbour_weight", &MoveSettings::neighbour_weight);
  visit("neighbour_uniform_share", &MoveSettings::neighbour_uniform_share);
  visit("switch_weight", &MoveSettings::switch_weight);
  visit("scan_max_games", &MoveSettings::scan_max_games);
  visit("opponent_launch_share", &MoveSettings::opponent_launch_share);
  visit("opponent_pair_share", &MoveSettings::opponent_pair_share);
}

}  // namespace
}  // namespace kelvarn

void register_move_settings(py::module_& m) {
  using kelvarn::MoveSettings;
  py::class_<MoveSettings> cls(m, "MoveSettings",
                               "Step sizes and selection weights of the moves. The defaults are the "
                               "standard sampler's constants; weights multiply the standard weights.");
  // Sets the values through the Python properties of a temporary object, which leaves type
  // conversion to pybind11. py::cast copies s, so the changes live in self and the result must be
  // read back from there. Ranges are not checked: MoveSettings(score_step=-1) succeeds and fit
  // refuses it.
  cls.def(py::init([](const py::kwargs& kwargs) {
            MoveSettings s;
            py::object self = py::cast(s);
            for (auto [key, value] : kwargs) {
              const std::string name = py::str(key);
              // hasattr also finds names every Python object has, such as __class__, so a leading
              // underscore is refused as well.
              if (!py::hasattr(self, name.c_str()) || name.starts_with("_"))
                throw py::type_error("MoveSettings has no setting '" + name + "'");
              // A value of the wrong type raises here, and no half-filled object reaches the
              // caller.
              self.attr(name.c_str()) = value;
            }
            return self.cast<MoveSettings>();
          }),
          "MoveSettings(**settings): the standard settings with the given ones replaced.");
  kelvarn::each_field([&](const char* name, auto member) { cls.def_readwrite(name, member); });
  // Reads the values back through the properties, so they carry the same Python types as attribute
  // access gives. Python dicts keep insertion order, and the result can be passed back as
  // MoveSettings(**d).
  cls.def("as_dict", [](const MoveSettings& s) {
    py::dict d;
    py::object self = py::cast(s);
    kelvarn::each_field([&](const char* name, auto) { d[name] = self.attr(name); });
    return d;
  }, "The settings as a dict, in declaration order.");
  // Meant for reading, not for restoring settings: the stream prints six significant digits by
  // default, so 0.123456789 appears as 0.123457. as_dict keeps the exact values.
  cls.def("__repr__", [](const MoveSettings& s) {
    std::ostringstream out;
    out << "MoveSettings(";
    bool first = true;
    kelvarn::each_field([&](const char* name, auto member) {
      out << (first ? "" : ", ") << name << "=" << s.*member;
      first = false;
    });
    out << ")";
    return out.str();
  });
}
