// Helpers shared by the package readers (verification, listing, extraction,
// compatibility check). Not part of the module's interface.
#pragma once

#include <cerrno>
#include <string_view>

#include "common/text.h"
#include "package/package.h"
#include "platform/descriptor.h"
#include "platform/platform.h"

namespace package::detail {

// The entry's name, never read past its 16-byte field.
inline std::string_view entry_name(const PackageEntry &entry) {
  return common::text_field(entry.name, name_size);
}
// Exact comparison of the name with `name`, bounded by the field.
inline bool entry_name_is(const PackageEntry &entry, std::string_view name) {
  return entry_name(entry) == name;
}
// The stored digest text, never read past its 33-byte field.
inline std::string_view entry_md5(const PackageEntry &entry) {
  return common::text_field(entry.md5, md5_text_size);
}

// The checks and the header read of pkg_read_header, with its messages (no
// file name, open, fstat, a size below 2048 bytes taken as 32 bits, the
// 2048-byte read): the descriptor of the open package, positioned after its
// header, which the caller closes; or -1.
[[nodiscard]] int open_package(const char *path, PackageHeader *header);

// Reads the 2048-byte header from the current position (the start) of the
// open package in one read; the read's result (2048 when it is complete).
// A caller reports anything else through platform::report_transfer.
[[nodiscard]] ssize_t read_header(int fd, PackageHeader *header);

// Finishes the section's digest and compares its text with the stored one,
// all 33 bytes: 0, or -1 with "check_img_md5 <name> failed" on standard error.
[[nodiscard]] int check_section_digest(PackageDigestContext *ctx, const PackageEntry &entry);

// The entry block on standard output: the name line, lines 2 to 7 when
// `with_section`, and the version line.
void print_entry_block(const PackageEntry &entry, bool with_section);

} // namespace package::detail
