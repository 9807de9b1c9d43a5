// flock on the simulated device, as the kernel answers it.
#include <cerrno>
#include <csignal>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "platform/sim/sim_platform.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace platform;

class SimLocksTest : public ::testing::Test {
protected:
  // One device and one plain file, so that tests can check locks on the same file as well as on
  // different ones.
  SimLocksTest() {
    sim.add_mtd("/dev/mtd2");
    sim.set_file("/tmp/file", "x");
  }
  // flock's answer: 0 or the errno.
  int request(int fd, unsigned operation) { return sim.flock(fd, operation) == 0 ? 0 : errno; }
  // Each call makes a new open file description. flock ties a lock to the description, so two
  // calls give two rivals within one process.
  int open_device() { return sim.open("/dev/mtd2", open_read | open_close_on_exec); }
  sim::SimPlatform sim;
};

TEST_F(SimLocksTest, EachOpenIsADescriptionOfItsOwnEvenInOneProcess) {
  const int a = open_device();
  const int b = open_device();
  EXPECT_EQ(request(a, lock_exclusive | lock_no_wait), 0);
  EXPECT_EQ(request(b, lock_exclusive | lock_no_wait), EWOULDBLOCK);
  EXPECT_EQ(request(b, lock_shared | lock_no_wait), EWOULDBLOCK);
  EXPECT_EQ(request(a, lock_exclusive | lock_no_wait), 0); // a second lock on one description converts
  EXPECT_TRUE(sim.holds_lock(a));
  EXPECT_FALSE(sim.holds_lock(b));
  EXPECT_THAT(sim.violations(), IsEmpty());
}

TEST_F(SimLocksTest, SharedLocksGoTogetherAndKeepAnExclusiveOneOut) {
  const int a = open_device();
  const int b = open_device();
  const int c = open_device();
  EXPECT_EQ(request(a, lock_shared | lock_no_wait), 0);
  EXPECT_EQ(request(b, lock_shared | lock_no_wait), 0);
  EXPECT_EQ(request(c, lock_exclusive | lock_no_wait), EWOULDBLOCK);
  EXPECT_EQ(request(a, lock_unlock), 0);
  // One shared lock is left, and it is enough to refuse the exclusive request. Only the unlock of
  // b clears the way.
  EXPECT_EQ(request(c, lock_exclusive | lock_no_wait), EWOULDBLOCK);
  EXPECT_EQ(request(b, lock_unlock), 0);
  EXPECT_EQ(request(c, lock_exclusive | lock_no_wait), 0);
}

TEST_F(SimLocksTest, LocksBelongToTheFileNotTheOtherFiles) {
  const int device = open_device();
  const int file = sim.open("/tmp/file", open_read);
  EXPECT_EQ(request(device, lock_exclusive | lock_no_wait), 0);
  EXPECT_EQ(request(file, lock_exclusive | lock_no_wait), 0);
}

TEST_F(SimLocksTest, CloseAndTheEndOfTheProcessReleaseTheirLocks) {
  const int a = open_device();
  ASSERT_EQ(request(a, lock_exclusive | lock_no_wait), 0);
  ASSERT_EQ(sim.close(a), 0);
  const int b = open_device();
  EXPECT_EQ(request(b, lock_exclusive | lock_no_wait), 0);
  // The end of the process arrives as an exception, so the test goes on afterwards. The lock is
  // gone although b was never closed.
  EXPECT_THROW(sim.exit(0), sim::ProcessExit);
  EXPECT_FALSE(sim.holds_lock(b));
  const int c = open_device();
  EXPECT_EQ(request(c, lock_exclusive | lock_no_wait), 0);
  EXPECT_THROW(sim.send_signal(SIGTERM), sim::ProcessSignalled); // a signal at its default action
  EXPECT_FALSE(sim.holds_lock(c));
}

TEST_F(SimLocksTest, AnotherProcessHoldsItUntilItsTimeAndOutlivesThisProcess) {
  // The other holder keeps the lock until the simulated clock reaches 1500 ms.
  sim.hold_lock_elsewhere("/dev/mtd2", 1'500);
  const int a = open_device();
  EXPECT_EQ(request(a, lock_exclusive | lock_no_wait), EWOULDBLOCK);
  // Ending this process releases only its own locks. The descriptor can still be used for the
  // requests below.
  EXPECT_THROW(sim.exit(238), sim::ProcessExit);
  // At 1499 ms even a shared lock is refused; the one millisecond that follows reaches 1500 and
  // frees it.
  sim.sleep_milliseconds(1'499);
  EXPECT_EQ(request(a, lock_shared | lock_no_wait), EWOULDBLOCK);
  sim.sleep_milliseconds(1);
  EXPECT_EQ(request(a, lock_exclusive | lock_no_wait), 0);
  EXPECT_EQ(sim.clock_milliseconds(), 1'500);
}

TEST_F(SimLocksTest, ARequestThatWouldWaitForEverIsAViolation) {
  // Without a time the holder never lets go. A request that may wait then fails with EDEADLK and
  // is recorded, where a real flock would hang the test.
  sim.hold_lock_elsewhere("/dev/mtd2");
  const int a = open_device();
  EXPECT_EQ(request(a, lock_exclusive), EDEADLK);
  EXPECT_THAT(sim.violations(), ElementsAre("flock on descriptor " + std::to_string(a) + " waits for ever"));
  EXPECT_EQ(request(99, lock_exclusive | lock_no_wait), EBADF);
}

TEST_F(SimLocksTest, SleepsMoveTheClockAndSendTheSignalsDueOnTheWay) {
  // Without this the SIGTERM would end the process by an exception in the middle of a sleep.
  sim.hold_stop_signals();
  sim.signal_at_time(2'500, SIGTERM);
  sim.sleep_milliseconds(2'000);
  EXPECT_THAT(sim.pending_signals(), IsEmpty());
  // The first sleep ends at 2000 ms, before the signal is due. This one runs to 3000 ms and passes
  // 2500 on the way, yet returns 0 because a held signal does not cut it short.
  EXPECT_EQ(sim.sleep(1), 0u);
  EXPECT_THAT(sim.pending_signals(), ElementsAre(SIGTERM));
  EXPECT_EQ(sim.monotonic_milliseconds(), 3'000);
  // Only sleeps in seconds are recorded; the 2000 ms above do not appear.
  EXPECT_THAT(sim.sleeps(), ElementsAre(1u));
}

} // namespace
