// Helpers shared by the package readers (verification, listing, extraction,
// compatibility check). Not part of the module's interface.
#pragma once

#include <cerrno>
#include <string_view>

#include "common/text.h"
#include "package/package.h"
#include "platform/platform.h"

namespace package::detail {

// An open descriptor, closed when the guard goes; the close never changes
// errno, so a report after it still shows the failure's own error.
class FileGuard {
public:
  explicit FileGuard(int fd) : fd_(fd) {}
  ~FileGuard() { close(); }
  FileGuard(const FileGuard &) = delete;
  FileGuard &operator=(const FileGuard &) = delete;
  int fd() const { return fd_; }
  // Hands the descriptor over to the caller.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void close() {
    if (fd_ >= 0) {
      const int saved = errno;
      (void)platform::os().close(fd_); // read-only or abandoned: nothing to lose
      errno = saved;
      fd_ = -1;
    }
  }

private:
  int fd_;
};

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

// Steps 1 to 5 of pkg_read_header, with its messages: the open package with
// its header read (the caller closes it), or -1.
[[nodiscard]] int open_package(const char *path, PackageHeader *header);

// The entry block on standard output: the name line, lines 2 to 7 when
// `with_section`, and the version line.
void print_entry_block(const PackageEntry &entry, bool with_section);

} // namespace package::detail
