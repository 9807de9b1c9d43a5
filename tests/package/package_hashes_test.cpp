#include "package/package_hashes.h"

#include <cstring>
#include <string>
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

} // namespace
