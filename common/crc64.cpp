// CRC-64 by slicing-by-8: eight tables of 256 entries, computed at compile
// time, take eight bytes per step.
#include "common/crc64.h"

namespace common {
namespace {

constexpr uint64_t reflected_polynomial = 0xC96C5795D7870F42u;

struct Tables {
  uint64_t t[8][256];
};

constexpr Tables make_tables() {
  Tables tables{};
  for (uint32_t byte = 0; byte < 256; ++byte) {
    uint64_t c = byte;
    for (int bit = 0; bit < 8; ++bit) {
      c = (c & 1) != 0 ? (c >> 1) ^ reflected_polynomial : c >> 1;
    }
    tables.t[0][byte] = c;
  }
  for (uint32_t byte = 0; byte < 256; ++byte) {
    for (int k = 1; k < 8; ++k) {
      const uint64_t previous = tables.t[k - 1][byte];
      tables.t[k][byte] = (previous >> 8) ^ tables.t[0][previous & 0xFF];
    }
  }
  return tables;
}

constexpr Tables tables = make_tables();

uint64_t load_le64(const uint8_t *p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) {
    v = v << 8 | p[i];
  }
  return v;
}

} // namespace

uint64_t crc64_update(uint64_t crc, const void *data, size_t size) {
  const auto *p = static_cast<const uint8_t *>(data);
  uint64_t c = ~crc;
  for (; size >= 8; size -= 8, p += 8) {
    const uint64_t v = c ^ load_le64(p);
    c = tables.t[7][v & 0xFF] ^ tables.t[6][(v >> 8) & 0xFF] ^ tables.t[5][(v >> 16) & 0xFF] ^
        tables.t[4][(v >> 24) & 0xFF] ^ tables.t[3][(v >> 32) & 0xFF] ^ tables.t[2][(v >> 40) & 0xFF] ^
        tables.t[1][(v >> 48) & 0xFF] ^ tables.t[0][v >> 56];
  }
  for (; size != 0; --size, ++p) {
    c = tables.t[0][(c ^ *p) & 0xFF] ^ (c >> 8);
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
