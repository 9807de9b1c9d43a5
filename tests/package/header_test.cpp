/*
 * Pins down the byte layout of the 2048-byte package header from both directions. One test builds
 * a package and reads its raw bytes, the next two decode and encode single entries in a header
 * filled with a marker byte, and the last two check the fixed entry names and the rule for a
 * present section. The expected positions are written out as numbers, so a layout error shared by
 * writer and reader still shows. They follow from entries of 76 bytes: six little-endian 32-bit
 * fields, a 16-byte name, a 33-byte digest text and 3 reserved bytes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "package/package.h"
#include "tests/support/bytes.h"
#include "tests/support/package_builder.h"

namespace {

using testing_support::le32;
using testing_support::PackageBuilder;

// The builder (and so mkupfw) writes the fields where the format puts them.
TEST(PackageHeader, BuilderWritesFieldsAtTheFormatsOffsets) {
  // Entry 1 stays unused between the two sections, so its 76 bytes must remain zero. The date,
  // address and flag values differ from one another so that swapped fields show.
  const std::string file = PackageBuilder()
                               .section(0, "abc")
                               .section(2, std::string(1000, 'a'), 0x1F070051)
                               .date(2, 0x07E50C1F)
                               .addr(2, 0x80008000)
                               .flag(2, 7)
                               .build();
  // Sections follow each other without padding, which puts entry 2's section at 2048 + 3 = 2051.
  ASSERT_EQ(file.size(), 2048u + 3 + 1000);
  // Entry 2 starts at byte 152.
  EXPECT_EQ(le32(file, 152), 2051u);       // offset
  EXPECT_EQ(le32(file, 156), 1000u);       // size
  EXPECT_EQ(le32(file, 160), 0x1F070051u); // version 31.7.0.81
  EXPECT_EQ(le32(file, 164), 0x80008000u); // addr
  EXPECT_EQ(le32(file, 168), 7u);          // flag
  EXPECT_EQ(le32(file, 172), 0x07E50C1Fu); // date 2021/12/31
  // No name was given for entry 2; the builder filled in the fixed one and padded it with zeros to
  // 16 bytes.
  EXPECT_EQ(file.substr(176, 16), std::string("fs_cv") + std::string(11, '\0'));
  EXPECT_EQ(file.substr(192, 32), "b867829e0b155dc0b0d832b183f8bbdc");
  EXPECT_EQ(file[224], '\0');
  EXPECT_EQ(file.substr(225, 3), std::string(3, '\0'));
  // Entry 0 at byte 0, its section right after the header.
  EXPECT_EQ(le32(file, 0), 2048u);
  EXPECT_EQ(le32(file, 4), 3u);
  EXPECT_EQ(file.substr(24, 4), std::string("bld") + '\0');
  EXPECT_EQ(file.substr(40, 33), std::string("7999dc75e8da648c6727e137c5b77803") + '\0');
  EXPECT_EQ(file.substr(2048, 3), "abc");
  EXPECT_EQ(file.substr(2051), std::string(1000, 'a'));
  // Nothing else in the header is set.
  EXPECT_EQ(file.substr(76, 76), std::string(76, '\0'));
  // Byte 228 is 3 * 76, the start of entry 3, so this covers the remaining entries and the 604
  // bytes after entry 18.
  EXPECT_EQ(file.substr(228, 2048 - 228), std::string(2048 - 228, '\0'));
}

// The reader decodes the fields at the format's offsets, on a header built
// byte by byte here.
TEST(PackageHeader, EntryIsDecodedFromTheFormatsOffsets) {
  package::PackageHeader header;
  // The marker makes a field read from outside entry 18 come out as 0xEE bytes.
  std::memset(header.bytes, 0xEE, sizeof header.bytes);
  // The bytes of each number differ, so a wrong byte order shows: 01 02 03 04 must give
  // 0x04030201. The name and digest fields are filled to their last byte, with X where a digest's
  // terminator would be.
  const uint8_t entry18[76] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x51, 0x00, 0x07, 0x1F, 0x11,
                               0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x1F, 0x0C, 0xE5, 0x07, 'A',  'B',
                               'C',  'D',  'E',  'F',  'G',  'H',  'I',  'J',  'K',  'L',  'M',  'N',  'O',
                               'P',  '0',  '1',  '2',  '3',  '4',  '5',  '6',  '7',  '8',  '9',  'a',  'b',
                               'c',  'd',  'e',  'f',  '0',  '1',  '2',  '3',  '4',  '5',  '6',  '7',  '8',
                               '9',  'a',  'b',  'c',  'd',  'e',  'f',  'X',  0x99, 0x99, 0x99};
  // 1368 is 18 * 76; the entry ends at 1444.
  std::memcpy(header.bytes + 1368, entry18, sizeof entry18);
  const package::PackageEntry entry = package::package_entry(header, 18);
  EXPECT_EQ(entry.offset, 0x04030201u);
  EXPECT_EQ(entry.size, 0x08070605u);
  EXPECT_EQ(entry.version, 0x1F070051u);
  EXPECT_EQ(entry.addr, 0x44332211u);
  EXPECT_EQ(entry.flag, 0x88776655u);
  EXPECT_EQ(entry.date, 0x07E50C1Fu);
  // Neither text field has a terminator here, so the strings are built with explicit lengths.
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(entry.name), 16), "ABCDEFGHIJKLMNOP");
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(entry.md5), 33), "0123456789abcdef0123456789abcdefX");
}

TEST(PackageHeader, SetEntryRoundTripsAndLeavesReservedBytes) {
  package::PackageHeader header;
  std::memset(header.bytes, 0xEE, sizeof header.bytes);
  package::PackageEntry entry{};
  entry.offset = 0x800;
  entry.size = 0x10;
  // Three bytes take the terminator along; the rest of the name is zero from the entry's
  // initialization.
  std::memcpy(entry.name, "ai", 3);
  package::set_package_entry(header, 6, entry);
  // 0x800 is stored low byte first, as 00 08.
  EXPECT_EQ(header.bytes[456], 0x00); // entry 6 at 456: offset 0x800
  EXPECT_EQ(header.bytes[457], 0x08);
  EXPECT_EQ(header.bytes[460], 0x10);
  EXPECT_EQ(header.bytes[480], 'a');
  EXPECT_EQ(header.bytes[455], 0xEE); // entry 5's reserved bytes
  EXPECT_EQ(header.bytes[529], 0xEE); // entry 6's reserved bytes 529..531
  EXPECT_EQ(header.bytes[531], 0xEE);
  EXPECT_EQ(header.bytes[532], 0xEE); // entry 7
  const package::PackageEntry back = package::package_entry(header, 6);
  EXPECT_EQ(back.offset, 0x800u);
  EXPECT_EQ(back.size, 0x10u);
  EXPECT_EQ(std::memcmp(back.name, entry.name, 16), 0);
}

TEST(PackageHeader, EntryNameTable) {
  const char *expected[7] = {"bld", "ker", "fs_cv", "bst", "tool", "cmd", "ai"};
  for (int i = 0; i < 7; ++i) {
    EXPECT_STREQ(package::entry_names[i], expected[i]) << i;
  }
}

// Both values must be non-zero and nothing else is asked: offset 1 with size 1 counts as present
// although it lies inside the header.
TEST(PackageHeader, PresentMeansOffsetAndSizeNonZero) {
  struct Case {
    uint32_t offset, size;
    bool present;
  };
  for (const Case c :
       {Case{0, 0, false}, Case{0, 5, false}, Case{2048, 0, false}, Case{2048, 5, true}, Case{1, 1, true}}) {
    package::PackageEntry entry{};
    entry.offset = c.offset;
    entry.size = c.size;
    EXPECT_EQ(package::entry_present(entry), c.present) << c.offset << " " << c.size;
  }
}

} // namespace
