// The hashes of one package file, taken from whatever pass reads it: the
// seal pass (the whole file from its first byte on), the package's
// verification (section by section, then the bytes between and after them),
// or a pass over the whole file. A pass feeds the bytes it reads with their
// offsets; the collector hashes the 2048-byte header and every present
// entry's section as those bytes come by, and, when it is fed the whole file
// from its first byte on, also its CRC-32 and its length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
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
  // Whether entry `index`'s bytes are kept.
  bool keeps(int index) const { return ranges_[index].keep; }
  // The bytes kept for entry `index` (empty unless kept).
  const std::vector<uint8_t> &kept(int index) const { return ranges_[index].kept; }
  // The CRC-32 of the bytes fed from byte 0 on without a gap, and their count.
  uint32_t file_crc32() const { return file_crc_; }
  uint64_t file_length() const { return file_next_; }
  // Whether the file's CRC-32 covers the whole file: the pass that fed it
  // reached the file's end (mark_file_whole) or gave it whole (set_file_crc32).
  bool file_whole() const { return file_whole_; }
  void mark_file_whole() { file_whole_ = true; }
  void set_file_crc32(uint32_t crc, uint64_t length);

  // Takes the CRC-32 of every range besides its hash, for a pass that feeds
  // the ranges out of the file's order. Call before the first feed.
  void take_range_crc32s() { range_crcs_ = true; }
  uint32_t range_crc32(int index) const { return ranges_[index].crc; }
  uint64_t range_offset(int index) const { return ranges_[index].offset; }
  uint64_t range_size(int index) const { return ranges_[index].size; }

  // The range of the header, after the entries' 19.
  static constexpr int header_range = entry_count;

private:
  struct Range {
    uint64_t offset = 0;
    uint64_t size = 0;
    uint64_t done = 0;
    bool keep = false;
    uint32_t crc = 0;
    common::SectionHash hash;
    std::vector<uint8_t> kept;
  };
  void feed_range(Range &range, uint64_t offset, const uint8_t *bytes, size_t size);

  PackageHeader header_{};
  Range ranges_[entry_count + 1];
  uint32_t file_crc_ = 0;
  uint64_t file_next_ = 0;
  bool file_whole_ = false;
  bool range_crcs_ = false;
};

// check_img_md5 that also takes the hashes of what it verifies: the header
// and every section it checks (the named, present ones) in *hashes; and,
// when those ranges lie apart, the whole file's CRC-32, from their CRC-32s
// and the bytes between and after them, read after the sections (a read
// that fails leaves the file's CRC-32 untaken, without a word).
[[nodiscard]] int check_img_md5(const char *path, PackageHashes *hashes);

// The whole file's CRC-32 of the open file from the CRC-32s of the ranges
// fed whole (the header's and the sections') and the bytes outside them,
// read here in 65536-byte reads: true, the CRC-32 set in *hashes; false when
// the ranges overlap or a read fails.
[[nodiscard]] bool pkg_hash_gaps(int fd, PackageHashes *hashes);

// A pass over the whole package file, in 65536-byte reads from its first
// byte to its end, feeding `hashes`. 0; or -1 after "unable to open '%s'!\n"
// when the file cannot be opened, or after the read's report.
[[nodiscard]] int pkg_hash_file(const char *path, PackageHashes *hashes);

// Whether `now` saw the same header as `verified` and, for every section
// `verified` holds whole, the same bytes.
[[nodiscard]] bool same_package(const PackageHashes &verified, const PackageHashes &now);

// A pass over the header and the kept sections of `kept` only: the header's
// 2048 bytes and each kept entry's bytes, in 65536-byte reads, fed into
// `kept`. 0; or -1 after "unable to open '%s'!\n" when the file cannot be
// opened, or after the read's report; a section cut short leaves its range
// incomplete, without a word.
[[nodiscard]] int pkg_hash_kept(const char *path, PackageHashes *kept);

// Whether `kept` saw the same header as `verified` and, for every present
// section it keeps, the bytes `verified` holds whole.
[[nodiscard]] bool same_kept(const PackageHashes &verified, const PackageHashes &kept);

// The seal check of -u and -a (pkg_check_seal) whose pass over a sealed
// package also fills *sealed with its hashes, the header it read and the
// whole file's CRC-32, when the seal matches; otherwise *sealed is left
// empty.
[[nodiscard]] int pkg_check_seal(const char *path, char message[256], bool seal_required,
                                 std::optional<PackageHashes> *sealed);
// pkg_seal_check_file whose pass feeds *hashes, made from the header it reads.
[[nodiscard]] SealVerdict pkg_seal_check_file(int fd, PackageHashes *hashes);

} // namespace package
