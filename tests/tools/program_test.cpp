// The mkupfw program run in-process on the simulated platform: section files
// that change between the digest and the copy, and the new package file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "tests/support/forwarding_platform.h"
#include "tests/support/sim_fixture.h"
#include "tests/tools/mkupfw_sim.h"
#include "tools/mkupfw/program.h"

namespace {

// Runs mkupfw in-process with a platform layered over the simulated one that interferes at a
// chosen call. One layer rewrites a section file while it is being read, the other makes creating
// or renaming the new package fail. Each test installs its layer with ScopedPlatform, calls run(),
// and then checks in the sim that the old package is intact and that no temporary file remains.
constexpr const char *section_path = "/tmp/section";

// Rewrites the section file in place (same inode) when it is rewound for
// the `change_at`-th time: 1 is the digest pass, 2 the copy.
class ChangingFile : public testing_support::ForwardingPlatform {
public:
  using ForwardingPlatform::ForwardingPlatform;
  int open(const char *path, unsigned flags, unsigned mode) override {
    const int fd = inner_.open(path, flags, mode);
    if (std::string(path) == section_path && fd >= 0) {
      // Remembers which descriptor reads the section file, so that seeks on other files are not
      // counted.
      section_fd = fd;
    }
    return fd;
  }
  int64_t lseek(int fd, int64_t offset, platform::Whence whence) override {
    // The count goes up only for the section's descriptor, because && stops before it for others.
    // It is at least 1 when compared, so a change_at of 0 changes nothing.
    if (fd == section_fd && ++rewinds == change_at) {
      // The change goes through inner_ and a second descriptor, so it does not pass through open()
      // above and section_fd keeps its value. Truncating keeps the file that mkupfw already has
      // open, and as this happens before the real seek, the pass that follows reads the new
      // content.
      const int writer = inner_.open(section_path, platform::open_write | platform::open_truncate, 0);
      EXPECT_EQ(inner_.write(writer, content.data(), content.size()), static_cast<ssize_t>(content.size()));
      EXPECT_EQ(inner_.close(writer), 0);
    }
    return inner_.lseek(fd, offset, whence);
  }
  int section_fd = -1;
  int rewinds = 0;
  int change_at = 0;
  std::string content;
};

class MkupfwProgram : public testing_support::MkupfwSimTest {
protected:
  // The kernel and root file system that make the package sound.
  void set_update_sections() {
    // Any content will do for the rules, but the six bytes of each count in the sizes and data
    // expected below.
    sim.set_file("/tmp/k", "kernel");
    sim.set_file("/tmp/f", "rootfs");
  }
  // Every file of /tmp.
  std::vector<std::string> tmp_files() const {
    std::vector<std::string> paths;
    for (const std::string &path : sim.file_paths()) {
      // With position 0 rfind looks only at the start, which makes this a prefix test.
      if (path.rfind("/tmp/", 0) == 0) {
        paths.push_back(path);
      }
    }
    return paths;
  }
};

// The section starts as 8 bytes. A change before the copy is found by length when it has 4 or 9
// bytes, and by its digest when it still has 8. A change before the digest pass is found as well,
// so the size must have been recorded before the first rewind.
TEST_F(MkupfwProgram, SectionChangedBetweenDigestAndCopyIsRefused) {
  struct Case {
    int change_at;
    std::string content, err;
  };
  for (const Case &c : {
           Case{2, "abcd",
                "mkupfw: /tmp/section changed while it was read: it is shorter than its recorded size\n"},
           Case{2, "abcdefgh!",
                "mkupfw: /tmp/section changed while it was read: it is longer than its recorded size\n"},
           Case{2, "abcdefgX",
                "mkupfw: /tmp/section changed while it was read: its bytes differ from those digested\n"},
           Case{1, "abcdefgh!",
                "mkupfw: /tmp/section changed while it was read: it is longer than its recorded size\n"},
           Case{1, "",
                "mkupfw: /tmp/section changed while it was read: it is shorter than its recorded size\n"},
       }) {
    SCOPED_TRACE(c.err + c.content);
    // Each case starts from the full set of files again, since the one before left its changed
    // section behind.
    sim.set_file(section_path, "abcdefgh");
    set_update_sections();
    sim.set_file("/tmp/pkg.bin", "old package");
    sim.clear_console();
    // A new layer for each case starts the count of rewinds at 0 again.
    ChangingFile changing(sim);
    changing.change_at = c.change_at;
    changing.content = c.content;
    platform::ScopedPlatform over(changing);
    EXPECT_EQ(run({"-o", "/tmp/pkg.bin", "--section", "bld=/tmp/section", "--section", "ker=/tmp/k",
                   "--section", "fs_cv=/tmp/f,version=31.7.0.81"}),
              1);
    EXPECT_EQ(sim.console_text(), c.err);
    EXPECT_EQ(sim.file("/tmp/pkg.bin").content, "old package");
    // The list is exact, so a temporary file left by the refused copy would show here.
    EXPECT_EQ(tmp_files(), (std::vector<std::string>{"/tmp/f", "/tmp/k", "/tmp/pkg.bin", "/tmp/section"}));
  }
}

TEST_F(MkupfwProgram, SectionsAreReadNoFurtherThanTheirSize) {
  sim.set_file(section_path, "abcdefgh");
  set_update_sections();
  ChangingFile unchanged(sim);
  platform::ScopedPlatform over(unchanged);
  EXPECT_EQ(run({"-o", "/tmp/pkg.bin", "--section", "bld=/tmp/section", "--section", "ker=/tmp/k",
                 "--section", "fs_cv=/tmp/f,version=31.7.0.81"}),
            0);
  // The size is 2048 + 8 + 6 + 6 = 2068.
  EXPECT_EQ(sim.console_text(),
            "/tmp/pkg.bin: 3 sections, 2068 bytes, sealed; rules: update -u, both variants\n"
            "mkupfw: note: without --device, partition sizes and slots were not checked\n");
  // One rewind for the digest and one for the copy. The change_at values of the test above rely on
  // this count.
  EXPECT_EQ(unchanged.rewinds, 2);
  EXPECT_EQ(sim.file("/tmp/pkg.bin").content.substr(2048), "abcdefghkernelrootfs");
  EXPECT_EQ(sim.file("/tmp/pkg.bin").mode, 0644u);
  EXPECT_EQ(tmp_files(), (std::vector<std::string>{"/tmp/f", "/tmp/k", "/tmp/pkg.bin", "/tmp/section"}));
}

// Every exclusive create meets an existing name, or the final rename fails.
class NewFileFaults : public testing_support::ForwardingPlatform {
public:
  using ForwardingPlatform::ForwardingPlatform;
  int open(const char *path, unsigned flags, unsigned mode) override {
    if ((flags & platform::open_exclusive) != 0) {
      // Recorded before the fault, so refused attempts are counted too.
      created.push_back(path);
      if (names_taken) {
        errno = EEXIST;
        return -1;
      }
      // An exclusive create must also refuse to follow links, so that the new file cannot end up
      // somewhere else.
      EXPECT_NE(flags & platform::open_no_follow, 0u);
    }
    return inner_.open(path, flags, mode);
  }
  int rename(const char *from, const char *to) override {
    if (fail_rename) {
      // errno is set as a real rename would set it, because mkupfw puts its text in the message.
      errno = EXDEV;
      return -1;
    }
    return inner_.rename(from, to);
  }
  std::vector<std::string> created;
  bool names_taken = false, fail_rename = false;
};

TEST_F(MkupfwProgram, NewFileNamesAreTriedABoundedNumberOfTimes) {
  sim.set_file(section_path, "abc");
  set_update_sections();
  NewFileFaults faults(sim);
  faults.names_taken = true;
  platform::ScopedPlatform over(faults);
  EXPECT_EQ(run({"-o", "/tmp/pkg.bin", "--section", "bld=/tmp/section", "--section", "ker=/tmp/k",
                 "--section", "fs_cv=/tmp/f,version=31.7.0.81"}),
            1);
  EXPECT_EQ(sim.console_text(), "mkupfw: cannot create /tmp/pkg.bin: File exists\n");
  // mkupfw gives up after 16 names instead of trying for ever when each one is taken.
  ASSERT_EQ(faults.created.size(), 16u);
  for (const std::string &name : faults.created) {
    // The new file lies beside the package, with .tmp and 16 hex digits added to its name.
    EXPECT_THAT(name, ::testing::MatchesRegex("/tmp/pkg\\.bin\\.tmp[0-9a-f]{16}"));
  }
  // Each attempt needs another name, since repeating a taken one could not succeed.
  EXPECT_NE(faults.created[0], faults.created[1]);
  EXPECT_EQ(tmp_files(), (std::vector<std::string>{"/tmp/f", "/tmp/k", "/tmp/section"}));
}

TEST_F(MkupfwProgram, FailedRenameRemovesTheNewFile) {
  sim.set_file(section_path, "abc");
  set_update_sections();
  sim.set_file("/tmp/pkg.bin", "old package");
  NewFileFaults faults(sim);
  faults.fail_rename = true;
  platform::ScopedPlatform over(faults);
  EXPECT_EQ(run({"-o", "/tmp/pkg.bin", "--section", "bld=/tmp/section", "--section", "ker=/tmp/k",
                 "--section", "fs_cv=/tmp/f,version=31.7.0.81"}),
            1);
  // The create succeeded at the first attempt, so the failure comes from the rename alone, after
  // the package was written.
  ASSERT_EQ(faults.created.size(), 1u);
  EXPECT_EQ(sim.console_text(),
            "mkupfw: cannot rename " + faults.created[0] + " to /tmp/pkg.bin: Invalid cross-device link\n");
  EXPECT_EQ(sim.file("/tmp/pkg.bin").content, "old package");
  // The temporary file is gone, and the old package was never moved aside or removed to make room.
  EXPECT_EQ(tmp_files(), (std::vector<std::string>{"/tmp/f", "/tmp/k", "/tmp/pkg.bin", "/tmp/section"}));
}

} // namespace
