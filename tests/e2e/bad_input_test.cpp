// The bad-input table: the whole program on a simulated device fed broken
// or hostile outside input (package files, the PTB on flash, /proc/mtd, the
// log directory, /dev/shm). Each row states the exact error, the exit status
// and what stays as it was.
#include <cstdint>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/sandbox_device.h"
#include "tests/support/package_builder.h"
#include "tests/support/ptb_builder.h"
#include "tests/support/update_device.h"

namespace {

using e2e::SandboxDevice;
using testing::EndsWith;
using testing::Eq;
using testing::HasSubstr;
using testing::StartsWith;
using testing_support::PackageBuilder;
using testing_support::PackageSection;
using testing_support::PtbBuilder;

const std::string package_path = "/dev/shm/updateFW.bin";
const std::string fdt_line = "fdt is in the PTB block \n";

struct Row {
  std::string name;
  std::vector<std::string> args;
  e2e::DeviceSetup setup;
  testing::Matcher<const std::string &> out;
  std::string err;
  int status;
  e2e::DeviceCheck check;
  std::vector<std::string> faults = {};
};

void PrintTo(const Row &row, std::ostream *os) { *os << row.name; }

// --- Devices -----------------------------------------------------------------

// The update board with the package file and optional extra setup.
e2e::DeviceSetup board(const std::string &package, testing_support::DeviceOptions options = {},
                       e2e::DeviceSetup extra = {}) {
  return [package, options, extra](sim::SimPlatform &machine) {
    testing_support::install_device(machine, options);
    machine.set_file(package_path, package);
    if (extra) {
      extra(machine);
    }
  };
}

testing_support::DeviceOptions with_ptb(std::vector<uint8_t> ptb) {
  testing_support::DeviceOptions options;
  options.ptb = std::move(ptb);
  return options;
}


// Kernel and root file system only: the kernel is the first section written.
std::vector<PackageSection> slot_sections() {
  std::vector<PackageSection> sections = testing_support::full_sections();
  return {sections[1], sections[2]};
}

std::string slot_package() { return testing_support::make_package(slot_sections()); }

// A package with the two sections that -a unpacks.
PackageBuilder analysis_package() {
  return PackageBuilder()
      .section(2, "root fs", 0x1F070051, "fs_cv")
      .section(4, "\xD0\x0D\xFE\xED new tree")
      .section(5, "#!/bin/sh\necho new program\n");
}

// --- Checks ------------------------------------------------------------------

std::string record(const std::string &text) {
  std::string bytes = text;
  bytes.resize(256, '\0');
  return bytes;
}

// Every file and every MTD device is as before.
void nothing_changed(SandboxDevice &device) {
  e2e::expect_mtds_unchanged(device);
  EXPECT_EQ(device.after().file_paths(), device.before().file_paths());
  for (const std::string &path : device.before().file_paths()) {
    EXPECT_EQ(device.after().file(path).content, device.before().file(path).content) << path;
  }
}

// The outcome log holds the code and the message; nothing else changed.
e2e::DeviceCheck logged_only(const std::string &code, const std::string &message) {
  return [code, message](SandboxDevice &device) {
    e2e::expect_mtds_unchanged(device);
    ASSERT_TRUE(device.after().file_exists("/mnt/nand/upfw.log"));
    EXPECT_EQ(device.after().file("/mnt/nand/upfw.log").content, record(code + "\n") + record(message));
    for (const std::string &path : device.before().file_paths()) {
      EXPECT_EQ(device.after().file(path).content, device.before().file(path).content) << path;
    }
  };
}

void run_row(const Row &row) {
  SandboxDevice device(row.setup, row.faults);
  const e2e::RunResult result = device.run(row.args);
  EXPECT_THAT(result.out, row.out);
  EXPECT_EQ(result.err, row.err);
  EXPECT_EQ(result.status, row.status);
  EXPECT_FALSE(result.signaled);
  EXPECT_THAT(device.violations(), testing::IsEmpty());
  if (row.check) {
    row.check(device);
  }
}

class BadInput : public testing::TestWithParam<Row> {};

TEST_P(BadInput, Row) { run_row(GetParam()); }

std::string name_of(const testing::TestParamInfo<Row> &info) { return info.param.name; }

// --- Package header ------------------------------------------------------------

std::vector<Row> header_rows() {
  const std::string truncated = slot_package().substr(0, 2047);
  return {
      {"TruncatedHeaderList", {"-l"}, board(truncated),
       Eq("List upfw /dev/shm/updateFW.bin infomation.\n"),
       "Bad size: \"/dev/shm/updateFW.bin\" is no valid image\n"
       "List upfw /dev/shm/updateFW.bin infomation failed!\n",
       255, nothing_changed},
      {"TruncatedHeaderUpdate", {"-u"}, board(truncated), Eq(""), "read output imager\n: Success\nread output imager\n",
       255, logged_only("-1", "read output imager\n")},
      {"EmptyPackageAnalysis", {"-a"}, board(""), Eq(""), "read output imager\n: Success\nread output imager\n", 255,
       logged_only("-1", "read output imager\n")},
  };
}

INSTANTIATE_TEST_SUITE_P(Header, BadInput, testing::ValuesIn(header_rows()), name_of);

} // namespace
