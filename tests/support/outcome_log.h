// The records of the outcome log /mnt/nand/upfw.log.
#pragma once

#include <string>

namespace testing_support {

// One 256-byte record: the text, NUL-padded.
inline std::string log_record(const std::string &text) {
  std::string bytes = text;
  bytes.resize(256, '\0');
  return bytes;
}

} // namespace testing_support
