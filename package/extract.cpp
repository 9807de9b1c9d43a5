// Unpacking the package's update program and device tree into /dev/shm.
//
// /dev/shm is writable by every user and the tool runs as root, so a target
// is never opened where it stands: the section goes into a new file created
// exclusively beside it (no link followed, nothing planted reused), which is
// renamed over the target once the copy is complete. A link or file planted
// at the target is replaced, never written through; a failed copy removes
// the new file and leaves the old target as it was. The section's digest is
// computed while it is copied: a section whose digest text differs from the
// stored one is a failed copy, so a corrupted program is never put in place.
#include <cerrno>
#include <string>
#include <string_view>

#include "common/crc64.h"
#include "package/package.h"
#include "package/package_hashes.h"
#include "package/reader.h"
#include "platform/console.h"
#include "platform/new_file.h"
#include "platform/platform.h"

namespace package {
namespace {

constexpr const char *update_target = "/dev/shm/update";
constexpr const char *tools_target = "/dev/shm/tools";

// Offsets and sizes of 2^31 or more would wrap the signed file positions of
// the copy: such a section is refused.
bool section_in_range(uint32_t offset, uint32_t size) { return offset < 0x80000000u && size < 0x80000000u; }

// "<target>.new<16 hex digits>", created exclusively. The update program's
// file is created 0600, so that it is writable by no one else while it is
// copied (its 0755 comes from fchmod once it is complete); the device tree's
// is 0666 less the umask.
int create_section_file(const char *target, bool executable, std::string *name) {
  return platform::create_new_file(target, ".new", executable ? 0600 : 0666, name);
}

// Copies the section into the open new file and checks, when given, the
// hash a verification of the package took, and its digest. 0 or -1
// (reported). A section that ends before its size (the package is
// truncated) is a failed copy, reported in the error printer's form like
// every other: the end of the file has no error number of its own.
int copy_bytes(int input, int output, const PackageEntry &entry, const common::SectionHash *verified) {
  platform::Platform &os = platform::os();
  const uint32_t size = entry.size;
  if (os.lseek(input, entry.offset, platform::Whence::set) < 0) {
    platform::report_errno("lseek input imager");
    return -1;
  }
  PackageDigestContext digest;
  pkg_digest_init(&digest);
  common::SectionHash hash;
  uint8_t buffer[1024];
  for (uint32_t copied = 0; copied < size;) {
    const uint32_t want = size - copied < sizeof buffer ? size - copied : uint32_t{sizeof buffer};
    const ssize_t got = os.read(input, buffer, want);
    if (got < 0) {
      platform::report_errno("read input imager");
      return -1;
    }
    if (got == 0) {
      platform::err("read input imager: the package ends after %u of the section's %u bytes\n", copied, size);
      return -1;
    }
    if (os.write(output, buffer, static_cast<size_t>(got)) != got) {
      platform::report_errno("write output imager");
      return -1;
    }
    pkg_digest_update(&digest, buffer, static_cast<uint32_t>(got));
    hash.add(buffer, static_cast<size_t>(got));
    copied += static_cast<uint32_t>(got);
  }
  // The hash first: bytes that differ from those verified are named so,
  // whatever their digest.
  if (verified != nullptr && hash != *verified) {
    const std::string_view name = detail::entry_name(entry);
    platform::err("Section %.*s differs from the verified package\n", static_cast<int>(name.size()),
                  name.data());
    return -1;
  }
  return detail::check_section_digest(&digest, entry);
}

} // namespace

int pkg_copy_section(int input, const char *target, const PackageEntry &entry, bool executable,
                     const common::SectionHash *verified) {
  if (target == nullptr || target[0] == '\0') {
    platform::err("Please check outfile\n");
    return -1;
  }
  if (!section_in_range(entry.offset, entry.size)) {
    platform::err("Section out of range: offset 0x%08X, size 0x%08X (both must be below 0x80000000)\n",
                  entry.offset, entry.size);
    return -1;
  }
  platform::Platform &os = platform::os();
  std::string name;
  platform::Descriptor output(create_section_file(target, executable, &name));
  if (output.get() < 0) {
    platform::report_errno("open output imager");
    return -1;
  }
  int result = copy_bytes(input, output.get(), entry, verified);
  if (result == 0 && executable && os.fchmod(output.get(), 0755) != 0) {
    platform::report_errno("chmod output imager");
    result = -1;
  }
  if (result == 0 && os.close(output.release()) != 0) {
    platform::report_errno("write output imager");
    result = -1;
  }
  if (result == 0 && os.rename(name.c_str(), target) != 0) {
    platform::report_errno("rename output imager");
    result = -1;
  }
  if (result != 0) {
    output.close();
    const int saved = errno;
    (void)os.unlink(name.c_str()); // the new file only; the old target stays
    errno = saved;
  }
  return result;
}

int pkg_extract(const char *path) { return pkg_extract(path, nullptr); }

int pkg_extract(const char *path, const PackageHashes *verified) {
  PackageHeader header;
  platform::Descriptor package(detail::open_package(path, &header));
  if (package.get() < 0) {
    return -1;
  }
  // With hashes, the sections are the ones of the header they were taken with.
  const PackageHeader &sections = verified != nullptr ? verified->header() : header;
  for (int index = 0; index < entry_count; ++index) {
    const PackageEntry entry = package_entry(sections, index);
    if (!entry_present(entry)) {
      continue;
    }
    const bool is_program = detail::entry_name_is(entry, entry_names[entry_cmd]);
    if (!is_program && !detail::entry_name_is(entry, entry_names[entry_tool])) {
      continue;
    }
    const char *target = is_program ? update_target : tools_target;
    platform::out("Create file: %s \n", target);
    const common::SectionHash *hash =
        verified != nullptr && verified->complete(index) ? &verified->hash(index) : nullptr;
    if (pkg_copy_section(package.get(), target, entry, is_program, hash) != 0) {
      platform::err("write %s faild\n", target);
      return -1;
    }
  }
  return 0;
}

} // namespace package
