/*
 * Defines the partition names and pins the table's byte offsets at compile time; nothing here
 * runs. PartitionIndex values index the names, so their order is part of the layout. An offset
 * that drifts from the pinned numbers stops the build instead of shifting fields in a stored
 * table.
 */
#include "ptb/layout.h"

#include <iterator>

namespace ptb {

// Keep this in PartitionIndex order by hand: the asserts below compare counts and enum values, not
// the strings.
const char *const partition_names[] = {
    "bst", "bld", "ptb", "atf", "pba", "ker1", "sec",  "ker2", "fs2",
    "ai",  "dsp", "fs1", "cfg", "oem", "rsd",  "cfg2", "raw",  "all",
};
static_assert(std::size(partition_names) == partition_name_count);

// Compile-time checks of the layout against the boot loader's tables.
static_assert(header_magic == 0 && header_crc32 == 4 && header_version == 8);
static_assert(entries_offset == 64 && entry_size == 28 && entry_count == 32);
// Record 2 starts at 64 + 2 * 28 = 120. Record 31 starts at 932, so its magic at 956 fills the
// last four bytes before DeviceInfo at 960.
static_assert(entry_offset(2) == 120 && entry_offset(31) + entry_magic == 956);
static_assert(dev_magic == 960 && dev_sn == 964 && dev_auto_boot == 997);
static_assert(dev_net == 2028 && dev_auto_dl == 2136 && dev_tftpd == 2140);
static_assert(dev_pri_addr == 2144 && dev_pri_file == 2152 && dev_bootdelay == 3200);
static_assert(dev_chipinfo == 3201 && dev_chipinfo + chipinfo_size == dev_cmdline && dev_cmdline == 3265);
static_assert(FDT_OFFSET == 0x1840 && fdt_version_offset == 6228 && table_size == 0xA000);
static_assert(part_raw == 16 && part_all == 17 && part_fs1 == 11 && part_fs2 == 8 && part_ai == 9);
static_assert(known_partition_count == part_raw + 1 && partition_name_count == part_all + 1);

} // namespace ptb
