// The A/B update sequence: verify the package, decide what goes where, write
// the sections, and switch the PTB's command line to the freshly written slot.
#include <cstring>
#include <string_view>

#include "common/bytes.h"
#include "common/records.h"
#include "common/result.h"
#include "common/text.h"
#include "common/words.h"
#include "flash/flash.h"
#include "package/package.h"
#include "platform/console.h"
#include "platform/descriptor.h"
#include "platform/platform.h"
#include "ptb/ptb.h"
#include "update/update.h"

namespace update {
namespace {

constexpr size_t cmdline_read_limit = 1024;

// The PTB copy's command line, NUL-terminated for ptb_set_cmdline.
struct CmdlineText {
  char text[ptb::cmdline_size + 1];
};

uint32_t recorded_version(const ptb::PtbBuffer &table, int partition) {
  return common::get_le32(table.data() + ptb::entry_offset(partition) + ptb::entry_ver_num);
}

// Switches the slot selector of the command line to the other slot. The
// selector is the first "ubi.mtd=fs1" or "ubi.mtd=fs2" inside the field (up
// to its first NUL); only its digit changes. A line without one is refused,
// so that an "fs" of another word ("rootfstype=ubifs") is never touched.
bool switch_cmdline_slot(const ptb::PtbBuffer &table, int slot, CmdlineText &out) {
  const std::string_view line = common::text_field(table.data() + ptb::dev_cmdline, ptb::cmdline_size);
  std::memset(out.text, 0, sizeof out.text);
  std::memcpy(out.text, line.data(), line.size());
  if (slot != 1 && slot != 2) {
    return false;
  }
  const size_t fs1 = line.find("ubi.mtd=fs1");
  const size_t fs2 = line.find("ubi.mtd=fs2");
  const size_t selector = fs1 < fs2 ? fs1 : fs2;
  if (selector == std::string_view::npos) {
    return false;
  }
  out.text[selector + std::strlen("ubi.mtd=fs")] = slot == 1 ? '2' : '1';
  return true;
}

// After quiescing gave up: whether the mount table still lists an AI mount.
// A table that cannot be read cannot show the partition free, so it counts
// as still mounted.
bool ai_partition_still_mounted() {
  auto mounts = platform::os().open_mount_table("/proc/mounts", "r");
  if (!mounts) {
    return true;
  }
  while (const platform::MountEntry *entry = mounts->next()) {
    if (entry->dir != nullptr && std::strstr(entry->dir, "nand4") != nullptr) {
      return true;
    }
  }
  return false;
}

void fill_target(common::WriteRequest &request, const common::MtdEntry &row) {
  common::put_text_field(reinterpret_cast<uint8_t *>(request.path), sizeof request.path, row.path);
  common::put_text_field(reinterpret_cast<uint8_t *>(request.name), sizeof request.name, row.name);
  request.pad = 1;
}

void print_request(const common::WriteRequest &request) {
  platform::out("Update %.*s partition:\n", static_cast<int>(strnlen(request.name, sizeof request.name)),
                request.name);
  platform::out("dev \t= %.*s\n", static_cast<int>(strnlen(request.path, sizeof request.path)), request.path);
  platform::out("offset\t= 0x%08x\n", request.offset);
  platform::out("size\t= 0x%08x\n", request.size);
  platform::out("addr\t= 0x%08x\n", request.addr);
  platform::out("flag\t= 0x%08x\n", request.flag);
  platform::out("date\t= %d/%d/%d\n", common::date_year(request.date), common::date_month(request.date),
                common::date_day(request.date));
  platform::out("version = %d.%d.%d.%d\n", common::version_part(request.version, 0),
                common::version_part(request.version, 1), common::version_part(request.version, 2),
                common::version_part(request.version, 3));
}

// The code when writing the entry's section fails.
int write_failure_code(int index) {
  switch (index) {
  case package::entry_bld:
    return common::update_bld_failed;
  case package::entry_ker:
    return common::update_kernel_failed;
  case package::entry_fs:
    return common::update_filesys_failed;
  case package::entry_bst:
    return common::update_bst_failed;
  default:
    platform::err("nand_flash_write_file unkown parttition faild!\n");
    return common::failed;
  }
}

} // namespace

int get_running_slot() {
  platform::Platform &os = platform::os();
  const platform::Descriptor cmdline(os.open("/proc/cmdline", platform::open_read));
  if (!cmdline.is_open()) {
    platform::report_errno("open /proc/cmdline");
    return -1;
  }
  char text[cmdline_read_limit + 1] = {};
  size_t length = 0;
  while (length < cmdline_read_limit) {
    const ssize_t n = os.read(cmdline.get(), text + length, cmdline_read_limit - length);
    if (n < 0) {
      length = 0; // a failed read leaves the text empty
      break;
    }
    if (n == 0) {
      break;
    }
    length += static_cast<size_t>(n);
  }
  text[length] = '\0';
  if (std::strstr(text, "ubi.mtd=fs1") != nullptr) {
    return 1;
  }
  if (std::strstr(text, "ubi.mtd=fs2") != nullptr) {
    return 2;
  }
  return -1;
}

int update_firmware(const char *path) {
  const int slot = get_running_slot();

  platform::out("Verify image %s \n", path);
  if (package::check_img_md5(path) != 0) {
    platform::err("Verify update firmware faild!\n");
    return common::update_verify_failed;
  }
  package::PackageHeader header{};
  if (package::pkg_read_header(path, &header) != 0) {
    // The header of a file that was just verified did not read: decide nothing.
    platform::err("Verify update firmware faild!\n");
    return common::update_verify_failed;
  }

  platform::out("Get old ptb information!\n");
  ptb::PtbBuffer table;
  if (ptb::flprog_get_part_table(table) < 0) {
    platform::err("flprog_get_part_table faild!\n");
    return common::update_ptb_failed;
  }

  platform::out("Get mtd device information!\n");
  common::MtdEntry rows[common::mtd_table_rows] = {};
  if (flash::get_mtd_info(rows) != 0) {
    platform::err("get_mtd_info faild!\n");
    return common::update_ptb_failed;
  }

  CmdlineText cmdline;
  if (!switch_cmdline_slot(table, slot, cmdline)) {
    platform::err("  unknow cmdline!\n");
    return common::update_ptb_failed;
  }
  platform::out(slot == 2 ? "  current is fs2 \n" : "  current is fs1 \n");

  package::PackageEntry entries[package::entry_count];
  for (int i = 0; i < package::entry_count; ++i) {
    entries[i] = package::package_entry(header, i);
  }
  bool selected[package::entry_count] = {};
  common::WriteRequest requests[package::entry_count];
  std::memset(requests, 0, sizeof requests);

  const package::PackageEntry &bst = entries[package::entry_bst];
  platform::out("[%d] ver1:0x%x ver2:0x%x len:0x%x\n\n", 3, bst.version,
                recorded_version(table, ptb::part_atf), bst.size);

  if (package::entry_present(bst) && recorded_version(table, ptb::part_bst) < bst.version) {
    selected[package::entry_bst] = true;
    fill_target(requests[package::entry_bst], rows[ptb::part_bst]);
  }

  const package::PackageEntry &bld = entries[package::entry_bld];
  if (package::entry_present(bld) && recorded_version(table, ptb::part_bld) < bld.version) {
    selected[package::entry_bld] = true;
    fill_target(requests[package::entry_bld], rows[ptb::part_bld]);
    // The device tree travels with bld; its request names no device.
    selected[package::entry_tool] = true;
    requests[package::entry_tool].pad = 1;
    const package::PackageEntry &fdt = entries[package::entry_tool];
    if (package::entry_present(fdt) && fdt.size > ptb::fdt_area_size) {
      platform::err("Device tree of %u bytes does not fit the %u-byte FDT area!\n", fdt.size,
                    static_cast<unsigned>(ptb::fdt_area_size));
      return common::update_fdt_failed;
    }
  }

  const package::PackageEntry &fs = entries[package::entry_fs];
  if (!package::entry_present(fs)) {
    platform::err("No filesys image!\n");
    return common::update_filesys_failed;
  }
  selected[package::entry_fs] = true;
  fill_target(requests[package::entry_fs], rows[slot == 1 ? ptb::part_fs2 : ptb::part_fs1]);

  const package::PackageEntry &ker = entries[package::entry_ker];
  if (!package::entry_present(ker)) {
    platform::err("No kernel image!\n");
    return common::update_kernel_failed;
  }
  selected[package::entry_ker] = true;
  fill_target(requests[package::entry_ker], rows[slot == 1 ? ptb::part_ker2 : ptb::part_ker1]);

  const package::PackageEntry &ai = entries[package::entry_ai];
  if (package::entry_present(ai)) {
    selected[package::entry_ai] = true;
    fill_target(requests[package::entry_ai], rows[ptb::part_ai]);
  }

  // Verification skips present entries without a name, so such a section
  // would be written unverified.
  for (int i = 0; i < package::entry_count; ++i) {
    if (selected[i] && package::entry_present(entries[i]) && entries[i].name[0] == '\0') {
      platform::err("Verify update firmware faild!\n");
      return common::update_verify_failed;
    }
  }

  const int quiesced = umount_ai_partition();
  if (selected[package::entry_ai] && quiesced == common::ai_partition_busy && ai_partition_still_mounted()) {
    platform::err("ai partition is still mounted, update stopped!\n");
    return common::failed;
  }

  for (int i = 0; i < package::entry_count; ++i) {
    if (!selected[i]) {
      continue;
    }
    const package::PackageEntry &entry = entries[i];
    common::WriteRequest &request = requests[i];
    request.offset = entry.offset;
    // An absent device tree is installed as empty, never from the header.
    request.size = i == package::entry_tool && !package::entry_present(entry) ? 0 : entry.size;
    request.flag = entry.flag;
    request.addr = entry.addr;
    request.version = entry.version;
    request.date = entry.date;
    print_request(request);
    (void)drop_caches_and_sync();
    if (i == package::entry_tool) {
      if (flash::write_fdt_to_ptb(path, request) != 0) {
        return common::update_fdt_failed;
      }
    } else if (flash::nand_flash_write_file(path, request) != 0) {
      return write_failure_code(i);
    }
    (void)drop_caches_and_sync();
  }

  if (ptb::ptb_set_cmdline(cmdline.text) != 0) {
    platform::err("update cmdline faild!\n");
    return common::update_cmdline_failed;
  }
  platform::out("Get new ptb information!\n");
  (void)ptb::ptb_show_info();
  return common::ok;
}

} // namespace update
