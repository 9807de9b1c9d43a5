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

class Checker {
public:
  Checker(const package::PackageHeader &header, const Rules &rules) : header_(header), rules_(rules) {}

  void refuse(std::string text) { findings_.push_back({true, std::move(text)}); }
  void warn(std::string text) { findings_.push_back({false, std::move(text)}); }
  std::vector<Finding> findings() && { return std::move(findings_); }

  PackageEntry entry(int index) const { return package::package_entry(header_, index); }
  bool present(int index) const { return package::entry_present(entry(index)); }
  std::string_view name(const PackageEntry &entry) const {
    return common::text_field(entry.name, package::name_size);
  }
  const Rules &rules() const { return rules_; }

private:
  const package::PackageHeader &header_;
  const Rules &rules_;
  std::vector<Finding> findings_;
};

std::string entry_label(int index) { return "entry " + std::to_string(index); }

std::string version_text(uint32_t version) { return common::version_text(version).text; }

// Every present entry: a name with its NUL inside the field, an offset and a
// size below 2^31 (the device's readers take them as signed 32-bit file
// positions and counts).
void check_entries(Checker &check) {
  bool any = false;
  for (int index = 0; index < package::entry_count; ++index) {
    const PackageEntry entry = check.entry(index);
    if (!package::entry_present(entry)) {
      continue;
    }
    any = true;
    if (check.name(entry).size() >= package::name_size) {
      check.refuse(entry_label(index) + ": its name has no room for its NUL (at most 15 characters)");
    }
    if (entry.offset >= offset_limit) {
      check.refuse(entry_label(index) + ": offset " + std::to_string(entry.offset) + " is not below 2^31");
    }
    if (entry.size >= offset_limit) {
      check.refuse(entry_label(index) + ": size " + std::to_string(entry.size) + " is not below 2^31");
    }
  }
  if (!any) {
    check.refuse("the package has no section");
  }
}

// The kernel and the root file system that update -u needs, and the entry
// name the compatibility check insists on (for -a too).
void check_update_entries(Checker &check) {
  if (!check.rules().unpack_only && !check.present(package::entry_ker)) {
    check.refuse("no kernel (ker): update -u refuses the package (--unpack-only for a package for -a "
                 "alone)");
  }
  const PackageEntry fs = check.entry(package::entry_fs);
  if (!check.rules().unpack_only && !package::entry_present(fs)) {
    check.refuse("no root file system (fs_cv): update -u refuses the package (--unpack-only for a package "
                 "for -a alone)");
  } else if (check.name(fs) != package::entry_names[package::entry_fs]) {
    check.refuse("entry 2 is not named \"fs_cv\": the device's compatibility check refuses the package");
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

// Entry 4, which the device installs into the PTB's FDT area.
void check_device_tree(Checker &check, const std::string &tree) {
  if (!check.present(package::entry_tool)) {
    return;
  }
  const PackageEntry entry = check.entry(package::entry_tool);
  if (entry.size > ptb::fdt_area_size) {
    check.refuse("entry 4: a device tree of " + std::to_string(entry.size) + " bytes does not fit the " +
                 std::to_string(ptb::fdt_area_size) + "-byte FDT area");
    return;
  }
  if (const std::string problem = device_tree_problem(tree); !problem.empty()) {
    check.refuse("entry 4: not a valid flattened device tree (" + problem + ")");
    return;
  }
  const auto *bytes = reinterpret_cast<const uint8_t *>(tree.data());
  if (!ptb::fdt_accepted(bytes)) {
    const uint32_t version = common::get_be32(bytes + (ptb::fdt_version_offset - ptb::FDT_OFFSET));
    check.refuse("entry 4: device tree version " + std::to_string(version) + ": the device takes version " +
                 std::to_string(ptb::fdt_min_version) + " or later");
  } else if (!flash::fdt_image_sound(bytes, tree.size())) {
    // Stricter than libfdt: what the device's own check refuses besides.
    check.refuse("entry 4: the device refuses this device tree (a misaligned reserve map or structure block, "
                 "blocks that share bytes, or no root node at the start of the structure block)");
  }
  if (!check.rules().unpack_only && !check.present(package::entry_bld)) {
    check.warn("entry 4: a device tree without bld is never installed (the device installs it only "
               "together with a newer bld)");
  }
}

// The rules that need what the device told about itself.
void check_against_device(Checker &check, const DeviceFacts &device) {
  const PackageEntry fs = check.entry(package::entry_fs);
  const unsigned family = package::processor_family(fs.version);
  if (package::entry_present(fs) && family != package::processor_family(recorded_version(device, "fs1")) &&
      family != package::processor_family(recorded_version(device, "fs2"))) {
    check.refuse("fs_cv version " + version_text(fs.version) + ": processor family " +
                 std::to_string(family) + " matches neither fs1 (" +
                 version_text(recorded_version(device, "fs1")) + ") nor fs2 (" +
                 version_text(recorded_version(device, "fs2")) + ")");
  }
  static const struct {
    int index;
    const char *partitions[2];
  } targets[] = {{package::entry_bld, {"bld"}},
                 {package::entry_ker, {"ker1", "ker2"}},
                 {package::entry_fs, {"fs1", "fs2"}},
                 {package::entry_bst, {"bst"}},
                 {package::entry_ai, {"ai"}}};
  for (const auto &target : targets) {
    const PackageEntry entry = check.entry(target.index);
    for (const char *partition : target.partitions) {
      const auto size = partition ? device.partition_sizes.find(partition) : device.partition_sizes.end();
      if (package::entry_present(entry) && size != device.partition_sizes.end() &&
          entry.size > size->second) {
        check.refuse(entry_label(target.index) + ": " + std::to_string(entry.size) +
                     " bytes do not fit partition " + partition + " (" + std::to_string(size->second) +
                     " bytes)");
      }
    }
  }
  const PackageEntry bld = check.entry(package::entry_bld);
  const uint32_t device_bld = recorded_version(device, "bld");
  if (package::entry_present(bld) && bld.version <= device_bld) {
    check.warn("entry 0: bld version " + version_text(bld.version) + " is not newer than the device's " +
               version_text(device_bld) + ": neither bld nor the device tree will be written");
  }
}

} // namespace

std::vector<Finding> check_rules(const package::PackageHeader &header, const std::string &device_tree,
                                 const Rules &rules) {
  Checker check(header, rules);
  check_entries(check);
  check_update_entries(check);
  check_version_floor(check);
  check_device_tree(check, device_tree);
  if (rules.device) {
    check_against_device(check, *rules.device);
  }
  return std::move(check).findings();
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

const char *variant_name(HardwareVariant variant) {
  return variant == HardwareVariant::poe ? "PoE" : "wireless";
}

} // namespace mkupfw
