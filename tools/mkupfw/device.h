// What a device tells about itself, for the rules that need it (--device).
//
// The device file is plain text, three parts in any order, each optional:
//   - the output of `update --show_info` on the device: a record line
//     "NAME: " or "NAME:(current) " followed by "\tversion = A.B.C.D ";
//   - a copy of the device's /proc/mtd: "mtdN: SIZE ERASESIZE \"NAME\"",
//     sizes in hexadecimal;
//   - the line "variant=poe" or "variant=wireless" (wireless when
//     /proc/net/rtl8189fs/eth0 exists on the device).
// Every other line (the report's other lines, the /proc/mtd heading, blank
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
  // The size in bytes of each partition /proc/mtd lists, by name.
  std::map<std::string, uint64_t, std::less<>> partition_sizes;
};

// Reads the device file's text; false with "LINE: reason" in *error for a
// record version or a /proc/mtd line that cannot be read, or a bad variant.
bool parse_device(std::string_view text, DeviceFacts *facts, std::string *error);

// The recorded version of the partition, 0 when the report does not list it
// (the device's own record then holds no image).
uint32_t recorded_version(const DeviceFacts &facts, std::string_view partition);

} // namespace mkupfw
