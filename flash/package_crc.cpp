// The file forms of the CRC-32, and the whole-package CRC-32 computed once per
// package file per process.
#include "flash/package_crc.h"

#include <string>

#include "common/crc32.h"
#include "platform/console.h"
#include "platform/descriptor.h"
#include "platform/input_file.h"
#include "platform/platform.h"

namespace flash {
namespace {

constexpr size_t file_chunk = 65536;

// Identity of a file's contents as fstat shows it.
struct FileKey {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  bool operator==(const FileKey &) const = default;
};

// The one remembered checksum: an update works on one package file, and
// every section of it records the same value.
struct Cached {
  bool valid = false;
  FileKey key;
  uint32_t crc = 0;
};
Cached cached;
uint64_t passes = 0;

} // namespace

int crc32_fd(int fd, const char *path, uint32_t *out, uint64_t *length) {
  // The process is single-threaded; one chunk buffer serves every call and
  // cannot fail to be had.
  static uint8_t chunk[file_chunk];
  uint32_t crc = 0;
  uint64_t total = 0;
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
    crc = common::crc32_update(crc, chunk, static_cast<size_t>(got));
    total += static_cast<uint64_t>(got);
  }
  *out = crc;
  if (length != nullptr) {
    *length = total;
  }
  return 0;
}

int crc32_file(const char *path, uint32_t *out) {
  const platform::Descriptor file(platform::open_input_file(path));
  if (!file.is_open()) {
    platform::err("unable to open '%s'!\n", path);
    return -2;
  }
  return crc32_fd(file.get(), path, out, nullptr);
}

int package_crc32(const char *path, uint32_t *out) {
  const platform::Descriptor file(platform::open_input_file(path));
  if (!file.is_open()) {
    platform::err("unable to open '%s'!\n", path);
    return -2;
  }
  platform::FileStat stat;
  const bool known = platform::os().fstat(file.get(), &stat) == 0;
  const FileKey key{stat.device, stat.inode, stat.size, stat.mtime_ns};
  if (known && cached.valid && cached.key == key) {
    *out = cached.crc;
    return 0;
  }
  uint32_t crc = 0;
  uint64_t length = 0;
  ++passes;
  if (crc32_fd(file.get(), path, &crc, &length) != 0) {
    return -1;
  }
  // A file that changed size while it was read is not remembered.
  if (known && length == stat.size) {
    cached = Cached{true, key, crc};
  }
  *out = crc;
  return 0;
}

uint64_t package_crc_passes() { return passes; }

void forget_package_crc() { cached = Cached{}; }

} // namespace flash
