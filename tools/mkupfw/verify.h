// Verifying a written package on the host: every section's digest and the
// device's rules.
#pragma once

#include <string>

#include "tools/mkupfw/rules.h"

namespace mkupfw {

// Prints the seal's line and one line per named, present section on stdout
// ("NAME: SIZE bytes at OFFSET: ok" or what is wrong with it), the rules'
// findings on stderr, and the verdict "PACKAGE: sound" or "PACKAGE: refused"
// on stdout. A section that fails counts only when the device reads it for
// the package's use (a warning tells the others). 0 only when the package is
// sound (then, without a device file, the note that sizes and slots were not
// checked), else 1.
int verify_package(const std::string &path, const Rules &rules);

} // namespace mkupfw
