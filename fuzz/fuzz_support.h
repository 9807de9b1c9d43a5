// What every fuzz target shares: a fresh simulated device per input and a
// check that ends the run as a crash when the tool claimed something the
// input does not allow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/sim/sim_platform.h"

namespace fuzz {

// A simulated device installed as the platform for one input.
struct Device {
  sim::SimPlatform sim;
  platform::ScopedPlatform guard{sim};
};

// Aborts (a crash for libFuzzer) with the failed property.
inline void require(bool holds, const char *property) {
  if (!holds) {
    std::fprintf(stderr, "fuzz property violated: %s\n", property);
    std::abort();
  }
}

// No NAND rule was broken and no undocumented command was run.
inline void require_no_violations(const sim::SimPlatform &sim) {
  const std::vector<std::string> violations = sim.violations();
  for (const std::string &violation : violations) {
    std::fprintf(stderr, "violation: %s\n", violation.c_str());
  }
  require(violations.empty(), "no NAND violation and no unknown command");
}

inline std::string as_text(const uint8_t *data, size_t size) {
  return std::string(reinterpret_cast<const char *>(data), size);
}

// Runs the statement; an exit through the simulated platform ends it with
// its status (-1 when the statement returned).
template <typename Statement> int exit_status_of(Statement &&statement) {
  try {
    statement();
  } catch (const sim::ProcessExit &exit) {
    return exit.status;
  }
  return -1;
}

} // namespace fuzz
