// The reflected CRC-32 (polynomial 0xEDB88320, initial value 0xFFFFFFFF,
// result complemented).
#pragma once

#include <cstddef>
#include <cstdint>

namespace common {

// Memory form: the CRC-32 of a byte range.
[[nodiscard]] uint32_t crc32(const void *data, size_t size);

// Continues a running CRC-32 (pass 0 to start; the result is complete).
[[nodiscard]] uint32_t crc32_update(uint32_t crc, const void *data, size_t size);

// The CRC-32 of A followed by B, from the CRC-32 of A, that of B and B's
// length.
[[nodiscard]] uint32_t crc32_combine(uint32_t first, uint32_t second, uint64_t second_size);

} // namespace common
