/*
 * Builds 40960-byte partition tables for tests, puts them on a simulated NAND and reads them back
 * for checking. The builder starts from a full default table; its chained setters overwrite fields
 * in place, and build() returns a copy, by default with its signature words and checksum filled in
 * last. install_ptb() places such an image at the first good block of /dev/mtd2, and
 * stored_table() later fetches the table from there. The remaining helpers check a table's
 * checksum or cut single fields out of it at the same fixed offsets.
 */
#include "tests/support/ptb_builder.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "tests/support/bytes.h"

namespace testing_support {
namespace {

constexpr size_t table_bytes = 40960;

void put32(std::vector<uint8_t> &table, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    table[offset + i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

// Most significant byte first, unlike put32: the flattened device tree header that fdt() writes is
// big-endian.
void put_be32(std::vector<uint8_t> &table, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    table[offset + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
  }
}

// Fills the whole field, so nothing of an earlier, longer text survives. Text of `size` bytes or
// more is cut and leaves no terminating zero.
void put_text(std::vector<uint8_t> &table, size_t offset, size_t size, const std::string &text) {
  for (size_t i = 0; i < size; ++i) {
    table[offset + i] = i < text.size() ? static_cast<uint8_t>(text[i]) : 0;
  }
}

} // namespace

// The shifted offset keeps the pattern from repeating every 256 bytes: offset 0 gives 7, offset
// 256 gives 6. Data moved by a whole number of such pages therefore still shows up in a
// comparison.
uint8_t filler(size_t offset) { return static_cast<uint8_t>((offset * 131 + 7) ^ (offset >> 8)); }

// Plain bitwise CRC-32, reflected, starting from all ones and inverted at the end; the ASCII text
// "123456789" gives 0xCBF43926.
uint32_t reference_crc32(const uint8_t *data, size_t size) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; ++i) {
    c ^= data[i];
    for (int bit = 0; bit < 8; ++bit) {
      c = (c & 1u) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
  }
  return ~c;
}

// Filler goes down first, so bytes that no field claims hold a known pattern and a stray write to
// them can be noticed. The fields must follow it.
PtbBuilder::PtbBuilder() : table_(table_bytes) {
  for (size_t i = 0; i < table_.size(); ++i) {
    table_[i] = filler(i);
  }
  // 64 + 32 * 28 = 960, so the cleared range ends right where dev_magic() writes. Records not set
  // below stay all zero.
  std::fill(table_.begin() + 64, table_.begin() + 960, uint8_t{0}); // the 32 records
  entry(0, 0x01000001, 0x07E50105, 0x00010000);
  entry(1, 0x02010003, 0x07E50311, 0x00040000);
  entry(5, 0x1F070050, 0x07E50C1F, 0x00123456);
  entry(7, 0x1F07004F, 0x07E50B1E, 0x00120000);
  entry(8, 0x1F07004F, 0x07E50B1E, 0x02000000);
  entry(11, 0x1F070050, 0x07E50C1F, 0x02400000);
  dev_magic(0x8732DFE6);
  put_text(table_, 964, 32, "KV2107A00042");
  table_[997] = 1;                                   // auto_boot
  bytes(2028, {0x02, 0x00, 0x00, 0x00, 0x00, 0x01}); // net[0].mac
  bytes(2034, {0xC0, 0xA8, 0x01, 0x0A});             // net[0].ip
  bytes(2038, {0xFF, 0xFF, 0xFF, 0x00});             // net[0].mask
  bytes(2042, {0xC0, 0xA8, 0x01, 0x01});             // net[0].gw
  bytes(2136, {0xA5, 0x5A, 0x3C, 0xC3});             // auto_dl: every byte non-zero
  bytes(2140, {0xC0, 0xA8, 0x01, 0x02});             // tftpd
  table_[3200] = 3;                                  // bootdelay
  chipinfo("A53 quad 1.2GHz NAND 256MiB");
  cmdline("console=ttyS0 ubi.mtd=fs1 root=ubi0:rootfs rootfstype=ubifs");
  fdt(0xD00DFEED, 17);
}

// Records are 28 bytes from offset 64, so index 5 starts at 204. The index must be 0 to 31; 32
// would land on the device magic at 960.
PtbBuilder &PtbBuilder::entry(int index, uint32_t ver_num, uint32_t ver_date, uint32_t img_len,
                              uint32_t magic) {
  const size_t record = 64 + 28 * static_cast<size_t>(index);
  put32(table_, record + 0, 0x11110000u + static_cast<uint32_t>(index));
  put32(table_, record + 4, ver_num);
  put32(table_, record + 8, ver_date);
  put32(table_, record + 12, img_len);
  put32(table_, record + 16, 0x80000000u + static_cast<uint32_t>(index));
  put32(table_, record + 20, static_cast<uint32_t>(index));
  put32(table_, record + 24, magic);
  return *this;
}

PtbBuilder &PtbBuilder::clear_entry(int index) {
  const size_t record = 64 + 28 * static_cast<size_t>(index);
  std::fill(table_.begin() + static_cast<ptrdiff_t>(record),
            table_.begin() + static_cast<ptrdiff_t>(record + 28), uint8_t{0});
  return *this;
}

PtbBuilder &PtbBuilder::cmdline(const std::string &text) {
  put_text(table_, 3265, 256, text);
  return *this;
}

PtbBuilder &PtbBuilder::chipinfo(const std::string &text) {
  put_text(table_, 3201, 64, text);
  return *this;
}

PtbBuilder &PtbBuilder::dev_magic(uint32_t magic) {
  put32(table_, 960, magic);
  return *this;
}

// The version sits 20 bytes into the header: 6208 + 20 = 6228.
PtbBuilder &PtbBuilder::fdt(uint32_t magic, uint32_t version) {
  put_be32(table_, 6208, magic);
  put_be32(table_, 6228, version);
  return *this;
}

PtbBuilder &PtbBuilder::bytes(size_t offset, const std::vector<uint8_t> &values) {
  if (offset + values.size() > table_.size()) {
    throw std::out_of_range("PtbBuilder::bytes past the table");
  }
  std::copy(values.begin(), values.end(), table_.begin() + static_cast<ptrdiff_t>(offset));
  return *this;
}

PtbBuilder &PtbBuilder::le32(size_t offset, uint32_t value) {
  put32(table_, offset, value);
  return *this;
}

// Keeps the first twelve bytes as the filler or the caller left them; otherwise build() overwrites
// any values set there.
PtbBuilder &PtbBuilder::unstamped() {
  stamp_ = false;
  return *this;
}

std::vector<uint8_t> PtbBuilder::build() const { return stamp_ ? stamped(table_) : table_; }

std::vector<uint8_t> stamped(std::vector<uint8_t> table) {
  put32(table, 0, 0x524F4E47);
  // Must precede the checksum, which covers everything from byte 8 on, this word included.
  put32(table, 8, 0x20190826);
  put32(table, 4, reference_crc32(table.data() + 8, table_bytes - 8));
  return table;
}

std::vector<uint8_t> stored_table(sim::SimPlatform &platform) {
  const sim::NandSim &nand = platform.mtd("/dev/mtd2");
  uint32_t block = 0;
  // The boot loader's rule: the first block without a marker on flash (the
  // kernel's in-memory table may hold more blocks bad until the next boot).
  while (block < nand.block_count() && nand.has_marker(block)) {
    ++block;
  }
  // With erase blocks smaller than the table, the read runs on into the blocks that follow.
  return nand.bytes(uint64_t{block} * nand.geometry().erasesize, table_bytes);
}

bool valid_table(const std::vector<uint8_t> &table) {
  // The size test comes first, so a short vector is rejected before any offset is read.
  return table.size() == table_bytes && le32(table, 0) == 0x524F4E47 &&
         le32(table, 4) == reference_crc32(table.data() + 8, table_bytes - 8);
}

std::string cmdline_of(const std::vector<uint8_t> &table) {
  const std::string field(table.begin() + 3265, table.begin() + 3265 + 256);
  // With no zero in the field, find() returns npos and all 256 bytes are kept.
  return field.substr(0, field.find('\0'));
}

std::vector<uint8_t> record_of(const std::vector<uint8_t> &table, int partition) {
  const auto at = table.begin() + 64 + 28 * partition;
  return {at, at + 28};
}

std::string crc_line(uint32_t crc) {
  char line[64];
  std::snprintf(line, sizeof line, "The header crc32 is 0x%08x \n", crc);
  return line;
}

sim::Geometry ptb_geometry(uint32_t erasesize, uint32_t blocks) {
  sim::Geometry geometry;
  geometry.size = erasesize * blocks;
  geometry.erasesize = erasesize;
  // Caps the page at the block size, so tiny erase blocks still get a page that fits.
  geometry.writesize = std::min<uint32_t>(2048, erasesize);
  geometry.oobsize = 64;
  return geometry;
}

sim::NandSim &install_ptb(sim::SimPlatform &platform, const std::vector<uint8_t> &image,
                          sim::Geometry geometry, const std::vector<uint32_t> &bad_blocks) {
  sim::NandSim &nand = platform.add_mtd("/dev/mtd2", geometry);
  for (const uint32_t block : bad_blocks) {
    nand.set_bad(block);
  }
  // The bad blocks are marked before this search, so the image skips any at the start of the
  // device.
  uint32_t first_good = 0;
  while (first_good < nand.block_count() && nand.is_bad(first_good)) {
    ++first_good;
  }
  if (first_good == nand.block_count()) {
    return nand; // no good block: nothing to place
  }
  const size_t erasesize = geometry.erasesize;
  // Rounds up to whole erase blocks: a 40960-byte image takes 49152 bytes with 16384-byte blocks,
  // and one full block of 131072. The loop below pads the rest with filler.
  const size_t span =
      erasesize >= image.size() ? erasesize : (image.size() + erasesize - 1) / erasesize * erasesize;
  std::vector<uint8_t> bytes = image;
  for (size_t i = image.size(); i < span; ++i) {
    bytes.push_back(filler(i));
  }
  const uint64_t offset = uint64_t{first_good} * erasesize;
  // Cuts off what would run past the end of the device when the first good block lies near it.
  bytes.resize(std::min<uint64_t>(bytes.size(), geometry.size - offset));
  nand.load(offset, bytes);
  return nand;
}

} // namespace testing_support
