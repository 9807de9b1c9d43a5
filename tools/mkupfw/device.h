// What a device tells about itself, for the rules that need it (--device).
//
// The device file is plain text, four parts in any order, each optional:
//   - the output of `update -v` on the device (every record with a version;
//     its first line "... update version: ..."), or of `update --show_info`
//     (which leaves out the records of length 0): a record line "NAME:",
//     "NAME:(current)" or "NAME:(nfs)", with or without a blank behind it,
//     followed by "\tversion = A.B.C.D";
//   - a copy of the device's /proc/mtd: "mtdN: SIZE ERASESIZE \"NAME\"",
//     sizes in hexadecimal;
//   - a copy of the device's /proc/cmdline: the line that holds
//     "ubi.mtd=fs1" or "ubi.mtd=fs2", the running slot;
//   - the line "variant=poe" or "variant=wireless" (wireless when
//     /proc/net/rtl8189fs/eth0 exists on the device).
// Every other line (the reports' other lines, the /proc/mtd heading, blank
// lines) is skipped.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "package/package.h"

namespace mkupfw {

struct DeviceFacts {
  std::optional<package::HardwareVariant> variant;
  // The version recorded for each partition the report lists, by name.
  std::map<std::string, uint32_t, std::less<>> versions;
  // Whether a report was given, and whether it is update -v's, which lists
  // every record with a version (an unlisted one then holds version 0).
  bool report = false;
  bool every_version = false;
  // The running slot (1 or 2) of the /proc/cmdline copy, when given.
  std::optional<int> running_slot;
  // The size in bytes of each partition /proc/mtd lists, by name.
  std::map<std::string, uint64_t, std::less<>> partition_sizes;
};

// Reads the device file's text; false with "LINE: reason" in *error for a
// record version or a /proc/mtd line that cannot be read, or a bad variant.
bool parse_device(std::string_view text, DeviceFacts *facts, std::string *error);

// The recorded version of the partition: the report's, 0 when update -v's
// report does not list it, none when it is unknown (no report, or
// --show_info's without it).
std::optional<uint32_t> recorded_version(const DeviceFacts &facts, std::string_view partition);

} // namespace mkupfw
