/*
 * Checks how a process takes an exclusive lock on /dev/mtd2 for its work on the partition table.
 * LockWatch stands between the tested code and the simulator and records opens, closes and flock
 * requests, while the simulator supplies the clock, the signals and the competing holder. The
 * fixture's lock() turns a simulated exit or fatal signal into a value that tests can compare.
 * Covered are a free lock, a held one that is polled for up to ten seconds, and an open or flock
 * that fails, after which the run goes on unlocked.
 */
#include <cerrno>
#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "ptb/ptb.h"
#include "tests/support/forwarding_platform.h"
#include "tests/support/ptb_builder.h"
#include "tests/support/sim_fixture.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Records the opens and flock requests of the run; flock fails with
// `flock_error` when set.
class LockWatch : public testing_support::ForwardingPlatform {
public:
  using ForwardingPlatform::ForwardingPlatform;
  struct Open {
    std::string path;
    unsigned flags;
    int fd;
  };
  int open(const char *path, unsigned flags, unsigned mode) override {
    const int fd = inner_.open(path, flags, mode);
    // A failed open is recorded too, with the inner call's result as its fd.
    opens.push_back({path, flags, fd});
    return fd;
  }
  int close(int fd) override {
    closed.push_back(fd);
    return inner_.close(fd);
  }
  int flock(int fd, unsigned operation) override {
    // Recorded before the injected failure, so that a request which is made to fail still counts.
    flocks.push_back(operation);
    if (flock_error) {
      errno = *flock_error;
      return -1;
    }
    return inner_.flock(fd, operation);
  }
  std::vector<Open> opens;
  std::vector<int> closed;
  std::vector<unsigned> flocks;
  std::optional<int> flock_error;
};

class PtbLock : public ::testing::Test {
protected:
  PtbLock() { testing_support::install_ptb(sim, testing_support::PtbBuilder().build()); }

  // The process's lock: returns normally, or the status it exited with, or
  // the signal that ended it.
  struct End {
    std::optional<int> status;
    std::optional<int> signal;
  };
  // A normal return does not prove that the lock is held: it also follows a failed open or a
  // failed flock. Tests that care ask holds_lock() as well.
  End lock() {
    try {
      ptb::lock_ptb_device();
    } catch (const sim::ProcessExit &exit) {
      return {exit.status, {}};
    } catch (const sim::ProcessSignalled &signalled) {
      return {{}, signalled.signal};
    }
    return {};
  }
  // The descriptor the lock was sought on (the first open of the run).
  int lock_fd() const { return watch.opens.empty() ? -1 : watch.opens.front().fd; }

  // The order of these members matters. sim refers into device, watch forwards to sim and guard
  // takes watch, so each needs the ones above it. Destruction runs the other way, and guard goes
  // while watch still exists.
  testing_support::SimDevice device;
  sim::SimPlatform &sim = device.sim;
  LockWatch watch{sim};
  platform::ScopedPlatform guard{watch};
};

// With the no-wait flag a held lock fails at once instead of blocking, which leaves room for a
// time limit and a look at signals between tries.
constexpr unsigned exclusive_no_wait = platform::lock_exclusive | platform::lock_no_wait;
const std::string waiting = "update: waiting for another update process\n";
const std::string refused = "update: another update process is using the PTB, nothing written.\n";

TEST_F(PtbLock, FreeLockIsTakenAtOnceOnAReadOnlyCloseOnExecDescriptorOfItsOwn) {
  const End end = lock();
  EXPECT_FALSE(end.status || end.signal);
  ASSERT_EQ(watch.opens.size(), 1u);
  EXPECT_EQ(watch.opens[0].path, "/dev/mtd2");
  EXPECT_EQ(watch.opens[0].flags, platform::open_read | platform::open_close_on_exec);
  EXPECT_THAT(watch.flocks, ElementsAre(exclusive_no_wait));
  EXPECT_TRUE(sim.holds_lock(lock_fd()));
  EXPECT_THAT(watch.closed, IsEmpty()); // held to the end of the process
  EXPECT_EQ(sim.console_text(), "");
  EXPECT_EQ(sim.clock_milliseconds(), 0);
}

TEST_F(PtbLock, TakenOncePerProcessAndTheTableOpensTakeNoneOfTheirOwn) {
  // Nothing locks explicitly before the get, so the first open shows that the get takes the lock
  // itself, ahead of opening the table. The set and the explicit call then find it taken.
  ptb::PtbBuffer table;
  ASSERT_EQ(ptb::flprog_get_part_table(table), 0);
  ASSERT_EQ(ptb::flprog_set_part_table(std::move(table)), 0);
  ptb::lock_ptb_device();
  ASSERT_EQ(watch.opens.size(), 3u); // the lock's, then get's and set's
  EXPECT_EQ(watch.opens[0].flags, platform::open_read | platform::open_close_on_exec);
  EXPECT_EQ(watch.opens[1].flags, platform::open_read);
  EXPECT_EQ(watch.opens[2].flags, platform::open_read_write);
  EXPECT_THAT(watch.flocks, ElementsAre(exclusive_no_wait));
  EXPECT_TRUE(sim.holds_lock(lock_fd()));
}

TEST_F(PtbLock, ANewProcessTakesItAgainAndFindsTheEndedOneGone) {
  ptb::lock_ptb_device();
  const int first = lock_fd();
  EXPECT_THROW(platform::exit_process(0), sim::ProcessExit);
  EXPECT_FALSE(sim.holds_lock(first)); // the kernel released it with the process
  // The simulated exit has to clear the once-per-process state too, or this call would return
  // without a second open.
  ASSERT_FALSE(lock().status);
  ASSERT_EQ(watch.opens.size(), 2u);
  EXPECT_TRUE(sim.holds_lock(watch.opens[1].fd));
  EXPECT_EQ(sim.console_text(), "");
}

struct WaitCase {
  const char *name;
  int64_t held_until; // the other process lets go at this time; -1 never
  int64_t signal_at;  // a SIGTERM arrives then; -1 none
  std::string err;    // standard error, exact
  std::optional<int> status;
  std::optional<int> signal;
  int64_t clock; // where the simulated clock stands at the end
  bool held;     // the process holds the lock afterwards
};

class PtbLockWait : public PtbLock, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(PtbLockWait, PollsTenSecondsAtMost) {
  const WaitCase &c = GetParam();
  sim.hold_lock_elsewhere("/dev/mtd2", c.held_until);
  if (c.signal_at >= 0) {
    sim.hold_stop_signals();
    sim.signal_at_time(c.signal_at, SIGTERM);
  }
  // Waiting must not alter the device, whichever way it ends.
  const std::vector<uint8_t> before = sim.mtd("/dev/mtd2").contents();
  const End end = lock();
  EXPECT_EQ(end.status, c.status);
  EXPECT_EQ(end.signal, c.signal);
  EXPECT_EQ(sim.stdout_text(), "");
  EXPECT_EQ(sim.stderr_text(), c.err);
  EXPECT_EQ(sim.clock_milliseconds(), c.clock);
  EXPECT_EQ(sim.holds_lock(lock_fd()), c.held);
  EXPECT_EQ(sim.mtd("/dev/mtd2").contents(), before);
  EXPECT_FALSE(sim.file_exists("/mnt/nand/upfw.log"));
  EXPECT_THAT(sim.sleeps(), IsEmpty()); // the polls sleep in milliseconds
}

// The clock values show the polling: a lock released at 2,950 ms is taken at 3,000, the next try.
// The bound is inclusive, so a release at 10,000 still succeeds, while one at 10,001 ends the
// process with status -18 at 10,000. A signal ends the wait at its own time, 2,500. The waiting
// line is printed once, however many polls follow.
INSTANTIATE_TEST_SUITE_P(
    Cases, PtbLockWait,
    ::testing::Values(
        WaitCase{
            "HeldForEverEndsWithMinus18AfterTenSeconds", -1, -1, waiting + refused, -18, {}, 10'000, false},
        WaitCase{"ReleasedAfterThreeSecondsIsTaken", 3'000, -1, waiting, {}, {}, 3'000, true},
        WaitCase{"ReleasedBetweenPollsIsTakenAtTheNextPoll", 2'950, -1, waiting, {}, {}, 3'000, true},
        WaitCase{"ReleasedAtTheBoundIsStillTaken", 10'000, -1, waiting, {}, {}, 10'000, true},
        WaitCase{"ReleasedJustAfterTheBoundIsTooLate", 10'001, -1, waiting + refused, -18, {}, 10'000, false},
        WaitCase{"StopSignalWhileWaitingEndsByIt",
                 -1,
                 2'500,
                 waiting + "update stopped by SIGTERM\n",
                 {},
                 SIGTERM,
                 2'500,
                 false}),
    [](const ::testing::TestParamInfo<WaitCase> &param) { return std::string(param.param.name); });

TEST_F(PtbLock, SignalAlreadyPendingWhenTheLockIsFreeWaitsForTheNextBoundary) {
  sim.hold_stop_signals();
  sim.send_signal(SIGTERM);
  // A lock won at the first try involves no wait, so the pending SIGTERM is left for later code to
  // act on.
  EXPECT_FALSE(lock().signal);
  EXPECT_TRUE(sim.holds_lock(lock_fd()));
  EXPECT_THAT(sim.pending_signals(), ElementsAre(SIGTERM));
  EXPECT_EQ(sim.console_text(), "");
}

TEST_F(PtbLock, DeviceThatCannotBeOpenedGoesOnSilentlyForTheTableToReport) {
  sim.fail_open("/dev/mtd2", ENOENT);
  // EXDEV differs from the ENOENT of the failing open, so finding it afterwards shows that the
  // failure did not leak into errno.
  errno = EXDEV;
  EXPECT_FALSE(lock().status);
  EXPECT_EQ(errno, EXDEV); // "No FDT behind PTB" prints what errno holds
  EXPECT_THAT(watch.flocks, IsEmpty());
  EXPECT_EQ(sim.console_text(), "");
  ptb::PtbBuffer table;
  EXPECT_PROCESS_EXIT((void)ptb::flprog_get_part_table(table), 1);
  EXPECT_EQ(sim.stderr_text(), "open PTB: No such file or directory\n");
}

TEST_F(PtbLock, FlockThatFailsOtherwiseGoesOnWithoutTheLock) {
  watch.flock_error = ENOLCK;
  errno = EXDEV;
  EXPECT_FALSE(lock().status);
  EXPECT_EQ(errno, EXDEV);
  // A descriptor whose flock failed is closed at once, unlike one that holds the lock and has to
  // stay open.
  EXPECT_THAT(watch.closed, ElementsAre(lock_fd()));
  EXPECT_EQ(sim.console_text(), "");
  ptb::lock_ptb_device(); // once per process, even so
  EXPECT_EQ(watch.opens.size(), 1u);
}

TEST_F(PtbLock, WaitLeavesErrnoAsItFoundIt) {
  // The first try finds the lock held, so errno has to survive failed tries as well as the final
  // success.
  sim.hold_lock_elsewhere("/dev/mtd2", 500);
  errno = EXDEV;
  EXPECT_FALSE(lock().status);
  EXPECT_EQ(errno, EXDEV);
}

} // namespace
