// What the device would refuse in a package, told before the package is
// written (and by --verify of a written one). The rules that are the
// device's own come from its code: the compatibility rules of package/, the
// FDT area and the device-tree versions of ptb/. The full structure check of
// a device tree is libfdt's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "package/package.h"
#include "tools/mkupfw/device.h"

namespace mkupfw {

// What a package is for and what is known of its device.
struct Rules {
  // Only for update -a (unpacking): no kernel needed.
  bool unpack_only = false;
  // The hardware variant, when known.
  std::optional<package::HardwareVariant> variant;
  // What the device told about itself (--device), or none.
  const DeviceFacts *device = nullptr;
  // Test packages that the device is meant to refuse: refusals are only
  // told, as warnings.
  bool unchecked = false;
};

// One thing the device would refuse (a refusal) or might not do as expected
// (a warning); `text` is one line without its newline.
struct Finding {
  bool refusal = false;
  std::string text;
};

// The findings for the header, in the order of the checks: a refusal for
// each rule the device applies to this package for its use (update -u, or
// update -a when unpack_only) or may apply as far as the device's facts are
// known, a warning for the others. `device_tree` is
// the section of entry 4 when it is present and no larger than the FDT area
// (its size alone is checked otherwise).
std::vector<Finding> check_rules(const package::PackageHeader &header, const std::string &device_tree,
                                 const Rules &rules);

// Whether the device reads the present entry's section for the package's
// use: update -u verifies every named section, update -a copies those named
// cmd or tool (at whatever index).
bool device_reads_section(const package::PackageEntry &entry, const Rules &rules);

// Prints each finding on stderr ("mkupfw: TEXT" for a refusal, "mkupfw:
// warning: TEXT" for a warning and, when unchecked, for a refusal too); true
// when nothing is refused.
bool report_findings(const std::vector<Finding> &findings, bool unchecked);

// Which rules were applied, for the summary: "update -u" or "update -a",
// the variant ("both variants" when unknown), what the device file told
// ("the device's versions", "partition sizes", "running slot N"), and
// "refusals told as warnings" when unchecked; comma-separated.
std::string rules_applied(const Rules &rules);

// After a package passed for update -u without a device file: prints on
// stderr once that its sizes and slots were not checked.
void note_unchecked_device(const Rules &rules);

// The variant as messages name it: "PoE" or "wireless".
const char *variant_name(package::HardwareVariant variant);

} // namespace mkupfw
