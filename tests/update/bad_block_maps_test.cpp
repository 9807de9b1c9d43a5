// Bad erase blocks on every partition a full update writes (bld, ker2, fs2,
// bst, ai): random maps from fixed seeds, and maps that leave too little
// room. No page may land in a bad block; each partition, read back over its
// good blocks, holds its section padded with 0xFF and then erased flash; each
// PTB record holds the section's fields. A section that does not fit the good
// blocks is refused before the update writes anything: every partition and
// record untouched, the command line not switched.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/bytes.h"
#include "tests/support/sim_fixture.h"
#include "tests/support/update_device.h"
#include "update/update.h"

namespace {

using namespace testing_support;

constexpr const char *package_path = "/dev/shm/updateFW.bin";
constexpr uint32_t block_size = 128u << 10;
constexpr uint32_t blocks_per_partition = 8; // the device's 1 MiB partitions
constexpr uint32_t pages_per_block = 64;

const std::string old_cmdline = "console=ttyS0 ubi.mtd=fs1 root=ubi0:rootfs rootfstype=ubifs";
const std::string new_cmdline = "console=ttyS0 ubi.mtd=fs2 root=ubi0:rootfs rootfstype=ubifs";

// A NAND section of the update and the partition it goes to with slot 1 running.
struct Target {
  int entry;     // package entry index
  int partition; // PTB record index and /dev/mtdN
  int code;      // the update's result when writing it fails
};

// In the order the update writes them; the device tree (entry 4) goes into
// the PTB between bst and ai.
const Target targets[] = {{0, 1, -5}, {1, 7, -8}, {2, 8, -9}, {3, 0, -17}, {6, 9, -1}};

// Sections that span several erase blocks: bld 98 pages (2 blocks), kernel
// 147 (3), root file system 293 (5), bst 35 (1), ai 220 (4).
std::vector<PackageSection> spanning_sections() {
  std::vector<PackageSection> sections = full_sections();
  sections[0].data = pattern(200000, 11);
  sections[1].data = pattern(300000, 12);
  sections[2].data = pattern(600000, 13);
  sections[3].data = pattern(70000, 14);
  sections[5].data = pattern(450000, 16);
  return sections;
}

const PackageSection &section_of(const std::vector<PackageSection> &sections, int entry) {
  for (const PackageSection &s : sections) {
    if (s.index == entry) {
      return s;
    }
  }
  throw std::logic_error("no such section");
}

uint32_t pages_of(const std::string &data) { return static_cast<uint32_t>((data.size() + 2047) / 2048); }

// The bad blocks of one partition, by block number.
using BlockMap = std::vector<uint32_t>;

uint32_t good_blocks(const BlockMap &bad) { return blocks_per_partition - static_cast<uint32_t>(bad.size()); }

bool contains(const BlockMap &bad, uint32_t block) {
  return std::find(bad.begin(), bad.end(), block) != bad.end();
}

// The line the page loop prints for each bad block it steps over: those
// before the block that takes the section's last page.
std::string skip_lines(const BlockMap &bad, uint32_t pages) {
  std::string lines;
  uint32_t blocks_needed = (pages + pages_per_block - 1) / pages_per_block;
  for (uint32_t block = 0; blocks_needed > 0 && block < blocks_per_partition; ++block) {
    if (contains(bad, block)) {
      char line[96];
      std::snprintf(line, sizeof line, "Bad block at %x, 1 block(s) from %x will be skipped\n",
                    block * block_size, block * block_size);
      lines += line;
    } else {
      --blocks_needed;
    }
  }
  return lines;
}

std::string fit_refusal(const std::string &data) {
  char line[128];
  std::snprintf(line, sizeof line,
                "Image %zu bytes, NAND page 2048 bytes, OOB area 64 bytes, device size 1048576 bytes\n",
                data.size());
  return std::string(line) + "Input file does not fit into device: No space left on device\n" +
         "Data was only partially written due to error\n";
}

class BadBlockMaps : public SimTest {
protected:
  // The device with the bad blocks, one map per target, and the package.
  void install(const std::vector<BlockMap> &maps, const std::vector<PackageSection> &sections) {
    install_device(sim);
    for (size_t t = 0; t < std::size(targets); ++t) {
      for (const uint32_t block : maps[t]) {
        chip(targets[t].partition).set_bad(block);
      }
    }
    sections_ = sections;
    package_ = make_package(sections);
    sim.set_file(package_path, package_);
    package_crc_ = reference_crc32(reinterpret_cast<const uint8_t *>(package_.data()), package_.size());
    ptb_before_ = table();
    for (const Target &target : targets) {
      contents_before_.push_back(chip(target.partition).contents());
    }
  }
  int run() { return update::update_firmware(package_path); }

  sim::NandSim &chip(int partition) { return sim.mtd("/dev/mtd" + std::to_string(partition)); }
  std::vector<uint8_t> table() { return sim.mtd("/dev/mtd2").bytes(0, 40960); }

  // The partition's good blocks in order, as the boot loader reads them.
  std::string good_area(int partition) {
    sim::NandSim &nand = chip(partition);
    std::string bytes;
    for (uint32_t block = 0; block < blocks_per_partition; ++block) {
      if (!nand.is_bad(block)) {
        bytes += flash_text(nand, uint64_t{block} * block_size, block_size);
      }
    }
    return bytes;
  }

  // Written and recorded: the good blocks hold the section, 0xFF-padded to
  // the page, then erased flash; no page went into a bad block; the record
  // holds crc32 (the whole package), ver_num, ver_date, img_len, mem_addr,
  // flag and the magic.
  void expect_written(const Target &target) {
    SCOPED_TRACE("partition " + std::to_string(target.partition));
    const PackageSection &s = section_of(sections_, target.entry);
    std::string expected = padded(s.data);
    expected.resize(good_blocks_of(target.partition) * block_size, '\xFF');
    EXPECT_TRUE(good_area(target.partition) == expected);
    for (const uint32_t page : chip(target.partition).programmed_pages()) {
      EXPECT_FALSE(chip(target.partition).is_bad(page / pages_per_block)) << "page " << page;
    }
    const std::vector<uint8_t> t = table();
    expect_record(t, target.partition, s, package_crc_);
  }

  // Refused or never reached: not erased, nothing programmed, record as before.
  void expect_untouched(size_t t) {
    const Target &target = targets[t];
    SCOPED_TRACE("partition " + std::to_string(target.partition));
    EXPECT_TRUE(chip(target.partition).contents() == contents_before_[t]);
    EXPECT_TRUE(chip(target.partition).programmed_pages().empty());
    for (const std::string &command : sim.commands()) {
      EXPECT_NE(command, "/usr/sbin/flash_eraseall /dev/mtd" + std::to_string(target.partition) + " ");
    }
    EXPECT_EQ(record_of(table(), target.partition), record_of(ptb_before_, target.partition));
  }

  uint32_t good_blocks_of(int partition) {
    uint32_t good = 0;
    for (uint32_t block = 0; block < blocks_per_partition; ++block) {
      good += chip(partition).is_bad(block) ? 0 : 1;
    }
    return good;
  }

  // Runs the update and checks every target against the maps: the first
  // section that does not fit ends the update with its code before anything
  // is written, its fit lines before any request line; every partition is
  // then untouched. When all fit, all are written.
  void run_and_check(const std::vector<BlockMap> &maps) {
    std::string expected_err;
    size_t refused = std::size(targets);
    for (size_t t = 0; t < std::size(targets) && refused == std::size(targets); ++t) {
      const std::string &data = section_of(sections_, targets[t].entry).data;
      if (pages_of(data) > good_blocks(maps[t]) * pages_per_block) {
        refused = t;
        expected_err = fit_refusal(data);
        if (targets[t].entry == 6) {
          expected_err += "nand_flash_write_file unkown parttition faild!\n";
        }
      } else {
        expected_err += skip_lines(maps[t], pages_of(data));
      }
    }
    const int result = run();
    EXPECT_EQ(sim.stderr_text(), expected_err);
    for (size_t t = 0; t < std::size(targets); ++t) {
      if (refused == std::size(targets)) {
        expect_written(targets[t]);
      } else {
        expect_untouched(t);
      }
    }
    if (refused != std::size(targets)) {
      EXPECT_THAT(sim.stdout_text(), ::testing::Not(::testing::HasSubstr("Update ")));
      EXPECT_TRUE(sim.mtd("/dev/mtd2").programmed_pages().empty());
    }
    if (refused == std::size(targets)) {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(cmdline_of(table()), new_cmdline);
    } else {
      EXPECT_EQ(result, targets[refused].code);
      EXPECT_EQ(cmdline_of(table()), old_cmdline);
    }
    // The stored table is whole: magic and checksum.
    const std::vector<uint8_t> t = table();
    EXPECT_EQ(le32(t, 0), 0x524F4E47u);
    EXPECT_EQ(le32(t, 4), reference_crc32(t.data() + 8, 40952));
  }

  std::vector<PackageSection> sections_;
  std::string package_;
  uint32_t package_crc_ = 0;
  std::vector<uint8_t> ptb_before_;
  std::vector<std::vector<uint8_t>> contents_before_;
};

// A quarter of the blocks bad on average. mt19937's output is fixed by the
// standard, so each seed gives the same maps everywhere.
std::vector<BlockMap> random_maps(uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<BlockMap> maps(std::size(targets));
  for (BlockMap &map : maps) {
    for (uint32_t block = 0; block < blocks_per_partition; ++block) {
      if (random() % 4 == 0) {
        map.push_back(block);
      }
    }
  }
  return maps;
}

std::string describe(const std::vector<BlockMap> &maps) {
  std::string text;
  for (size_t t = 0; t < maps.size(); ++t) {
    // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on
    // " mtd" + string.
    text.append(" mtd").append(std::to_string(targets[t].partition)).append(":");
    for (const uint32_t block : maps[t]) {
      text.append(" ").append(std::to_string(block));
    }
  }
  return text;
}

class RandomBadBlockMaps : public BadBlockMaps, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(RandomBadBlockMaps, NoPageInABadBlockAndEverySectionReadsBack) {
  const std::vector<BlockMap> maps = random_maps(GetParam());
  SCOPED_TRACE("bad blocks" + describe(maps));
  install(maps, spanning_sections());
  run_and_check(maps);
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomBadBlockMaps, ::testing::Range(1u, 21u));

// The twenty seeds reach both outcomes, so the table above keeps testing both.
TEST(RandomBadBlockMapSeeds, IncludeMapsThatDoNotFit) {
  const std::vector<PackageSection> sections = spanning_sections();
  int refused = 0;
  size_t bad_blocks = 0;
  std::string refusals;
  for (uint32_t seed = 1; seed < 21; ++seed) {
    const std::vector<BlockMap> maps = random_maps(seed);
    for (const BlockMap &map : maps) {
      bad_blocks += map.size();
    }
    for (size_t t = 0; t < std::size(targets); ++t) {
      if (pages_of(section_of(sections, targets[t].entry).data) > good_blocks(maps[t]) * pages_per_block) {
        ++refused;
        refusals += " seed " + std::to_string(seed) + " mtd" + std::to_string(targets[t].partition);
        break;
      }
    }
  }
  EXPECT_GT(refused, 0);
  EXPECT_LT(refused, 20);
  std::cout << "bad-block maps: 20 seeds, " << bad_blocks << " bad blocks, " << 20 - refused
            << " full updates, " << refused << " refused:" << refusals << "\n";
}

// --- Too few good blocks -----------------------------------------------------

struct FitCase {
  const char *name;
  size_t target;        // index into targets
  BlockMap bad;         // bad blocks of that partition
  size_t section_bytes; // the section's size
};

class TooFewGoodBlocks : public BadBlockMaps, public ::testing::WithParamInterface<FitCase> {};

// Every other partition is free of bad blocks; the section of the case's
// partition gets the case's size.
TEST_P(TooFewGoodBlocks, RefusedBeforeTheEraseOrWrittenWhenItJustFits) {
  const FitCase &c = GetParam();
  std::vector<BlockMap> maps(std::size(targets));
  maps[c.target] = c.bad;
  std::vector<PackageSection> sections = full_sections();
  for (PackageSection &s : sections) {
    if (s.index == targets[c.target].entry) {
      s.data = pattern(c.section_bytes, 21);
    }
  }
  install(maps, sections);
  run_and_check(maps);
}

INSTANTIATE_TEST_SUITE_P(Cases, TooFewGoodBlocks,
                         ::testing::Values(
                             // Three good blocks take 192 pages: 393216 bytes fit, one more byte
                             // needs a padded 193rd page.
                             FitCase{"KernelFitsExactly", 1, {0, 2, 4, 5, 6}, 393216},
                             FitCase{"KernelOneByteTooMany", 1, {0, 2, 4, 5, 6}, 393217},
                             FitCase{"BldAllBlocksBad", 0, {0, 1, 2, 3, 4, 5, 6, 7}, 5000},
                             FitCase{"BldSevenBadLastGood", 0, {0, 1, 2, 3, 4, 5, 6}, 131072},
                             FitCase{"BldSevenBadOnePageTooMany", 0, {0, 1, 2, 3, 4, 5, 6}, 131073},
                             FitCase{"FsBadAtBothEnds", 2, {0, 7}, 6 * 131072 + 1},
                             FitCase{"FsBadAtBothEndsFits", 2, {0, 7}, 6 * 131072},
                             FitCase{"BstLastBlockOnlyBad", 3, {7}, 7 * 131072 + 2048},
                             FitCase{"AiHalfBad", 4, {1, 3, 5, 7}, 4 * 131072 + 100}),
                         [](const auto &p) { return std::string(p.param.name); });

} // namespace
