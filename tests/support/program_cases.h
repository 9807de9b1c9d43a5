// The cases of the boot-parameter options and the two partition-table
// reports, one table per behaviour, each row one run of the whole program on
// the device of the update tests: the words, the device, the exact console,
// the exit status, what /dev/mtd2 holds afterwards and the commands run.
//
// Two runners take the same rows: the in-process runner (tests/cli) runs
// the program's entry on the simulated platform, the sandbox runner
// (tests/e2e) runs the real sandbox program as a process. Each layer adds
// only what it alone can see.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sim/sim_platform.h"

namespace testing_support {

// Sets up the machine before the run.
using MachineSetup = std::function<void(sim::SimPlatform &machine)>;

struct ProgramCase {
  std::string name; // a gtest name: letters, digits, underscores
  std::vector<std::string> args;
  MachineSetup setup;
  std::string out; // expected standard output, exact bytes
  std::string err; // expected standard error, exact bytes (getopt's own lines first)
  int status = 0;
  // The table the first good block of /dev/mtd2 holds afterwards, at
  // table_offset; every other byte of every device is as before. Empty: no
  // device changed.
  std::vector<uint8_t> table = {};
  uint64_t table_offset = 0;
  std::vector<std::string> commands = {}; // run or piped, in order
};

// gtest shows a case by its name.
void PrintTo(const ProgramCase &c, std::ostream *os);

// The names gtest gives the rows.
std::string program_case_name(const ::testing::TestParamInfo<ProgramCase> &info);

// Every option that writes a boot parameter: one option, its field only.
std::vector<ProgramCase> setter_cases();
// Several options in one command line: each acts in order with its own write.
std::vector<ProgramCase> sequence_cases();
// Text that an option's parser refuses: nothing is read or written.
std::vector<ProgramCase> rejected_text_cases();
// A table that may not be written: every option reads it and is refused by the store.
std::vector<ProgramCase> refused_store_cases();
// Options getopt does not accept, help, no options, no PTB device.
std::vector<ProgramCase> refusal_cases();
// The -v and --show_info reports.
std::vector<ProgramCase> report_cases();

// Checks the machine after a run against the case, the machine before it
// built by the same setup: devices, bad blocks and commands.
void expect_machine_after(const ProgramCase &c, sim::SimPlatform &before, sim::SimPlatform &after,
                          const std::vector<std::string> &commands);

} // namespace testing_support
