// Unaligned little- and big-endian access to byte buffers.
#pragma once

#include <cstdint>
#include <cstring>

namespace common {

// Each byte is widened to uint32_t before its shift, so a top byte of 0x80 or more never reaches
// an int's sign bit. Bytes 78 56 34 12 give 0x12345678 on any host.
inline uint32_t get_le32(const uint8_t *p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline uint32_t get_be32(const uint8_t *p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}
inline void put_le32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
inline void put_le64(uint8_t *p, uint64_t v) {
  // Low half first keeps all eight bytes in ascending significance.
  put_le32(p, static_cast<uint32_t>(v));
  put_le32(p + 4, static_cast<uint32_t>(v >> 32));
}

} // namespace common
