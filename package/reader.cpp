// Reading a package header, and the helpers the package readers share.
#include "package/reader.h"

#include <cstring>

#include "common/version_date.h"
#include "package/package.h"
#include "platform/console.h"
#include "platform/input_file.h"
#include "platform/platform.h"

namespace package {
namespace detail {

// Opens a package, reads its header and offers the checks and printing that the package readers
// share. open_package does the common start: it tests the path, the file's size and the header
// read, reports what failed, and hands back an open descriptor. check_section_digest finishes a
// digest that its caller has fed, and print_entry_block writes one entry of the listing.
// pkg_read_header serves callers that need the header alone.
ssize_t read_header(int fd, PackageHeader *header) {
  return platform::os().read(fd, header->bytes, header_size);
}

int open_package(const char *path, PackageHeader *header) {
  if (path == nullptr || path[0] == '\0') {
    platform::err("Please input datafile\n");
    return -1;
  }
  platform::Platform &os = platform::os();
  platform::Descriptor file(platform::open_input_file(path));
  if (file.get() < 0) {
    platform::report_errno("open output imager");
    return -1;
  }
  platform::FileStat stat;
  if (os.fstat(file.get(), &stat) != 0) {
    platform::report_errno("fstat output imager");
    return -1;
  }
  // The size is taken as a 32-bit value, as the format's offsets are.
  if (static_cast<uint32_t>(stat.size) < header_size) {
    platform::err("Bad size: \"%s\" is no valid image\n", path);
    return -1;
  }
  // A short read counts as failure too, so a header is used only when all 2048 bytes arrived.
  if (const ssize_t got = read_header(file.get(), header); got != static_cast<ssize_t>(header_size)) {
    platform::report_transfer("read output imager", got);
    return -1;
  }
  // The caller now owns the descriptor. Its file position is 2048, just past the header, because
  // the header was read with read and not pread.
  return file.release();
}

int check_section_digest(PackageDigestContext *ctx, const PackageEntry &entry) {
  uint8_t digest[16];
  pkg_digest_final(ctx, digest);
  char text[md5_text_size];
  pkg_digest_text(digest, text);
  // Compares all 33 bytes, so the stored text must be lowercase hex and end in its NUL; the same
  // digest in uppercase fails.
  if (std::memcmp(text, entry.md5, md5_text_size) != 0) {
    const std::string_view name = entry_name(entry);
    platform::err("check_img_md5 %.*s failed\n", static_cast<int>(name.size()), name.data());
    return -1;
  }
  return 0;
}

void print_entry_block(const PackageEntry &entry, bool with_section) {
  const std::string_view name = entry_name(entry);
  // The name is printed by length, as one that fills all 16 bytes has no NUL.
  platform::out("%.*s: \n", static_cast<int>(name.size()), name.data());
  if (with_section) {
    const std::string_view md5 = entry_md5(entry);
    platform::out("offset  = 0x%08X\n", entry.offset);
    platform::out("size    = 0x%08X\n", entry.size);
    platform::out("addr    = 0x%08X\n", entry.addr);
    platform::out("flag    = 0x%08X\n", entry.flag);
    platform::out("date    = %s\n", common::date_text(entry.date).text);
    platform::out("md5     = %.*s\n", static_cast<int>(md5.size()), md5.data());
  }
  platform::out("version = %s\n", common::version_text(entry.version).text);
}

} // namespace detail

int pkg_read_header(const char *path, PackageHeader *header) {
  platform::Descriptor file(detail::open_package(path, header));
  return file.get() < 0 ? -1 : 0;
}

} // namespace package
