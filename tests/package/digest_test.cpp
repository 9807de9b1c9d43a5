/*
 * Checks the package digest through its init, update, final and text calls. One helper feeds the
 * input in pieces of chosen sizes, so known digests and different splits go through the same path.
 * A second helper pads the input itself and drives the block transform directly, to show that the
 * upper halves of the 64-bit chaining words matter from one block to the next. The last tests
 * cover the state of the context after final and the form of the text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "package/package.h"

namespace {

using package::PackageDigestContext;

// The digest text of the bytes fed in pieces of the given sizes (cycled).
std::string digest_in_pieces(const std::string &bytes, const std::vector<size_t> &pieces) {
  // The context starts out undefined, so init has to come before the first update.
  PackageDigestContext ctx;
  package::pkg_digest_init(&ctx);
  // The sizes repeat until the input is used up, and the last piece is cut to what is left. A size
  // of 0 gives an empty update, so the list needs at least one other size or the loop never ends.
  // For empty input no update is made.
  size_t done = 0;
  for (size_t i = 0; done < bytes.size(); ++i) {
    const size_t n = std::min(pieces[i % pieces.size()], bytes.size() - done);
    package::pkg_digest_update(&ctx, reinterpret_cast<const uint8_t *>(bytes.data()) + done,
                               static_cast<uint32_t>(n));
    done += n;
  }
  uint8_t digest[16];
  package::pkg_digest_final(&ctx, digest);
  char text[33];
  package::pkg_digest_text(digest, text);
  // Reads the 33rd character separately, so a missing terminator makes the comparison fail
  // visibly.
  return std::string(text, 32) + (text[32] == '\0' ? "" : "<no NUL>");
}

// The braces make a list of one size larger than the input, so everything goes in with a single
// update.
std::string digest(const std::string &bytes) { return digest_in_pieces(bytes, {bytes.size() + 1}); }

struct Vector {
  const char *name;
  std::string input;
  const char *text;
};

class DigestVectors : public ::testing::TestWithParam<Vector> {};

TEST_P(DigestVectors, GivesTheKnownDigestText) { EXPECT_EQ(digest(GetParam().input), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(
    Package, DigestVectors,
    ::testing::Values(Vector{"empty", "", "e4c23762ed2823a27e62a64b95c024e7"},
                      Vector{"abc", "abc", "7999dc75e8da648c6727e137c5b77803"},
                      Vector{"zero_block", std::string(64, '\0'), "da84f14779934fd49f8df18b0770aaab"},
                      Vector{"thousand_a", std::string(1000, 'a'), "b867829e0b155dc0b0d832b183f8bbdc"}),
    [](const auto &p) { return p.param.name; });

TEST(Digest, AnySplitGivesTheSameDigest) {
  std::string bytes(5000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    // The i / 7 term keeps the pattern from repeating every 256 bytes, so swapped or repeated
    // blocks would change the digest.
    bytes[i] = static_cast<char>(i * 131 + i / 7);
  }
  const std::string whole = digest(bytes);
  // The sizes lie around the 64-byte block and the 56-byte padding limit: 55, 1, 8 stops at 55, 56
  // and 64 bytes. 0, 7 mixes in empty updates, and 127 and 4096 span several blocks in one call.
  const std::vector<std::vector<size_t>> splits = {
      {1}, {63}, {64}, {65}, {1024}, {0, 7}, {55, 1, 8}, {56}, {127, 2, 4096}, {4999},
  };
  for (const auto &pieces : splits) {
    SCOPED_TRACE(::testing::PrintToString(pieces));
    EXPECT_EQ(digest_in_pieces(bytes, pieces), whole);
  }
  EXPECT_EQ(digest_in_pieces(std::string(1000, 'a'), {3, 61, 1}), "b867829e0b155dc0b0d832b183f8bbdc");
}

// The digest of the bytes computed block by block with the chaining words
// cut to 32 bits after every block, the error the format rules out.
std::string digest_reduced_between_blocks(std::string bytes) {
  // The length goes into the padding in bits. 1000 bytes give 8000, or 0x1F40, stored as 40 1F 00
  // 00 and four zero bytes. With the 0x80 byte and 15 zeros before it, the input fills 1024 bytes,
  // which is 16 blocks.
  const uint64_t bits = uint64_t{bytes.size()} * 8;
  bytes.push_back('\x80');
  while (bytes.size() % 64 != 56) {
    bytes.push_back('\0');
  }
  for (int i = 0; i < 8; ++i) {
    bytes.push_back(i < 4 ? static_cast<char>(bits >> (8 * i)) : '\0');
  }
  // The starting words are those of MD5, but held in 64 bits, so sums can carry into the upper
  // half.
  uint64_t state[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  for (size_t at = 0; at < bytes.size(); at += 64) {
    package::pkg_digest_transform(state, reinterpret_cast<const uint8_t *>(bytes.data()) + at);
    for (uint64_t &word : state) {
      // Drops what the block left above bit 31, so the next block starts without it.
      word &= 0xFFFFFFFF;
    }
  }
  uint8_t out[16];
  for (int w = 0; w < 4; ++w) {
    for (int b = 0; b < 4; ++b) {
      // Writes the low 32 bits of each word, lowest byte first. The upper halves never appear in
      // the output directly; they can only act through a later block.
      out[4 * w + b] = static_cast<uint8_t>(state[w] >> (8 * b));
    }
  }
  char text[33];
  package::pkg_digest_text(out, text);
  return text;
}

TEST(Digest, UpperHalvesCarryFromBlockToBlock) {
  // One block: the cut changes nothing, which shows the reference is fair.
  EXPECT_EQ(digest_reduced_between_blocks("abc"), "7999dc75e8da648c6727e137c5b77803");
  // 1000 bytes take 16 blocks, so there are 15 places where a lost upper half can change the
  // result.
  const std::string many(1000, 'a');
  EXPECT_NE(digest_reduced_between_blocks(many), "b867829e0b155dc0b0d832b183f8bbdc");
  EXPECT_EQ(digest(many), "b867829e0b155dc0b0d832b183f8bbdc");
}

TEST(Digest, FinalClearsTheContext) {
  PackageDigestContext ctx;
  // Filling the context with a nonzero byte first means that a byte neither init nor final writes
  // would still show up in the count below.
  std::memset(&ctx, 0x5A, sizeof ctx);
  package::pkg_digest_init(&ctx);
  package::pkg_digest_update(&ctx, reinterpret_cast<const uint8_t *>("abc"), 3);
  uint8_t out[16];
  package::pkg_digest_final(&ctx, out);
  const auto *bytes = reinterpret_cast<const uint8_t *>(&ctx);
  // Counts zero bytes over the whole object, padding between fields included.
  EXPECT_EQ(std::count(bytes, bytes + sizeof ctx, 0), static_cast<long>(sizeof ctx));
}

TEST(Digest, TextIsLowerCaseHexWithNul) {
  // Includes bytes below 0x10, which need a leading zero, and both upper and lower half values
  // from a to f.
  const uint8_t bytes[16] = {0x00, 0x01, 0xAB, 0xCD, 0xEF, 0x10, 0x9F, 0xFF,
                             0x7f, 0x80, 0x0a, 0xa0, 0x12, 0x34, 0x56, 0x78};
  char text[33];
  std::memset(text, 'x', sizeof text);
  package::pkg_digest_text(bytes, text);
  // Compares all 33 characters. The x fill above means the final NUL has to come from the call.
  EXPECT_EQ(std::string(text, 33), std::string("0001abcdef109fff7f800aa012345678") + '\0');
}

} // namespace
