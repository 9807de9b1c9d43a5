// The SHA-256 block function by the x86-64 SHA extensions. The state is
// kept as the two lanes the instructions take, ABEF and CDGH; each
// SHA256RNDS2 does two rounds, and SHA256MSG1/SHA256MSG2 with one PALIGNR
// extend the message schedule four words at a time. The extensions are
// optional: the dispatch uses this form only when the processor reports
// them (with SSSE3 and SSE4.1).
#include "common/sha256_forms.h"

#if defined(__x86_64__)

#include <immintrin.h>

namespace common {

[[gnu::target("sha,ssse3,sse4.1")]] void sha256_x86_blocks(uint32_t state[8], const uint8_t *p,
                                                           size_t count) {
  // Reverses the bytes of each 32-bit word: the message words are big-endian.
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
  const __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i *>(state));
  const __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i *>(state + 4));
  const __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
  const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
  __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
  __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);

  for (; count != 0; --count, p += 64) {
    const __m128i abef_before = abef;
    const __m128i cdgh_before = cdgh;
    __m128i w[4];
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) {
      __m128i &current = w[i % 4];
      if (i < 4) {
        current = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * i)), byte_swap);
      }
      __m128i k = _mm_add_epi32(
          current, _mm_loadu_si128(reinterpret_cast<const __m128i *>(sha256_round_constants + 4 * i)));
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, k);
      if (i >= 3 && i <= 14) {
        // W[4(i+1)..4(i+1)+3] from the words before it.
        __m128i &next = w[(i + 1) % 4];
        next = _mm_add_epi32(next, _mm_alignr_epi8(current, w[(i + 3) % 4], 4));
        next = _mm_sha256msg2_epu32(next, current);
      }
      k = _mm_shuffle_epi32(k, 0x0E);
      abef = _mm_sha256rnds2_epu32(abef, cdgh, k);
      if (i >= 1 && i <= 12) {
        __m128i &older = w[(i + 3) % 4];
        older = _mm_sha256msg1_epu32(older, current);
      }
    }
    abef = _mm_add_epi32(abef, abef_before);
    cdgh = _mm_add_epi32(cdgh, cdgh_before);
  }

  const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(state), _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(state + 4), _mm_alignr_epi8(dchg, feba, 8));
}

} // namespace common

#endif
