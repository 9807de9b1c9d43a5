/*
 * Checks what verifying, listing and reading a package's header return and print, on a simulated
 * device. A table of packages feeds two parameterized tests, one for check_img_md5 and one for
 * pkg_list, so both are held to the same bytes. The remaining tests cover failures around the
 * reads, partly through platforms that forward to the simulated one and break or record single
 * calls. Expected output is compared in full, which makes wording, order and the choice of stdout
 * or stderr part of what is tested.
 */
#include <cerrno>
#include <string>
#include <vector>

#include "package/package.h"
#include "tests/support/forwarding_platform.h"
#include "tests/support/package_builder.h"
#include "tests/support/sim_fixture.h"

namespace {

using testing_support::PackageBuilder;

// The expected size error in cases() spells this path out, so the two must change together.
constexpr const char *package_path = "/dev/shm/updateFW.bin";

// Three sections whose digests are known digest texts (digest_test): "abc" at entry
// 0, 1000 times 'a' at entry 2, 64 zero bytes at entry 5; 3115 bytes.
PackageBuilder valid_package() {
  // The sections start at 2048, 2051 and 3051, which the blocks below print as 0x800, 0x803 and
  // 0xBEB. Entries 2 and 5 leave fields unset to show how zeros are printed.
  return PackageBuilder()
      .section(0, "abc", 0x01020304)
      .date(0, 0x07E50311)
      .addr(0, 0x00200000)
      .flag(0, 1)
      .section(2, std::string(1000, 'a'), 0x1F070051)
      .section(5, std::string(64, '\0'));
}

// The date packs the year into the upper 16 bits, then month and day: 0x07E50311 prints as
// 2021/3/17, without leading zeros. The version prints one decimal number per byte, highest first,
// so 0x01020304 becomes 1.2.3.4.
const std::string bld_block = "bld: \n"
                              "offset  = 0x00000800\n"
                              "size    = 0x00000003\n"
                              "addr    = 0x00200000\n"
                              "flag    = 0x00000001\n"
                              "date    = 2021/3/17\n"
                              "md5     = 7999dc75e8da648c6727e137c5b77803\n"
                              "version = 1.2.3.4\n";
// Size 0x3E8 is the 1000 bytes of the section, and the version bytes 1F 07 00 51 print in decimal
// as 31.7.0.81.
const std::string fs_block = "fs_cv: \n"
                             "offset  = 0x00000803\n"
                             "size    = 0x000003E8\n"
                             "addr    = 0x00000000\n"
                             "flag    = 0x00000000\n"
                             "date    = 0/0/0\n"
                             "md5     = b867829e0b155dc0b0d832b183f8bbdc\n"
                             "version = 31.7.0.81\n";
// A section added without a version gets 0, printed as 0.0.0.0.
const std::string cmd_block = "cmd: \n"
                              "offset  = 0x00000BEB\n"
                              "size    = 0x00000040\n"
                              "addr    = 0x00000000\n"
                              "flag    = 0x00000000\n"
                              "date    = 0/0/0\n"
                              "md5     = da84f14779934fd49f8df18b0770aaab\n"
                              "version = 0.0.0.0\n";

// Changes the first occurrence in a copy of the text. The searched text must occur: otherwise find
// gives npos and replace throws std::out_of_range.
std::string replaced(std::string text, const std::string &from, const std::string &to) {
  return text.replace(text.find(from), from.size(), to);
}

// One package with the expected result, stdout and stderr of both operations: the check_ members
// belong to check_img_md5, the list_ members to pkg_list. The builder itself is stored, and each
// test builds the bytes it needs.
struct Case {
  const char *name;
  PackageBuilder package;
  int check_result;
  std::string check_out, check_err;
  int list_result;
  std::string list_out, list_err;
};

// The rows show where the two operations part. Verification prints an entry's block before judging
// its section and stops at the first failure, so a bad digest at entry 2 leaves the bld and fs_cv
// blocks but no cmd block. The listing goes by the header alone and still returns 0 for a wrong
// digest or a section past the end of the file.
std::vector<Case> cases() {
  // Files below 2048 bytes get this text from both operations, and the listing then prints no
  // heading either.
  const std::string bad_size = "Bad size: \"/dev/shm/updateFW.bin\" is no valid image\n";
  // An entry with an empty name is skipped by both operations, even when its section is present. A
  // named entry without a section is skipped by verification and listed with just its name and
  // version. Digests are compared as exact text, so upper case fails. Cutting the file to 3114
  // bytes takes the last byte of the cmd section, and its block is still printed before the read
  // comes up short.
  return {
      {"valid", valid_package(), 0, bld_block + fs_block + cmd_block, "", 0,
       "Image info: \n" + bld_block + fs_block + cmd_block, ""},
      {"all_absent_or_unnamed",
       PackageBuilder().section(6, "xyz").name(6, "").offset(1, 0x800).size(8, 4).version(9, 0x01010101), 0,
       "", "", 0, "Image info: \n", ""},
      {"named_but_absent",
       PackageBuilder().name(3, "bst").version(3, 0x02000001).size(3, 5).name(4, "tool").offset(4, 0x800), 0,
       "", "", 0, "Image info: \nbst: \nversion = 2.0.0.1\ntool: \nversion = 0.0.0.0\n", ""},
      {"present_with_empty_name", valid_package().name(2, ""), 0, bld_block + cmd_block, "", 0,
       "Image info: \n" + bld_block + cmd_block, ""},
      {"upper_case_digest", valid_package().md5(0, "79DD43AE9563F41B6D3578676121DE21"), -1,
       replaced(bld_block, "7999dc75e8da648c6727e137c5b77803", "79DD43AE9563F41B6D3578676121DE21"),
       "check_img_md5 bld failed\n", 0,
       "Image info: \n" +
           replaced(bld_block, "7999dc75e8da648c6727e137c5b77803", "79DD43AE9563F41B6D3578676121DE21") +
           fs_block + cmd_block,
       ""},
      {"unterminated_digest", valid_package().md5(2, "b867829e0b155dc0b0d832b183f8bbdc7"), -1,
       bld_block + replaced(fs_block, "bbdc\n", "bbdc7\n"), "check_img_md5 fs_cv failed\n", 0,
       "Image info: \n" + bld_block + replaced(fs_block, "bbdc\n", "bbdc7\n") + cmd_block, ""},
      {"section_past_end_of_file", valid_package().resize(3114), -1, bld_block + fs_block + cmd_block,
       "read output imager: Success\n", 0, "Image info: \n" + bld_block + fs_block + cmd_block, ""},
      {"mismatch_in_the_middle", valid_package().corrupt_digest(2), -1,
       bld_block + replaced(fs_block, "= b867", "= 0867"), "check_img_md5 fs_cv failed\n", 0,
       "Image info: \n" + bld_block + replaced(fs_block, "= b867", "= 0867") + cmd_block, ""},
      {"file_of_2047_bytes", PackageBuilder().resize(2047), -1, "", bad_size, -1, "", bad_size},
      {"file_of_2048_bytes", PackageBuilder(), 0, "", "", 0, "Image info: \n", ""},
      {"header_only_with_present_entry", PackageBuilder().name(7, "x").offset(7, 0x800).size(7, 1), -1,
       "x: \noffset  = 0x00000800\nsize    = 0x00000001\naddr    = 0x00000000\nflag    = 0x00000000\n"
       "date    = 0/0/0\nmd5     = \nversion = 0.0.0.0\n",
       "read output imager: Success\n", 0,
       "Image info: \nx: \noffset  = 0x00000800\nsize    = 0x00000001\naddr    = 0x00000000\n"
       "flag    = 0x00000000\ndate    = 0/0/0\nmd5     = \nversion = 0.0.0.0\n",
       ""},
      // Entry 18 ends 4 bytes before the end of the header: a full name and
      // a full digest field are printed no further than their fields.
      {"unterminated_fields_of_entry_18",
       PackageBuilder()
           .section(18, "abc", 0x05060708, "last")
           .name(18, "ABCDEFGHIJKLMNOP")
           .md5(18, "7999dc75e8da648c6727e137c5b77803Z")
           .bytes(1444, std::string(604, 'R')),
       -1,
       "ABCDEFGHIJKLMNOP: \noffset  = 0x00000800\nsize    = 0x00000003\naddr    = 0x00000000\n"
       "flag    = 0x00000000\ndate    = 0/0/0\nmd5     = 7999dc75e8da648c6727e137c5b77803Z\n"
       "version = 5.6.7.8\n",
       "check_img_md5 ABCDEFGHIJKLMNOP failed\n", 0,
       "Image info: \nABCDEFGHIJKLMNOP: \noffset  = 0x00000800\nsize    = 0x00000003\naddr    = 0x00000000\n"
       "flag    = 0x00000000\ndate    = 0/0/0\nmd5     = 7999dc75e8da648c6727e137c5b77803Z\n"
       "version = 5.6.7.8\n",
       ""},
  };
}

// Each table row runs twice, once per operation, each time on a fresh fixture.
class Verification : public testing_support::SimTest, public ::testing::WithParamInterface<Case> {};

TEST_P(Verification, CheckPrintsAndDecides) {
  sim.set_file(package_path, GetParam().package.build());
  // A section that ends early is a short read, which sets no error number. The expected text "read
  // output imager: Success" therefore holds only if errno is 0 beforehand.
  errno = 0;
  EXPECT_EQ(package::check_img_md5(package_path), GetParam().check_result);
  EXPECT_EQ(sim.stdout_text(), GetParam().check_out);
  EXPECT_EQ(sim.stderr_text(), GetParam().check_err);
}

TEST_P(Verification, ListPrintsTheHeader) {
  const std::string bytes = GetParam().package.build();
  sim.set_file(package_path, bytes);
  EXPECT_EQ(package::pkg_list(package_path), GetParam().list_result);
  EXPECT_EQ(sim.stdout_text(), GetParam().list_out);
  EXPECT_EQ(sim.stderr_text(), GetParam().list_err);
  EXPECT_EQ(sim.file(package_path).content, bytes); // only ever read
}

// The row's name becomes part of the test's name, so it must be unique and consist of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Package, Verification, ::testing::ValuesIn(cases()),
                         [](const auto &p) { return std::string(p.param.name); });

using PackageRead = testing_support::SimTest;

TEST_F(PackageRead, HeaderIsTheFirst2048BytesAsRead) {
  // Fills the 604 bytes after the last entry, so that the comparison also covers the part of the
  // header that holds no entries.
  const std::string bytes = valid_package().bytes(1444, std::string(604, '\x5A')).build();
  sim.set_file(package_path, bytes);
  package::PackageHeader header;
  ASSERT_EQ(package::pkg_read_header(package_path, &header), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(header.bytes), 2048), bytes.substr(0, 2048));
  EXPECT_EQ(sim.console_text(), "");
}

// All three functions must fail alike, with the same single line on the console. For the listing
// this also shows that its heading is not printed before the header has been read.
TEST_F(PackageRead, FailuresBeforeTheHeaderIsRead) {
  struct Failure {
    const char *path;
    std::string err;
  };
  sim.set_file("/dev/shm/short.bin", std::string(100, 'x'));
  // One row for each step that can fail: no path at all, a path that cannot be opened, and a file
  // of 100 bytes where at least 2048 are needed.
  for (const Failure &f :
       {Failure{nullptr, "Please input datafile\n"},
        Failure{"/dev/shm/missing.bin", "open output imager: No such file or directory\n"},
        Failure{"/dev/shm/short.bin", "Bad size: \"/dev/shm/short.bin\" is no valid image\n"}}) {
    SCOPED_TRACE(f.err);
    package::PackageHeader header;
    // The console collects output across calls, so it is emptied before each of the three.
    sim.clear_console();
    EXPECT_EQ(package::pkg_read_header(f.path, &header), -1);
    EXPECT_EQ(sim.console_text(), f.err);
    sim.clear_console();
    EXPECT_EQ(package::check_img_md5(f.path), -1);
    EXPECT_EQ(sim.console_text(), f.err);
    sim.clear_console();
    EXPECT_EQ(package::pkg_list(f.path), -1);
    EXPECT_EQ(sim.console_text(), f.err);
  }
}

TEST_F(PackageRead, OpenFailureShowsItsError) {
  sim.set_file(package_path, valid_package().build());
  // The file exists and is valid, so the error can come only from the injected failure. EACCES
  // also differs from the error of a missing file, which shows that the real reason is printed.
  sim.fail_open(package_path, EACCES);
  EXPECT_EQ(package::check_img_md5(package_path), -1);
  EXPECT_EQ(sim.stderr_text(), "open output imager: Permission denied\n");
  EXPECT_EQ(sim.stdout_text(), "");
}

// Fails the size query or the seek on the simulated device, or answers the
// size query with a size the file no longer has.
class FailingCall : public testing_support::ForwardingPlatform {
public:
  using ForwardingPlatform::ForwardingPlatform;
  int fstat(int fd, platform::FileStat *stat) override {
    if (fail_fstat) {
      errno = EIO;
      return -1;
    }
    // The real query runs first so that the other fields are filled in; only the size is then
    // replaced.
    const int result = inner_.fstat(fd, stat);
    if (claimed_size != 0) {
      stat->size = claimed_size;
    }
    return result;
  }
  int64_t lseek(int fd, int64_t offset, platform::Whence whence) override {
    if (fail_lseek) {
      errno = EINVAL;
      return -1;
    }
    return inner_.lseek(fd, offset, whence);
  }
  // Both switches start off, so a test breaks just the call it names and the other calls reach the
  // simulated device.
  bool fail_fstat = false, fail_lseek = false;
  // Zero means that the real size is reported, so this class cannot pretend that a file is empty.
  uint64_t claimed_size = 0;
};

// A file that shrank below 2048 bytes after its size was taken: the short
// header read has no error number of its own and is reported as EIO.
TEST_F(PackageRead, HeaderCutShortAfterTheSizeQueryIsAnInputOutputError) {
  sim.set_file(package_path, valid_package().build().substr(0, 100));
  FailingCall shrunk(sim);
  // The claimed 4096 bytes pass the size check, and the read then finds only 100 of the 2048
  // header bytes.
  shrunk.claimed_size = 4096;
  platform::ScopedPlatform over(shrunk);
  package::PackageHeader header;
  // Rules out an error number left over from earlier calls as the source of the expected text. A
  // short header read is reported as an input/output error, unlike a short section read, which
  // prints whatever errno holds.
  errno = 0;
  EXPECT_EQ(package::pkg_read_header(package_path, &header), -1);
  EXPECT_EQ(sim.console_text(), "read output imager: Input/output error\n");
}

// The size is asked for before anything is printed, so each function leaves the error line alone
// on the console.
TEST_F(PackageRead, SizeQueryFailureStopsAllThree) {
  sim.set_file(package_path, valid_package().build());
  FailingCall failing(sim);
  failing.fail_fstat = true;
  platform::ScopedPlatform over(failing);
  package::PackageHeader header;
  EXPECT_EQ(package::pkg_read_header(package_path, &header), -1);
  EXPECT_EQ(sim.console_text(), "fstat output imager: Input/output error\n");
  sim.clear_console();
  EXPECT_EQ(package::check_img_md5(package_path), -1);
  EXPECT_EQ(sim.console_text(), "fstat output imager: Input/output error\n");
  sim.clear_console();
  EXPECT_EQ(package::pkg_list(package_path), -1);
  EXPECT_EQ(sim.console_text(), "fstat output imager: Input/output error\n");
}

// Verification seeks to a section after printing its block, so the failure arrives with one block
// already on stdout.
TEST_F(PackageRead, SeekFailureStopsTheVerificationOnly) {
  sim.set_file(package_path, valid_package().build());
  FailingCall failing(sim);
  failing.fail_lseek = true;
  platform::ScopedPlatform over(failing);
  EXPECT_EQ(package::check_img_md5(package_path), -1);
  EXPECT_EQ(sim.stdout_text(), bld_block); // the first entry's lines come first
  EXPECT_EQ(sim.stderr_text(), "lseek output imager: Invalid argument\n");
  // The combined console text checks the order across both streams, which the two separate
  // comparisons cannot show.
  EXPECT_EQ(sim.console_text(), bld_block + "lseek output imager: Invalid argument\n");
  sim.clear_console();
  EXPECT_EQ(package::pkg_list(package_path), 0); // the listing never seeks
  EXPECT_EQ(sim.stdout_text(), "Image info: \n" + bld_block + fs_block + cmd_block);
  EXPECT_EQ(sim.stderr_text(), "");
}

// Records the size of every read on the platform.
class ReadRecorder : public testing_support::ForwardingPlatform {
public:
  using ForwardingPlatform::ForwardingPlatform;
  ssize_t read(int fd, void *buffer, size_t count) override {
    // Records the size asked for, not the number of bytes returned, and does so before the call,
    // so a failing read would be counted too.
    reads.push_back(count);
    return inner_.read(fd, buffer, count);
  }
  std::vector<size_t> reads;
};

// The sizes cover a section with a remainder and one that is an exact multiple of 1024.
TEST_F(PackageRead, SectionsAreStreamedIn1024ByteReads) {
  sim.set_file(
      package_path,
      PackageBuilder().section(1, std::string(2500, 'k')).section(3, std::string(2048, 'b')).build());
  ReadRecorder recorder(sim);
  platform::ScopedPlatform over(recorder);
  EXPECT_EQ(package::check_img_md5(package_path), 0);
  // The header comes in one read of 2048. Then 2500 splits into 1024 + 1024 + 452 and 2048 into
  // two full reads. The last read asks only for what is left, and no extra read follows to look
  // for the end, so a section's read never runs into the next one.
  EXPECT_EQ(recorder.reads, (std::vector<size_t>{2048, 1024, 1024, 452, 1024, 1024}));
}

} // namespace
