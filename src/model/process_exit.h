// Ending the process on a model-side error: write the message, flush, exit with a status.
#pragma once

#include <ostream>
#include <string>

namespace kelvarn {

// Writes `message` to `stream` (std::cout or std::cerr), flushes both standard
// streams and ends the process with `status`. Safe from any thread: no
// exit handlers or static destructors run, so a chain thread can stop the
// process while the interpreter's own thread is still busy.
[[noreturn]] void exit_with_message(std::ostream& stream, const std::string& message, int status);

}  // namespace kelvarn
