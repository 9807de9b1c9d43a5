// SHA-256 of FIPS 180-4, in the tool's own code: a running context and the
// digest of a byte range. The block function is the fastest form the
// processor offers (see common/sha256_forms.h); every form gives the same
// digest.
#pragma once

#include <cstddef>
#include <cstdint>

namespace common {

inline constexpr size_t sha256_size = 32;
inline constexpr size_t sha256_block_size = 64;

// A running SHA-256: the state, the bytes taken so far and the part of a
// block not yet compressed.
struct Sha256 {
  uint32_t state[8];
  uint64_t length;
  uint8_t buffer[sha256_block_size];
  size_t buffered;
};

// Starts a digest.
void sha256_init(Sha256 *ctx);
// Adds `size` bytes.
void sha256_update(Sha256 *ctx, const void *bytes, size_t size);
// Pads, and stores the 32-byte digest; the context must be started again
// before it is used once more.
void sha256_final(Sha256 *ctx, uint8_t digest[sha256_size]);

// The digest of a byte range.
void sha256(const void *bytes, size_t size, uint8_t digest[sha256_size]);

} // namespace common
