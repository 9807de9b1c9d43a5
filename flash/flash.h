// Flash writing: MTD device lookup, the NAND section writer and the
// device-tree installer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/crc64.h"
#include "common/records.h"

namespace flash {

// Fills the 17-row MTD device table from /proc/mtd. 0, or -1 when the
// command pipeline cannot be started.
[[nodiscard]] int get_mtd_info(common::MtdEntry table[common::mtd_table_rows]);

// Writes one package section into a NAND partition and records it in the
// partition's PTB entry. 0 or -1.
[[nodiscard]] int nand_flash_write_file(const char *package, const common::WriteRequest &request);

// The writer's own checks before its erase (the device opens, its geometry
// is normal NAND within the size limits, the section's pages fit the good
// blocks of the partition), made without erasing or writing anything. 0, or
// -1 after the report the writer gives for that check (for a section that
// does not fit: the size report, "Input file does not fit into device" and
// "Data was only partially written due to error").
[[nodiscard]] int check_section_fits(const common::WriteRequest &request);

// What the update hands the writer besides the request.
struct SectionSource {
  const uint8_t *bytes =
      nullptr; // the section's `size` bytes in memory, already checked; nullptr: from the file
  const common::SectionHash *verified = nullptr; // for the file: the hash its verification took
  uint32_t package_crc = 0;                      // the whole-package CRC-32 to record
};

// nand_flash_write_file for a verified package: the pages come from the
// source's bytes or from the package file. For the pages the file is read a
// hash piece (65536 bytes) at a time, and each piece is checked against
// `verified` before any of it is programmed: a piece that differs stops the
// pages ("Package bytes for <device> differ from the verified package, not
// written", then "Data was only partially written due to error") and the
// section is not recorded. The read-back compares every page with the file's
// bytes read again, so that bytes changed since the pages were programmed
// fail it ("Read back of <device> differs from the image at 0x%08x"). The
// record carries the source's checksum. 0 or -1.
[[nodiscard]] int nand_flash_write_verified(const char *package, const common::WriteRequest &request,
                                            const SectionSource &source);

// write_fdt_to_ptb for a tree already in memory: its `size` bytes go into the
// FDT area of the PTB as read now. 0 or -1, with the installer's messages.
[[nodiscard]] int write_fdt_image_to_ptb(const uint8_t *tree, uint32_t size);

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

} // namespace flash
