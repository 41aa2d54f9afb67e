/*
 * Ends the process after a message, flushing by hand because std::_Exit does not promise to.
 */
#include "model/process_exit.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace kelvarn {

void exit_with_message(std::ostream& stream, const std::string& message, int status) {
  stream << message;
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace kelvarn
