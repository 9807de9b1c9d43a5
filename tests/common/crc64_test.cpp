#include "common/crc64.h"

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/bytes.h"

namespace {

// Bit by bit, straight from the definition: the oracle of the sliced code.
uint64_t bitwise_crc64(const uint8_t *p, size_t size) {
  uint64_t c = ~uint64_t{0};
  for (size_t i = 0; i < size; ++i) {
    c ^= p[i];
    for (int bit = 0; bit < 8; ++bit) {
      c = (c & 1) != 0 ? (c >> 1) ^ 0xC96C5795D7870F42u : c >> 1;
    }
  }
  return ~c;
}

TEST(Crc64, CheckValues) {
  EXPECT_EQ(common::crc64_update(0, "123456789", 9), 0x995DC9BBDF1939FAu);
  EXPECT_EQ(common::crc64_update(0, "", 0), 0u);
}

TEST(Crc64, AgreesWithTheDefinitionForEveryLengthAlignmentAndSplit) {
  const auto bytes = testing_support::as_bytes(testing_support::pattern(600, 7));
  for (size_t start = 0; start < 8; ++start) {
    for (size_t length = 0; length <= 300; ++length) {
      SCOPED_TRACE("start " + std::to_string(start) + " length " + std::to_string(length));
      const uint8_t *p = bytes.data() + start;
      const uint64_t expected = bitwise_crc64(p, length);
      ASSERT_EQ(common::crc64_update(0, p, length), expected);
      const size_t split = length / 3;
      ASSERT_EQ(common::crc64_update(common::crc64_update(0, p, split), p + split, length - split), expected);
    }
  }
}

// Long and random inputs, every step's piece boundaries crossed by runs of
// ones and zeros: the first mismatch is reported.
TEST(Crc64, AgreesWithTheDefinitionOnRandomLargeInputs) {
  std::mt19937_64 generator(11);
  std::vector<uint8_t> bytes(300000);
  for (uint8_t &b : bytes) {
    b = static_cast<uint8_t>(generator());
  }
  for (size_t i = 1000; i < 1200; ++i) {
    bytes[i] = (i / 16) % 2 != 0 ? 0xFF : 0x00;
  }
  for (int round = 0; round < 60; ++round) {
    const size_t start = generator() % 1000;
    const size_t length = round == 0 ? bytes.size() - start : generator() % (bytes.size() - start);
    SCOPED_TRACE("start " + std::to_string(start) + " length " + std::to_string(length));
    ASSERT_EQ(common::crc64_update(0, bytes.data() + start, length),
              bitwise_crc64(bytes.data() + start, length));
  }
  const std::vector<uint8_t> ones(4096, 0xFF);
  EXPECT_EQ(common::crc64_update(0, ones.data(), ones.size()), bitwise_crc64(ones.data(), ones.size()));
}

// The hash is the same whatever pieces it is fed in, has one CRC-64 per
// 65536 bytes from the start, and tells apart a string from the same string
// with a byte appended, removed or changed.
TEST(SectionHash, TakesTheLengthAndOneCrcPerPiece) {
  const auto bytes = testing_support::as_bytes(testing_support::pattern(2 * 65536 + 5000, 3));
  common::SectionHash whole;
  whole.add(bytes.data(), bytes.size());
  EXPECT_EQ(whole.length, bytes.size());
  ASSERT_EQ(whole.chunks.size(), 3u);
  EXPECT_EQ(whole.chunks[0], bitwise_crc64(bytes.data(), 65536));
  EXPECT_EQ(whole.chunks[1], bitwise_crc64(bytes.data() + 65536, 65536));
  EXPECT_EQ(whole.chunks[2], bitwise_crc64(bytes.data() + 2 * 65536, 5000));

  common::SectionHash pieces;
  for (const auto &[from, to] :
       {std::pair<size_t, size_t>{0, 1}, {1, 65537}, {65537, 70000}, {70000, bytes.size()}}) {
    pieces.add(bytes.data() + from, to - from);
  }
  EXPECT_EQ(pieces, whole);

  common::SectionHash shorter;
  shorter.add(bytes.data(), bytes.size() - 1);
  EXPECT_NE(shorter, whole);
  std::vector<uint8_t> changed = bytes;
  changed[70000] ^= 0x10;
  common::SectionHash flipped;
  flipped.add(changed.data(), changed.size());
  EXPECT_NE(flipped, whole);
  changed = bytes;
  changed.push_back(0);
  common::SectionHash longer;
  longer.add(changed.data(), changed.size());
  EXPECT_NE(longer, whole);
}

} // namespace
