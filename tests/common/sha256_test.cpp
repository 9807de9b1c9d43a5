/*
 * Checks the SHA-256 code against published digests and against OpenSSL, once for each
 * implementation the machine can run. The tests go through the public one-shot and running-digest
 * functions, so the implementation is chosen by a process-wide switch: SetUp sets it and confirms
 * the choice, TearDown releases it. A last test checks the choice itself, with the switch off, on
 * and off again. Digests are compared as lowercase hex text, which keeps failure messages
 * readable.
 */
#include "common/sha256.h"

#include <openssl/evp.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/sha256_forms.h"
#include "tests/support/bytes.h"

namespace {

using common::Sha256Form;

// Used for test names and in comparisons, where a mismatch then prints "x86" and "portable"
// instead of enum values. GoogleTest does not accept "?" in a test name, so a new form needs a
// case.
std::string name_of(Sha256Form form) {
  switch (form) {
  case Sha256Form::portable:
    return "portable";
  case Sha256Form::x86:
    return "x86";
  case Sha256Form::arm:
    return "arm";
  }
  return "?";
}

// The high half of a byte comes first: 0xd3 gives '1' + 2 = "d3", matching the notation of the
// published digests.
std::string hex(const uint8_t *bytes, size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < size; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

// Takes two digits per byte, so "11af" becomes the bytes 0x11 and 0xaf. Writing the bound as i + 1
// < size keeps an empty text from underflowing the unsigned size; a last unpaired digit is
// dropped, and a pair that starts with no hex digit makes std::stoi throw.
std::string unhex(const std::string &text) {
  std::string bytes;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

// On failure the returned text cannot equal a 64-digit digest, so the caller's comparison fails
// and shows the reason.
std::string openssl_sha256(const uint8_t *bytes, size_t size) {
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  if (EVP_Digest(bytes, size, digest, &length, EVP_sha256(), nullptr) != 1) {
    return "EVP_Digest failed";
  }
  return hex(digest, length);
}

// The message is a std::string because it may hold zero bytes; its size, not a terminator, gives
// the length to hash.
struct Vector {
  const char *name;
  std::string bytes;
  const char *digest;
};

// The examples of FIPS 180-4 (as published with it) and messages of the
// NIST CAVP files SHA256ShortMsg.rsp and SHA256LongMsg.rsp.
const std::vector<Vector> &vectors() {
  // Built on the first call and kept, so the million-byte message is not made again for each form.
  static const std::vector<Vector> all = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"448-bit message", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"a million a", std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {"ShortMsg Len 8", unhex("d3"), "28969cdfa74a12c82f3bad960b0b000aca2ac329deea5c2328ebc6f2ba9802c1"},
      {"ShortMsg Len 16", unhex("11af"), "5ca7133fa735326081558ac312c620eeca9970d1e70a4b95533d956f072d1f98"},
      {"ShortMsg Len 128", unhex("0a27847cdc98bd6f62220b046edd762b"),
       "80c25ec1600587e7f28b18b1b18e3cdc89928e39cab3bc25e4d4a4c139bcedc4"},
      {"ShortMsg Len 256", unhex("5a86b737eaea8ee976a0a24da63e7ed7eefad18a101c1211e2b3650c5187c2a8"),
       "790c8db3ac3ae6f88b4ad076855de48ab0799fa5d2ea5bcf37ac324dcfa70a2e"},
      {"ShortMsg Len 448",
       unhex("2d52447d1244d2ebc28650e7b05654bad35b3a68eedc7f8515306b496d75f3e73385dd1b002625024b81a02f2fd6dff"
             "b6e"
             "6d561cb7d0bd7a"),
       "cfb88d6faf2de3a69d36195acec2e255e2af2b7d933997f348e09f6ce5758360"},
      {"ShortMsg Len 456",
       unhex("4cace422e4a015a75492b3b3bbfbdf3758eaff4fe504b46a26c90dacc119fa9050f603d2b58b398cad6d6d9fa922a15"
             "4d9"
             "e0bc4389968274b0"),
       "4d54b2d284a6794581224e08f675541c8feab6eefa3ac1cfe5da4e03e62f72e4"},
      {"ShortMsg Len 504",
       unhex(
           "e2f76e97606a872e317439f1a03fcd92e632e5bd4e7cbc4e97f1afc19a16fde92d77cbe546416b51640cddb92af99653"
           "4dfd81edb17c4424cf1ac4d75aceeb"),
       "18041bd4665083001fba8c5411d2d748e8abbfdcdfd9218cb02b68a78e7d4c23"},
      {"ShortMsg Len 512",
       unhex(
           "5a86b737eaea8ee976a0a24da63e7ed7eefad18a101c1211e2b3650c5187c2a8a650547208251f6d4237e661c7bf4c77"
           "f335390394c37fa1a9f9be836ac28509"),
       "42e61e174fbb3897d6dd6cef3dd2802fe67b331953b06114a65c772859dfc1aa"},
      {"LongMsg Len 1304",
       unhex(
           "451101250ec6f26652249d59dc974b7361d571a8101cdfd36aba3b5854d3ae086b5fdd4597721b66e3c0dc5d8c606d96"
           "57d0e323283a5217d1f53f2f284f57b85c8a61ac8924711f895c5ed90ef17745ed2d728abd22a5f7a13479a462d71b56"
           "c19a74a40b655c58edfe0a188ad2cf46cbf30524f65d423c837dd1ff2bf462ac4198007345bb44dbb7b1c861298cdf619"
           "8"
           "2a833afc728fae1eda2f87aa2c9480858bec"),
       "3c593aa539fdcdae516cdf2f15000f6634185c88f505b39775fb9ab137a10aa2"},
  };
  return all;
}

// Every form, on each machine where it runs, through the running digest.
class Sha256Forms : public ::testing::TestWithParam<Sha256Form> {
protected:
  // A missing form is skipped before the switch is touched.
  void SetUp() override {
    if (common::sha256_form_blocks(GetParam()) == nullptr) {
      GTEST_SKIP() << name_of(GetParam()) << ": not in this build or not on this processor";
    }
    // The form under test is the active one: forced to the portable code,
    // or the fastest present, which is this hardware form.
    common::sha256_force_portable(GetParam() == Sha256Form::portable);
    // Without this check a wrong choice by the dispatcher would go unnoticed: the tests would pass
    // while running another form's code. A fatal failure here also keeps the body from running.
    ASSERT_EQ(name_of(common::sha256_active_form()), name_of(GetParam()));
  }
  // Runs after a skip or a failed assertion too, so a forced choice does not leak into later
  // tests.
  void TearDown() override { common::sha256_force_portable(false); }

  static std::string digest(const uint8_t *bytes, size_t size) {
    uint8_t out[common::sha256_size];
    common::sha256(bytes, size, out);
    return hex(out, sizeof out);
  }
};

TEST_P(Sha256Forms, PublishedVectors) {
  for (const Vector &v : vectors()) {
    SCOPED_TRACE(v.name);
    EXPECT_EQ(digest(reinterpret_cast<const uint8_t *>(v.bytes.data()), v.bytes.size()), v.digest);
  }
  // A million "a" once more, in pieces that cross the blocks unevenly.
  common::Sha256 ctx;
  common::sha256_init(&ctx);
  const std::string piece(997, 'a');
  size_t done = 0;
  // 997 is no multiple of the 64-byte block, so the pieces end at shifting places in a block. The
  // loop adds 1003 pieces, 999991 bytes, and the update after it adds the remaining 9.
  for (; done + piece.size() <= 1000000; done += piece.size()) {
    common::sha256_update(&ctx, piece.data(), piece.size());
  }
  common::sha256_update(&ctx, piece.data(), 1000000 - done);
  uint8_t out[common::sha256_size];
  common::sha256_final(&ctx, out);
  EXPECT_EQ(hex(out, sizeof out), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// Every length 0 to 300 at alignments 0 to 15, then random large inputs at
// random alignments, whole and in random pieces: each against OpenSSL. Stops
// at the first mismatch, which the trace names.
TEST_P(Sha256Forms, AgreesWithOpenSslOnEveryLengthAlignmentAndPiecing) {
  // The largest random start and length end at 63 + 2999999 = 3000062, within the 64 spare bytes.
  const auto bytes = testing_support::as_bytes(testing_support::pattern(3000000 + 64, 21));
  for (size_t start = 0; start < 16; ++start) {
    for (size_t length = 0; length <= 300; ++length) {
      SCOPED_TRACE("start " + std::to_string(start) + " length " + std::to_string(length));
      const uint8_t *p = bytes.data() + start;
      ASSERT_EQ(digest(p, length), openssl_sha256(p, length));
    }
  }
  std::mt19937 generator(22);
  for (int i = 0; i < 40; ++i) {
    const size_t start = generator() % 64;
    const size_t length = generator() % 3000000;
    SCOPED_TRACE("start " + std::to_string(start) + " length " + std::to_string(length));
    const uint8_t *p = bytes.data() + start;
    const std::string expected = openssl_sha256(p, length);
    ASSERT_EQ(digest(p, length), expected);
    common::Sha256 ctx;
    common::sha256_init(&ctx);
    for (size_t done = 0; done < length;) {
      // The piece can be 0 bytes long: such an update must leave the digest as it was, and the
      // loop simply draws again. A length of 0 skips the loop, so init is followed directly by
      // final.
      const size_t n = std::min<size_t>(length - done, generator() % 200000);
      common::sha256_update(&ctx, p + done, n);
      done += n;
    }
    uint8_t out[common::sha256_size];
    common::sha256_final(&ctx, out);
    ASSERT_EQ(hex(out, sizeof out), expected) << "in pieces";
  }
}

INSTANTIATE_TEST_SUITE_P(EachForm, Sha256Forms,
                         ::testing::Values(Sha256Form::portable, Sha256Form::x86, Sha256Form::arm),
                         [](const auto &form) { return name_of(form.param); });

// The running digest takes the hardware form when the processor has one.
TEST(Sha256Dispatch, UsesTheHardwareFormWhenThereIsOne) {
  Sha256Form expected = Sha256Form::portable;
  // A form found later in the list replaces an earlier one; with neither present, portable stays
  // expected.
  for (const Sha256Form form : {Sha256Form::arm, Sha256Form::x86}) {
    if (common::sha256_form_blocks(form) != nullptr) {
      expected = form;
    }
  }
  RecordProperty("sha256_form", name_of(expected));
  EXPECT_EQ(name_of(common::sha256_active_form()), name_of(expected));
  // Forcing and releasing must lead back to the same form. These are non-fatal checks, so the
  // release below is reached even when one fails, and later tests find the switch off.
  common::sha256_force_portable(true);
  EXPECT_EQ(name_of(common::sha256_active_form()), "portable");
  common::sha256_force_portable(false);
  EXPECT_EQ(name_of(common::sha256_active_form()), name_of(expected));
}

} // namespace
