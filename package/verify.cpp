// Verification of a package: every named, present section's digest.
#include "package/package.h"
#include "package/package_hashes.h"
#include "package/reader.h"
#include "platform/console.h"
#include "platform/platform.h"

namespace package {

using detail::entry_name;

namespace {

// Streams the section through a 1024-byte buffer into the digest, and into
// the hashes when given, and compares its text with the stored one, all 33
// bytes. 0 or -1 (reported).
int verify_section(int fd, const PackageEntry &entry, PackageHashes *hashes) {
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
    if (hashes != nullptr) {
      hashes->feed(uint64_t{entry.offset} + done, data, want);
    }
    done += want;
  }
  return detail::check_section_digest(&ctx, entry);
}

} // namespace

int check_img_md5(const char *path) { return check_img_md5(path, nullptr); }

int check_img_md5(const char *path, PackageHashes *hashes) {
  PackageHeader header;
  platform::Descriptor file(detail::open_package(path, &header));
  if (file.get() < 0) {
    return -1;
  }
  if (hashes != nullptr) {
    *hashes = PackageHashes(header);
    hashes->take_range_crc32s();
    hashes->feed(0, header.bytes, header_size);
  }
  for (int index = 0; index < entry_count; ++index) {
    const PackageEntry entry = package_entry(header, index);
    if (entry_name(entry).empty() || !entry_present(entry)) {
      continue;
    }
    detail::print_entry_block(entry, true);
    if (verify_section(file.get(), entry, hashes) != 0) {
      return -1;
    }
  }
  if (hashes != nullptr) {
    (void)pkg_hash_gaps(file.get(), hashes); // untaken, the update makes its own pass
  }
  return 0;
}

} // namespace package
