// Field access over a PTB buffer: little-endian, unaligned, by offset.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/bytes.h"
#include "ptb/ptb.h"

namespace ptb {

// A 32-bit field of record `index` (0..31); `field` is entry_crc32 .. entry_magic.
inline uint32_t entry_get(const uint8_t *table, int index, size_t field) {
  return common::get_le32(table + entry_offset(index) + field);
}
inline void entry_put(uint8_t *table, int index, size_t field, uint32_t value) {
  common::put_le32(table + entry_offset(index) + field, value);
}

// Table offset of NetSlot `slot` (0..5).
constexpr size_t net_slot_offset(int slot) { return dev_net + net_slot_size * static_cast<size_t>(slot); }
static_assert(net_slot_offset(0) + net_ip == 2034);
static_assert(net_slot_offset(2) + net_mac == 2064);
static_assert(net_slot_offset(2) + net_gw == 2078);

// The oldest device-tree format version the device takes (the version
// field, 20 bytes into the tree, is big-endian).
inline constexpr uint32_t fdt_min_version = 17;

// Whether the bytes begin a device tree the device takes: the big-endian
// magic 0xD00DFEED and a format version of at least 17. `fdt` holds at least
// 24 bytes.
inline bool fdt_accepted(const uint8_t *fdt) {
  return common::get_be32(fdt) == FDT_MAGIC &&
         common::get_be32(fdt + (fdt_version_offset - FDT_OFFSET)) >= fdt_min_version;
}

// Whether the FDT area holds a device tree: fdt_accepted at 6208.
inline bool ptb_has_fdt(const uint8_t *table) { return fdt_accepted(table + FDT_OFFSET); }

} // namespace ptb
