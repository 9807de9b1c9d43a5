// Records shared between the update sequence and the flash writers.
#pragma once

#include <cstdint>

namespace common {

inline constexpr int mtd_table_rows = 17;

// One row of the MTD device table.
struct MtdEntry {
  char path[32]; // "/dev/" and the kernel's device name, NUL-terminated
  char name[32]; // the partition name
  uint32_t size; // always 0
};

// What the update sequence tells a section writer to write.
struct WriteRequest {
  char path[32];   // MTD device path, NUL-terminated
  char name[32];   // partition name, NUL-terminated
  uint32_t offset; // position of the section in the package file
  uint32_t size;   // length of the section in bytes
  uint32_t flag;
  uint32_t addr;
  uint32_t version;
  uint32_t date;
  uint32_t pad; // non-zero: a partial last page is filled with 0xFF
};
static_assert(sizeof(WriteRequest) == 23 * 4);

} // namespace common
