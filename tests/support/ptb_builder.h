// Valid PTB images for tests, built byte by byte at the boot loader's own
// offsets (written here as numbers, independent of the tool's layout
// constants), and their placement on a simulated /dev/mtd2.
//
//   auto image = testing_support::PtbBuilder().cmdline("ubi.mtd=fs2").build();
//   sim::NandSim& nand = testing_support::install_ptb(sim, image);
//
// The default table holds:
//   - header: magic 0x524F4E47, version 0x20190826, a correct crc32;
//   - records (ver_num / ver_date / img_len, crc32 0x11110000 + index,
//     mem_addr 0x80000000 + index, flag index, magic 0x8732DFE6):
//       0 bst  1.0.0.1   2021/1/5    0x00010000
//       1 bld  2.1.0.3   2021/3/17   0x00040000
//       5 ker1 31.7.0.80 2021/12/31  0x00123456
//       7 ker2 31.7.0.79 2021/11/30  0x00120000
//       8 fs2  31.7.0.79 2021/11/30  0x02000000
//      11 fs1  31.7.0.80 2021/12/31  0x02400000
//     every other record is all zero;
//   - DeviceInfo: magic 0x8732DFE6, sn "KV2107A00042", auto_boot 1,
//     auto_dl bytes A5 5A 3C C3 (so that a setter storing fewer than its
//     four bytes shows), bootdelay 3, chipinfo "A53 quad 1.2GHz NAND 256MiB",
//     cmdline "console=ttyS0 ubi.mtd=fs1 root=ubi0:rootfs rootfstype=ubifs",
//     net[0] 02:00:00:00:00:01 192.168.1.10/255.255.255.0 gw 192.168.1.1;
//   - FDT area: magic 0xD00DFEED (big-endian) at 6208, version 17 at 6228;
//   - every byte the tool does not interpret (reserved ranges, the other
//     DeviceInfo fields and net slots, the rest of the FDT area) filled with
//     the pattern byte filler(offset), so that a tool that zeroes them shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/sim/nand_sim.h"
#include "platform/sim/sim_platform.h"

namespace testing_support {

// The pattern byte at an offset of the image and of the bytes behind it.
uint8_t filler(size_t offset);

class PtbBuilder {
public:
  PtbBuilder(); // the default table above

  // Record `index` (0..31) with its magic; img_len 0 leaves the magic as given.
  PtbBuilder &entry(int index, uint32_t ver_num, uint32_t ver_date, uint32_t img_len,
                    uint32_t magic = 0x8732DFE6);
  PtbBuilder &clear_entry(int index);            // all 28 bytes zero
  PtbBuilder &cmdline(const std::string &text);  // NUL-padded to 256 bytes, cut at 256
  PtbBuilder &chipinfo(const std::string &text); // NUL-padded to 64 bytes, cut at 64
  PtbBuilder &dev_magic(uint32_t magic);
  PtbBuilder &fdt(uint32_t magic, uint32_t version); // the big-endian FDT header words
  // Raw bytes and little-endian words at a table offset.
  PtbBuilder &bytes(size_t offset, const std::vector<uint8_t> &values);
  PtbBuilder &le32(size_t offset, uint32_t value);
  // Skips the header stamp: build() then leaves bytes 0..11 as set.
  PtbBuilder &unstamped();

  // The 40960-byte table; stamped (magic, version, crc32) unless unstamped().
  std::vector<uint8_t> build() const;

private:
  std::vector<uint8_t> table_;
  bool stamp_ = true;
};

// The reflected CRC-32, bit by bit (an oracle independent of the tool's).
uint32_t reference_crc32(const uint8_t *data, size_t size);

// The 40960-byte table as a store leaves it: magic 0x524F4E47, version
// 0x20190826 and the crc32 of bytes 8..40959 in its header.
std::vector<uint8_t> stamped(std::vector<uint8_t> table);

// The line a store prints before it writes a table with the checksum.
std::string crc_line(uint32_t crc);

// Reading tables back. The 40960 bytes in the first block of /dev/mtd2
// without a bad-block marker on flash, where the boot loader looks.
std::vector<uint8_t> stored_table(sim::SimPlatform &platform);
// The table has the magic 0x524F4E47 and the right checksum of bytes 8..40959.
bool valid_table(const std::vector<uint8_t> &table);
// The cmdline field up to its first NUL byte.
std::string cmdline_of(const std::vector<uint8_t> &table);
// The 28 bytes of the partition's record.
std::vector<uint8_t> record_of(const std::vector<uint8_t> &table, int partition);

// The PTB device of the nandsim chip: 1 MiB of 128 KiB blocks, 2048-byte pages.
sim::Geometry ptb_geometry(uint32_t erasesize = 128u << 10, uint32_t blocks = 8);

// Adds "/dev/mtd2" with the geometry, marks the bad blocks and places the
// image at the first good block; the bytes after it up to the end of that
// erase block (or of the blocks the 40960-byte table spans, when blocks are
// smaller) are filler(offset from the table's start). Returns the chip.
sim::NandSim &install_ptb(sim::SimPlatform &platform, const std::vector<uint8_t> &image,
                          sim::Geometry geometry = ptb_geometry(),
                          const std::vector<uint32_t> &bad_blocks = {});

// The default table's records as the info report lists them, fs1 running
// (its command line selects ubi.mtd=fs1).
inline const std::string default_records_report =
    "bst: \n\tversion = 1.0.0.1 \n\tsize = 0x00010000 (64 K) \n\tdate = 2021/1/5 \n"
    "bld: \n\tversion = 2.1.0.3 \n\tsize = 0x00040000 (256 K) \n\tdate = 2021/3/17 \n"
    "ker1: \n\tversion = 31.7.0.80 \n\tsize = 0x00123456 (1165 K) \n\tdate = 2021/12/31 \n"
    "ker2: \n\tversion = 31.7.0.79 \n\tsize = 0x00120000 (1152 K) \n\tdate = 2021/11/30 \n"
    "fs2: \n\tversion = 31.7.0.79 \n\tsize = 0x02000000 (32768 K) \n\tdate = 2021/11/30 \n"
    "fs1:(current) \n\tversion = 31.7.0.80 \n\tsize = 0x02400000 (36864 K) \n"
    "\tdate = 2021/12/31 \n";

} // namespace testing_support
