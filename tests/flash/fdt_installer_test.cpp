/*
 * Tests how flash::write_fdt_to_ptb copies a device tree from the package file into the FDT area
 * of the PTB, bytes 6208 to 40959, and stores the table with a matching checksum. The tests work
 * on the fixture's simulated machine, which holds a package and a PTB device, and on ptb_before,
 * the contents to compare with. Successful writes are judged by the stored bytes, refused or
 * failed ones by the return value -1, the exact messages and a PTB that was not written. A missing
 * PTB device is the exception: it ends the process.
 */
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/records.h"
#include "flash/flash.h"
#include "tests/flash/writer_world.h"
#include "tests/support/forwarding_platform.h"
#include "tests/support/ptb_builder.h"
#include "tests/support/sim_fixture.h"

namespace {

using writer_testing::hex8;
using writer_testing::le32;
using writer_testing::make_request;
using writer_testing::package_length;
using writer_testing::package_path;
using writer_testing::WriterTest;

// The device-tree request keeps an empty device path and partition name.
common::WriteRequest tree_request(uint32_t offset, uint32_t size) {
  return make_request("", "", offset, size);
}

std::string stored(const writer_testing::WriterWorld &world, size_t offset, size_t length) {
  const std::vector<uint8_t> bytes = world.ptb.bytes(offset, length);
  return {bytes.begin(), bytes.end()};
}
// Takes the same range as stored(), but from the copy made before the write, so comparing the two
// shows whether a range was kept. The range must lie inside that copy, since the iterators are not
// checked.
std::string before(const writer_testing::WriterWorld &world, size_t offset, size_t length) {
  return {world.ptb_before.begin() + static_cast<std::ptrdiff_t>(offset),
          world.ptb_before.begin() + static_cast<std::ptrdiff_t>(offset + length)};
}

// The checksum is taken from the table as it is now stored, so call this after the write. It
// proves only that the printed value equals the stored one; expect_valid_checksum tests the value
// itself.
std::string stored_stdout(const writer_testing::WriterWorld &world) {
  return "fdt is in the PTB block \nThe header crc32 is 0x" + hex8(le32(world.table(), 4)) + " \n";
}

// The stored checksum covers bytes 8..40959, the whole FDT area included.
void expect_valid_checksum(const writer_testing::WriterWorld &world) {
  // Bytes 4 to 7 hold the checksum, so the covered range starts behind them: 8 + 40952 = 40960,
  // the first byte not covered.
  const std::vector<uint8_t> table = world.table();
  EXPECT_EQ(le32(table, 4), testing_support::reference_crc32(table.data() + 8, 40952));
}

TEST_F(WriterTest, ShorterTreeReplacesTheStartOfTheAreaAndKeepsTheOldTail) {
  EXPECT_EQ(flash::write_fdt_to_ptb(package_path, tree_request(5000, 100)), 0);

  EXPECT_EQ(w().sim.stdout_text(), stored_stdout(w()));
  EXPECT_EQ(w().sim.stderr_text(), "");
  EXPECT_EQ(stored(w(), 6208, 100), w().section(5000, 100));
  // The tree ends at 6208 + 100 = 6308; everything from there to the end of the 131072 bytes must
  // be old data.
  EXPECT_EQ(stored(w(), 6308, 131072 - 6308), before(w(), 6308, 131072 - 6308));
  // The comparison starts at 8 because the checksum before it changes with the new tree.
  EXPECT_EQ(stored(w(), 8, 6200), before(w(), 8, 6200));
  expect_valid_checksum(w());
}

TEST_F(WriterTest, EmptyTreeStoresThePtbAgainUnchanged) {
  EXPECT_EQ(flash::write_fdt_to_ptb(package_path, tree_request(5000, 0)), 0);

  EXPECT_EQ(w().sim.stdout_text(), stored_stdout(w()));
  EXPECT_EQ(w().sim.stderr_text(), "");
  // With no tree bytes copied, the covered range is the same and so is its checksum, which makes
  // the whole device equal to the old copy.
  EXPECT_EQ(w().ptb.contents(), w().ptb_before);
  EXPECT_FALSE(w().ptb_untouched()); // stored again
}

TEST_F(WriterTest, TreeOfExactly34752BytesFillsTheAreaToTheLastCheckedByte) {
  EXPECT_EQ(flash::write_fdt_to_ptb(package_path, tree_request(2048, 34752)), 0);

  EXPECT_EQ(w().sim.stderr_text(), "");
  EXPECT_EQ(stored(w(), 6208, 34752), w().section(2048, 34752));
  EXPECT_EQ(stored(w(), 40960, 131072 - 40960), before(w(), 40960, 131072 - 40960));
  expect_valid_checksum(w());
  // Byte 40959 lies under the checksum: another last byte, another checksum.
  const uint32_t crc = le32(w().table(), 4);
  // The last tree byte, 2048 + 34751 in the package, lands at 6208 + 34751 = 40959 in the PTB. A
  // CRC-32 always changes when a single byte does, so an equal checksum would mean that this byte
  // is not covered.
  std::string package = w().package;
  package[2048 + 34751] = static_cast<char>(package[2048 + 34751] ^ 0x55);
  w().sim.set_file(package_path, package);
  EXPECT_EQ(flash::write_fdt_to_ptb(package_path, tree_request(2048, 34752)), 0);
  EXPECT_NE(le32(w().table(), 4), crc);
  expect_valid_checksum(w());
}

// Longer than the FDT area: refused before the PTB is even read.
TEST_F(WriterTest, TreeLongerThanTheAreaIsRefused) {
  // One byte more than the area holds, the smallest size that must be refused.
  EXPECT_EQ(flash::write_fdt_to_ptb(package_path, tree_request(2048, 34753)), -1);

  EXPECT_EQ(w().sim.stderr_text(),
            "Device tree 34753 bytes does not fit into the FDT area (34752 bytes), PTB not written\n");
  EXPECT_EQ(w().sim.stdout_text(), "");
  // An empty operation log says more than an untouched PTB: the device was not even read.
  EXPECT_TRUE(w().ptb.log().empty());
  EXPECT_TRUE(w().ptb_untouched());
}

struct ShortReadCase {
  const char *name;
  uint32_t offset;
  uint32_t size;
};

class TreeReadFails : public WriterTest, public ::testing::WithParamInterface<ShortReadCase> {};

// A tree that cannot be read whole fails the call and the PTB keeps its old tree.
TEST_P(TreeReadFails, WithoutStoringThePtb) {
  EXPECT_EQ(flash::write_fdt_to_ptb(package_path, tree_request(GetParam().offset, GetParam().size)), -1);

  // This line is printed once the PTB has been read, so the failure comes after that read and
  // before the store.
  EXPECT_EQ(w().sim.stdout_text(), "fdt is in the PTB block \n");
  // No error is injected in these cases; the file just ends too early, and that is reported with
  // the text of EIO.
  EXPECT_EQ(w().sim.stderr_text(), "File I/O error on fdt input file: Input/output error\n");
  EXPECT_TRUE(w().ptb_untouched());
}

// The second offset plus its size, 0xFFFFFF64, still fits in 32 bits, so the row tests a position
// far behind the end and not a wrapped sum. In the last row 50 of the 100 bytes exist.
INSTANTIATE_TEST_SUITE_P(Installer, TreeReadFails,
                         ::testing::Values(ShortReadCase{"OffsetAtTheEnd", package_length, 100},
                                           ShortReadCase{"OffsetPastTheEnd", 0xFFFFFF00u, 100},
                                           ShortReadCase{"TreeCutShort", package_length - 50, 100}),
                         [](const auto &p) { return std::string(p.param.name); });

TEST_F(WriterTest, UnopenablePackageLeavesThePtb) {
  w().sim.fail_open(package_path, EACCES);
  EXPECT_EQ(flash::write_fdt_to_ptb(package_path, tree_request(2048, 100)), -1);

  EXPECT_EQ(w().sim.stdout_text(), "fdt is in the PTB block \n");
  EXPECT_EQ(w().sim.stderr_text(), "open input file: Permission denied\nimg open faild!\n");
  EXPECT_TRUE(w().ptb_untouched());
}

// Reads of plain files fail with ENXIO; the device reads go through.
class FailingFileReads : public testing_support::ForwardingPlatform {
public:
  using ForwardingPlatform::ForwardingPlatform;
  // Only this call is replaced. The PTB is read with pread, which still reaches the simulated
  // machine, so the call gets as far as reading the tree.
  ssize_t read(int, void *, size_t) override {
    errno = ENXIO;
    return -1;
  }
};

TEST_F(WriterTest, FailedTreeReadReportsItsErrorNumber) {
  FailingFileReads failing(w().sim);
  // Declared after the platform it refers to, so it is destroyed first.
  platform::ScopedPlatform guard(failing);
  EXPECT_EQ(flash::write_fdt_to_ptb(package_path, tree_request(2048, 100)), -1);

  // The text belongs to ENXIO, which shows that errno from the failed read is reported rather than
  // the fixed error of a short read.
  EXPECT_EQ(w().sim.stderr_text(), "File I/O error on fdt input file: No such device or address\n");
  EXPECT_TRUE(w().ptb_untouched());
}

TEST_F(WriterTest, MissingPackageLeavesThePtb) {
  EXPECT_EQ(flash::write_fdt_to_ptb("/dev/shm/none.bin", tree_request(2048, 100)), -1);

  EXPECT_EQ(w().sim.stderr_text(), "open input file: No such file or directory\nimg open faild!\n");
  EXPECT_TRUE(w().ptb_untouched());
}

TEST_F(WriterTest, UnreadablePtbIsReported) {
  // The very first read of the device fails, so the line about the PTB block is not printed.
  w().ptb.fail_nth(sim::OpKind::read, 1);
  EXPECT_EQ(flash::write_fdt_to_ptb(package_path, tree_request(2048, 100)), -1);

  EXPECT_EQ(w().sim.stdout_text(), "");
  EXPECT_EQ(w().sim.stderr_text(), "pread PTB: Input/output error\nflprog_get_part_table faild!\n");
  EXPECT_TRUE(w().ptb_untouched());
}

TEST_F(WriterTest, RefusedStoreIsReported) {
  // A zero device magic does not stop the table from being read, only from being stored: the usual
  // line appears first and the refusal follows.
  rebuild(writer_testing::with_ptb(testing_support::PtbBuilder().dev_magic(0).build()));
  EXPECT_EQ(flash::write_fdt_to_ptb(package_path, tree_request(2048, 100)), -1);

  EXPECT_EQ(w().sim.stdout_text(), "fdt is in the PTB block \n");
  EXPECT_EQ(w().sim.stderr_text(),
            "Invalid dev magic: 0x00000000(0x8732dfe6)\nflprog_set_part_table faild!\n");
  EXPECT_TRUE(w().ptb_untouched());
}

TEST_F(WriterTest, MissingPtbDeviceEndsTheProcess) {
  w().sim.remove_mtd("/dev/mtd2");
  // Unlike a failed read, which returns -1, a PTB device that cannot be opened ends the process
  // with status 1.
  EXPECT_PROCESS_EXIT((void)flash::write_fdt_to_ptb(package_path, tree_request(2048, 100)), 1);
  EXPECT_EQ(w().sim.stderr_text(), "open PTB: No such file or directory\n");
}

} // namespace
