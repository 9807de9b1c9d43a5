/*
 * Prints two console reports of the partition table, a detailed one and a short one. Each reads
 * the table from flash into a local buffer, picks record fields out by offset and writes nothing
 * back. A table that fails its checksum is still listed, after a message. Partitions are marked as
 * current by searching the boot command line for their names. The two reports differ in which
 * records they skip and in where the names come from.
 */
#include <string_view>

#include "common/records.h"
#include "common/text.h"
#include "common/version_date.h"
#include "platform/console.h"
#include "ptb/layout.h"
#include "ptb/ptb.h"

namespace ptb {
namespace {

// The tool's own version, printed by -v; the only definition of it (the
// release version of the source tree is the project's, in CMakeLists.txt).
constexpr const char *tool_version = "0.1.0.1";

// The view points into the table's buffer, so the PtbBuffer must outlive it; both reports keep
// theirs to the end of the function.
std::string_view cmdline_of(const PtbBuffer &table) {
  return common::text_field(table.data() + dev_cmdline, cmdline_size);
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The precision of "%.*s" is read as an int, so a size_t must not be passed through the variable
// arguments as it is. The view's length bounds the output, with no need for a terminator.
int field_width(std::string_view text) { return static_cast<int>(text.size()); }

} // namespace

int ptb_show_info() {
  PtbBuffer table;
  if (flprog_get_part_table(table) != 0) {
    platform::err("flprog_get_part_table faild!\n");
    return -1;
  }
  (void)checksum_sound(table); // shown, so that an inventory can tell; the table is listed as it is
  const uint8_t *bytes = table.data();
  const std::string_view cmdline = cmdline_of(table);
  for (int i = 0; i < known_partition_count; ++i) {
    const uint32_t img_len = entry_get(bytes, i, entry_img_len);
    // An image length of 0 means an unused record; the store's validation skips the magic check
    // for such records too.
    if (img_len == 0) {
      continue;
    }
    const char *name = partition_names[i];
    // A plain substring test: "ai" also marks a command line saying "rootwait".
    platform::out(contains(cmdline, name) ? "%s:(current) \n" : "%s: \n", name);
    const uint32_t version = entry_get(bytes, i, entry_ver_num);
    platform::out("\tversion = %s \n", common::version_text(version).text);
    // The K figure is rounded down: a length of 1536 prints as 0x00000600 (1 K), so the exact size
    // is only in the hex value.
    platform::out("\tsize = 0x%08x (%u K) \n", img_len, img_len / 1024);
    const uint32_t date = entry_get(bytes, i, entry_ver_date);
    platform::out("\tdate = %s \n", common::date_text(date).text);
  }
  platform::out("\nMore info: \n");
  platform::out("cmdline\t= %.*s\n", field_width(cmdline), cmdline.data());
  const std::string_view chipinfo = common::text_field(bytes + dev_chipinfo, chipinfo_size);
  platform::out("chipinfo = %.*s\n", field_width(chipinfo), chipinfo.data());
  return 0;
}

void ptb_show_version(MtdLookup lookup) {
  // Printed before the table is read, so the tool's version appears even when the flash or the
  // device lookup fails.
  platform::out("Korvalune update version: %s\n", tool_version);
  PtbBuffer table;
  if (flprog_get_part_table(table) != 0) {
    platform::err("flprog_get_part_table faild!\n");
    return;
  }
  (void)checksum_sound(table); // shown; the report goes on as for a sound table
  common::MtdEntry devices[common::mtd_table_rows];
  if (lookup(devices) != 0) {
    platform::err("get_mtd_info faild!\n");
    return;
  }
  const uint8_t *bytes = table.data();
  const std::string_view cmdline = cmdline_of(table);
  const bool nfs_root = contains(cmdline, "nfs");
  for (int i = 0; i < known_partition_count; ++i) {
    const uint32_t version = entry_get(bytes, i, entry_ver_num);
    // This report skips by version number, not by image length: a record with a version but length
    // 0 is listed here and left out by ptb_show_info.
    if (version == 0) {
      continue;
    }
    // Row i of the device table is paired with record i, so the lookup must fill its rows in
    // PartitionIndex order.
    const std::string_view name =
        common::text_field(reinterpret_cast<const uint8_t *>(devices[i].name), sizeof devices[i].name);
    // Tested before the command line match: with "nfs" on the command line, a name containing "fs"
    // is shown as (nfs) even if that name appears there as well.
    if (nfs_root && contains(name, "fs")) {
      platform::out("%.*s:(nfs)\n", field_width(name), name.data());
    } else if (contains(cmdline, name)) {
      platform::out("%.*s:(current)\n", field_width(name), name.data());
    } else {
      platform::out("%.*s:\n", field_width(name), name.data());
    }
    platform::out("\tversion = %s\n", common::version_text(version).text);
    platform::out("\tsize    = %u K\n", entry_get(bytes, i, entry_img_len) / 1024);
    const uint32_t date = entry_get(bytes, i, entry_ver_date);
    platform::out("\tdate    = %s\n", common::date_text(date).text);
  }
}

} // namespace ptb
