// The oracles of the CRC-32 tests: zlib's crc32 (the test executables that
// include this link zlib; the tool never does) and the known vectors that
// every form of the checksum must give.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>
#include <zlib.h>

namespace testing_support {

// zlib's CRC-32 of the bytes, continued from `crc` (0 to start).
inline uint32_t zlib_crc(uint32_t crc, const void *data, size_t size) {
  return static_cast<uint32_t>(::crc32(crc, static_cast<const Bytef *>(data), static_cast<uInt>(size)));
}
inline uint32_t zlib_crc(const void *data, size_t size) { return zlib_crc(0, data, size); }
inline uint32_t zlib_crc(const std::string &bytes) { return zlib_crc(0, bytes.data(), bytes.size()); }

struct Crc32Vector {
  const char *name;
  std::string bytes;
  uint32_t crc;
};

// The bytes 0, 1, ..., 255, 0, 1, ... in `size` bytes.
inline std::string counting_bytes(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>(i);
  }
  return bytes;
}

// The known CRC-32 values, written out.
inline const std::vector<Crc32Vector> &crc32_vectors() {
  static const std::vector<Crc32Vector> all = {
      {"Empty", "", 0x00000000},
      {"OneLetter", "a", 0xE8B7BE43},
      {"CheckValue", "123456789", 0xCBF43926},
      {"Sentence", "The quick brown fox jumps over the lazy dog", 0x414FA339},
      {"ZeroBytes64", std::string(64, '\0'), 0x758D6336},
      {"ErasedBytes4096", std::string(4096, '\xFF'), 0xF154670A},
      {"Counting65792", counting_bytes(256 * 257), 0x6D4D0C00},
  };
  return all;
}

} // namespace testing_support
