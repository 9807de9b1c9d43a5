// The package digest: the steps of RFC 1321 carried out on 64-bit words that
// are never reduced to 32 bits. The chaining words keep their upper halves
// from block to block, so the result differs from standard MD5.
#include <cstring>
#include <utility>

#include "common/bytes.h"
#include "package/package.h"

namespace package {
namespace {

// One operation [abcd k s i] of the standard: message word, shift, T[i].
struct Operation {
  int k;
  int s;
  uint64_t t;
};

// The 64 operations of the four rounds, in the standard's order, four a row.
// clang-format off
constexpr Operation operations[64] = {
    // Round 1: F
    {0, 7, 0xd76aa478}, {1, 12, 0xe8c7b756}, {2, 17, 0x242070db}, {3, 22, 0xc1bdceee},
    {4, 7, 0xf57c0faf}, {5, 12, 0x4787c62a}, {6, 17, 0xa8304613}, {7, 22, 0xfd469501},
    {8, 7, 0x698098d8}, {9, 12, 0x8b44f7af}, {10, 17, 0xffff5bb1}, {11, 22, 0x895cd7be},
    {12, 7, 0x6b901122}, {13, 12, 0xfd987193}, {14, 17, 0xa679438e}, {15, 22, 0x49b40821},
    // Round 2: G
    {1, 5, 0xf61e2562}, {6, 9, 0xc040b340}, {11, 14, 0x265e5a51}, {0, 20, 0xe9b6c7aa},
    {5, 5, 0xd62f105d}, {10, 9, 0x02441453}, {15, 14, 0xd8a1e681}, {4, 20, 0xe7d3fbc8},
    {9, 5, 0x21e1cde6}, {14, 9, 0xc33707d6}, {3, 14, 0xf4d50d87}, {8, 20, 0x455a14ed},
    {13, 5, 0xa9e3e905}, {2, 9, 0xfcefa3f8}, {7, 14, 0x676f02d9}, {12, 20, 0x8d2a4c8a},
    // Round 3: H
    {5, 4, 0xfffa3942}, {8, 11, 0x8771f681}, {11, 16, 0x6d9d6122}, {14, 23, 0xfde5380c},
    {1, 4, 0xa4beea44}, {4, 11, 0x4bdecfa9}, {7, 16, 0xf6bb4b60}, {10, 23, 0xbebfbc70},
    {13, 4, 0x289b7ec6}, {0, 11, 0xeaa127fa}, {3, 16, 0xd4ef3085}, {6, 23, 0x04881d05},
    {9, 4, 0xd9d4d039}, {12, 11, 0xe6db99e5}, {15, 16, 0x1fa27cf8}, {2, 23, 0xc4ac5665},
    // Round 4: I
    {0, 6, 0xf4292244}, {7, 10, 0x432aff97}, {14, 15, 0xab9423a7}, {5, 21, 0xfc93a039},
    {12, 6, 0x655b59c3}, {3, 10, 0x8f0ccc92}, {10, 15, 0xffeff47d}, {1, 21, 0x85845dd1},
    {8, 6, 0x6fa87e4f}, {15, 10, 0xfe2ce6e0}, {6, 15, 0xa3014314}, {13, 21, 0x4e0811a1},
    {4, 6, 0xf7537e82}, {11, 10, 0xbd3af235}, {2, 15, 0x2ad7d2bb}, {9, 21, 0xeb86d391},
};
// clang-format on

// The auxiliary functions on all 64 bits. Each is written in an equivalent
// bitwise form with a shorter dependency chain: F = z ^ (x & (y ^ z)) is
// (x & y) | (~x & z), and G's two terms have no bit in common, so the OR
// is an addition the step can fold into its sum.
[[gnu::always_inline]] inline uint64_t F(uint64_t x, uint64_t y, uint64_t z) { return z ^ (x & (y ^ z)); }
[[gnu::always_inline]] inline uint64_t H(uint64_t x, uint64_t y, uint64_t z) { return x ^ y ^ z; }
[[gnu::always_inline]] inline uint64_t I(uint64_t x, uint64_t y, uint64_t z) { return y ^ (x | ~z); }

// The value, made to live in a register of its own. On aarch64 GCC folds a
// shift into the OR that uses it (orr x, y, z, lsl #s); a shifted-register
// ORR waits for both inputs and costs an extra cycle on many cores, on the
// one chain each step depends on, while two plain shifts run side by side
// and a plain ORR joins them. Elsewhere the value is left as it is.
[[gnu::always_inline]] inline uint64_t in_register(uint64_t value) {
#if defined(__aarch64__)
  asm("" : "+r"(value));
#endif
  return value;
}

// R(x, s): shifted left modulo 2^64, ORed with x shifted right by 32 - s.
[[gnu::always_inline]] inline uint64_t rotate(uint64_t x, int s) {
  return in_register(x << s) | in_register(x >> (32 - s));
}

// Operation i on the working words v (a, b, c, d = v[0..3] at i = 0; each
// operation shifts the roles by one, as [abcd], [dabc], [cdab], [bcda]).
template <int i> [[gnu::always_inline]] inline void step(uint64_t v[4], const uint64_t x[16]) {
  constexpr Operation op = operations[i];
  uint64_t &a = v[(64 - i) % 4];
  const uint64_t b = v[(65 - i) % 4];
  const uint64_t c = v[(66 - i) % 4];
  const uint64_t d = v[(67 - i) % 4];
  const uint64_t input = a + x[op.k] + op.t; // independent of b, c, d
  if constexpr (i < 16) {
    a = b + rotate(input + F(b, c, d), op.s);
  } else if constexpr (i < 32) {
    a = b + rotate(input + (c & ~d) + (b & d), op.s); // G(b, c, d)
  } else if constexpr (i < 48) {
    a = b + rotate(input + H(b, c, d), op.s);
  } else {
    a = b + rotate(input + I(b, c, d), op.s);
  }
}

template <int... i>
[[gnu::always_inline]] inline void all_steps(uint64_t v[4], const uint64_t x[16],
                                             std::integer_sequence<int, i...>) {
  (step<i>(v, x), ...);
}

} // namespace

namespace {

// Transforms `blocks` consecutive 64-byte blocks; the chaining words stay in
// registers from one block to the next instead of going through memory.
void transform_blocks(uint64_t state[4], const uint8_t *data, size_t blocks) {
  uint64_t s0 = state[0], s1 = state[1], s2 = state[2], s3 = state[3];
  for (; blocks != 0; --blocks, data += 64) {
    uint64_t x[16];
    for (int k = 0; k < 16; ++k) {
      x[k] = common::get_le32(data + 4 * k);
    }
    uint64_t v[4] = {s0, s1, s2, s3};
    all_steps(v, x, std::make_integer_sequence<int, 64>{});
    s0 += v[0];
    s1 += v[1];
    s2 += v[2];
    s3 += v[3];
  }
  state[0] = s0;
  state[1] = s1;
  state[2] = s2;
  state[3] = s3;
}

} // namespace

void pkg_digest_transform(uint64_t state[4], const uint8_t block[64]) { transform_blocks(state, block, 1); }

void pkg_digest_init(PackageDigestContext *ctx) {
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xefcdab89;
  ctx->state[2] = 0x98badcfe;
  ctx->state[3] = 0x10325476;
  ctx->count[0] = 0;
  ctx->count[1] = 0;
}

void pkg_digest_update(PackageDigestContext *ctx, const uint8_t *bytes, uint32_t n) {
  const size_t index = (ctx->count[0] >> 3) & 63;
  const uint64_t bits = uint64_t{n} * 8;
  ctx->count[0] += bits;
  if (ctx->count[0] < bits) {
    ++ctx->count[1];
  }
  ctx->count[1] += n >> 29;

  const size_t part = 64 - index;
  if (n < part) {
    if (n != 0) {
      std::memcpy(ctx->buffer + index, bytes, n);
    }
    return;
  }
  size_t done = 0;
  if (index != 0) {
    std::memcpy(ctx->buffer + index, bytes, part);
    pkg_digest_transform(ctx->state, ctx->buffer);
    done = part;
  }
  // With an empty buffer the first block is transformed straight from the
  // input, which is the same as copying it into the buffer first.
  const size_t blocks = (n - done) / 64;
  transform_blocks(ctx->state, bytes + done, blocks);
  done += 64 * blocks;
  std::memcpy(ctx->buffer, bytes + done, n - done);
}

void pkg_digest_final(PackageDigestContext *ctx, uint8_t out[16]) {
  uint8_t length[8];
  common::put_le32(length, static_cast<uint32_t>(ctx->count[0]));
  common::put_le32(length + 4, static_cast<uint32_t>(ctx->count[1]));

  static constexpr uint8_t padding[64] = {0x80};
  const uint32_t index = static_cast<uint32_t>((ctx->count[0] >> 3) & 63);
  pkg_digest_update(ctx, padding, index < 56 ? 56 - index : 120 - index);
  pkg_digest_update(ctx, length, sizeof length);

  for (int w = 0; w < 4; ++w) {
    common::put_le32(out + 4 * w, static_cast<uint32_t>(ctx->state[w]));
  }
  std::memset(ctx, 0, sizeof *ctx);
}

void pkg_digest_text(const uint8_t digest[16], char text[md5_text_size]) {
  static constexpr char hex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    text[2 * i] = hex[digest[i] >> 4];
    text[2 * i + 1] = hex[digest[i] & 15];
  }
  text[32] = '\0';
}

} // namespace package
