#include "common/crc32.h"

#include <array>
#include <cerrno>
#include <string>

#include "platform/console.h"
#include "platform/platform.h"

namespace common {
namespace {

constexpr uint32_t polynomial = 0xEDB88320;
constexpr size_t file_chunk = 65536;

// Slicing-by-8 tables: tables[0] is the classic byte table; tables[k][b] is
// the CRC of byte b followed by k zero bytes, so eight bytes are folded in
// with eight independent look-ups.
using Tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr Tables make_tables() {
  Tables tables{};
  for (uint32_t b = 0; b < 256; ++b) {
    uint32_t c = b;
    for (int bit = 0; bit < 8; ++bit) {
      c = (c & 1u) != 0 ? polynomial ^ (c >> 1) : c >> 1;
    }
    tables[0][b] = c;
  }
  for (size_t k = 1; k < 8; ++k) {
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

uint32_t load_le32(const uint8_t *p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// The register form: no pre- or post-complement.
uint32_t crc32_raw(uint32_t c, const uint8_t *p, size_t size) {
  while (size >= 8) {
    const uint32_t low = load_le32(p) ^ c;
    const uint32_t high = load_le32(p + 4);
    c = tables[7][low & 0xFFu] ^ tables[6][(low >> 8) & 0xFFu] ^ tables[5][(low >> 16) & 0xFFu] ^
        tables[4][low >> 24] ^ tables[3][high & 0xFFu] ^ tables[2][(high >> 8) & 0xFFu] ^
        tables[1][(high >> 16) & 0xFFu] ^ tables[0][high >> 24];
    p += 8;
    size -= 8;
  }
  while (size-- > 0) {
    c = (c >> 8) ^ tables[0][(c ^ *p++) & 0xFFu];
  }
  return c;
}

// Closes the descriptor on every path without changing errno.
class FileGuard {
public:
  explicit FileGuard(int fd) : fd_(fd) {}
  ~FileGuard() {
    const int saved = errno;
    (void)platform::os().close(fd_); // read-only file: nothing to lose on close
    errno = saved;
  }
  FileGuard(const FileGuard &) = delete;
  FileGuard &operator=(const FileGuard &) = delete;

private:
  int fd_;
};

} // namespace

uint32_t crc32_update(uint32_t crc, const void *data, size_t size) {
  return ~crc32_raw(~crc, static_cast<const uint8_t *>(data), size);
}

uint32_t crc32(const void *data, size_t size) { return crc32_update(0, data, size); }

int crc32_file(const char *path, uint32_t *out) {
  const int fd = platform::os().open(path, platform::open_read);
  if (fd < 0) {
    platform::err("unable to open '%s'!\n", path);
    return -2;
  }
  FileGuard guard(fd);
  // The process is single-threaded; one chunk buffer serves every call and
  // cannot fail to be had.
  static uint8_t chunk[file_chunk];
  uint32_t c = 0xFFFFFFFFu;
  for (;;) {
    const ssize_t got = platform::os().read(fd, chunk, sizeof chunk);
    if (got < 0) {
      // A file that cannot be read to its end has no checksum: never hand
      // back the CRC of a prefix as if it were the whole file's.
      platform::report_errno((std::string("read '") + path + "'").c_str());
      return -1;
    }
    if (got == 0) {
      break;
    }
    c = crc32_raw(c, chunk, static_cast<size_t>(got));
  }
  *out = ~c;
  return 0;
}

} // namespace common
