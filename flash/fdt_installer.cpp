// Device-tree installer: the package's device tree into the PTB's FDT area.
#include <cstdint>
#include <cstring>
#include <utility>

#include "common/records.h"
#include "flash/flash.h"
#include "platform/console.h"
#include "platform/descriptor.h"
#include "platform/input_file.h"
#include "platform/platform.h"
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

} // namespace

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
