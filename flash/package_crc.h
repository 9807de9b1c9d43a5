// The CRC-32 of a whole package file, as the section writer records it in
// every PartitionEntry it fills.
#pragma once

#include <cstdint>

namespace flash {

// Same contract as common::crc32_file: 0 and the CRC-32 of the whole file in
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
