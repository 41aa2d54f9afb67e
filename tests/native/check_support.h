// Failure counting and reporting shared by the native check programs.
#pragma once

#include <cstdio>
#include <string>

namespace checks {

// Failed checks so far; a program exits with status 1 when any check failed.
inline int failures = 0;

// Counts a failed check and prints it as one "FAIL: ..." line.
inline void fail(const std::string& what) {
  ++failures;
  std::printf("FAIL: %s\n", what.c_str());
}

inline void expect(bool ok, const std::string& what) {
  if (!ok) fail(what);
}

// The end of a check program: the failure count and status 1 after a failure, otherwise
// "ok" and status 0.
inline int finish() {
  if (failures > 0) {
    std::printf("%d failures\n", failures);
    return 1;
  }
  std::printf("ok\n");
  return 0;
}

}  // namespace checks

// A check that names itself by its line and condition.
#define EXPECT(cond) \
  do {               \
    if (!(cond)) ::checks::fail("line " + std::to_string(__LINE__) + ": " #cond); \
  } while (0)
