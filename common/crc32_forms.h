// The forms of the CRC-32 register update behind common::crc32: the
// table-driven code that runs everywhere and the forms that use the
// processor's CRC or carry-less-multiply instructions where it has them.
// Every form gives the same result; the memory form picks the fastest one
// present once per process.
#pragma once

#include <cstddef>
#include <cstdint>

namespace common {

// A register update: the CRC-32 register c (no pre- or post-complement)
// after the size bytes at p.
using Crc32Register = uint32_t (*)(uint32_t c, const uint8_t *p, size_t size);

enum class Crc32Form {
  table, // slicing-by-16 tables, any processor
  clmul, // x86-64 PCLMULQDQ folding
  arm,   // aarch64 CRC32 instructions
};

// The form's register update, or nullptr when this build or this processor
// lacks it (table is always there).
[[nodiscard]] Crc32Register crc32_form_register(Crc32Form form);

// The register update the memory form uses now.
[[nodiscard]] Crc32Register crc32_active_register();

// The form the memory form uses now.
[[nodiscard]] Crc32Form crc32_active_form();

// For tests: with true, the memory form uses the table-driven code whatever
// the processor has; false returns to the fastest form present.
void crc32_force_table(bool force);

// The form-specific register updates (declared here for the dispatch; each
// hardware one exists only in its processor's build).
uint32_t crc32_table_register(uint32_t c, const uint8_t *p, size_t size);
uint32_t crc32_clmul_register(uint32_t c, const uint8_t *p, size_t size);
uint32_t crc32_arm_register(uint32_t c, const uint8_t *p, size_t size);

} // namespace common
