// The package's hash collector, and the whole-file pass that feeds it.
#include "package/package_hashes.h"

#include <cstring>
#include <string>

#include "common/crc32.h"
#include "platform/console.h"
#include "platform/descriptor.h"
#include "platform/input_file.h"
#include "platform/platform.h"

namespace package {

PackageHashes::PackageHashes(const PackageHeader &header) : header_(header) {
  for (int index = 0; index < entry_count; ++index) {
    const PackageEntry entry = package_entry(header, index);
    if (entry_present(entry)) {
      ranges_[index].offset = entry.offset;
      ranges_[index].size = entry.size;
    }
  }
  ranges_[header_range].size = header_size;
}

void PackageHashes::keep(int index) {
  ranges_[index].keep = true;
  ranges_[index].kept.reserve(ranges_[index].size);
}

bool PackageHashes::complete(int index) const {
  const Range &range = ranges_[index];
  return range.size != 0 && range.done == range.size;
}

void PackageHashes::feed_range(Range &range, uint64_t offset, const uint8_t *bytes, size_t size) {
  const uint64_t next = range.offset + range.done;
  if (range.done == range.size || next < offset || next >= offset + size) {
    return;
  }
  const uint64_t end = range.offset + range.size < offset + size ? range.offset + range.size : offset + size;
  const uint8_t *from = bytes + (next - offset);
  const auto count = static_cast<size_t>(end - next);
  range.hash.add(from, count);
  if (range.keep) {
    range.kept.insert(range.kept.end(), from, from + count);
  }
  range.done += count;
}

void PackageHashes::feed(uint64_t offset, const uint8_t *bytes, size_t size) {
  for (Range &range : ranges_) {
    feed_range(range, offset, bytes, size);
  }
  if (file_next_ >= offset && file_next_ < offset + size) {
    const uint64_t skip = file_next_ - offset;
    file_crc_ = common::crc32_update(file_crc_, bytes + skip, static_cast<size_t>(size - skip));
    file_next_ = offset + size;
  }
}

int pkg_hash_file(const char *path, PackageHashes *hashes) {
  const platform::Descriptor file(platform::open_input_file(path));
  if (!file.is_open()) {
    platform::err("unable to open '%s'!\n", path);
    return -1;
  }
  // The process is single-threaded; one chunk buffer serves every pass.
  static uint8_t chunk[65536];
  for (uint64_t offset = 0;;) {
    const ssize_t got = platform::os().read(file.get(), chunk, sizeof chunk);
    if (got < 0) {
      platform::report_errno((std::string("read '") + path + "'").c_str());
      return -1;
    }
    if (got == 0) {
      return 0;
    }
    hashes->feed(offset, chunk, static_cast<size_t>(got));
    offset += static_cast<uint64_t>(got);
  }
}

bool same_package(const PackageHashes &verified, const PackageHashes &now) {
  if (std::memcmp(verified.header().bytes, now.header().bytes, header_size) != 0 ||
      !now.complete(PackageHashes::header_range) ||
      now.hash(PackageHashes::header_range) != verified.hash(PackageHashes::header_range)) {
    return false;
  }
  for (int index = 0; index < entry_count; ++index) {
    if (verified.complete(index) && (!now.complete(index) || now.hash(index) != verified.hash(index))) {
      return false;
    }
  }
  return true;
}

} // namespace package
