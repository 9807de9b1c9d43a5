#include "tools/mkupfw/verify.h"

#include <cstring>

#include "common/text.h"
#include "package/package.h"
#include "platform/console.h"
#include "platform/descriptor.h"
#include "platform/input_file.h"
#include "ptb/ptb.h"
#include "tools/mkupfw/files.h"

namespace mkupfw {
namespace {

// The header of the open package; false after a message when the file is
// shorter than a header.
bool read_header(const std::string &path, const InputFile &file, package::PackageHeader *header) {
  if (file.size() < package::header_size) {
    platform::err("mkupfw: %s: %llu bytes, shorter than the 2048-byte header\n", path.c_str(),
                  static_cast<unsigned long long>(file.size()));
    return false;
  }
  size_t done = 0;
  return file.each_piece_at(0, package::header_size, [&](const char *bytes, size_t n) {
    std::memcpy(header->bytes + done, bytes, n);
    done += n;
    return true;
  }) == InputFile::Range::whole;
}

// Verifies one section's digest, printing its line; false when it fails.
bool verify_section(const InputFile &file, const package::PackageEntry &entry) {
  const std::string_view name = common::text_field(entry.name, package::name_size);
  platform::out("%.*s: %u bytes at 0x%08X: ", static_cast<int>(name.size()), name.data(), entry.size,
                entry.offset);
  if (uint64_t{entry.offset} + entry.size > file.size()) {
    platform::out("runs past the end of the file (%llu bytes)\n",
                  static_cast<unsigned long long>(file.size()));
    return false;
  }
  package::PackageDigestContext ctx;
  package::pkg_digest_init(&ctx);
  if (file.each_piece_at(entry.offset, entry.size, [&](const char *bytes, size_t n) {
        package::pkg_digest_update(&ctx, reinterpret_cast<const uint8_t *>(bytes), static_cast<uint32_t>(n));
        return true;
      }) != InputFile::Range::whole) {
    platform::out("cannot be read\n");
    return false;
  }
  uint8_t digest[16];
  package::pkg_digest_final(&ctx, digest);
  char text[package::md5_text_size];
  package::pkg_digest_text(digest, text);
  // Byte by byte with the NUL, as the device compares.
  if (std::memcmp(text, entry.md5, package::md5_text_size) != 0) {
    platform::out("digest differs (computed %s)\n", text);
    return false;
  }
  platform::out("ok\n");
  return true;
}

// A section that failed its check counts only when the device reads it for
// this use: true, after a warning, when it does not.
bool unread_by_device(int index, const package::PackageEntry &entry, const Rules &rules) {
  if (device_reads_section(entry, rules)) {
    return false;
  }
  platform::err("mkupfw: warning: entry %d: update -a does not read this section\n", index);
  return true;
}

// The device tree's bytes (entry 4, named or not) when it is present, no
// larger than the FDT area and inside the file; else "" (the rules then
// judge its size alone, or find no tree).
std::string read_device_tree(const InputFile &file, const package::PackageEntry &entry) {
  std::string tree;
  if (!package::entry_present(entry) || entry.size > ptb::fdt_area_size ||
      uint64_t{entry.offset} + entry.size > file.size()) {
    return tree;
  }
  if (file.each_piece_at(entry.offset, entry.size, [&](const char *bytes, size_t n) {
        tree.append(bytes, n);
        return true;
      }) != InputFile::Range::whole) {
    tree.clear();
  }
  return tree;
}

// Prints the seal's line; false when the seal refuses the package (it
// differs, is damaged or has an unknown format).
bool verify_seal(const std::string &path) {
  const platform::Descriptor file(platform::open_input_file(path.c_str()));
  const package::SealVerdict verdict = file.is_open()
                                           ? package::pkg_seal_check_file(file.get())
                                           : package::SealVerdict{package::SealState::unreadable, 0};
  switch (verdict.state) {
  case package::SealState::ok:
    platform::out("seal: ok\n");
    return true;
  case package::SealState::unsealed:
    platform::out("seal: not sealed\n");
    return true;
  case package::SealState::differs:
    platform::out("seal: differs\n");
    return false;
  case package::SealState::damaged:
    platform::out("seal: damaged\n");
    return false;
  case package::SealState::unknown_format:
    platform::out("seal: format %u unknown\n", verdict.format);
    return false;
  case package::SealState::unreadable:
    platform::out("seal: cannot be read\n");
    return false;
  }
  return false;
}

} // namespace

int verify_package(const std::string &path, const Rules &rules) {
  InputFile file(path);
  package::PackageHeader header;
  if (!file.open() || !read_header(path, file, &header)) {
    platform::out("%s: refused\n", path.c_str());
    return 1;
  }
  bool sound = verify_seal(path);
  for (int index = 0; index < package::entry_count; ++index) {
    const package::PackageEntry entry = package::package_entry(header, index);
    // The device verifies only named, present entries.
    if (package::entry_present(entry) && entry.name[0] != '\0' && !verify_section(file, entry)) {
      sound = unread_by_device(index, entry, rules) && sound;
    }
  }
  const std::string tree = read_device_tree(file, package::package_entry(header, package::entry_tool));
  sound = report_findings(check_rules(header, tree, rules), false) && sound;
  platform::out("%s: %s\n", path.c_str(), sound ? "sound" : "refused");
  if (sound) {
    note_unchecked_device(rules);
  }
  return sound ? 0 : 1;
}

} // namespace mkupfw
