// CRC-64 by slicing-by-16: sixteen tables of 256 entries, computed at compile
// time, take sixteen bytes per step.
#include "common/crc64.h"

#include <bit>
#include <cstring>

namespace common {
namespace {

constexpr uint64_t reflected_polynomial = 0xC96C5795D7870F42u;
constexpr int slices = 16;

struct Tables {
  uint64_t t[slices][256];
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
    for (int k = 1; k < slices; ++k) {
      const uint64_t previous = tables.t[k - 1][byte];
      tables.t[k][byte] = (previous >> 8) ^ tables.t[0][previous & 0xFF];
    }
  }
  return tables;
}

constexpr Tables tables = make_tables();

// Eight bytes as a little-endian word.
uint64_t load_le64(const uint8_t *p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) {
    v = __builtin_bswap64(v);
  }
  return v;
}

// The register after eight bytes `v`, whose first byte is looked up in the
// table `first` (the bytes after them count in the lower tables).
template <int first> [[gnu::always_inline]] inline uint64_t slice(uint64_t v) {
  const auto &t = tables.t;
  return t[first][v & 0xFF] ^ t[first - 1][(v >> 8) & 0xFF] ^ t[first - 2][(v >> 16) & 0xFF] ^
         t[first - 3][(v >> 24) & 0xFF] ^ t[first - 4][(v >> 32) & 0xFF] ^ t[first - 5][(v >> 40) & 0xFF] ^
         t[first - 6][(v >> 48) & 0xFF] ^ t[first - 7][v >> 56];
}

} // namespace

uint64_t crc64_update(uint64_t crc, const void *data, size_t size) {
  const auto *p = static_cast<const uint8_t *>(data);
  uint64_t c = ~crc;
  for (; size >= 16; size -= 16, p += 16) {
    c = slice<15>(c ^ load_le64(p)) ^ slice<7>(load_le64(p + 8));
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
