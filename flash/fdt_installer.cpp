// Device-tree installer: the package's device tree into the PTB's FDT area.
#include <cstdint>
#include <cstring>
#include <utility>

#include "common/bytes.h"
#include "common/records.h"
#include "flash/flash.h"
#include "platform/console.h"
#include "platform/descriptor.h"
#include "platform/input_file.h"
#include "platform/platform.h"
#include "ptb/layout.h"
#include "ptb/ptb.h"

namespace flash {
namespace {

// A tree longer than the 34752-byte FDT area would run past the checksummed
// table. The update sequence refuses it before its
// first write; this is the last guard, before the PTB is even read.
bool refuse_oversized_tree(const common::WriteRequest &request) {
  if (request.size <= ptb::fdt_area_size) {
    return false;
  }
  platform::err("Device tree %u bytes does not fit into the FDT area (%u bytes), PTB not written\n",
                request.size, static_cast<unsigned>(ptb::fdt_area_size));
  return true;
}

constexpr uint32_t fdt_header_size = 40;

} // namespace

bool fdt_header_valid(const uint8_t *header, uint32_t section_size) {
  const uint32_t totalsize = common::get_be32(header + 4);
  const uint32_t struct_offset = common::get_be32(header + 8);
  const uint32_t strings_offset = common::get_be32(header + 12);
  const uint32_t reserve_map_offset = common::get_be32(header + 16);
  const uint32_t last_compatible_version = common::get_be32(header + 24);
  // The magic and the version are the PTB reader's own test; a tree that
  // needs a reader newer than that is refused too.
  return ptb::fdt_accepted(header) && last_compatible_version <= ptb::fdt_min_version &&
         totalsize >= fdt_header_size && totalsize <= section_size && totalsize <= ptb::fdt_area_size &&
         struct_offset < totalsize && strings_offset <= totalsize && reserve_map_offset < totalsize;
}

int check_device_tree(const char *package, uint32_t offset, uint32_t size) {
  if (size > ptb::fdt_area_size) {
    platform::err("Device tree of %u bytes does not fit the %u-byte FDT area!\n", size,
                  static_cast<unsigned>(ptb::fdt_area_size));
    return -1;
  }
  uint8_t header[fdt_header_size] = {};
  if (size >= fdt_header_size) {
    platform::Descriptor input(platform::open_input_file(package));
    if (!input.is_open()) {
      platform::report_errno("open input file");
      return -1;
    }
    (void)platform::os().lseek(input.get(), offset, platform::Whence::set); // a bad position reads short
    const ssize_t got = platform::os().read(input.get(), header, sizeof header);
    if (got != static_cast<ssize_t>(sizeof header)) {
      platform::report_transfer("File I/O error on fdt input file", got);
      return -1;
    }
  }
  if (!fdt_header_valid(header, size)) {
    platform::err("Device tree section holds no valid device tree, nothing written!\n");
    return -1;
  }
  return 0;
}

int write_fdt_image_to_ptb(const uint8_t *tree, uint32_t size) {
  common::WriteRequest request{};
  request.size = size;
  if (refuse_oversized_tree(request)) {
    return -1;
  }
  ptb::PtbBuffer table;
  if (ptb::flprog_get_part_table(table) != 0) {
    platform::err("flprog_get_part_table faild!\n");
    return -1;
  }
  if (size != 0) {
    std::memcpy(table.data() + ptb::FDT_OFFSET, tree, size);
  }
  if (ptb::flprog_set_part_table(std::move(table)) != 0) {
    platform::err("flprog_set_part_table faild!\n");
    return -1;
  }
  return 0;
}

int write_fdt_to_ptb(const char *package, const common::WriteRequest &request) {
  if (refuse_oversized_tree(request)) {
    return -1;
  }
  ptb::PtbBuffer table;
  if (ptb::flprog_get_part_table(table) != 0) {
    platform::err("flprog_get_part_table faild!\n");
    return -1;
  }
  platform::Descriptor input(platform::open_input_file(package));
  if (!input.is_open()) {
    platform::report_errno("open input file");
    platform::err("img open faild!\n");
    return -1;
  }
  // Not checked: a position past the end shows as a short read.
  (void)platform::os().lseek(input.get(), request.offset, platform::Whence::set);
  // Read straight into the FDT area of the buffer just read: when the read
  // comes up short the buffer is dropped and the PTB is not stored, so the
  // old tree stays on flash as it was.
  const ssize_t got = platform::os().read(input.get(), table.data() + ptb::FDT_OFFSET, request.size);
  if (got != static_cast<ssize_t>(request.size)) {
    platform::report_transfer("File I/O error on fdt input file", got);
    return -1;
  }
  input.close();
  if (ptb::flprog_set_part_table(std::move(table)) != 0) {
    platform::err("flprog_set_part_table faild!\n");
    return -1;
  }
  return 0;
}

} // namespace flash
