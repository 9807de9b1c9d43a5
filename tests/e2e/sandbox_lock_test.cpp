// Two real processes and the PTB lock: the test holds a lock on the
// sandbox's /dev/mtd2 (its geometry file on the host, where the sandbox
// program takes its locks too) as another process of the tool would.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/sandbox_device.h"
#include "tests/support/ptb_builder.h"
#include "tests/support/update_device.h"

namespace {

using e2e::SandboxDevice;

void standard_device(sim::SimPlatform &machine) { testing_support::install_device(machine, {}); }

// An exclusive flock on the sandbox's /dev/mtd2, held while it lives.
class OtherProcessLock {
public:
  // The geometry file must already exist, so the device is built first. O_CLOEXEC keeps the
  // descriptor out of the program that run() starts; an inherited copy would hold the lock even
  // after release().
  explicit OtherProcessLock(const SandboxDevice &device)
      : fd_(::open((device.dir() / "mtd" / "mtd2.geometry").c_str(), O_RDONLY | O_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    // LOCK_NB makes a lock that is already taken fail the test at once instead of blocking it.
    EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0);
  }
  ~OtherProcessLock() { release(); }
  OtherProcessLock(const OtherProcessLock &) = delete;
  OtherProcessLock &operator=(const OtherProcessLock &) = delete;
  void release() {
    // Closing the descriptor drops the flock. Setting it to -1 lets the destructor follow an
    // explicit release() without closing a reused descriptor number.
    if (fd_ >= 0) {
      (void)::close(fd_);
      fd_ = -1;
    }
  }

private:
  int fd_;
};

const std::string refusal = "update: waiting for another update process\n"
                            "update: another update process is using the PTB, nothing written.\n";

TEST(SandboxLock, HeldByAnotherProcessEveryPtbRunEndsWith238AndTouchesNothing) {
  // Every argument list gets its own device and lock, so no run sees what an earlier one left.
  for (const std::vector<std::string> &args :
       std::vector<std::vector<std::string>>{{"-D", "5"}, {"--show_info"}, {"-u"}, {"-a"}}) {
    SCOPED_TRACE(args.front());
    SandboxDevice device([](sim::SimPlatform &machine) {
      standard_device(machine);
      // Text planted in the log makes an overwritten or extended log visible in the last check.
      machine.set_file("/mnt/nand/upfw.log", "the other process's outcome\n");
    });
    OtherProcessLock lock(device);
    const std::vector<uint8_t> ptb_before = device.bytes_before("/dev/mtd2", 0, 131072);
    const e2e::RunResult result = device.run(args);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, refusal);
    EXPECT_EQ(result.status, 238);
    EXPECT_EQ(device.bytes_after("/dev/mtd2", 0, 131072), ptb_before);
    EXPECT_THAT(device.commands(), ::testing::IsEmpty());
    EXPECT_EQ(device.after().file("/mnt/nand/upfw.log").content, "the other process's outcome\n");
  }
}

TEST(SandboxLock, ReleasedByTheOtherProcessTheNextRunStores) {
  SandboxDevice device(standard_device);
  OtherProcessLock lock(device);
  // The refused run and the successful one share a sandbox directory, so the second also shows
  // that the refusal left the device usable.
  EXPECT_EQ(device.run({"-D", "5"}).status, 238);
  lock.release();
  const e2e::RunResult result = device.run({"-D", "5"});
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  // The argument of -D ends up as a single byte at offset 3200 of the PTB device, here 5.
  EXPECT_EQ(device.bytes_after("/dev/mtd2", 3200, 1), std::vector<uint8_t>{5});
}

TEST(SandboxLock, RunsThatTouchNoPtbIgnoreAHeldLock) {
  SandboxDevice device(standard_device);
  OtherProcessLock lock(device);
  // Without arguments the program ends with 0 and prints nothing, not even the waiting line,
  // although the lock is held throughout.
  const e2e::RunResult result = device.run({});
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
}

} // namespace
