/*
 * Exercises the simulated NAND chip directly: programming, erasing, bad-block marks, spare bytes,
 * the operation log and injected faults. The tests act through the calls a driver would receive
 * and then look at the stored bytes with bytes() or contents(), which show the flash even where a
 * read hands back something else. Misuse such as programming twice is carried out and recorded in
 * violations(), and the fixture fails a test that leaves such a record on its chip. Tests that
 * expect a violation or need another geometry build their own chip. The last tests connect chips
 * to a PowerSupply that cuts them off.
 */
#include "platform/sim/nand_sim.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using sim::Geometry;
using sim::NandSim;
using sim::OpKind;

// 8 blocks of 4 pages of 512 bytes: small enough to read every byte.
Geometry small_chip(uint32_t min_write = 0) {
  Geometry g;
  g.size = 8 * 2048;
  g.erasesize = 2048;
  g.writesize = 512;
  g.oobsize = 16;
  // With 0 the chip chooses its smallest write itself; on these pages 512 bytes are accepted and
  // 100 or 600 refused.
  g.min_write = min_write;
  return g;
}

// 8 blocks of 64 pages of 2048 bytes, the device's own page size.
Geometry large_page_chip() {
  Geometry g;
  g.size = 8 * 131072;
  g.erasesize = 131072;
  g.writesize = 2048;
  g.oobsize = 64;
  return g;
}

std::vector<uint8_t> filled(size_t size, uint8_t value) { return std::vector<uint8_t>(size, value); }

// Takes the first part by value and appends to that copy, so calls can be nested and the caller's
// vector stays as it was.
std::vector<uint8_t> joined(std::vector<uint8_t> first, const std::vector<uint8_t> &second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// A running total, so the tests take it before and after a read and compare the difference.
uint32_t ecc_failures(NandSim &chip) {
  platform::MtdEccStats stats;
  EXPECT_EQ(chip.get_ecc_stats(&stats), 0);
  return stats.failed;
}

class NandSimTest : public ::testing::Test {
protected:
  // The text after << is evaluated only when the check fails, so front() is not called on an empty
  // list.
  void TearDown() override { EXPECT_TRUE(chip.violations().empty()) << chip.violations().front(); }

  ssize_t write(uint64_t offset, const std::vector<uint8_t> &data) {
    return chip.write(data.data(), data.size(), offset);
  }

  // Cuts the buffer to the count returned. A failed read and a read at the end of the device both
  // give an empty vector, so tests that need the result or errno call chip.read themselves.
  std::vector<uint8_t> read(uint64_t offset, size_t count) {
    std::vector<uint8_t> data(count, 0);
    const ssize_t n = chip.read(data.data(), count, offset);
    data.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return data;
  }

  NandSim chip{small_chip()};
};

TEST_F(NandSimTest, StartsErasedAndReportsItsGeometry) {
  EXPECT_EQ(chip.contents(), filled(8 * 2048, 0xFF));
  platform::MtdInfo info;
  ASSERT_EQ(chip.get_info(&info), 0);
  EXPECT_EQ(info.type, 4); // MTD_NANDFLASH
  EXPECT_EQ(info.size, 16384u);
  EXPECT_EQ(info.erasesize, 2048u);
  EXPECT_EQ(info.writesize, 512u);
  EXPECT_EQ(info.oobsize, 16u);
}

TEST_F(NandSimTest, ProgrammingAndsBitsAndEraseRestoresFF) {
  ASSERT_EQ(write(512, filled(512, 0xF0)), 512);
  EXPECT_EQ(chip.bytes(512, 512), filled(512, 0xF0));
  EXPECT_EQ(chip.bytes(0, 512), filled(512, 0xFF));
  ASSERT_EQ(chip.erase(0, 2048), 0);
  ASSERT_EQ(write(512, filled(512, 0x3C)), 512);
  EXPECT_EQ(read(512, 512), filled(512, 0x3C));
  // Page 1 is listed twice: the list keeps one entry for each program, in order, and an erase does
  // not remove the earlier one.
  EXPECT_EQ(chip.programmed_pages(), (std::vector<uint32_t>{1, 1}));
}

// Only erase blocks holding anything but 0xFF take memory: a large chip
// costs nothing until it is programmed, and an erase gives the block back.
TEST_F(NandSimTest, ErasedBlocksTakeNoMemory) {
  for (uint32_t block = 0; block < chip.block_count(); ++block) {
    EXPECT_EQ(chip.block_bytes(block), nullptr) << block;
  }
  chip.load(0, filled(2048, 0xFF));
  EXPECT_EQ(chip.block_bytes(0), nullptr);
  ASSERT_EQ(write(2048 + 512, filled(512, 0x5A)), 512);
  ASSERT_NE(chip.block_bytes(1), nullptr);
  EXPECT_EQ(chip.block_bytes(1)[512], 0x5A);
  EXPECT_EQ(chip.block_bytes(1)[0], 0xFF);
  EXPECT_EQ(chip.block_bytes(2), nullptr);
  std::vector<uint8_t> across = filled(2048, 0xFF); // from inside block 1 into erased block 2
  // The programmed page covers 2560 to 3071 and the read starts at 3048, so 3072 - 3048 = 24 bytes
  // of 0x5A come first. The rest is 0xFF, from block 1 up to 4096 and from block 2, which has no
  // memory behind it, after that.
  std::fill_n(across.begin(), 24, 0x5A);
  EXPECT_EQ(read(2048 + 1000, 2048), across);
  ASSERT_EQ(chip.erase(2048, 2048), 0);
  EXPECT_EQ(chip.block_bytes(1), nullptr);
  EXPECT_EQ(chip.contents(), filled(8 * 2048, 0xFF));
}

TEST(NandSimViolations, SecondProgramIsDoneAndRecorded) {
  // Not the fixture's chip: its TearDown would fail the test for the very violation expected here.
  NandSim chip{small_chip()};
  const auto first = filled(512, 0xF0);
  const auto second = filled(512, 0x3C);
  ASSERT_EQ(chip.write(first.data(), 512, 0), 512);
  ASSERT_EQ(chip.write(second.data(), 512, 0), 512);
  EXPECT_EQ(chip.bytes(0, 512), filled(512, 0x30)); // F0 & 3C, as nandsim does
  ASSERT_EQ(chip.violations().size(), 1u);
}

TEST(NandSimViolations, WriteIntoBadBlockIsDoneAndRecorded) {
  NandSim chip{small_chip()};
  chip.set_bad(2);
  const auto data = filled(512, 0x00);
  ASSERT_EQ(chip.write(data.data(), 512, 2 * 2048), 512);
  // The bytes land although the block is bad, and the call succeeds. A caller that forgot to ask
  // about the block is therefore caught by violations(), not by a failed write. An erase of a bad
  // block, by contrast, fails with EIO.
  EXPECT_EQ(chip.bytes(2 * 2048, 512), data);
  ASSERT_EQ(chip.violations().size(), 1u);
}

// 2048-byte pages take writes of 512-byte sub-pages; programming one
// sub-page twice is a violation, its neighbours in the page are not.
TEST(NandSimSubPages, LargePagesTake512ByteSubPagesByDefault) {
  NandSim chip{large_page_chip()};
  EXPECT_EQ(chip.geometry().min_write, 512u);
  const auto data = filled(2560, 0x11);
  EXPECT_EQ(chip.write(data.data(), 512, 2048), 512);
  EXPECT_EQ(chip.write(data.data(), 512, 2048 + 512), 512);
  EXPECT_EQ(chip.write(data.data(), 2560, 4096), 2560); // a page and a sub-page
  EXPECT_EQ(chip.bytes(2048, 1024), filled(1024, 0x11));
  EXPECT_EQ(chip.bytes(2048 + 1024, 1024), filled(1024, 0xFF));
  EXPECT_TRUE(chip.violations().empty());
  const struct {
    const char *name;
    uint64_t offset;
    size_t length;
  } refused[] = {{"100 bytes", 8192, 100}, {"a page at offset 100", 8192 + 100, 2048}};
  for (const auto &c : refused) {
    SCOPED_TRACE(c.name);
    errno = 0;
    EXPECT_EQ(chip.write(data.data(), c.length, c.offset), -1);
    EXPECT_EQ(errno, EINVAL);
  }
  EXPECT_EQ(chip.write(data.data(), 512, 2048 + 512), 512);
  ASSERT_EQ(chip.violations().size(), 1u);
  // The message names the page, 2560 / 2048 = 1, but the offset of the sub-page that was hit, not
  // that of the page's start.
  EXPECT_EQ(chip.violations()[0], "page 1 (offset 2560) programmed twice without an erase");
}

TEST(NandSimSubPages, ProgrammingAWholePageTwiceIsOneViolation) {
  NandSim chip{large_page_chip()};
  const auto data = filled(2048, 0xF0);
  ASSERT_EQ(chip.write(data.data(), 2048, 0), 2048);
  ASSERT_EQ(chip.write(data.data(), 2048, 0), 2048);
  // One entry for the page, although the second write hits all four of its 512-byte sub-pages.
  EXPECT_EQ(chip.violations().size(), 1u);
}

TEST_F(NandSimTest, SubPageWritesWhenMinWriteIsSmaller) {
  NandSim subpages{small_chip(128)};
  const auto data = filled(128, 0x11);
  EXPECT_EQ(subpages.write(data.data(), 128, 128), 128);
  EXPECT_EQ(subpages.write(data.data(), 128, 256), 128);
  // Checked here because TearDown looks only at the fixture's own chip.
  EXPECT_TRUE(subpages.violations().empty());
  errno = 0;
  EXPECT_EQ(subpages.write(data.data(), 100, 0), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(NandSimTest, RefusesUnalignedWritesWithEinval) {
  const struct {
    const char *name;
    uint64_t offset;
    size_t length;
  } cases[] = {{"short length", 0, 100}, {"odd offset", 100, 512}, {"page and a bit", 0, 600}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto data = filled(c.length, 0);
    errno = 0;
    EXPECT_EQ(chip.write(data.data(), c.length, c.offset), -1);
    EXPECT_EQ(errno, EINVAL);
  }
  // A refused write must leave no trace, neither in the bytes nor in the list of programmed pages.
  EXPECT_EQ(chip.contents(), filled(8 * 2048, 0xFF));
  EXPECT_TRUE(chip.programmed_pages().empty());
}

TEST_F(NandSimTest, WritesAtTheEndFailWithEnospcAndPastItAreTruncated) {
  errno = 0;
  EXPECT_EQ(write(16384, filled(512, 0)), -1);
  EXPECT_EQ(errno, ENOSPC);
  // Starts at 15872 with 512 bytes left before the end, so half of the 1024 bytes are programmed
  // and the count says so. Only a write that starts at the end gets ENOSPC.
  EXPECT_EQ(write(16384 - 512, filled(1024, 0)), 512);
  EXPECT_EQ(chip.bytes(16384 - 512, 512), filled(512, 0));
}

TEST_F(NandSimTest, ReadsAtOrPastTheEndAreShort) {
  EXPECT_EQ(read(16384, 512).size(), 0u);
  EXPECT_EQ(read(16384 - 100, 512).size(), 100u);
  EXPECT_EQ(read(3, 5).size(), 5u); // any offset and length
}

TEST_F(NandSimTest, EraseNeedsAlignedRangeInsideTheDevice) {
  const struct {
    const char *name;
    uint64_t start, length;
  } cases[] = {{"odd start", 512, 2048},
               {"odd length", 0, 1000},
               {"past the end", 7 * 2048, 2 * 2048},
               {"at the end", 8 * 2048, 2048}};
  // An erase that reaches past the end is refused, not cut short as a write is: 7 * 2048 + 2 *
  // 2048 = 18432 lies beyond 16384.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    errno = 0;
    EXPECT_EQ(chip.erase(c.start, c.length), -1);
    EXPECT_EQ(errno, EINVAL);
  }
}

TEST_F(NandSimTest, EraseOfBadBlockFailsWithEioAndEarlierBlocksAreErased) {
  chip.load(0, filled(3 * 2048, 0x00));
  chip.set_bad(1);
  errno = 0;
  // The erase goes up block by block and stops at the first one it cannot do: block 0 is erased,
  // bad block 1 keeps its bytes and block 2 is not reached. A result of -1 therefore does not mean
  // that nothing changed.
  EXPECT_EQ(chip.erase(0, 3 * 2048), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(chip.bytes(0, 2048), filled(2048, 0xFF));
  EXPECT_EQ(chip.bytes(2048, 2 * 2048), filled(2 * 2048, 0x00));
}

TEST_F(NandSimTest, BadBlockQueryAnswersPerBlockAndEinvalAtTheEnd) {
  chip.set_bad(3);
  EXPECT_EQ(chip.get_bad_block(0), 0);
  EXPECT_EQ(chip.get_bad_block(3 * 2048), 1);
  // An offset inside a block stands for that block: 6844 / 2048 gives block 3.
  EXPECT_EQ(chip.get_bad_block(3 * 2048 + 700), 1);
  errno = 0;
  EXPECT_EQ(chip.get_bad_block(8 * 2048), -1);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(chip.get_bad_block(-1), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(NandSimTest, MarkBadMakesTheBlockBad) {
  // Filled with zeroes first, so that the 0xFF found afterwards can only come from the erase.
  chip.load(5 * 2048, filled(2048, 0));
  EXPECT_EQ(chip.mark_bad(5 * 2048), 0);
  EXPECT_EQ(chip.bytes(5 * 2048, 2048), filled(2048, 0xFF)); // erased before marking, as the kernel does
  EXPECT_TRUE(chip.is_bad(5));
  EXPECT_EQ(chip.get_bad_block(5 * 2048), 1);
  errno = 0;
  EXPECT_EQ(chip.mark_bad(8 * 2048), -1);
  EXPECT_EQ(errno, EINVAL);
}

// The marker goes into the spare area of a block's first two pages; when
// either fails to program the request fails, and the block is bad all the
// same (the kernel's in-memory table), though not counted as bad.
TEST(NandSimMarker, WeakMarkerPageFailsTheMarkButTheBlockReadsBad) {
  for (const uint32_t weak : {0u, 1u}) {
    SCOPED_TRACE("weak page " + std::to_string(weak) + " of block 2");
    // A new chip for each round, so that neither the fault nor the mark carries over to the next.
    sim::NandSim chip(sim::Geometry{8 * 8192, 8192, 2048, 64, 0});
    // Takes a page number counted over the whole chip. With 8192 / 2048 = 4 pages to a block,
    // block 2 starts at page 8, and its marker pages are 8 and 9.
    chip.fail_write(2 * 4 + weak, EIO);
    errno = 0;
    EXPECT_EQ(chip.mark_bad(2 * 8192), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(chip.get_bad_block(2 * 8192), 1);
    platform::MtdEccStats stats;
    ASSERT_EQ(chip.get_ecc_stats(&stats), 0);
    EXPECT_EQ(stats.badblocks, 0u);
  }
  sim::NandSim chip(sim::Geometry{8 * 8192, 8192, 2048, 64, 0});
  chip.fail_write(2 * 4 + 2, EIO); // the third page holds no marker
  EXPECT_EQ(chip.mark_bad(2 * 8192), 0);
  platform::MtdEccStats stats;
  ASSERT_EQ(chip.get_ecc_stats(&stats), 0);
  EXPECT_EQ(stats.badblocks, 1u);
}

// The spare bytes of a page as MEMREAD with MTD_OPS_RAW hands them back.
std::vector<uint8_t> raw_oob(sim::NandSim &chip, uint64_t offset, size_t length = 64) {
  // 0x11 is neither the erased 0xFF nor the marker's 0x00, so bytes that the call did not fill in
  // would show.
  std::vector<uint8_t> oob(length, 0x11);
  EXPECT_EQ(chip.read_oob_raw(static_cast<int64_t>(offset), oob.data(), length),
            static_cast<ssize_t>(length));
  return oob;
}

// The marker on flash and the kernel's in-memory table are two things, as
// on nandsim: a weak marker page programs the marker before it fails, a lost
// one never reaches the chip; the reload (the next boot) scans the markers.
TEST(NandSimMarker, RawSpareBytesShowTheMarkerOnFlashAndTheReloadScansThem) {
  sim::NandSim chip(sim::Geometry{8 * 8192, 8192, 2048, 64, 0});
  std::vector<uint8_t> marked(64, 0xFF);
  marked[0] = 0x00;
  chip.set_bad(1); // the factory's marker
  EXPECT_EQ(raw_oob(chip, 1 * 8192), marked);
  EXPECT_EQ(raw_oob(chip, 1 * 8192 + 2048), marked);
  EXPECT_EQ(raw_oob(chip, 1 * 8192 + 4096), std::vector<uint8_t>(64, 0xFF)); // the third page: none
  EXPECT_EQ(raw_oob(chip, 0), std::vector<uint8_t>(64, 0xFF));

  chip.fail_write(2 * 4, EIO);
  EXPECT_EQ(chip.mark_bad(2 * 8192), -1);
  EXPECT_TRUE(chip.has_marker(2)) << "nandsim programs the weak page before it fails";
  chip.lose_marker(3);
  EXPECT_EQ(chip.mark_bad(3 * 8192), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_TRUE(chip.is_bad(3));
  EXPECT_FALSE(chip.has_marker(3));
  EXPECT_EQ(raw_oob(chip, 3 * 8192), std::vector<uint8_t>(64, 0xFF));
  // Bad in the in-memory table only, with no marker on flash, so the reload has to forget it.
  chip.set_bad_unmarked(4);

  chip.reload();
  // Blocks 1 and 2 carry a marker on flash, block 2 even though its mark_bad failed. Block 3 lost
  // its marker and block 4 never had one, so both read good again.
  for (uint32_t block = 0; block < 8; ++block) {
    EXPECT_EQ(chip.get_bad_block(block * 8192), block == 1 || block == 2 ? 1 : 0) << block;
  }
  // Bad blocks refuse an erase, so this shows that the erase follows the rebuilt table too, not
  // only the query.
  EXPECT_EQ(chip.erase(3 * 8192, 8192), 0) << "good again after the reload";

  // Takes a block number, where fail_write takes a page number: the read below is at 5 * 8192,
  // while page 5 would lie in block 1.
  chip.fail_oob_read(5, EIO);
  uint8_t oob[64];
  errno = 0;
  EXPECT_EQ(chip.read_oob_raw(5 * 8192, oob, 64), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(chip.read_oob_raw(8 * 8192, oob, 64), -1);
  EXPECT_EQ(errno, EINVAL);
  // One byte more than the 64 spare bytes of a page is refused, not shortened to 64.
  EXPECT_EQ(chip.read_oob_raw(0, oob, 65), -1);
  EXPECT_EQ(errno, EINVAL);
}

// A 512-byte page keeps its marker in spare byte 5.
TEST(NandSimMarker, SmallPagesKeepTheMarkerInByte5) {
  sim::NandSim chip(sim::Geometry{8 * 16384, 16384, 512, 16, 0});
  chip.set_bad(2);
  std::vector<uint8_t> marked(16, 0xFF);
  marked[5] = 0x00;
  // Reads the second page of the block, which carries the marker just as the first does.
  EXPECT_EQ(raw_oob(chip, 2 * 16384 + 512, 16), marked);
}

TEST_F(NandSimTest, EveryOperationIsLogged) {
  platform::MtdInfo info;
  (void)chip.get_info(&info);
  (void)chip.get_bad_block(0);
  (void)chip.erase(0, 2048);
  (void)write(0, filled(512, 1));
  (void)read(0, 512);
  (void)chip.erase(1, 1);
  // Six calls, six entries: the misaligned erase at the end is logged as well, with its result and
  // errno.
  ASSERT_EQ(chip.log().size(), 6u);
  EXPECT_EQ(chip.log()[0].kind, OpKind::get_info);
  EXPECT_EQ(chip.log()[1].kind, OpKind::bad_block_query);
  EXPECT_EQ(chip.log()[2].kind, OpKind::erase);
  EXPECT_EQ(chip.log()[3].kind, OpKind::write);
  EXPECT_EQ(chip.log()[3].result, 512);
  EXPECT_EQ(chip.log()[4].kind, OpKind::read);
  EXPECT_EQ(chip.log()[5].result, -1);
  EXPECT_EQ(chip.log()[5].error, EINVAL);
  chip.clear_log();
  EXPECT_TRUE(chip.log().empty());
}

// --- Faults ---

// A worn block is erased, then the erase fails; the blocks behind it in the
// same request are not touched, and the block is not bad by itself.
TEST_F(NandSimTest, FailEraseErasesTheBlockThenFailsWithItsErrno) {
  chip.load(2 * 2048, filled(2 * 2048, 0));
  chip.fail_erase(2, EIO);
  errno = 0;
  // Both a worn and a bad block can end an erase with EIO, but they leave different bytes: the
  // worn block is erased, the bad one keeps its contents.
  EXPECT_EQ(chip.erase(2 * 2048, 2 * 2048), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(chip.bytes(2 * 2048, 2048), filled(2048, 0xFF));
  EXPECT_EQ(chip.bytes(3 * 2048, 2048), filled(2048, 0x00));
  EXPECT_FALSE(chip.is_bad(2));
  EXPECT_EQ(chip.get_bad_block(2 * 2048), 0);
  EXPECT_EQ(write(2 * 2048, filled(512, 0x0F)), 512); // erased: no violation
  EXPECT_EQ(chip.erase(3 * 2048, 2048), 0);
}

TEST_F(NandSimTest, FailEraseKeepsItsErrno) {
  // A value other than the EIO of the test above, so an errno fixed inside the simulator would be
  // noticed.
  chip.fail_erase(2, EROFS);
  errno = 0;
  EXPECT_EQ(chip.erase(2 * 2048, 2048), -1);
  EXPECT_EQ(errno, EROFS);
}

TEST_F(NandSimTest, MarkingAWornBlockBadErasesIt) {
  chip.load(2 * 2048, filled(2048, 0));
  chip.fail_erase(2);
  // The erase fault does not stop the marking, so a block that fails to erase can still be
  // retired.
  EXPECT_EQ(chip.mark_bad(2 * 2048), 0);
  EXPECT_EQ(chip.bytes(2 * 2048, 2048), filled(2048, 0xFF));
  EXPECT_TRUE(chip.is_bad(2));
}

TEST_F(NandSimTest, StuckEraseReportsSuccessAndKeepsTheBytes) {
  chip.load(0, filled(2048, 0x0F));
  chip.stick_erase(0);
  EXPECT_EQ(chip.erase(0, 2048), 0);
  EXPECT_EQ(chip.bytes(0, 2048), filled(2048, 0x0F));
  // The tool erased as far as it can tell: programming again is no violation.
  EXPECT_EQ(write(0, filled(512, 0xF1)), 512);
  // The old bits are still there: 0x0F & 0xF1 = 0x01. Both calls reported success and no violation
  // is recorded, so only reading the data back reveals the fault.
  EXPECT_EQ(chip.bytes(0, 512), filled(512, 0x01));
}

// A worn page is programmed (bits ANDed in), then the write fails; the pages
// behind it stay erased.
TEST_F(NandSimTest, FailWriteProgramsUpToTheFailingPageThenFails) {
  chip.fail_write(2, ENOSPC);
  errno = 0;
  EXPECT_EQ(write(0, filled(4 * 512, 0x88)), -1);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(chip.bytes(0, 3 * 512), filled(3 * 512, 0x88));
  EXPECT_EQ(chip.bytes(3 * 512, 512), filled(512, 0xFF));
  // The failing page 2 counts as programmed too, so writing it again without an erase would be a
  // second program.
  EXPECT_EQ(chip.programmed_pages(), (std::vector<uint32_t>{0, 1, 2}));
}

TEST(NandSimSubPages, FailWriteProgramsOnlyTheGivenSubPagesOfTheWornPage) {
  NandSim chip{large_page_chip()};
  chip.fail_write(1);
  const auto data = filled(1024, 0x00);
  errno = 0;
  EXPECT_EQ(chip.write(data.data(), 1024, 2048 + 512), -1);
  EXPECT_EQ(errno, EIO);
  // The write covers 2560 to 3583, the two middle sub-pages of page 1. The first and last 512
  // bytes of the worn page were not part of it and stay 0xFF.
  EXPECT_EQ(chip.bytes(2048, 2048), joined(joined(filled(512, 0xFF), filled(1024, 0x00)), filled(512, 0xFF)));
  EXPECT_TRUE(chip.violations().empty());
}

TEST_F(NandSimTest, ShortWriteReturnsHalfTheCount) {
  chip.short_write(0);
  // Half of 1024 is programmed and returned. The result is positive, so a caller that tests only
  // for -1 would take it for success.
  EXPECT_EQ(write(0, filled(1024, 0)), 512);
  EXPECT_EQ(chip.bytes(0, 512), filled(512, 0));
  EXPECT_EQ(chip.bytes(512, 512), filled(512, 0xFF));
}

TEST_F(NandSimTest, CorruptWriteSucceedsButThePageHoldsOtherBytes) {
  chip.corrupt_write(1);
  const auto data = filled(1024, 0x00);
  EXPECT_EQ(write(0, data), 1024);
  EXPECT_EQ(chip.bytes(0, 512), filled(512, 0x00));
  // Only that the bytes differ is required, not what they are; the write itself gave no sign of
  // it.
  EXPECT_NE(chip.bytes(512, 512), filled(512, 0x00));
}

TEST_F(NandSimTest, FailReadFailsReadsCoveringTheOffset) {
  chip.fail_read(1000, EBADMSG);
  errno = 0;
  std::vector<uint8_t> data(512);
  EXPECT_EQ(chip.read(data.data(), 512, 512), -1);
  EXPECT_EQ(errno, EBADMSG);
  // The fault sits on byte 1000. This read ends at 512 + 488 = 1000, just before it, and the next
  // one starts at 1001, just behind it; the one above covers 512 to 1023 and fails.
  EXPECT_EQ(chip.read(data.data(), 488, 512), 488);
  EXPECT_EQ(chip.read(data.data(), 512, 1001), 512);
}

// An uncorrectable page is handed back, but not as stored (each byte XORed
// with A5 here), and every 256-byte ECC step of it counts one failure.
TEST_F(NandSimTest, EccErrorHandsBackOtherBytesAndCountsEveryStep) {
  chip.load(512, filled(512, 0x3C));
  chip.ecc_error(1);
  const uint32_t before = ecc_failures(chip);
  // 0x3C ^ 0xA5 = 0x99 for page 1, while page 0 comes back as stored. The read still returns its
  // full count, so the failure counter is the sign of the error.
  EXPECT_EQ(read(0, 1024), joined(filled(512, 0xFF), filled(512, 0x99)));
  EXPECT_EQ(ecc_failures(chip) - before, 2u); // 512 / 256
  EXPECT_EQ(read(600, 10), filled(10, 0x99));
  // Ten bytes lie within one 256-byte step, yet the count rises by 2 again: touching the page
  // counts all of its steps.
  EXPECT_EQ(ecc_failures(chip) - before, 4u);
  EXPECT_EQ(read(0, 512), filled(512, 0xFF));
  EXPECT_EQ(ecc_failures(chip) - before, 4u);
  EXPECT_EQ(chip.bytes(512, 512), filled(512, 0x3C)); // the stored bytes stay
}

TEST(NandSimEcc, UncorrectableLargePageCountsEightFailures) {
  NandSim chip{large_page_chip()};
  chip.load(4 * 131072, filled(2048, 0xA5));
  // Page 4 * 64 = 256 is the first page of block 4. Its bytes were loaded as 0xA5, and 0xA5 ^ 0xA5
  // gives the zeroes expected at the end; 2048 / 256 steps make the 8 failures.
  chip.ecc_error(4 * 64);
  std::vector<uint8_t> page(2048);
  const uint32_t before = ecc_failures(chip);
  EXPECT_EQ(chip.read(page.data(), 2048, 4 * 131072), 2048);
  EXPECT_EQ(ecc_failures(chip) - before, 8u);
  EXPECT_EQ(page, filled(2048, 0x00));
}

TEST_F(NandSimTest, FailBadBlockQueryFailsWithItsErrno) {
  chip.fail_bad_block_query(4, EIO);
  errno = 0;
  EXPECT_EQ(chip.get_bad_block(4 * 2048), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(chip.get_bad_block(5 * 2048), 0);
}

TEST_F(NandSimTest, FailNthCountsPerKindFromOne) {
  chip.fail_nth(OpKind::bad_block_query, 2, EPERM);
  EXPECT_EQ(chip.get_bad_block(0), 0);
  (void)chip.erase(0, 2048); // another kind does not count
  errno = 0;
  EXPECT_EQ(chip.get_bad_block(0), -1);
  EXPECT_EQ(errno, EPERM);
  // The fault strikes once: the third query works again. The next test passes true to make it
  // last.
  EXPECT_EQ(chip.get_bad_block(0), 0);
}

TEST_F(NandSimTest, FailNthKeepsFailingWhenAsked) {
  chip.fail_nth(OpKind::write, 2, EIO, true);
  EXPECT_EQ(write(0, filled(512, 0)), 512);
  EXPECT_EQ(write(512, filled(512, 0)), -1);
  EXPECT_EQ(write(1024, filled(512, 0)), -1);
  // A write failed by fail_nth programs nothing, so pages 1 and 2 are absent. That differs from
  // fail_write, which programs the worn page before it fails.
  EXPECT_EQ(chip.programmed_pages(), (std::vector<uint32_t>{0}));
}

TEST(PowerSupplyTest, CutAfterBudgetFailsEverythingLaterAndChangesNothing) {
  sim::PowerSupply power;
  NandSim first{small_chip(), &power};
  NandSim second{small_chip(), &power};
  // One budget for both chips: the erase on the first and the write on the second use it up
  // together.
  power.cut_after(2);
  const auto data = filled(512, 0);
  EXPECT_EQ(first.erase(0, 2048), 0);
  EXPECT_EQ(second.write(data.data(), 512, 0), 512); // shared by both devices
  // Using up the budget is not yet the cut; the next operation brings it about.
  EXPECT_FALSE(power.is_cut());
  EXPECT_EQ(power.mutations(), 2u);

  const auto before_first = first.contents();
  const auto before_second = second.contents();
  std::vector<uint8_t> buffer(512);
  platform::MtdInfo info;
  errno = 0;
  EXPECT_EQ(first.write(data.data(), 512, 512), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(second.read(buffer.data(), 512, 0), -1);
  EXPECT_EQ(first.get_bad_block(0), -1);
  EXPECT_EQ(second.get_info(&info), -1);
  EXPECT_EQ(first.mark_bad(0), -1);
  EXPECT_EQ(second.erase(0, 2048), -1);
  EXPECT_TRUE(power.is_cut());
  // contents() and is_bad() still answer after the cut, because they look into the simulator and
  // are not device operations. That is how the test can see that the failed calls changed nothing.
  EXPECT_EQ(first.contents(), before_first);
  EXPECT_EQ(second.contents(), before_second);
  EXPECT_FALSE(first.is_bad(0));
}

TEST(PowerSupplyTest, CutAfterZeroFailsTheFirstOperation) {
  sim::PowerSupply power;
  NandSim chip{small_chip(), &power};
  power.cut_after(0);
  errno = 0;
  // A query changes nothing on the chip, yet with a budget of 0 it already fails.
  EXPECT_EQ(chip.get_bad_block(0), -1);
  EXPECT_EQ(errno, EIO);
}

} // namespace
