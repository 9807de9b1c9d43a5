// The file forms of the CRC-32 (common/crc32.h): over a whole file, and over
// the whole package file as the section writer records it in every
// PartitionEntry it fills.
#pragma once

#include <cstdint>

namespace flash {

// The CRC-32 of a whole file, read in 65536-byte chunks. Returns 0 and stores
// the result; when the file cannot be opened prints "unable to open '%s'!\n"
// on standard error, returns -2 and leaves *out; when a read fails, as
// crc32_fd.
[[nodiscard]] int crc32_file(const char *path, uint32_t *out);

// The file form on a descriptor opened by the caller: the CRC-32 of what it
// reads from the current position to the end, in 65536-byte chunks. Returns 0
// and stores the result and, when length is not nullptr, the bytes read; when
// a read fails prints "read '<path>': <error>\n" (report_errno) and returns -1
// with *out and *length left as they were.
[[nodiscard]] int crc32_fd(int fd, const char *path, uint32_t *out, uint64_t *length);

// Same contract as crc32_file: 0 and the CRC-32 of the whole file in
// *out; when the file cannot be opened prints "unable to open '%s'!\n" on
// standard error, returns -2 and leaves *out. The file is opened on every
// call; the checksum itself is computed once and reused for as long as fstat
// of the open file shows the same device, inode, size and modification time.
[[nodiscard]] int package_crc32(const char *path, uint32_t *out);

// How many times the whole file was read to compute a checksum in this process.
[[nodiscard]] uint64_t package_crc_passes();

// Drops the remembered checksum (tests whose simulated files may look alike).
void forget_package_crc();

} // namespace flash
