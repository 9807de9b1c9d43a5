// A new file beside a target, created exclusively, for writing a file whole
// before it is renamed over the target.
#pragma once

#include <string>

namespace platform {

// Creates "<target><infix><16 hex digits>" for writing, the digits drawn at
// random so that no name can be planted ahead, exclusively (O_CREAT |
// O_EXCL) and without following a link at the name, with permission bits
// `mode` less the file-creation mask. Tries 16 fresh names. The descriptor
// and the name in *name, or -1 with errno (EEXIST when every attempt met an
// existing name).
[[nodiscard]] int create_new_file(const std::string &target, const char *infix, unsigned mode,
                                  std::string *name);

} // namespace platform
