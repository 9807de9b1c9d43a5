// Fault sweeps over the section writer: "the Nth operation of kind K fails"
// for n = 1, 2, ... up to one past the operations of a clean run, each on a
// fresh device, asserting the result, the exact messages and what the PTB
// holds afterwards.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "flash/flash.h"
#include "tests/flash/writer_world.h"

namespace {

using ::testing::Each;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing_support::padded;
using writer_testing::hex8;
using writer_testing::ker2_device;
using writer_testing::make_request;
using writer_testing::package_path;
using writer_testing::WriterWorld;
using writer_testing::zlib_crc;

// The written section: 40000 bytes (19 pages and a padded 20th) into ker2,
// whose block 2 is bad, so the pages go to blocks 0, 1 and 3.
constexpr uint32_t section_offset = 2048;
constexpr uint32_t section_size = 40000;

const std::string skip_2 = "Bad block at 8000, 1 block(s) from 8000 will be skipped\n";
const std::string partial = "Data was only partially written due to error\n";
const std::string read_back_failed = "Read back of /dev/mtd7 failed\n";

struct Expected {
  int result = 0;
  std::string err;
  bool ptb_untouched = true;    // false: the PTB was stored (success) or left by its own store
  bool double_programs = false; // the erase of a block holding the old image failed
  int tables_written = 1;       // header-checksum lines of a success: one per block written
};

Expected fails(std::string err, bool ptb_untouched = true) {
  return {-1, std::move(err), ptb_untouched, false};
}
Expected succeeds(std::string err = skip_2) { return {0, std::move(err), false, false}; }

struct SweepCase {
  const char *name;
  const char *device;
  sim::OpKind kind;
  uint64_t clean_count; // operations of the kind on the device in a clean run
  Expected (*expected)(uint64_t n);
};

// --- The section's partition -------------------------------------------------

Expected part_query(uint64_t n) {
  const std::string failed = "ioctl(MEMGETBADBLOCK): Input/output error\n";
  if (n <= 16) { // the fit count, one query per block, before the erase
    return fails(failed + partial);
  }
  if (n <= 32) { // flash_eraseall's own queries: the command fails
    return fails("Fail on erase mtd device!\n");
  }
  if (n <= 35) { // the page loop entering blocks 0, 1, 2
    return fails(failed + partial);
  }
  if (n == 36) { // block 3, after the skip of block 2
    return fails(skip_2 + failed + partial);
  }
  if (n <= 40) { // the read-back walk
    return fails(skip_2 + failed + read_back_failed);
  }
  return succeeds();
}

Expected part_write(uint64_t n) {
  if (n <= 20) {
    return fails((n > 16 ? skip_2 : "") + "pwrite: Input/output error\n" + partial);
  }
  return succeeds();
}

// The read-back reads each erase block's written pages at once: blocks 0, 1
// and 3 (8, 8 and 4 pages).
Expected part_read(uint64_t n) {
  if (n <= 3) {
    return fails(skip_2 + "pread: Input/output error\n" + read_back_failed);
  }
  return succeeds();
}

// flash_eraseall goes on after a failed block erase and exits 0: a block of
// the section keeps the old image, the pages are programmed over it, and the
// read-back finds it. A stale block behind the section harms nothing.
Expected part_erase(uint64_t n) {
  const char *const first_pages[] = {"00000000", "00004000", "0000c000"}; // blocks 0, 1, 3
  if (n <= 3) {
    Expected e =
        fails(skip_2 + "Read back of /dev/mtd7 differs from the image at 0x" + first_pages[n - 1] + "\n");
    e.double_programs = true;
    return e;
  }
  return succeeds();
}

Expected part_info(uint64_t n) { return n == 1 ? fails("MEMGETINFO: Input/output error\n") : succeeds(); }

Expected part_ecc(uint64_t n) {
  return n <= 2 ? fails(skip_2 + "ECCGETSTATS: Input/output error\n" + read_back_failed) : succeeds();
}

// --- The PTB device ----------------------------------------------------------
// Reading: MEMGETINFO, one query, one read. Storing: MEMGETINFO, one query,
// erase, write, and the read of the stored block.

Expected ptb_info(uint64_t n) {
  if (n == 1) {
    return fails(skip_2 + "PTB MEMGETINFO: Input/output error\nflprog_get_part_table faild!\n");
  }
  if (n == 2) {
    return fails(skip_2 + "PTB MEMGETINFO: Input/output error\nflprog_set_part_table faild!\n");
  }
  return succeeds();
}

Expected ptb_query(uint64_t n) {
  if (n == 1) {
    return fails(skip_2 + "ioctl(MEMGETBADBLOCK): Input/output error\nflprog_get_part_table faild!\n");
  }
  if (n == 2) {
    return fails(skip_2 + "ioctl(MEMGETBADBLOCK): Input/output error\nflprog_set_part_table faild!\n");
  }
  return succeeds();
}

Expected ptb_read(uint64_t n) {
  if (n == 1) {
    return fails(skip_2 + "pread PTB: Input/output error\nflprog_get_part_table faild!\n");
  }
  if (n == 2) { // the check of the stored block: the table is on flash, unconfirmed
    return fails(skip_2 + "pread PTB: Input/output error\nflprog_set_part_table faild!\n", false);
  }
  return succeeds();
}

const std::string retired_0 = "PTB block 0x00000000 failed and is marked bad.\n";

// A first block failing its erase or its program is marked bad and the
// table goes to the next one.
Expected ptb_erase(uint64_t n) {
  return n == 1 ? succeeds(skip_2 + "PTB MEMERASE: Input/output error\n" + retired_0) : succeeds();
}

Expected ptb_write(uint64_t n) {
  if (n == 1) {
    Expected e = succeeds(skip_2 + "pwrite PTB: Input/output error\n" + retired_0);
    e.tables_written = 2;
    return e;
  }
  return succeeds();
}

class WriteFaults : public ::testing::TestWithParam<SweepCase> {};

uint64_t count_ops(const sim::NandSim &chip, sim::OpKind kind) {
  return static_cast<uint64_t>(std::count_if(chip.log().begin(), chip.log().end(),
                                             [&](const sim::Op &op) { return op.kind == kind; }));
}

TEST_P(WriteFaults, EveryOperationFailingInTurn) {
  const SweepCase &c = GetParam();
  const common::WriteRequest request = make_request(ker2_device, "ker2", section_offset, section_size);
  {
    WriterWorld clean(writer_testing::with_bad_blocks({2}));
    ASSERT_EQ(flash::nand_flash_write_file(package_path, request), 0);
    ASSERT_EQ(count_ops(clean.sim.mtd(c.device), c.kind), c.clean_count);
  }
  for (uint64_t n = 1; n <= c.clean_count + 1; ++n) {
    SCOPED_TRACE("operation " + std::to_string(n));
    WriterWorld world(writer_testing::with_bad_blocks({2}));
    world.sim.mtd(c.device).fail_nth(c.kind, n);
    const Expected e = c.expected(n);

    EXPECT_EQ(flash::nand_flash_write_file(package_path, request), e.result);
    EXPECT_EQ(world.sim.stderr_text(), e.err);
    const std::vector<uint8_t> table = world.table();
    if (e.result == 0) {
      std::string again;
      for (int k = 1; k < e.tables_written; ++k) {
        again += "The header crc32 is 0x" + hex8(world.expected_header_crc()) + " \n";
      }
      EXPECT_EQ(world.sim.stdout_text(), world.success_stdout(section_size) + again);
      EXPECT_EQ(world.read_skipping_bad(40960), padded(world.section(section_offset, section_size)));
    } else if (std::string(c.device) == ker2_device) {
      EXPECT_EQ(world.sim.stdout_text(), ""); // nothing recorded, nothing reported as written
    } else {
      EXPECT_THAT(world.sim.stdout_text(), ::testing::StartsWith("image_length = 0x00009c40\nimage_crc = 0x" +
                                                                 hex8(zlib_crc(world.package)) + "\n"));
    }
    if (e.ptb_untouched) {
      EXPECT_TRUE(world.ptb_untouched());
    }
    if (e.double_programs) {
      EXPECT_THAT(world.device.take_violations(), Each(HasSubstr("programmed twice without an erase")));
    } else {
      EXPECT_THAT(world.sim.violations(), IsEmpty());
    }
    EXPECT_FALSE(world.page_in_bad_block());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Writer, WriteFaults,
    ::testing::Values(
        SweepCase{"PartitionBadBlockQuery", "/dev/mtd7", sim::OpKind::bad_block_query, 40, part_query},
        SweepCase{"PartitionWrite", "/dev/mtd7", sim::OpKind::write, 20, part_write},
        SweepCase{"PartitionRead", "/dev/mtd7", sim::OpKind::read, 3, part_read},
        SweepCase{"PartitionEraseThroughEraseall", "/dev/mtd7", sim::OpKind::erase, 15, part_erase},
        SweepCase{"PartitionGeometry", "/dev/mtd7", sim::OpKind::get_info, 1, part_info},
        SweepCase{"PartitionEccStats", "/dev/mtd7", sim::OpKind::ecc_stats, 2, part_ecc},
        SweepCase{"PtbGeometry", "/dev/mtd2", sim::OpKind::get_info, 2, ptb_info},
        SweepCase{"PtbBadBlockQuery", "/dev/mtd2", sim::OpKind::bad_block_query, 2, ptb_query},
        SweepCase{"PtbRead", "/dev/mtd2", sim::OpKind::read, 2, ptb_read},
        SweepCase{"PtbErase", "/dev/mtd2", sim::OpKind::erase, 1, ptb_erase},
        SweepCase{"PtbWrite", "/dev/mtd2", sim::OpKind::write, 1, ptb_write}),
    [](const auto &p) { return std::string(p.param.name); });

// The power goes after each mutating operation of the write in turn; the ker2
// record on flash is the new one only when the call got to store it.
TEST(WritePowerCuts, TheRecordChangesOnlyWithTheStore) {
  const common::WriteRequest request = make_request(ker2_device, "ker2", section_offset, section_size);
  uint64_t mutations = 0;
  {
    WriterWorld clean(writer_testing::with_bad_blocks({2}));
    ASSERT_EQ(flash::nand_flash_write_file(package_path, request), 0);
    mutations = clean.sim.power().mutations();
  }
  ASSERT_EQ(mutations, 15u + 20u + 2u); // erases, pages, the PTB erase and write
  for (uint64_t cut = 0; cut < mutations; ++cut) {
    SCOPED_TRACE("power cut after " + std::to_string(cut) + " operations");
    WriterWorld world(writer_testing::with_bad_blocks({2}));
    world.sim.power().cut_after(cut);
    EXPECT_EQ(flash::nand_flash_write_file(package_path, request), -1);
    if (cut <= 35) { // up to the PTB erase, which fails
      EXPECT_TRUE(world.ptb_untouched());
    } else { // erased, and the write of the table failed: no table holds the new record
      EXPECT_NE(writer_testing::le32(world.table(), 272), section_size);
    }
    EXPECT_THAT(world.sim.violations(), IsEmpty());
  }
}

} // namespace
