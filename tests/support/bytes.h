// Byte helpers of the tests: reading the fields of images the tests get back
// from the simulated device, and making recognisable contents. Decoded here
// rather than with the tool's own byte helpers.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

// The little-endian 32-bit word at p.
inline uint32_t le32(const uint8_t *p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline uint32_t le32(const std::vector<uint8_t> &bytes, size_t offset) { return le32(bytes.data() + offset); }
inline uint32_t le32(const std::string &bytes, size_t offset) {
  return le32(reinterpret_cast<const uint8_t *>(bytes.data()) + offset);
}

// Bytes that look random: they differ from seed to seed and from page to
// page, and no page of them is all 0xFF.
inline std::string pattern(size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  uint32_t x = seed * 2654435761u + 1u;
  for (char &byte : bytes) {
    x = x * 1103515245u + 12345u;
    byte = static_cast<char>(x >> 16);
  }
  return bytes;
}

inline std::vector<uint8_t> as_bytes(const std::string &text) { return {text.begin(), text.end()}; }
inline std::string as_text(const std::vector<uint8_t> &bytes) { return {bytes.begin(), bytes.end()}; }

// A text field of `size` bytes: the text's first `size` bytes, then NUL bytes.
inline std::vector<uint8_t> text_field(const std::string &text, size_t size) {
  std::vector<uint8_t> bytes(text.begin(),
                             text.begin() + static_cast<std::ptrdiff_t>(std::min(text.size(), size)));
  bytes.resize(size, 0);
  return bytes;
}

// The data as the section writer leaves it: filled with 0xFF to whole pages.
inline std::string padded(const std::string &data, size_t page = 2048) {
  std::string bytes = data;
  bytes.resize((data.size() + page - 1) / page * page, '\xFF');
  return bytes;
}

} // namespace testing_support
