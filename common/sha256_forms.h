// The forms of the SHA-256 block function behind common::sha256: portable
// code that runs everywhere and the forms that use the processor's SHA-256
// instructions where it has them (both are optional on real processors).
// The running digest picks the fastest one present once per process.
#pragma once

#include <cstddef>
#include <cstdint>

namespace common {

// A block function: compresses `count` 64-byte blocks at p into the state.
using Sha256Blocks = void (*)(uint32_t state[8], const uint8_t *p, size_t count);

enum class Sha256Form {
  portable, // plain C++, any processor
  x86,      // x86-64 SHA extensions (SHA256RNDS2, SHA256MSG1/2)
  arm,      // ARMv8 SHA-256 instructions (SHA256H/H2, SHA256SU0/1)
};

// The form's block function, or nullptr when this build or this processor
// lacks it (portable is always there).
[[nodiscard]] Sha256Blocks sha256_form_blocks(Sha256Form form);

// The block function the running digest uses now.
[[nodiscard]] Sha256Blocks sha256_active_blocks();

// The form the running digest uses now.
[[nodiscard]] Sha256Form sha256_active_form();

// For tests: with true, the running digest uses the portable code whatever
// the processor has; false returns to the fastest form present.
void sha256_force_portable(bool force);

// The round constants K of FIPS 180-4, 4.2.2.
extern const uint32_t sha256_round_constants[64];

// The form-specific block functions (declared here for the dispatch; each
// hardware one exists only in its processor's build).
void sha256_portable_blocks(uint32_t state[8], const uint8_t *p, size_t count);
void sha256_x86_blocks(uint32_t state[8], const uint8_t *p, size_t count);
void sha256_arm_blocks(uint32_t state[8], const uint8_t *p, size_t count);

} // namespace common
