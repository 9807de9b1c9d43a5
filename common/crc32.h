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

// File form: the CRC-32 of a whole file, read in 65536-byte chunks. Returns 0
// and stores the result; when the file cannot be opened prints
// "unable to open '%s'!\n" on standard error, returns -2 and leaves *out;
// when a read fails, as crc32_fd.
[[nodiscard]] int crc32_file(const char *path, uint32_t *out);

// The file form on a descriptor opened by the caller: the CRC-32 of what it
// reads from the current position to the end, in 65536-byte chunks. Returns 0
// and stores the result and, when length is not nullptr, the bytes read; when
// a read fails prints "read '<path>': <error>\n" (report_errno) and returns -1
// with *out and *length left as they were.
[[nodiscard]] int crc32_fd(int fd, const char *path, uint32_t *out, uint64_t *length);

} // namespace common
