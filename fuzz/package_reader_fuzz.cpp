// The package readers over a whole fuzzed package file: the header read, the
// listing, the verification and the extraction.
//
// Besides the sanitizers, the tool may only report success for what the file
// really holds: a header read succeeds exactly for files of 2048 bytes or
// more; a verification that succeeds has read every named, present section
// inside the file with its stored digest; an extraction that succeeds has
// placed exactly the last "cmd" and "tool" sections; no half-written file is
// ever left in /dev/shm.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "package/package.h"
#include "tests/support/package_builder.h"

namespace {

constexpr const char *package_path = "/dev/shm/updateFW.bin";

std::string field_text(const uint8_t *field, size_t size) {
  return std::string(reinterpret_cast<const char *>(field),
                     strnlen(reinterpret_cast<const char *>(field), size));
}

// The section bytes when [offset, offset + size) lies inside the file.
bool section_of(const std::string &file, const package::PackageEntry &entry, std::string &bytes) {
  const uint64_t end = uint64_t{entry.offset} + entry.size;
  if (end > file.size()) {
    return false;
  }
  bytes = file.substr(entry.offset, entry.size);
  return true;
}

void check_verification(const std::string &file, const package::PackageHeader &header) {
  for (int i = 0; i < package::entry_count; ++i) {
    const package::PackageEntry entry = package::package_entry(header, i);
    if (entry.name[0] == '\0' || !package::entry_present(entry)) {
      continue;
    }
    std::string bytes;
    fuzz::require(section_of(file, entry, bytes), "a verified section lies inside the file");
    const std::string stored(reinterpret_cast<const char *>(entry.md5), package::md5_text_size);
    fuzz::require(stored == testing_support::package_digest(bytes) + std::string(1, '\0'),
                  "a verified section carries its own digest text and its NUL");
  }
}

void check_extraction(const fuzz::Device &device, const std::string &file,
                      const package::PackageHeader &header) {
  const char *const targets[2] = {"/dev/shm/update", "/dev/shm/tools"};
  const char *const names[2] = {"cmd", "tool"};
  for (int t = 0; t < 2; ++t) {
    bool wanted = false;
    std::string expected;
    for (int i = 0; i < package::entry_count; ++i) {
      const package::PackageEntry entry = package::package_entry(header, i);
      if (package::entry_present(entry) && field_text(entry.name, package::name_size) == names[t]) {
        fuzz::require(section_of(file, entry, expected), "an extracted section lies inside the file");
        wanted = true;
      }
    }
    fuzz::require(device.sim.file_exists(targets[t]) == wanted, "a target exists exactly when named");
    if (wanted) {
      const sim::SimFile &target = device.sim.file(targets[t]);
      fuzz::require(target.content == expected, "the target holds the last section of its name");
      fuzz::require(!target.link_to.has_value(), "the target is a plain file");
      fuzz::require(t != 0 || target.mode == 0755, "the program is 0755");
    }
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string file = fuzz::as_text(data, size);
  fuzz::Device device;
  device.sim.set_file(package_path, file);

  package::PackageHeader header{};
  const int read = package::pkg_read_header(package_path, &header);
  fuzz::require((read == 0) == (file.size() >= package::header_size),
                "the header reads exactly from 2048 bytes");
  if (read == 0) {
    fuzz::require(std::memcmp(header.bytes, file.data(), package::header_size) == 0,
                  "the header is the file's first 2048 bytes");
  }
  fuzz::require((package::pkg_list(package_path) == 0) == (read == 0),
                "the listing succeeds with the header");
  if (package::check_img_md5(package_path) == 0) {
    fuzz::require(read == 0, "verification needs a header");
    check_verification(file, header);
  }
  if (package::pkg_extract(package_path) == 0) {
    fuzz::require(read == 0, "extraction needs a header");
    check_extraction(device, file, header);
  }
  for (const std::string &path : device.sim.file_paths()) {
    fuzz::require(path == package_path || path == "/dev/shm/update" || path == "/dev/shm/tools" ||
                      path.rfind("/proc/", 0) == 0,
                  "no new file but the two targets is left behind");
  }
  fuzz::require(device.sim.file(package_path).content == file, "the package is never written");
  fuzz::require_no_violations(device.sim);
  return 0;
}
