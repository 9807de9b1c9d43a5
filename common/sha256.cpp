// SHA-256 (FIPS 180-4): the portable block function and the running digest.
#include "common/sha256.h"

#include <cstring>

#include "common/bytes.h"
#include "common/sha256_forms.h"

namespace common {
namespace {

// The initial hash value H(0) of FIPS 180-4, 5.3.3.
constexpr uint32_t initial_state[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// n must stay within 1 to 31: a count of 0 would shift left by 32, which is undefined for a 32-bit
// value.
constexpr uint32_t rotr(uint32_t x, int n) { return x >> n | x << (32 - n); }
constexpr uint32_t big_sigma0(uint32_t x) { return rotr(x, 2) ^ rotr(x, 13) ^ rotr(x, 22); }
constexpr uint32_t big_sigma1(uint32_t x) { return rotr(x, 6) ^ rotr(x, 11) ^ rotr(x, 25); }
// The shift binds tighter than the xor, so the last term is x >> 3, a plain shift and not a third
// rotation.
constexpr uint32_t small_sigma0(uint32_t x) { return rotr(x, 7) ^ rotr(x, 18) ^ x >> 3; }
constexpr uint32_t small_sigma1(uint32_t x) { return rotr(x, 17) ^ rotr(x, 19) ^ x >> 10; }
constexpr uint32_t choose(uint32_t x, uint32_t y, uint32_t z) { return (x & y) ^ (~x & z); }
constexpr uint32_t majority(uint32_t x, uint32_t y, uint32_t z) { return (x & y) ^ (x & z) ^ (y & z); }

// One block, FIPS 180-4 6.2.2, with the message schedule in a 16-word ring.
void compress(uint32_t state[8], const uint8_t *block) {
  uint32_t w[16];
  for (int t = 0; t < 16; ++t) {
    w[t] = get_be32(block + 4 * t);
  }
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
  for (int t = 0; t < 64; ++t) {
    if (t >= 16) {
      // The slot still holds the word from 16 rounds back, so += supplies the fourth term of the
      // schedule. At t = 16, slot 0 holds word 0 and takes in slots 14, 9 and 1.
      w[t & 15] += small_sigma1(w[(t - 2) & 15]) + w[(t - 7) & 15] + small_sigma0(w[(t - 15) & 15]);
    }
    const uint32_t t1 = h + big_sigma1(e) + choose(e, f, g) + sha256_round_constants[t] + w[t & 15];
    const uint32_t t2 = big_sigma0(a) + majority(a, b, c);
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  // Adding to the incoming state, not replacing it, chains each block to the ones before it.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
}

} // namespace

const uint32_t sha256_round_constants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

void sha256_portable_blocks(uint32_t state[8], const uint8_t *p, size_t count) {
  for (; count != 0; --count, p += sha256_block_size) {
    compress(state, p);
  }
}

// Must run before the first update. The buffer needs no clearing, since buffered = 0 marks its
// contents as unused.
void sha256_init(Sha256 *ctx) {
  std::memcpy(ctx->state, initial_state, sizeof ctx->state);
  ctx->length = 0;
  ctx->buffered = 0;
}

// On return fewer than 64 bytes are buffered, which the next call and the padding rely on. With 60
// buffered and 200 new bytes, 4 complete the first block, 192 go through as three blocks and 4
// stay behind.
void sha256_update(Sha256 *ctx, const void *bytes, size_t size) {
  const auto *p = static_cast<const uint8_t *>(bytes);
  ctx->length += size;
  const Sha256Blocks blocks = sha256_active_blocks();
  if (ctx->buffered != 0) {
    const size_t take = size < sha256_block_size - ctx->buffered ? size : sha256_block_size - ctx->buffered;
    std::memcpy(ctx->buffer + ctx->buffered, p, take);
    ctx->buffered += take;
    p += take;
    size -= take;
    if (ctx->buffered < sha256_block_size) {
      return;
    }
    blocks(ctx->state, ctx->buffer, 1);
    ctx->buffered = 0;
  }
  // Whole blocks are hashed straight from the caller's memory; only the ends of the input are
  // copied.
  if (const size_t whole = size / sha256_block_size; whole != 0) {
    blocks(ctx->state, p, whole);
    p += whole * sha256_block_size;
    size -= whole * sha256_block_size;
  }
  std::memcpy(ctx->buffer, p, size);
  ctx->buffered = size;
}

// The padding goes through the context itself, so it must be initialised again before it can hash
// another message.
void sha256_final(Sha256 *ctx, uint8_t digest[sha256_size]) {
  // The padding of FIPS 180-4 5.1.1: a 1 bit, zeros, and the length in bits
  // as a 64-bit big-endian number at the end of the last block.
  const uint64_t bits = ctx->length * 8;
  uint8_t tail[2 * sha256_block_size] = {0x80};
  // Leaves exactly 8 bytes of the last block for the length. With 3 bytes buffered the padding is
  // 53; with 60 it is 60 and spills into a second block. It ranges from 1 to 64, so the 0x80 byte
  // always goes in and tail is long enough.
  const size_t pad = (ctx->buffered < 56 ? 56 : 120) - ctx->buffered;
  uint8_t length[8];
  for (int i = 0; i < 8; ++i) {
    length[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  }
  // These calls advance ctx->length too, so the bit count had to be taken first. The second one
  // ends on a block boundary, which leaves the state final.
  sha256_update(ctx, tail, pad);
  sha256_update(ctx, length, sizeof length);
  for (int i = 0; i < 8; ++i) {
    for (int b = 0; b < 4; ++b) {
      // Each state word is written most significant byte first, whatever the host's byte order.
      digest[4 * i + b] = static_cast<uint8_t>(ctx->state[i] >> (24 - 8 * b));
    }
  }
}

void sha256(const void *bytes, size_t size, uint8_t digest[sha256_size]) {
  Sha256 ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, bytes, size);
  sha256_final(&ctx, digest);
}

} // namespace common
