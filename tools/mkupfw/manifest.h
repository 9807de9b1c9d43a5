// A release as one text file: one line per section,
//   ENTRY FILE [KEY=VALUE...]
// in package order, words separated by blanks or tabs; ENTRY and KEY=VALUE
// as for --section; FILE relative to the manifest's folder unless it starts
// with "/"; "#" starts a comment that runs to the end of the line.
#pragma once

#include <string>
#include <string_view>

#include "tools/mkupfw/build.h"

namespace mkupfw {

// The sections of the manifest's text; false with "LINE: reason" in *error.
// `folder` ("" or ending in "/") is put before relative file names.
bool parse_manifest(std::string_view text, const std::string &folder, PackageInput *input,
                    std::string *error);

// Reads the manifest file; false after "mkupfw: MANIFEST:LINE: reason" (or a
// message on the file itself) on stderr.
bool read_manifest(const std::string &path, PackageInput *input);

} // namespace mkupfw
