// Reading the fields of images the tests get back from the simulated device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace testing_support {

// The little-endian 32-bit word at the offset, decoded here rather than with
// the tool's own byte helpers.
inline uint32_t le32(const std::vector<uint8_t> &bytes, size_t offset) {
  return uint32_t{bytes[offset]} | uint32_t{bytes[offset + 1]} << 8 | uint32_t{bytes[offset + 2]} << 16 |
         uint32_t{bytes[offset + 3]} << 24;
}

} // namespace testing_support
