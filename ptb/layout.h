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

// Whether the FDT area holds a device tree: the big-endian magic 0xD00DFEED
// at 6208 and a format version above 16 at 6228.
inline bool ptb_has_fdt(const uint8_t *table) {
  return common::get_be32(table + FDT_OFFSET) == FDT_MAGIC &&
         common::get_be32(table + fdt_version_offset) > 16;
}

} // namespace ptb
