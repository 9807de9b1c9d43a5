// What the processor running the tool offers beyond its base instruction
// set, as the operating system and the processor report it.
#pragma once

namespace platform {

// x86-64: PCLMULQDQ and SSE4.1 (cpuid). False on other processors.
[[nodiscard]] bool cpu_has_carryless_multiply();

// aarch64: the optional CRC32 instructions of ARMv8.0 (HWCAP_CRC32 in the
// kernel's auxiliary vector). False on other processors.
[[nodiscard]] bool cpu_has_crc32_instructions();

// The SHA-256 instructions: on x86-64 the SHA extensions with SSSE3 and
// SSE4.1 (cpuid), on aarch64 the optional ARMv8 SHA-256 instructions
// (HWCAP_SHA2). False on other processors.
[[nodiscard]] bool cpu_has_sha256_instructions();

} // namespace platform
