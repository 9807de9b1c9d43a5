/*
 * Runs the quiescing calls of the updater against a simulated device: flushing caches, syncing,
 * and getting the AI partition unmounted and detached. Each test sets up a mount table, makes a
 * call and compares what the simulation recorded, such as printed text, shell commands and waits.
 * umount_ai_partition reads the table in passes: a pass that finds no AI mount ends in a plain
 * detach, while the sixteenth sighting ends in the forced release and -21. Where a test needs call
 * counts or a failure in a given pass, a wrapper sits between the code and the simulation.
 */
#include <cerrno>
#include <string>
#include <vector>

#include "tests/support/forwarding_platform.h"
#include "tests/support/outcome_log.h"
#include "tests/support/sim_fixture.h"
#include "update/update.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing_support::log_record;

// Printed for each mount entry read, AI or not, so the run of these lines in stdout shows how many
// passes were made and where the last one stopped.
std::string dir_line(const std::string &dir) { return "====== mnt_dir:[" + dir + "] ======= \n"; }

std::string repeated(const std::string &text, int times) {
  std::string all;
  for (int i = 0; i < times; ++i) {
    all += text;
  }
  return all;
}

// The order is part of the expectation: lsof has to list the open files before killall ends
// avserver, or the list would miss what that process held.
const std::vector<std::string> forced_release = {"lsof | grep nand > /mnt/nand/lsof.txt",
                                                 "killall -9 avserver", "ubidetach -d 1 /dev/ubi_ctrl"};

// Counts umount calls and can fail the Nth opening of the mount table.
class Observed : public testing_support::ForwardingPlatform {
public:
  using ForwardingPlatform::ForwardingPlatform;
  int umount(const char *dir) override {
    // Recorded before forwarding, so a call that fails or leaves a stuck mount in place still
    // counts.
    umounts.push_back(dir);
    return inner_.umount(dir);
  }
  std::unique_ptr<platform::MountTable> open_mount_table(const char *path, const char *mode) override {
    // Counting starts at 1, so the default fail_open_number of 0 fails nothing and 2 fails the
    // second pass. A failed opening is counted too.
    if (++opens == fail_open_number) {
      errno = ENOENT;
      return nullptr;
    }
    return inner_.open_mount_table(path, mode);
  }
  std::vector<std::string> umounts;
  int opens = 0;
  int fail_open_number = 0;
};

class QuiescingTest : public testing_support::SimTest {
protected:
  void SetUp() override {
    sim.add_dir("/mnt/nand");
    sim.add_mount("/dev/root", "/", "ubifs");
  }
  std::vector<unsigned> waits(size_t n) const { return std::vector<unsigned>(n, 2u); }
};

// The control file as the kernel has it (mode 0200, no read even for root).
TEST_F(QuiescingTest, DropCachesWritesThree) {
  ASSERT_EQ(sim.file("/proc/sys/vm/drop_caches").mode, 0200u);
  update::drop_caches();
  EXPECT_EQ(sim.file("/proc/sys/vm/drop_caches").content, "3");
  EXPECT_THAT(sim.commands(), IsEmpty());
  EXPECT_EQ(sim.console_text(), "");
}

TEST_F(QuiescingTest, DropCachesThenSync) {
  EXPECT_EQ(update::drop_caches_and_sync(), 0);
  EXPECT_EQ(sim.file("/proc/sys/vm/drop_caches").content, "3");
  EXPECT_THAT(sim.commands(), ElementsAre("sync"));
  EXPECT_EQ(sim.console_text(), "");
}

TEST_F(QuiescingTest, UnwritableDropCachesStillSyncsSilently) {
  sim.fail_open("/proc/sys/vm/drop_caches", EACCES);
  EXPECT_EQ(update::drop_caches_and_sync(), 0);
  EXPECT_THAT(sim.commands(), ElementsAre("sync"));
  EXPECT_EQ(sim.console_text(), "");
}

TEST_F(QuiescingTest, NoAiMountOnePassDetachNoWait) {
  sim.add_mount("tmpfs", "/dev/shm", "tmpfs");
  EXPECT_EQ(update::umount_ai_partition(), 0);
  EXPECT_EQ(sim.stdout_text(), dir_line("/") + dir_line("/dev/shm"));
  EXPECT_EQ(sim.stderr_text(), "");
  EXPECT_THAT(sim.commands(), ElementsAre("ubidetach -d 1 /dev/ubi_ctrl"));
  EXPECT_THAT(sim.sleeps(), IsEmpty());
}

TEST_F(QuiescingTest, AiMountThatGoesAway) {
  sim.add_dir("/mnt/nand4");
  sim.add_mount("ubi1:ai", "/mnt/nand4", "ubifs");
  EXPECT_EQ(update::umount_ai_partition(), 0);
  // The last "/" line is a second pass: after a sighting the table is read again, and the detach
  // runs once a pass finds the AI mount gone.
  EXPECT_EQ(sim.stdout_text(), dir_line("/") + dir_line("/mnt/nand4") + dir_line("/"));
  EXPECT_EQ(sim.stderr_text(), "");
  EXPECT_THAT(sim.sleeps(), ElementsAre(2u));
  EXPECT_THAT(sim.mount_dirs(), ElementsAre("/"));
  EXPECT_THAT(sim.commands(), ElementsAre("ubidetach -d 1 /dev/ubi_ctrl"));
  EXPECT_FALSE(sim.file_exists("/mnt/nand/upfw.log"));
}

TEST_F(QuiescingTest, AiMountThatNeverGoesAwayGivesUpAtTheSixteenthSighting) {
  sim.add_dir("/mnt/nand4");
  sim.add_mount("ubi1:ai", "/mnt/nand4", "ubifs", /*stuck=*/true);
  sim.add_mount("tmpfs", "/dev/shm", "tmpfs");
  EXPECT_EQ(update::umount_ai_partition(), -21);

  const std::string pass = dir_line("/") + dir_line("/mnt/nand4") + dir_line("/dev/shm");
  // Fifteen full passes print three lines each. The sixteenth stops at the sighting that reaches
  // the limit, so /dev/shm is not printed again: 15 * 3 + 2 = 47 lines.
  EXPECT_EQ(sim.stdout_text(), repeated(pass, 15) + dir_line("/") + dir_line("/mnt/nand4"));
  EXPECT_EQ(sim.stderr_text(), "Umount ai part more than 30.Umount ai partition more than 30.");
  // 15 waits after sightings, then the one before the forced detach.
  EXPECT_EQ(sim.sleeps(), waits(16));
  EXPECT_EQ(sim.commands(), forced_release);
  EXPECT_EQ(sim.file("/mnt/nand/upfw.log").content,
            log_record("255\n") + log_record("Umount ai part more than 30."));
  EXPECT_TRUE(sim.file_exists("/mnt/nand/lsof.txt"));
}

TEST_F(QuiescingTest, LogIsWrittenBeforeTheForcedRelease) {
  sim.add_dir("/mnt/nand4");
  sim.add_mount("ubi1:ai", "/mnt/nand4", "ubifs", /*stuck=*/true);
  (void)update::umount_ai_partition();
  const std::string console = sim.console_text();
  const std::string tail =
      dir_line("/mnt/nand4") + "Umount ai part more than 30.Umount ai partition more than 30.";
  // Guards the subtraction below: with a shorter console it would wrap around, and substr would
  // throw instead of reporting a mismatch.
  ASSERT_GE(console.size(), tail.size());
  EXPECT_EQ(console.substr(console.size() - tail.size()), tail);
}

TEST_F(QuiescingTest, TwoSightingsInOnePassBothCountAndWait) {
  sim.add_dir("/mnt/nand4");
  sim.add_mount("ubi1:ai", "/mnt/nand4", "ubifs");
  sim.add_mount("ubi1:ai", "/mnt/nand4", "ubifs");
  EXPECT_EQ(update::umount_ai_partition(), 0);
  // The limit counts sightings, not passes: two entries in the first pass cost two waits, and the
  // second pass finds just "/".
  EXPECT_EQ(sim.stdout_text(),
            dir_line("/") + dir_line("/mnt/nand4") + dir_line("/mnt/nand4") + dir_line("/"));
  EXPECT_THAT(sim.sleeps(), ElementsAre(2u, 2u));
  EXPECT_THAT(sim.commands(), ElementsAre("ubidetach -d 1 /dev/ubi_ctrl"));
}

TEST_F(QuiescingTest, TwoStuckSightingsPerPassReachTheLimitInEightPasses) {
  sim.add_dir("/mnt/nand4");
  sim.add_mount("ubi1:ai", "/mnt/nand4", "ubifs", /*stuck=*/true);
  sim.add_mount("ubi1:ai", "/media/nand4", "ubifs", /*stuck=*/true);
  EXPECT_EQ(update::umount_ai_partition(), -21);
  // Two sightings in each of 8 passes make 16, so the limit falls on the last entry of a pass and
  // that pass is printed whole.
  EXPECT_EQ(sim.stdout_text(),
            repeated(dir_line("/") + dir_line("/mnt/nand4") + dir_line("/media/nand4"), 8));
  EXPECT_EQ(sim.sleeps(), waits(16));
  EXPECT_EQ(sim.commands(), forced_release);
}

TEST_F(QuiescingTest, MediaNand4WithoutMntNand4IsNeverUnmounted) {
  sim.add_mount("ubi1:ai", "/media/nand4", "ubifs");
  // Declared before the ScopedPlatform because locals are destroyed in reverse order: the wrapper
  // has to outlive the object that refers to it.
  Observed observed(sim);
  platform::ScopedPlatform scoped(observed);
  EXPECT_EQ(update::umount_ai_partition(), -21);
  EXPECT_THAT(observed.umounts, IsEmpty());
  EXPECT_EQ(observed.opens, 16);
  EXPECT_EQ(sim.stdout_text(), repeated(dir_line("/") + dir_line("/media/nand4"), 16));
  EXPECT_EQ(sim.sleeps(), waits(16));
  EXPECT_EQ(sim.commands(), forced_release);
  EXPECT_THAT(sim.mount_dirs(), ElementsAre("/", "/media/nand4"));
}

TEST_F(QuiescingTest, MediaNand4UnmountsMntNand4WhenItExists) {
  sim.add_dir("/mnt/nand4");
  sim.add_mount("ubi1:ai", "/media/nand4", "ubifs", /*stuck=*/true);
  Observed observed(sim);
  platform::ScopedPlatform scoped(observed);
  EXPECT_EQ(update::umount_ai_partition(), -21);
  // The path unmounted is /mnt/nand4 although the entry sighted is /media/nand4. The sixteen calls
  // match the sixteen sightings.
  EXPECT_EQ(observed.umounts, std::vector<std::string>(16, "/mnt/nand4"));
}

TEST_F(QuiescingTest, UnreadableMountTable) {
  sim.fail_mount_table(ENOENT);
  EXPECT_EQ(update::umount_ai_partition(), -21);
  EXPECT_EQ(sim.stdout_text(), "");
  EXPECT_EQ(sim.stderr_text(), "Open /proc/mounts failed.");
  // An unreadable table does not lead to the forced release. The code -21 is the same as for
  // reaching the limit, so stderr is what tells the two apart.
  EXPECT_THAT(sim.commands(), IsEmpty());
  EXPECT_FALSE(sim.file_exists("/mnt/nand/upfw.log"));
}

TEST_F(QuiescingTest, MountTableUnreadableInTheSecondPass) {
  sim.add_dir("/mnt/nand4");
  sim.add_mount("ubi1:ai", "/mnt/nand4", "ubifs");
  Observed observed(sim);
  observed.fail_open_number = 2;
  platform::ScopedPlatform scoped(observed);
  // The first pass has already sighted the mount and tried to release it, but without a second
  // pass to confirm that it is gone no detach is run.
  EXPECT_EQ(update::umount_ai_partition(), -21);
  EXPECT_EQ(sim.stdout_text(), dir_line("/") + dir_line("/mnt/nand4"));
  EXPECT_EQ(sim.stderr_text(), "Open /proc/mounts failed.");
  EXPECT_THAT(sim.commands(), IsEmpty());
}

TEST_F(QuiescingTest, ForcedReleaseCommandsAndWait) {
  EXPECT_EQ(update::force_release_ai_partition(), 0);
  EXPECT_EQ(sim.commands(), forced_release);
  EXPECT_THAT(sim.sleeps(), ElementsAre(2u));
  EXPECT_EQ(sim.console_text(), "");
}

} // namespace
