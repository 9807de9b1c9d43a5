// Upgrade packages for tests, built in memory with mkupfw's own layout code,
// so that a test states only what differs from a valid package.
//
//   std::string bytes = testing_support::PackageBuilder()
//                           .section(2, "root fs", 0x1F070051)
//                           .section(5, "#!/bin/sh\n")
//                           .corrupt_digest(5)
//                           .build();
//   sim.set_file("/dev/shm/updateFW.bin", bytes);
//
// Sections are laid out in the order added, the first at byte 2048; each
// entry gets the entry table's name for its index (or `name`), the version
// and the digest text of its bytes; date, addr and flag stay 0 unless set.
// The edits below are applied to the finished package in the order given,
// so they can make it invalid in every way a reader must cope with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tools/mkupfw/layout.h"

namespace testing_support {

class PackageBuilder {
public:
  // A section at entry `index` (0..18); indexes 7..18 need a name.
  PackageBuilder &section(int index, std::string data, uint32_t version = 0, std::string name = "");

  // Edits of entry `index`'s fields in the finished header.
  PackageBuilder &offset(int index, uint32_t value);
  PackageBuilder &size(int index, uint32_t value);
  PackageBuilder &version(int index, uint32_t value);
  PackageBuilder &addr(int index, uint32_t value);
  PackageBuilder &flag(int index, uint32_t value);
  PackageBuilder &date(int index, uint32_t value);
  // The 16 name bytes: `name` cut or NUL-padded to 16 (a 16-character name
  // has no terminator).
  PackageBuilder &name(int index, const std::string &name);
  // The 33 md5 bytes: `text` cut or NUL-padded to 33.
  PackageBuilder &md5(int index, const std::string &text);
  // Changes the stored digest's first digit, so verification of the entry fails.
  PackageBuilder &corrupt_digest(int index);
  // Raw bytes at a file offset (the file grows when needed).
  PackageBuilder &bytes(size_t offset, const std::string &values);
  // Cuts the file to `length` bytes (or pads it with zero bytes).
  PackageBuilder &resize(size_t length);
  // Seals the file as it is at this point, as mkupfw does (see seal_package).
  PackageBuilder &seal();

  // The package file's bytes. A layout error (see mkupfw::build_package)
  // fails the test.
  std::string build() const;

private:
  std::vector<mkupfw::Section> sections_;
  std::vector<std::function<void(std::string &)>> edits_;
};

// The package sealed by the tests' own writer of the documented layout:
// "UPFWSEAL" at byte 1444, format 1 (32 bits), the file's length (64 bits),
// OpenSSL's SHA-256 of the file with those 32 digest bytes zero at byte
// 1464, zero to byte 2047. The file must hold the whole header.
std::string seal_package(std::string package);

// The package digest text of the bytes (32 digits), as mkupfw computes it.
std::string package_digest(const std::string &bytes);

} // namespace testing_support
