/*
 * Runs load_sandbox and save_sandbox on real directories below the host's temporary directory. A
 * test writes the input files, loads them into a SimPlatform, acts on the machine and, for a round
 * trip, saves it and reads the directory back. The root tree holds the simulated files, mtd the
 * chips' geometry, contents and bad blocks, and mounts and faults the state of the machine. Saving
 * also writes the commands that were run and the violations they caused.
 */
#include "platform/sim/sandbox.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using platform::open_create;
using platform::open_read;
using platform::open_read_write;
using platform::open_write;

// Creates the parent directories first, because an ofstream does not. An existing file is
// truncated, and the temporary stream closes at the end of the statement, so the text is on disk
// before load_sandbox looks for it.
void write_file(const fs::path &path, const std::string &text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A missing file reads as an empty string, since the iterators of a failed stream are equal at
// once. A comparison with non-empty text therefore also proves that the file exists.
std::string read_file(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class SandboxTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The process id and the test name keep parallel runs apart. Process ids are reused, so
    // leftovers of an earlier run under the same name are removed before the directory is made.
    dir = fs::temp_directory_path() / ("sandbox_test." + std::to_string(::getpid()) + "." +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  fs::path dir;
};

TEST_F(SandboxTest, LoadChangeSaveRoundTrips) {
  write_file(dir / "root/proc/mtd", "dev:    size   erasesize  name\nmtd5: 00008000 00002000 \"ker2\"\n");
  write_file(dir / "root/proc/cmdline", "ubi.mtd=fs1");
  write_file(dir / "root/mnt/nand/upfw.log", "old log");
  write_file(dir / "root/dev/shm/script", "#!/bin/sh\n");
  fs::permissions(dir / "root/dev/shm/script", fs::perms(0750));
  fs::create_directories(dir / "root/mnt/nand4");
  // The link has an absolute target that also exists on most hosts. The load must keep it as a
  // link and not read the host's file through it.
  fs::create_symlink("/etc/passwd", dir / "root/dev/shm/tools");
  // Size, erase size, page size and spare size. 32768 / 8192 gives four blocks, numbered 0 to 3.
  // The fifth number that mtd6 has below sets its smallest write unit.
  write_file(dir / "mtd/mtd5.geometry", "32768 8192 2048 64\n");
  // Block 0 is all zeros and blocks 1 to 3 are erased, so the erase of the run shows in block 0.
  // No image is written for mtd6, which must then load as 16384 bytes of 0xFF.
  write_file(dir / "mtd/mtd5.img", std::string(8192, '\0') + std::string(24576, '\xff'));
  write_file(dir / "mtd/mtd5.bad", "2\n");
  write_file(dir / "mtd/mtd6.geometry", "16384 8192 2048 64 1024\n");
  write_file(dir / "mounts",
             "ubi0:rootfs / ubifs\nubi1:ai /mnt/nand4 ubifs\n/dev/x /media/nand4 vfat stuck\n");
  write_file(dir / "faults", "# comment\n\neraseall-fails /dev/mtd6\ndir-unwritable /tmp EROFS\n");

  {
    sim::SimPlatform machine;
    sim::load_sandbox(dir, machine);
    EXPECT_EQ(machine.file("/proc/cmdline").content, "ubi.mtd=fs1");
    EXPECT_EQ(machine.file("/dev/shm/script").mode, 0750u);
    EXPECT_EQ(machine.file("/dev/shm/tools").link_to, "/etc/passwd");
    EXPECT_TRUE(machine.dir_exists("/mnt/nand4"));
    EXPECT_EQ(machine.mtd("/dev/mtd5").bytes(0, 2), (std::vector<uint8_t>{0, 0}));
    EXPECT_TRUE(machine.mtd("/dev/mtd5").is_bad(2));
    EXPECT_EQ(machine.mtd("/dev/mtd5").geometry().min_write, 512u); // 2048-byte pages: 512-byte sub-pages
    EXPECT_EQ(machine.mtd("/dev/mtd6").geometry().min_write, 1024u);
    EXPECT_EQ(machine.mtd("/dev/mtd6").contents(), std::vector<uint8_t>(16384, 0xFF));
    EXPECT_EQ(machine.mount_dirs(), (std::vector<std::string>{"/", "/mnt/nand4", "/media/nand4"}));
    // The injected fault gives exit status 1, which a wait status carries in its high byte: 1 << 8
    // is 256.
    EXPECT_EQ(machine.run_command("/usr/sbin/flash_eraseall /dev/mtd6 "), 256);
    errno = 0;
    EXPECT_EQ(machine.open("/tmp/new", open_write | open_create, 0666), -1);
    EXPECT_EQ(errno, EROFS);

    // The run: erase and program the device, replace files, unmount.
    EXPECT_EQ(machine.run_command("/usr/sbin/flash_eraseall /dev/mtd5 "), 0);
    const int fd = machine.open("/dev/mtd5", open_read_write);
    const std::string page(2048, 'A');
    // Offset 8192 starts block 1. One page of 2048 bytes is programmed, so the saved block must
    // hold 2048 times 'A' and then 8192 - 2048 = 6144 bytes of 0xFF.
    EXPECT_EQ(machine.pwrite(fd, page.data(), page.size(), 8192), 2048);
    // The offset is in bytes: 3 * 8192 is block 3, which joins block 2 in the saved list.
    EXPECT_EQ(machine.mtd_mark_bad_block(fd, 3 * 8192), 0);
    EXPECT_EQ(machine.close(fd), 0);
    EXPECT_EQ(machine.run_command("rm -f /mnt/nand/upfw.log"), 0);
    // 0666 less the umask 022 gives the 0644 that the saved host file must carry.
    const int log = machine.open("/mnt/nand/new.log", open_read_write | open_create, 0666);
    EXPECT_EQ(machine.write(log, "0\n", 2), 2);
    EXPECT_EQ(machine.close(log), 0);
    EXPECT_EQ(machine.umount("/mnt/nand4"), 0);
    EXPECT_EQ(machine.run_command("no such command"), 127 << 8);
    sim::save_sandbox(dir, machine);
  }

  // Saving must also delete: a file removed in the machine may not survive in the directory, or
  // the next load would bring it back.
  EXPECT_FALSE(fs::exists(dir / "root/mnt/nand/upfw.log"));
  EXPECT_EQ(read_file(dir / "root/mnt/nand/new.log"), "0\n");
  EXPECT_EQ(fs::status(dir / "root/mnt/nand/new.log").permissions(), fs::perms(0644));
  EXPECT_EQ(fs::status(dir / "root/dev/shm/script").permissions(), fs::perms(0750));
  EXPECT_TRUE(fs::is_symlink(dir / "root/dev/shm/tools"));
  EXPECT_EQ(fs::read_symlink(dir / "root/dev/shm/tools"), "/etc/passwd");
  EXPECT_TRUE(fs::is_directory(dir / "root/mnt/nand4"));
  const std::string image = read_file(dir / "mtd/mtd5.img");
  ASSERT_EQ(image.size(), 32768u);
  EXPECT_TRUE(image.substr(0, 8192) == std::string(8192, '\xff')); // erased by the run
  EXPECT_TRUE(image.substr(8192, 8192) == std::string(2048, 'A') + std::string(6144, '\xff'));
  EXPECT_EQ(read_file(dir / "mtd/mtd5.bad"), "2\n3\n");
  EXPECT_EQ(read_file(dir / "mtd/mtd5.geometry"), "32768 8192 2048 64\n");
  EXPECT_EQ(read_file(dir / "mtd/mtd6.geometry"), "16384 8192 2048 64 1024\n");
  // The unmounted entry is gone, while the remaining one keeps its "stuck" word.
  EXPECT_EQ(read_file(dir / "mounts"), "ubi0:rootfs / ubifs\n/dev/x /media/nand4 vfat stuck\n");
  // The log keeps the order and the trailing blanks, and it includes the command that failed by a
  // fault and the unknown one. The umount is missing because it was a direct call, not a command.
  EXPECT_EQ(read_file(dir / "commands"), "/usr/sbin/flash_eraseall /dev/mtd6 \n"
                                         "/usr/sbin/flash_eraseall /dev/mtd5 \n"
                                         "rm -f /mnt/nand/upfw.log\n"
                                         "no such command\n");
  EXPECT_EQ(read_file(dir / "violations"), "unknown command: no such command\n");

  // A second load sees the saved state.
  sim::SimPlatform again;
  // Empties the faults file so that the second machine starts without the failures injected into
  // the first.
  write_file(dir / "faults", "");
  sim::load_sandbox(dir, again);
  EXPECT_EQ(again.mtd("/dev/mtd5").bytes(8192, 1), std::vector<uint8_t>{'A'});
  EXPECT_TRUE(again.mtd("/dev/mtd5").is_bad(3));
  EXPECT_EQ(again.file("/mnt/nand/new.log").content, "0\n");
}

TEST_F(SandboxTest, FaultsFileInjectsTheDeclaredFaults) {
  write_file(dir / "mtd/mtd5.geometry", "32768 8192 2048 64\n");
  write_file(dir / "faults", "fail-open /mnt/nand/upfw.log EACCES\n"
                             "mount-table-fails\n"
                             "stick-erase /dev/mtd5 1\n"
                             "corrupt-write /dev/mtd5 0\n"
                             "fail-write /dev/mtd5 2 ENOSPC\n"
                             "power-cut-after 5\n");
  // The image is shorter than the chip: 16384 of 32768 bytes, with block 0 erased and block 1 full
  // of 0x0f.
  write_file(dir / "mtd/mtd5.img", std::string(8192, '\xff') + std::string(8192, '\x0f'));
  sim::SimPlatform machine;
  sim::load_sandbox(dir, machine);
  errno = 0;
  EXPECT_EQ(machine.open("/mnt/nand/upfw.log", open_read), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(machine.open_mount_table("/proc/mounts", "r"), nullptr);
  sim::NandSim &chip = machine.mtd("/dev/mtd5");
  // A stuck erase reports success and leaves the old bytes, so only reading back reveals it.
  EXPECT_EQ(chip.erase(8192, 8192), 0);
  EXPECT_EQ(chip.bytes(8192, 1), std::vector<uint8_t>{0x0f});
  const std::vector<uint8_t> zeros(2048, 0);
  // A corrupted write likewise returns the full length although the chip holds something else.
  EXPECT_EQ(chip.write(zeros.data(), 2048, 0), 2048);
  EXPECT_NE(chip.bytes(0, 2048), zeros);
  errno = 0;
  // Offset 4096 is page 2 at 2048 bytes a page, the number the fail-write line gives.
  EXPECT_EQ(chip.write(zeros.data(), 2048, 4096), -1);
  EXPECT_EQ(errno, ENOSPC);
  // The failed write counts towards the power cut too: one erase, two writes and these two erases
  // make five.
  EXPECT_EQ(chip.erase(0, 8192), 0);
  EXPECT_EQ(chip.erase(0, 8192), 0);
  EXPECT_EQ(chip.erase(0, 8192), -1); // the sixth mutation: the power is gone
  EXPECT_TRUE(machine.power().is_cut());
}

// The sandbox program leaves large files in the directory: read on demand,
// read into memory by the first change, linked back unchanged when saved.
TEST_F(SandboxTest, LargeFilesAreReadOnDemandAndKeptWhenUnchanged) {
  std::string package(100000, 'P');
  package[99999] = 'Z';
  write_file(dir / "root/dev/shm/updateFW.bin", package);
  write_file(dir / "root/dev/shm/changed.bin", std::string(70000, 'C'));
  write_file(dir / "root/proc/cmdline", "ubi.mtd=fs1");
  // The bytes alone cannot tell a file linked back from a rewritten copy, but the inode number
  // can. The check is an EXPECT because an ASSERT returns no value and would not compile in a
  // lambda that does.
  const auto inode = [](const fs::path &path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_ino;
  };
  const ino_t package_inode = inode(dir / "root/dev/shm/updateFW.bin");
  {
    sim::SimPlatform machine;
    sim::load_sandbox(dir, machine, sim::SandboxFiles::on_demand);
    // A host pointer that is set means the bytes are still on the host, so content is empty
    // although the file is not.
    EXPECT_NE(machine.file("/dev/shm/updateFW.bin").host, nullptr);
    EXPECT_EQ(machine.file("/dev/shm/updateFW.bin").content, "");
    EXPECT_EQ(machine.file("/proc/cmdline").content, "ubi.mtd=fs1"); // small: in memory
    const int fd = machine.open("/dev/shm/updateFW.bin", open_read);
    platform::FileStat stat;
    ASSERT_EQ(machine.fstat(fd, &stat), 0);
    EXPECT_EQ(stat.size, 100000u);
    char tail[4] = {};
    // Four bytes are asked for at 99998, but the file ends at 100000, so two come back: the last
    // 'P' and the 'Z'.
    EXPECT_EQ(machine.pread(fd, tail, sizeof tail, 99998), 2);
    EXPECT_EQ(std::string(tail, 2), "PZ");
    EXPECT_EQ(machine.close(fd), 0);

    const int changed = machine.open("/dev/shm/changed.bin", open_read_write);
    // Overwrites the last 'C' and appends one byte: 69999 + 2 makes the file 70001 bytes long. The
    // change needs the contents in memory, so the host pointer is dropped.
    EXPECT_EQ(machine.pwrite(changed, "xy", 2, 69999), 2);
    EXPECT_EQ(machine.close(changed), 0);
    EXPECT_EQ(machine.file("/dev/shm/changed.bin").host, nullptr);
    EXPECT_EQ(machine.file("/dev/shm/changed.bin").content, std::string(69999, 'C') + "xy");
    sim::save_sandbox(dir, machine);
  }
  EXPECT_EQ(read_file(dir / "root/dev/shm/updateFW.bin"), package);
  EXPECT_EQ(inode(dir / "root/dev/shm/updateFW.bin"), package_inode);
  EXPECT_EQ(read_file(dir / "root/dev/shm/changed.bin"), std::string(69999, 'C') + "xy");
}

TEST_F(SandboxTest, BrokenDirectoriesAreRefusedWithTheReason) {
  const struct {
    const char *name;
    const char *file;
    const char *text;
  } cases[] = {
      {"unknown fault", "faults", "melt-down\n"},
      {"fault on a missing device", "faults", "stick-erase /dev/mtd9 1\n"},
      {"bad errno", "faults", "fail-open /x ENOTANERROR\n"},
      {"short geometry", "mtd/mtd5.geometry", "32768 8192\n"},
      {"mount without type", "mounts", "ubi1:ai /mnt/nand4\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty directory, so only its own broken file can cause the
    // exception. write_file makes the directory again.
    fs::remove_all(dir);
    write_file(dir / c.file, c.text);
    sim::SimPlatform machine;
    EXPECT_THROW(sim::load_sandbox(dir, machine), sim::SandboxError);
  }
}

// A newline becomes a backslash and an n, which keeps the text on one line. Backslashes are
// doubled so that this pair cannot be confused with one already in the text.
TEST(SandboxEscape, NewlinesAndBackslashes) {
  EXPECT_EQ(sim::sandbox_escape("cat /proc/mtd | grep ptb \n"), "cat /proc/mtd | grep ptb \\n");
  EXPECT_EQ(sim::sandbox_escape("a\\b"), "a\\\\b");
}

} // namespace
