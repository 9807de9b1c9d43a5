// The CRC-32 register update by the aarch64 CRC32 instructions (CRC32X on
// eight bytes at a time, CRC32B on the rest). They are optional in ARMv8.0:
// the dispatch uses this form only when the processor reports them.
#include "common/crc32_forms.h"

#if defined(__aarch64__)

#include <arm_acle.h>
#include <cstring>

namespace common {

[[gnu::target("+crc")]] uint32_t crc32_arm_register(uint32_t c, const uint8_t *p, size_t size) {
  for (; size >= 8; p += 8, size -= 8) {
    uint64_t word;
    std::memcpy(&word, p, sizeof word); // little-endian, as the instruction takes it
    c = __crc32d(c, word);
  }
  for (; size != 0; ++p, --size) {
    c = __crc32b(c, *p);
  }
  return c;
}

} // namespace common

#endif
