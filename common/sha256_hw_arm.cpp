// The SHA-256 block function by the ARMv8 SHA-256 instructions: SHA256H and
// SHA256H2 do four rounds on the ABCD and EFGH lanes, SHA256SU0 and
// SHA256SU1 extend the message schedule four words at a time. They are
// optional in ARMv8: the dispatch uses this form only when the processor
// reports them.
#include "common/sha256_forms.h"

#if defined(__aarch64__)

#include <arm_neon.h>

namespace common {

[[gnu::target("+crypto")]] void sha256_arm_blocks(uint32_t state[8], const uint8_t *p, size_t count) {
  uint32x4_t abcd = vld1q_u32(state);
  uint32x4_t efgh = vld1q_u32(state + 4);
  for (; count != 0; --count, p += 64) {
    const uint32x4_t abcd_before = abcd;
    const uint32x4_t efgh_before = efgh;
    uint32x4_t w[4];
    for (int i = 0; i < 4; ++i) {
      w[i] = vreinterpretq_u32_u8(vrev32q_u8(vld1q_u8(p + 16 * i))); // big-endian words
    }
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) {
      uint32x4_t &current = w[i % 4];
      const uint32x4_t k = vaddq_u32(current, vld1q_u32(sha256_round_constants + 4 * i));
      if (i < 12) {
        current = vsha256su0q_u32(current, w[(i + 1) % 4]);
      }
      const uint32x4_t abcd_now = abcd;
      abcd = vsha256hq_u32(abcd, efgh, k);
      efgh = vsha256h2q_u32(efgh, abcd_now, k);
      if (i < 12) {
        // Now W[4(i+4)..4(i+4)+3].
        current = vsha256su1q_u32(current, w[(i + 2) % 4], w[(i + 3) % 4]);
      }
    }
    abcd = vaddq_u32(abcd, abcd_before);
    efgh = vaddq_u32(efgh, efgh_before);
  }
  vst1q_u32(state, abcd);
  vst1q_u32(state + 4, efgh);
}

} // namespace common

#endif
