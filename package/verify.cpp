// Reading a package: the header read, the verification of every section's
// digest and the listing.
#include <cstring>

#include "common/words.h"
#include "package/package.h"
#include "package/reader.h"
#include "platform/console.h"
#include "platform/platform.h"

namespace package {
namespace detail {

int read_header(int fd, PackageHeader *header) {
  return platform::os().read(fd, header->bytes, header_size) == static_cast<ssize_t>(header_size) ? 0 : -1;
}

int open_package(const char *path, PackageHeader *header) {
  if (path == nullptr || path[0] == '\0') {
    platform::err("Please input datafile\n");
    return -1;
  }
  platform::Platform &os = platform::os();
  platform::Descriptor file(os.open(path, platform::open_read));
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
  if (read_header(file.get(), header) != 0) {
    platform::report_errno("read output imager");
    return -1;
  }
  return file.release();
}

void print_entry_block(const PackageEntry &entry, bool with_section) {
  const std::string_view name = entry_name(entry);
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

using detail::entry_name;

int pkg_read_header(const char *path, PackageHeader *header) {
  platform::Descriptor file(detail::open_package(path, header));
  return file.get() < 0 ? -1 : 0;
}

namespace {

// Streams the section through a 1024-byte buffer into the digest and
// compares its text with the stored one, all 33 bytes. 0 or -1 (reported).
int verify_section(int fd, const PackageEntry &entry) {
  platform::Platform &os = platform::os();
  if (os.lseek(fd, entry.offset, platform::Whence::set) < 0) {
    platform::report_errno("lseek output imager");
    return -1;
  }
  uint8_t data[1024];
  PackageDigestContext ctx;
  pkg_digest_init(&ctx);
  for (uint32_t done = 0; done < entry.size;) {
    const uint32_t want = entry.size - done < sizeof data ? entry.size - done : uint32_t{sizeof data};
    // A short read sets no error number: the report shows whatever it held.
    if (os.read(fd, data, want) != static_cast<ssize_t>(want)) {
      platform::report_errno("read output imager");
      return -1;
    }
    pkg_digest_update(&ctx, data, want);
    done += want;
  }
  uint8_t digest[16];
  pkg_digest_final(&ctx, digest);
  char text[md5_text_size];
  pkg_digest_text(digest, text);
  if (std::memcmp(text, entry.md5, md5_text_size) != 0) {
    const std::string_view name = entry_name(entry);
    platform::err("check_img_md5 %.*s failed\n", static_cast<int>(name.size()), name.data());
    return -1;
  }
  return 0;
}

} // namespace

int check_img_md5(const char *path) {
  PackageHeader header;
  platform::Descriptor file(detail::open_package(path, &header));
  if (file.get() < 0) {
    return -1;
  }
  for (int index = 0; index < entry_count; ++index) {
    const PackageEntry entry = package_entry(header, index);
    if (entry_name(entry).empty() || !entry_present(entry)) {
      continue;
    }
    detail::print_entry_block(entry, true);
    if (verify_section(file.get(), entry) != 0) {
      return -1;
    }
  }
  return 0;
}

int pkg_list(const char *path) {
  if (path == nullptr || path[0] == '\0') {
    platform::err("Please input datafile\n");
    return -1;
  }
  PackageHeader header;
  if (pkg_read_header(path, &header) != 0) {
    return -1;
  }
  platform::out("Image info: \n");
  for (int index = 0; index < entry_count; ++index) {
    const PackageEntry entry = package_entry(header, index);
    if (!entry_name(entry).empty()) {
      detail::print_entry_block(entry, entry_present(entry));
    }
  }
  return 0;
}

} // namespace package
