// The CRC-32 register update by carry-less multiplication (x86-64
// PCLMULQDQ): the input is folded 64 bytes at a time into four 128-bit
// lanes, the lanes into one, and the last 128 bits are reduced to the 32-bit
// register by Barrett reduction. The constants are powers of x modulo the
// polynomial, in the reflected bit order (Gopal et al., "Fast CRC
// Computation for Generic Polynomials Using PCLMULQDQ Instruction", Intel,
// 2009):
//   fold by 512 bits: x^(4*128+32) mod P, x^(4*128-32) mod P
//   fold by 128 bits: x^(128+32) mod P, x^(128-32) mod P
//   128 to 64 bits:   x^64 mod P
//   Barrett:          P (33 bits) and floor(x^64 / P)
#include "common/crc32_forms.h"

#if defined(__x86_64__)

#include <immintrin.h>

namespace common {
namespace {

constexpr size_t fold_block = 64;

[[gnu::target("pclmul,sse4.1")]] inline __m128i fold(__m128i lane, __m128i constants, __m128i next) {
  const __m128i low = _mm_clmulepi64_si128(lane, constants, 0x00);
  const __m128i high = _mm_clmulepi64_si128(lane, constants, 0x11);
  return _mm_xor_si128(_mm_xor_si128(high, low), next);
}

[[gnu::target("pclmul,sse4.1")]] inline __m128i load(const uint8_t *p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

// The register after size bytes, size a multiple of 16 and at least 64.
[[gnu::target("pclmul,sse4.1")]] uint32_t fold_blocks(uint32_t c, const uint8_t *p, size_t size) {
  const __m128i by512 = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);
  const __m128i by128 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
  const __m128i to64 = _mm_set_epi64x(0, 0x0163cd6124);
  const __m128i barrett = _mm_set_epi64x(0x01f7011641, 0x01db710641);
  const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);

  __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(c)));
  __m128i x2 = load(p + 16);
  __m128i x3 = load(p + 32);
  __m128i x4 = load(p + 48);
  p += fold_block;
  size -= fold_block;
  for (; size >= fold_block; p += fold_block, size -= fold_block) {
    x1 = fold(x1, by512, load(p));
    x2 = fold(x2, by512, load(p + 16));
    x3 = fold(x3, by512, load(p + 32));
    x4 = fold(x4, by512, load(p + 48));
  }
  x1 = fold(x1, by128, x2);
  x1 = fold(x1, by128, x3);
  x1 = fold(x1, by128, x4);
  for (; size >= 16; p += 16, size -= 16) {
    x1 = fold(x1, by128, load(p));
  }

  // 128 bits to 64: the low half times x^64, added to the high half.
  __m128i x = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(x1, by128, 0x10));
  // 64 bits to 32 plus the 32 of the register's width.
  x = _mm_xor_si128(_mm_srli_si128(x, 4), _mm_clmulepi64_si128(_mm_and_si128(x, low32), to64, 0x00));
  // Barrett reduction to the 32-bit remainder.
  __m128i q = _mm_clmulepi64_si128(_mm_and_si128(x, low32), barrett, 0x10);
  q = _mm_clmulepi64_si128(_mm_and_si128(q, low32), barrett, 0x00);
  return static_cast<uint32_t>(_mm_extract_epi32(_mm_xor_si128(x, q), 1));
}

} // namespace

uint32_t crc32_clmul_register(uint32_t c, const uint8_t *p, size_t size) {
  if (size >= fold_block) {
    const size_t folded = size & ~size_t{15};
    c = fold_blocks(c, p, folded);
    p += folded;
    size -= folded;
  }
  return crc32_table_register(c, p, size);
}

} // namespace common

#endif
