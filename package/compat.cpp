// Whether a package fits this device: processor family, root file-system
// entry and the hardware variant's minimum firmware version.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/result.h"
#include "common/version_date.h"
#include "package/package.h"
#include "package/reader.h"
#include "platform/console.h"
#include "platform/input_file.h"
#include "platform/platform.h"
#include "ptb/layout.h"
#include "ptb/ptb.h"

namespace package {
namespace {

constexpr size_t message_size = 256;
// The interface entry of the RTL8189FS wireless driver: present on the
// variant with wireless, absent on the PoE variant.
constexpr const char *wireless_entry = "/proc/net/rtl8189fs/eth0";

// Formats the refusal of the package into the caller's buffer (at most 255
// characters and a NUL), hands it to the error printer and returns the code.
int refuse_package(char *message, int code, const char *format, ...) __attribute__((format(printf, 3, 4)));
int refuse_package(char *message, int code, const char *format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, message_size, format, args);
  va_end(args);
  platform::report_errno(message);
  return code;
}

// Entry 2 of the package: the root file-system entry. -1 (refused) or 0.
int read_fs_entry(const char *path, PackageEntry *fs, char *message) {
  platform::Descriptor file(platform::open_input_file(path));
  if (file.get() < 0) {
    return refuse_package(message, common::failed, "%s\n", "open output imager!");
  }
  PackageHeader header{};
  if (const ssize_t got = detail::read_header(file.get(), &header);
      got != static_cast<ssize_t>(header_size)) {
    file.close();
    std::snprintf(message, message_size, "%s\n", "read output imager");
    platform::report_transfer(message, got); // a short count as EIO
    return common::failed;
  }
  *fs = package_entry(header, entry_fs);
  return 0;
}

} // namespace

bool below_version_floor(HardwareVariant variant, uint32_t version) {
  const unsigned c = common::version_part(version, 2);
  const unsigned d = common::version_part(version, 3);
  return variant == HardwareVariant::poe ? c <= 7 && d < 80 : c <= 7 && d <= 80;
}

const char *version_floor_text(HardwareVariant variant) {
  return variant == HardwareVariant::poe ? "31.7.0.80" : "31.7.0.81";
}

int pkg_check_compat(const char *path, char message[256]) {
  PackageEntry fs;
  if (read_fs_entry(path, &fs, message) != 0) {
    return common::failed;
  }
  const unsigned a = common::version_part(fs.version, 0);
  const unsigned b = common::version_part(fs.version, 1);
  const unsigned c = common::version_part(fs.version, 2);
  const unsigned d = common::version_part(fs.version, 3);
  platform::out("version = %u.%u.%u.%u\n", a, b, c, d);

  ptb::PtbBuffer table;
  if (ptb::flprog_get_part_table(table) != 0) {
    return refuse_package(message, common::update_ptb_failed, "%s\n", "flprog_get_part_table faild!\n");
  }
  const unsigned fs1_cpu = processor_family(ptb::entry_get(table.data(), ptb::part_fs1, ptb::entry_ver_num));
  const unsigned fs2_cpu = processor_family(ptb::entry_get(table.data(), ptb::part_fs2, ptb::entry_ver_num));
  if (a != fs1_cpu && a != fs2_cpu) {
    return refuse_package(message, common::compat_cpu_mismatch, "%s\n",
                          "CPU not match firmware, update exit.");
  }
  if (!detail::entry_name_is(fs, entry_names[entry_fs])) {
    return refuse_package(message, common::compat_firmware_mismatch, "%s\n",
                          "Do not match firmware(no pq560), update exit.");
  }
  const HardwareVariant variant =
      platform::os().access(wireless_entry) != 0 ? HardwareVariant::poe : HardwareVariant::wireless;
  if (below_version_floor(variant, fs.version)) {
    return refuse_package(
        message, common::compat_firmware_mismatch, "%s FW_version = %u.%u.%u.%u less than %s\n",
        variant == HardwareVariant::poe ? "PQ560-poe" : "PQ560", a, b, c, d, version_floor_text(variant));
  }
  return common::ok;
}

} // namespace package
