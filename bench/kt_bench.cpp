// The benchmark's helper inside the real-kernel VM (see bench/kernel.sh):
//
//   kt-bench package OUT INDEX:NAME:SIZE:VERSION...
//       writes a package whose sections hold a fixed pseudo-random stream per
//       entry index, streamed in 1 MiB pieces (a 256 MiB package is never
//       held in memory); VERSION is a.b.c.d.
//   kt-bench write PACKAGE INDEX DEVICE NAME REPORT
//       writes section INDEX of the package into DEVICE with the section
//       writer (nand_flash_write_file) on the real platform, and times on the
//       seam the erase command, the page loop (from the end of the erase to
//       the last page written) and the read-back (from there to the last
//       page read back). REPORT gets "erase_s", "loop_s", "readback_s",
//       "call_s", "pages" and "result" lines.
//   kt-bench update REPORT ARGS...
//       runs `update ARGS...` in this process on the real platform and, at
//       its exit, writes REPORT: "status", "total_s", the seconds of each
//       phase (verification_s, erases_s, programs_s, readback_s, ptb_s,
//       syncs_s, quiesce_s, crc_s, other_s), and the counts crc_bytes,
//       pages_programmed, pages_read and ptb_reads; exits as the tool does.
//       REPORT.trace gets the run as a timeline: one "START END WHAT" line
//       per stretch of like calls (seconds from the start), WHAT being
//       verification, crc, quiesce, drop (the cache drop), sync, erase DEV,
//       program DEV, readback DEV, ptb-read, ptb-erase, ptb-program, ptb
//       (the PTB's other calls) or other.
// Commands are timed and measured by kt-rusage (bench/kt_rusage.cpp).
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "common/bytes.h"
#include "common/records.h"
#include "flash/flash.h"
#include "package/package.h"
#include "platform/platform.h"
#include "tests/support/forwarding_platform.h"
#include "tools/mkupfw/layout.h"

namespace {

double now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// --- package ---------------------------------------------------------------------

constexpr size_t piece = 1u << 20;

// The section bytes of entry `index`: an xorshift stream seeded by the index.
class Stream {
public:
  explicit Stream(int index)
      : x_(0x9E3779B97F4A7C15u ^ (static_cast<uint64_t>(index + 1) * 0xD1B54A32D192ED03u)) {}
  void fill(std::vector<uint8_t> &bytes) {
    for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      x_ ^= x_ << 13;
      x_ ^= x_ >> 7;
      x_ ^= x_ << 17;
      std::memcpy(bytes.data() + i, &x_, 8);
    }
  }

private:
  uint64_t x_;
};

struct SectionSpec {
  int index = 0;
  std::string name;
  uint64_t size = 0;
  uint32_t version = 0;
};

bool parse_section(const std::string &text, SectionSpec *spec) {
  const size_t a = text.find(':');
  const size_t b = text.find(':', a + 1);
  const size_t c = text.find(':', b + 1);
  if (a == std::string::npos || b == std::string::npos || c == std::string::npos) {
    return false;
  }
  spec->index = std::atoi(text.substr(0, a).c_str());
  spec->name = text.substr(a + 1, b - a - 1);
  spec->size = std::strtoull(text.substr(b + 1, c - b - 1).c_str(), nullptr, 0);
  return mkupfw::parse_version(text.substr(c + 1), &spec->version) && spec->size > 0;
}

// Runs `each` over the section's bytes, piece by piece.
template <typename Each> void for_each_piece(const SectionSpec &spec, Each each) {
  Stream stream(spec.index);
  std::vector<uint8_t> bytes(piece);
  for (uint64_t done = 0; done < spec.size; done += piece) {
    stream.fill(bytes);
    each(bytes.data(), static_cast<size_t>(std::min<uint64_t>(piece, spec.size - done)));
  }
}

int make_package(const std::string &out, const std::vector<std::string> &args) {
  std::vector<mkupfw::SectionLayout> layouts;
  std::vector<SectionSpec> specs;
  for (const std::string &arg : args) {
    SectionSpec spec;
    if (!parse_section(arg, &spec)) {
      std::fprintf(stderr, "kt-bench: bad section %s (INDEX:NAME:SIZE:VERSION)\n", arg.c_str());
      return 2;
    }
    package::PackageDigestContext ctx;
    package::pkg_digest_init(&ctx);
    for_each_piece(spec, [&](const uint8_t *bytes, size_t size) {
      for (size_t done = 0; done < size; done += 1024) { // as verification feeds it
        package::pkg_digest_update(&ctx, bytes + done,
                                   static_cast<uint32_t>(std::min<size_t>(1024, size - done)));
      }
    });
    uint8_t digest[16];
    package::pkg_digest_final(&ctx, digest);
    char text[package::md5_text_size];
    package::pkg_digest_text(digest, text);
    mkupfw::SectionInfo info;
    info.version = spec.version;
    info.name = spec.name;
    layouts.push_back({spec.index, spec.size, info, text});
    specs.push_back(spec);
  }
  package::PackageHeader header;
  std::string error;
  if (!mkupfw::lay_out(layouts, &header, &error)) {
    std::fprintf(stderr, "kt-bench: %s\n", error.c_str());
    return 1;
  }
  std::FILE *file = std::fopen(out.c_str(), "wb");
  if (file == nullptr) {
    std::perror(out.c_str());
    return 1;
  }
  bool ok = std::fwrite(header.bytes, 1, sizeof header.bytes, file) == sizeof header.bytes;
  for (const SectionSpec &spec : specs) {
    for_each_piece(spec, [&](const uint8_t *bytes, size_t size) {
      ok = ok && std::fwrite(bytes, 1, size, file) == size;
    });
  }
  if (std::fclose(file) != 0 || !ok) {
    std::perror(out.c_str());
    return 1;
  }
  return 0;
}

// --- write -----------------------------------------------------------------------

// The real platform, with the times of the writer's steps taken on the seam.
class TimingPlatform : public testing_support::ForwardingPlatform {
public:
  explicit TimingPlatform(const std::string &device)
      : ForwardingPlatform(platform::default_platform()), device_(device) {}

  int open(const char *path, unsigned flags, unsigned mode) override {
    const int fd = inner_.open(path, flags, mode);
    if (fd >= 0 && device_ == path) {
      devices_.push_back(fd);
    }
    return fd;
  }
  int close(int fd) override {
    std::erase(devices_, fd); // the number may come back for another file
    return inner_.close(fd);
  }
  int run_command(const char *command) override {
    const double start = now();
    const int status = inner_.run_command(command);
    if (std::strncmp(command, "/usr/sbin/flash_eraseall ", 25) == 0) {
      erase_start = start;
      erase_end = now();
    }
    return status;
  }
  ssize_t pwrite(int fd, const void *buffer, size_t count, int64_t offset) override {
    const ssize_t put = inner_.pwrite(fd, buffer, count, offset);
    if (is_device(fd)) {
      last_write = now();
      ++pages;
    }
    return put;
  }
  ssize_t pread(int fd, void *buffer, size_t count, int64_t offset) override {
    const ssize_t got = inner_.pread(fd, buffer, count, offset);
    if (is_device(fd)) {
      last_read = now();
    }
    return got;
  }

  double erase_start = 0;
  double erase_end = 0;
  double last_write = 0;
  double last_read = 0;
  uint64_t pages = 0;

private:
  bool is_device(int fd) const { return std::find(devices_.begin(), devices_.end(), fd) != devices_.end(); }
  std::string device_;
  std::vector<int> devices_;
};

int write_section(const std::string &package_path, int index, const std::string &device,
                  const std::string &name, const std::string &report) {
  package::PackageHeader header;
  std::ifstream in(package_path, std::ios::binary);
  if (!in.read(reinterpret_cast<char *>(header.bytes), sizeof header.bytes)) {
    std::fprintf(stderr, "kt-bench: cannot read the header of %s\n", package_path.c_str());
    return 1;
  }
  const package::PackageEntry entry = package::package_entry(header, index);
  common::WriteRequest request{};
  std::snprintf(request.path, sizeof request.path, "%s", device.c_str());
  std::snprintf(request.name, sizeof request.name, "%s", name.c_str());
  request.offset = entry.offset;
  request.size = entry.size;
  request.version = entry.version;
  request.pad = 1;

  TimingPlatform timing(device);
  int result = 0;
  double start = 0;
  double end = 0;
  {
    platform::ScopedPlatform guard(timing);
    start = now();
    result = flash::nand_flash_write_file(package_path.c_str(), request);
    end = now();
    timing.console_flush();
  }
  std::FILE *file = std::fopen(report.c_str(), "w");
  if (file == nullptr) {
    std::perror(report.c_str());
    return 1;
  }
  std::fprintf(file, "result %d\npages %llu\nerase_s %.6f\nloop_s %.6f\nreadback_s %.6f\ncall_s %.6f\n",
               result, static_cast<unsigned long long>(timing.pages), timing.erase_end - timing.erase_start,
               timing.last_write - timing.erase_end, timing.last_read - timing.last_write, end - start);
  std::fclose(file);
  return result == 0 ? 0 : 1;
}

// --- update ----------------------------------------------------------------------

// The phases of `update -u` that the breakdown names.
enum Phase {
  verification,
  erases,
  page_programs,
  read_back,
  ptb_access,
  syncs,
  quiescing,
  crc,
  other,
  phases
};
constexpr const char *phase_names[phases] = {"verification_s", "erases_s", "programs_s",
                                             "readback_s",     "ptb_s",    "syncs_s",
                                             "quiesce_s",      "crc_s",    "other_s"};

// The real platform, with the wall time of a whole run split by phase: each
// call on the seam is charged to its phase, and the time between calls to
// the phase of the call before (the work that call's result led to). Calls
// that tell no phase (console output, the package's page-sized reads while
// a section is written) belong to the phase they fall in.
class PhasePlatform : public testing_support::ForwardingPlatform {
public:
  explicit PhasePlatform(std::string report)
      : ForwardingPlatform(platform::default_platform()), report_(std::move(report)), last_(now()),
        start_(last_) {}

  int open(const char *path, unsigned flags, unsigned mode) override {
    const Phase kind = kind_of(path);
    const std::string what = kind == other ? what_ : what_of(kind, path, "program");
    return charged(kind == other ? current_ : kind, what, [&] {
      const int fd = inner_.open(path, flags, mode);
      if (fd >= 0) {
        kinds_[fd] = kind;
        paths_[fd] = path;
      }
      return fd;
    });
  }
  int close(int fd) override {
    const Phase phase = on(fd);
    const std::string what = what_near(fd);
    kinds_.erase(fd);
    paths_.erase(fd);
    feeds_.erase(fd);
    return charged(phase, what, [&] { return inner_.close(fd); });
  }
  // Reads of plain files: the package, in 1024-byte pieces for the digests,
  // in 65536-byte chunks for the whole-package pass (its CRC and hashes);
  // a section's feed (a descriptor moved to the section by lseek) belongs
  // to the write it feeds, whatever its piece size.
  ssize_t read(int fd, void *buffer, size_t count) override {
    Phase phase = on(fd);
    std::string what = what_near(fd);
    if (kind(fd) == other) {
      phase = count == 1024 ? verification : count == 65536 && !feeds_.contains(fd) ? crc : current_;
      what = phase == verification ? "verification" : phase == crc ? "crc" : what_;
    }
    return charged(phase, what, [&] {
      const ssize_t got = inner_.read(fd, buffer, count);
      if (phase == crc && got > 0) {
        crc_bytes_ += static_cast<uint64_t>(got);
      }
      return got;
    });
  }
  int64_t lseek(int fd, int64_t offset, platform::Whence whence) override {
    if (kind(fd) == other && offset != 0) {
      feeds_.insert(fd);
    }
    return charged(on(fd), what_, [&] { return inner_.lseek(fd, offset, whence); });
  }
  ssize_t write(int fd, const void *buffer, size_t count) override {
    return charged(on(fd), what_near(fd), [&] { return inner_.write(fd, buffer, count); });
  }
  ssize_t pwrite(int fd, const void *buffer, size_t count, int64_t offset) override {
    pages_programmed_ += kind(fd) == page_programs ? 1 : 0;
    return charged(on(fd), what_on(fd, "program", "ptb-program"),
                   [&] { return inner_.pwrite(fd, buffer, count, offset); });
  }
  ssize_t pread(int fd, void *buffer, size_t count, int64_t offset) override {
    const Phase phase = kind(fd) == page_programs ? read_back : on(fd);
    pages_read_ += phase == read_back ? 1 : 0;
    ptb_reads_ += phase == ptb_access ? 1 : 0;
    return charged(phase, what_on(fd, "readback", "ptb-read"),
                   [&] { return inner_.pread(fd, buffer, count, offset); });
  }
  int mtd_get_info(int fd, platform::MtdInfo *info) override {
    return charged(on(fd), what_near(fd), [&] { return inner_.mtd_get_info(fd, info); });
  }
  int mtd_get_bad_block(int fd, int64_t offset) override {
    return charged(on(fd), what_near(fd), [&] { return inner_.mtd_get_bad_block(fd, offset); });
  }
  int mtd_erase(int fd, uint32_t start, uint32_t length) override {
    return charged(on(fd), what_on(fd, "erase", "ptb-erase"),
                   [&] { return inner_.mtd_erase(fd, start, length); });
  }
  int run_command(const char *command) override {
    const std::string text = command;
    const Phase phase = text.rfind("/usr/sbin/flash_eraseall ", 0) == 0 ? erases
                        : text == "sync"                                ? syncs
                        : text.rfind("rm ", 0) == 0                     ? other
                                                                        : quiescing;
    std::string what = phase == erases  ? "erase " + text.substr(25, text.find(' ', 25) - 25)
                       : phase == syncs ? "sync"
                       : phase == other ? "other"
                                        : "quiesce";
    return charged(phase, what, [&] { return inner_.run_command(command); });
  }
  std::unique_ptr<platform::Pipe> open_pipe(const char *command) override {
    return charged(other, "other", [&] { return inner_.open_pipe(command); });
  }
  std::unique_ptr<platform::MountTable> open_mount_table(const char *path, const char *mode) override {
    return charged(quiescing, "quiesce", [&] { return inner_.open_mount_table(path, mode); });
  }
  int umount(const char *dir) override {
    return charged(quiescing, "quiesce", [&] { return inner_.umount(dir); });
  }
  unsigned sleep(unsigned seconds) override {
    return charged(quiescing, "quiesce", [&] { return inner_.sleep(seconds); });
  }
  void sync() override {
    (void)charged(syncs, "sync", [&] {
      inner_.sync();
      return 0;
    });
  }
  [[noreturn]] void exit(int status) override {
    (void)charged(current_, what_, [] { return 0; });
    write_report(status);
    write_trace();
    inner_.exit(status);
    std::abort();
  }

private:
  // What a file is: the PTB device, another MTD device (a partition being
  // written), the cache-drop control file, or other (the package and the
  // rest).
  static Phase kind_of(const std::string &path) {
    if (path == "/dev/mtd2") {
      return ptb_access;
    }
    if (path == "/proc/sys/vm/drop_caches") {
      return syncs;
    }
    return path.rfind("/dev/mtd", 0) == 0 ? page_programs : other;
  }
  // The timeline's name of a call of `op` on a file of kind `kind`.
  static std::string what_of(Phase kind, const std::string &path, const char *op) {
    return kind == ptb_access ? "ptb" : kind == syncs ? "drop" : std::string(op) + " " + path;
  }
  // The timeline's name of a call on fd: `op` and the device for a
  // partition, `ptb_op` for the PTB, drop for the cache-drop control, the
  // current stretch's name for other files.
  std::string what_on(int fd, const char *op, const char *ptb_op) const {
    const Phase k = kind(fd);
    if (k == other) {
      return what_;
    }
    return k == ptb_access ? ptb_op : k == syncs ? "drop" : std::string(op) + " " + paths_.at(fd);
  }
  // The same for a call that moves no data (open, close, the geometry, a
  // bad-block query): it continues the stretch of its device.
  std::string what_near(int fd) const {
    const auto path = paths_.find(fd);
    if (kind(fd) == page_programs && path != paths_.end() && what_.size() > path->second.size() &&
        what_.ends_with(" " + path->second)) {
      return what_;
    }
    return what_on(fd, "program", "ptb");
  }
  Phase kind(int fd) const {
    const auto found = kinds_.find(fd);
    return found == kinds_.end() ? other : found->second;
  }
  // The phase of a call on fd: its file's, or the current one for other files.
  Phase on(int fd) const { return kind(fd) == other ? current_ : kind(fd); }

  // Charges the time since the last call to the phase it fell in, and the
  // call itself to `phase`; on the timeline the call begins a stretch named
  // `what` unless the stretch before has that name.
  template <typename Call> auto charged(Phase phase, const std::string &what, Call call) -> decltype(call()) {
    const double begin = now();
    seconds_[current_] += begin - last_;
    if (trace_.empty() || trace_.back().second != what) {
      trace_.emplace_back(begin - start_, what);
    }
    what_ = what;
    auto result = call();
    last_ = now();
    seconds_[phase] += last_ - begin;
    current_ = phase;
    return result;
  }

  void write_report(int status) {
    std::FILE *file = std::fopen(report_.c_str(), "w");
    if (file == nullptr) {
      std::perror(report_.c_str());
      return;
    }
    std::fprintf(file, "status %d\ntotal_s %.6f\n", status, last_ - start_);
    for (int p = 0; p < phases; ++p) {
      std::fprintf(file, "%s %.6f\n", phase_names[p], seconds_[p]);
    }
    std::fprintf(file, "crc_bytes %llu\npages_programmed %llu\npages_read %llu\nptb_reads %llu\n",
                 static_cast<unsigned long long>(crc_bytes_),
                 static_cast<unsigned long long>(pages_programmed_),
                 static_cast<unsigned long long>(pages_read_), static_cast<unsigned long long>(ptb_reads_));
    std::fclose(file);
  }

  void write_trace() const {
    std::FILE *file = std::fopen((report_ + ".trace").c_str(), "w");
    if (file == nullptr) {
      std::perror(report_.c_str());
      return;
    }
    for (size_t i = 0; i < trace_.size(); ++i) {
      const double end = i + 1 < trace_.size() ? trace_[i + 1].first : last_ - start_;
      std::fprintf(file, "%.6f %.6f %s\n", trace_[i].first, end, trace_[i].second.c_str());
    }
    std::fclose(file);
  }

  std::string report_;
  double last_;
  double start_;
  Phase current_ = verification;
  double seconds_[phases] = {};
  std::map<int, Phase> kinds_;
  std::map<int, std::string> paths_;
  std::set<int> feeds_;
  std::string what_ = "verification";
  std::vector<std::pair<double, std::string>> trace_{{0.0, "verification"}};
  uint64_t crc_bytes_ = 0;
  uint64_t pages_programmed_ = 0;
  uint64_t pages_read_ = 0;
  uint64_t ptb_reads_ = 0;
};

// `update ARGS...` in this process on the real platform, with REPORT
// written at its exit (see PhasePlatform); exits as the tool does.
[[noreturn]] void run_update(const std::string &report, int argc, char **argv) {
  static PhasePlatform phases(report);
  platform::ScopedPlatform guard(phases);
  cli::run_requests(argc, argv);
}

int usage() {
  std::fprintf(stderr, "usage: kt-bench package OUT INDEX:NAME:SIZE:VERSION...\n"
                       "       kt-bench write PACKAGE INDEX DEVICE NAME REPORT\n"
                       "       kt-bench update REPORT UPDATE-ARGS...\n");
  return 2;
}

} // namespace

int main(int argc, char **argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 3 && args[0] == "package") {
    return make_package(args[1], std::vector<std::string>(args.begin() + 2, args.end()));
  }
  if (args.size() == 6 && args[0] == "write") {
    return write_section(args[1], std::atoi(args[2].c_str()), args[3], args[4], args[5]);
  }
  if (args.size() >= 2 && args[0] == "update") {
    argv[2] = argv[0]; // the tool's own argument vector: the program, then its arguments
    run_update(args[1], argc - 2, argv + 2);
  }
  return usage();
}
