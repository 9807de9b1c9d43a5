// The package seal as the device reads it: the header's verdict, the whole
// file's digest, and the check of -u and -a with its refusals.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/result.h"
#include "package/package.h"
#include "platform/descriptor.h"
#include "platform/input_file.h"
#include "tests/support/bytes.h"
#include "tests/support/forwarding_platform.h"
#include "tests/support/package_builder.h"
#include "tests/support/sim_fixture.h"

namespace {

using package::SealState;
using testing_support::PackageBuilder;
using testing_support::seal_package;

// Every test but the one for a missing file puts its package at this path on the simulated device.
constexpr const char *package_path = "/dev/shm/updateFW.bin";

// Turns a state into a word, so that a failed comparison prints the verdict instead of a bare enum
// value. The last return is reached only by a value outside the enum.
std::string state_name(SealState state) {
  switch (state) {
  case SealState::unsealed:
    return "unsealed";
  case SealState::unreadable:
    return "unreadable";
  case SealState::ok:
    return "ok";
  case SealState::differs:
    return "differs";
  case SealState::damaged:
    return "damaged";
  case SealState::unknown_format:
    return "unknown_format";
  }
  return "?";
}

// 2048 header bytes, 6 of kernel and 7 of rootfs: 2061 bytes, with the first section's content at
// byte 2048.
std::string small_package() { return PackageBuilder().section(1, "kernel").section(2, "rootfs!").build(); }

// Offers two ways in: verdict_of asks for the bare state of an open file, while check runs the
// whole step by path, with its return value, message and console output.
class SealTest : public testing_support::SimTest {
protected:
  // The seal of the file's bytes as the device reads it.
  std::string verdict_of(const std::string &bytes) {
    sim.set_file(package_path, bytes);
    const platform::Descriptor file(platform::open_input_file(package_path));
    return state_name(package::pkg_seal_check_file(file.get()).state);
  }
  int check(const std::string &bytes, bool required) {
    sim.set_file(package_path, bytes);
    // The filler lets a test see whether the check wrote to the buffer at all.
    std::memset(message, 'x', sizeof message);
    return package::pkg_check_seal(package_path, message, required);
  }
  char message[256];
};

TEST_F(SealTest, PreparedSealHasTheDocumentedLayout) {
  package::PackageHeader header;
  // The filler shows that preparing a seal also clears old bytes in the area from 1444 to the end
  // of the header.
  std::memset(header.bytes, 0xA5, sizeof header.bytes);
  package::pkg_seal_prepare(header, 0x0102030405060708);
  std::string expected(604, '\0');
  // The explicit length of 20 is needed because the literal contains zero bytes. It holds the
  // 8-byte magic, the format number 1 in 4 bytes and the second argument in 8 bytes, both low byte
  // first. The digest's place at 1464 stays zero.
  expected.replace(0, 20, std::string("UPFWSEAL\x01\0\0\0\x08\x07\x06\x05\x04\x03\x02\x01", 20));
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(header.bytes) + 1444, 604), expected);
  EXPECT_EQ(header.bytes[1443], 0xA5); // the entries stay
}

// What the first eight reserved bytes make of a package: erased, cleared
// and blank areas are unsealed, a magic up to 8 bits off is damaged.
TEST_F(SealTest, HeaderVerdictByTheMagicsDistance) {
  const std::string unsealed = small_package();
  // Starts from a valid seal and overwrites just the magic and the lowest byte of the format
  // number at 1444 + 8 = 1452. The format defaults to 1, so a row that passes only a magic tests
  // the magic alone.
  const auto with_magic = [&](const std::string &magic, char format = 1) {
    std::string bytes = seal_package(unsealed);
    bytes.replace(1444, 8, magic);
    bytes[1452] = format;
    return bytes;
  };
  // The distance counts bits, not bytes: 0x0F flips four and 0x1F five, so the last two strings
  // are 4 + 4 = 8 and 5 + 4 = 9 bits off, on either side of the limit.
  std::string one_off = "UPFWSEAL", eight_off = "UPFWSEAL", nine_off = "UPFWSEAL";
  one_off[7] ^= 0x01;
  eight_off[0] ^= 0x0F;
  eight_off[3] ^= 0x0F;
  nine_off[0] ^= 0x1F;
  nine_off[3] ^= 0x0F;
  // Rows are matched to the packages below by position, so both lists need the same order and
  // length. Zeros, 0xFF bytes and blanks lie 26, 38 and 34 bits from the magic, well past the
  // limit of 8.
  const std::vector<std::pair<std::string, std::string>> table = {
      {"zeros", state_name(SealState::unsealed)},
      {"erased", state_name(SealState::unsealed)},
      {"blanks", state_name(SealState::unsealed)},
      {"one bit off", state_name(SealState::damaged)},
      {"eight bits off", state_name(SealState::damaged)},
      {"nine bits off", state_name(SealState::unsealed)},
      {"format 2", state_name(SealState::unknown_format)},
      {"format 0", state_name(SealState::unknown_format)},
      {"sealed", state_name(SealState::ok)},
  };
  const std::vector<std::string> packages = {
      unsealed,
      with_magic(std::string(8, '\xFF')),
      with_magic(std::string(8, ' ')),
      with_magic(one_off),
      with_magic(eight_off),
      with_magic(nine_off),
      with_magic("UPFWSEAL", 2),
      with_magic("UPFWSEAL", 0),
      seal_package(unsealed),
  };
  for (size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(table[i].first);
    EXPECT_EQ(verdict_of(packages[i]), table[i].second);
  }
}

// The digest across the 256 KiB blocks of the seal pass: a package of many
// blocks and a bit, sealed, then changed in its last block or cut short.
TEST_F(SealTest, DigestCoversEveryBlockAndTheLength) {
  // The file has 2048 + 6 + 3145728 bytes, which is twelve full blocks and 2054 bytes in a
  // thirteenth. A digest that dropped the partial block would miss the change to the last byte.
  const std::string big = seal_package(
      PackageBuilder().section(1, "kernel").section(2, testing_support::pattern(3 << 20, 5)).build());
  EXPECT_EQ(verdict_of(big), "ok");
  std::string changed = big;
  changed[big.size() - 1] ^= 0x10;
  EXPECT_EQ(verdict_of(changed), "differs");
  // One byte less leaves the header whole, so the verdict is a differing seal and not an
  // unreadable file.
  EXPECT_EQ(verdict_of(big.substr(0, big.size() - 1)), "differs");
  // Starts again from the sealed bytes, so the stored digest's last byte is the sole change.
  changed = big;
  changed[1464 + 31] ^= 0x01; // the digest itself
  EXPECT_EQ(verdict_of(changed), "differs");
}

// A file of 2047 bytes cannot hold a header, so the seal check passes it on with 0; verification
// is what refuses its size.
TEST_F(SealTest, MissingShortAndUnsealedFilesGoOnSilently) {
  const std::vector<std::pair<const char *, std::string>> files = {
      {"short", seal_package(small_package()).substr(0, 2047)},
      {"unsealed", small_package()},
      {"sealed", seal_package(small_package())},
  };
  for (const auto &[name, bytes] : files) {
    SCOPED_TRACE(name);
    EXPECT_EQ(check(bytes, false), 0);
    EXPECT_EQ(message[0], 'x'); // the buffer is untouched
  }
  // Even where a seal is required, a missing file is not refused here.
  EXPECT_EQ(package::pkg_check_seal("/dev/shm/none.bin", message, true), 0);
  EXPECT_EQ(check(seal_package(small_package()), true), 0);
  EXPECT_EQ(sim.console_text(), "");
}

// The same unsealed package passes when no seal is required. The refusal text goes to the caller's
// buffer and to stderr, and stdout stays empty.
TEST_F(SealTest, BuildThatRequiresASealRefusesAnUnsealedPackage) {
  EXPECT_EQ(check(small_package(), true), common::update_seal_failed);
  EXPECT_STREQ(message, "Package is not sealed, update exit.\n");
  EXPECT_EQ(sim.stderr_text(), "Package is not sealed, update exit.\n");
  EXPECT_EQ(sim.stdout_text(), "");
}

TEST_F(SealTest, RefusalsNameWhatIsWrong) {
  const std::string sealed = seal_package(small_package());
  std::string differs = sealed, damaged = sealed, unknown = sealed;
  // The first byte after the header is section content: the magic and format stay intact and the
  // digest no longer fits.
  differs[2048] ^= 0x01;
  damaged[1444] ^= 0x01;
  // Byte 1455 is the highest of the format's four bytes, so the number becomes 0x01000001, or
  // 16777217. This shows that all four bytes are read.
  unknown[1455] = 0x01; // format 0x01000001
  const std::vector<std::pair<std::string, std::string>> table = {
      {differs, "Package seal does not match the package, update exit.\n"},
      {damaged, "Package seal is damaged, update exit.\n"},
      {unknown, "Package seal format 16777217 is unknown, update exit.\n"},
  };
  for (const auto &[bytes, text] : table) {
    SCOPED_TRACE(text);
    // Each row compares the whole of stderr, so the previous row's text has to go first.
    sim.clear_console();
    EXPECT_EQ(check(bytes, false), -19);
    EXPECT_EQ(std::string(message), text);
    EXPECT_EQ(sim.stderr_text(), text);
    EXPECT_EQ(sim.stdout_text(), "");
  }
}

// A read that fails in the seal pass leaves the verdict to the checks that
// follow: no word, no refusal.
class FailingPread : public testing_support::ForwardingPlatform {
public:
  FailingPread(platform::Platform &inner, int64_t from) : ForwardingPlatform(inner), from_(from) {}
  ssize_t pread(int fd, void *buffer, size_t count, int64_t offset) override {
    // The start of the read decides: one that begins below the limit is passed on whole, even if
    // it reaches past it.
    if (offset >= from_) {
      errno = EIO;
      return -1;
    }
    return inner_.pread(fd, buffer, count, offset);
  }

private:
  int64_t from_;
};

TEST_F(SealTest, UnreadableFileGoesOnSilently) {
  const std::string sealed = seal_package(
      PackageBuilder().section(1, "kernel").section(2, testing_support::pattern(2 << 20, 6)).build());
  // Limit 0 fails every positioned read; 1 MiB lets the early ones through and fails partway into
  // a file of more than 2 MiB. Both must give 0 even with a seal required.
  for (const int64_t from : {int64_t{0}, int64_t{1} << 20}) {
    SCOPED_TRACE(from);
    sim.set_file(package_path, sealed);
    FailingPread failing(sim, from);
    // Declared after the failing platform it refers to, so it is destroyed first.
    platform::ScopedPlatform scoped(failing);
    EXPECT_EQ(package::pkg_check_seal(package_path, message, true), 0);
  }
  EXPECT_EQ(sim.console_text(), "");
}

} // namespace
