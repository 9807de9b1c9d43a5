// The mkupfw program, run as its own process, and its layout library.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "package/package.h"
#include "tests/support/bytes.h"
#include "tests/support/sim_fixture.h"
#include "tools/mkupfw/layout.h"

namespace {

using testing_support::le32;

// Runs the real mkupfw binary through a shell in a fresh temporary directory and checks its exit
// status, both output streams and the files it leaves. The layout functions are also called
// directly, for limits that would need huge files. One fixture copies a finished package into the
// simulated platform, where the package code verifies and lists it. Section files are made in
// SetUp, so expected sizes and digests throughout rest on their exact contents.
struct Outcome {
  int status;
  std::string out, err;
};

// A missing file reads as an empty string, just as an empty one does, so a test that must tell
// them apart checks existence by other means.
std::string read_all(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The stream is a temporary, so the file is flushed and closed by the end of the statement and can
// be read at once. Existing content is replaced.
void write_all(const std::string &path, const std::string &bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Each test gets its own directory, so tests can run side by side and may reuse names such as
// pkg.bin.
class Mkupfw : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/mkupfw-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    write_all(dir + "/abc", "abc");
    write_all(dir + "/a1000", std::string(1000, 'a'));
    write_all(dir + "/zeros", std::string(64, '\0'));
    write_all(dir + "/empty", "");
    // Sparse, 2^31 bytes: two of them end at 2048 + 2^32, which mkupfw
    // refuses on the sizes alone, before reading anything.
    write_all(dir + "/huge", "");
    // truncate lengthens the empty file without writing data. The shift is done in off_t because
    // 2^31 does not fit in a 32-bit int.
    ASSERT_EQ(truncate((dir + "/huge").c_str(), off_t{1} << 31), 0);
  }
  // The recursive removal also takes the captured console files and whatever a failed test left
  // behind.
  void TearDown() override { (void)std::system(("rm -rf '" + dir + "'").c_str()); }

  // Runs mkupfw with the arguments (shell words) inside the test directory,
  // its files limited to `file_blocks` blocks (512 bytes in dash, 1024 in
  // bash): a run that writes without end fails with "File too large"
  // instead of filling the disk.
  Outcome mkupfw(const std::string &args, int file_blocks = 20000) {
    // XFSZ is ignored because its default action would kill mkupfw at the limit. The ignored state
    // passes to the program, whose write then fails with an error it can report. The redirections
    // are relative, so both console files land in the test directory.
    const std::string command = "cd '" + dir + "' && trap '' XFSZ && ulimit -f " +
                                std::to_string(file_blocks) + " && '" MKUPFW_PATH "' " + args +
                                " >out.txt 2>err.txt";
    const int status = std::system(command.c_str());
    // A run ended by a signal has no exit status and gives -1, which no test expects.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_all(dir + "/out.txt"),
            read_all(dir + "/err.txt")};
  }

  std::string dir;
};

// The kernel and root file system that make a package for update -u sound.
const std::string update_sections = " --section ker=abc --section fs_cv=a1000,version=31.7.0.81";

TEST_F(Mkupfw, PrintsTheDigestOfAFile) {
  for (const auto &[file, text] : {std::pair{"abc", "7999dc75e8da648c6727e137c5b77803\n"},
                                   std::pair{"a1000", "b867829e0b155dc0b0d832b183f8bbdc\n"},
                                   std::pair{"zeros", "da84f14779934fd49f8df18b0770aaab\n"}}) {
    const Outcome run = mkupfw(std::string("--digest ") + file);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, text);
    EXPECT_EQ(run.err, "");
  }
  // A file of no bytes still has a digest, although an empty file is refused as a section.
  EXPECT_EQ(mkupfw("--digest empty").out, "e4c23762ed2823a27e62a64b95c024e7\n");
}

// Each header entry takes 76 bytes, so entry 2 starts at 152 and entry 9 at 684. Within an entry
// the six words offset, size, version, addr, flag and date come first, then the name at 24 and the
// digest text at 40. The sections are given out of index order to show that data follows the
// command line while entries go to their index.
TEST_F(Mkupfw, WritesTheHeaderAtTheFormatsOffsets) {
  const Outcome run = mkupfw("-o pkg.bin --section bld=abc,version=1.2.3.4 "
                             "--section fs_cv=a1000,version=31.7.0.81,date=2021/12/31,addr=0x80008000,flag=7 "
                             "--section 9=zeros,name=extra --section ker=abc");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "pkg.bin: 4 sections, 3118 bytes, sealed; rules: update -u, both variants\n");
  EXPECT_EQ(run.err, "mkupfw: note: without --device, partition sizes and slots were not checked\n");
  const std::string file = read_all(dir + "/pkg.bin");
  ASSERT_EQ(file.size(), 2048u + 3 + 1000 + 64 + 3);
  // Entry 2 was given second, so its data starts after the 3 bytes of bld: 2048 + 3.
  EXPECT_EQ(le32(file, 152), 2051u);       // entry 2: offset
  EXPECT_EQ(le32(file, 156), 1000u);       // size
  // One byte for each part, the first highest: 31, 7, 0, 81 are 1F, 07, 00, 51.
  EXPECT_EQ(le32(file, 160), 0x1F070051u); // version
  EXPECT_EQ(le32(file, 164), 0x80008000u); // addr
  EXPECT_EQ(le32(file, 168), 7u);          // flag
  // The year takes the upper 16 bits, then a byte each for month and day: 2021 is 07E5, 12 is 0C,
  // 31 is 1F.
  EXPECT_EQ(le32(file, 172), 0x07E50C1Fu); // date
  // The name field is 16 bytes and filled up with zeros.
  EXPECT_EQ(file.substr(176, 16), std::string("fs_cv") + std::string(11, '\0'));
  EXPECT_EQ(file.substr(192, 32), "b867829e0b155dc0b0d832b183f8bbdc");
  // The digest's 32 characters end at 152 + 40 + 32 = 224, where a zero byte closes the text.
  EXPECT_EQ(file[224], '\0');
  EXPECT_EQ(le32(file, 0), 2048u); // entry 0
  EXPECT_EQ(le32(file, 4), 3u);
  EXPECT_EQ(le32(file, 8), 0x01020304u);
  EXPECT_EQ(file.substr(24, 4), std::string("bld") + '\0');
  // Entry 9 was given third and follows the 1000 bytes of fs_cv: 2051 + 1000. The kernel, given
  // last, comes after it in spite of its lower index.
  EXPECT_EQ(le32(file, 684), 3051u); // entry 9 at 684
  EXPECT_EQ(le32(file, 688), 64u);
  EXPECT_EQ(file.substr(708, 6), std::string("extra") + '\0');
  EXPECT_EQ(file.substr(724, 33), std::string("da84f14779934fd49f8df18b0770aaab") + '\0');
  EXPECT_EQ(file.substr(2048, 3), "abc");
  EXPECT_EQ(file.substr(2051, 1000), std::string(1000, 'a'));
  EXPECT_EQ(file.substr(3051, 64), std::string(64, '\0'));
}

// What mkupfw makes, the tool verifies and lists.
class MkupfwPackage : public Mkupfw {
protected:
  // The device must be declared before the reference below, since members are initialized in the
  // order of declaration.
  testing_support::SimDevice device;
  sim::SimPlatform &sim = device.sim;
};

TEST_F(MkupfwPackage, VerifiesAndLists) {
  // --unchecked is needed because the package has neither kernel nor root file system, which the
  // rules for update -u would refuse.
  ASSERT_EQ(mkupfw("-o pkg.bin --unchecked --section cmd=zeros --section tool=abc,date=2022/1/2").status, 0);
  // mkupfw wrote to the real disk and the package code reads the simulated one, so the bytes are
  // carried across here.
  sim.set_file("/dev/shm/updateFW.bin", read_all(dir + "/pkg.bin"));
  EXPECT_EQ(package::check_img_md5("/dev/shm/updateFW.bin"), 0);
  sim.clear_console();
  EXPECT_EQ(package::pkg_list("/dev/shm/updateFW.bin"), 0);
  // The listing does not follow the data order: tool is printed first, although its bytes come
  // after the 64 of cmd, at 2048 + 64 = 0x840.
  EXPECT_EQ(sim.stdout_text(), "Image info: \n"
                               "tool: \n"
                               "offset  = 0x00000840\n"
                               "size    = 0x00000003\n"
                               "addr    = 0x00000000\n"
                               "flag    = 0x00000000\n"
                               "date    = 2022/1/2\n"
                               "md5     = 7999dc75e8da648c6727e137c5b77803\n"
                               "version = 0.0.0.0\n"
                               "cmd: \n"
                               "offset  = 0x00000800\n"
                               "size    = 0x00000040\n"
                               "addr    = 0x00000000\n"
                               "flag    = 0x00000000\n"
                               "date    = 0/0/0\n"
                               "md5     = da84f14779934fd49f8df18b0770aaab\n"
                               "version = 0.0.0.0\n");
  EXPECT_THAT(sim.violations(), ::testing::IsEmpty());
}

TEST_F(Mkupfw, PrintsTheProjectsReleaseVersion) {
  const Outcome run = mkupfw("--version");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "mkupfw 1.0.0\n");
  EXPECT_EQ(run.err, "");
}

TEST_F(Mkupfw, Help) {
  const Outcome run = mkupfw("--help");
  EXPECT_EQ(run.status, 0);
  EXPECT_THAT(run.out, ::testing::StartsWith("Usage: mkupfw -o PACKAGE [RULES] --section ENTRY=FILE"));
  EXPECT_THAT(run.out, ::testing::HasSubstr("--digest FILE"));
  EXPECT_EQ(run.err, "");
}

// One refused command line, the status it gives and its complete error output.
struct ErrorCase {
  // Becomes part of the test's name, so it may hold only letters, digits and underscores and must
  // be unique in the list.
  const char *name;
  std::string args;
  int status;
  std::string err;
};

// Joins the directory and runner of Mkupfw with GetParam(), which TEST_P needs for its cases.
class MkupfwErrors : public Mkupfw, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(MkupfwErrors, RefusesWithAClearMessage) {
  const Outcome run = mkupfw(GetParam().args);
  EXPECT_EQ(run.status, GetParam().status);
  EXPECT_EQ(run.err, GetParam().err);
  EXPECT_EQ(run.out, "");
  // Opening for reading creates nothing, so a stream that is not good means that the package does
  // not exist.
  EXPECT_FALSE(std::ifstream(dir + "/pkg.bin").good()); // nothing written
}

// The same entry is repeated on purpose. With 20 of them the expected message is about the count
// and not about an entry given twice, so the count is checked first.
std::string many_sections(int count) {
  std::string args;
  for (int i = 0; i < count; ++i) {
    args += " --section bld=abc";
  }
  return args;
}

// Mistakes in the command line itself give status 2 and the --help hint, while files or layouts
// that cannot be used give 1 without it. Two huge sections end at 2048 + 2 * 2^31 = 4294969344.
// With a single one first, the kernel starts at 2048 + 2^31 = 2147485696 and the root file system
// 3 bytes later; that case expects every fault at once, in index order. Layout faults are reported
// alone, even where kernel and root file system are missing too.
INSTANTIATE_TEST_SUITE_P(
    Tools, MkupfwErrors,
    ::testing::Values(
        ErrorCase{"missing_file", "-o pkg.bin --section ker=nofile", 1,
                  "mkupfw: cannot open nofile: No such file or directory\n"},
        ErrorCase{"missing_digest_file", "--digest nofile", 1,
                  "mkupfw: cannot open nofile: No such file or directory\n"},
        ErrorCase{"name_of_16_characters", "-o pkg.bin --section 7=abc,name=abcdefghijklmnop", 1,
                  "mkupfw: entry 7: name \"abcdefghijklmnop\" is longer than 15 characters\n"},
        ErrorCase{"index_without_name", "-o pkg.bin --section 12=abc", 1,
                  "mkupfw: entry 12: has no name in the entry table; give one with name=\n"},
        ErrorCase{"unknown_entry", "-o pkg.bin --section kernel=abc", 2,
                  "mkupfw: unknown entry 'kernel' (an entry name or an index 0 to 18)"
                  "\nTry 'mkupfw --help'.\n"},
        ErrorCase{"index_19", "-o pkg.bin --section 19=abc,name=x", 2,
                  "mkupfw: unknown entry '19' (an entry name or an index 0 to 18)\nTry 'mkupfw --help'.\n"},
        ErrorCase{"section_without_file", "-o pkg.bin --section bld", 2,
                  "mkupfw: bad section 'bld' (ENTRY=FILE expected)\nTry 'mkupfw --help'.\n"},
        ErrorCase{"section_naming_no_file", "-o pkg.bin --section bld=,version=1.0.0.0", 2,
                  "mkupfw: section 'bld' names no file\nTry 'mkupfw --help'.\n"},
        ErrorCase{"twenty_sections", "-o pkg.bin" + many_sections(20), 1,
                  "mkupfw: 20 sections: a package holds at most 19\n"},
        ErrorCase{"same_entry_twice", "-o pkg.bin --section bld=abc --section 0=zeros", 1,
                  "mkupfw: entry 0: given twice\n"},
        ErrorCase{"past_32_bit_offsets", "-o pkg.bin --section bld=huge --section ker=huge", 1,
                  "mkupfw: entry 1: the section would end at byte 4294969344, past the 32-bit offsets\n"},
        ErrorCase{"size_of_2_31", "-o pkg.bin --section ai=huge" + update_sections, 1,
                  "mkupfw: entry 1: offset 2147485696 is not below 2^31\n"
                  "mkupfw: entry 2: offset 2147485699 is not below 2^31\n"
                  "mkupfw: entry 6: size 2147483648 is not below 2^31\n"},
        ErrorCase{"empty_section", "-o pkg.bin --section bld=empty", 1,
                  "mkupfw: entry 0: the section is empty (an entry of size 0 carries no section)\n"},
        ErrorCase{"bad_version", "-o pkg.bin --section bld=abc,version=1.2.256.0", 2,
                  "mkupfw: bad value in 'version=1.2.256.0' (expected A.B.C.D, each part 0 to 255)\n"
                  "Try 'mkupfw --help'.\n"},
        ErrorCase{"bad_date", "-o pkg.bin --section bld=abc,date=2021-12-31", 2,
                  "mkupfw: bad value in 'date=2021-12-31' (expected Y/M/D, a real date such as 2024/3/15, "
                  "or 0/0/0)\nTry 'mkupfw --help'.\n"},
        ErrorCase{"impossible_date", "-o pkg.bin --section bld=abc,date=2024/13/45", 2,
                  "mkupfw: bad value in 'date=2024/13/45' (expected Y/M/D, a real date such as 2024/3/15, "
                  "or 0/0/0)\nTry 'mkupfw --help'.\n"},
        ErrorCase{"february_29_of_a_common_year", "-o pkg.bin --section bld=abc,date=2023/2/29", 2,
                  "mkupfw: bad value in 'date=2023/2/29' (expected Y/M/D, a real date such as 2024/3/15, "
                  "or 0/0/0)\nTry 'mkupfw --help'.\n"},
        ErrorCase{"day_0", "-o pkg.bin --section bld=abc,date=2024/3/0", 2,
                  "mkupfw: bad value in 'date=2024/3/0' (expected Y/M/D, a real date such as 2024/3/15, "
                  "or 0/0/0)\nTry 'mkupfw --help'.\n"},
        ErrorCase{"bad_addr", "-o pkg.bin --section bld=abc,addr=0x100000000", 2,
                  "mkupfw: bad value in 'addr=0x100000000'\nTry 'mkupfw --help'.\n"},
        ErrorCase{"unknown_option", "-o pkg.bin --section bld=abc,crc=1", 2,
                  "mkupfw: unknown section option 'crc'\nTry 'mkupfw --help'.\n"},
        ErrorCase{"list_of_a_missing_file", "--list nofile", 1,
                  "mkupfw: cannot open nofile: No such file or directory\n"},
        ErrorCase{"list_of_a_short_file", "--list abc", 1,
                  "mkupfw: abc: 3 bytes, shorter than the 2048-byte header\n"},
        ErrorCase{"no_output", "--section bld=abc", 2,
                  "mkupfw: no package named (-o PACKAGE)\nTry 'mkupfw --help'.\n"},
        ErrorCase{"unexpected_argument", "-o pkg.bin abc", 2,
                  "mkupfw: unexpected argument 'abc'\nTry 'mkupfw --help'.\n"}),
    [](const auto &p) { return std::string(p.param.name); });

// The names in the test directory, sorted, without the captured console.
std::vector<std::string> names_in(const std::string &dir) {
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    // The console files appear with the first run, so counting them would make a listing taken
    // before a run differ from one taken after it.
    if (name != "out.txt" && name != "err.txt") {
      names.push_back(name);
    }
  }
  // A directory is iterated in no fixed order, so listings can be compared only once sorted.
  std::sort(names.begin(), names.end());
  return names;
}

// The output is the section file itself, a hard link to it or a symbolic link to it. The last two
// have different paths, so comparing names would not be enough; writing through them would destroy
// the input.
TEST_F(Mkupfw, OutputThatIsASectionFileIsRefused) {
  ASSERT_EQ(link((dir + "/abc").c_str(), (dir + "/abc-link").c_str()), 0);
  ASSERT_EQ(symlink("abc", (dir + "/abc-symlink").c_str()), 0);
  // Taken after the links are made, so that they belong to the state that must not change.
  const std::vector<std::string> names = names_in(dir);
  struct Case {
    std::string args, err;
  };
  // In the second case the first section is harmless and only the later one is the output, so
  // every section has to be compared.
  for (const Case &c : {Case{"-o abc --section bld=abc",
                             "mkupfw: refusing to write abc: it is the section file of entry 0\n"},
                        Case{"-o abc-link --section bld=a1000 --section fs_cv=abc",
                             "mkupfw: refusing to write abc-link: it is the section file of entry 2\n"},
                        Case{"-o abc-symlink --section 9=abc,name=x",
                             "mkupfw: refusing to write abc-symlink: it is the section file of entry 9\n"}}) {
    SCOPED_TRACE(c.args);
    const Outcome run = mkupfw(c.args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(read_all(dir + "/abc"), "abc");
    EXPECT_EQ(read_all(dir + "/a1000"), std::string(1000, 'a'));
    EXPECT_EQ(names_in(dir), names); // nothing created, nothing replaced
    // Reading abc through its own name cannot show whether the link was replaced by a regular
    // file, so the link is checked itself.
    EXPECT_TRUE(std::filesystem::is_symlink(dir + "/abc-symlink"));
  }
}

TEST_F(Mkupfw, FailedWriteLeavesTheOutputAsItWas) {
  // With this section the package takes 2048 + 100000 + 3 + 1000 = 103051 bytes, while 10 blocks
  // allow 5120 or 10240, depending on the shell.
  write_all(dir + "/big", std::string(100000, 'b'));
  const std::vector<std::string> names = names_in(dir);
  // 10 blocks hold the header, never the whole package.
  Outcome run = mkupfw("-o pkg.bin --section bld=big" + update_sections, 10);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "mkupfw: cannot write pkg.bin: File too large\n");
  EXPECT_EQ(names_in(dir), names); // no package, no unfinished file

  // The second run starts with a package in place: the failure must neither shorten nor remove it.
  write_all(dir + "/pkg.bin", "old package");
  run = mkupfw("-o pkg.bin --section bld=big" + update_sections, 10);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "mkupfw: cannot write pkg.bin: File too large\n");
  EXPECT_EQ(read_all(dir + "/pkg.bin"), "old package");
  // The one additional name is pkg.bin, written above, so no unfinished file stayed beside it.
  EXPECT_EQ(names.size() + 1, names_in(dir).size());
}

// The refusal must come before the output is touched, since the old package is still wanted.
TEST_F(Mkupfw, RefusedLayoutLeavesAnExistingOutput) {
  write_all(dir + "/pkg.bin", "old package");
  const Outcome run = mkupfw("-o pkg.bin --section bld=abc --section 0=zeros");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "mkupfw: entry 0: given twice\n");
  EXPECT_EQ(read_all(dir + "/pkg.bin"), "old package");
}

TEST_F(Mkupfw, PackageReplacesAnExistingOutputWhole) {
  // The old file is longer than the new package of 3054 bytes, so writing over it in place without
  // truncation would leave a tail that the size check finds.
  write_all(dir + "/pkg.bin", std::string(5000, 'o'));
  // Already includes pkg.bin, so the listing must be the same after the run.
  std::vector<std::string> names = names_in(dir);
  const Outcome run = mkupfw("-o pkg.bin --section bld=abc" + update_sections);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "pkg.bin: 3 sections, 3054 bytes, sealed; rules: update -u, both variants\n");
  EXPECT_EQ(run.err, "mkupfw: note: without --device, partition sizes and slots were not checked\n");
  const std::string file = read_all(dir + "/pkg.bin");
  ASSERT_EQ(file.size(), 2048u + 3 + 3 + 1000);
  EXPECT_EQ(file.substr(2048, 3), "abc");
  EXPECT_EQ(names_in(dir), names); // the new file was renamed into place
}

// A section of the index and size, its fields set one by one: GCC 12 at -O3
// warns falsely (-Wmaybe-uninitialized) on the aggregate form's name string.
mkupfw::SectionLayout layout(int index, uint64_t size) {
  // The fields not set here keep the type's own defaults, and a test changes just what it is
  // about.
  mkupfw::SectionLayout section;
  section.index = index;
  section.size = size;
  return section;
}

TEST(MkupfwLayout, OffsetsMustStayWithin32Bits) {
  // The first section ends 10 bytes below 2^32, so the second starts at 0xFFFFFFF6. Sizes this
  // large are only numbers here: lay_out reads no files.
  const mkupfw::SectionLayout first = layout(0, (uint64_t{1} << 32) - 2048 - 10);
  mkupfw::SectionLayout second = layout(1, 9);
  package::PackageHeader header;
  std::string error;
  // The section ends at 2^32 - 1, its last byte at 2^32 - 2: offset + size
  // still fits in 32 bits.
  EXPECT_TRUE(mkupfw::lay_out({first, second}, &header, &error)) << error;
  // Byte 76 is the offset word of entry 1. lay_out accepts this value, although the program itself
  // reports offsets from 2^31 on as faults.
  EXPECT_EQ(le32(std::string(reinterpret_cast<const char *>(header.bytes), 2048), 76), 0xFFFFFFF6u);
  // One byte more makes the end exactly 2^32, the first value that is refused.
  second.size = 10;
  EXPECT_FALSE(mkupfw::lay_out({first, second}, &header, &error));
  EXPECT_EQ(error, "entry 1: the section would end at byte 4294967296, past the 32-bit offsets");
}

TEST(MkupfwLayout, NamesUpTo15Characters) {
  package::PackageHeader header;
  std::string error;
  // Index 8 makes the name field start at 76 * 8 + 24 = 632.
  mkupfw::SectionLayout section = layout(8, 1);
  section.info.name = "abcdefghijklmno";
  ASSERT_TRUE(mkupfw::lay_out({section}, &header, &error)) << error;
  // Fifteen characters and the closing zero fill the 16 bytes exactly, so one more character would
  // leave no room for the zero.
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(header.bytes) + 76 * 8 + 24, 16),
            std::string("abcdefghijklmno") + '\0');
  section.info.name += "p";
  EXPECT_FALSE(mkupfw::lay_out({section}, &header, &error));
}

TEST(MkupfwLayout, ParsesWords) {
  uint32_t value = 0;
  EXPECT_TRUE(mkupfw::parse_version("31.7.0.81", &value));
  EXPECT_EQ(value, 0x1F070051u);
  EXPECT_TRUE(mkupfw::parse_date("2021/12/31", &value));
  EXPECT_EQ(value, 0x07E50C1Fu);
  EXPECT_TRUE(mkupfw::parse_word("0x80008000", &value));
  EXPECT_EQ(value, 0x80008000u);
  EXPECT_TRUE(mkupfw::parse_word("0", &value));
  EXPECT_EQ(value, 0u);
  EXPECT_TRUE(mkupfw::parse_word("4294967295", &value));
  EXPECT_EQ(value, 0xFFFFFFFFu);
  // The whole text must be a number that fits in 32 bits. A leading zero is refused, so 010 is
  // read neither as 8 nor as 10.
  for (const char *bad : {"", "-1", "4294967296", "0x", "12a", "0x1g", "09", "010"}) {
    EXPECT_FALSE(mkupfw::parse_word(bad, &value)) << bad;
  }
  // Exactly four parts are needed, none empty and none above 255, with nothing after the last, not
  // even a space.
  for (const char *bad : {"1.2.3", "1.2.3.4.5", "1..3.4", "1.2.3.256", "a.b.c.d", "1.2.3.4 "}) {
    EXPECT_FALSE(mkupfw::parse_version(bad, &value)) << bad;
  }
  // The limits are those of the packed word: 65536 does not fit in the 16 bits of the year, nor
  // 256 in the 8 of the month.
  for (const char *bad : {"2021/12", "65536/1/1", "2021/256/1", "2021/1/1/1"}) {
    EXPECT_FALSE(mkupfw::parse_date(bad, &value)) << bad;
  }
}

TEST(MkupfwLayout, EntryNamesAndIndexes) {
  EXPECT_EQ(mkupfw::entry_index("bld"), 0);
  EXPECT_EQ(mkupfw::entry_index("fs_cv"), 2);
  EXPECT_EQ(mkupfw::entry_index("ai"), 6);
  EXPECT_EQ(mkupfw::entry_index("18"), 18);
  EXPECT_EQ(mkupfw::entry_index("0"), 0);
  // Names match whole and by case, so fs does not stand for fs_cv, nor CMD for cmd. The indexes
  // end at 18, the last of the 19 entries.
  for (const char *bad : {"19", "-1", "fs", "CMD", "", "1x"}) {
    EXPECT_EQ(mkupfw::entry_index(bad), -1) << bad;
  }
}

} // namespace
