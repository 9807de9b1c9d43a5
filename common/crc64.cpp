// CRC-64 twelve bits at a time: a 16-byte step folds the register and the
// next sixteen bytes (128 bits) into the new register with eleven look-ups,
// one per 12-bit piece, in tables built once on first use (11 x 4096 entries,
// 352 KiB). Under emulation every memory read costs far more than the
// arithmetic around it, and this takes sixteen bytes with 13 reads where
// byte-wise slicing takes 18; the tail goes a byte at a time.
#include "common/crc64.h"

#include <bit>
#include <cstring>

namespace common {
namespace {

constexpr uint64_t reflected_polynomial = 0xC96C5795D7870F42u;
constexpr int piece_bits = 12;
constexpr int pieces = (128 + piece_bits - 1) / piece_bits;
constexpr uint64_t piece_mask = (uint64_t{1} << piece_bits) - 1;

// The register `c` after `bits` zero bits.
constexpr uint64_t after_zero_bits(uint64_t c, int bits) {
  for (int bit = 0; bit < bits; ++bit) {
    c = (c & 1) != 0 ? (c >> 1) ^ reflected_polynomial : c >> 1;
  }
  return c;
}

struct Tables {
  uint64_t byte[256];                      // the register after one byte
  uint64_t piece[pieces][1 << piece_bits]; // piece j: bits 12j.. of a 16-byte step
};

// What bit `i` of a 16-byte step (bit i % 8 of byte i / 8; the register is
// folded into the first eight bytes) contributes to the register after it.
constexpr uint64_t bit_contribution(int i) {
  if (i >= 128) {
    return 0;
  }
  if (i < 64) {
    return after_zero_bits(after_zero_bits(uint64_t{1} << i, 64), 64);
  }
  return after_zero_bits(uint64_t{1} << (i - 64), 64);
}

Tables make_tables() {
  Tables t{};
  for (uint32_t byte = 0; byte < 256; ++byte) {
    t.byte[byte] = after_zero_bits(byte, 8);
  }
  uint64_t bits[pieces * piece_bits];
  for (int i = 0; i < pieces * piece_bits; ++i) {
    bits[i] = bit_contribution(i);
  }
  // The register is linear: a piece's entry is its lowest set bit's
  // contribution and the entry of the rest.
  for (int j = 0; j < pieces; ++j) {
    for (uint32_t v = 1; v < (1u << piece_bits); ++v) {
      t.piece[j][v] = t.piece[j][v & (v - 1)] ^ bits[j * piece_bits + std::countr_zero(v)];
    }
  }
  return t;
}

const Tables &tables() {
  static const Tables built = make_tables();
  return built;
}

// Eight bytes as a little-endian word.
uint64_t load_le64(const uint8_t *p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) {
    v = __builtin_bswap64(v);
  }
  return v;
}

} // namespace

uint64_t crc64_update(uint64_t crc, const void *data, size_t size) {
  const auto *p = static_cast<const uint8_t *>(data);
  const Tables &tables_ = tables();
  const auto &t = tables_.piece;
  uint64_t c = ~crc;
  for (; size >= 16; size -= 16, p += 16) {
    const uint64_t lo = c ^ load_le64(p);
    const uint64_t hi = load_le64(p + 8);
    c = t[0][lo & piece_mask] ^ t[1][(lo >> 12) & piece_mask] ^ t[2][(lo >> 24) & piece_mask] ^
        t[3][(lo >> 36) & piece_mask] ^ t[4][(lo >> 48) & piece_mask] ^
        t[5][((lo >> 60) | (hi << 4)) & piece_mask] ^ t[6][(hi >> 8) & piece_mask] ^
        t[7][(hi >> 20) & piece_mask] ^ t[8][(hi >> 32) & piece_mask] ^ t[9][(hi >> 44) & piece_mask] ^
        t[10][hi >> 56];
  }
  for (; size != 0; --size, ++p) {
    c = tables_.byte[(c ^ *p) & 0xFF] ^ (c >> 8);
  }
  return ~c;
}

void SectionHash::add(const void *data, size_t size) {
  const auto *p = static_cast<const uint8_t *>(data);
  while (size != 0) {
    const uint64_t in_chunk = length % hash_chunk_size;
    if (in_chunk == 0) {
      chunks.push_back(0);
    }
    const size_t n =
        size < hash_chunk_size - in_chunk ? size : static_cast<size_t>(hash_chunk_size - in_chunk);
    chunks.back() = crc64_update(chunks.back(), p, n);
    length += n;
    p += n;
    size -= n;
  }
}

} // namespace common
