// A simulated device for one run of the sandbox program, and the table-driven
// form of end-to-end cases on it.
//
// The device is described with the simulated platform's own setup calls
// (add_mtd, set_file, add_dir, add_mount, and the helpers of tests/support:
// install_ptb, install_device), saved into a fresh sandbox directory, handed
// to `update-sandbox` through UPDATE_SANDBOX_DIR, and read back after the run
// into a second machine that the checks inspect.
//
// A case is one row:
//
//   SandboxCase{"DelayStores44", {"-D", "300"},
//               standard_device,                           // device before
//               expected_stdout, "", 0,                    // console, status
//               [](SandboxDevice& d) { ... d.after() ... }} // device after
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/sim/sim_platform.h"
#include "tests/e2e/process.h"

namespace e2e {

// Sets up the machine before the run.
using DeviceSetup = std::function<void(sim::SimPlatform &machine)>;

class SandboxDevice {
public:
  // Builds the machine with the setup; `faults` are lines of the sandbox's
  // faults file (for example "fail-erase /dev/mtd2 0 EIO").
  explicit SandboxDevice(const DeviceSetup &setup, std::vector<std::string> faults = {});
  ~SandboxDevice(); // removes the directory
  SandboxDevice(const SandboxDevice &) = delete;
  SandboxDevice &operator=(const SandboxDevice &) = delete;

  // Saves the machine, runs update-sandbox with the arguments (argv[0]
  // "update") and loads what the run left.
  RunResult run(const std::vector<std::string> &args);

  sim::SimPlatform &before() { return *before_; }                            // the machine as set up
  sim::SimPlatform &after() { return *after_; }                              // the machine after the run
  const std::vector<std::string> &commands() const { return commands_; }     // run or piped, in order
  const std::vector<std::string> &violations() const { return violations_; } // NAND rules, unknown commands
  const std::filesystem::path &dir() const { return dir_; }

  // The bytes of an MTD device before and after the run.
  std::vector<uint8_t> bytes_before(const std::string &device, uint64_t offset, uint64_t length);
  std::vector<uint8_t> bytes_after(const std::string &device, uint64_t offset, uint64_t length);

private:
  std::filesystem::path dir_;
  std::unique_ptr<sim::SimPlatform> before_;
  std::unique_ptr<sim::SimPlatform> after_;
  std::vector<std::string> commands_;
  std::vector<std::string> violations_;
};

// Inspects the device after the run (use gtest assertions inside).
using DeviceCheck = std::function<void(SandboxDevice &device)>;

struct SandboxCase {
  std::string name; // a gtest name: letters, digits, underscores
  std::vector<std::string> args;
  DeviceSetup setup;
  std::string out; // expected standard output, exact bytes
  std::string err; // expected standard error, exact bytes
  int status = 0;
  DeviceCheck check = {};
  std::vector<std::string> faults = {};
};

// gtest shows a case by its name.
void PrintTo(const SandboxCase &c, std::ostream *os);

// Runs the case: console and status compared, no violation allowed, then
// the case's own check.
void run_case(const SandboxCase &c);

// Every MTD device of the machine holds after the run what it held before,
// apart from the listed devices.
void expect_mtds_unchanged(SandboxDevice &device, const std::vector<std::string> &except = {});

// The lines of a sandbox commands or violations file, unescaped.
std::vector<std::string> read_escaped_lines(const std::filesystem::path &path);

} // namespace e2e
