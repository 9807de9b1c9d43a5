// The package seal: a SHA-256 over the whole file in the header's reserved
// bytes, with the magic, format version and length that say it is there.
#include <bit>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "common/bytes.h"
#include "common/result.h"
#include "common/sha256.h"
#include "package/package.h"
#include "package/package_hashes.h"
#include "platform/console.h"
#include "platform/descriptor.h"
#include "platform/input_file.h"
#include "platform/platform.h"

namespace package {
namespace {

constexpr size_t message_size = 256;
// The seal pass reads the file in blocks of this size: few reads, and little
// memory beside the update that follows.
constexpr size_t seal_block_size = 256 << 10;
// A reserved area whose first eight bytes differ from the magic in at most
// this many bits is a damaged seal, not an unsealed package.
constexpr int damaged_distance = 8;

// Bits in which the eight bytes at p differ from the magic.
constexpr int distance_from_magic(const uint8_t *p) {
  int bits = 0;
  for (size_t i = 0; i < seal_magic_size; ++i) {
    bits += std::popcount(static_cast<unsigned>(p[i] ^ static_cast<uint8_t>(seal_magic[i])));
  }
  return bits;
}

// Bits in which eight bytes of `fill` differ from the magic.
constexpr int distance_from_fill(uint8_t fill) {
  const uint8_t filled[seal_magic_size] = {fill, fill, fill, fill, fill, fill, fill, fill};
  return distance_from_magic(filled);
}
// Erased, cleared and blank reserved areas stay far from a damaged seal.
static_assert(distance_from_fill(0x00) > 16 && distance_from_fill(0xFF) > 16 && distance_from_fill(' ') > 16);

uint64_t get_le64(const uint8_t *p) {
  return uint64_t{common::get_le32(p)} | uint64_t{common::get_le32(p + 4)} << 32;
}

// The SHA-256 of the whole open file, the digest field taken as zero, and
// the number of bytes it covers; false when a read fails. `header` is the
// header the seal was read from: *header_same tells whether the digest
// covered those bytes. With `hashes`, every block is fed to them as read,
// before the digest field is cleared.
bool digest_file(int fd, const PackageHeader &header, uint8_t digest[seal_digest_size], uint64_t *length,
                 bool *header_same, PackageHashes *hashes) {
  const std::unique_ptr<uint8_t[]> block(new uint8_t[seal_block_size]);
  common::Sha256 ctx;
  common::sha256_init(&ctx);
  uint64_t offset = 0;
  *header_same = false;
  for (;;) {
    const ssize_t got = platform::os().pread(fd, block.get(), seal_block_size, static_cast<int64_t>(offset));
    if (got < 0) {
      return false;
    }
    if (got == 0) {
      break;
    }
    if (offset == 0) {
      // The seal judged is the one the digest covers: a header rewritten
      // between the two reads is not.
      *header_same =
          static_cast<size_t>(got) >= header_size && std::memcmp(block.get(), header.bytes, header_size) == 0;
    }
    if (hashes != nullptr) {
      hashes->feed(offset, block.get(), static_cast<size_t>(got));
    }
    // The part of the digest field inside this block reads as zero.
    const uint64_t end = offset + static_cast<uint64_t>(got);
    if (offset < seal_digest_field + seal_digest_size && end > seal_digest_field) {
      const uint64_t from = offset > seal_digest_field ? offset : seal_digest_field;
      const uint64_t to =
          end < seal_digest_field + seal_digest_size ? end : seal_digest_field + seal_digest_size;
      std::memset(block.get() + (from - offset), 0, static_cast<size_t>(to - from));
    }
    common::sha256_update(&ctx, block.get(), static_cast<size_t>(got));
    offset = end;
  }
  common::sha256_final(&ctx, digest);
  *length = offset;
  if (hashes != nullptr) {
    hashes->mark_file_whole();
  }
  return true;
}

// Formats the refusal into the caller's buffer, prints it and returns the
// seal's code.
int refuse(char *message, const char *text) {
  std::snprintf(message, message_size, "%s", text);
  platform::err("%s", message);
  return common::update_seal_failed;
}

} // namespace

SealVerdict pkg_seal_of_header(const PackageHeader &header) {
  const uint8_t *seal = header.bytes + seal_field;
  const int distance = distance_from_magic(seal);
  if (distance != 0) {
    return {distance <= damaged_distance ? SealState::damaged : SealState::unsealed, 0};
  }
  const uint32_t format = common::get_le32(header.bytes + seal_format_field);
  return {format == seal_format ? SealState::ok : SealState::unknown_format, format};
}

void pkg_seal_prepare(PackageHeader &header, uint64_t length) {
  std::memset(header.bytes + seal_field, 0, header_size - seal_field);
  std::memcpy(header.bytes + seal_field, seal_magic, seal_magic_size);
  common::put_le32(header.bytes + seal_format_field, seal_format);
  common::put_le64(header.bytes + seal_length_field, length);
}

SealVerdict pkg_seal_check_file(int fd) { return pkg_seal_check_file(fd, nullptr); }

SealVerdict pkg_seal_check_file(int fd, PackageHashes *hashes) {
  PackageHeader header;
  if (platform::os().pread(fd, header.bytes, header_size, 0) != static_cast<ssize_t>(header_size)) {
    return {SealState::unreadable, 0};
  }
  const SealVerdict verdict = pkg_seal_of_header(header);
  if (verdict.state != SealState::ok) {
    return verdict;
  }
  if (hashes != nullptr) {
    *hashes = PackageHashes(header);
  }
  uint8_t digest[seal_digest_size];
  uint64_t length = 0;
  bool header_same = false;
  if (!digest_file(fd, header, digest, &length, &header_same, hashes)) {
    return {SealState::unreadable, verdict.format};
  }
  const bool same = header_same && length == get_le64(header.bytes + seal_length_field) &&
                    std::memcmp(digest, header.bytes + seal_digest_field, seal_digest_size) == 0;
  return {same ? SealState::ok : SealState::differs, verdict.format};
}

int pkg_check_seal(const char *path, char message[256], bool seal_required) {
  return pkg_check_seal(path, message, seal_required, nullptr);
}

int pkg_check_seal(const char *path, char message[256], bool seal_required,
                   std::optional<PackageHashes> *sealed) {
  if (path == nullptr || path[0] == '\0') {
    return common::ok; // the compatibility check reports it
  }
  const platform::Descriptor file(platform::open_input_file(path));
  if (!file.is_open()) {
    return common::ok;
  }
  PackageHashes hashes;
  const SealVerdict verdict = pkg_seal_check_file(file.get(), sealed != nullptr ? &hashes : nullptr);
  switch (verdict.state) {
  case SealState::ok:
    if (sealed != nullptr) {
      *sealed = std::move(hashes);
    }
    return common::ok;
  case SealState::unreadable:
    return common::ok;
  case SealState::unsealed:
    return seal_required ? refuse(message, "Package is not sealed, update exit.\n") : common::ok;
  case SealState::differs:
    return refuse(message, "Package seal does not match the package, update exit.\n");
  case SealState::damaged:
    return refuse(message, "Package seal is damaged, update exit.\n");
  case SealState::unknown_format: {
    char text[message_size];
    std::snprintf(text, sizeof text, "Package seal format %u is unknown, update exit.\n", verdict.format);
    return refuse(message, text);
  }
  }
  return common::ok;
}

} // namespace package
