// Flash writing: MTD device lookup, the NAND section writer and the
// device-tree installer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/records.h"

namespace flash {

// Fills the 17-row MTD device table from /proc/mtd. 0, or -1 when the
// command pipeline cannot be started.
[[nodiscard]] int get_mtd_info(common::MtdEntry table[common::mtd_table_rows]);

// Writes one package section into a NAND partition and records it in the
// partition's PTB entry. 0 or -1.
[[nodiscard]] int nand_flash_write_file(const char *package, const common::WriteRequest &request);

// Installs the package's device tree into the PTB's FDT area. 0 or -1.
[[nodiscard]] int write_fdt_to_ptb(const char *package, const common::WriteRequest &request);

// Checks a package's device-tree section of `size` bytes at `tree` before
// anything is written: 0, or update_fdt_failed after "Device tree of %u
// bytes does not fit the 34752-byte FDT area!" (a section longer than the
// FDT area) or "Device tree section holds no valid device tree, nothing
// written!". A valid tree has the magic 0xD00DFEED, version 17 or later and
// is readable by a version-17 reader; its total size is at least the 40-byte
// header and at most the section and the FDT area; the reserve map (8-byte
// aligned), the structure block (4-byte aligned) and the strings block lie
// behind the header and inside the total size, apart from each other; the
// reserve map ends with its zero entry; the structure block holds the root
// node (empty name) first, nodes and properties well nested in it, names
// NUL-terminated inside the block, property values inside the block and
// property names inside the strings block, FDT_NOP anywhere before the root
// node closes, and ends in FDT_END behind the root node.
[[nodiscard]] int check_device_tree_image(const uint8_t *tree, size_t size);

// Whether check_device_tree_image takes the section; prints nothing.
[[nodiscard]] bool fdt_image_sound(const uint8_t *tree, size_t size);

// Reads the device-tree section at `offset` of the package and checks it
// with check_device_tree_image: 0, or -1 after a message (the section's
// messages, or the open or read failure).
[[nodiscard]] int check_device_tree(const char *package, uint32_t offset, uint32_t size);

} // namespace flash
