// The A/B update sequence: verify the package, decide what goes where, write
// the sections, and switch the PTB's command line to the freshly written slot.
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "common/records.h"
#include "common/result.h"
#include "common/text.h"
#include "common/version_date.h"
#include "flash/flash.h"
#include "package/package.h"
#include "package/package_hashes.h"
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
  platform::out("date\t= %s\n", common::date_text(request.date).text);
  platform::out("version = %s\n", common::version_text(request.version).text);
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

// What the update works from, read once at its start.
struct Inputs {
  const char *path = nullptr;      // the package
  int slot = -1;                   // the running slot, 1 or 2 (-1: unknown)
  package::PackageHashes verified; // of the header and sections as verification read them
  package::PackageEntry entries[package::entry_count] = {};
  ptb::PtbBuffer table; // the PTB as read; never written back
  common::MtdEntry rows[common::mtd_table_rows] = {};
  CmdlineText cmdline = {}; // the command line switched to the other slot
};

// The sections chosen for writing, by package index, each with its request;
// the pass made before the first write, which holds the bytes of bld, bst and
// the device tree, written from memory; and the whole-package CRC-32 to
// record.
struct Plan {
  bool selected[package::entry_count] = {};
  common::WriteRequest requests[package::entry_count] = {};
  package::PackageHashes pass;
  uint32_t package_crc = 0;
};

// Finds the running slot, verifies the package and reads its header, the PTB
// and the MTD device table, and switches the command line copy; 0, or the
// code of the first failure after its message. The hashes of a sealed
// package come from its seal pass (`sealed`), and so does the header the
// update decides from; an unsealed package's from its verification.
int read_inputs(const char *path, const package::PackageHashes *sealed, Inputs &in) {
  in.path = path;
  in.slot = get_running_slot();

  platform::out("Verify image %s \n", path);
  if (sealed != nullptr) {
    in.verified = *sealed;
  }
  if ((sealed != nullptr ? package::check_img_md5(path) : package::check_img_md5(path, &in.verified)) != 0) {
    platform::err("Verify update firmware faild!\n");
    return common::update_verify_failed;
  }
  package::PackageHeader header{};
  if (package::pkg_read_header(path, &header) != 0) {
    // The header of a file that was just verified did not read: decide nothing.
    platform::err("Verify update firmware faild!\n");
    return common::update_verify_failed;
  }
  // Decide only from the header the seal or the verification covered.
  if (std::memcmp(header.bytes, in.verified.header().bytes, sizeof header.bytes) != 0) {
    platform::err("Package header changed after its verification, nothing written!\n");
    platform::err("Verify update firmware faild!\n");
    return common::update_verify_failed;
  }
  for (int i = 0; i < package::entry_count; ++i) {
    in.entries[i] = package::package_entry(header, i);
  }

  platform::out("Get old ptb information!\n");
  // A table failing its own checksum fails the read here, before anything is
  // written: every record the update would store would stamp it anew.
  if (ptb::flprog_get_part_table(in.table) < 0 || !ptb::checksum_sound(in.table)) {
    platform::err("flprog_get_part_table faild!\n");
    return common::update_ptb_failed;
  }

  platform::out("Get mtd device information!\n");
  if (flash::get_mtd_info(in.rows) != 0) {
    platform::err("get_mtd_info faild!\n");
    return common::update_ptb_failed;
  }

  if (!switch_cmdline_slot(in.table, in.slot, in.cmdline)) {
    platform::err("  unknow cmdline!\n");
    return common::update_ptb_failed;
  }
  platform::out(in.slot == 2 ? "  current is fs2 \n" : "  current is fs1 \n");
  return common::ok;
}

// Marks the entry for writing to the row's device.
void select(Plan &plan, int index, const common::MtdEntry &row) {
  plan.selected[index] = true;
  fill_target(plan.requests[index], row);
}

// Prints the bst version line; selects bst when the package's is newer than
// the one the PTB records.
void select_bst(const Inputs &in, Plan &plan) {
  const package::PackageEntry &bst = in.entries[package::entry_bst];
  // The line shows the package's bst version beside the version recorded for
  // atf, under the bst entry's index.
  platform::out("[%d] ver1:0x%x ver2:0x%x len:0x%x\n\n", package::entry_bst, bst.version,
                recorded_version(in.table, ptb::part_atf), bst.size);
  if (package::entry_present(bst) && recorded_version(in.table, ptb::part_bst) < bst.version) {
    select(plan, package::entry_bst, in.rows[ptb::part_bst]);
  }
}

// Selects bld, and with it the device tree, when the package's bld is newer
// than the one the PTB records.
void select_bld_and_tree(const Inputs &in, Plan &plan) {
  const package::PackageEntry &bld = in.entries[package::entry_bld];
  if (!package::entry_present(bld) || recorded_version(in.table, ptb::part_bld) >= bld.version) {
    return;
  }
  select(plan, package::entry_bld, in.rows[ptb::part_bld]);
  // The device tree travels with bld; its request names no device.
  plan.selected[package::entry_tool] = true;
  plan.requests[package::entry_tool].pad = 1;
}

// Selects the root file system for the other slot; 0, or
// update_filesys_failed after its message when the package has none.
int select_fs(const Inputs &in, Plan &plan) {
  if (!package::entry_present(in.entries[package::entry_fs])) {
    platform::err("No filesys image!\n");
    return common::update_filesys_failed;
  }
  select(plan, package::entry_fs, in.rows[in.slot == 1 ? ptb::part_fs2 : ptb::part_fs1]);
  return common::ok;
}

// Selects the kernel for the other slot; 0, or update_kernel_failed after
// its message when the package has none.
int select_kernel(const Inputs &in, Plan &plan) {
  if (!package::entry_present(in.entries[package::entry_ker])) {
    platform::err("No kernel image!\n");
    return common::update_kernel_failed;
  }
  select(plan, package::entry_ker, in.rows[in.slot == 1 ? ptb::part_ker2 : ptb::part_ker1]);
  return common::ok;
}

// Selects ai when the package carries it.
void select_ai(const Inputs &in, Plan &plan) {
  if (package::entry_present(in.entries[package::entry_ai])) {
    select(plan, package::entry_ai, in.rows[ptb::part_ai]);
  }
}

// Verification skips present entries without a name, so such a section
// would be written unverified: 0, or update_verify_failed after its message
// when one is selected.
int refuse_unnamed_sections(const Inputs &in, const Plan &plan) {
  for (int i = 0; i < package::entry_count; ++i) {
    if (plan.selected[i] && package::entry_present(in.entries[i]) && in.entries[i].name[0] == '\0') {
      platform::err("Verify update firmware faild!\n");
      return common::update_verify_failed;
    }
  }
  return common::ok;
}

// Chooses the sections in the order bst, bld with the tree, root file
// system, kernel, ai; 0, or the code of the first refusal after its message.
int decide_sections(const Inputs &in, Plan &plan) {
  select_bst(in, plan);
  select_bld_and_tree(in, plan);
  if (const int code = select_fs(in, plan); code != common::ok) {
    return code;
  }
  if (const int code = select_kernel(in, plan); code != common::ok) {
    return code;
  }
  select_ai(in, plan);
  return refuse_unnamed_sections(in, plan);
}

// Completes the request of entry `index` from the entry.
void complete_request(common::WriteRequest &request, const package::PackageEntry &entry, int index) {
  request.offset = entry.offset;
  // An absent device tree is installed as empty, never from the header.
  request.size = index == package::entry_tool && !package::entry_present(entry) ? 0 : entry.size;
  request.flag = entry.flag;
  request.addr = entry.addr;
  request.version = entry.version;
  request.date = entry.date;
}

// The pass before the first write: it must see the header and the sections
// it reads as the seal pass or the verification saw them, and keeps bld, bst
// and the device tree, which have no second copy, in memory to be written
// from there. When those passes took the whole-package CRC-32 the records
// carry, it reads only the header and these sections; otherwise (sections
// that overlap, or a file whose bytes outside them could not be read) it
// reads the whole file and takes the CRC-32 itself, every section compared.
// 0, or update_verify_failed after its message.
int take_package_pass(const Inputs &in, Plan &plan) {
  plan.pass = package::PackageHashes(in.verified.header());
  for (const int index : {package::entry_bld, package::entry_bst, package::entry_tool}) {
    // A tree the FDT area cannot take is refused next, and never kept.
    const bool fits = index != package::entry_tool || in.entries[index].size <= ptb::fdt_area_size;
    if (plan.selected[index] && fits) {
      plan.pass.keep(index);
    }
  }
  const bool whole = in.verified.file_whole();
  const bool same =
      whole
          ? package::pkg_hash_kept(in.path, &plan.pass) == 0 && package::same_kept(in.verified, plan.pass)
          : package::pkg_hash_file(in.path, &plan.pass) == 0 && package::same_package(in.verified, plan.pass);
  if (!same) {
    platform::err("Package changed after its verification, nothing written!\n");
    platform::err("Verify update firmware faild!\n");
    return common::update_verify_failed;
  }
  plan.package_crc = whole ? in.verified.file_crc32() : plan.pass.file_crc32();
  return common::ok;
}

// The device tree to be installed, the bytes the package pass kept, is one
// the FDT area can take and a boot loader can parse: 0, or update_fdt_failed
// after its message.
int check_tree(const Inputs &in, const Plan &plan) {
  const package::PackageEntry &fdt = in.entries[package::entry_tool];
  if (plan.selected[package::entry_tool] && package::entry_present(fdt) &&
      flash::check_device_tree_image(plan.pass.kept(package::entry_tool).data(), fdt.size) != 0) {
    return common::update_fdt_failed;
  }
  return common::ok;
}

// Every selected NAND section passes the writer's own checks before its
// erase, the count of good blocks included, before the update writes
// anything: a section refused in its turn would leave the sections before it
// written (a new bld with the old tree). 0, or the first refused section's
// failure code after the writer's report.
int check_room(const Plan &plan) {
  for (int i = 0; i < package::entry_count; ++i) {
    if (plan.selected[i] && i != package::entry_tool && flash::check_section_fits(plan.requests[i]) != 0) {
      return write_failure_code(i);
    }
  }
  return common::ok;
}

// The checks that come after the documented ones and before the first
// write: the room of each section in package index order (so that no section
// larger than its partition is taken into memory), the package as verified,
// then the device tree. Completes the selected requests. 0, or the first
// refusal's code.
int check_before_writing(const Inputs &in, Plan &plan) {
  for (int i = 0; i < package::entry_count; ++i) {
    if (plan.selected[i]) {
      complete_request(plan.requests[i], in.entries[i], i);
    }
  }
  if (const int code = check_room(plan); code != common::ok) {
    return code;
  }
  if (const int code = take_package_pass(in, plan); code != common::ok) {
    return code;
  }
  return check_tree(in, plan);
}

// Frees the AI partition whatever is selected; 0, or failed after its
// message when ai is to be written and its partition is still mounted.
int quiesce(const Plan &plan) {
  const int quiesced = umount_ai_partition();
  if (plan.selected[package::entry_ai] && quiesced == common::ai_partition_busy && ai_partition_mounted()) {
    platform::err("ai partition is still mounted, update stopped!\n");
    return common::failed;
  }
  return common::ok;
}

// Hands the section to its writer: the device tree and the sections kept in
// memory from there, the others from the package file checked against the
// hash their verification took. 0 or -1.
int hand_to_writer(const Inputs &in, const Plan &plan, int index) {
  const common::WriteRequest &request = plan.requests[index];
  const std::vector<uint8_t> &kept = plan.pass.kept(index);
  if (index == package::entry_tool) {
    return flash::write_fdt_image_to_ptb(kept.data(), request.size);
  }
  flash::SectionSource source;
  source.bytes = kept.empty() ? nullptr : kept.data();
  source.verified = &in.verified.hash(index);
  source.package_crc = plan.package_crc;
  return flash::nand_flash_write_verified(in.path, request, source);
}

// Prints the request and hands it to its writer, caches dropped before and
// after; 0, or the section's failure code.
int write_section(const Inputs &in, const Plan &plan, int index) {
  print_request(plan.requests[index]);
  (void)drop_caches_and_sync();
  if (hand_to_writer(in, plan, index) != 0) {
    return index == package::entry_tool ? common::update_fdt_failed : write_failure_code(index);
  }
  (void)drop_caches_and_sync();
  return common::ok;
}

// Writes the selected sections in package index order; 0, or the code of the
// first that fails (the later ones are not written), or failed when a held
// signal is pending before a section. A section once begun is completed:
// erase, pages, read-back and record. From bld's erase to the device tree's
// install the board holds a boot loader without its tree: a held signal
// waits through the kernel, root file system and bst writes in between, so
// that the pair is always completed, and so does the console (output that
// the reader does not take is held until the tree is in place).
int write_sections(const Inputs &in, const Plan &plan) {
  std::optional<platform::OutputHold> bld_to_tree;
  for (int i = 0; i < package::entry_count; ++i) {
    if (!plan.selected[i]) {
      continue;
    }
    if (!bld_to_tree && stop_signal() != 0) {
      return common::failed;
    }
    if (i == package::entry_bld) {
      bld_to_tree.emplace();
    }
    if (const int code = write_section(in, plan, i); code != common::ok) {
      return code;
    }
    if (i == package::entry_tool) {
      bld_to_tree.reset();
    }
  }
  return common::ok;
}

// Stores the switched command line by its own read-modify-write, so that the
// entries the writers recorded survive, and prints the new table; 0, or
// update_cmdline_failed after its message.
int switch_slot(const CmdlineText &cmdline) {
  if (ptb::ptb_set_cmdline(cmdline.text) != 0) {
    platform::err("update cmdline faild!\n");
    return common::update_cmdline_failed;
  }
  platform::out("Get new ptb information!\n");
  (void)ptb::ptb_show_info();
  return common::ok;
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

int stop_signal() {
  const int signal = platform::os().pending_stop_signal();
  if (signal != 0) {
    platform::err("update stopped by %s\n", platform::signal_name(signal));
  }
  return signal;
}

int update_firmware(const char *path) { return update_firmware(path, nullptr); }

// The steps in the order of the update; each prints its own failure.
int update_firmware(const char *path, const package::PackageHashes *sealed) {
  Inputs inputs;
  if (const int code = read_inputs(path, sealed, inputs); code != common::ok) {
    return code;
  }
  if (stop_signal() != 0) {
    return common::failed;
  }
  Plan plan;
  if (const int code = decide_sections(inputs, plan); code != common::ok) {
    return code;
  }
  if (const int code = check_before_writing(inputs, plan); code != common::ok) {
    return code;
  }
  if (const int code = quiesce(plan); code != common::ok) {
    return code;
  }
  if (const int code = write_sections(inputs, plan); code != common::ok) {
    return code;
  }
  // Once the command-line store has begun the update is complete, whatever
  // arrives during it.
  if (stop_signal() != 0) {
    return common::failed;
  }
  return switch_slot(inputs.cmdline);
}

} // namespace update
