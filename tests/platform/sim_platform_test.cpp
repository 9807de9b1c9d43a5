/*
 * Checks the simulated machine itself: files, MTD devices, shell commands, mounts, signals and the
 * console are driven through its platform calls and compared with what Linux would answer. Set-up
 * calls put state or a fault into the machine, then the test acts and reads back return values,
 * errno and records such as commands and violations. A process end arrives as an exception, so a
 * test can go on after it. Tests that expect violations build a SimPlatform of their own. errno is
 * cleared before many calls because a successful call need not reset it.
 */
#include "platform/sim/sim_platform.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "platform/console.h"
#include "tests/support/sim_fixture.h"

namespace {

using platform::open_create;
using platform::open_exclusive;
using platform::open_no_follow;
using platform::open_read;
using platform::open_read_write;
using platform::open_truncate;
using platform::open_write;
using testing_support::SimTest;

// Four blocks of four 512-byte pages, small enough to compare the whole chip byte by byte. Fields
// not set here keep their defaults.
sim::Geometry small_chip() {
  sim::Geometry g;
  g.size = 4 * 2048;
  g.erasesize = 2048;
  g.writesize = 512;
  g.oobsize = 16;
  return g;
}

class SimPlatformTest : public SimTest {
protected:
  // Writes text to a new or truncated file; the descriptor is closed.
  int put(const char *path, const std::string &text,
          unsigned flags = open_write | open_create | open_truncate) {
    // The mode takes effect only when the file is created. A failed open returns -1 before
    // anything is written and leaves errno for the caller.
    const int fd = sim.open(path, flags, 0666);
    if (fd < 0) {
      return -1;
    }
    const auto n = sim.write(fd, text.data(), text.size());
    EXPECT_EQ(sim.close(fd), 0);
    return static_cast<int>(n);
  }

  // A failed open returns the error text in angle brackets, such as "<No such file or directory>",
  // so that a failed comparison prints the reason.
  std::string get(const char *path) {
    const int fd = sim.open(path, open_read);
    if (fd < 0) {
      // Appended: GCC 12 at -O3 warns falsely (-Wrestrict) on "<" + string.
      return std::string("<").append(std::strerror(errno)).append(">");
    }
    std::string text;
    // The tiny buffer forces several reads, which also checks that the position advances: "hello
    // world" comes as 7 bytes, then 4, then 0 for the end. A read error ends the loop in the same
    // way.
    char buffer[7];
    for (ssize_t n; (n = sim.read(fd, buffer, sizeof buffer)) > 0;) {
      text.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_EQ(sim.close(fd), 0);
    return text;
  }

  // The entries keep their newlines. A pipe that does not open gives an empty list, just as a
  // command without output does, so tests of a failing pipe call open_pipe directly.
  std::vector<std::string> pipe_lines(const char *command) {
    auto pipe = sim.open_pipe(command);
    std::vector<std::string> lines;
    if (pipe == nullptr) {
      return lines;
    }
    // Holds 63 characters and the terminator; a longer line would arrive as several entries.
    char line[64];
    while (pipe->read_line(line, sizeof line) != nullptr) {
      lines.emplace_back(line);
    }
    return lines;
  }
};

// --- Files ---

TEST_F(SimPlatformTest, FilesAreCreatedWrittenAndReadBack) {
  sim.add_dir("/mnt/nand");
  EXPECT_EQ(put("/mnt/nand/a.txt", "hello world"), 11);
  EXPECT_EQ(get("/mnt/nand/a.txt"), "hello world");
  EXPECT_EQ(sim.file("/mnt/nand/a.txt").mode, 0644u); // 0666 less umask 022
  // The second text is shorter on purpose: without the truncation the file would read "byelo
  // world".
  EXPECT_EQ(put("/mnt/nand/a.txt", "bye"), 3);
  EXPECT_EQ(get("/mnt/nand/a.txt"), "bye");
}

TEST_F(SimPlatformTest, CreatingNeedsTheDirectory) {
  errno = 0;
  EXPECT_EQ(sim.open("/mnt/nand/upfw.log", open_read_write | open_create, 0666), -1);
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  EXPECT_EQ(sim.open("/dev/shm/missing", open_read), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(SimPlatformTest, ExclusiveCreateRefusesAnExistingPathAndSymlinks) {
  sim.set_file("/dev/shm/update", "old");
  sim.set_symlink("/dev/shm/tools", "/etc/passwd");
  for (const char *path : {"/dev/shm/update", "/dev/shm/tools"}) {
    SCOPED_TRACE(path);
    errno = 0;
    // An exclusive create does not follow a link, so the symlink counts as an existing path. The
    // error is EEXIST for both paths, not ELOOP, although open_no_follow is set as well.
    EXPECT_EQ(sim.open(path, open_write | open_create | open_exclusive | open_no_follow, 0666), -1);
    EXPECT_EQ(errno, EEXIST);
  }
  // The link was not followed, so nothing was created at its target.
  EXPECT_FALSE(sim.file_exists("/etc/passwd"));
}

TEST_F(SimPlatformTest, SymlinksAreFollowedUnlessNoFollow) {
  sim.set_file("/tmp/target", "through the link");
  sim.set_symlink("/dev/shm/link", "/tmp/target");
  EXPECT_EQ(get("/dev/shm/link"), "through the link");
  EXPECT_EQ(sim.access("/dev/shm/link"), 0);
  errno = 0;
  EXPECT_EQ(sim.open("/dev/shm/link", open_read | open_no_follow), -1);
  EXPECT_EQ(errno, ELOOP);
  sim.set_symlink("/dev/shm/dangling", "/tmp/none");
  // access follows the link, so a link without a target counts as missing.
  EXPECT_EQ(sim.access("/dev/shm/dangling"), -1);
}

TEST_F(SimPlatformTest, RenameReplacesTheTargetAndASymlinkItself) {
  sim.set_file("/tmp/victim", "keep");
  sim.set_symlink("/dev/shm/update", "/tmp/victim");
  sim.set_file("/dev/shm/update.new", "program");
  // rename acts on the directory entry: the link is replaced by the regular file, and the file it
  // pointed to keeps its contents.
  ASSERT_EQ(sim.rename("/dev/shm/update.new", "/dev/shm/update"), 0);
  EXPECT_EQ(sim.file("/dev/shm/update").content, "program");
  EXPECT_FALSE(sim.file("/dev/shm/update").link_to.has_value());
  EXPECT_EQ(sim.file("/tmp/victim").content, "keep");
  EXPECT_FALSE(sim.file_exists("/dev/shm/update.new"));
  errno = 0;
  EXPECT_EQ(sim.rename("/dev/shm/none", "/dev/shm/x"), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(SimPlatformTest, UnlinkRemovesAFile) {
  sim.set_file("/dev/shm/x", "");
  EXPECT_EQ(sim.unlink("/dev/shm/x"), 0);
  EXPECT_FALSE(sim.file_exists("/dev/shm/x"));
  errno = 0;
  EXPECT_EQ(sim.unlink("/dev/shm/x"), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(SimPlatformTest, FailDirWritesRefusesCreateRenameAndUnlink) {
  sim.add_dir("/mnt/nand");
  sim.set_file("/mnt/nand/old", "x");
  // The fault concerns changes to the directory's entries. Reading a file already in it still
  // works, as the last check shows.
  sim.fail_dir_writes("/mnt/nand", EROFS);
  errno = 0;
  EXPECT_EQ(sim.open("/mnt/nand/new", open_write | open_create, 0666), -1);
  EXPECT_EQ(errno, EROFS);
  errno = 0;
  EXPECT_EQ(sim.rename("/mnt/nand/old", "/mnt/nand/new"), -1);
  EXPECT_EQ(errno, EROFS);
  errno = 0;
  EXPECT_EQ(sim.unlink("/mnt/nand/old"), -1);
  EXPECT_EQ(errno, EROFS);
  EXPECT_EQ(get("/mnt/nand/old"), "x");
}

TEST_F(SimPlatformTest, FailOpenFailsWithTheError) {
  sim.set_file("/proc/cmdline", "ubi.mtd=fs1");
  sim.fail_open("/proc/cmdline", EACCES);
  errno = 0;
  EXPECT_EQ(sim.open("/proc/cmdline", open_read), -1);
  EXPECT_EQ(errno, EACCES);
}

TEST_F(SimPlatformTest, FstatGivesStableIdentityAndAnMtimeThatMovesOnWrite) {
  sim.set_file("/dev/shm/pkg", "abc", 0600);
  const int fd = sim.open("/dev/shm/pkg", open_read_write);
  ASSERT_GE(fd, 0);
  platform::FileStat first, second, other;
  ASSERT_EQ(sim.fstat(fd, &first), 0);
  EXPECT_EQ(first.size, 3u);
  // The regular-file type 0100000 plus the permissions 0600. The mode in the machine's own record,
  // checked after fchmod, has no type bits.
  EXPECT_EQ(first.mode, 0100600u);
  // Writes one byte past the end of the three-byte file, at offset 5, so the size becomes 5 + 1 =
  // 6.
  ASSERT_EQ(sim.pwrite(fd, "z", 1, 5), 1);
  ASSERT_EQ(sim.fstat(fd, &second), 0);
  EXPECT_EQ(second.size, 6u);
  EXPECT_EQ(second.inode, first.inode);
  EXPECT_EQ(second.device, first.device);
  // Nothing sleeps between the two calls, so the write itself must move the time on. Code that
  // detects a changed file by its mtime depends on this.
  EXPECT_NE(second.mtime_ns, first.mtime_ns);
  ASSERT_EQ(sim.fchmod(fd, 0755), 0);
  EXPECT_EQ(sim.file("/dev/shm/pkg").mode, 0755u);
  EXPECT_EQ(sim.close(fd), 0);
  sim.set_file("/dev/shm/other", "abc");
  const int fd2 = sim.open("/dev/shm/other", open_read);
  ASSERT_EQ(sim.fstat(fd2, &other), 0);
  EXPECT_NE(other.inode, first.inode);
  EXPECT_EQ(sim.close(fd2), 0);
}

TEST_F(SimPlatformTest, LseekAndReadFollowThePosition) {
  sim.set_file("/tmp/f", "0123456789");
  const int fd = sim.open("/tmp/f", open_read);
  // Seeking to the end gives the size, 10. From position 4 the read takes "456" and leaves the
  // position at 4 + 3 = 7.
  EXPECT_EQ(sim.lseek(fd, 0, platform::Whence::end), 10);
  EXPECT_EQ(sim.lseek(fd, 4, platform::Whence::set), 4);
  char buffer[3];
  EXPECT_EQ(sim.read(fd, buffer, 3), 3);
  EXPECT_EQ(std::string(buffer, 3), "456");
  EXPECT_EQ(sim.lseek(fd, 0, platform::Whence::current), 7);
  EXPECT_EQ(sim.write(fd, "x", 1), -1); // opened read-only
  EXPECT_EQ(sim.close(fd), 0);
  // The first close released the descriptor, so a second one must fail.
  EXPECT_EQ(sim.close(fd), -1);
}

// The control file is mode 0200 and /proc/sys binds root to its bits: only
// a write-only open succeeds.
TEST_F(SimPlatformTest, DropCachesOpensOnlyForWriting) {
  errno = 0;
  EXPECT_EQ(sim.open("/proc/sys/vm/drop_caches", open_read_write | open_create | open_truncate, 0666), -1);
  EXPECT_EQ(errno, EACCES);
  errno = 0;
  EXPECT_EQ(sim.open("/proc/sys/vm/drop_caches", open_read), -1);
  EXPECT_EQ(errno, EACCES);
  // put opens write-only, with create and truncate, which the control file accepts.
  EXPECT_EQ(put("/proc/sys/vm/drop_caches", "3"), 1);
  EXPECT_EQ(sim.file("/proc/sys/vm/drop_caches").content, "3");
  EXPECT_TRUE(sim.violations().empty());
}

// FIFOs without a process at the other end and sockets, as the kernel
// opens them.
TEST_F(SimPlatformTest, FifosAndSockets) {
  sim.set_special("/tmp/fifo", sim::SimFile::Kind::fifo);
  sim.set_special("/tmp/socket", sim::SimFile::Kind::socket);
  struct Case {
    const char *path;
    unsigned flags;
    int error; // 0: opens
  };
  for (const Case c : {Case{"/tmp/socket", open_read | platform::open_non_block, ENXIO},
                       Case{"/tmp/socket", open_read, ENXIO},
                       Case{"/tmp/fifo", open_write | platform::open_non_block, ENXIO},
                       Case{"/tmp/fifo", open_read | platform::open_non_block, 0}}) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.flags));
    errno = 0;
    const int fd = sim.open(c.path, c.flags);
    // Checked before the branch, so it covers both outcomes: a successful open must leave errno at
    // the 0 set above.
    EXPECT_EQ(errno, c.error);
    if (c.error == 0) {
      ASSERT_GE(fd, 0);
      platform::FileStat stat;
      ASSERT_EQ(sim.fstat(fd, &stat), 0);
      EXPECT_TRUE(S_ISFIFO(stat.mode));
      EXPECT_EQ(stat.size, 0u);
      char byte;
      EXPECT_EQ(sim.read(fd, &byte, 1), 0); // no writer: end of file
      EXPECT_EQ(sim.close(fd), 0);
    } else {
      EXPECT_EQ(fd, -1);
    }
  }
  EXPECT_TRUE(sim.violations().empty());
}

// An open that the kernel would block forever fails the test.
TEST(SimPlatformFifo, BlockingOpenIsAViolation) {
  sim::SimPlatform sim;
  sim.set_special("/tmp/fifo", sim::SimFile::Kind::fifo);
  errno = 0;
  // A real open would wait for a writer. The machine returns EINTR instead so that the test can
  // end, and the violation names the path.
  EXPECT_EQ(sim.open("/tmp/fifo", open_read), -1);
  EXPECT_EQ(errno, EINTR);
  EXPECT_EQ(sim.violations(), std::vector<std::string>{"open of FIFO /tmp/fifo blocks forever"});
}

// --- MTD devices ---

TEST_F(SimPlatformTest, MtdDeviceFileReachesTheChip) {
  // The reference is the very chip behind the device file: what is set on it shows through the
  // descriptor, and the other way round.
  sim::NandSim &chip = sim.add_mtd("/dev/mtd2", small_chip());
  chip.set_bad(1);
  const int fd = sim.open("/dev/mtd2", open_read_write);
  ASSERT_GE(fd, 0);
  platform::MtdInfo info;
  ASSERT_EQ(sim.mtd_get_info(fd, &info), 0);
  EXPECT_EQ(info.erasesize, 2048u);
  // The argument is a byte offset, not a block number: 2048 is the start of block 1, which was
  // marked bad above. The answer 1 means bad.
  EXPECT_EQ(sim.mtd_get_bad_block(fd, 2048), 1);
  EXPECT_EQ(sim.mtd_erase(fd, 0, 2048), 0);
  const std::vector<uint8_t> page(512, 0xA5);
  // Offset 512 is page 1 of the block just erased. Writes go in whole pages, here 512 bytes.
  EXPECT_EQ(sim.pwrite(fd, page.data(), 512, 512), 512);
  std::vector<uint8_t> back(512);
  EXPECT_EQ(sim.pread(fd, back.data(), 512, 512), 512);
  EXPECT_EQ(back, page);
  EXPECT_EQ(sim.mtd_mark_bad_block(fd, 3 * 2048), 0);
  EXPECT_TRUE(chip.is_bad(3));
  platform::MtdEccStats stats;
  EXPECT_EQ(sim.mtd_get_ecc_stats(fd, &stats), 0);
  EXPECT_EQ(sim.access("/dev/mtd2"), 0);
  EXPECT_EQ(sim.close(fd), 0);
}

TEST_F(SimPlatformTest, MtdRequestsOnAPlainFileFailWithEnotty) {
  sim.set_file("/tmp/plain", "");
  const int fd = sim.open("/tmp/plain", open_read);
  platform::MtdInfo info;
  errno = 0;
  EXPECT_EQ(sim.mtd_get_info(fd, &info), -1);
  EXPECT_EQ(errno, ENOTTY);
  EXPECT_EQ(sim.mtd_get_bad_block(fd, 0), -1);
  EXPECT_EQ(sim.mtd_erase(fd, 0, 2048), -1);
  EXPECT_EQ(sim.close(fd), 0);
}

TEST_F(SimPlatformTest, RemovedMtdDeviceNoLongerOpens) {
  sim.add_mtd("/dev/mtd2", small_chip());
  sim.remove_mtd("/dev/mtd2");
  errno = 0;
  EXPECT_EQ(sim.open("/dev/mtd2", open_read), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(sim.access("/dev/mtd2"), -1);
}

TEST(SimPlatformViolations, ChipViolationsShowInTheMachine) {
  sim::SimPlatform sim;
  sim.add_mtd("/dev/mtd5", small_chip()).set_bad(0);
  const int fd = sim.open("/dev/mtd5", open_read_write);
  const std::vector<uint8_t> page(512, 0);
  // The write to the bad block reports all 512 bytes as written. The caller's mistake shows only
  // in the violations.
  EXPECT_EQ(sim.pwrite(fd, page.data(), 512, 0), 512);
  EXPECT_FALSE(sim.violations().empty());
}

// --- Commands ---

TEST_F(SimPlatformTest, FlashEraseallErasesTheGoodBlocks) {
  sim::NandSim &chip = sim.add_mtd("/dev/mtd5", small_chip());
  // Starting from zeros makes the outcomes visible: 0xFF means the block was erased, 0x00 that it
  // kept its data.
  chip.load(0, std::vector<uint8_t>(4 * 2048, 0x00));
  chip.set_bad(1);
  chip.fail_erase(2);
  chip.stick_erase(3);
  // The command succeeds although one block is bad, one fails and one is stuck, so its status does
  // not prove that the chip is erased.
  EXPECT_EQ(sim.run_command("/usr/sbin/flash_eraseall /dev/mtd5 "), 0);
  EXPECT_EQ(chip.bytes(0, 2048), std::vector<uint8_t>(2048, 0xFF));
  EXPECT_EQ(chip.bytes(2048, 2048), std::vector<uint8_t>(2048, 0x00));     // bad: skipped
  EXPECT_EQ(chip.bytes(2 * 2048, 2048), std::vector<uint8_t>(2048, 0xFF)); // worn: erased, then failed
  EXPECT_EQ(chip.bytes(3 * 2048, 2048), std::vector<uint8_t>(2048, 0x00)); // stuck
  EXPECT_EQ(sim.commands(), std::vector<std::string>{"/usr/sbin/flash_eraseall /dev/mtd5 "});
}

TEST_F(SimPlatformTest, FlashEraseallFailsForNoDeviceOrWhenTold) {
  sim.add_mtd("/dev/mtd5", small_chip()).load(0, {0});
  sim.fail_eraseall("/dev/mtd5");
  EXPECT_EQ(sim.run_command("/usr/sbin/flash_eraseall /dev/mtd5 "), 256);
  // The told failure comes before any erase, so the byte is still 0.
  EXPECT_EQ(sim.mtd("/dev/mtd5").bytes(0, 1), std::vector<uint8_t>{0});
  // The command is known but names no device, hence exit status 1 (256) and not the 127 << 8 of an
  // unknown command.
  EXPECT_EQ(sim.run_command("/usr/sbin/flash_eraseall /dev/ "), 256);
}

TEST_F(SimPlatformTest, ProcMtdPipeGivesTheMatchingLines) {
  sim.set_file("/proc/mtd", "dev:    size   erasesize  name\n"
                            "mtd2: 00100000 00020000 \"ptb\"\n"
                            "mtd10: 00100000 00020000 \"cfg\"\n"
                            "mtd11: 00100000 00020000 \"cfg2\"\n");
  // grep matches any part of a line, so "cfg" also finds "cfg2". A caller that wants one name must
  // compare it exactly.
  EXPECT_EQ(pipe_lines("cat /proc/mtd | grep cfg \n"),
            (std::vector<std::string>{"mtd10: 00100000 00020000 \"cfg\"\n",
                                      "mtd11: 00100000 00020000 \"cfg2\"\n"}));
  EXPECT_EQ(pipe_lines("cat /proc/mtd | grep ai \n"), std::vector<std::string>{});
}

TEST_F(SimPlatformTest, PipeReadsLinesLikeFgets) {
  sim.set_file("/proc/mtd", "mtd2: 00100000 00020000 \"ptb\"\n");
  auto pipe = sim.open_pipe("cat /proc/mtd | grep ptb \n");
  // Room for nine characters and the terminator. The first call returns "mtd2: 001", and the next
  // goes on in the same line with "00000 000", without a newline.
  char small[10];
  ASSERT_NE(pipe->read_line(small, sizeof small), nullptr);
  EXPECT_STREQ(small, "mtd2: 001");
  ASSERT_NE(pipe->read_line(small, sizeof small), nullptr);
  EXPECT_STREQ(small, "00000 000");
}

TEST_F(SimPlatformTest, FailPipesMakesPopenFail) {
  sim.fail_pipes(EMFILE);
  errno = 0;
  EXPECT_EQ(sim.open_pipe("cat /proc/mtd | grep ptb \n"), nullptr);
  EXPECT_EQ(errno, EMFILE);
}

TEST_F(SimPlatformTest, QuiescingCommandsAndTheirEffects) {
  sim.add_dir("/mnt/nand");
  sim.set_file("/mnt/nand/lsof.txt", "old listing");
  sim.set_file("/mnt/nand/upfw.log", "0\n");
  const char *commands[] = {"sync", "ubidetach -d 1 /dev/ubi_ctrl", "killall -9 avserver",
                            "lsof | grep nand > /mnt/nand/lsof.txt", "rm -f /mnt/nand/upfw.log"};
  for (const char *command : commands) {
    EXPECT_EQ(sim.run_command(command), 0) << command;
  }
  EXPECT_EQ(sim.commands(), std::vector<std::string>(std::begin(commands), std::end(commands)));
  EXPECT_EQ(sim.syncs(), 1);
  // The redirection empties the old listing, and the simulated lsof writes nothing into it.
  EXPECT_EQ(sim.file("/mnt/nand/lsof.txt").content, "");
  EXPECT_FALSE(sim.file_exists("/mnt/nand/upfw.log"));
}

TEST_F(SimPlatformTest, CommandsFlushTheConsoleFirst) {
  // Makes this machine the one that platform::out writes to, until the end of the scope.
  platform::ScopedPlatform local{sim};
  // The text has no newline and may still be buffered when the command starts. Flushing first
  // keeps the program's output ahead of the command's.
  platform::out("before");
  EXPECT_EQ(sim.run_command("sync"), 0);
  EXPECT_EQ(sim.stdout_text(), "before");
}

TEST(SimPlatformCommands, UnknownCommandsAreRecordedAsViolations) {
  sim::SimPlatform sim;
  EXPECT_EQ(sim.run_command("rm -rf /"), 127 << 8);
  EXPECT_EQ(sim.run_command("/usr/sbin/flash_eraseall /dev/mtd5"), 127 << 8); // no trailing blank
  // The known form has a blank before the newline. The pipe still opens, as popen does when the
  // shell cannot find a command, and the failure shows as an immediate end of output.
  auto pipe = sim.open_pipe("cat /proc/mtd | grep ptb\n");
  ASSERT_NE(pipe, nullptr);
  char line[16];
  EXPECT_EQ(pipe->read_line(line, sizeof line), nullptr);
  EXPECT_EQ(sim.violations(), (std::vector<std::string>{"unknown command: rm -rf /",
                                                        "unknown command: /usr/sbin/flash_eraseall /dev/mtd5",
                                                        "unknown command: cat /proc/mtd | grep ptb\n"}));
}

// --- Mounts, process, console ---

TEST_F(SimPlatformTest, MountTableIsASnapshotAndUmountRemovesTheEntry) {
  sim.add_mount("ubi0:rootfs", "/", "ubifs");
  sim.add_mount("ubi1:ai", "/mnt/nand4", "ubifs");
  auto table = sim.open_mount_table("/proc/mounts", "r");
  ASSERT_NE(table, nullptr);
  // The table was read when it was opened, so the loop below still sees both entries. Code may
  // therefore unmount while it walks the table.
  EXPECT_EQ(sim.umount("/mnt/nand4"), 0);
  std::vector<std::string> seen;
  while (const platform::MountEntry *entry = table->next()) {
    seen.push_back(std::string(entry->fsname) + " " + entry->dir + " " + entry->type);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"ubi0:rootfs / ubifs", "ubi1:ai /mnt/nand4 ubifs"}));
  EXPECT_EQ(sim.mount_dirs(), std::vector<std::string>{"/"});
  errno = 0;
  EXPECT_EQ(sim.umount("/mnt/nand4"), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(SimPlatformTest, StuckMountSurvivesUmount) {
  // The last argument makes the mount stuck: umount fails with EBUSY and the entry stays.
  sim.add_mount("ubi1:ai", "/mnt/nand4", "ubifs", true);
  errno = 0;
  EXPECT_EQ(sim.umount("/mnt/nand4"), -1);
  EXPECT_EQ(errno, EBUSY);
  EXPECT_EQ(sim.mount_dirs(), std::vector<std::string>{"/mnt/nand4"});
}

TEST_F(SimPlatformTest, FailMountTable) {
  sim.fail_mount_table(EACCES);
  errno = 0;
  EXPECT_EQ(sim.open_mount_table("/proc/mounts", "r"), nullptr);
  EXPECT_EQ(errno, EACCES);
}

TEST_F(SimPlatformTest, SleepAndSyncAreRecorded) {
  EXPECT_EQ(sim.sleep(2), 0u);
  EXPECT_EQ(sim.sleep(30), 0u);
  sim.sync();
  EXPECT_EQ(sim.sleeps(), (std::vector<unsigned>{2, 30}));
  // A direct call counts in the same counter as the "sync" command.
  EXPECT_EQ(sim.syncs(), 1);
}

TEST_F(SimPlatformTest, ExitThrowsWithTheStatus) { EXPECT_PROCESS_EXIT(sim.exit(247), 247); }

TEST_F(SimPlatformTest, ExitCallsTheHandlerFirst) {
  // No exit status is negative, so -1 would show that the handler was never called.
  int seen = -1;
  sim.set_exit_handler([&seen](int status) { seen = status; });
  EXPECT_PROCESS_EXIT(sim.exit(3), 3);
  EXPECT_EQ(seen, 3);
}

TEST_F(SimPlatformTest, ConsoleKeepsStreamsAndTheirInterleaving) {
  platform::ScopedPlatform local{sim};
  platform::out("Verify image %s \n", "ker2");
  platform::out("a");
  // The "a" before it has no newline, so both streams share a line on the console: "a", "b" and
  // "c" join to "abc".
  platform::err("b");
  platform::err("c\n");
  // Set directly before the report, because report_errno takes the text after the colon from
  // errno.
  errno = ENOENT;
  platform::report_errno("open PTB");
  platform::out("d\n");
  EXPECT_EQ(sim.stdout_text(), "Verify image ker2 \nad\n");
  EXPECT_EQ(sim.stderr_text(), "bc\nopen PTB: No such file or directory\n");
  EXPECT_EQ(sim.console_text(), "Verify image ker2 \nabc\nopen PTB: No such file or directory\nd\n");
  // Neighbouring output to one stream is merged into one entry: the first ends with "a", the
  // second runs from "b" to the errno message, and the third is "d". Entry 1 is thus the error
  // stream.
  ASSERT_EQ(sim.console().size(), 3u);
  EXPECT_EQ(sim.console()[1].stream, platform::Stream::err);
  sim.clear_console();
  EXPECT_EQ(sim.console_text(), "");
}

} // namespace

// --- Signals ---

TEST_F(SimPlatformTest, ASignalAtItsDefaultActionEndsTheProcess) {
  // A try block is used where EXPECT_THROW would do for the type alone, because the signal number
  // is checked as well.
  try {
    sim.send_signal(SIGHUP);
    ADD_FAILURE() << "the process went on";
  } catch (const sim::ProcessSignalled &e) {
    EXPECT_EQ(e.signal, SIGHUP);
  }
}

TEST_F(SimPlatformTest, HeldSignalsWaitAndIgnoredOnesAreDiscarded) {
  sim.hold_stop_signals();
  EXPECT_TRUE(sim.stop_signals_held());
  sim.send_signal(SIGHUP);
  sim.send_signal(SIGPIPE);
  // While stop signals are held, SIGHUP and SIGPIPE are dropped, so neither is pending.
  EXPECT_EQ(sim.pending_stop_signal(), 0);
  sim.send_signal(SIGTERM);
  sim.send_signal(SIGQUIT);
  // The pending list is ordered by signal number, not by arrival: SIGQUIT is 3 and SIGTERM 15. The
  // stop signal reported is SIGTERM all the same, so it is not simply the first of the list.
  EXPECT_EQ(sim.pending_signals(), (std::vector<int>{SIGQUIT, SIGTERM}));
  EXPECT_EQ(sim.pending_stop_signal(), SIGTERM);
  try {
    sim.end_by_signal(SIGTERM);
  } catch (const sim::ProcessSignalled &e) {
    EXPECT_EQ(e.signal, SIGTERM);
  }
  // Ending by SIGTERM takes only that signal off the pending list.
  EXPECT_EQ(sim.pending_signals(), std::vector<int>{SIGQUIT});
}

TEST_F(SimPlatformTest, SignalsArriveAfterAFlashOperationOrAsACommandStarts) {
  sim::NandSim &chip = sim.add_mtd("/dev/mtd5", small_chip());
  sim.hold_stop_signals();
  sim.signal_after_flash_operation(3, SIGTERM); // the third block erase of the command
  // Commands count from 1: "sync" is the first and the erase the second, so SIGINT arrives as the
  // erase command starts.
  sim.signal_during_command(2, SIGINT);
  const int fd = sim.open("/dev/mtd5", open_read_write);
  ASSERT_EQ(sim.mtd_erase(fd, 0, 2048), 0);
  ASSERT_EQ(sim.run_command("sync"), 0);
  // One erase and one command are done, so neither signal is due yet.
  EXPECT_EQ(sim.pending_stop_signal(), 0);
  ASSERT_EQ(sim.run_command("/usr/sbin/flash_eraseall /dev/mtd5 "), 0); // held: the command completes
  EXPECT_EQ(chip.bytes(0, 4 * 2048), std::vector<uint8_t>(4 * 2048, 0xFF));
  EXPECT_EQ(sim.pending_signals(), (std::vector<int>{SIGINT, SIGTERM}));
  EXPECT_EQ(sim.pending_stop_signal(), SIGINT);
  EXPECT_EQ(sim.close(fd), 0);
}

TEST_F(SimPlatformTest, ACommandASignalEndsDoesNotRun) {
  sim::NandSim &chip = sim.add_mtd("/dev/mtd5", small_chip());
  chip.load(0, {0});
  // Stop signals are not held here, so SIGINT acts as the command starts: run_command throws and
  // the chip keeps its 0 byte.
  sim.signal_during_command(1, SIGINT);
  EXPECT_THROW((void)sim.run_command("/usr/sbin/flash_eraseall /dev/mtd5 "), sim::ProcessSignalled);
  EXPECT_EQ(chip.bytes(0, 1), std::vector<uint8_t>{0});
}
