// The PTB read path over fuzzed flash contents and geometries: the table
// read, both reports, and the table stored back unchanged.
//
// Input: byte 0 picks the erase size, byte 1 the number of blocks, bytes 2
// to 5 are a bad-block map (bit k: block k is bad), and the rest is what the
// flash holds from the first good block on.
//
// Besides the sanitizers: a read that succeeds hands back at least the
// 40960-byte table, exactly as the flash holds it from the first good block;
// a store of that table either changes nothing on flash or leaves exactly
// the same bytes with the header stamped and a correct checksum where the
// boot loader looks: the first block with no marker, which a store that
// moved the table past a bad block inside its span has marked the blocks
// before.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "flash/flash.h"
#include "fuzz/fuzz_support.h"
#include "ptb/ptb.h"
#include "tests/support/bytes.h"
#include "tests/support/ptb_builder.h"
#include "tests/support/update_device.h"

namespace {

constexpr uint32_t erase_sizes[] = {2048, 4096, 8192, 12288, 16384, 40960, 65536, 131072};
constexpr size_t geometry_bytes = 6;
constexpr size_t table_bytes = 40960;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < geometry_bytes) {
    return -1;
  }
  sim::Geometry geometry;
  geometry.erasesize = erase_sizes[data[0] % std::size(erase_sizes)];
  // Up to 24 small blocks (a table spanning 20 of 2 KiB), or 6 large ones.
  const uint32_t blocks = 1u + data[1] % (geometry.erasesize <= 16384 ? 24u : 6u);
  geometry.size = blocks * geometry.erasesize;
  const uint32_t bad_map = testing_support::le32(data + 2);

  fuzz::Device device;
  sim::NandSim &nand = device.sim.add_mtd("/dev/mtd2", geometry);
  uint32_t first_good = blocks;
  for (uint32_t block = 0; block < blocks && block < 32; ++block) {
    if ((bad_map >> block & 1u) != 0) {
      nand.set_bad(block);
    } else if (first_good == blocks) {
      first_good = block;
    }
  }
  const uint64_t home = uint64_t{first_good == blocks ? 0 : first_good} * geometry.erasesize;
  const size_t room = static_cast<size_t>(geometry.size - home);
  const size_t contents = size - geometry_bytes < room ? size - geometry_bytes : room;
  nand.load(home, std::vector<uint8_t>(data + geometry_bytes, data + geometry_bytes + contents));
  static const std::string proc_mtd = testing_support::proc_mtd_text(1u << 20);
  device.sim.set_file("/proc/mtd", proc_mtd);
  const std::vector<uint8_t> before = nand.contents();

  ptb::PtbBuffer table;
  const int read = ptb::flprog_get_part_table(table);
  if (read < 0) {
    fuzz::require(!table, "a failed read hands over no buffer");
  } else {
    fuzz::require(first_good < blocks, "a read needs a good block");
    fuzz::require(table && table.size() >= table_bytes, "the buffer holds the whole table");
    fuzz::require(home + table.size() <= geometry.size, "the buffer was read from inside the device");
    fuzz::require(std::memcmp(table.data(), before.data() + home, table.size()) == 0,
                  "the buffer is what the flash holds from the first good block");
  }
  (void)ptb::ptb_show_info();
  ptb::ptb_show_version(flash::get_mtd_info);
  fuzz::require(nand.contents() == before, "the reports never write");

  if (read >= 0) {
    const std::vector<uint8_t> copy(table.data(), table.data() + table.size());
    if (ptb::flprog_set_part_table(std::move(table)) == 0) {
      uint32_t found = first_good;
      while (found < blocks && nand.has_marker(found)) {
        ++found;
      }
      const uint64_t where = uint64_t{found} * geometry.erasesize;
      fuzz::require(where + copy.size() <= geometry.size, "a stored table lies inside the device");
      const std::vector<uint8_t> after = nand.bytes(where, copy.size());
      fuzz::require(after == testing_support::stamped(copy),
                    "a stored table is the table read, stamped and checksummed");
    } else {
      fuzz::require(nand.contents() == before, "a refused store leaves the flash unchanged");
    }
  }
  fuzz::require_no_violations(device.sim);
  return 0;
}
