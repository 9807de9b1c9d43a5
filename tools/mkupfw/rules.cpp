#include "tools/mkupfw/rules.h"

#include "common/bytes.h"
#include "common/text.h"
#include "common/version_date.h"
#include "flash/flash.h"
#include "platform/console.h"
#include "ptb/layout.h"
#include "ptb/ptb.h"
#include "tools/mkupfw/fdt_check.h"

namespace mkupfw {
namespace {

using package::HardwareVariant;
using package::PackageEntry;

constexpr uint64_t offset_limit = uint64_t{1} << 31;

// Whether the device will do something: yes, no, or not known without
// more of the device's facts.
enum class Known { yes, no, maybe };

class Checker {
public:
  Checker(const package::PackageHeader &header, const Rules &rules) : header_(header), rules_(rules) {}

  void refuse(std::string text) { findings_.push_back({true, std::move(text)}); }
  void warn(std::string text) { findings_.push_back({false, std::move(text)}); }
  // A refusal when the device applies the rule to this package (or may),
  // else a warning.
  void refuse_if(Known applies, std::string text) {
    findings_.push_back({applies != Known::no, std::move(text)});
  }
  std::vector<Finding> findings() && { return std::move(findings_); }

  PackageEntry entry(int index) const { return package::package_entry(header_, index); }
  bool present(int index) const { return package::entry_present(entry(index)); }
  std::string_view name(const PackageEntry &entry) const {
    return common::text_field(entry.name, package::name_size);
  }
  const Rules &rules() const { return rules_; }
  bool update() const { return !rules_.unpack_only; }

private:
  const package::PackageHeader &header_;
  const Rules &rules_;
  std::vector<Finding> findings_;
};

std::string entry_label(int index) { return "entry " + std::to_string(index); }

std::string version_text(uint32_t version) { return common::version_text(version).text; }

// Whether update -u writes the section of `index` (bld or bst), which it does
// only when it is newer than the device's record of `partition`.
Known newer_than_device(const Checker &check, int index, const char *partition) {
  if (!check.update() || !check.present(index)) {
    return Known::no;
  }
  const DeviceFacts *device = check.rules().device;
  const std::optional<uint32_t> recorded = device ? recorded_version(*device, partition) : std::nullopt;
  if (!recorded) {
    return Known::maybe;
  }
  return check.entry(index).version > *recorded ? Known::yes : Known::no;
}

// Whether update -u installs the device tree: with a newer bld.
Known tree_installed(const Checker &check) { return newer_than_device(check, package::entry_bld, "bld"); }

// A section update -u writes, and whether it writes it to this device.
struct Write {
  int index;
  Known written;
};

// The sections update -u writes, in package order: bld and bst when newer,
// the kernel and the root file system, the device tree with bld, ai.
std::vector<Write> update_writes(const Checker &check) {
  return {{package::entry_bld, newer_than_device(check, package::entry_bld, "bld")},
          {package::entry_ker, Known::yes},
          {package::entry_fs, Known::yes},
          {package::entry_bst, newer_than_device(check, package::entry_bst, "bst")},
          {package::entry_tool, tree_installed(check)},
          {package::entry_ai, Known::yes}};
}

// Every present entry: a name with its NUL inside the field, an offset and a
// size below 2^31 (the device's readers take them as signed 32-bit file
// positions and counts; a section the device does not read is only told).
void check_entries(Checker &check) {
  bool any = false;
  for (int index = 0; index < package::entry_count; ++index) {
    const PackageEntry entry = check.entry(index);
    if (!package::entry_present(entry)) {
      continue;
    }
    any = true;
    const Known read = device_reads_section(entry, check.rules()) ? Known::yes : Known::no;
    if (check.name(entry).size() >= package::name_size) {
      check.warn(entry_label(index) + ": its name has no room for its NUL (at most 15 characters)");
    }
    if (entry.offset >= offset_limit) {
      check.refuse_if(read,
                      entry_label(index) + ": offset " + std::to_string(entry.offset) + " is not below 2^31");
    }
    if (entry.size >= offset_limit) {
      check.refuse_if(read,
                      entry_label(index) + ": size " + std::to_string(entry.size) + " is not below 2^31");
    }
  }
  if (!any) {
    check.refuse_if(check.update() ? Known::yes : Known::no, "the package has no section");
  }
}

// The kernel and the root file system that update -u needs, and the entry
// name the compatibility check insists on (for -a too).
void check_update_entries(Checker &check) {
  if (check.update() && !check.present(package::entry_ker)) {
    check.refuse("no kernel (ker): update -u refuses the package (--unpack-only for a package for -a "
                 "alone)");
  }
  const PackageEntry fs = check.entry(package::entry_fs);
  if (check.update() && !package::entry_present(fs)) {
    check.refuse("no root file system (fs_cv): update -u refuses the package (--unpack-only for a package "
                 "for -a alone)");
  } else if (check.name(fs) != package::entry_names[package::entry_fs]) {
    check.refuse("entry 2 is not named \"fs_cv\": the device's compatibility check refuses the package");
  }
}

// A section that update -u writes must have a name: its verification skips
// an unnamed one, so the device refuses it rather than write it unverified.
void check_unnamed_sections(Checker &check) {
  if (!check.update()) {
    return;
  }
  for (const Write &write : update_writes(check)) {
    const PackageEntry entry = check.entry(write.index);
    // An unnamed root file system is the compatibility check's refusal.
    if (write.index != package::entry_fs && package::entry_present(entry) && entry.name[0] == '\0') {
      check.refuse_if(write.written,
                      entry_label(write.index) + ": a section without a name" +
                          (write.written == Known::no ? " (update -u does not write it to this device)"
                                                      : ": update -u refuses to write it unverified"));
    }
  }
}

// The variant floors on the root file-system version; without a known
// variant a version that one variant refuses is a warning, one that both
// refuse an error.
void check_version_floor(Checker &check) {
  const PackageEntry fs = check.entry(package::entry_fs);
  if (check.name(fs) != package::entry_names[package::entry_fs]) {
    return;
  }
  const std::string version = version_text(fs.version);
  const auto refused_by = [&](HardwareVariant variant) {
    return std::string("the ") + variant_name(variant) + " variant refuses fs_cv version " + version +
           " (its minimum firmware version is " + package::version_floor_text(variant) + ")";
  };
  if (const std::optional<HardwareVariant> variant = check.rules().variant) {
    if (package::below_version_floor(*variant, fs.version)) {
      check.refuse(refused_by(*variant));
    }
    return;
  }
  const bool poe = package::below_version_floor(HardwareVariant::poe, fs.version);
  const bool wireless = package::below_version_floor(HardwareVariant::wireless, fs.version);
  if (poe && wireless) {
    check.refuse("both hardware variants refuse fs_cv version " + version + " (minimum firmware versions " +
                 package::version_floor_text(HardwareVariant::poe) + " PoE, " +
                 package::version_floor_text(HardwareVariant::wireless) + " wireless)");
  } else if (poe || wireless) {
    check.warn(refused_by(poe ? HardwareVariant::poe : HardwareVariant::wireless));
  }
}

// Entry 4, which update -u installs into the PTB's FDT area together with a
// newer bld: the device's own check decides; what libfdt finds besides is a
// warning.
void check_device_tree(Checker &check, const std::string &tree) {
  if (!check.present(package::entry_tool)) {
    return;
  }
  const Known installed = tree_installed(check);
  const std::string unused = installed == Known::no
                                 ? std::string(check.update() ? " (not installed: bld is not newer)"
                                                              : " (update -a does not install it)")
                                 : "";
  const PackageEntry entry = check.entry(package::entry_tool);
  if (entry.size > ptb::fdt_area_size) {
    check.refuse_if(installed, "entry 4: a device tree of " + std::to_string(entry.size) +
                                   " bytes does not fit the " + std::to_string(ptb::fdt_area_size) +
                                   "-byte FDT area" + unused);
    return;
  }
  const auto *bytes = reinterpret_cast<const uint8_t *>(tree.data());
  const std::string problem = device_tree_problem(tree);
  if (flash::fdt_image_sound(bytes, tree.size())) {
    if (!problem.empty()) {
      check.warn("entry 4: libfdt finds " + problem + " in this device tree; the device takes it");
    }
  } else if (!problem.empty()) {
    check.refuse_if(installed, "entry 4: not a valid flattened device tree (" + problem + ")" + unused);
  } else if (!ptb::fdt_accepted(bytes)) {
    const uint32_t version = common::get_be32(bytes + (ptb::fdt_version_offset - ptb::FDT_OFFSET));
    check.refuse_if(installed, "entry 4: device tree version " + std::to_string(version) +
                                   ": the device takes version " + std::to_string(ptb::fdt_min_version) +
                                   " or later" + unused);
  } else {
    // Stricter than libfdt: what the device's own check refuses besides.
    check.refuse_if(installed, "entry 4: the device refuses this device tree (a misaligned reserve map or "
                               "structure block, blocks that share bytes, or no root node at the start of "
                               "the structure block)" +
                                   unused);
  }
  if (check.update() && !check.present(package::entry_bld)) {
    check.warn("entry 4: a device tree without bld is never installed (the device installs it only "
               "together with a newer bld)");
  }
}

// The processor family of the root file-system entry (present or not, as
// the compatibility check reads it) against the device's fs1 and fs2.
void check_family(Checker &check, const DeviceFacts &device) {
  const PackageEntry fs = check.entry(package::entry_fs);
  const unsigned family = package::processor_family(fs.version);
  const std::optional<uint32_t> fs1 = recorded_version(device, "fs1");
  const std::optional<uint32_t> fs2 = recorded_version(device, "fs2");
  const auto matches = [&](const std::optional<uint32_t> &v) {
    return v && package::processor_family(*v) == family;
  };
  if (matches(fs1) || matches(fs2)) {
    return;
  }
  const auto shown = [](const std::optional<uint32_t> &v) { return v ? version_text(*v) : "unknown"; };
  const std::string text = "fs_cv version " + version_text(fs.version) + ": processor family " +
                           std::to_string(family) + " matches neither fs1 (" + shown(fs1) + ") nor fs2 (" +
                           shown(fs2) + ")";
  if (fs1 && fs2) {
    check.refuse(text);
  } else {
    check.warn(text + ": not checked");
  }
}

// What the device file lacks, each told once with the rules it leaves out.
void tell_missing_parts(Checker &check, const DeviceFacts &device) {
  if (!device.report) {
    check.warn("the device file has no report (update -v): the recorded versions are unknown, so the "
               "processor family is not checked and bld and bst are taken as newer");
  } else if (!device.every_version) {
    std::string missing;
    for (const char *partition : {"bld", "bst", "fs1", "fs2"}) {
      if (!recorded_version(device, partition)) {
        missing += std::string(missing.empty() ? "" : ", ") + partition;
      }
    }
    if (!missing.empty()) {
      check.warn("the device file's report (update --show_info) leaves out the records of length 0: the "
                 "versions of " +
                 missing + " are unknown (give update -v's report instead)");
    }
  }
  if (device.partition_sizes.empty()) {
    check.warn("the device file has no /proc/mtd part: the partition sizes are not checked");
  }
  if (check.update() && !device.running_slot) {
    check.warn("the device file has no /proc/cmdline part: the running slot is unknown, ker and fs_cv are "
               "checked against both slots");
  }
}

// The partitions update -u would write the section of `index` to: bld, bst
// and ai have their own; ker and fs_cv go into the slot that is not running
// (both when the running one is unknown).
std::vector<const char *> target_partitions(int index, std::optional<int> slot) {
  const bool two = slot == 1;
  switch (index) {
  case package::entry_bld:
    return {"bld"};
  case package::entry_bst:
    return {"bst"};
  case package::entry_ai:
    return {"ai"};
  case package::entry_ker:
    return slot ? std::vector<const char *>{two ? "ker2" : "ker1"}
                : std::vector<const char *>{"ker1", "ker2"};
  default:
    return slot ? std::vector<const char *>{two ? "fs2" : "fs1"} : std::vector<const char *>{"fs1", "fs2"};
  }
}

// Each section update -u writes against the size of its partition.
void check_sizes(Checker &check, const DeviceFacts &device) {
  if (!check.update()) {
    return;
  }
  for (const Write &write : update_writes(check)) {
    const PackageEntry entry = check.entry(write.index);
    // The device tree goes into the PTB's FDT area, checked with the tree.
    if (write.index == package::entry_tool || !package::entry_present(entry)) {
      continue;
    }
    for (const char *partition : target_partitions(write.index, device.running_slot)) {
      const auto size = device.partition_sizes.find(partition);
      if (size != device.partition_sizes.end() && entry.size > size->second) {
        check.refuse_if(write.written, entry_label(write.index) + ": " + std::to_string(entry.size) +
                                           " bytes do not fit partition " + partition + " (" +
                                           std::to_string(size->second) + " bytes)" +
                                           (write.written == Known::no ? " (not written: not newer)" : ""));
      }
    }
  }
}

// The rules that need what the device told about itself.
void check_against_device(Checker &check, const DeviceFacts &device) {
  tell_missing_parts(check, device);
  if (device.report) {
    check_family(check, device);
  }
  check_sizes(check, device);
  const PackageEntry bld = check.entry(package::entry_bld);
  const std::optional<uint32_t> device_bld = recorded_version(device, "bld");
  if (check.update() && package::entry_present(bld) && device_bld && bld.version <= *device_bld) {
    check.warn("entry 0: bld version " + version_text(bld.version) + " is not newer than the device's " +
               version_text(*device_bld) + ": neither bld nor the device tree will be written");
  }
}

} // namespace

std::vector<Finding> check_rules(const package::PackageHeader &header, const std::string &device_tree,
                                 const Rules &rules) {
  Checker check(header, rules);
  check_entries(check);
  check_update_entries(check);
  check_unnamed_sections(check);
  check_version_floor(check);
  check_device_tree(check, device_tree);
  if (rules.device) {
    check_against_device(check, *rules.device);
  }
  return std::move(check).findings();
}

bool device_reads_section(const package::PackageEntry &entry, const Rules &rules) {
  const std::string_view name = common::text_field(entry.name, package::name_size);
  if (!rules.unpack_only) {
    return !name.empty();
  }
  return name == package::entry_names[package::entry_cmd] ||
         name == package::entry_names[package::entry_tool];
}

bool report_findings(const std::vector<Finding> &findings, bool unchecked) {
  bool sound = true;
  for (const Finding &finding : findings) {
    const bool refused = finding.refusal && !unchecked;
    platform::err("mkupfw: %s%s\n", refused ? "" : "warning: ", finding.text.c_str());
    sound = sound && !refused;
  }
  return sound;
}

std::string rules_applied(const Rules &rules) {
  std::string text = rules.unpack_only ? "update -a" : "update -u";
  text +=
      rules.variant ? std::string(", the ") + variant_name(*rules.variant) + " variant" : ", both variants";
  if (const DeviceFacts *device = rules.device) {
    if (device->report) {
      text += ", the device's versions";
    }
    if (!rules.unpack_only && !device->partition_sizes.empty()) {
      text += ", partition sizes";
    }
    if (!rules.unpack_only && device->running_slot) {
      text += ", running slot " + std::to_string(*device->running_slot);
    }
  }
  return rules.unchecked ? text + ", refusals told as warnings" : text;
}

void note_unchecked_device(const Rules &rules) {
  if (!rules.device && !rules.unpack_only) {
    platform::err("mkupfw: note: without --device, partition sizes and slots were not checked\n");
  }
}

const char *variant_name(HardwareVariant variant) {
  return variant == HardwareVariant::poe ? "PoE" : "wireless";
}

} // namespace mkupfw
