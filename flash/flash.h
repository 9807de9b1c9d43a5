// Flash writing: MTD device lookup, the NAND section writer and the
// device-tree installer.
#pragma once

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

} // namespace flash
