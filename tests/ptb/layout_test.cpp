/*
 * Pins the byte layout that code reading the partition table relies on: the order of the partition
 * names, the place and byte order of record fields, and the header values that make a device tree
 * count as present. Offsets are written out as plain numbers beside the accessors, so that a put
 * and a get sharing one wrong offset still fail.
 */
#include "ptb/layout.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ptb/ptb.h"
#include "tests/support/ptb_builder.h"

namespace {

TEST(PtbLayout, PartitionNameTable) {
  const std::vector<std::string> expected = {"bst", "bld",  "ptb", "atf",  "pba", "ker1",
                                             "sec", "ker2", "fs2", "ai",   "dsp", "fs1",
                                             "cfg", "oem",  "rsd", "cfg2", "raw", "all"};
  ASSERT_EQ(ptb::partition_name_count, 18);
  for (int i = 0; i < 18; ++i) {
    EXPECT_EQ(ptb::partition_names[i], expected[static_cast<size_t>(i)]) << i;
  }
}

TEST(PtbLayout, EntryFieldsAtTheRecordsOffsets) {
  std::vector<uint8_t> table(40960, 0);
  ptb::entry_put(table.data(), 11, ptb::entry_img_len, 0x01020304);
  // Record 11 starts at 64 + 28 * 11 = 372; img_len is its fourth word.
  EXPECT_EQ(table[384], 0x04);
  EXPECT_EQ(table[385], 0x03);
  EXPECT_EQ(table[386], 0x02);
  EXPECT_EQ(table[387], 0x01);
  EXPECT_EQ(ptb::entry_get(table.data(), 11, ptb::entry_img_len), 0x01020304u);
  // Record 31 starts at 64 + 28 * 31 = 932; its magic is the seventh and last word, bytes 956 to
  // 959.
  ptb::entry_put(table.data(), 31, ptb::entry_magic, 0x8732DFE6);
  EXPECT_EQ(table[956], 0xE6);
  EXPECT_EQ(table[959], 0x87);
}

TEST(PtbLayout, DeviceTreeNeedsMagicAndVersionAbove16) {
  struct Case {
    uint32_t magic, version;
    bool has_fdt;
  };
  // Version 0xFFFFFFFF has to count as above 16, which a signed comparison would get wrong.
  for (const Case c : {Case{0xD00DFEED, 17, true}, Case{0xD00DFEED, 16, false},
                       Case{0xD00DFEED, 0xFFFFFFFF, true}, Case{0xEDFE0DD0, 17, false}, Case{0, 17, false}}) {
    SCOPED_TRACE(std::to_string(c.magic) + " " + std::to_string(c.version));
    const std::vector<uint8_t> table = testing_support::PtbBuilder().fdt(c.magic, c.version).build();
    EXPECT_EQ(ptb::ptb_has_fdt(table.data()), c.has_fdt);
  }
  // The same header without the builder: both words are big-endian, and the version fills bytes
  // 6228 to 6231, so 17 goes into the last one.
  std::vector<uint8_t> raw(40960, 0);
  const std::vector<uint8_t> header = {0xD0, 0x0D, 0xFE, 0xED};
  std::copy(header.begin(), header.end(), raw.begin() + 6208);
  raw[6231] = 17;
  EXPECT_TRUE(ptb::ptb_has_fdt(raw.data()));
}

} // namespace
