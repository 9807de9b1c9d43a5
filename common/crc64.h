// The 64-bit CRC of ECMA-182 in its reflected form (polynomial
// 0x42F0E1EBA9EA3693, reflected 0xC96C5795D7870F42, initial value and final
// XOR all ones), and the section hash built on it: the CRC together with the
// byte count, which tells two byte strings apart unless a change happens to
// keep both (no burst of up to 64 bits, no odd number of flipped bits, no
// truncation or appending escapes it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace common {

// Continues a running CRC-64 (pass 0 to start; the result is complete).
[[nodiscard]] uint64_t crc64_update(uint64_t crc, const void *data, size_t size);

// The pieces a section hash is taken in, from the string's start.
inline constexpr uint64_t hash_chunk_size = 65536;

// The hash of a byte string: its length and the CRC-64 of every
// hash_chunk_size piece from its start (the last one may be shorter), so
// that a reader can check each piece before it uses any of it.
struct SectionHash {
  uint64_t length = 0;
  std::vector<uint64_t> chunks;

  // Appends the bytes to the string hashed so far.
  void add(const void *data, size_t size);
  bool operator==(const SectionHash &) const = default;
};

} // namespace common
