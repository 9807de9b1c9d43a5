// Runs a program as a separate process and keeps what it printed.
#pragma once

#include <string>
#include <vector>

namespace e2e {

struct RunResult {
  std::string out; // standard output, exact bytes
  std::string err; // standard error, exact bytes
  int status = -1; // exit status; 128 + signal number when killed by a signal
  bool signaled = false;
};

struct RunSpec {
  std::string program;                  // path of the executable
  std::string argv0 = "update";         // what the program sees as its name
  std::vector<std::string> args;        // arguments after argv[0]
  std::vector<std::string> environment; // "NAME=value" entries, the whole environment
  bool merged = false;                  // stderr into stdout's pipe: out holds both, in order
};

// Starts the program (through the test emulator when the build names one)
// with /dev/null as its input, collects stdout and stderr separately and waits for it.
RunResult run_program(const RunSpec &spec);

// The emulator command prefix of a cross build; empty natively.
std::vector<std::string> emulator_prefix();

} // namespace e2e
