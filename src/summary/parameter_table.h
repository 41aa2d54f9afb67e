// ParameterTable: per-quantity mean, standard deviation and highest-density interval over the samples.
#pragma once

#include <string>
#include <vector>

namespace kelvarn {

// Five parallel columns; row k of every column describes one quantity.
struct ParameterTable {
  std::vector<std::string> parameter;
  std::vector<double> mean;
  std::vector<double> std;
  std::vector<double> hdi_lo;
  std::vector<double> hdi_hi;
};

}  // namespace kelvarn
