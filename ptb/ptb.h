// The boot loader's partition table block (PTB): its byte layout, storage on
// /dev/mtd2, boot-parameter setters and reports.
//
// The table is a byte buffer; fields are read and written at the named
// offsets below, little-endian and unaligned, never through a cast struct.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/records.h"

namespace ptb {

// --- Layout (offsets from the start of the table) --------------------------

inline constexpr size_t table_size = 40960;
inline constexpr uint32_t PTB_MAGIC = 0x524F4E47;
inline constexpr uint32_t PTB_VERSION = 0x20190826;
inline constexpr uint32_t PARTITION_MAGIC = 0x8732DFE6;
inline constexpr uint32_t FDT_MAGIC = 0xD00DFEED;

// PtbHeader
inline constexpr size_t header_magic = 0;
inline constexpr size_t header_crc32 = 4;
inline constexpr size_t header_version = 8;
inline constexpr size_t crc_begin = 8; // the checksum covers [8, table_size)

// PartitionEntry records
inline constexpr size_t entries_offset = 64;
inline constexpr size_t entry_size = 28;
inline constexpr int entry_count = 32;
inline constexpr size_t entry_crc32 = 0;
inline constexpr size_t entry_ver_num = 4;
inline constexpr size_t entry_ver_date = 8;
inline constexpr size_t entry_img_len = 12;
inline constexpr size_t entry_mem_addr = 16;
inline constexpr size_t entry_flag = 20;
inline constexpr size_t entry_magic = 24;
constexpr size_t entry_offset(int index) { return entries_offset + entry_size * static_cast<size_t>(index); }

// DeviceInfo
inline constexpr size_t devinfo_offset = 960;
inline constexpr size_t dev_magic = 960;
inline constexpr size_t dev_sn = 964;
inline constexpr size_t sn_size = 32;
inline constexpr size_t dev_auto_boot = 997;
inline constexpr size_t dev_net = 2028;
inline constexpr size_t net_slot_size = 18;
inline constexpr int net_slot_count = 6;
inline constexpr size_t net_mac = 0;
inline constexpr size_t net_ip = 6;
inline constexpr size_t net_mask = 10;
inline constexpr size_t net_gw = 14;
inline constexpr size_t dev_auto_dl = 2136;
inline constexpr size_t dev_tftpd = 2140;
inline constexpr size_t dev_pri_addr = 2144;
inline constexpr size_t dev_pri_file = 2152;
inline constexpr size_t pri_file_size = 32;
inline constexpr size_t dev_bootdelay = 3200;
inline constexpr size_t dev_chipinfo = 3201;
inline constexpr size_t chipinfo_size = 64;
inline constexpr size_t dev_cmdline = 3265;
inline constexpr size_t cmdline_size = 256;

// FDT area
inline constexpr size_t FDT_OFFSET = 6208;
inline constexpr size_t fdt_area_size = table_size - FDT_OFFSET; // 34752
inline constexpr size_t fdt_version_offset = FDT_OFFSET + 20;

static_assert(entry_offset(entry_count) == devinfo_offset);
static_assert(dev_net == devinfo_offset + 1068);
static_assert(dev_net + net_slot_size * net_slot_count == dev_auto_dl);
static_assert(dev_cmdline + cmdline_size == 3521);
static_assert(fdt_area_size == 34752);

// The partition name table; records 0..16 are the partitions the tool knows.
enum PartitionIndex : int {
  part_bst,
  part_bld,
  part_ptb,
  part_atf,
  part_pba,
  part_ker1,
  part_sec,
  part_ker2,
  part_fs2,
  part_ai,
  part_dsp,
  part_fs1,
  part_cfg,
  part_oem,
  part_rsd,
  part_cfg2,
  part_raw,
  part_all,
};
inline constexpr int partition_name_count = 18;
inline constexpr int known_partition_count = 17; // indexes 0..16
extern const char *const partition_names[partition_name_count];

// --- Storage ---------------------------------------------------------------

// The table as read from flash: max(erase size, 40960) bytes (or the whole
// span of blocks the table covers), owned by whoever holds it.
class PtbBuffer {
public:
  PtbBuffer() = default;
  // An empty buffer when the memory cannot be had.
  static PtbBuffer allocate(size_t size);
  uint8_t *data() { return bytes_.get(); }
  const uint8_t *data() const { return bytes_.get(); }
  size_t size() const { return size_; }
  explicit operator bool() const { return bytes_ != nullptr; }
  // False for a table read from flash whose stored header checksum does not
  // match its bytes 8..40959 (a buffer made in memory counts as matching).
  bool checksum_matches() const { return checksum_matches_; }
  void set_checksum_matches(bool matches) { checksum_matches_ = matches; }

private:
  std::unique_ptr<uint8_t[]> bytes_;
  size_t size_ = 0;
  bool checksum_matches_ = true;
};

// Whether the table read matches its stored checksum; false after the line
// that a table failing it adds, on standard error, to every read of it that
// is reported or changed.
[[nodiscard]] bool checksum_sound(const PtbBuffer &table);

// Reads the table from the first good erase block of /dev/mtd2. 0 and a
// filled buffer, or -1. Ends the process with status 1 when /dev/mtd2 cannot
// be opened. Prints the device-tree line (or its report) on success.
[[nodiscard]] int flprog_get_part_table(PtbBuffer &table);

// Validates, stamps, checksums and stores the table; takes the buffer over
// and releases it on every path. 0 or -1. Ends the process with status 1
// when /dev/mtd2 cannot be opened.
[[nodiscard]] int flprog_set_part_table(PtbBuffer table);

// --- The lock of the tool's processes --------------------------------------

// Serialises the tool's processes on the PTB: an exclusive flock on a
// descriptor of /dev/mtd2 of its own (read-only, closed on exec, so that no
// command inherits it), taken once per process and held to its end; the
// table's get and set take none of their own. Returns once the lock is held,
// or at once when the device cannot be opened (the table's opens then
// report it) or refuses flock. A lock held elsewhere is polled for 10 s,
// "update: waiting for another update process" printed once on standard
// error; a held stop signal between polls ends the process by it (after
// "update stopped by <name>"), the end of the wait with "update: another
// update process is using the PTB, nothing written." and -18. Neither end
// writes the outcome log: it belongs to the process holding the lock.
void lock_ptb_device();

// --- Boot parameters (one read-modify-write each; 0 or -1) -------------------

[[nodiscard]] int ptb_set_cmdline(const char *text);
[[nodiscard]] int ptb_set_sn(const char *text);
[[nodiscard]] int ptb_set_bootdelay(uint8_t value);
[[nodiscard]] int ptb_set_auto_boot(uint8_t value);
[[nodiscard]] int ptb_set_auto_dl(uint8_t value);
[[nodiscard]] int ptb_set_pri_addr(uint32_t value);
[[nodiscard]] int ptb_set_pri_file(const char *text);
[[nodiscard]] int ptb_set_tftpd(const char *text);
[[nodiscard]] int ptb_set_eth_mac(int n, const char *text);
[[nodiscard]] int ptb_set_eth_ip(int n, const char *text);
[[nodiscard]] int ptb_set_eth_mask(int n, const char *text);
[[nodiscard]] int ptb_set_eth_gw(int n, const char *text);
[[nodiscard]] int ptb_set_wifi_mac(int n, const char *text);
[[nodiscard]] int ptb_set_wifi_ip(int n, const char *text);
[[nodiscard]] int ptb_set_wifi_mask(int n, const char *text);
[[nodiscard]] int ptb_set_wifi_gw(int n, const char *text);

// Dotted IPv4 text: 0 and the address (bytes in text order), -1 or -2.
[[nodiscard]] int str_to_ipaddr(const char *text, uint32_t *out);
// MAC text: 0 and six bytes; -1, or the code of the character left over.
[[nodiscard]] int str_to_hwaddr(const char *text, uint8_t out[6]);

// --- Reports ---------------------------------------------------------------

// The --show_info report. 0, or -1 when the table cannot be read.
int ptb_show_info();
// Fills the 17-row MTD device table; 0 or -1 (flash::get_mtd_info).
using MtdLookup = int (*)(common::MtdEntry table[common::mtd_table_rows]);
// The -v report: the tool's version, then (after reading the table) the short
// partition list, named through the device table that `lookup` builds.
void ptb_show_version(MtdLookup lookup);

} // namespace ptb
