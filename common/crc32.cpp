#include "common/crc32.h"

#include <array>

#include "common/bytes.h"
#include "common/crc32_forms.h"

namespace common {
namespace {

constexpr uint32_t polynomial = 0xEDB88320;

// Slicing-by-16 tables: tables[0] is the classic byte table; tables[k][b] is
// the CRC of byte b followed by k zero bytes, so sixteen bytes are folded in
// with sixteen independent look-ups (16 KiB of tables, inside the L1 cache).
constexpr size_t slices = 16;
using Tables = std::array<std::array<uint32_t, 256>, slices>;

constexpr Tables make_tables() {
  Tables tables{};
  for (uint32_t b = 0; b < 256; ++b) {
    uint32_t c = b;
    for (int bit = 0; bit < 8; ++bit) {
      c = (c & 1u) != 0 ? polynomial ^ (c >> 1) : c >> 1;
    }
    tables[0][b] = c;
  }
  for (size_t k = 1; k < slices; ++k) {
    for (size_t b = 0; b < 256; ++b) {
      const uint32_t previous = tables[k - 1][b];
      tables[k][b] = (previous >> 8) ^ tables[0][previous & 0xFFu];
    }
  }
  return tables;
}

constexpr Tables tables = make_tables();
static_assert(tables[0][1] == 0x77073096);
static_assert(tables[0][255] == 0x2D02EF8D);

// Folds one 32-bit word into the look-ups of tables[base + 3] .. tables[base].
uint32_t fold(uint32_t word, size_t base) {
  return tables[base + 3][word & 0xFFu] ^ tables[base + 2][(word >> 8) & 0xFFu] ^
         tables[base + 1][(word >> 16) & 0xFFu] ^ tables[base][word >> 24];
}

// One 16-byte step of the register.
uint32_t step16(uint32_t c, const uint8_t *p) {
  return fold(get_le32(p) ^ c, 12) ^ fold(get_le32(p + 4), 8) ^ fold(get_le32(p + 8), 4) ^
         fold(get_le32(p + 12), 0);
}

// Multiplication modulo the polynomial, in the reflected bit order (x^0 is
// bit 31).
constexpr uint32_t multiply_mod_p(uint32_t a, uint32_t b) {
  uint32_t product = 0;
  for (uint32_t m = 1u << 31; m != 0; m >>= 1) {
    if ((a & m) != 0) {
      product ^= b;
    }
    b = (b & 1u) != 0 ? (b >> 1) ^ polynomial : b >> 1;
  }
  return product;
}

// x^(2^k) modulo the polynomial, k = 0..31.
constexpr std::array<uint32_t, 32> make_powers() {
  std::array<uint32_t, 32> powers{};
  powers[0] = 1u << 30; // x^1
  for (size_t k = 1; k < powers.size(); ++k) {
    powers[k] = multiply_mod_p(powers[k - 1], powers[k - 1]);
  }
  return powers;
}

constexpr std::array<uint32_t, 32> powers = make_powers();

// x^(8 * bytes) modulo the polynomial: what running `bytes` zero bytes
// through the register multiplies it by.
uint32_t zero_bytes_operator(uint64_t bytes) {
  uint32_t result = 1u << 31; // x^0
  for (size_t k = 3; bytes != 0; bytes >>= 1, ++k) {
    if ((bytes & 1u) != 0) {
      result = multiply_mod_p(powers[k & 31], result);
    }
  }
  return result;
}

uint32_t crc32_raw(uint32_t c, const uint8_t *p, size_t size) { return crc32_active_register()(c, p, size); }

} // namespace

// The register is linear: crc(c, A B) = crc(c, A) * x^(8 |B|) ^ crc(0, B).
// Long ranges are cut into four lanes that run side by side, each its own
// dependency chain, and are joined with that rule at the end.
uint32_t crc32_table_register(uint32_t c, const uint8_t *p, size_t size) {
  constexpr size_t lanes = 4;
  constexpr size_t min_lane = 512;
  if (size >= lanes * min_lane) {
    const size_t lane = size / lanes / slices * slices;
    uint32_t c1 = 0, c2 = 0, c3 = 0;
    for (size_t i = 0; i < lane; i += slices) {
      c = step16(c, p + i);
      c1 = step16(c1, p + lane + i);
      c2 = step16(c2, p + 2 * lane + i);
      c3 = step16(c3, p + 3 * lane + i);
    }
    const uint32_t shift = zero_bytes_operator(lane);
    c = multiply_mod_p(shift, c) ^ c1;
    c = multiply_mod_p(shift, c) ^ c2;
    c = multiply_mod_p(shift, c) ^ c3;
    p += lanes * lane;
    size -= lanes * lane;
  }
  while (size >= slices) {
    c = step16(c, p);
    p += slices;
    size -= slices;
  }
  while (size-- > 0) {
    c = (c >> 8) ^ tables[0][(c ^ *p++) & 0xFFu];
  }
  return c;
}

uint32_t crc32_update(uint32_t crc, const void *data, size_t size) {
  return ~crc32_raw(~crc, static_cast<const uint8_t *>(data), size);
}

uint32_t crc32(const void *data, size_t size) { return crc32_update(0, data, size); }

// The complements before and after the register cancel: the rule of the
// register holds for complete CRCs as well.
uint32_t crc32_combine(uint32_t first, uint32_t second, uint64_t second_size) {
  return multiply_mod_p(zero_bytes_operator(second_size), first) ^ second;
}

} // namespace common
