#include "common/crc32.h"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/bytes.h"
#include "tests/support/crc32_oracle.h"

namespace {

using testing_support::zlib_crc;

// The known vectors through the whole function (the form this machine
// chose); tests/common/crc32_forms_test.cpp runs them through every form.
TEST(Crc32, KnownVectors) {
  for (const testing_support::Crc32Vector &v : testing_support::crc32_vectors()) {
    SCOPED_TRACE(v.name);
    EXPECT_EQ(common::crc32(v.bytes.data(), v.bytes.size()), v.crc);
  }
}

TEST(Crc32, AgreesWithZlibForEveryLengthAndAlignment) {
  const auto bytes = testing_support::as_bytes(testing_support::pattern(4096 + 16, 1));
  for (size_t start = 0; start < 8; ++start) {
    for (size_t length = 0; length <= 200; ++length) {
      SCOPED_TRACE("start " + std::to_string(start) + " length " + std::to_string(length));
      ASSERT_EQ(common::crc32(bytes.data() + start, length), zlib_crc(bytes.data() + start, length));
    }
  }
  EXPECT_EQ(common::crc32(bytes.data() + 3, 4096), zlib_crc(bytes.data() + 3, 4096));
}

// Long ranges run in parallel lanes joined at the end: lengths around the
// lane threshold and lane sizes that leave every kind of remainder.
TEST(Crc32, AgreesWithZlibOnLongRanges) {
  const auto bytes = testing_support::as_bytes(testing_support::pattern(300000, 5));
  std::vector<size_t> lengths = {2047, 2048, 2049, 2063, 2064, 2065, 4096, 65536, 65536 + 13, 299999, 300000};
  std::mt19937 generator(6);
  for (int i = 0; i < 40; ++i) {
    lengths.push_back(2000 + generator() % 298000);
  }
  for (const size_t length : lengths) {
    SCOPED_TRACE(length);
    ASSERT_EQ(common::crc32(bytes.data() + 1, length - 1), zlib_crc(bytes.data() + 1, length - 1));
    ASSERT_EQ(common::crc32_update(0x12345678, bytes.data(), length),
              zlib_crc(0x12345678, bytes.data(), length));
  }
}

TEST(Crc32, AgreesWithZlibOnLargeBuffersOfConstantBytes) {
  for (const uint8_t fill : {uint8_t{0x00}, uint8_t{0xFF}, uint8_t{0x5A}}) {
    const std::vector<uint8_t> bytes(1 << 20, fill);
    EXPECT_EQ(common::crc32(bytes.data(), bytes.size()), zlib_crc(bytes.data(), bytes.size()));
  }
}

TEST(Crc32, UpdateOverAnySplitEqualsTheWhole) {
  const auto bytes = testing_support::as_bytes(testing_support::pattern(1000, 2));
  const uint32_t whole = common::crc32(bytes.data(), bytes.size());
  for (size_t cut = 0; cut <= bytes.size(); cut += 37) {
    SCOPED_TRACE(cut);
    const uint32_t first = common::crc32_update(0, bytes.data(), cut);
    EXPECT_EQ(common::crc32_update(first, bytes.data() + cut, bytes.size() - cut), whole);
  }
}

// Joined from the CRC-32s of two parts and the second's length, at every
// kind of cut, as zlib joins them.
TEST(Crc32, CombineOfThePartsEqualsTheWhole) {
  const auto bytes = testing_support::as_bytes(testing_support::pattern(140000, 3));
  const uint32_t whole = common::crc32(bytes.data(), bytes.size());
  for (const size_t cut : {size_t{0}, size_t{1}, size_t{2047}, size_t{2048}, size_t{65536}, size_t{70001},
                           size_t{139999}, size_t{140000}}) {
    SCOPED_TRACE(cut);
    const uint32_t first = common::crc32(bytes.data(), cut);
    const uint32_t second = common::crc32(bytes.data() + cut, bytes.size() - cut);
    EXPECT_EQ(common::crc32_combine(first, second, bytes.size() - cut), whole);
    EXPECT_EQ(
        common::crc32_combine(first, second, bytes.size() - cut),
        static_cast<uint32_t>(::crc32_combine(first, second, static_cast<z_off_t>(bytes.size() - cut))));
  }
  // A length beyond 32 bits: zlib's 64-bit form.
  EXPECT_EQ(common::crc32_combine(0x12345678, 0x9ABCDEF0, uint64_t{5} << 32),
            static_cast<uint32_t>(::crc32_combine64(0x12345678, 0x9ABCDEF0, z_off64_t{5} << 32)));
}

} // namespace
