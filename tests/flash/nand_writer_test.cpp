/*
 * Runs the NAND writer against a simulated chip and checks what ends up on flash, in the partition
 * table and on the console. A WriterWorld supplies the package, the partition and the table; a
 * test sets up its fault or geometry, calls the writer and compares the results. The expectations
 * fix the order of work: size, geometry and fit checks, then the erase command, page programming,
 * read-back, and the table update last. A failure at one stage must leave the later ones undone,
 * which is why recorded commands, programmed pages and table bytes are examined together.
 */
#include <cerrno>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/crc64.h"
#include "common/records.h"
#include "flash/flash.h"
#include "flash/package_crc.h"
#include "tests/flash/writer_world.h"
#include "tests/support/forwarding_platform.h"
#include "tests/support/ptb_builder.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing_support::padded;
using writer_testing::hex8;
using writer_testing::ker2_device;
using writer_testing::le32;
using writer_testing::make_request;
using writer_testing::package_path;
using writer_testing::WorldSetup;
using writer_testing::WriterTest;
using writer_testing::zlib_crc;

const std::string erase_ker2 = "/usr/sbin/flash_eraseall /dev/mtd7 ";

// Record 7 (ker2) lies at 64 + 28 * 7 = 260: crc32, ver_num, ver_date,
// img_len, mem_addr, flag, magic. The header checksum at 4 must be the
// CRC-32 of bytes 8..40959 as stored, or the boot loader rejects the table.
void expect_ker2_record(const std::vector<uint8_t> &table, uint32_t img_len, uint32_t crc) {
  // A wrong size must stop here, because the fixed offsets below would read outside the vector.
  // ASSERT leaves this helper only; the calling test runs on.
  ASSERT_EQ(table.size(), 40960u);
  EXPECT_EQ(le32(table, 4), testing_support::reference_crc32(table.data() + 8, 40960 - 8));
  // The checksum covers the whole package, not the section: callers pass zlib_crc of the package,
  // or 0xFFFFFFFF where it could not be computed. Apart from length and checksum, the words of the
  // record are expected to be the same whatever was written.
  EXPECT_EQ(le32(table, 260), crc);
  EXPECT_EQ(le32(table, 264), 0x1F070051u);
  EXPECT_EQ(le32(table, 268), 0x07E6030Eu);
  EXPECT_EQ(le32(table, 272), img_len);
  EXPECT_EQ(le32(table, 276), 0x80008000u);
  EXPECT_EQ(le32(table, 280), 0x00000005u);
  EXPECT_EQ(le32(table, 284), 0x8732DFE6u);
}

// Every byte of the table but the header checksum and record 7 is as before.
void expect_only_ker2_changed(const std::vector<uint8_t> &before, const std::vector<uint8_t> &after) {
  ASSERT_EQ(before.size(), after.size());
  for (size_t i = 0; i < before.size(); ++i) {
    if ((i >= 4 && i < 8) || (i >= 260 && i < 288)) {
      continue;
    }
    ASSERT_EQ(before[i], after[i]) << "table byte " << i;
  }
}

TEST_F(WriterTest, PartialLastPageIsPaddedWith0xFFAndTheExactLengthRecorded) {
  // Three full pages and 100 bytes make 6244, or 0x1864. Four pages are programmed, 8192 bytes,
  // with 0xFF in the last 1948, but the table must hold 6244 and not the padded length.
  const uint32_t size = 3 * 2048 + 100;
  EXPECT_EQ(flash::nand_flash_write_file(package_path, make_request(ker2_device, "ker2", 2048, size)), 0);

  EXPECT_EQ(w().sim.stdout_text(), "image_length = 0x00001864\nimage_crc = 0x" + hex8(zlib_crc(w().package)) +
                                       "\nfdt is in the PTB block \nThe header crc32 is 0x" +
                                       hex8(w().expected_header_crc()) + " \n");
  EXPECT_EQ(w().sim.stderr_text(), "");
  EXPECT_THAT(w().sim.commands(), ElementsAre(erase_ker2));
  EXPECT_THAT(w().part.programmed_pages(), ElementsAre(0u, 1u, 2u, 3u));
  EXPECT_EQ(w().part_bytes(0, 6244), w().section(2048, size));
  EXPECT_EQ(w().part_bytes(6244, 8192 - 6244), std::string(8192 - 6244, '\xFF'));
  EXPECT_EQ(w().part_bytes(8192, 262144 - 8192), std::string(262144 - 8192, '\xFF')); // erased
  expect_ker2_record(w().table(), 0x1864, zlib_crc(w().package));
  expect_only_ker2_changed(std::vector<uint8_t>(w().ptb_before.begin(), w().ptb_before.begin() + 40960),
                           w().table());
  EXPECT_EQ(w().sim.syncs(), 1);
}

// With no pages to program, the erase and the table update still take place, and the record
// carries the checksum of the whole package beside its length of 0.
TEST_F(WriterTest, EmptySectionErasesThePartitionAndRecordsLengthZero) {
  EXPECT_EQ(flash::nand_flash_write_file(package_path, make_request(ker2_device, "ker2", 2048, 0)), 0);

  EXPECT_EQ(w().sim.stdout_text(), w().success_stdout(0));
  EXPECT_EQ(w().sim.stderr_text(), "");
  EXPECT_THAT(w().sim.commands(), ElementsAre(erase_ker2));
  EXPECT_THAT(w().part.programmed_pages(), IsEmpty());
  EXPECT_EQ(w().part_bytes(0, 262144), std::string(262144, '\xFF'));
  expect_ker2_record(w().table(), 0, zlib_crc(w().package));
}

// No byte of an empty section is left unwritten: only the failed query is told.
TEST_F(WriterTest, EmptySectionStoppedByTheFitCountHasNoPartialWriteLine) {
  // The query for block 0 fails while good blocks are being counted, ahead of the erase. Even a
  // section of no bytes goes through that count, so the call fails with no command run.
  w().part.fail_bad_block_query(0, EIO);
  EXPECT_EQ(flash::nand_flash_write_file(package_path, make_request(ker2_device, "ker2", 2048, 0)), -1);

  EXPECT_EQ(w().sim.stderr_text(), "ioctl(MEMGETBADBLOCK): Input/output error\n");
  EXPECT_EQ(w().sim.stdout_text(), "");
  EXPECT_THAT(w().sim.commands(), IsEmpty());
  EXPECT_TRUE(w().part_untouched());
  EXPECT_TRUE(w().ptb_untouched());
}

struct BadBlockCase {
  const char *name;
  std::vector<uint32_t> bad;
  uint32_t size;
  const char *lines;
};

class BadBlocks : public WriterTest, public ::testing::WithParamInterface<BadBlockCase> {};

TEST_P(BadBlocks, AreSkippedWithOneLineEachAndTheDataContinuesBehindThem) {
  const BadBlockCase &c = GetParam();
  rebuild(writer_testing::with_bad_blocks(c.bad));
  EXPECT_EQ(flash::nand_flash_write_file(package_path, make_request(ker2_device, "ker2", 2048, c.size)), 0);

  EXPECT_EQ(w().sim.stderr_text(), c.lines);
  EXPECT_EQ(w().sim.stdout_text(), w().success_stdout(c.size));
  EXPECT_FALSE(w().page_in_bad_block());
  // Reading over the good blocks in order shows that nothing is lost or repeated at a gap. For
  // 40000 bytes the padded length is 20 pages, 40960 bytes.
  EXPECT_EQ(w().read_skipping_bad(padded(w().section(2048, c.size)).size()),
            padded(w().section(2048, c.size)));
  expect_ker2_record(w().table(), c.size, zlib_crc(w().package));
}

// Blocks are 16384 bytes, 0x4000, so block 3 is reported at c000 and block 5 at 14000. In TwoApart
// 100000 bytes need 49 pages, which reach into a seventh block, and the data lands in blocks 0, 1,
// 3, 4, 6, 7 and 8. Bad blocks behind the data get no line: 40000 bytes end in block 2, and 15
// full blocks end just before block 15.
INSTANTIATE_TEST_SUITE_P(
    Writer, BadBlocks,
    ::testing::Values(
        BadBlockCase{"OneInside", {1}, 40000, "Bad block at 4000, 1 block(s) from 4000 will be skipped\n"},
        BadBlockCase{"RunOfThree",
                     {1, 2, 3},
                     40000,
                     "Bad block at 4000, 1 block(s) from 4000 will be skipped\n"
                     "Bad block at 8000, 1 block(s) from 8000 will be skipped\n"
                     "Bad block at c000, 1 block(s) from c000 will be skipped\n"},
        BadBlockCase{"FirstBlock", {0}, 16384, "Bad block at 0, 1 block(s) from 0 will be skipped\n"},
        BadBlockCase{"TwoApart",
                     {2, 5},
                     100000,
                     "Bad block at 8000, 1 block(s) from 8000 will be skipped\n"
                     "Bad block at 14000, 1 block(s) from 14000 will be skipped\n"},
        BadBlockCase{"BehindTheSection", {10, 15}, 40000, ""},
        BadBlockCase{"AllButTheLastGoodBlockNeeded", {15}, 15 * 16384, ""}),
    [](const auto &p) { return std::string(p.param.name); });

// A driver that answers 2, not 1, for a bad block: any positive answer is bad.
class AnswersTwoForBad : public testing_support::ForwardingPlatform {
public:
  using ForwardingPlatform::ForwardingPlatform;
  int mtd_get_bad_block(int fd, int64_t offset) override {
    const int answer = inner_.mtd_get_bad_block(fd, offset);
    return answer > 0 ? 2 : answer;
  }
};

TEST_F(WriterTest, AnyPositiveBadBlockAnswerIsSkipped) {
  rebuild(writer_testing::with_bad_blocks({1, 2}));
  // Built after rebuild, because it forwards to the simulator of the world that is current at this
  // point. The guard then puts it in front of the writer's MTD calls.
  AnswersTwoForBad driver(w().sim);
  platform::ScopedPlatform guard(driver);
  EXPECT_EQ(flash::nand_flash_write_file(package_path, make_request(ker2_device, "ker2", 2048, 40000)), 0);

  EXPECT_EQ(w().sim.stderr_text(), "Bad block at 4000, 1 block(s) from 4000 will be skipped\n"
                                   "Bad block at 8000, 1 block(s) from 8000 will be skipped\n");
  EXPECT_EQ(w().sim.stdout_text(), w().success_stdout(40000));
  EXPECT_FALSE(w().page_in_bad_block());
  EXPECT_EQ(w().read_skipping_bad(padded(w().section(2048, 40000)).size()), padded(w().section(2048, 40000)));
}

// Covers the count that decides the fit, as opposed to the skipping during the write. A comparison
// with exactly 1 would see no bad block and let 229376 bytes through to the erase, although the 13
// good blocks hold 212992.
TEST_F(WriterTest, AnyPositiveBadBlockAnswerCountsAgainstTheFit) {
  rebuild(writer_testing::with_bad_blocks({3, 9, 12}));
  AnswersTwoForBad driver(w().sim);
  platform::ScopedPlatform guard(driver);
  EXPECT_EQ(flash::nand_flash_write_file(package_path, make_request(ker2_device, "ker2", 2048, 14 * 16384)),
            -1);

  EXPECT_EQ(w().sim.stderr_text(), "Image 229376 bytes, NAND page 2048 bytes, OOB area 64 bytes, device size "
                                   "262144 bytes\n"
                                   "Input file does not fit into device: No space left on device\n"
                                   "Data was only partially written due to error\n");
  EXPECT_THAT(w().sim.commands(), IsEmpty());
  EXPECT_TRUE(w().part_untouched());
}

struct FitCase {
  const char *name;
  std::vector<uint32_t> bad;
  uint32_t size;
  bool fits;
};

class Fit : public WriterTest, public ::testing::WithParamInterface<FitCase> {};

// The section's pages, a padded last page included, must fit into the good
// blocks; otherwise nothing is erased and the PTB stays as it was.
TEST_P(Fit, IsDecidedBeforeTheErase) {
  const FitCase &c = GetParam();
  rebuild(writer_testing::with_bad_blocks(c.bad));
  const int result =
      flash::nand_flash_write_file(package_path, make_request(ker2_device, "ker2", 2048, c.size));
  if (c.fits) {
    EXPECT_EQ(result, 0);
    EXPECT_EQ(w().read_skipping_bad(c.size), w().section(2048, c.size));
    return;
  }
  EXPECT_EQ(result, -1);
  EXPECT_EQ(w().sim.stderr_text(),
            "Image " + std::to_string(c.size) +
                " bytes, NAND page 2048 bytes, OOB area 64 bytes, device size 262144 bytes\n"
                "Input file does not fit into device: No space left on device\n"
                "Data was only partially written due to error\n");
  EXPECT_EQ(w().sim.stdout_text(), "");
  EXPECT_THAT(w().sim.commands(), IsEmpty());
  EXPECT_TRUE(w().part_untouched());
  EXPECT_TRUE(w().ptb_untouched());
}

// A block holds 8 pages. Two bad blocks leave 14 * 8 = 112 pages, just enough for 229376 bytes;
// one byte more needs a 113th page and is refused. BadLastBlock needs 121 pages where 120 are
// good, and LargerThanThePartition needs 129 of 128 with no bad block at all.
INSTANTIATE_TEST_SUITE_P(
    Writer, Fit,
    ::testing::Values(FitCase{"ThreeBadBlocksLeaveTooLittle", {3, 9, 12}, 14 * 16384, false},
                      FitCase{"TwoBadBlocksLeaveExactlyEnough", {3, 9}, 14 * 16384, true},
                      FitCase{"PaddedLastPageCounts", {3, 9}, 14 * 16384 + 1, false},
                      FitCase{"LargerThanThePartition", {}, 262145, false},
                      FitCase{"WholePartition", {}, 262144, true},
                      FitCase{"BadLastBlock", {15}, 15 * 16384 + 2047, false},
                      FitCase{
                          "EveryBlockBad", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, 1, false}),
    [](const auto &p) { return std::string(p.param.name); });

struct GeometryCase {
  const char *name;
  uint32_t erasesize;
  uint32_t writesize;
  uint32_t oobsize;
  bool accepted;
};

class Geometries : public WriterTest, public ::testing::WithParamInterface<GeometryCase> {};

TEST_P(Geometries, OnlyTheFourNormalNandPairsAreWritten) {
  const GeometryCase &c = GetParam();
  rebuild(writer_testing::with_geometry({16 * c.erasesize, c.erasesize, c.writesize, c.oobsize, 0}));
  // Two full pages and 3 bytes, so that an accepted geometry gets three pages whatever its page
  // size: 1027 bytes for pages of 512, 4099 for 2048.
  const uint32_t size = 2 * c.writesize + 3;
  const int result =
      flash::nand_flash_write_file(package_path, make_request(ker2_device, "ker2", 2048, size));
  if (!c.accepted) {
    EXPECT_EQ(result, -1);
    EXPECT_EQ(w().sim.stderr_text(), "Unknown flash (not normal NAND)\n");
    EXPECT_THAT(w().sim.commands(), IsEmpty());
    EXPECT_TRUE(w().part_untouched());
    EXPECT_TRUE(w().ptb_untouched());
    return;
  }
  EXPECT_EQ(result, 0);
  EXPECT_EQ(w().sim.stderr_text(), "");
  EXPECT_EQ(w().part_bytes(0, 3 * c.writesize), padded(w().section(2048, size), c.writesize));
}

// Page and spare size have to match as a pair: 2048 goes with 64 or 128 but not with 32, and 512
// with 16 but not with 64. Pages of 4096 bytes are turned down with both spare sizes tried.
INSTANTIATE_TEST_SUITE_P(Writer, Geometries,
                         ::testing::Values(GeometryCase{"Page512Oob16", 16384, 512, 16, true},
                                           GeometryCase{"Page256Oob8", 4096, 256, 8, true},
                                           GeometryCase{"Page2048Oob64", 16384, 2048, 64, true},
                                           GeometryCase{"Page2048Oob128", 16384, 2048, 128, true},
                                           GeometryCase{"Page4096Oob128", 65536, 4096, 128, false},
                                           GeometryCase{"Page4096Oob224", 65536, 4096, 224, false},
                                           GeometryCase{"Page2048Oob32", 16384, 2048, 32, false},
                                           GeometryCase{"Page512Oob64", 16384, 512, 64, false}),
                         [](const auto &p) { return std::string(p.param.name); });

TEST_F(WriterTest, TwoSectionsInOneProcessEachStartAtTheirPartitionsStart) {
  // The second section gets a chip of its own. Its package offset, 32048, is where the 30000 bytes
  // read from 2048 for ker2 end.
  w().sim.add_mtd("/dev/mtd8", writer_testing::small_chip());
  ASSERT_EQ(flash::nand_flash_write_file(package_path, make_request(ker2_device, "ker2", 2048, 30000)), 0);
  // Taken after the first write, which may have to compute the checksum; the count must not move
  // during the second. Clearing the console leaves the second write's output alone for the
  // comparison.
  const uint64_t passes = flash::package_crc_passes();
  w().sim.clear_console();
  ASSERT_EQ(flash::nand_flash_write_file(package_path, make_request("/dev/mtd8", "fs2", 32048, 700)), 0);

  const std::vector<uint8_t> page = w().sim.mtd("/dev/mtd8").bytes(0, 2048);
  EXPECT_EQ(std::string(page.begin(), page.end()), padded(w().section(32048, 700)));
  // The same whole-package checksum for both, computed once.
  EXPECT_EQ(w().sim.stdout_text(), w().success_stdout(700));
  EXPECT_EQ(flash::package_crc_passes(), passes);
  const std::vector<uint8_t> table = w().table();
  // Record 8 starts at 64 + 28 * 8 = 288, directly behind that of ker2, and its length word is at
  // 300. Record 7 is checked again below, since the second store must keep what the first one put
  // there.
  EXPECT_EQ(le32(table, 64 + 28 * 8 + 12), 700u);                 // fs2 img_len
  EXPECT_EQ(le32(table, 64 + 28 * 8 + 0), zlib_crc(w().package)); // fs2 crc32
  expect_ker2_record(table, 30000, zlib_crc(w().package));
}

TEST_F(WriterTest, ASecondShorterSectionLeavesNothingOfTheFirst) {
  ASSERT_EQ(flash::nand_flash_write_file(package_path, make_request(ker2_device, "ker2", 2048, 30000)), 0);
  ASSERT_EQ(flash::nand_flash_write_file(package_path, make_request(ker2_device, "ker2", 100000, 1000)), 0);

  EXPECT_EQ(w().part_bytes(0, 2048), padded(w().section(100000, 1000)));
  // The first write filled 15 pages and the second fills one, so pages 1 to 14 show that the erase
  // covers more than the part about to be written.
  EXPECT_EQ(w().part_bytes(2048, 262144 - 2048), std::string(262144 - 2048, '\xFF'));
  expect_ker2_record(w().table(), 1000, zlib_crc(w().package));
}

// With this name the table is stored without a record being filled. The section still goes to the
// device in the request, here the ker2 partition: the name chooses the record, not the
// destination.
TEST_F(WriterTest, PtbNameStoresTheTableAgainWithNoEntryChanged) {
  EXPECT_EQ(flash::nand_flash_write_file(package_path, make_request(ker2_device, "ptb", 2048, 5000)), 0);

  EXPECT_EQ(w().sim.stdout_text(), w().success_stdout(5000));
  EXPECT_EQ(w().part_bytes(0, 5000), w().section(2048, 5000));
  const std::vector<uint8_t> after = w().ptb.contents();
  EXPECT_EQ(after, w().ptb_before); // a valid table stored again comes out identical
  // Equal contents could also mean that nothing was stored; a write in the chip's log shows that
  // the store ran.
  EXPECT_TRUE(std::any_of(w().ptb.log().begin(), w().ptb.log().end(),
                          [](const sim::Op &op) { return op.kind == sim::OpKind::write; }));
}

class InvalidNames : public WriterTest, public ::testing::WithParamInterface<const char *> {};

// The name is judged once the section is on flash, so the call returns -1 with the partition
// already rewritten and the table as before. Matching is exact: upper case or a trailing blank is
// enough to fail.
TEST_P(InvalidNames, WriteTheFlashButNotThePtb) {
  EXPECT_EQ(flash::nand_flash_write_file(package_path, make_request(ker2_device, GetParam(), 2048, 5000)),
            -1);

  EXPECT_EQ(w().sim.stdout_text(),
            "image_length = 0x00001388\nimage_crc = 0x" + hex8(zlib_crc(w().package)) + "\n");
  EXPECT_EQ(w().sim.stderr_text(), "Not valid image, exit without update ptb!\n");
  EXPECT_EQ(w().part_bytes(0, 5000), w().section(2048, 5000));
  EXPECT_TRUE(w().ptb_untouched());
}

INSTANTIATE_TEST_SUITE_P(Writer, InvalidNames, ::testing::Values("all", "ker3", "", "KER2", "ker2 "),
                         [](const auto &p) {
                           // GoogleTest accepts only letters, digits and underscores in parameter
                           // names, so the empty string and the name with a blank need words of
                           // their own.
                           const std::string name = p.param;
                           return name == ""        ? std::string("Empty")
                                  : name == "ker2 " ? std::string("TrailingBlank")
                                                    : name;
                         });

// Every partition name among the first 17 finds its own record.
TEST(WriterNames, EachKnownNameFillsItsRecord) {
  const char *const names[] = {"bst", "bld", "atf", "pba", "ker1", "sec", "ker2", "fs2",
                               "ai",  "dsp", "fs1", "cfg", "oem",  "rsd", "cfg2", "raw"};
  // Runs parallel to names. Index 2 is left out because ptb, tested on its own above, changes no
  // record.
  const int indexes[] = {0, 1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  for (size_t i = 0; i < std::size(names); ++i) {
    SCOPED_TRACE(names[i]);
    // The boot loader lays every record out with its magic.
    writer_testing::WriterWorld world(
        writer_testing::with_ptb(testing_support::PtbBuilder().entry(indexes[i], 0, 0, 0).build()));
    ASSERT_EQ(flash::nand_flash_write_file(package_path, make_request(ker2_device, names[i], 2048, 3000)), 0);
    const std::vector<uint8_t> table = world.table();
    const size_t record = 64 + 28 * static_cast<size_t>(indexes[i]);
    EXPECT_EQ(le32(table, record + 12), 3000u);
    EXPECT_EQ(le32(table, record + 16), 0x80008000u);
    EXPECT_THAT(world.sim.violations(), IsEmpty());
  }
}

struct OpenCase {
  const char *name;
  const char *path;
  const char *message;
};

class DeviceOpen : public WriterTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(DeviceOpen, FailureTouchesNothing) {
  EXPECT_EQ(flash::nand_flash_write_file(package_path, make_request(GetParam().path, "ker2", 2048, 5000)),
            -1);
  EXPECT_EQ(w().sim.stderr_text(), GetParam().message);
  EXPECT_EQ(w().sim.stdout_text(), "");
  EXPECT_THAT(w().sim.commands(), IsEmpty());
  EXPECT_TRUE(w().part_untouched());
  EXPECT_TRUE(w().ptb_untouched());
}

// A bare "/dev/" is what flash::get_mtd_info leaves in the row of a partition that /proc/mtd does
// not list. Such a request must fail at the open, before anything is erased.
INSTANTIATE_TEST_SUITE_P(
    Writer, DeviceOpen,
    ::testing::Values(OpenCase{"PartitionMissingFromProcMtd", "/dev/", "open flash: Is a directory\n"},
                      OpenCase{"NoSuchDevice", "/dev/mtd99", "open flash: No such file or directory\n"}),
    [](const auto &p) { return std::string(p.param.name); });

TEST_F(WriterTest, RecordWithoutMagicMakesTheStoreRefuseTheTable) {
  // The fifth argument sets the magic of record 7 to 0. The table is refused after the flash has
  // been written, so the output has the PTB line but no header checksum line, and the partition
  // holds the new image while the table keeps its old bytes.
  rebuild(writer_testing::with_ptb(testing_support::PtbBuilder().entry(7, 0, 0, 0, 0).build()));
  EXPECT_EQ(flash::nand_flash_write_file(package_path, make_request(ker2_device, "ker2", 2048, 5000)), -1);

  EXPECT_EQ(w().sim.stdout_text(), "image_length = 0x00001388\nimage_crc = 0x" + hex8(zlib_crc(w().package)) +
                                       "\nfdt is in the PTB block \n");
  EXPECT_EQ(w().sim.stderr_text(), "Invalid partition table magic(7): 0x00000000(0x8732dfe6)\n"
                                   "flprog_set_part_table faild!\n");
  EXPECT_EQ(w().part_bytes(0, 5000), w().section(2048, 5000));
  EXPECT_TRUE(w().ptb_untouched());
}

TEST_F(WriterTest, FailedEraseCommandStopsBeforeAnyPage) {
  w().sim.fail_eraseall(ker2_device);
  EXPECT_EQ(flash::nand_flash_write_file(package_path, make_request(ker2_device, "ker2", 2048, 5000)), -1);

  EXPECT_EQ(w().sim.stderr_text(), "Fail on erase mtd device!\n");
  EXPECT_EQ(w().sim.stdout_text(), "");
  EXPECT_THAT(w().sim.commands(), ElementsAre(erase_ker2));
  EXPECT_THAT(w().part.programmed_pages(), IsEmpty());
  EXPECT_TRUE(w().ptb_untouched());
}

struct ReadBackCase {
  const char *name;
  void (*fault)(sim::NandSim &);
  const char *message;
};

class ReadBack : public WriterTest, public ::testing::WithParamInterface<ReadBackCase> {};

// Neither the erase command's status nor pwrite's proves what a page holds:
// the read-back does, before the PTB records anything.
TEST_P(ReadBack, CatchesWhatTheWriteDidNotReport) {
  GetParam().fault(w().part);
  EXPECT_EQ(flash::nand_flash_write_file(package_path, make_request(ker2_device, "ker2", 2048, 40000)), -1);

  EXPECT_EQ(w().sim.stderr_text(), GetParam().message);
  // The length and checksum lines are printed after the read-back has passed, so a failure there
  // leaves standard output empty.
  EXPECT_EQ(w().sim.stdout_text(), "");
  EXPECT_THAT(w().sim.commands(), ElementsAre(erase_ker2));
  EXPECT_TRUE(w().ptb_untouched());
}

// The reported offsets follow from the fault: block 1 starts at 0x4000, and page 5 at 5 * 2048 =
// 10240, or 0x2800. An uncorrectable ECC error is named as such and not as a difference, and error
// statistics that cannot be read fail the read-back too.
INSTANTIATE_TEST_SUITE_P(
    Writer, ReadBack,
    ::testing::Values(ReadBackCase{"EraseLeftABlockAsItWas", [](sim::NandSim &n) { n.stick_erase(1); },
                                   "Read back of /dev/mtd7 differs from the image at 0x00004000\n"},
                      ReadBackCase{"SilentProgramFailure", [](sim::NandSim &n) { n.corrupt_write(5); },
                                   "Read back of /dev/mtd7 differs from the image at 0x00002800\n"},
                      // The page comes back garbled; the failure count names the cause.
                      ReadBackCase{"UncorrectableEcc", [](sim::NandSim &n) { n.ecc_error(2); },
                                   "Read back of /dev/mtd7: uncorrectable ECC error\n"},
                      ReadBackCase{"FailedRead", [](sim::NandSim &n) { n.fail_read(3 * 2048); },
                                   "pread: Input/output error\nRead back of /dev/mtd7 failed\n"},
                      ReadBackCase{
                          "EccStatsUnavailable",
                          [](sim::NandSim &n) { n.fail_nth(sim::OpKind::ecc_stats, 1, ENOTTY); },
                          "ECCGETSTATS: Inappropriate ioctl for device\nRead back of /dev/mtd7 failed\n"}),
    [](const auto &p) { return std::string(p.param.name); });

// --- A verified source ---------------------------------------------------------

// A 200000-byte section: four hash pieces (three of 65536 bytes), 98 pages
// over 13 blocks of 16 KiB.
struct VerifiedCase {
  const char *name;
  bool from_memory;
  size_t changed_at; // a section byte another process changed in the file; 0: none
  int result;
  const char *err;
  size_t on_flash; // the section bytes on flash afterwards, then erased flash
};

class VerifiedSource : public WriterTest, public ::testing::WithParamInterface<VerifiedCase> {};

TEST_P(VerifiedSource, OnlyVerifiedPiecesAreProgrammed) {
  const VerifiedCase &c = GetParam();
  // Taken before the file is altered, so the hash describes the original bytes. For the memory
  // case source.bytes points into this string, which has to outlive the call.
  const std::string verified_bytes = w().section(2048, 200000);
  common::SectionHash verified;
  verified.add(verified_bytes.data(), verified_bytes.size());
  if (c.changed_at != 0) {
    std::string changed = w().package;
    changed[2048 + c.changed_at] ^= 0x40;
    w().sim.set_file(package_path, changed);
  }
  if (c.from_memory) {
    w().sim.remove_file(package_path); // never read
  }
  flash::SectionSource source;
  // With a null pointer the writer reads the section from the package file, which is what lets the
  // changed-file cases reach it.
  source.bytes = c.from_memory ? reinterpret_cast<const uint8_t *>(verified_bytes.data()) : nullptr;
  source.verified = &verified;
  // This value has to turn up on the console and in the table, which shows that the caller's
  // checksum is used as given.
  source.package_crc = 0x12345678;
  EXPECT_EQ(
      flash::nand_flash_write_verified(package_path, make_request(ker2_device, "ker2", 2048, 200000), source),
      c.result);
  EXPECT_EQ(w().sim.stderr_text(), c.err);
  std::string expected = verified_bytes.substr(0, c.on_flash);
  // Padding and erased flash are both 0xFF: a complete section of 200000 bytes is filled up to 98
  // pages, 200704 bytes, and the rest of the 262144 is blank.
  expected.resize(c.on_flash == 200000 ? 200704 : c.on_flash, '\xFF');
  expected.resize(16 * 16384, '\xFF');
  EXPECT_TRUE(w().part_bytes(0, expected.size()) == expected);
  if (c.result == 0) {
    EXPECT_THAT(w().sim.stdout_text(),
                ::testing::StartsWith("image_length = 0x00030d40\nimage_crc = 0x12345678\n"));
    EXPECT_EQ(le32(w().table(), 64 + 28 * 7), 0x12345678u);
  } else {
    EXPECT_TRUE(w().ptb_untouched());
  }
}

// Pieces are checked before they are programmed, so the data on flash ends at a piece boundary.
// Byte 150000 lies in the third piece, 131072 to 196607, and the two pieces ahead of it stay on
// flash; byte 5 spoils the first piece, so nothing is programmed.
INSTANTIATE_TEST_SUITE_P(
    Writer, VerifiedSource,
    ::testing::Values(
        VerifiedCase{"FromTheFile", false, 0, 0, "", 200000},
        VerifiedCase{"FromMemoryWithoutThePackage", true, 0, 0, "", 200000},
        VerifiedCase{"ThirdPieceChanged", false, 150000, -1,
                     "Package bytes for /dev/mtd7 differ from the verified package, not written\n"
                     "Data was only partially written due to error\n",
                     131072},
        VerifiedCase{"FirstPieceChanged", false, 5, -1,
                     "Package bytes for /dev/mtd7 differ from the verified package, not written\n"
                     "Data was only partially written due to error\n",
                     0}),
    [](const auto &p) { return std::string(p.param.name); });

TEST_F(WriterTest, StuckBlockBehindTheSectionIsNoFailure) {
  // 40000 bytes take blocks 0 to 2, so whatever block 5 still holds is outside the range that is
  // read back.
  w().part.stick_erase(5);
  EXPECT_EQ(flash::nand_flash_write_file(package_path, make_request(ker2_device, "ker2", 2048, 40000)), 0);
  EXPECT_EQ(w().sim.stderr_text(), "");
}

class Oversized : public WriterTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(Oversized, SectionsOf2GiBOrMoreAreRefusedBeforeTheErase) {
  EXPECT_EQ(flash::nand_flash_write_file(package_path, make_request(ker2_device, "ker2", 2048, GetParam())),
            -1);
  EXPECT_EQ(w().sim.stderr_text(),
            "Image " + std::to_string(GetParam()) + " bytes is too large (2 GiB or more), not written\n");
  EXPECT_THAT(w().sim.commands(), IsEmpty());
  EXPECT_TRUE(w().part_untouched());
  EXPECT_TRUE(w().ptb_untouched());
}

// The first value is exactly 2 GiB, the smallest size refused. None of the three fits a signed
// 32-bit integer, so the message has to print them as unsigned: 4294967295 for the last, not -1.
INSTANTIATE_TEST_SUITE_P(Writer, Oversized, ::testing::Values(0x80000000u, 0x80000001u, 0xFFFFFFFFu));

// A device that reports 2 GiB: the simulated chip stays small, MEMGETINFO lies.
class HugeDevice : public testing_support::ForwardingPlatform {
public:
  using ForwardingPlatform::ForwardingPlatform;
  int mtd_get_info(int fd, platform::MtdInfo *info) override {
    const int result = inner_.mtd_get_info(fd, info);
    // Overwrites the size alone. Page, spare and block sizes stay valid and 5000 bytes would fit,
    // so the refusal comes from the device size.
    info->size = 0x80000000u;
    return result;
  }
};

TEST_F(WriterTest, PartitionsOf2GiBOrMoreAreRefusedBeforeTheErase) {
  HugeDevice huge(w().sim);
  platform::ScopedPlatform guard(huge);
  EXPECT_EQ(flash::nand_flash_write_file(package_path, make_request(ker2_device, "ker2", 2048, 5000)), -1);
  EXPECT_EQ(w().sim.stderr_text(),
            "Device size 2147483648 bytes is too large (2 GiB or more), not written\n");
  EXPECT_THAT(w().sim.commands(), IsEmpty());
  EXPECT_TRUE(w().part_untouched());
}

// The package opens for the section but not for the checksum.
class PackageOpensOnce : public testing_support::ForwardingPlatform {
public:
  using ForwardingPlatform::ForwardingPlatform;
  int open(const char *path, unsigned flags, unsigned mode) override {
    // && stops at the first false operand, so opening other paths, such as the MTD devices, does
    // not advance the count.
    if (std::string(path) == package_path && ++opens_ == 2) {
      errno = ENOENT;
      return -1;
    }
    return inner_.open(path, flags, mode);
  }

private:
  int opens_ = 0;
};

TEST_F(WriterTest, ChecksumThatCannotBeHadIsRecordedAsAllOnes) {
  PackageOpensOnce once(w().sim);
  platform::ScopedPlatform guard(once);
  // The write still counts as a success: without a checksum, 0xFFFFFFFF goes to both the console
  // and the record, and standard error tells why.
  EXPECT_EQ(flash::nand_flash_write_file(package_path, make_request(ker2_device, "ker2", 2048, 5000)), 0);

  EXPECT_EQ(w().sim.stderr_text(), "unable to open '/dev/shm/updateFW.bin'!\n");
  EXPECT_EQ(w().sim.stdout_text(), "image_length = 0x00001388\nimage_crc = 0xffffffff\n"
                                   "fdt is in the PTB block \nThe header crc32 is 0x" +
                                       hex8(w().expected_header_crc()) + " \n");
  expect_ker2_record(w().table(), 5000, 0xFFFFFFFFu);
}

TEST_F(WriterTest, UnpaddedSectionMustBeWholePages) {
  // The last argument, 0, turns padding off. One byte over a page is then refused before the
  // erase, while the 4096 bytes further down, two whole pages, go through.
  EXPECT_EQ(flash::nand_flash_write_file(package_path, make_request(ker2_device, "ker2", 2048, 2049, 0)), -1);
  EXPECT_EQ(w().sim.stderr_text(),
            "Input file is not page aligned\nData was only partially written due to error\n");
  EXPECT_THAT(w().sim.commands(), IsEmpty());
  EXPECT_TRUE(w().part_untouched());

  w().sim.clear_console();
  EXPECT_EQ(flash::nand_flash_write_file(package_path, make_request(ker2_device, "ker2", 2048, 4096, 0)), 0);
  EXPECT_EQ(w().part_bytes(0, 4096), w().section(2048, 4096));
}

TEST_F(WriterTest, MissingPackageTouchesNothing) {
  EXPECT_EQ(flash::nand_flash_write_file("/dev/shm/none.bin", make_request(ker2_device, "ker2", 2048, 5000)),
            -1);
  EXPECT_EQ(w().sim.stderr_text(), "open input file: No such file or directory\n");
  EXPECT_THAT(w().sim.commands(), IsEmpty());
  EXPECT_TRUE(w().part_untouched());
}

TEST_F(WriterTest, FailedGeometryRequestTouchesNothing) {
  // The page and block sizes come from this request; without them neither the fit nor the padding
  // can be worked out, so the call ends here.
  w().part.fail_nth(sim::OpKind::get_info, 1);
  EXPECT_EQ(flash::nand_flash_write_file(package_path, make_request(ker2_device, "ker2", 2048, 5000)), -1);
  EXPECT_EQ(w().sim.stderr_text(), "MEMGETINFO: Input/output error\n");
  EXPECT_TRUE(w().part_untouched());
}

struct EarlyEndCase {
  const char *name;
  uint32_t offset;
  uint32_t size;
  const char *message;
  uint32_t pages_written;
};

class PackageEndsEarly : public WriterTest, public ::testing::WithParamInterface<EarlyEndCase> {};

// The shortage comes to light when the package is read, which is after the erase. The partition is
// left with the pages that were complete, and the table must stay as it was.
TEST_P(PackageEndsEarly, StopsAfterThePagesItHad) {
  const EarlyEndCase &c = GetParam();
  EXPECT_EQ(flash::nand_flash_write_file(package_path, make_request(ker2_device, "ker2", c.offset, c.size)),
            -1);
  EXPECT_EQ(w().sim.stderr_text(), std::string(c.message) + "Data was only partially written due to error\n");
  EXPECT_EQ(w().sim.stdout_text(), "");
  EXPECT_THAT(w().sim.commands(), ElementsAre(erase_ker2));
  EXPECT_EQ(w().part.programmed_pages().size(), c.pages_written);
  EXPECT_TRUE(w().ptb_untouched());
}

// PageCutShort has 3000 bytes left: one page of 2048, then 952 that do not make up a page and
// count as an I/O error. EndsOnAPageBoundary has 4096 left, two pages, and the third read returns
// 0. The offset 0xFFFFFFF0 would be negative as a signed 32-bit number, yet must act as a position
// far past the end.
INSTANTIATE_TEST_SUITE_P(
    Writer, PackageEndsEarly,
    ::testing::Values(EarlyEndCase{"OffsetAtTheEnd", writer_testing::package_length, 5000,
                                   "read file return 0 size!\n", 0},
                      EarlyEndCase{"OffsetFarPastTheEnd", 0xFFFFFFF0u, 5000, "read file return 0 size!\n", 0},
                      EarlyEndCase{"PageCutShort", writer_testing::package_length - 3000, 6000,
                                   "File I/O error on input file: Input/output error\n", 1},
                      EarlyEndCase{"EndsOnAPageBoundary", writer_testing::package_length - 4096, 6000,
                                   "read file return 0 size!\n", 2}),
    [](const auto &p) { return std::string(p.param.name); });

// Random bad-block maps with fixed seeds: no page lands in a bad block, the
// partition read back skipping bad blocks is the section padded with 0xFF,
// and a section that does not fit is refused before the erase.
TEST(WriterBadBlockMaps, RandomMapsWithFixedSeeds) {
  int written = 0;
  int refused = 0;
  for (uint32_t seed = 1; seed <= 60; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    // The C++ standard fixes the output of std::mt19937 for a given seed. Plain remainders are
    // used below and not library distributions, whose results may differ between implementations,
    // so a failing seed can be replayed elsewhere.
    std::mt19937 random(seed);
    WorldSetup setup;
    for (uint32_t block = 0; block < 16; ++block) {
      if (random() % 4 == 0) {
        setup.bad_blocks.push_back(block);
      }
    }
    const uint32_t size = static_cast<uint32_t>(random() % 262145);
    const uint64_t good = 16 - setup.bad_blocks.size();
    // The test's own statement of the fit rule: pages rounded up, against 8 per good block. With
    // 11 good blocks there is room for 88 pages, so 180224 bytes fit and 180225 do not. A size of
    // 0 fits whatever the map.
    const bool fits = (uint64_t{size} + 2047) / 2048 <= good * 8;
    writer_testing::WriterWorld world(setup);
    const int result =
        flash::nand_flash_write_file(package_path, make_request(ker2_device, "ker2", 2048, size));
    EXPECT_FALSE(world.page_in_bad_block());
    if (fits) {
      ++written;
      EXPECT_EQ(result, 0);
      EXPECT_EQ(world.read_skipping_bad(padded(world.section(2048, size)).size()),
                padded(world.section(2048, size)));
      expect_ker2_record(world.table(), size, zlib_crc(world.package));
    } else {
      ++refused;
      EXPECT_EQ(result, -1);
      EXPECT_THAT(world.sim.commands(), IsEmpty());
      EXPECT_TRUE(world.part_untouched());
      EXPECT_TRUE(world.ptb_untouched());
    }
    EXPECT_THAT(world.sim.violations(), IsEmpty());
  }
  // Both outcomes must come up often enough; a change to the seeds or limits that left one branch
  // hardly exercised would fail here.
  EXPECT_GT(written, 10);
  EXPECT_GT(refused, 10);
}

} // namespace
