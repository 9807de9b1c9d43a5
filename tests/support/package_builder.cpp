/*
 * Builds a package in two stages: section() collects the content, and the other setters queue
 * edits as closures. build() has mkupfw lay the sections out, then runs the edits on the finished
 * bytes in the order they were queued. An edit queued after seal() therefore changes bytes the
 * seal was computed over, while the place of section() among the edits makes no difference.
 */
#include "tests/support/package_builder.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "common/bytes.h"
#include "tests/support/bytes.h"

namespace testing_support {
namespace {

// Byte offset of a field of entry `index`, as the format fixes it.
size_t field(int index, size_t offset_in_entry) { return 76 * static_cast<size_t>(index) + offset_in_entry; }

// Grows the file when needed and never shortens it: 4 bytes put at 10 into an 8-byte file give 14
// bytes, with bytes 8 and 9 zero.
void put(std::string &file, size_t at, const std::string &values) {
  if (file.size() < at + values.size()) {
    file.resize(at + values.size(), '\0');
  }
  file.replace(at, values.size(), values);
}

void put_le32(std::string &file, size_t at, uint32_t value) {
  uint8_t word[4];
  common::put_le32(word, value);
  put(file, at, std::string(reinterpret_cast<const char *>(word), 4));
}

} // namespace

PackageBuilder &PackageBuilder::section(int index, std::string data, uint32_t version, std::string name) {
  mkupfw::SectionInfo info;
  info.version = version;
  info.name = std::move(name);
  sections_.push_back({index, std::move(data), std::move(info)});
  return *this;
}

// Entry 2 starts at byte 76 * 2 = 152. Only the header's number changes; the section's data stays
// where it was laid out.
PackageBuilder &PackageBuilder::offset(int index, uint32_t value) {
  edits_.push_back([=](std::string &f) { put_le32(f, field(index, 0), value); });
  return *this;
}

PackageBuilder &PackageBuilder::size(int index, uint32_t value) {
  edits_.push_back([=](std::string &f) { put_le32(f, field(index, 4), value); });
  return *this;
}

PackageBuilder &PackageBuilder::version(int index, uint32_t value) {
  edits_.push_back([=](std::string &f) { put_le32(f, field(index, 8), value); });
  return *this;
}

PackageBuilder &PackageBuilder::addr(int index, uint32_t value) {
  edits_.push_back([=](std::string &f) { put_le32(f, field(index, 12), value); });
  return *this;
}

PackageBuilder &PackageBuilder::flag(int index, uint32_t value) {
  edits_.push_back([=](std::string &f) { put_le32(f, field(index, 16), value); });
  return *this;
}

PackageBuilder &PackageBuilder::date(int index, uint32_t value) {
  edits_.push_back([=](std::string &f) { put_le32(f, field(index, 20), value); });
  return *this;
}

PackageBuilder &PackageBuilder::name(int index, const std::string &name) {
  edits_.push_back([=](std::string &f) { put(f, field(index, 24), as_text(text_field(name, 16))); });
  return *this;
}

PackageBuilder &PackageBuilder::md5(int index, const std::string &text) {
  edits_.push_back([=](std::string &f) { put(f, field(index, 40), as_text(text_field(text, 33))); });
  return *this;
}

PackageBuilder &PackageBuilder::corrupt_digest(int index) {
  edits_.push_back([=](std::string &f) {
    // Indexing does not grow the file as put() does, so the digest must still be there: queue this
    // before a resize() that cuts the header.
    char &digit = f[field(index, 40)];
    digit = digit == '0' ? '1' : '0';
  });
  return *this;
}

PackageBuilder &PackageBuilder::bytes(size_t offset, const std::string &values) {
  edits_.push_back([=](std::string &f) { put(f, offset, values); });
  return *this;
}

PackageBuilder &PackageBuilder::seal() {
  edits_.push_back([](std::string &f) { f = seal_package(f); });
  return *this;
}

std::string seal_package(std::string package) {
  EXPECT_GE(package.size(), 2048u);
  package.resize(std::max<size_t>(package.size(), 2048), '\0');
  // 604 is 2048 - 1444, the rest of the header. The digest's 32 bytes stay zero until the hash is
  // taken.
  std::string seal(604, '\0');
  seal.replace(0, 8, "UPFWSEAL");
  seal[8] = 1;
  // Low byte first: a length of 5000 (0x1388) is stored as 88 13 and six zero bytes.
  for (int i = 0; i < 8; ++i) {
    seal[12 + static_cast<size_t>(i)] = static_cast<char>(static_cast<uint64_t>(package.size()) >> (8 * i));
  }
  package.replace(1444, seal.size(), seal);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EXPECT_EQ(EVP_Digest(package.data(), package.size(), digest, &length, EVP_sha256(), nullptr), 1);
  EXPECT_EQ(length, 32u);
  package.replace(1464, 32, reinterpret_cast<const char *>(digest), 32);
  return package;
}

PackageBuilder &PackageBuilder::resize(size_t length) {
  edits_.push_back([=](std::string &f) { f.resize(length, '\0'); });
  return *this;
}

// The edits work on a fresh string, so a builder can build more than once. After a layout error
// the caller goes on with an empty string.
std::string PackageBuilder::build() const {
  std::string file;
  std::string error;
  if (!mkupfw::build_package(sections_, &file, &error)) {
    ADD_FAILURE() << "package layout: " << error;
    return {};
  }
  for (const auto &edit : edits_) {
    edit(file);
  }
  return file;
}

std::string package_digest(const std::string &bytes) { return mkupfw::digest_text(bytes); }

} // namespace testing_support
