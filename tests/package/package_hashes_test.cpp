#include "package/package_hashes.h"

#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/bytes.h"
#include "tests/support/package_builder.h"
#include "tests/support/ptb_builder.h"
#include "tests/support/sim_fixture.h"

namespace {

using testing_support::PackageBuilder;

// A package whose sections overlap: entry 1 (unnamed, so verification skips
// it) starts inside entry 0.
std::string overlapping_package() {
  return PackageBuilder()
      .section(0, testing_support::pattern(150000, 1))
      .section(2, testing_support::pattern(70000, 2))
      .offset(1, 2048 + 100000)
      .size(1, 90000)
      .build();
}

package::PackageHeader header_of(const std::string &bytes) {
  package::PackageHeader header;
  std::memcpy(header.bytes, bytes.data(), sizeof header.bytes);
  return header;
}

common::SectionHash hash_of(const std::string &bytes, size_t offset, size_t size) {
  common::SectionHash hash;
  hash.add(bytes.data() + offset, size);
  return hash;
}

// However a pass cuts the file, each range gets its own bytes in order, the
// kept copy holds them, and a pass from byte 0 without a gap gives the
// file's CRC-32.
TEST(PackageHashes, EveryRangeTakesItsBytesWhateverTheChunks) {
  const std::string file = overlapping_package();
  const auto *bytes = reinterpret_cast<const uint8_t *>(file.data());
  for (const size_t chunk : {size_t{1000}, size_t{4096}, size_t{65536}, file.size()}) {
    SCOPED_TRACE("chunks of " + std::to_string(chunk));
    package::PackageHashes hashes(header_of(file));
    hashes.keep(1);
    for (size_t at = 0; at < file.size(); at += chunk) {
      hashes.feed(at, bytes + at, std::min(chunk, file.size() - at));
    }
    for (const int index : {0, 1, 2}) {
      const package::PackageEntry entry = package::package_entry(header_of(file), index);
      ASSERT_TRUE(hashes.complete(index));
      EXPECT_EQ(hashes.hash(index), hash_of(file, entry.offset, entry.size)) << index;
    }
    EXPECT_FALSE(hashes.complete(3));
    EXPECT_TRUE(hashes.complete(package::PackageHashes::header_range));
    EXPECT_EQ(std::string(hashes.kept(1).begin(), hashes.kept(1).end()), file.substr(2048 + 100000, 90000));
    EXPECT_EQ(hashes.file_crc32(), testing_support::reference_crc32(bytes, file.size()));
    EXPECT_EQ(hashes.file_length(), file.size());
  }
}

// Section by section, as verification reads, the named ranges are whole; a
// whole-file pass that saw other bytes in the header or a section is told
// apart.
TEST(PackageHashes, SamePackageComparesHeaderAndWholeSections) {
  const std::string file = overlapping_package();
  testing_support::SimDevice device;
  device.sim.set_file("/tmp/p.bin", file);
  platform::ScopedPlatform guard(device.sim);
  package::PackageHashes verified;
  ASSERT_EQ(package::check_img_md5("/tmp/p.bin", &verified), 0);

  package::PackageHashes again(verified.header());
  ASSERT_EQ(package::pkg_hash_file("/tmp/p.bin", &again), 0);
  EXPECT_TRUE(package::same_package(verified, again));

  for (const size_t at : {size_t{10}, size_t{2048 + 149999}, file.size() - 1}) {
    SCOPED_TRACE("byte " + std::to_string(at));
    std::string changed = file;
    changed[at] ^= 1;
    device.sim.set_file("/tmp/p.bin", changed);
    package::PackageHashes other(verified.header());
    ASSERT_EQ(package::pkg_hash_file("/tmp/p.bin", &other), 0);
    EXPECT_FALSE(package::same_package(verified, other));
  }
  device.sim.remove_file("/tmp/p.bin");
  package::PackageHashes gone(verified.header());
  EXPECT_EQ(package::pkg_hash_file("/tmp/p.bin", &gone), -1);
  EXPECT_EQ(device.sim.stderr_text(), "unable to open '/tmp/p.bin'!\n");
}

// A package whose ranges lie apart and out of the entries' order: entry 2
// before entry 0, entry 1 unnamed (verification skips it, so its bytes lie
// between the ranges) and 3000 bytes after the last section.
std::string package_with_gaps() {
  return PackageBuilder()
      .section(2, testing_support::pattern(5000, 4))
      .section(1, testing_support::pattern(70000, 5))
      .section(0, testing_support::pattern(150000, 6))
      .name(1, "")
      .resize(2048 + 5000 + 70000 + 150000 + 3000)
      .build();
}

// Verification takes the whole file's CRC-32 from the CRC-32s of what it
// reads and the bytes between and after it; ranges that overlap leave it to
// a pass of its own.
TEST(PackageHashes, VerificationTakesTheFileCrcWhenTheRangesLieApart) {
  testing_support::SimDevice device;
  platform::ScopedPlatform guard(device.sim);
  const std::string file = package_with_gaps();
  device.sim.set_file("/tmp/p.bin", file);
  package::PackageHashes verified;
  ASSERT_EQ(package::check_img_md5("/tmp/p.bin", &verified), 0);
  EXPECT_FALSE(verified.complete(1));
  ASSERT_TRUE(verified.file_whole());
  EXPECT_EQ(verified.file_crc32(),
            testing_support::reference_crc32(reinterpret_cast<const uint8_t *>(file.data()), file.size()));
  EXPECT_EQ(verified.file_length(), file.size());

  device.sim.set_file("/tmp/p.bin", overlapping_package());
  package::PackageHashes overlapping;
  ASSERT_EQ(package::check_img_md5("/tmp/p.bin", &overlapping), 0);
  EXPECT_FALSE(overlapping.file_whole());
}

// The pass before the first write reads the header and the kept sections
// only: it tells apart a changed header or kept section, and misses, by
// design, a change in a section it does not read (the writer checks those).
TEST(PackageHashes, SameKeptComparesTheHeaderAndTheKeptSections) {
  testing_support::SimDevice device;
  platform::ScopedPlatform guard(device.sim);
  const std::string file = package_with_gaps();
  device.sim.set_file("/tmp/p.bin", file);
  package::PackageHashes verified;
  ASSERT_EQ(package::check_img_md5("/tmp/p.bin", &verified), 0);
  const auto kept_pass = [&](const std::string &bytes) {
    device.sim.set_file("/tmp/p.bin", bytes);
    package::PackageHashes kept(verified.header());
    kept.keep(2);
    EXPECT_EQ(package::pkg_hash_kept("/tmp/p.bin", &kept), 0);
    return std::pair(package::same_kept(verified, kept),
                     std::string(kept.kept(2).begin(), kept.kept(2).end()));
  };
  EXPECT_EQ(kept_pass(file), std::pair(true, file.substr(2048, 5000)));
  struct Case {
    const char *name;
    size_t at;
    bool same;
  };
  for (const Case &c : {Case{"header", 10, false}, Case{"kept section's last byte", 2048 + 4999, false},
                        Case{"section not kept", 2048 + 5000 + 70000 + 7, true}}) {
    SCOPED_TRACE(c.name);
    std::string changed = file;
    changed[c.at] ^= 1;
    EXPECT_EQ(kept_pass(changed).first, c.same);
  }
  EXPECT_FALSE(kept_pass(file.substr(0, 2048 + 4000)).first);
}

// The seal pass of a sealed package takes the hashes of every section, the
// header and the whole file's CRC-32; a package whose seal differs hands
// back none.
TEST(PackageHashes, TheSealPassTakesEverything) {
  testing_support::SimDevice device;
  platform::ScopedPlatform guard(device.sim);
  const std::string file = testing_support::seal_package(package_with_gaps());
  device.sim.set_file("/tmp/p.bin", file);
  char message[256] = {};
  std::optional<package::PackageHashes> sealed;
  ASSERT_EQ(package::pkg_check_seal("/tmp/p.bin", message, false, &sealed), 0);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(std::memcmp(sealed->header().bytes, file.data(), 2048), 0);
  for (const int index : {0, 1, 2}) {
    const package::PackageEntry entry = package::package_entry(sealed->header(), index);
    ASSERT_TRUE(sealed->complete(index)) << index;
    EXPECT_EQ(sealed->hash(index), hash_of(file, entry.offset, entry.size)) << index;
  }
  ASSERT_TRUE(sealed->file_whole());
  EXPECT_EQ(sealed->file_crc32(),
            testing_support::reference_crc32(reinterpret_cast<const uint8_t *>(file.data()), file.size()));

  std::string changed = file;
  changed[3000] ^= 1;
  device.sim.set_file("/tmp/p.bin", changed);
  std::optional<package::PackageHashes> refused;
  EXPECT_EQ(package::pkg_check_seal("/tmp/p.bin", message, false, &refused), -19);
  EXPECT_FALSE(refused.has_value());
  EXPECT_EQ(device.sim.stderr_text(), "Package seal does not match the package, update exit.\n");
}

} // namespace
