// Every mutating flash operation of an update on the simulated update device,
// in order, each named by the step of the update it belongs to; and the
// tab-separated export of a matrix of runs (one line per cut point) that
// scripts/figures draws.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/support/forwarding_platform.h"
#include "tests/support/update_device.h"

namespace testing_support {

struct FlashOperation {
  std::string group;  // bld ker fs bst fdt ai ptb cmdline: the step of the update
  std::string kind;   // erase, program or mark bad
  std::string device; // /dev/mtdN
  uint64_t offset = 0;

  // "erase /dev/mtd6 @0x20000"
  std::string label() const {
    char at[24];
    std::snprintf(at, sizeof at, " @0x%llx", static_cast<unsigned long long>(offset));
    return kind + " " + device + at;
  }
};

// A platform that records each mutating flash operation the simulated device
// performs, one per power-supply mutation. Operations on a slot or boot-loader
// partition belong to that partition's section. A PTB store (its erase, any
// bad-block mark and its program) belongs to the command-line switch when it
// changes the command line, to the device tree when it changes the FDT area,
// and otherwise to the record of the section just written (group ptb).
class FlashOperationLog : public ForwardingPlatform {
public:
  explicit FlashOperationLog(sim::SimPlatform &inner)
      : ForwardingPlatform(inner), sim_(inner), table_(inner.mtd(ptb_device).bytes(0, table_size)) {}

  int open(const char *path, unsigned flags, unsigned mode) override {
    const int fd = inner_.open(path, flags, mode);
    if (fd >= 0) {
      paths_[fd] = path;
    }
    return fd;
  }
  int run_command(const char *command) override {
    const std::string text = command;
    const size_t dev = text.find("/dev/mtd");
    if (dev == std::string::npos) {
      return inner_.run_command(command);
    }
    const std::string device = text.substr(dev, text.find_first_of(" \n", dev) - dev);
    return recorded(device, [&] { return inner_.run_command(command); });
  }
  ssize_t pwrite(int fd, const void *buffer, size_t count, int64_t offset) override {
    const std::string &device = paths_[fd];
    if (device == ptb_device) {
      store_group_ = ptb_store_group(static_cast<const char *>(buffer), count);
    }
    return recorded(device, [&] { return inner_.pwrite(fd, buffer, count, offset); });
  }
  int mtd_erase(int fd, uint32_t start, uint32_t length) override {
    return recorded(paths_[fd], [&] { return inner_.mtd_erase(fd, start, length); });
  }
  int mtd_mark_bad_block(int fd, int64_t offset) override {
    return recorded(paths_[fd], [&] { return inner_.mtd_mark_bad_block(fd, offset); });
  }

  // The operations so far; a PTB erase or mark takes the group of the PTB
  // program that follows it.
  std::vector<FlashOperation> operations() const {
    std::vector<FlashOperation> result = operations_;
    std::string next_store = "ptb";
    for (auto op = result.rbegin(); op != result.rend(); ++op) {
      if (op->device != ptb_device) {
        continue;
      }
      if (op->kind == "program") {
        next_store = op->group;
      } else {
        op->group = next_store;
      }
    }
    return result;
  }

private:
  static constexpr const char *ptb_device = "/dev/mtd2";
  static constexpr size_t table_size = 40960;
  static constexpr size_t cmdline_at = 3265, cmdline_size = 256;
  static constexpr size_t fdt_at = 6208;

  // Which step a PTB program of the whole table belongs to, judged against
  // the table stored before it.
  std::string ptb_store_group(const char *buffer, size_t count) {
    if (count < table_size) {
      return "ptb";
    }
    const std::vector<uint8_t> table(buffer, buffer + table_size);
    const auto differs = [&](size_t at, size_t size) {
      return !std::equal(table.begin() + static_cast<long>(at), table.begin() + static_cast<long>(at + size),
                         table_.begin() + static_cast<long>(at));
    };
    const std::string group = differs(cmdline_at, cmdline_size)      ? "cmdline"
                              : differs(fdt_at, table_size - fdt_at) ? "fdt"
                                                                     : "ptb";
    table_ = table;
    return group;
  }

  static std::string section_group(const std::string &device) {
    for (int i = 0; i < 17; ++i) {
      if (device == "/dev/mtd" + std::to_string(i)) {
        const std::string name = partition_labels[i];
        return name == "ker1" || name == "ker2" ? "ker" : name == "fs1" || name == "fs2" ? "fs" : name;
      }
    }
    return device;
  }

  static std::string kind_of(sim::OpKind kind) {
    return kind == sim::OpKind::erase ? "erase" : kind == sim::OpKind::write ? "program" : "mark bad";
  }

  // Runs the call and records the mutating operations it made on the device,
  // when the path is an MTD device.
  template <typename Call> auto recorded(const std::string &device, Call call) -> decltype(call()) {
    const std::vector<std::string> devices = sim_.mtd_paths();
    if (std::find(devices.begin(), devices.end(), device) == devices.end()) {
      return call();
    }
    const size_t logged = sim_.mtd(device).log().size();
    auto result = call();
    const std::vector<sim::Op> &log = sim_.mtd(device).log();
    for (size_t i = logged; i < log.size(); ++i) {
      const sim::OpKind kind = log[i].kind;
      if (kind == sim::OpKind::erase || kind == sim::OpKind::write || kind == sim::OpKind::mark_bad) {
        const std::string group = device == ptb_device ? store_group_ : section_group(device);
        operations_.push_back({group, kind_of(kind), device, log[i].offset});
      }
    }
    return result;
  }

  sim::SimPlatform &sim_;
  std::vector<uint8_t> table_;
  std::string store_group_ = "ptb";
  std::map<int, std::string> paths_;
  std::vector<FlashOperation> operations_;
};

// When the environment variable names a file, writes the rows to it as
// tab-separated lines (the first row is the header); true when done or not
// asked for.
inline bool export_rows(const char *variable, const std::vector<std::vector<std::string>> &rows) {
  const char *path = std::getenv(variable);
  if (path == nullptr || *path == '\0') {
    return true;
  }
  std::ofstream out(path, std::ios::trunc);
  for (const std::vector<std::string> &row : rows) {
    for (size_t i = 0; i < row.size(); ++i) {
      out << (i == 0 ? "" : "\t") << row[i];
    }
    out << '\n';
  }
  return static_cast<bool>(out.flush());
}

} // namespace testing_support
