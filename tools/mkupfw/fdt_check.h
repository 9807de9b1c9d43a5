// libfdt's full structure check of a flattened device tree, kept apart from
// the project's headers (libfdt's macros would collide with their names).
#pragma once

#include <string>
#include <string_view>

namespace mkupfw {

// "" when the bytes are a whole, valid flattened device tree; else libfdt's
// reason ("FDT_ERR_BADMAGIC", ...).
std::string device_tree_problem(std::string_view tree);

} // namespace mkupfw
