#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ptb/ptb.h"
#include "tests/ptb/ptb_test_util.h"
#include "tests/support/forwarding_platform.h"
#include "tests/support/ptb_builder.h"
#include "tests/support/sim_fixture.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testing_support::install_ptb;
using testing_support::ptb_geometry;
using testing_support::PtbBuilder;
using namespace ptb_test;

constexpr uint32_t kib128 = 128u << 10;
const std::string fdt_line = "fdt is in the PTB block \n";

class PtbStorage : public testing_support::SimTest {
protected:
  sim::NandSim &install(const std::vector<uint8_t> &image = PtbBuilder().build(),
                        sim::Geometry geometry = ptb_geometry(), const std::vector<uint32_t> &bad = {}) {
    nand_ = &install_ptb(sim, image, geometry, bad);
    before_ = nand_->contents();
    return *nand_;
  }
  ptb::PtbBuffer get_ok() {
    ptb::PtbBuffer table;
    EXPECT_EQ(ptb::flprog_get_part_table(table), 0);
    EXPECT_TRUE(table);
    return table;
  }
  // A buffer holding the image, for a set without a get.
  static ptb::PtbBuffer buffer_of(const std::vector<uint8_t> &image, size_t size) {
    ptb::PtbBuffer table = ptb::PtbBuffer::allocate(size);
    std::memset(table.data(), 0xA5, size);
    std::memcpy(table.data(), image.data(), std::min(size, image.size()));
    return table;
  }
  void expect_flash_untouched() {
    EXPECT_EQ(mutations(*nand_), 0);
    EXPECT_EQ(nand_->contents(), before_);
  }

  sim::NandSim *nand_ = nullptr;
  std::vector<uint8_t> before_;
};

TEST_F(PtbStorage, GetReadsTheWholeEraseBlockAndReportsTheTree) {
  sim::NandSim &nand = install();
  ptb::PtbBuffer table = get_ok();
  ASSERT_EQ(table.size(), 131072u);
  EXPECT_EQ(std::vector<uint8_t>(table.data(), table.data() + table.size()), nand.bytes(0, 131072));
  EXPECT_EQ(sim.stdout_text(), fdt_line);
  EXPECT_EQ(sim.stderr_text(), "");
  EXPECT_EQ(mutations(nand), 0);
}

TEST_F(PtbStorage, UnchangedRoundTripDiffersOnlyInMagicVersionAndCrc) {
  // A table whose header words are all zero, so that every stamped byte shows.
  std::vector<uint8_t> image = PtbBuilder().unstamped().bytes(0, std::vector<uint8_t>(12, 0)).build();
  const uint32_t stored = testing_support::reference_crc32(image.data() + 8, 40952);
  std::memcpy(image.data() + 4, &stored, 4); // a checksum that matches, so that the table may be stored
  sim::NandSim &nand = install(image);
  ASSERT_EQ(ptb::flprog_set_part_table(get_ok()), 0);

  const std::vector<uint8_t> after = nand.contents();
  EXPECT_EQ(differing_offsets(before_, after), range(0, 11));
  EXPECT_THAT(slice(after, 0, 4), ElementsAre(0x47, 0x4E, 0x4F, 0x52));
  EXPECT_THAT(slice(after, 8, 4), ElementsAre(0x26, 0x08, 0x19, 0x20));
  const uint32_t crc = testing_support::reference_crc32(after.data() + 8, 40952);
  EXPECT_EQ(le32(after, 4), crc);
  EXPECT_EQ(sim.stdout_text(), fdt_line + crc_line(crc));
  EXPECT_EQ(sim.stderr_text(), "");
  EXPECT_THAT(offsets_of(nand, sim::OpKind::erase), ElementsAre(0u));
  EXPECT_THAT(offsets_of(nand, sim::OpKind::write), ElementsAre(0u));
  EXPECT_EQ(nand.log()[nand.log().size() - 2].length, 131072u); // the write, before the read-back
}

TEST_F(PtbStorage, StampedTableWrittenBackIsIdentical) {
  sim::NandSim &nand = install();
  ASSERT_EQ(ptb::flprog_set_part_table(get_ok()), 0);
  EXPECT_EQ(nand.contents(), before_);
  EXPECT_EQ(sim.stdout_text(), fdt_line + crc_line(le32(before_, 4)));
}

TEST_F(PtbStorage, ChecksumCoversTheFdtAreaButNotTheBytesBehindTheTable) {
  sim::NandSim &nand = install();
  const uint32_t original = le32(before_, 4);

  ptb::PtbBuffer table = get_ok();
  table.data()[40960] ^= 0xFF;
  table.data()[131071] ^= 0xFF;
  ASSERT_EQ(ptb::flprog_set_part_table(std::move(table)), 0);
  EXPECT_EQ(le32(nand.contents(), 4), original);
  EXPECT_EQ(differing_offsets(before_, nand.contents()), (std::vector<size_t>{40960, 131071}));

  table = get_ok();
  table.data()[40959] ^= 0x01;
  ASSERT_EQ(ptb::flprog_set_part_table(std::move(table)), 0);
  EXPECT_NE(le32(nand.contents(), 4), original);
}

class PtbBadFirstBlocks : public PtbStorage, public ::testing::WithParamInterface<std::vector<uint32_t>> {};

TEST_P(PtbBadFirstBlocks, GetAndSetUseTheFirstGoodBlock) {
  const std::vector<uint32_t> &bad = GetParam();
  const uint64_t home = uint64_t{bad.size()} * kib128;
  sim::NandSim &nand = install(PtbBuilder().build(), ptb_geometry(), bad);
  ptb::PtbBuffer table = get_ok();
  EXPECT_EQ(std::vector<uint8_t>(table.data(), table.data() + table.size()), nand.bytes(home, kib128));
  table.data()[3200] = 7;
  ASSERT_EQ(ptb::flprog_set_part_table(std::move(table)), 0);

  EXPECT_THAT(offsets_of(nand, sim::OpKind::erase), ElementsAre(home));
  EXPECT_THAT(offsets_of(nand, sim::OpKind::write), ElementsAre(home));
  EXPECT_EQ(nand.bytes(home + 3200, 1), std::vector<uint8_t>{7});
  EXPECT_EQ(nand.bytes(0, home), slice(before_, 0, home)); // the bad blocks are left alone
  EXPECT_EQ(sim.stderr_text(), "");
}

INSTANTIATE_TEST_SUITE_P(Blocks, PtbBadFirstBlocks,
                         ::testing::Values(std::vector<uint32_t>{0}, std::vector<uint32_t>{0, 1},
                                           std::vector<uint32_t>{0, 1, 2}),
                         [](const auto &tested) { return "Bad" + std::to_string(tested.param.size()); });

struct Refusal {
  const char *name;
  std::function<void(PtbBuilder &)> change;
  const char *message;
};

class PtbRefusal : public PtbStorage, public ::testing::WithParamInterface<Refusal> {};

TEST_P(PtbRefusal, LeavesTheFlashUntouched) {
  PtbBuilder builder;
  GetParam().change(builder);
  install(builder.build());
  ptb::PtbBuffer table = get_ok();
  sim.clear_console();
  EXPECT_EQ(ptb::flprog_set_part_table(std::move(table)), -1);
  EXPECT_EQ(sim.stderr_text(), GetParam().message);
  EXPECT_EQ(sim.stdout_text(), "");
  expect_flash_untouched();
}

INSTANTIATE_TEST_SUITE_P(
    Tables, PtbRefusal,
    ::testing::Values(Refusal{"DevMagicZero", [](PtbBuilder &b) { b.dev_magic(0); },
                              "Invalid dev magic: 0x00000000(0x8732dfe6)\n"},
                      Refusal{"DevMagicOther", [](PtbBuilder &b) { b.dev_magic(0x8732DFE7); },
                              "Invalid dev magic: 0x8732dfe7(0x8732dfe6)\n"},
                      Refusal{"DevMagicBeforeRecords",
                              [](PtbBuilder &b) { b.dev_magic(0).entry(3, 1, 1, 1, 0); },
                              "Invalid dev magic: 0x00000000(0x8732dfe6)\n"},
                      Refusal{"RecordLengthOneMagicZero", [](PtbBuilder &b) { b.entry(3, 0, 0, 1, 0); },
                              "Invalid partition table magic(3): 0x00000000(0x8732dfe6)\n"},
                      Refusal{"Record20WithoutName", [](PtbBuilder &b) { b.entry(20, 0, 0, 5, 0); },
                              "Invalid partition table magic(20): 0x00000000(0x8732dfe6)\n"},
                      Refusal{"Record31", [](PtbBuilder &b) { b.entry(31, 0, 0, 1, 0x12345678); },
                              "Invalid partition table magic(31): 0x12345678(0x8732dfe6)\n"},
                      Refusal{"OnlyTheFirstOffender",
                              [](PtbBuilder &b) { b.entry(6, 0, 0, 9, 0).entry(4, 0, 0, 2, 0xDEADBEEF); },
                              "Invalid partition table magic(4): 0xdeadbeef(0x8732dfe6)\n"}),
    [](const auto &tested) { return std::string(tested.param.name); });

TEST_F(PtbStorage, UnusedRecordPassesWhateverItsMagic) {
  install(PtbBuilder().entry(12, 0x01020304, 0, 0, 0x12345678).entry(25, 0, 0, 0, 0).build());
  EXPECT_EQ(ptb::flprog_set_part_table(get_ok()), 0);
  EXPECT_EQ(sim.stderr_text(), "");
}

TEST_F(PtbStorage, EraseBlockOf4095BytesIsRefusedBeforeAnyErase) {
  sim::Geometry geometry = ptb_geometry(4095, 16);
  geometry.writesize = 4095;
  install(PtbBuilder().build(), geometry);
  ptb::PtbBuffer table = get_ok();
  sim.clear_console();
  EXPECT_EQ(ptb::flprog_set_part_table(std::move(table)), -1);
  EXPECT_EQ(sim.stderr_text(), "PTB can't fit into erasesize.\n");
  EXPECT_EQ(sim.stdout_text(), "");
  expect_flash_untouched();
}

TEST_F(PtbStorage, EraseBlockOf4096BytesIsAcceptedAndTheWholeTableWritten) {
  sim::NandSim &nand = install(PtbBuilder().build(), ptb_geometry(4096, 16));
  ptb::PtbBuffer table = get_ok();
  ASSERT_EQ(table.size(), 40960u);
  table.data()[40000] ^= 0xFF; // in the tenth block: every bit changed, so the write shows
  const std::vector<uint8_t> changed{table.data()[40000]};
  ASSERT_EQ(ptb::flprog_set_part_table(std::move(table)), 0);
  EXPECT_EQ(offsets_of(nand, sim::OpKind::erase).size(), 10u);
  EXPECT_EQ(nand.bytes(40000, 1), changed);
  EXPECT_EQ(nand.bytes(40960, 65536 - 40960), slice(before_, 40960, 65536 - 40960));
}

// Erase blocks smaller than the table: the table spans ceil(40960 / 16384) = 3
// blocks, read and written as a whole.
TEST_F(PtbStorage, SmallEraseBlocksReadAndWriteTheWholeSpan) {
  sim::NandSim &nand = install(PtbBuilder().build(), ptb_geometry(16384, 8));
  ptb::PtbBuffer table = get_ok();
  ASSERT_EQ(table.size(), 49152u);
  EXPECT_EQ(std::vector<uint8_t>(table.data(), table.data() + table.size()), nand.bytes(0, 49152));
  table.data()[40000] ^= 0xFF; // the FDT area, in the third block
  ASSERT_EQ(ptb::flprog_set_part_table(std::move(table)), 0);

  EXPECT_THAT(offsets_of(nand, sim::OpKind::erase), ElementsAre(0u, 16384u, 32768u));
  EXPECT_THAT(differing_offsets(before_, nand.contents()),
              ::testing::AllOf(::testing::Contains(40000u), ::testing::Each(::testing::Le(40000u))));
  EXPECT_EQ(nand.bytes(40960, 8192), slice(before_, 40960, 8192)); // behind the table: as read
  EXPECT_EQ(nand.bytes(49152, 8 * 16384 - 49152), slice(before_, 49152, 8 * 16384 - 49152));

  sim.clear_console();
  ptb::PtbBuffer again = get_ok();
  EXPECT_EQ(again.data()[40000], static_cast<uint8_t>(before_[40000] ^ 0xFF));
  EXPECT_EQ(le32(std::vector<uint8_t>(again.data(), again.data() + 12), 4),
            testing_support::reference_crc32(again.data() + 8, 40952));
}

TEST_F(PtbStorage, SmallEraseBlocksAfterABadFirstBlock) {
  sim::NandSim &nand = install(PtbBuilder().build(), ptb_geometry(16384, 8), {0});
  ASSERT_EQ(ptb::flprog_set_part_table(get_ok()), 0);
  EXPECT_THAT(offsets_of(nand, sim::OpKind::erase), ElementsAre(16384u, 32768u, 49152u));
  EXPECT_THAT(offsets_of(nand, sim::OpKind::write), ElementsAre(16384u, 32768u, 49152u));
}

// A bad block inside the span: the span moves past it, the block before it
// retired, so that the first good block holds the table.
TEST_F(PtbStorage, SmallEraseBlocksWithABadBlockInsideTheSpanMovePastIt) {
  sim::NandSim &nand = install(PtbBuilder().build(), ptb_geometry(16384, 8), {});
  nand_->set_bad(1);
  ptb::PtbBuffer table = get_ok();
  sim.clear_console();
  ASSERT_EQ(ptb::flprog_set_part_table(std::move(table)), 0);
  EXPECT_EQ(sim.stderr_text(),
            "PTB block 0x00000000 is marked bad to move the table past block 0x00004000.\n");
  EXPECT_EQ(sim.stdout_text(), crc_line(le32(nand.bytes(32768, 8), 4)));
  EXPECT_THAT(offsets_of(nand, sim::OpKind::mark_bad), ElementsAre(0u));
  EXPECT_THAT(offsets_of(nand, sim::OpKind::write), ElementsAre(32768u, 49152u, 65536u));
  EXPECT_TRUE(nand.has_marker(0));
  EXPECT_EQ(nand.bytes(5 * 16384, 3 * 16384), slice(before_, 5 * 16384, 3 * 16384));
}

// A bad block inside the span whose span behind it holds a bad block too: no
// move can end in a stored table, so nothing is marked and the old table
// stays where the boot loader finds it.
TEST_F(PtbStorage, SmallEraseBlocksWithNoGoodSpanBehindTheBadBlockMarkNothing) {
  install(PtbBuilder().build(), ptb_geometry(16384, 8), {});
  nand_->set_bad(1);
  nand_->set_bad(3);
  ptb::PtbBuffer table = get_ok();
  sim.clear_console();
  EXPECT_EQ(ptb::flprog_set_part_table(std::move(table)), -1);
  EXPECT_EQ(sim.stderr_text(), "PTB needs 3 good erase blocks from 0x00008000, block 0x0000c000 is bad.\n");
  EXPECT_THAT(offsets_of(*nand_, sim::OpKind::mark_bad), ElementsAre());
  EXPECT_FALSE(nand_->has_marker(0));
  EXPECT_EQ(nand_->bytes(0, 16384), slice(before_, 0, 16384));
}

TEST_F(PtbStorage, SmallEraseBlocksWhoseSpanPassesTheEndAreRefused) {
  const std::vector<uint8_t> image = PtbBuilder().build();
  install(image, ptb_geometry(16384, 3), {0});
  EXPECT_EQ(ptb::flprog_set_part_table(buffer_of(image, 49152)), -1);
  EXPECT_EQ(sim.stderr_text(), "PTB needs 3 erase blocks from 0x00004000, past the end of the device.\n");
  expect_flash_untouched();
}

// --- Worn blocks: retired (marked bad) at most once per store --------------------------

struct WornHome {
  const char *name;
  std::function<void(sim::NandSim &)> fault;
  int crc_lines; // header-checksum lines: one per time the table was written
  const char *message;
};

class PtbWornHome : public PtbStorage, public ::testing::WithParamInterface<WornHome> {};

// A home block that fails its erase or program with EIO (a short write is
// one), or that reads back other bytes, is marked bad: the table goes to the
// next good block, where every later read looks (the boot loader's too).
TEST_P(PtbWornHome, IsMarkedBadAndTheTableGoesToTheNextGoodBlock) {
  sim::NandSim &nand = install();
  ptb::PtbBuffer table = get_ok();
  table.data()[3200] = 9;
  sim.clear_console();
  GetParam().fault(nand);
  ASSERT_EQ(ptb::flprog_set_part_table(std::move(table)), 0);
  EXPECT_EQ(sim.stderr_text(),
            std::string(GetParam().message) + "PTB block 0x00000000 failed and is marked bad.\n");
  std::string crc_lines;
  for (int i = 0; i < GetParam().crc_lines; ++i) {
    crc_lines += crc_line(le32(nand.bytes(kib128, 8), 4));
  }
  EXPECT_EQ(sim.stdout_text(), crc_lines);
  EXPECT_TRUE(nand.is_bad(0));
  EXPECT_THAT(offsets_of(nand, sim::OpKind::mark_bad), ElementsAre(0u));
  EXPECT_EQ(nand.bytes(2 * kib128, 6 * kib128), slice(before_, 2 * kib128, 6 * kib128));
  EXPECT_EQ(nand.bytes(0, kib128), std::vector<uint8_t>(kib128, 0xFF)) << "marking bad erases the block";

  sim.clear_console();
  ptb::PtbBuffer again = get_ok();
  EXPECT_EQ(again.data()[3200], 9);
  EXPECT_EQ(sim.stdout_text(), fdt_line);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, PtbWornHome,
    ::testing::Values(WornHome{"EraseFails", [](sim::NandSim &n) { n.fail_erase(0, EIO); }, 1,
                               "PTB MEMERASE: Input/output error\n"},
                      WornHome{"ProgramFails", [](sim::NandSim &n) { n.fail_write(5, EIO); }, 2,
                               "pwrite PTB: Input/output error\n"},
                      WornHome{"ShortWrite", [](sim::NandSim &n) { n.short_write(0); }, 2,
                               "pwrite PTB: Input/output error\n"},
                      // A read-back difference is tried once more before it retires.
                      WornHome{"ReadBackDiffers", [](sim::NandSim &n) { n.corrupt_write(3); }, 3,
                               "PTB read back differs from what was written.\n"
                               "PTB read back differs from what was written.\n"},
                      WornHome{"ReadBackEccError", [](sim::NandSim &n) { n.ecc_error(63); }, 3,
                               "PTB read back hit an uncorrectable ECC error.\n"
                               "PTB read back hit an uncorrectable ECC error.\n"}),
    [](const auto &tested) { return std::string(tested.param.name); });

// Both erases failing: the first block is retired, the second is not, and
// no table is left on the device (the first erase erased the old one).
TEST_F(PtbStorage, SecondWornBlockFailsTheStore) {
  sim::NandSim &nand = install();
  nand.fail_erase(0, EIO);
  nand.fail_erase(1, EIO);
  EXPECT_EQ(ptb::flprog_set_part_table(get_ok()), -1);
  EXPECT_EQ(sim.stderr_text(), "PTB MEMERASE: Input/output error\n"
                               "PTB block 0x00000000 failed and is marked bad.\n"
                               "PTB MEMERASE: Input/output error\n"
                               "PTB store failed in a second block, no further block is marked bad.\n");
  EXPECT_THAT(offsets_of(nand, sim::OpKind::mark_bad), ElementsAre(0u));
  EXPECT_FALSE(nand.is_bad(1));
  EXPECT_THAT(offsets_of(nand, sim::OpKind::write), IsEmpty());
}

// A program failure on every block, as a fault of the whole device would
// give: one block is retired and the store stops at the second.
TEST_F(PtbStorage, ProgramFailingInTwoBlocksRetiresOnlyTheFirst) {
  sim::NandSim &nand = install();
  ptb::PtbBuffer table = get_ok();
  sim.clear_console();
  nand.fail_write(5, EIO);
  nand.fail_write(64 + 5, EIO);
  EXPECT_EQ(ptb::flprog_set_part_table(std::move(table)), -1);
  EXPECT_EQ(sim.stderr_text(), "pwrite PTB: Input/output error\n"
                               "PTB block 0x00000000 failed and is marked bad.\n"
                               "pwrite PTB: Input/output error\n"
                               "PTB store failed in a second block, no further block is marked bad.\n");
  const std::string crc = crc_line(le32(nand.bytes(kib128, 8), 4));
  EXPECT_EQ(sim.stdout_text(), crc + crc);
  EXPECT_THAT(offsets_of(nand, sim::OpKind::write), ElementsAre(0u, kib128));
  EXPECT_TRUE(nand.is_bad(0));
  EXPECT_FALSE(nand.is_bad(1));
}

// EPERM is the character device refusing the request: nothing is erased.
TEST_F(PtbStorage, EraseFailingWithAnotherErrorFailsTheSet) {
  sim::NandSim &nand = install();
  nand.fail_nth(sim::OpKind::erase, 1, EPERM);
  EXPECT_EQ(ptb::flprog_set_part_table(get_ok()), -1);
  EXPECT_EQ(sim.stderr_text(),
            "PTB MEMERASE: Operation not permitted\nPTB block erase failed and could not be marked bad.\n");
  EXPECT_FALSE(nand.is_bad(0));
  EXPECT_THAT(offsets_of(nand, sim::OpKind::write), IsEmpty());
  EXPECT_THAT(offsets_of(nand, sim::OpKind::mark_bad), IsEmpty());
  EXPECT_EQ(nand.contents(), before_);
}

// A program refused with another error than EIO retires nothing.
TEST_F(PtbStorage, ProgramFailingWithAnotherErrorRetiresNothing) {
  sim::NandSim &nand = install();
  ptb::PtbBuffer table = get_ok();
  sim.clear_console();
  nand.fail_nth(sim::OpKind::write, 1, EROFS);
  EXPECT_EQ(ptb::flprog_set_part_table(std::move(table)), -1);
  EXPECT_EQ(sim.stderr_text(), "pwrite PTB: Read-only file system\n");
  EXPECT_THAT(offsets_of(nand, sim::OpKind::mark_bad), IsEmpty());
}

// Every later read of the table than this one is a ForwardingPlatform's
// inner read; the first read-back after the get comes back with one byte
// flipped, as when another writer programmed the page in between.
class OneOtherWrite : public testing_support::ForwardingPlatform {
public:
  using ForwardingPlatform::ForwardingPlatform;
  ssize_t pread(int fd, void *buffer, size_t count, int64_t offset) override {
    const ssize_t got = inner_.pread(fd, buffer, count, offset);
    if (++reads_ == 2 && got > 100) {
      static_cast<uint8_t *>(buffer)[100] ^= 0x01;
    }
    return got;
  }

private:
  int reads_ = 0;
};

// One read-back difference: the block is erased, programmed and read back
// once more, and only a second difference would retire it.
TEST_F(PtbStorage, OneReadBackDifferenceIsTriedAgainAndRetiresNothing) {
  sim::NandSim &nand = install();
  OneOtherWrite other(sim);
  const platform::ScopedPlatform guard(other);
  ptb::PtbBuffer table = get_ok();
  table.data()[3200] = 9;
  sim.clear_console();
  ASSERT_EQ(ptb::flprog_set_part_table(std::move(table)), 0);
  EXPECT_EQ(sim.stderr_text(), "PTB read back differs from what was written.\n");
  const std::string crc = crc_line(le32(nand.bytes(0, 8), 4));
  EXPECT_EQ(sim.stdout_text(), crc + crc);
  EXPECT_THAT(offsets_of(nand, sim::OpKind::erase), ElementsAre(0u, 0u));
  EXPECT_THAT(offsets_of(nand, sim::OpKind::mark_bad), IsEmpty());
  EXPECT_EQ(nand.bytes(3200, 1), std::vector<uint8_t>{9});
}

// --- A bad-block marker that cannot be written -------------------------------------------

struct Unmarkable {
  const char *name;
  std::function<void(sim::NandSim &)> fault;
  const char *message;
};

class PtbUnmarkableBlock : public PtbStorage, public ::testing::WithParamInterface<Unmarkable> {};

// The kernel holds a block bad in memory once MEMSETBADBLOCK was asked,
// whatever reached the flash; the marker read back raw decides. Without one
// on flash the boot loader will look into the erased block at the next
// boot: the store says so and moves nothing.
TEST_P(PtbUnmarkableBlock, EndsSayingTheBootLoaderFindsNoTable) {
  sim::NandSim &nand = install();
  ptb::PtbBuffer table = get_ok();
  sim.clear_console();
  GetParam().fault(nand);
  EXPECT_EQ(ptb::flprog_set_part_table(std::move(table)), -1);
  EXPECT_EQ(sim.stderr_text(), GetParam().message);
  EXPECT_THAT(offsets_of(nand, sim::OpKind::write), ::testing::Each(0u));
  EXPECT_FALSE(nand.has_marker(0));
  // Marking erases the block first; the rest of the device is as it was.
  EXPECT_EQ(nand.bytes(0, kib128), std::vector<uint8_t>(kib128, 0xFF));
  EXPECT_EQ(nand.bytes(kib128, before_.size() - kib128), slice(before_, kib128, before_.size() - kib128));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, PtbUnmarkableBlock,
    ::testing::Values(
        Unmarkable{
            "MarkRefused",
            [](sim::NandSim &n) {
              n.fail_erase(0, EIO);
              n.fail_nth(sim::OpKind::mark_bad, 1, EROFS);
            },
            "PTB MEMERASE: Input/output error\nPTB MEMSETBADBLOCK: Read-only file system\n"
            "PTB block 0x00000000 is not marked bad on flash, the boot loader will find no table at the "
            "next boot.\n"},
        Unmarkable{
            "ProgramFailsAndTheMarkerIsLost",
            [](sim::NandSim &n) {
              n.fail_write(0, EIO);
              n.lose_marker(0);
            },
            "pwrite PTB: Input/output error\nPTB MEMSETBADBLOCK: Input/output error\n"
            "PTB block 0x00000000 is not marked bad on flash, the boot loader will find no table at the "
            "next boot.\n"},
        Unmarkable{
            "MarkerCannotBeRead",
            [](sim::NandSim &n) {
              n.fail_write(0, EIO);
              n.lose_marker(0);
              n.fail_oob_read(0, EIO);
            },
            "pwrite PTB: Input/output error\nPTB MEMSETBADBLOCK: Input/output error\n"
            "ioctl(MEMREAD): Input/output error\n"
            "PTB block 0x00000000 bad-block marker cannot be read, no further block is marked bad.\n"}),
    [](const auto &tested) { return std::string(tested.param.name); });

// nandsim's weak page programs the marker before it fails: the marker is on
// flash, the block is retired and the table moves; after a reload of the
// chip the block reads bad from its marker and the table is found.
TEST_F(PtbStorage, MarkerOnFlashDespiteAFailedMarkRetiresTheBlock) {
  sim::NandSim &nand = install();
  ptb::PtbBuffer table = get_ok();
  table.data()[3200] = 9;
  sim.clear_console();
  nand.fail_write(0, EIO);
  ASSERT_EQ(ptb::flprog_set_part_table(std::move(table)), 0);
  EXPECT_EQ(sim.stderr_text(), "pwrite PTB: Input/output error\nPTB MEMSETBADBLOCK: Input/output error\n"
                               "PTB block 0x00000000 failed and is marked bad.\n");
  EXPECT_THAT(offsets_of(nand, sim::OpKind::read_oob), ElementsAre(0u));
  nand.reload();
  EXPECT_TRUE(nand.is_bad(0));
  sim.clear_console();
  EXPECT_EQ(get_ok().data()[3200], 9);
}

// Until the next boot a later store finds the block bad with no marker: it
// ends with the same text and writes nothing. After the reload the block is
// good again (and erased).
TEST_F(PtbStorage, LaterStoreOverABlockBadOnlyInMemoryEndsWithTheSameText) {
  const std::vector<uint8_t> image = PtbBuilder().build();
  sim::NandSim &nand = install(image);
  nand.set_bad_unmarked(0);
  EXPECT_EQ(ptb::flprog_set_part_table(buffer_of(image, kib128)), -1);
  EXPECT_EQ(sim.stderr_text(),
            "PTB block 0x00000000 is not marked bad on flash, the boot loader will find no "
            "table at the next boot.\n");
  expect_flash_untouched();
  nand.reload();
  EXPECT_FALSE(nand.is_bad(0));
}

// --- Erase blocks below 40960 bytes: the span moves past a worn block -------------------

TEST_F(PtbStorage, WornFirstBlockOfASpanMovesTheSpan) {
  sim::NandSim &nand = install(PtbBuilder().build(), ptb_geometry(16384, 8));
  nand.fail_erase(0, EIO);
  ASSERT_EQ(ptb::flprog_set_part_table(get_ok()), 0);
  EXPECT_EQ(sim.stderr_text(),
            "PTB MEMERASE: Input/output error\nPTB block 0x00000000 failed and is marked bad.\n");
  EXPECT_THAT(offsets_of(nand, sim::OpKind::erase), ElementsAre(0u, 16384u, 32768u, 49152u));
  EXPECT_THAT(offsets_of(nand, sim::OpKind::write), ElementsAre(16384u, 32768u, 49152u));
}

TEST_F(PtbStorage, FirstBlockOfASpanFailingItsProgramMovesTheSpan) {
  sim::NandSim &nand = install(PtbBuilder().build(), ptb_geometry(16384, 8));
  ptb::PtbBuffer table = get_ok();
  sim.clear_console();
  nand.fail_write(3, EIO);
  ASSERT_EQ(ptb::flprog_set_part_table(std::move(table)), 0);
  EXPECT_EQ(sim.stderr_text(),
            "pwrite PTB: Input/output error\nPTB block 0x00000000 failed and is marked bad.\n");
  EXPECT_THAT(offsets_of(nand, sim::OpKind::write), ElementsAre(0u, 16384u, 32768u, 49152u));
  sim.clear_console();
  ptb::PtbBuffer again = get_ok();
  EXPECT_EQ(std::vector<uint8_t>(again.data() + 12, again.data() + 40960), slice(before_, 12, 40960 - 12));
}

struct WornInSpan {
  const char *name;
  std::function<void(sim::NandSim &)> fault;
  const char *message; // stderr
  uint32_t first_good; // the block that holds the table afterwards
  int marked;          // blocks marked bad, from block 0 on
};

class PtbWornInsideASpan : public PtbStorage, public ::testing::WithParamInterface<WornInSpan> {};

// A later block of the span wears out: it is retired, and so are the blocks
// before it, so that the first good block, where the boot loader reads the
// table, lies past it; the whole span is stored there.
TEST_P(PtbWornInsideASpan, MovesTheSpanPastIt) {
  sim::NandSim &nand = install(PtbBuilder().build(), ptb_geometry(16384, 8));
  ptb::PtbBuffer table = get_ok();
  table.data()[3200] = 9;
  sim.clear_console();
  GetParam().fault(nand);
  ASSERT_EQ(ptb::flprog_set_part_table(std::move(table)), 0);
  EXPECT_EQ(sim.stderr_text(), GetParam().message);
  const uint32_t home = GetParam().first_good * 16384;
  for (int block = 0; block < 8; ++block) {
    EXPECT_EQ(nand.is_bad(block), block < GetParam().marked) << block;
    EXPECT_EQ(nand.has_marker(block), block < GetParam().marked) << block;
  }
  EXPECT_EQ(nand.bytes(home + 3 * 16384, 8 * 16384 - home - 3 * 16384),
            slice(before_, home + 3 * 16384, 8 * 16384 - home - 3 * 16384));
  nand.reload();
  sim.clear_console();
  ptb::PtbBuffer again = get_ok();
  EXPECT_EQ(again.data()[3200], 9);
  EXPECT_EQ(std::vector<uint8_t>(again.data() + 3201, again.data() + 40960),
            slice(before_, 3201, 40960 - 3201));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, PtbWornInsideASpan,
    ::testing::Values(
        WornInSpan{"SecondBlockEraseFails", [](sim::NandSim &n) { n.fail_erase(1, EIO); },
                   "PTB MEMERASE: Input/output error\n"
                   "PTB block 0x00004000 failed and is marked bad.\n"
                   "PTB block 0x00000000 is marked bad to move the table past block 0x00004000.\n",
                   2, 2},
        WornInSpan{"SecondBlockProgramFails", [](sim::NandSim &n) { n.fail_write(8 + 3, EIO); },
                   "pwrite PTB: Input/output error\n"
                   "PTB block 0x00004000 failed and is marked bad.\n"
                   "PTB block 0x00000000 is marked bad to move the table past block 0x00004000.\n",
                   2, 2},
        WornInSpan{"ThirdBlockEraseFails", [](sim::NandSim &n) { n.fail_erase(2, EIO); },
                   "PTB MEMERASE: Input/output error\n"
                   "PTB block 0x00008000 failed and is marked bad.\n"
                   "PTB block 0x00000000 is marked bad to move the table past block 0x00008000.\n"
                   "PTB block 0x00004000 is marked bad to move the table past block 0x00008000.\n",
                   3, 3},
        // The query failing on a block the move needs is answered by its
        // marker: none on flash, so the boot loader looks there and it is used.
        // (Queries: 1 by the get, 2..4 the first span, 5 the new home.)
        WornInSpan{"QueryFailsOnTheNewHome",
                   [](sim::NandSim &n) {
                     n.fail_erase(1, EIO);
                     n.fail_nth(sim::OpKind::bad_block_query, 5, EIO);
                   },
                   "PTB MEMERASE: Input/output error\n"
                   "PTB block 0x00004000 failed and is marked bad.\n"
                   "PTB block 0x00000000 is marked bad to move the table past block 0x00004000.\n"
                   "ioctl(MEMGETBADBLOCK): Input/output error\n",
                   2, 2}),
    [](const auto &tested) { return std::string(tested.param.name); });

// A failing query on a block that carries a marker passes it over: here the
// moved span's last block, so the one move is used and the store fails.
TEST_F(PtbStorage, QueryFailingOnAMarkedBlockDuringTheMovePassesItOver) {
  sim::NandSim &nand = install(PtbBuilder().build(), ptb_geometry(16384, 8));
  nand.set_bad(4);
  ptb::PtbBuffer table = get_ok();
  sim.clear_console();
  nand.fail_erase(1, EIO);
  nand.fail_nth(sim::OpKind::bad_block_query, 7, EIO); // 1 the get, 2..4 the first span, 5..7 the new one
  ASSERT_EQ(ptb::flprog_set_part_table(std::move(table)), -1);
  EXPECT_EQ(sim.stderr_text(), "PTB MEMERASE: Input/output error\n"
                               "PTB block 0x00004000 failed and is marked bad.\n"
                               "PTB block 0x00000000 is marked bad to move the table past block 0x00004000.\n"
                               "ioctl(MEMGETBADBLOCK): Input/output error\n"
                               "PTB needs 3 good erase blocks from 0x00008000, block 0x00010000 is bad.\n");
  EXPECT_THAT(offsets_of(nand, sim::OpKind::mark_bad), ElementsAre(16384u, 0u));
  EXPECT_THAT(offsets_of(nand, sim::OpKind::read_oob), ElementsAre(65536u));
}

// On 128 KiB blocks: today's loss of a failing query on the next block after
// block 0 was retired; the marker answers it and the table is stored there.
TEST_F(PtbStorage, QueryFailingOnTheNextBlockAfterARetiredHomeIsAnsweredByTheMarker) {
  sim::NandSim &nand = install();
  ptb::PtbBuffer table = get_ok();
  sim.clear_console();
  nand.fail_erase(0, EIO);
  nand.fail_bad_block_query(1, EIO);
  ASSERT_EQ(ptb::flprog_set_part_table(std::move(table)), 0);
  EXPECT_EQ(sim.stderr_text(), "PTB MEMERASE: Input/output error\n"
                               "PTB block 0x00000000 failed and is marked bad.\n"
                               "ioctl(MEMGETBADBLOCK): Input/output error\n");
  EXPECT_THAT(offsets_of(nand, sim::OpKind::write), ElementsAre(kib128));
}

struct MoveRefusal {
  const char *name;
  std::function<void(sim::NandSim &)> fault;
  const char *message;
};

class PtbSpanMoveRefusal : public PtbStorage, public ::testing::WithParamInterface<MoveRefusal> {};

// Past the one move per store, or when the marker cannot be read, the store
// fails and marks nothing more.
TEST_P(PtbSpanMoveRefusal, FailsAndMarksNothingMore) {
  sim::NandSim &nand = install(PtbBuilder().build(), ptb_geometry(16384, 8));
  ptb::PtbBuffer table = get_ok();
  sim.clear_console();
  GetParam().fault(nand);
  EXPECT_EQ(ptb::flprog_set_part_table(std::move(table)), -1);
  EXPECT_EQ(sim.stderr_text(), GetParam().message);
  EXPECT_THAT(offsets_of(nand, sim::OpKind::mark_bad), ElementsAre(16384u, 0u));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, PtbSpanMoveRefusal,
    ::testing::Values(
        MoveRefusal{"WornAgainAfterTheMove",
                    [](sim::NandSim &n) {
                      n.fail_erase(1, EIO);
                      n.fail_erase(3, EIO);
                    },
                    "PTB MEMERASE: Input/output error\n"
                    "PTB block 0x00004000 failed and is marked bad.\n"
                    "PTB block 0x00000000 is marked bad to move the table past block 0x00004000.\n"
                    "PTB MEMERASE: Input/output error\n"
                    "PTB store failed again after the table moved, no further block is marked "
                    "bad.\n"},
        MoveRefusal{"MarkerOfTheNewHomeCannotBeRead",
                    [](sim::NandSim &n) {
                      n.fail_erase(1, EIO);
                      n.fail_nth(sim::OpKind::bad_block_query, 5, EIO);
                      n.fail_oob_read(2, EIO);
                    },
                    "PTB MEMERASE: Input/output error\n"
                    "PTB block 0x00004000 failed and is marked bad.\n"
                    "PTB block 0x00000000 is marked bad to move the table past block 0x00004000.\n"
                    "ioctl(MEMGETBADBLOCK): Input/output error\n"
                    "ioctl(MEMREAD): Input/output error\n"
                    "PTB block 0x00008000 bad-block marker cannot be read, no further block is "
                    "marked bad.\n"}),
    [](const auto &tested) { return std::string(tested.param.name); });

// One process retires at most ceil(40960 / 16384) = 3 blocks: a second store
// whose move would need two more is refused before it marks anything.
TEST_F(PtbStorage, OneProcessRetiresAtMostOneSpanOfBlocks) {
  sim::NandSim &nand = install(PtbBuilder().build(), ptb_geometry(16384, 16));
  nand.fail_erase(1, EIO);
  ASSERT_EQ(ptb::flprog_set_part_table(get_ok()), 0);
  nand.fail_erase(3, EIO);
  sim.clear_console();
  EXPECT_EQ(ptb::flprog_set_part_table(get_ok()), -1);
  EXPECT_EQ(sim.stderr_text(), "PTB MEMERASE: Input/output error\n"
                               "PTB store would mark more than 3 blocks bad in one run, no further block is "
                               "marked bad.\n");
  EXPECT_THAT(offsets_of(nand, sim::OpKind::mark_bad), ElementsAre(16384u, 0u));
}

// --- A table that fails its own checksum ---------------------------------------------------

TEST_F(PtbStorage, StoreOverATableFailingItsChecksumIsRefused) {
  std::vector<uint8_t> image = PtbBuilder().build();
  image[5000] ^= 0x10; // damaged without an ECC report
  install(image);
  ptb::PtbBuffer table = get_ok();
  EXPECT_FALSE(table.checksum_matches());
  table.data()[3200] = 9;
  sim.clear_console();
  EXPECT_EQ(ptb::flprog_set_part_table(std::move(table)), -1);
  EXPECT_EQ(sim.stderr_text(), "PTB checksum does not match its bytes, the table is not changed.\n");
  EXPECT_EQ(sim.stdout_text(), "");
  expect_flash_untouched();
}

// The checksum covers bytes 8..40959 only: a difference behind the table is
// no mismatch.
TEST_F(PtbStorage, BytesBehindTheTableAreNotChecked) {
  std::vector<uint8_t> image = PtbBuilder().build();
  image.resize(50000, 0x33);
  install(image);
  EXPECT_TRUE(get_ok().checksum_matches());
}

TEST_F(PtbStorage, TreeWithVersion16CountsAsNone) {
  install(PtbBuilder().fdt(0xD00DFEED, 16).build());
  errno = 0;
  ptb::PtbBuffer table = get_ok();
  EXPECT_EQ(sim.stdout_text(), "");
  EXPECT_EQ(sim.stderr_text(), "No FDT behind PTB: Success\n");
}

TEST_F(PtbStorage, TreeWithAWrongMagicCountsAsNone) {
  install(PtbBuilder().fdt(0xEDFE0DD0, 17).build());
  errno = ENOENT;
  ptb::PtbBuffer table = get_ok();
  EXPECT_EQ(sim.stdout_text(), "");
  EXPECT_EQ(sim.stderr_text(), "No FDT behind PTB: No such file or directory\n");
}

struct GetFailure {
  const char *name;
  std::function<void(sim::NandSim &)> fault;
  const char *message;
};

class PtbGetFailure : public PtbStorage, public ::testing::WithParamInterface<GetFailure> {};

TEST_P(PtbGetFailure, ReportsAndHandsOverNothing) {
  sim::NandSim &nand = install(PtbBuilder().build(), ptb_geometry(16384, 3));
  GetParam().fault(nand);
  errno = 0;
  ptb::PtbBuffer table;
  EXPECT_EQ(ptb::flprog_get_part_table(table), -1);
  EXPECT_FALSE(table);
  EXPECT_EQ(sim.stderr_text(), GetParam().message);
  EXPECT_EQ(sim.stdout_text(), "");
  expect_flash_untouched();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, PtbGetFailure,
    ::testing::Values(
        GetFailure{"MemGetInfo", [](sim::NandSim &n) { n.fail_nth(sim::OpKind::get_info, 1, EIO); },
                   "PTB MEMGETINFO: Input/output error\n"},
        GetFailure{"BadBlockQuery", [](sim::NandSim &n) { n.fail_bad_block_query(0, EIO); },
                   "ioctl(MEMGETBADBLOCK): Input/output error\n"},
        GetFailure{"NoGoodBlock",
                   [](sim::NandSim &n) {
                     n.set_bad(0);
                     n.set_bad(1);
                     n.set_bad(2);
                   },
                   "Can't find good block in PTB.\n"},
        GetFailure{"ReadFails", [](sim::NandSim &n) { n.fail_read(100, EIO); },
                   "pread PTB: Input/output error\n"},
        GetFailure{"ShortRead", [](sim::NandSim &n) { n.set_bad(0); }, "pread PTB: Input/output error\n"},
        GetFailure{"UncorrectablePage", [](sim::NandSim &n) { n.ecc_error(2); },
                   "PTB read hit an uncorrectable ECC error, the table is not used.\n"},
        GetFailure{"EccStatsBefore", [](sim::NandSim &n) { n.fail_nth(sim::OpKind::ecc_stats, 1, EIO); },
                   "PTB ECCGETSTATS: Input/output error\n"},
        GetFailure{"EccStatsAfter", [](sim::NandSim &n) { n.fail_nth(sim::OpKind::ecc_stats, 2, ENOTTY); },
                   "PTB ECCGETSTATS: Inappropriate ioctl for device\n"}),
    [](const auto &tested) { return std::string(tested.param.name); });

// Every ECC statistics request shows one more corrected bit-flip.
class BitFlips : public testing_support::ForwardingPlatform {
public:
  using ForwardingPlatform::ForwardingPlatform;
  int mtd_get_ecc_stats(int fd, platform::MtdEccStats *stats) override {
    const int result = inner_.mtd_get_ecc_stats(fd, stats);
    stats->corrected += ++requests_;
    return result;
  }

private:
  uint32_t requests_ = 0;
};

TEST_F(PtbStorage, CorrectedBitFlipsAreAccepted) {
  install();
  BitFlips flips(sim);
  platform::ScopedPlatform use_it(flips);
  ptb::PtbBuffer table = get_ok();
  EXPECT_EQ(ptb::flprog_set_part_table(std::move(table)), 0);
  EXPECT_EQ(sim.stderr_text(), "");
}

// Reports an erase size of 0 and answers at most 16 bad-block queries, so
// that a search which never moves on fails instead of running forever.
class NoEraseSizePlatform : public testing_support::ForwardingPlatform {
public:
  using ForwardingPlatform::ForwardingPlatform;

  int mtd_get_info(int fd, platform::MtdInfo *info) override {
    const int result = inner_.mtd_get_info(fd, info);
    info->erasesize = 0;
    return result;
  }
  int mtd_get_bad_block(int fd, int64_t offset) override {
    if (++queries > 16) {
      errno = ELOOP;
      return -1;
    }
    return inner_.mtd_get_bad_block(fd, offset);
  }

  int queries = 0;
};

TEST_F(PtbStorage, GetOnADeviceWithoutEraseSizeAndABadFirstBlockFindsNoGoodBlock) {
  install(PtbBuilder().build(), ptb_geometry(), {0});
  NoEraseSizePlatform no_erase_size(sim);
  platform::ScopedPlatform use_it(no_erase_size);
  ptb::PtbBuffer table;
  EXPECT_EQ(ptb::flprog_get_part_table(table), -1);
  EXPECT_FALSE(table);
  EXPECT_EQ(no_erase_size.queries, 1);
  EXPECT_EQ(sim.stderr_text(), "Can't find good block in PTB.\n");
  EXPECT_EQ(sim.stdout_text(), "");
  expect_flash_untouched();
}

struct SetFailure {
  const char *name;
  std::function<void(sim::NandSim &)> fault;
  bool crc_line_printed;
  const char *message;
};

class PtbSetFailure : public PtbStorage, public ::testing::WithParamInterface<SetFailure> {};

TEST_P(PtbSetFailure, Reports) {
  sim::NandSim &nand = install();
  ptb::PtbBuffer table = get_ok();
  sim.clear_console();
  GetParam().fault(nand);
  errno = 0;
  EXPECT_EQ(ptb::flprog_set_part_table(std::move(table)), -1);
  EXPECT_EQ(sim.stderr_text(), GetParam().message);
  const uint32_t crc = le32(before_, 4);
  EXPECT_EQ(sim.stdout_text(), GetParam().crc_line_printed ? crc_line(crc) : "");
}

INSTANTIATE_TEST_SUITE_P(
    Faults, PtbSetFailure,
    ::testing::Values(
        SetFailure{"MemGetInfo", [](sim::NandSim &n) { n.fail_nth(sim::OpKind::get_info, 2, EIO); }, false,
                   "PTB MEMGETINFO: Input/output error\n"},
        SetFailure{"BadBlockQuery", [](sim::NandSim &n) { n.fail_nth(sim::OpKind::bad_block_query, 2, EIO); },
                   false, "ioctl(MEMGETBADBLOCK): Input/output error\n"},
        SetFailure{"ReadBackFails", [](sim::NandSim &n) { n.fail_nth(sim::OpKind::read, 2, EIO); }, true,
                   "pread PTB: Input/output error\n"},
        SetFailure{"EccStatsFail", [](sim::NandSim &n) { n.fail_nth(sim::OpKind::ecc_stats, 3, EIO); }, true,
                   "PTB ECCGETSTATS: Input/output error\n"}),
    [](const auto &tested) { return std::string(tested.param.name); });

// Every read after the first returns half of what was asked for.
class ShortReadBack : public testing_support::ForwardingPlatform {
public:
  using ForwardingPlatform::ForwardingPlatform;
  ssize_t pread(int fd, void *buffer, size_t count, int64_t offset) override {
    return inner_.pread(fd, buffer, ++reads_ > 1 ? count / 2 : count, offset);
  }

private:
  int reads_ = 0;
};

TEST_F(PtbStorage, ShortReadBackIsAnInputOutputError) {
  install();
  ShortReadBack short_read(sim);
  platform::ScopedPlatform use_it(short_read);
  ptb::PtbBuffer table = get_ok();
  errno = 0;
  EXPECT_EQ(ptb::flprog_set_part_table(std::move(table)), -1);
  EXPECT_EQ(sim.stderr_text(), "pread PTB: Input/output error\n");
  EXPECT_EQ(sim.stdout_text(), fdt_line + crc_line(le32(before_, 4)));
}

TEST_F(PtbStorage, SetWithoutAnyGoodBlock) {
  const std::vector<uint8_t> image = PtbBuilder().build();
  install(image, ptb_geometry(kib128, 2), {0, 1});
  EXPECT_EQ(ptb::flprog_set_part_table(buffer_of(image, kib128)), -1);
  EXPECT_EQ(sim.stderr_text(), "Can't find good block in PTB.\n");
  EXPECT_EQ(sim.stdout_text(), "");
  expect_flash_untouched();
}

TEST_F(PtbStorage, SetRefusesABufferShorterThanTheTable) {
  install();
  EXPECT_EQ(ptb::flprog_set_part_table(ptb::PtbBuffer::allocate(100)), -1);
  EXPECT_EQ(ptb::flprog_set_part_table(ptb::PtbBuffer()), -1);
  EXPECT_EQ(sim.stderr_text(), "PTB buffer holds 100 bytes, less than the table.\n"
                               "PTB buffer holds 0 bytes, less than the table.\n");
  expect_flash_untouched();
}

TEST_F(PtbStorage, SetRefusesABufferShorterThanItsEraseBlock) {
  const std::vector<uint8_t> image = PtbBuilder().build();
  install(image);
  EXPECT_EQ(ptb::flprog_set_part_table(buffer_of(image, 40960)), -1);
  EXPECT_EQ(sim.stderr_text(), "PTB buffer holds 40960 bytes, less than the 131072 bytes of its blocks.\n");
  expect_flash_untouched();
}

TEST_F(PtbStorage, MissingDeviceEndsTheProcessWithStatus1) {
  ptb::PtbBuffer table;
  EXPECT_PROCESS_EXIT((void)ptb::flprog_get_part_table(table), 1);
  EXPECT_EQ(sim.stderr_text(), "open PTB: No such file or directory\n");
  EXPECT_EQ(sim.stdout_text(), "");
}

TEST_F(PtbStorage, DeviceThatCannotBeOpenedForWritingEndsTheProcess) {
  sim::NandSim &nand = install();
  ptb::PtbBuffer table = get_ok();
  sim.clear_console();
  sim.fail_open("/dev/mtd2", EACCES);
  EXPECT_PROCESS_EXIT((void)ptb::flprog_set_part_table(std::move(table)), 1);
  EXPECT_EQ(sim.stderr_text(), "open PTB: Permission denied\n");
  EXPECT_EQ(mutations(nand), 0);
}

} // namespace
