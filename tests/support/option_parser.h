// The command-line parse keeps its state in globals: each parse in a test
// starts from a fresh one.
#pragma once

#include <getopt.h>

#include <cstring>

#include "cli/cli.h"

namespace testing_support {

// getopt_long from its start (optind 0 is glibc's full re-initialisation),
// no package request and the default package name.
inline void reset_option_parser() {
  optind = 0;
  cli::upfw_requested = cli::analysis_requested = cli::list_requested = false;
  const char default_name[] = "/dev/shm/updateFW.bin";
  std::memset(cli::upfw_file, 0, sizeof cli::upfw_file);
  std::memcpy(cli::upfw_file, default_name, sizeof default_name);
}

} // namespace testing_support
