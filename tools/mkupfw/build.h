// Building a package from section files.
#pragma once

#include <string>
#include <vector>

#include "tools/mkupfw/layout.h"
#include "tools/mkupfw/rules.h"

namespace mkupfw {

// The sections of a package and the file of each, in package order.
struct PackageInput {
  std::vector<SectionLayout> sections;
  std::vector<std::string> files;
};

// Checks the layout and the device's rules on the files' sizes (and the
// device tree's bytes), digests every file, then writes the header and the
// files' bytes into a new file renamed over `output`; with `seal`, the
// header's reserved bytes carry the seal over the whole file, otherwise
// they stay zero. 0 after the summary on stdout ("PACKAGE: N sections, SIZE
// bytes, sealed|not sealed; rules: ..."), or 1 after a message (warnings
// alone do not stop it); nothing is written on a refusal.
int make_package(const std::string &output, PackageInput input, const Rules &rules, bool seal = true);

} // namespace mkupfw
