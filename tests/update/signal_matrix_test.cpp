// Signals during a whole `update -u` run (bld, kernel, root file system,
// bst, device tree, ai, command line): one run for each step of the clean
// run, a step being a mutating flash operation (the signal comes right after
// it) or a command the tool runs (the signal comes as it starts).
//
// SIGTERM runs end with the PTB valid and naming a slot whose kernel and
// root file system hold exactly the images the table records for them, no
// boot loader caught between images, every section that was begun written
// and recorded whole and none begun after it: stopped by the signal with -1
// logged and the slot unchanged, or, once the command-line store has begun,
// complete. SIGHUP runs end exactly like the clean run.
//
// With SIGNAL_MATRIX_TSV naming a file, every run is written there as
// "signal step group operation outcome", tab-separated, after a header line.
#include <getopt.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "tests/support/bytes.h"
#include "tests/support/forwarding_platform.h"
#include "tests/support/sim_fixture.h"
#include "tests/support/update_device.h"

namespace {

using namespace testing_support;
using ::testing::EndsWith;

constexpr const char *package_path = "/dev/shm/updateFW.bin";
constexpr size_t table_size = 40960;
constexpr size_t fdt_at = 6208;

// One step of the clean run: a command (its 1-based index among the
// commands) or a mutating flash operation (its 1-based index among them).
struct Step {
  bool command;
  uint64_t number;
  std::string group;     // bld ker fs bst fdt ai ptb cmdline command
  std::string operation; // "program /dev/mtd2 @0x0", "flash_eraseall /dev/mtd8"
};

std::string hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

// Records the steps of a run and what the update was doing at each: the
// section whose request lines were printed last, the PTB store that records
// it (after "image_crc"), and the command-line store (a PTB store after the
// commands that end the last section).
class StepRecorder : public ForwardingPlatform {
public:
  explicit StepRecorder(sim::SimPlatform &inner) : ForwardingPlatform(inner), sim_(inner) {}

  int open(const char *path, unsigned flags, unsigned mode) override {
    const int fd = inner_.open(path, flags, mode);
    if (fd >= 0) {
      paths_[fd] = path;
    }
    return fd;
  }
  ssize_t pwrite(int fd, const void *buffer, size_t count, int64_t offset) override {
    const uint64_t before = sim_.power().mutations();
    const ssize_t result = inner_.pwrite(fd, buffer, count, offset);
    add_operations(before, paths_[fd], "program " + paths_[fd] + " @" + hex(static_cast<uint64_t>(offset)));
    return result;
  }
  int mtd_erase(int fd, uint32_t start, uint32_t length) override {
    const uint64_t before = sim_.power().mutations();
    const int result = inner_.mtd_erase(fd, start, length);
    add_operations(before, paths_[fd], "erase " + paths_[fd] + " @" + hex(start));
    return result;
  }
  int mtd_mark_bad_block(int fd, int64_t offset) override {
    const uint64_t before = sim_.power().mutations();
    const int result = inner_.mtd_mark_bad_block(fd, offset);
    add_operations(before, paths_[fd], "mark bad " + paths_[fd] + " @" + hex(static_cast<uint64_t>(offset)));
    return result;
  }
  int run_command(const char *command) override {
    add_command(command);
    const std::string text = command;
    const std::string prefix = "/usr/sbin/flash_eraseall ";
    if (!text.starts_with(prefix)) {
      return inner_.run_command(command);
    }
    // The erase command's block erases, each a step of its own.
    const std::string device = text.substr(prefix.size(), text.size() - prefix.size() - 1);
    const size_t logged = sim_.mtd(device).log().size();
    const uint64_t before = sim_.power().mutations();
    const int status = inner_.run_command(command);
    const std::vector<sim::Op> &log = sim_.mtd(device).log();
    uint64_t number = before;
    for (size_t i = logged; i < log.size(); ++i) {
      if (log[i].kind == sim::OpKind::erase) {
        steps_.push_back({false, ++number, phase_, "erase " + device + " @" + hex(log[i].offset)});
      }
    }
    return status;
  }
  std::unique_ptr<platform::Pipe> open_pipe(const char *command) override {
    add_command(command);
    return inner_.open_pipe(command);
  }
  void console_write(platform::Stream stream, const char *data, size_t size) override {
    const std::string text(data, size);
    if (text.starts_with("Update ") && text.ends_with(" partition:\n")) {
      phase_ = group_of(text.substr(7, text.size() - 7 - 12));
    } else if (text.starts_with("image_crc = ")) {
      phase_ = "ptb";
    }
    inner_.console_write(stream, data, size);
  }

  const std::vector<Step> &steps() const { return steps_; }

private:
  static std::string group_of(const std::string &partition) {
    const std::map<std::string, std::string> groups = {{"bld", "bld"}, {"ker2", "ker"}, {"fs2", "fs"},
                                                       {"bst", "bst"}, {"", "fdt"},     {"ai", "ai"}};
    const auto it = groups.find(partition);
    return it == groups.end() ? partition : it->second;
  }

  void add_command(const char *command) {
    std::string text = command;
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) {
      text.pop_back();
    }
    if (text.starts_with("/usr/sbin/")) {
      text.erase(0, 10);
    }
    steps_.push_back({true, ++commands_, "command", text});
    if (phase_ == "ptb") {
      phase_ = "between"; // the section is recorded; its caches are dropped
    }
  }

  void add_operations(uint64_t before, const std::string &path, const std::string &operation) {
    std::string group = phase_;
    if (path == "/dev/mtd2" && phase_ != "fdt") {
      group = phase_ == "between" ? "cmdline" : "ptb";
    }
    for (uint64_t n = before; n < sim_.power().mutations(); ++n) {
      steps_.push_back({false, n + 1, group, operation});
    }
  }

  sim::SimPlatform &sim_;
  std::map<int, std::string> paths_;
  std::vector<Step> steps_;
  uint64_t commands_ = 0;
  std::string phase_ = "none";
};

std::string bytes_text(const std::vector<uint8_t> &bytes) {
  return {reinterpret_cast<const char *>(bytes.data()), bytes.size()};
}

// What a run leaves: how it ended, its console, log and flash.
struct Ending {
  int exit_status = -1; // from the process exit, or -1
  int signal = 0;       // the signal that ended it, or 0
  std::string out, err, log;
  std::map<std::string, std::string> flash;
};

// Runs `update -u` on a fresh device with the signal scheduled at the step,
// or with none and its steps recorded.
Ending run(const std::string &package, const Step *step, int signal, std::vector<Step> *steps = nullptr) {
  sim::SimPlatform sim;
  install_device(sim);
  sim.set_file(package_path, package);
  if (step != nullptr) {
    if (step->command) {
      sim.signal_during_command(step->number, signal);
    } else {
      sim.signal_after_flash_operation(step->number, signal);
    }
  }
  optind = 0; // glibc's full re-initialisation of the option parser
  cli::upfw_requested = cli::analysis_requested = cli::list_requested = false;
  std::snprintf(cli::upfw_file, sizeof cli::upfw_file, "%s", package_path);
  char program[] = "update";
  char option[] = "-u";
  char *argv[] = {program, option, nullptr};
  Ending ending;
  StepRecorder recorder(sim);
  {
    platform::ScopedPlatform guard(steps != nullptr ? static_cast<platform::Platform &>(recorder) : sim);
    try {
      cli::run_requests(2, argv);
    } catch (const sim::ProcessExit &e) {
      ending.exit_status = e.status;
    } catch (const sim::ProcessSignalled &e) {
      ending.signal = e.signal;
    }
  }
  if (steps != nullptr) {
    *steps = recorder.steps();
  }
  EXPECT_THAT(sim.violations(), ::testing::IsEmpty());
  EXPECT_TRUE(sim.stop_signals_held());
  ending.out = sim.stdout_text();
  ending.err = sim.stderr_text();
  ending.log = sim.file_exists("/mnt/nand/upfw.log") ? sim.file("/mnt/nand/upfw.log").content : "";
  for (const std::string &path : sim.mtd_paths()) {
    ending.flash[path] = bytes_text(sim.mtd(path).contents());
  }
  return ending;
}

// The flash a run left, judged against the device before and the sections.
class FlashState {
public:
  FlashState(const Ending &ending, const std::vector<PackageSection> &sections, const std::string &package)
      : ending_(ending), sections_(sections),
        package_crc_(reference_crc32(reinterpret_cast<const uint8_t *>(package.data()), package.size())),
        old_table_(DeviceOptions().ptb) {
    const std::string &mtd2 = ending.flash.at("/dev/mtd2");
    table_.assign(mtd2.begin(), mtd2.begin() + table_size);
  }

  bool table_valid() const {
    return le32(table_, 0) == 0x524F4E47 &&
           le32(table_, 4) == reference_crc32(table_.data() + 8, table_size - 8);
  }
  // 1 or 2 by the command line's first slot selector; 0 without one.
  int slot() const {
    const std::string cmdline(reinterpret_cast<const char *>(table_.data()) + 3265, 256);
    const size_t fs1 = cmdline.find("ubi.mtd=fs1");
    const size_t fs2 = cmdline.find("ubi.mtd=fs2");
    if (fs1 == std::string::npos && fs2 == std::string::npos) {
      return 0;
    }
    return fs1 < fs2 ? 1 : 2;
  }
  // The section's image and record are both new, or both as before.
  bool is_new(int index) const {
    if (index == 4) {
      const std::string &tree = sections_[4].data;
      return std::memcmp(table_.data() + fdt_at, tree.data(), tree.size()) == 0;
    }
    const int partition = partition_of(index);
    return holds(partition, padded(section(index).data)) && record_is(partition, expected_record(index));
  }
  bool is_old(int index) const {
    if (index == 4) {
      return std::memcmp(table_.data() + fdt_at, old_table_.data() + fdt_at, sections_[4].data.size()) == 0;
    }
    const int partition = partition_of(index);
    return holds(partition, old_image(partition)) && record_is(partition, old_record(partition));
  }
  // The old slot untouched, or the new one written whole, as the command
  // line says; each boot loader old or new.
  bool bootable() const {
    if (!table_valid()) {
      return false;
    }
    bool slot_ok = false;
    if (slot() == 1) {
      slot_ok = holds(5, old_image(5)) && holds(11, old_image(11)) && record_is(5, old_record(5)) &&
                record_is(11, old_record(11));
    } else if (slot() == 2) {
      slot_ok = is_new(1) && is_new(2);
    }
    return slot_ok && (is_old(0) || is_new(0)) && (is_old(3) || is_new(3));
  }
  std::string outcome() const {
    if (!bootable()) {
      return "unbootable";
    }
    return slot() == 1 ? "old-slot" : "new-slot";
  }

private:
  static int partition_of(int index) {
    const std::map<int, int> partitions = {{0, 1}, {1, 7}, {2, 8}, {3, 0}, {6, 9}};
    return partitions.at(index);
  }
  const PackageSection &section(int index) const {
    for (const PackageSection &s : sections_) {
      if (s.index == index) {
        return s;
      }
    }
    throw std::out_of_range("no section");
  }
  // The partition starts with the image, erased behind it.
  bool holds(int partition, std::string image) const {
    image.resize(16384, '\xFF');
    return ending_.flash.at("/dev/mtd" + std::to_string(partition)).compare(0, image.size(), image) == 0;
  }
  std::vector<uint8_t> record(const std::vector<uint8_t> &table, int partition) const {
    const size_t at = 64 + 28 * static_cast<size_t>(partition);
    return {table.begin() + static_cast<long>(at), table.begin() + static_cast<long>(at + 28)};
  }
  bool record_is(int partition, const std::vector<uint8_t> &expected) const {
    return record(table_, partition) == expected;
  }
  std::vector<uint8_t> old_record(int partition) const { return record(old_table_, partition); }
  std::vector<uint8_t> expected_record(int index) const {
    const PackageSection &s = section(index);
    std::vector<uint8_t> bytes = old_record(partition_of(index));
    const uint32_t words[] = {package_crc_, s.version, s.date, static_cast<uint32_t>(s.data.size()),
                              s.addr,       s.flag};
    for (size_t w = 0; w < 6; ++w) {
      for (size_t b = 0; b < 4; ++b) {
        bytes[4 * w + b] = static_cast<uint8_t>(words[w] >> (8 * b));
      }
    }
    return bytes;
  }

  const Ending &ending_;
  const std::vector<PackageSection> &sections_;
  uint32_t package_crc_;
  std::vector<uint8_t> old_table_;
  std::vector<uint8_t> table_;
};

// The sections whose request lines the run printed, by package index.
std::vector<int> sections_begun(const std::string &out) {
  const std::vector<std::pair<std::string, int>> lines = {
      {"Update bld partition:\n", 0}, {"Update ker2 partition:\n", 1}, {"Update fs2 partition:\n", 2},
      {"Update bst partition:\n", 3}, {"Update  partition:\n", 4},     {"Update ai partition:\n", 6}};
  std::vector<int> begun;
  for (const auto &[line, index] : lines) {
    if (out.find(line) != std::string::npos) {
      begun.push_back(index);
    }
  }
  return begun;
}

// A SIGTERM run: stopped by it with the slot unchanged, every section begun
// complete and none after it, or complete when the command-line store had
// begun.
void check_stopped_or_complete(const Ending &ending, const FlashState &state) {
  if (ending.signal == SIGTERM) {
    EXPECT_THAT(ending.err, EndsWith("update stopped by SIGTERM\nupdate faild!\n"));
    EXPECT_EQ(ending.log.substr(0, 3), std::string("-1\n", 3));
    EXPECT_EQ(ending.log.substr(256, 14), "update faild!\n");
    EXPECT_EQ(state.slot(), 1);
    const std::vector<int> begun = sections_begun(ending.out);
    for (const int index : {0, 1, 2, 3, 4, 6}) {
      SCOPED_TRACE("section " + std::to_string(index));
      const bool was_begun = std::find(begun.begin(), begun.end(), index) != begun.end();
      EXPECT_TRUE(was_begun ? state.is_new(index) : state.is_old(index));
    }
    return;
  }
  EXPECT_EQ(ending.signal, 0);
  EXPECT_EQ(ending.exit_status, 0);
  EXPECT_THAT(ending.err, EndsWith("update success!\n"));
  EXPECT_EQ(state.slot(), 2);
}

void write_tsv(const std::vector<std::string> &rows) {
  const char *path = std::getenv("SIGNAL_MATRIX_TSV");
  if (path == nullptr || path[0] == '\0') {
    return;
  }
  std::ofstream file(path);
  file << "signal\tstep\tgroup\toperation\toutcome\n";
  for (const std::string &row : rows) {
    file << row << "\n";
  }
  ASSERT_TRUE(file.good()) << "cannot write " << path;
}

TEST(SignalMatrix, SignalAtEachStepOfAnUpdate) {
  const std::vector<PackageSection> sections = full_sections();
  const std::string package = make_package(sections);

  std::vector<Step> steps;
  const Ending clean = run(package, nullptr, 0, &steps);
  ASSERT_EQ(clean.exit_status, 0);
  ASSERT_EQ(FlashState(clean, sections, package).outcome(), "new-slot");

  std::vector<std::string> rows;
  std::map<std::string, int> term_outcomes;
  int hup_like_clean = 0;
  for (size_t k = 0; k < steps.size(); ++k) {
    const Step &step = steps[k];
    const std::string where = std::to_string(k + 1) + "\t" + step.group + "\t" + step.operation + "\t";
    {
      SCOPED_TRACE("SIGTERM at step " + std::to_string(k + 1) + " (" + step.operation + ")");
      const Ending ending = run(package, &step, SIGTERM);
      const FlashState state(ending, sections, package);
      EXPECT_NE(state.outcome(), "unbootable");
      check_stopped_or_complete(ending, state);
      // None lost: only a signal during the command-line store lets the update end as a success.
      EXPECT_EQ(ending.signal == 0, step.group == "cmdline");
      ++term_outcomes[state.outcome()];
      rows.push_back("SIGTERM\t" + where + state.outcome());
    }
    {
      SCOPED_TRACE("SIGHUP at step " + std::to_string(k + 1) + " (" + step.operation + ")");
      const Ending ending = run(package, &step, SIGHUP);
      const bool like_clean = ending.exit_status == 0 && ending.signal == 0 && ending.out == clean.out &&
                              ending.err == clean.err && ending.log == clean.log &&
                              ending.flash == clean.flash;
      EXPECT_TRUE(like_clean);
      hup_like_clean += like_clean ? 1 : 0;
      rows.push_back("SIGHUP\t" + where +
                     (like_clean ? "new-slot" : FlashState(ending, sections, package).outcome()));
    }
  }
  write_tsv(rows);

  const auto commands = std::count_if(steps.begin(), steps.end(), [](const Step &s) { return s.command; });
  std::cout << "signal matrix: " << steps.size() << " steps (" << steps.size() - commands
            << " flash operations, " << commands << " commands); SIGTERM: " << term_outcomes["old-slot"]
            << " old slot, " << term_outcomes["new-slot"] << " new slot, " << term_outcomes["unbootable"]
            << " unbootable; SIGHUP: " << hup_like_clean << " like the clean run\n";
  EXPECT_EQ(steps.size(), 112u);
  EXPECT_EQ(commands, 35);
  EXPECT_EQ(term_outcomes["old-slot"], 110);
  EXPECT_EQ(term_outcomes["new-slot"], 2);
  EXPECT_EQ(term_outcomes["unbootable"], 0);
  EXPECT_EQ(hup_like_clean, 112);
}

} // namespace
