// The package's hash collector, and the whole-file pass that feeds it.
#include "package/package_hashes.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "common/crc32.h"
#include "platform/console.h"
#include "platform/descriptor.h"
#include "platform/input_file.h"
#include "platform/platform.h"

namespace package {

// Hashes the header and the present sections of a package while its bytes pass by, and compares
// two such passes. The constructor turns the header into ranges; feed then offers each chunk to
// every range and to the running file CRC-32, each of which takes only the bytes it needs next.
// The file CRC-32 comes either from a front-to-back pass or, after sections were fed out of order,
// from joining range CRCs with the gaps read between them. Options such as keep must be set before
// the first feed. All reads share one static buffer.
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

// Bytes fed before this call are counted and hashed but missing from the copy, hence the call
// before the first feed. The reserve takes the section's full size at once, so the copy does not
// regrow chunk by chunk.
void PackageHashes::keep(int index) {
  ranges_[index].keep = true;
  ranges_[index].kept.reserve(ranges_[index].size);
}

// An absent entry has size 0 and is never complete, so callers need no separate test for presence.
bool PackageHashes::complete(int index) const {
  const Range &range = ranges_[index];
  return range.size != 0 && range.done == range.size;
}

void PackageHashes::feed_range(Range &range, uint64_t offset, const uint8_t *bytes, size_t size) {
  const uint64_t next = range.offset + range.done;
  // Leaves when the range is full, when the chunk starts past the next wanted byte, or when it
  // ends before it. Absent entries have done == size == 0 and leave here too.
  if (range.done == range.size || next < offset || next >= offset + size) {
    return;
  }
  // The smaller of the two ends, as a section may stop inside the chunk or run on into the next. A
  // section at 2048 of 100 bytes takes bytes 2048 to 2147 from a first chunk of 65536, so count is
  // 100.
  const uint64_t end = range.offset + range.size < offset + size ? range.offset + range.size : offset + size;
  const uint8_t *from = bytes + (next - offset);
  const auto count = static_cast<size_t>(end - next);
  range.hash.add(from, count);
  if (range_crcs_) {
    range.crc = common::crc32_update(range.crc, from, count);
  }
  if (range.keep) {
    range.kept.insert(range.kept.end(), from, from + count);
  }
  range.done += count;
}

void PackageHashes::feed(uint64_t offset, const uint8_t *bytes, size_t size) {
  for (Range &range : ranges_) {
    feed_range(range, offset, bytes, size);
  }
  // A CRC-32 depends on byte order, so only a chunk holding the next byte counts. After bytes 0 to
  // 65535 file_next_ is 65536, and the same chunk fed again adds nothing.
  if (file_next_ >= offset && file_next_ < offset + size) {
    const uint64_t skip = file_next_ - offset;
    file_crc_ = common::crc32_update(file_crc_, bytes + skip, static_cast<size_t>(size - skip));
    file_next_ = offset + size;
  }
}

void PackageHashes::set_file_crc32(uint32_t crc, uint64_t length) {
  file_crc_ = crc;
  file_next_ = length;
  file_whole_ = true;
}

namespace {

// The process is single-threaded; one chunk buffer serves every pass.
uint8_t chunk[65536];

// The CRC-32 of the `size` bytes at `offset` of the open file, folded into
// *crc; false when a read fails or the file ends first.
bool crc_of_range(int fd, uint64_t offset, uint64_t size, uint32_t *crc) {
  // A read may return less than asked, so the loop advances by what came. An early end of file is
  // a failure here, because the caller needs exactly this many bytes.
  while (size != 0) {
    const size_t want = size < sizeof chunk ? static_cast<size_t>(size) : sizeof chunk;
    const ssize_t got = platform::os().pread(fd, chunk, want, static_cast<int64_t>(offset));
    if (got <= 0) {
      return false;
    }
    *crc = common::crc32_update(*crc, chunk, static_cast<size_t>(got));
    offset += static_cast<uint64_t>(got);
    size -= static_cast<uint64_t>(got);
  }
  return true;
}

// The CRC-32 of the open file from `offset` to its end folded into *crc, and
// the file's length; false when a read fails.
bool crc_to_end(int fd, uint64_t offset, uint32_t *crc, uint64_t *length) {
  for (;;) {
    const ssize_t got = platform::os().pread(fd, chunk, sizeof chunk, static_cast<int64_t>(offset));
    if (got < 0) {
      return false;
    }
    // Reaching the end is the success case here, and the offset then equals the file's length.
    if (got == 0) {
      *length = offset;
      return true;
    }
    *crc = common::crc32_update(*crc, chunk, static_cast<size_t>(got));
    offset += static_cast<uint64_t>(got);
  }
}

} // namespace

// Needs take_range_crc32s to have been called before the ranges were fed; otherwise their CRCs are
// still 0 and the joined sum is wrong. *hashes is changed only on success.
bool pkg_hash_gaps(int fd, PackageHashes *hashes) {
  // The ranges fed whole, in the file's order.
  int order[entry_count + 1];
  int count = 0;
  for (int index = 0; index <= entry_count; ++index) {
    // A range that was not fed whole is left out, and its bytes are read below as part of a gap.
    if (hashes->complete(index)) {
      order[count++] = index;
    }
  }
  std::sort(order, order + count,
            [&](int a, int b) { return hashes->range_offset(a) < hashes->range_offset(b); });
  uint32_t crc = 0;
  uint64_t at = 0;
  for (int k = 0; k < count; ++k) {
    const int index = order[k];
    const uint64_t offset = hashes->range_offset(index);
    // The overlap test must come first, since offset - at is unsigned and would wrap to a huge
    // size. Ranges that touch give a gap of 0 bytes, which reads nothing.
    if (offset < at || !crc_of_range(fd, at, offset - at, &crc)) {
      return false; // overlapping ranges have no such sum
    }
    // Joins the two sums without reading the section again; the combination needs the length of
    // the second part to shift the first one past it.
    crc = common::crc32_combine(crc, hashes->range_crc32(index), hashes->range_size(index));
    at = offset + hashes->range_size(index);
  }
  uint64_t length = 0;
  if (!crc_to_end(fd, at, &crc, &length)) {
    return false;
  }
  hashes->set_file_crc32(crc, length);
  return true;
}

int pkg_hash_file(const char *path, PackageHashes *hashes) {
  const platform::Descriptor file(platform::open_input_file(path));
  if (!file.is_open()) {
    platform::err("unable to open '%s'!\n", path);
    return -1;
  }
  for (uint64_t offset = 0;;) {
    const ssize_t got = platform::os().read(file.get(), chunk, sizeof chunk);
    if (got < 0) {
      platform::report_errno((std::string("read '") + path + "'").c_str());
      return -1;
    }
    // Only the end of the file proves that the CRC-32 covers all of it; a pass stopped by a read
    // error never gets the mark.
    if (got == 0) {
      hashes->mark_file_whole();
      return 0;
    }
    hashes->feed(offset, chunk, static_cast<size_t>(got));
    offset += static_cast<uint64_t>(got);
  }
}

// The stored header and the header bytes that were fed are compared separately, because the ranges
// may have been made from an earlier read than the one that fed them.
bool same_package(const PackageHashes &verified, const PackageHashes &now) {
  if (std::memcmp(verified.header().bytes, now.header().bytes, header_size) != 0 ||
      !now.complete(PackageHashes::header_range) ||
      now.hash(PackageHashes::header_range) != verified.hash(PackageHashes::header_range)) {
    return false;
  }
  for (int index = 0; index < entry_count; ++index) {
    // Sections that the verified pass did not take whole are passed over; same_kept refuses them
    // instead.
    if (verified.complete(index) && (!now.complete(index) || now.hash(index) != verified.hash(index))) {
      return false;
    }
  }
  return true;
}

namespace {

// Feeds the `size` bytes at `offset` of the open file into *hashes; 0, or
// -1 after the read's report. A file that ends first leaves the rest unfed.
int feed_range_of(int fd, const char *path, uint64_t offset, uint64_t size, PackageHashes *hashes) {
  while (size != 0) {
    const size_t want = size < sizeof chunk ? static_cast<size_t>(size) : sizeof chunk;
    const ssize_t got = platform::os().pread(fd, chunk, want, static_cast<int64_t>(offset));
    if (got < 0) {
      platform::report_errno((std::string("read '") + path + "'").c_str());
      return -1;
    }
    if (got == 0) {
      return 0;
    }
    hashes->feed(offset, chunk, static_cast<size_t>(got));
    offset += static_cast<uint64_t>(got);
    size -= static_cast<uint64_t>(got);
  }
  return 0;
}

} // namespace

// Every chunk goes through feed, so the kept copy and its hash come from the same read, and
// same_kept thereby judges the very bytes held in memory.
int pkg_hash_kept(const char *path, PackageHashes *kept) {
  const platform::Descriptor file(platform::open_input_file(path));
  if (!file.is_open()) {
    platform::err("unable to open '%s'!\n", path);
    return -1;
  }
  if (feed_range_of(file.get(), path, 0, header_size, kept) != 0) {
    return -1;
  }
  for (int index = 0; index < entry_count; ++index) {
    if (kept->keeps(index) &&
        feed_range_of(file.get(), path, kept->range_offset(index), kept->range_size(index), kept) != 0) {
      return -1;
    }
  }
  return 0;
}

bool same_kept(const PackageHashes &verified, const PackageHashes &kept) {
  if (std::memcmp(verified.header().bytes, kept.header().bytes, header_size) != 0 ||
      !kept.complete(PackageHashes::header_range) ||
      kept.hash(PackageHashes::header_range) != verified.hash(PackageHashes::header_range)) {
    return false;
  }
  for (int index = 0; index < entry_count; ++index) {
    // A kept but absent entry has size 0 and could never be complete, so it is skipped rather than
    // refused.
    if (kept.keeps(index) && kept.range_size(index) != 0 &&
        (!verified.complete(index) || !kept.complete(index) || kept.hash(index) != verified.hash(index))) {
      return false;
    }
  }
  return true;
}

} // namespace package
