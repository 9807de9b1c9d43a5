// Counts the whole-package CRC passes and the section partitions' device
// reads of one `update -u` of a package with
// six sections (bld, kernel, root file system, bst, device tree, ai) on the
// simulated device. A platform between the tool and the device watches every
// descriptor of the package file: a pass is a descriptor that was read from
// byte 0 to the end of the file (all its bytes) without a seek, which is
// what a whole-file checksum does and what verification and the page loop,
// which seek to each section, never do. Prints
//   crcpasses <passes seen on the seam>
//   devreads <reads of the section partitions (the read-back)>
// with the details before it; exits 1 when the update did not succeed.
#include <getopt.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "flash/package_crc.h"
#include "platform/sim/sim_platform.h"
#include "tests/support/forwarding_platform.h"
#include "tests/support/update_device.h"

namespace {

constexpr const char *package_path = "/dev/shm/updateFW.bin";

class CountingPlatform : public testing_support::ForwardingPlatform {
public:
  explicit CountingPlatform(sim::SimPlatform &sim, uint64_t file_size)
      : ForwardingPlatform(sim), file_size_(file_size) {}

  int open(const char *path, unsigned flags, unsigned mode) override {
    const int fd = inner_.open(path, flags, mode);
    if (fd >= 0 && std::strcmp(path, package_path) == 0) {
      watched_[fd] = Watch{};
      ++opens;
    }
    if (fd >= 0 && std::strncmp(path, "/dev/mtd", 8) == 0 && std::strcmp(path, "/dev/mtd2") != 0) {
      sections_.insert(fd);
    }
    return fd;
  }
  int close(int fd) override {
    watched_.erase(fd);
    sections_.erase(fd);
    return inner_.close(fd);
  }
  ssize_t read(int fd, void *buffer, size_t count) override {
    const ssize_t got = inner_.read(fd, buffer, count);
    const auto found = watched_.find(fd);
    if (found != watched_.end() && got >= 0) {
      Watch &w = found->second;
      bytes_read += static_cast<uint64_t>(got);
      w.bytes += static_cast<uint64_t>(got);
      if (!w.sought && !w.counted && w.bytes >= file_size_) {
        w.counted = true;
        ++passes;
      }
    }
    return got;
  }
  ssize_t pread(int fd, void *buffer, size_t count, int64_t offset) override {
    mark_sought(fd);
    if (sections_.count(fd) != 0) {
      ++device_reads;
    }
    return inner_.pread(fd, buffer, count, offset);
  }
  int64_t lseek(int fd, int64_t offset, platform::Whence whence) override {
    mark_sought(fd);
    return inner_.lseek(fd, offset, whence);
  }
  void console_write(platform::Stream stream, const char *data, size_t size) override {
    if (stream == platform::Stream::err) {
      errors.append(data, size);
    }
    inner_.console_write(stream, data, size);
  }

  uint64_t passes = 0;
  uint64_t opens = 0;
  uint64_t bytes_read = 0;
  uint64_t device_reads = 0; // reads of the section partitions (not the PTB's)
  std::string errors;

private:
  struct Watch {
    uint64_t bytes = 0;
    bool sought = false;
    bool counted = false;
  };
  void mark_sought(int fd) {
    const auto found = watched_.find(fd);
    if (found != watched_.end()) {
      found->second.sought = true;
    }
  }
  uint64_t file_size_;
  std::map<int, Watch> watched_;
  std::set<int> sections_;
};

// The six sections of a full update, large enough that the checksum reads
// several 65536-byte chunks.
std::vector<testing_support::PackageSection> six_sections() {
  using testing_support::pattern;
  std::vector<testing_support::PackageSection> sections = testing_support::full_sections();
  for (testing_support::PackageSection &s : sections) {
    if (s.index != 4) { // the device tree must fit the FDT area
      s.data = pattern(s.data.size() * 30, static_cast<uint8_t>(s.index + 1));
    }
  }
  return sections;
}

} // namespace

int main() {
  sim::SimPlatform sim;
  testing_support::install_device(sim);
  const std::string package = testing_support::make_package(six_sections());
  sim.set_file(package_path, package);
  CountingPlatform counting(sim, package.size());
  platform::ScopedPlatform guard(counting);

  const uint64_t writer_passes = flash::package_crc_passes();
  optind = 0;
  std::vector<std::string> words = {"update", "-u"};
  std::vector<char *> argv;
  for (std::string &w : words) {
    argv.push_back(w.data());
  }
  argv.push_back(nullptr);
  int status = -1;
  try {
    cli::run_requests(static_cast<int>(words.size()), argv.data());
  } catch (const sim::ProcessExit &e) {
    status = e.status & 0xFF;
  }

  std::printf("crcpasses: update -u of a %zu-byte package with 6 sections: status %d, %llu opens of the "
              "package, %llu bytes read (%.2f x the file), %llu checksum passes counted by the writer\n",
              package.size(), status, static_cast<unsigned long long>(counting.opens),
              static_cast<unsigned long long>(counting.bytes_read),
              static_cast<double>(counting.bytes_read) / static_cast<double>(package.size()),
              static_cast<unsigned long long>(flash::package_crc_passes() - writer_passes));
  for (const std::string &v : sim.violations()) {
    std::printf("crcpasses: simulator violation: %s\n", v.c_str());
  }
  std::printf("crcpasses %llu\n", static_cast<unsigned long long>(counting.passes));
  std::printf("devreads %llu\n", static_cast<unsigned long long>(counting.device_reads));
  if (status != 0 || !sim.violations().empty()) {
    std::fprintf(stderr, "update_passes: the update did not succeed (status %d):\n%s", status,
                 counting.errors.c_str());
    return 1;
  }
  return 0;
}
