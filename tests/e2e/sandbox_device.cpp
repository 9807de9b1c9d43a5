/*
 * Keeps a simulated device in a temporary directory, runs the sandbox program on it as a separate
 * process and reads the result back for the checks. The constructor applies the setup to one
 * machine and saves it; run() hands over the directory, then loads it into a second machine
 * together with the command and violation lists. The first machine is not reloaded, so both states
 * can be compared. Call run() before after() or bytes_after(), because after_ is null until then.
 */
#include "tests/e2e/sandbox_device.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/sim/sandbox.h"

#ifndef UPDATE_SANDBOX_BINARY
#error "UPDATE_SANDBOX_BINARY names the sandbox program under test"
#endif

namespace e2e {
namespace fs = std::filesystem;

namespace {

fs::path make_temp_dir() {
  std::string pattern = (fs::temp_directory_path() / "update-e2e-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so it needs a writable string, and pattern
  // holds the real directory name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp " + pattern + " failed");
  }
  return pattern;
}

std::string unescape(const std::string &line) {
  std::string text;
  for (size_t i = 0; i < line.size(); ++i) {
    // Skipping the escaped character keeps it from being read as a new escape: backslash,
    // backslash, n gives a backslash and an n, not a newline. A lone backslash at the end of the
    // line is kept.
    if (line[i] == '\\' && i + 1 < line.size()) {
      text += line[i + 1] == 'n' ? '\n' : line[i + 1];
      ++i;
    } else {
      text += line[i];
    }
  }
  return text;
}

} // namespace

std::vector<std::string> read_escaped_lines(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  std::string line;
  // A file that cannot be opened gives an empty list, the same as an empty file.
  while (std::getline(in, line)) {
    lines.push_back(unescape(line));
  }
  return lines;
}

SandboxDevice::SandboxDevice(const DeviceSetup &setup, std::vector<std::string> faults)
    : dir_(make_temp_dir()), before_(std::make_unique<sim::SimPlatform>()) {
  if (setup) {
    setup(*before_);
  }
  sim::save_sandbox(dir_, *before_);
  if (!faults.empty()) {
    std::ofstream out(dir_ / "faults", std::ios::binary);
    for (const std::string &fault : faults) {
      out << fault << "\n";
    }
  }
}

SandboxDevice::~SandboxDevice() {
  std::error_code ignored;
  // The error_code overload does not throw on a failed removal; an exception leaving a destructor
  // would end the test program.
  fs::remove_all(dir_, ignored);
}

RunResult SandboxDevice::run(const std::vector<std::string> &args) {
  RunResult result = run_program(
      {UPDATE_SANDBOX_BINARY, "update", args, {"UPDATE_SANDBOX_DIR=" + dir_.string(), "PATH=/usr/bin:/bin"}});
  // Each run gets a new machine, so references taken from after() before a second run are no
  // longer valid.
  after_ = std::make_unique<sim::SimPlatform>();
  sim::load_sandbox(dir_, *after_);
  commands_ = read_escaped_lines(dir_ / "commands");
  violations_ = read_escaped_lines(dir_ / "violations");
  return result;
}

std::vector<uint8_t> SandboxDevice::bytes_before(const std::string &device, uint64_t offset,
                                                 uint64_t length) {
  return before_->mtd(device).bytes(offset, length);
}

std::vector<uint8_t> SandboxDevice::bytes_after(const std::string &device, uint64_t offset, uint64_t length) {
  return after_->mtd(device).bytes(offset, length);
}

void expect_mtds_unchanged(SandboxDevice &device, const std::vector<std::string> &except) {
  EXPECT_EQ(device.after().mtd_paths(), device.before().mtd_paths());
  for (const std::string &path : device.before().mtd_paths()) {
    if (std::find(except.begin(), except.end(), path) != except.end()) {
      continue;
    }
    SCOPED_TRACE(path);
    // Comparing inside EXPECT_TRUE keeps gtest from printing both whole images on a mismatch.
    EXPECT_TRUE(device.before().mtd(path).contents() == device.after().mtd(path).contents())
        << "contents changed";
    for (uint32_t block = 0; block < device.before().mtd(path).block_count(); ++block) {
      EXPECT_EQ(device.before().mtd(path).is_bad(block), device.after().mtd(path).is_bad(block)) << block;
    }
  }
}

void PrintTo(const SandboxCase &c, std::ostream *os) { *os << c.name; }

void run_case(const SandboxCase &c) {
  SandboxDevice device(c.setup, c.faults);
  const RunResult result = device.run(c.args);
  EXPECT_EQ(result.out, c.out);
  EXPECT_EQ(result.err, c.err);
  EXPECT_EQ(result.status, c.status);
  EXPECT_FALSE(result.signaled);
  EXPECT_THAT(device.violations(), ::testing::IsEmpty());
  // Calling an empty std::function would throw, and rows may leave out the check.
  if (c.check) {
    c.check(device);
  }
}

} // namespace e2e
