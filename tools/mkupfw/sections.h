// The text forms of a section, shared by the command line and the manifest:
// "KEY=VALUE" options (version, date, addr, flag, name) and an entry given by
// name or index.
#pragma once

#include <string>
#include <string_view>

#include "tools/mkupfw/layout.h"

namespace mkupfw {

// Applies one "KEY=VALUE" to the section's information; "" when done, else
// the one-line reason.
std::string apply_option(std::string_view option, SectionInfo *info);

// The entry of ENTRY (a name or an index) into section->index; "" or the
// reason.
std::string take_entry(std::string_view entry, SectionLayout *section);

} // namespace mkupfw
