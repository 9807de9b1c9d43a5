// The hashes of one package file, taken from whatever pass reads it: the
// package's verification (section by section), or a pass over the whole
// file (the whole-package CRC-32's). A pass feeds the bytes it reads with
// their offsets; the collector hashes the 2048-byte header and every present
// entry's section as those bytes come by, and, when it is fed the whole file
// from its first byte on, also its CRC-32 and its length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/crc64.h"
#include "package/package.h"

namespace package {

class PackageHashes {
public:
  PackageHashes() = default;
  // The ranges of the header: the header itself and every present entry.
  explicit PackageHashes(const PackageHeader &header);

  // Keeps a copy of entry `index`'s bytes as they are fed (the sections an
  // update writes from memory). Call before the first feed.
  void keep(int index);

  // The bytes at `offset` of the file. Each range takes, in its own order,
  // the bytes it has not had yet: a chunk that covers its next byte adds
  // what it holds from there on; bytes before that are skipped, a chunk
  // after it is ignored. The file's CRC-32 likewise, from byte 0 on.
  void feed(uint64_t offset, const uint8_t *bytes, size_t size);

  // The header the ranges come from.
  const PackageHeader &header() const { return header_; }
  // Whether every byte of the header (`header_range`) or of entry `index`
  // was fed.
  bool complete(int index) const;
  // The hash of the bytes fed for the header or entry `index`.
  const common::SectionHash &hash(int index) const { return ranges_[index].hash; }
  // The bytes kept for entry `index` (empty unless kept).
  const std::vector<uint8_t> &kept(int index) const { return ranges_[index].kept; }
  // The CRC-32 of the bytes fed from byte 0 on without a gap, and their count.
  uint32_t file_crc32() const { return file_crc_; }
  uint64_t file_length() const { return file_next_; }

  // The range of the header, after the entries' 19.
  static constexpr int header_range = entry_count;

private:
  struct Range {
    uint64_t offset = 0;
    uint64_t size = 0;
    uint64_t done = 0;
    bool keep = false;
    common::SectionHash hash;
    std::vector<uint8_t> kept;
  };
  void feed_range(Range &range, uint64_t offset, const uint8_t *bytes, size_t size);

  PackageHeader header_{};
  Range ranges_[entry_count + 1];
  uint32_t file_crc_ = 0;
  uint64_t file_next_ = 0;
};

// check_img_md5 that also takes the hashes of what it verifies: the header
// and every section it checks (the named, present ones) in *hashes.
[[nodiscard]] int check_img_md5(const char *path, PackageHashes *hashes);

// A pass over the whole package file, in 65536-byte reads from its first
// byte to its end, feeding `hashes`. 0; or -1 after "unable to open '%s'!\n"
// when the file cannot be opened, or after the read's report.
[[nodiscard]] int pkg_hash_file(const char *path, PackageHashes *hashes);

// Whether `now` saw the same header as `verified` and, for every section
// `verified` holds whole, the same bytes.
[[nodiscard]] bool same_package(const PackageHashes &verified, const PackageHashes &now);

} // namespace package
