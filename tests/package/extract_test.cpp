/*
 * Tests how a package's tool and cmd entries are unpacked to /dev/shm/tools and /dev/shm/update.
 * The expected path is the same for both: the entry is announced, its bytes are copied to a new
 * file with a random name, they are checked, and a rename puts the file in place. On failure the
 * old target must stay, the new file must be gone and later entries must not be tried. Platform
 * wrappers placed over the simulator inject faults and record calls.
 */
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "package/package.h"
#include "package/package_hashes.h"
#include "tests/support/extraction_limits.h"
#include "tests/support/forwarding_platform.h"
#include "tests/support/package_builder.h"
#include "tests/support/sim_fixture.h"

namespace {

using testing_support::PackageBuilder;

constexpr const char *package_path = "/tmp/upfw.bin";

// Entry `index` of the built package's header.
package::PackageEntry entry_of(const std::string &package, int index) {
  package::PackageHeader header;
  // Copies a whole header without checking the length, so the package must hold at least that many
  // bytes.
  std::memcpy(header.bytes, package.data(), sizeof header.bytes);
  return package::package_entry(header, index);
}

class Extraction : public testing_support::SimTest {
protected:
  // The old targets have contents and modes that differ from what unpacking produces, so a kept
  // file and a replaced one can be told apart. Some tests call this again inside a loop to put the
  // old files back for the next round.
  void SetUp() override {
    sim.set_file("/etc/passwd", "root:x:0:0:root:/root:/bin/sh\n");
    sim.set_file("/dev/shm/update", std::string(5000, 'O'), 0700);
    sim.set_file("/dev/shm/tools", "old device tree", 0600);
  }

  // Every file outside /dev/shm with its content, mode and link.
  std::map<std::string, std::string> outside_shm() const {
    // The package file lies in /tmp and is part of this picture. Tests that compare two of them
    // therefore store the package before taking the first.
    std::map<std::string, std::string> files;
    for (const std::string &path : sim.file_paths()) {
      if (path.rfind("/dev/shm/", 0) != 0) {
        const sim::SimFile &f = sim.file(path);
        files[path] = f.content + "|" + std::to_string(f.mode) + "|" + f.link_to.value_or("");
      }
    }
    return files;
  }

  // Lists what is in /dev/shm, so a temporary file left behind shows up as an extra path.
  std::vector<std::string> shm_files() const {
    std::vector<std::string> paths;
    for (const std::string &path : sim.file_paths()) {
      if (path.rfind("/dev/shm/", 0) == 0) {
        paths.push_back(path);
      }
    }
    return paths;
  }

  int extract(const PackageBuilder &package) {
    sim.set_file(package_path, package.build());
    return package::pkg_extract(package_path);
  }

  // Compared element by element with shm_files(), so the order matters: tools before update.
  const std::vector<std::string> both_targets = {"/dev/shm/tools", "/dev/shm/update"};
};

TEST_F(Extraction, TargetsAreReplacedWhole) {
  // Entry 5 is given to the builder before entry 4, yet tools is announced first below: entries
  // are unpacked by index.
  sim.set_file(package_path, PackageBuilder()
                                 .section(0, "bootloader")
                                 .section(5, "#!/bin/sh\necho new\n")
                                 .section(4, "dtb")
                                 .build());
  const auto before = outside_shm();
  EXPECT_EQ(package::pkg_extract(package_path), 0);
  EXPECT_EQ(sim.stdout_text(), "Create file: /dev/shm/tools \nCreate file: /dev/shm/update \n");
  EXPECT_EQ(sim.stderr_text(), "");
  // The new program has 19 bytes and the old one 5000, so an overwrite in place without truncation
  // would leave an old tail here.
  EXPECT_EQ(sim.file("/dev/shm/update").content, "#!/bin/sh\necho new\n");
  EXPECT_EQ(sim.file("/dev/shm/update").mode, 0755u);
  EXPECT_EQ(sim.file("/dev/shm/tools").content, "dtb");
  // With the umask at 022, 0666 becomes 0644. The old mode 0600 is not carried over.
  EXPECT_EQ(sim.file("/dev/shm/tools").mode, 0666u & ~sim.umask()); // 0644
  EXPECT_EQ(sim.file("/dev/shm/tools").mode, 0644u);
  EXPECT_EQ(shm_files(), both_targets);              // no new file left behind
  EXPECT_THAT(sim.commands(), ::testing::IsEmpty()); // no "chmod 777"
  EXPECT_EQ(outside_shm(), before);
}

TEST_F(Extraction, NewTargetsAreCreated) {
  // Without old targets there is no earlier mode to inherit, so the modes below come from the
  // unpacking alone.
  sim.remove_file("/dev/shm/update");
  sim.remove_file("/dev/shm/tools");
  EXPECT_EQ(extract(PackageBuilder().section(4, "dtb").section(5, "prog")), 0);
  EXPECT_EQ(sim.file("/dev/shm/update").content, "prog");
  EXPECT_EQ(sim.file("/dev/shm/update").mode, 0755u);
  EXPECT_EQ(sim.file("/dev/shm/tools").mode, 0644u);
  EXPECT_EQ(shm_files(), both_targets);
}

TEST_F(Extraction, TruncatedSectionFailsAndKeepsTheOldTarget) {
  const std::string package = PackageBuilder().section(5, std::string(3000, 'n')).build();
  // Keeps the 2048-byte header and 2999 of the 3000 data bytes. The shortage only appears after
  // most of the section has been copied, so a partial new file exists and has to be removed.
  sim.set_file(package_path, package.substr(0, 2048 + 2999));
  EXPECT_EQ(package::pkg_extract(package_path), -1);
  EXPECT_EQ(sim.stdout_text(), "Create file: /dev/shm/update \n");
  EXPECT_EQ(sim.stderr_text(), "read input imager: the package ends after 2999 of the section's 3000 bytes\n"
                               "write /dev/shm/update faild\n");
  EXPECT_EQ(sim.file("/dev/shm/update").content, std::string(5000, 'O'));
  EXPECT_EQ(sim.file("/dev/shm/update").mode, 0700u);
  EXPECT_EQ(shm_files(), both_targets);
}

// A section whose digest text differs from the stored one is never put in
// place: the tree before it is unpacked, the program keeps its old file,
// and the failure stops the entries after it.
TEST_F(Extraction, SectionWithAWrongDigestKeepsTheOldTarget) {
  const char *stale = "0123456789abcdef0123456789abcdef";
  // Index 4 puts the tree before the bad program and index 6 after it, so the same package shows
  // both that earlier work stays and that later entries are skipped.
  for (const int tree_index : {4, 6}) {
    SCOPED_TRACE(tree_index);
    // The first round replaces /dev/shm/tools, so the old files must be restored before the
    // second.
    SetUp();
    sim.clear_console();
    const std::string tree_line = tree_index == 4 ? "Create file: /dev/shm/tools \n" : "";
    EXPECT_EQ(extract(PackageBuilder()
                          .section(5, "tampered program")
                          .md5(5, stale)
                          .section(tree_index, "dtb", 0, "tool")),
              -1);
    EXPECT_EQ(sim.stdout_text(), tree_line + "Create file: /dev/shm/update \n");
    EXPECT_EQ(sim.stderr_text(), "check_img_md5 cmd failed\nwrite /dev/shm/update faild\n");
    EXPECT_EQ(sim.file("/dev/shm/update").content, std::string(5000, 'O'));
    EXPECT_EQ(sim.file("/dev/shm/update").mode, 0700u);
    EXPECT_EQ(sim.file("/dev/shm/tools").content, tree_index == 4 ? "dtb" : "old device tree");
    EXPECT_EQ(shm_files(), both_targets);
  }
}

// With the hashes a pass over the package took earlier in the run, a copy
// of bytes that differ from those (the file changed in between, and with it
// its digest texts) is refused; the same bytes are unpacked.
TEST_F(Extraction, CopiesAreCheckedAgainstTheHashesOfAnEarlierPass) {
  const std::string seen = PackageBuilder().section(4, "dtb").section(5, "prog").build();
  // The builder stores digests that fit the changed bytes, so the package agrees with itself. Only
  // the hashes of the earlier pass can reveal the difference.
  const std::string changed = PackageBuilder().section(4, "dtx").section(5, "prog").build();
  for (const bool same : {true, false}) {
    SCOPED_TRACE(same ? "same bytes" : "changed bytes");
    SetUp();
    sim.set_file(package_path, seen);
    package::PackageHashes hashes;
    // This pass fills the hashes from the first version of the file, so it has to come before the
    // file is swapped.
    ASSERT_EQ(package::check_img_md5(package_path, &hashes), 0);
    sim.clear_console();
    sim.set_file(package_path, same ? seen : changed);
    EXPECT_EQ(package::pkg_extract(package_path, &hashes), same ? 0 : -1);
    if (same) {
      EXPECT_EQ(sim.stderr_text(), "");
      EXPECT_EQ(sim.file("/dev/shm/tools").content, "dtb");
    } else {
      // Only tools is announced: the mismatch in entry 4 ends the run, and entry 5 is not tried
      // although its bytes did not change.
      EXPECT_EQ(sim.stdout_text(), "Create file: /dev/shm/tools \n");
      EXPECT_EQ(sim.stderr_text(),
                "Section tool differs from the verified package\nwrite /dev/shm/tools faild\n");
      EXPECT_EQ(sim.file("/dev/shm/tools").content, "old device tree");
      EXPECT_EQ(sim.file("/dev/shm/update").content, std::string(5000, 'O'));
    }
    EXPECT_EQ(shm_files(), both_targets);
  }
}

// Two entries with the same name are not an error. Entry 0 is put in place first and entry 5 then
// replaces it, hence the same line twice.
TEST_F(Extraction, LaterCmdEntryWins) {
  EXPECT_EQ(extract(PackageBuilder().section(0, "first program", 0, "cmd").section(5, "second")), 0);
  EXPECT_EQ(sim.stdout_text(), "Create file: /dev/shm/update \nCreate file: /dev/shm/update \n");
  EXPECT_EQ(sim.file("/dev/shm/update").content, "second");
  EXPECT_EQ(sim.file("/dev/shm/update").mode, 0755u);
  EXPECT_EQ(sim.file("/dev/shm/tools").content, "old device tree");
  EXPECT_EQ(shm_files(), both_targets);
}

TEST_F(Extraction, OnlyExactNamesAreUnpacked) {
  // The names differ from the wanted ones by case, a trailing blank, an extra letter or a missing
  // one. Entry 10 has a size but no offset and entry 11 an offset but no size, so neither counts
  // as present. Skipped entries give no output and no error.
  EXPECT_EQ(extract(PackageBuilder()
                        .section(5, "a", 0, "CMD")
                        .section(4, "b", 0, "cmd ")
                        .section(7, "c", 0, "tools")
                        .section(8, "d", 0, "too")
                        .section(9, "e", 0, "cm")
                        .name(10, "cmd") // named but absent
                        .size(10, 5)
                        .name(11, "tool")
                        .offset(11, 0x800)),
            0);
  EXPECT_EQ(sim.console_text(), "");
  EXPECT_EQ(sim.file("/dev/shm/update").content, std::string(5000, 'O'));
  EXPECT_EQ(sim.file("/dev/shm/tools").content, "old device tree");
}

TEST_F(Extraction, SixteenCharacterNameIsNotCmd) {
  // Three letters and 13 more fill the 16 name bytes and leave no room for a NUL. The comparison
  // must not stop after the first three, and must manage without a terminator.
  EXPECT_EQ(extract(PackageBuilder().section(5, "prog").name(5, std::string("cmd") + std::string(13, 'x'))),
            0);
  EXPECT_EQ(sim.console_text(), "");
}

TEST_F(Extraction, PlantedLinkIsReplacedNotFollowed) {
  sim.set_symlink("/dev/shm/update", "/etc/passwd");
  sim.set_symlink("/dev/shm/tools", "/etc/shadow"); // dangling: must not create /etc/shadow
  // A link planted where a fixed name for the new file would be is left alone.
  sim.set_symlink("/dev/shm/update.new0", "/etc/passwd");
  sim.set_file(package_path, PackageBuilder().section(4, "dtb").section(5, "prog").build());
  // Taken once the links are planted and the package is stored, so a write through either link
  // would show as a changed or added file.
  const auto before = outside_shm();
  EXPECT_EQ(package::pkg_extract(package_path), 0);
  EXPECT_EQ(sim.console_text(), "Create file: /dev/shm/tools \nCreate file: /dev/shm/update \n");
  EXPECT_EQ(outside_shm(), before);
  EXPECT_FALSE(sim.file_exists("/etc/shadow"));
  // The rename replaces the link itself, so the target is now a plain file and /etc/passwd keeps
  // its content.
  EXPECT_FALSE(sim.file("/dev/shm/update").link_to.has_value());
  EXPECT_EQ(sim.file("/dev/shm/update").content, "prog");
  EXPECT_EQ(sim.file("/dev/shm/update").mode, 0755u);
  EXPECT_FALSE(sim.file("/dev/shm/tools").link_to.has_value());
  EXPECT_EQ(sim.file("/dev/shm/tools").content, "dtb");
  EXPECT_EQ(sim.file("/dev/shm/update.new0").link_to, "/etc/passwd"); // left as planted
}

TEST_F(Extraction, NothingToUnpack) {
  // Entry 0 has data but neither wanted name, and entry 5 has the name and a size but no offset.
  // The run still succeeds, without a word.
  EXPECT_EQ(extract(PackageBuilder().section(0, "bld").name(5, "cmd").size(5, 10)), 0);
  EXPECT_EQ(sim.console_text(), "");
  EXPECT_EQ(shm_files(), both_targets);
}

TEST_F(Extraction, OffsetsAndSizesOf2GiBAreRefused) {
  for (const testing_support::ExtractionLimitCase &c : testing_support::extraction_limit_cases) {
    SCOPED_TRACE(c.name);
    sim.clear_console();
    // The builder first lays out a good section, then its offset and size are overwritten with the
    // values of the case. The old files need no reset between rounds, because each round must
    // leave them alone.
    EXPECT_EQ(extract(PackageBuilder().section(5, "prog").offset(5, c.offset).size(5, c.size)), -1);
    EXPECT_EQ(sim.stdout_text(), "Create file: /dev/shm/update \n");
    EXPECT_EQ(sim.stderr_text(), std::string(c.error) + "write /dev/shm/update faild\n");
    EXPECT_EQ(sim.file("/dev/shm/update").content, std::string(5000, 'O'));
    EXPECT_EQ(shm_files(), both_targets);
  }
}

TEST_F(Extraction, FailureStopsLaterEntries) {
  // 0x90000000 is 2.25 GiB, over the limit, so entry 4 is refused. Entry 5 is good but must stay
  // unpacked.
  EXPECT_EQ(extract(PackageBuilder().section(4, "dtb").section(5, "prog").size(4, 0x90000000)), -1);
  EXPECT_EQ(sim.stdout_text(), "Create file: /dev/shm/tools \n");
  EXPECT_EQ(sim.file("/dev/shm/update").content, std::string(5000, 'O'));
  EXPECT_EQ(sim.file("/dev/shm/tools").content, "old device tree");
}

TEST_F(Extraction, UnwritableDirectory) {
  // The old target could still be read, but no new file can be created beside it, so the failure
  // comes at the open and nothing is copied.
  sim.fail_dir_writes("/dev/shm", EACCES);
  EXPECT_EQ(extract(PackageBuilder().section(5, "prog")), -1);
  EXPECT_EQ(
      sim.console_text(),
      "Create file: /dev/shm/update \nopen output imager: Permission denied\nwrite /dev/shm/update faild\n");
  EXPECT_EQ(sim.file("/dev/shm/update").content, std::string(5000, 'O'));
}

TEST_F(Extraction, HeaderFailureUnpacksNothing) {
  EXPECT_EQ(package::pkg_extract("/tmp/none.bin"), -1);
  EXPECT_EQ(sim.console_text(), "open output imager: No such file or directory\n");
  sim.clear_console();
  // One byte less than a full header. The error names the file and does not come from errno,
  // unlike the missing file above.
  sim.set_file(package_path, std::string(2047, '\0'));
  EXPECT_EQ(package::pkg_extract(package_path), -1);
  EXPECT_EQ(sim.console_text(), "Bad size: \"/tmp/upfw.bin\" is no valid image\n");
  sim.clear_console();
  EXPECT_EQ(package::pkg_extract(nullptr), -1);
  EXPECT_EQ(sim.console_text(), "Please input datafile\n");
  EXPECT_EQ(shm_files(), both_targets);
}

// Fails one kind of call on the simulated device and records read sizes.
class FaultyPlatform : public testing_support::ForwardingPlatform {
public:
  using ForwardingPlatform::ForwardingPlatform;
  ssize_t read(int fd, void *buffer, size_t count) override {
    // Recorded before the fault is applied, so a read that fails is in the list as well.
    reads.push_back(count);
    if (fail_reads) {
      errno = EIO;
      return -1;
    }
    return inner_.read(fd, buffer, count);
  }
  ssize_t write(int fd, const void *buffer, size_t count) override {
    if (short_writes) {
      errno = ENOSPC;
      // Stores one byte less than asked: of 4 bytes, 3 go through. If the caller tries again with
      // the last byte it gets -1, so both a caller that stops at a short write and one that
      // retries end up failing.
      return count > 1 ? inner_.write(fd, buffer, count - 1) : -1;
    }
    return inner_.write(fd, buffer, count);
  }
  int64_t lseek(int fd, int64_t offset, platform::Whence whence) override {
    if (fail_seeks) {
      errno = EINVAL;
      return -1;
    }
    return inner_.lseek(fd, offset, whence);
  }
  int rename(const char *from, const char *to) override {
    // The copy is complete by the time rename is called, so this fault tests the clean-up of a
    // finished new file.
    if (fail_renames) {
      errno = EBUSY;
      return -1;
    }
    return inner_.rename(from, to);
  }
  std::vector<size_t> reads;
  // All faults are off at first, so the wrapper simply passes calls on and can serve as a
  // recorder.
  bool fail_reads = false, short_writes = false, fail_seeks = false, fail_renames = false;
};

TEST_F(Extraction, CopyFailuresKeepTheOldTarget) {
  struct Case {
    // A pointer to one of the flags, so each row switches on its own fault and the loop body stays
    // the same.
    bool FaultyPlatform::*fault;
    const char *err;
  };
  for (const Case c :
       {Case{&FaultyPlatform::fail_reads, "read input imager: Input/output error\n"},
        Case{&FaultyPlatform::short_writes, "write output imager: No space left on device\n"},
        Case{&FaultyPlatform::fail_seeks, "lseek input imager: Invalid argument\n"},
        Case{&FaultyPlatform::fail_renames, "rename output imager: Device or resource busy\n"}}) {
    SCOPED_TRACE(c.err);
    const std::string package = PackageBuilder().section(5, "prog").build();
    sim.set_file(package_path, package);
    // Opened on the simulator before the wrapper is in force, so the faults hit only the copy.
    int fd = sim.open(package_path, platform::open_read);
    ASSERT_GE(fd, 0);
    FaultyPlatform faulty(sim);
    faulty.*c.fault = true;
    // Declared after faulty and so destroyed before it at the end of each round; the platform in
    // force never refers to a wrapper that is gone.
    platform::ScopedPlatform over(faulty);
    sim.clear_console();
    EXPECT_EQ(package::pkg_copy_section(fd, "/dev/shm/update", entry_of(package, 5), true), -1);
    // Only the cause is printed. The Create file line and the closing faild line belong to
    // pkg_extract, which is not called here.
    EXPECT_EQ(sim.console_text(), c.err);
    EXPECT_EQ(sim.file("/dev/shm/update").content, std::string(5000, 'O'));
    EXPECT_EQ(sim.file("/dev/shm/update").mode, 0700u);
    EXPECT_EQ(shm_files(), both_targets);
    // The close succeeds, so the copy left the caller's descriptor open even though it failed.
    EXPECT_EQ(sim.close(fd), 0);
  }
}

TEST_F(Extraction, CopyReadsAtMost1024Bytes) {
  const std::string package = PackageBuilder().section(4, std::string(1025, 't')).build();
  sim.set_file(package_path, package);
  const int fd = sim.open(package_path, platform::open_read);
  FaultyPlatform recorder(sim);
  platform::ScopedPlatform over(recorder);
  EXPECT_EQ(package::pkg_copy_section(fd, "/dev/shm/tools", entry_of(package, 4)), 0);
  // 1025 bytes take one full read and one of a single byte. The second asks only for what the
  // section still holds, and no further read looks for the end of the file.
  EXPECT_EQ(recorder.reads, (std::vector<size_t>{1024, 1}));
  EXPECT_EQ(sim.file("/dev/shm/tools").content, std::string(1025, 't'));
  EXPECT_EQ(sim.close(fd), 0);
}

// Records every file created (name and mode asked for) and, at each write
// into one, the permission bits it has at that moment.
class CreationRecorder : public testing_support::ForwardingPlatform {
public:
  // The simulator is also kept under its own type, because write() asks it for a file's current
  // mode.
  explicit CreationRecorder(sim::SimPlatform &sim) : ForwardingPlatform(sim), sim_(sim) {}
  int open(const char *path, unsigned flags, unsigned mode) override {
    // Opens without the create flag, such as the one for the package, pass through unrecorded.
    if ((flags & platform::open_create) == 0) {
      return inner_.open(path, flags, mode);
    }
    created.push_back(path);
    modes.push_back(mode);
    // Checked after the name is recorded, so refused attempts are counted too.
    if (names_taken) {
      errno = EEXIST;
      return -1;
    }
    const int fd = inner_.open(path, flags, mode);
    // Only descriptors that were really opened are tracked, which lets write() find the path that
    // belongs to them.
    if (fd >= 0) {
      writing[fd] = path;
    }
    return fd;
  }
  ssize_t write(int fd, const void *buffer, size_t count) override {
    if (const auto file = writing.find(fd); file != writing.end()) {
      // The mode is sampled before each write, so the list has one entry for every write into that
      // file.
      modes_while_written[file->second].push_back(sim_.file(file->second).mode);
    }
    return inner_.write(fd, buffer, count);
  }
  int close(int fd) override {
    // A descriptor number can be used again for another file, so it must not stay tied to this
    // path.
    writing.erase(fd);
    return inner_.close(fd);
  }
  std::vector<std::string> created;
  std::vector<unsigned> modes;
  std::map<std::string, std::vector<unsigned>> modes_while_written;
  bool names_taken = false;

private:
  sim::SimPlatform &sim_;
  std::map<int, std::string> writing;
};

TEST_F(Extraction, UpdateProgramIsWritableByNoOneElseWhileCopied) {
  // With an empty umask the files get exactly the modes asked for, so the 0600 below cannot be the
  // umask's doing.
  sim.set_umask(0);
  sim.set_file(
      package_path,
      PackageBuilder().section(4, std::string(2500, 't')).section(5, std::string(3000, 'p')).build());
  CreationRecorder recorder(sim);
  platform::ScopedPlatform over(recorder);
  EXPECT_EQ(package::pkg_extract(package_path), 0);
  EXPECT_EQ(sim.console_text(), "Create file: /dev/shm/tools \nCreate file: /dev/shm/update \n");
  // An assertion that stops the test, since the lines below index the first two names.
  ASSERT_EQ(recorder.created.size(), 2u);
  // In entry order: tools asks for 0666 and leaves the rest to the umask, while the program starts
  // at 0600 and gets 0755 only after its last write.
  EXPECT_EQ(recorder.modes, (std::vector<unsigned>{0666, 0600}));
  // Three writes of 1024, 1024 and 952 bytes, each into a 0600 file.
  EXPECT_EQ(recorder.modes_while_written[recorder.created[1]], (std::vector<unsigned>{0600, 0600, 0600}));
  // 2500 bytes make three writes as well: 1024, 1024 and 452.
  EXPECT_EQ(recorder.modes_while_written[recorder.created[0]], (std::vector<unsigned>{0666, 0666, 0666}));
  EXPECT_EQ(sim.file("/dev/shm/update").mode, 0755u);
  EXPECT_EQ(sim.file("/dev/shm/update").content, std::string(3000, 'p'));
  EXPECT_EQ(sim.file("/dev/shm/tools").mode, 0666u); // 0666 less an empty umask
  EXPECT_EQ(shm_files(), both_targets);
}

TEST_F(Extraction, NewFileNamesAreDrawnAtRandom) {
  CreationRecorder recorder(sim);
  platform::ScopedPlatform over(recorder);
  for (int run = 0; run < 2; ++run) {
    EXPECT_EQ(extract(PackageBuilder().section(4, "dtb").section(5, "prog")), 0);
  }
  // Two files in each of two runs, so 0 and 2 belong to tools and 1 and 3 to update. Exactly four
  // also means that no name had to be drawn twice.
  ASSERT_EQ(recorder.created.size(), 4u);
  EXPECT_THAT(recorder.created[0], ::testing::MatchesRegex("/dev/shm/tools\\.new[0-9a-f]{16}"));
  EXPECT_THAT(recorder.created[1], ::testing::MatchesRegex("/dev/shm/update\\.new[0-9a-f]{16}"));
  // /dev/shm/tools has 14 characters and /dev/shm/update 15, so what is compared is the part from
  // .new onwards. Equal suffixes would mean the names repeat from run to run.
  EXPECT_NE(recorder.created[0].substr(14), recorder.created[2].substr(14));
  EXPECT_NE(recorder.created[1].substr(15), recorder.created[3].substr(15));
  EXPECT_EQ(shm_files(), both_targets);
}

TEST_F(Extraction, FilesPlantedAtFixedNewNamesDoNotStopIt) {
  std::vector<std::string> planted;
  for (const char *target : {"/dev/shm/tools", "/dev/shm/update"}) {
    // Covers .new0 to .new15 for each target, even numbers as plain files and odd ones as links.
    for (int n = 0; n < 16; ++n) {
      const std::string name = std::string(target) + ".new" + std::to_string(n);
      if (n % 2 == 0) {
        sim.set_file(name, "planted", 0666);
      } else {
        sim.set_symlink(name, "/etc/passwd");
      }
      planted.push_back(name);
    }
  }
  sim.set_file(package_path, PackageBuilder().section(4, "dtb").section(5, "prog").build());
  const auto before = outside_shm();
  EXPECT_EQ(package::pkg_extract(package_path), 0);
  EXPECT_EQ(sim.console_text(), "Create file: /dev/shm/tools \nCreate file: /dev/shm/update \n");
  EXPECT_EQ(sim.file("/dev/shm/update").content, "prog");
  EXPECT_EQ(sim.file("/dev/shm/tools").content, "dtb");
  EXPECT_EQ(outside_shm(), before);
  for (size_t i = 0; i < planted.size(); ++i) {
    SCOPED_TRACE(planted[i]);
    // Each target added 16 names, an even number, so the parity of the index still tells files
    // from links: index 17 is .new1 of update, a link.
    if (i % 2 == 0) {
      EXPECT_EQ(sim.file(planted[i]).content, "planted");
    } else {
      EXPECT_EQ(sim.file(planted[i]).link_to, "/etc/passwd");
    }
  }
  std::vector<std::string> expected = planted;
  expected.insert(expected.end(), both_targets.begin(), both_targets.end());
  // shm_files() is compared in order, so the planted names and the two targets have to be merged
  // into one sorted list.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(shm_files(), expected); // nothing else left behind
}

TEST_F(Extraction, NewFileNamesAreTriedABoundedNumberOfTimes) {
  CreationRecorder recorder(sim);
  // Each create is now refused with EEXIST, as if the drawn name were always in use.
  recorder.names_taken = true;
  platform::ScopedPlatform over(recorder);
  EXPECT_EQ(extract(PackageBuilder().section(5, "prog")), -1);
  EXPECT_EQ(sim.console_text(),
            "Create file: /dev/shm/update \nopen output imager: File exists\nwrite /dev/shm/update faild\n");
  // The attempts stop after 16, and the last error is reported as File exists. Without a limit
  // this test would not end.
  EXPECT_EQ(recorder.created.size(), 16u);
  EXPECT_EQ(sim.file("/dev/shm/update").content, std::string(5000, 'O'));
  EXPECT_EQ(shm_files(), both_targets);
}

TEST_F(Extraction, CopyWithoutTarget) {
  // The missing target is reported before the descriptor is used; this test never opens one, and 3
  // is just a number.
  EXPECT_EQ(package::pkg_copy_section(3, nullptr, entry_of(PackageBuilder().section(5, "prog").build(), 5)),
            -1);
  EXPECT_EQ(sim.console_text(), "Please check outfile\n");
}

} // namespace
