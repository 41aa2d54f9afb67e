// Drives a fit whose settings skipped the argument checks, so that a model built inside a chain
// thread meets a prescribed exit: the process must end with its message, status and flushed output.
#include <cstdio>
#include <string>

#include "fit/fit_config.h"
#include "fit/run_fit.h"

int main(int argc, char** argv) {
  const std::string setting = argc > 1 ? argv[1] : "variation_in";
  kelvarn::FitConfig config;
  config.wins = {{{1, 2.0}}, {{2, 1.0}}, {{0, 1.0}}};
  config.ties = {{{1, 1.0}}, {{0, 1.0}}, {}};
  config.initial_partition = {0, 0, 0};
  config.initial_scores = {0.0, 0.0, 0.0};
  config.num_chains = 2;
  config.samples_per_chain = 5;
  config.burn_sweeps = 5;
  if (setting == "variation_in") config.variation_in = 1.5;
  else if (setting == "degree_correction") config.degree_correction = 1.0;
  // Buffered output written before the chains start must survive the exit.
  std::printf("started\n");
  kelvarn::run_fit(std::move(config));
  std::printf("returned\n");
  return 0;
}
