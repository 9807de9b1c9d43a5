/*
 * Checks two ways of getting a file's CRC-32: package_crc32, which keeps its result between calls
 * and counts its passes over the file, and crc32_file. Results are compared with zlib_crc over the
 * same bytes, so the expected value comes from outside the code under test. Files live in a
 * simulated platform, where the tests also make an open or a read fail and then check the return
 * code, the stderr text and that the caller's variable was left alone.
 */
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "flash/package_crc.h"
#include "platform/sim/sim_platform.h"
#include "tests/flash/writer_world.h"
#include "tests/support/forwarding_platform.h"
#include "tests/support/sim_fixture.h"

namespace {

using writer_testing::package_path;
using writer_testing::zlib_crc;

class PackageCrcTest : public testing_support::SimTest {
protected:
  void SetUp() override {
    // The remembered checksum outlives a single test, so it is dropped here; otherwise a result
    // left by an earlier test could upset the pass counts.
    flash::forget_package_crc();
    package = testing_support::pattern(200000, 3); // more than three 65536-byte chunks
    sim.set_file(package_path, package);
  }
  std::string package;
};

TEST_F(PackageCrcTest, IsTheCrcOfTheWholeFileComputedOnceWhileItIsUnchanged) {
  // Only the difference from this starting value is tested, so passes made by earlier tests don't
  // matter.
  const uint64_t passes = flash::package_crc_passes();
  uint32_t first = 0;
  uint32_t second = 0;
  EXPECT_EQ(flash::package_crc32(package_path, &first), 0);
  EXPECT_EQ(flash::package_crc32(package_path, &second), 0);
  EXPECT_EQ(first, zlib_crc(package));
  EXPECT_EQ(second, first);
  EXPECT_EQ(flash::package_crc_passes(), passes + 1);
  EXPECT_EQ(sim.stderr_text(), "");
}

TEST_F(PackageCrcTest, ChangedFileOfTheSameSizeIsReadAgain) {
  uint32_t crc = 0;
  ASSERT_EQ(flash::package_crc32(package_path, &crc), 0);
  // Taken after the first call, so the one extra pass expected below belongs to the changed file
  // alone.
  const uint64_t passes = flash::package_crc_passes();
  std::string changed = package;
  // Flips one bit in the second chunk (bytes 65536 to 131071); the length stays 200000, so size
  // alone can't reveal the change.
  changed[123456] = static_cast<char>(changed[123456] ^ 1);
  sim.set_file(package_path, changed);
  EXPECT_EQ(flash::package_crc32(package_path, &crc), 0);
  EXPECT_EQ(crc, zlib_crc(changed));
  EXPECT_EQ(flash::package_crc_passes(), passes + 1);
}

TEST_F(PackageCrcTest, FileIsOpenedOnEveryCallEvenWhenRemembered) {
  uint32_t crc = 0;
  ASSERT_EQ(flash::package_crc32(package_path, &crc), 0);
  // Set once the checksum is already remembered: the -2 below shows that a remembered value
  // doesn't hide a failing open.
  sim.fail_open(package_path, ENOENT);
  uint32_t untouched = 0x12345678;
  EXPECT_EQ(flash::package_crc32(package_path, &untouched), -2);
  EXPECT_EQ(untouched, 0x12345678u);
  EXPECT_EQ(sim.stderr_text(), "unable to open '/dev/shm/updateFW.bin'!\n");
}

TEST_F(PackageCrcTest, EmptyFile) {
  sim.set_file(package_path, "");
  // Starts nonzero, so the 0 expected below must have been stored by the call.
  uint32_t crc = 1;
  EXPECT_EQ(flash::package_crc32(package_path, &crc), 0);
  EXPECT_EQ(crc, 0u);
}

// The second chunk read fails with EIO.
class FailingSecondRead : public testing_support::ForwardingPlatform {
public:
  using ForwardingPlatform::ForwardingPlatform;
  ssize_t read(int fd, void *buffer, size_t count) override {
    // The first read goes through, so the failure comes with 65536 of the 200000 bytes already
    // read.
    if (++reads_ == 2) {
      errno = EIO;
      return -1;
    }
    return inner_.read(fd, buffer, count);
  }

private:
  int reads_ = 0;
};

TEST_F(PackageCrcTest, FileThatCannotBeReadToItsEndHasNoChecksum) {
  {
    FailingSecondRead failing(sim);
    // Declared after the wrapper it refers to, so it is destroyed first when the block ends.
    platform::ScopedPlatform failing_guard(failing);
    uint32_t crc = 0x12345678;
    EXPECT_EQ(flash::package_crc32(package_path, &crc), -1);
    EXPECT_EQ(crc, 0x12345678u);
    EXPECT_EQ(sim.stderr_text(), "read '/dev/shm/updateFW.bin': Input/output error\n");
  }
  // Nothing was remembered from the failed pass.
  uint32_t crc = 0;
  EXPECT_EQ(flash::package_crc32(package_path, &crc), 0);
  EXPECT_EQ(crc, zlib_crc(package));
}

// The simulated device, with a read of plain files that can be made to fail
// and a record of the sizes asked for.
class ReadCountingSim : public sim::SimPlatform {
public:
  ssize_t read(int fd, void *buffer, size_t count) override {
    // Recorded before the failure check, so size() is the 1-based number of this call and a failed
    // read is listed too. With fail_at = 2 the second call fails; with 0 none does, as the size is
    // at least 1 here.
    requested.push_back(count);
    if (requested.size() == fail_at) {
      errno = EIO;
      return -1;
    }
    return SimPlatform::read(fd, buffer, count);
  }
  std::vector<size_t> requested;
  size_t fail_at = 0; // 1-based; 0: never
};

class Crc32File : public ::testing::Test {
protected:
  testing_support::BasicSimDevice<ReadCountingSim> device;
  // Must follow device, because members are initialised in declaration order.
  ReadCountingSim &sim = device.sim;
};

TEST_F(Crc32File, WholeFileInChunksOf65536Bytes) {
  const std::string bytes = testing_support::pattern(3 * 65536 + 1234, 3);
  sim.set_file("/dev/shm/updateFW.bin", bytes);
  uint32_t crc = 0;
  ASSERT_EQ(flash::crc32_file("/dev/shm/updateFW.bin", &crc), 0);
  EXPECT_EQ(crc, zlib_crc(bytes));
  // The last read also asks for a full chunk, though only 1234 bytes remain.
  EXPECT_THAT(sim.requested, ::testing::Each(65536u));
  EXPECT_EQ(sim.stdout_text(), "");
  EXPECT_EQ(sim.stderr_text(), "");
}

TEST_F(Crc32File, EmptyFileHasCrcZero) {
  sim.set_file("/dev/shm/empty", "");
  uint32_t crc = 0x12345678;
  ASSERT_EQ(flash::crc32_file("/dev/shm/empty", &crc), 0);
  EXPECT_EQ(crc, 0u);
}

TEST_F(Crc32File, MissingFileIsReportedAndLeavesTheResult) {
  uint32_t crc = 0x12345678;
  // A failed open gives -2, a failed read -1.
  EXPECT_EQ(flash::crc32_file("/dev/shm/none.bin", &crc), -2);
  EXPECT_EQ(crc, 0x12345678u);
  EXPECT_EQ(sim.stderr_text(), "unable to open '/dev/shm/none.bin'!\n");
  EXPECT_EQ(sim.stdout_text(), "");
}

TEST_F(Crc32File, ReadErrorInTheMiddleIsAFailureNotAChecksum) {
  sim.set_file("/dev/shm/updateFW.bin", testing_support::pattern(3 * 65536, 4));
  // One chunk of three is read by then; its partial CRC must not reach the caller.
  sim.fail_at = 2;
  uint32_t crc = 0x12345678;
  EXPECT_EQ(flash::crc32_file("/dev/shm/updateFW.bin", &crc), -1);
  EXPECT_EQ(crc, 0x12345678u);
  EXPECT_EQ(sim.stderr_text(), "read '/dev/shm/updateFW.bin': Input/output error\n");
  EXPECT_EQ(sim.stdout_text(), "");
}

} // namespace
