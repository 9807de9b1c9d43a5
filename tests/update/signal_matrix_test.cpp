// Signals during a whole `update -u` run (bld, kernel, root file system,
// bst, device tree, ai, command line): one run for each step of the clean
// run, a step being a mutating flash operation (the signal comes right after
// it) or a command the tool runs (the signal comes as it starts).
//
// SIGTERM runs end with the PTB valid and naming a slot whose kernel and
// root file system hold exactly the images the table records for them, no
// boot loader caught between images nor without its device tree, every
// section that was begun written
// and recorded whole and none begun after it: stopped by the signal with -1
// logged and the slot unchanged, or, once the command-line store has begun,
// complete. SIGHUP runs end exactly like the clean run.
//
// With SIGNAL_MATRIX_TSV naming a file, every run is written there as
// "signal step group operation outcome", tab-separated, after a header line.
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "tests/support/argv.h"
#include "tests/support/bytes.h"
#include "tests/support/flash_operations.h"
#include "tests/support/option_parser.h"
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

// Records the steps of a run: the mutating flash operations, each named by
// the step of the update it belongs to, and the commands between them.
class StepRecorder : public FlashOperationLog {
public:
  using FlashOperationLog::FlashOperationLog;

  int run_command(const char *command) override {
    add_command(command);
    return FlashOperationLog::run_command(command);
  }
  std::unique_ptr<platform::Pipe> open_pipe(const char *command) override {
    add_command(command);
    return FlashOperationLog::open_pipe(command);
  }

  // Commands and operations in the order they came.
  std::vector<Step> steps() const {
    const std::vector<FlashOperation> operations = this->operations();
    std::vector<Step> steps;
    size_t next = 0;
    const auto operations_until = [&](size_t end) {
      for (; next < end; ++next) {
        steps.push_back({false, next + 1, operations[next].group, operations[next].label()});
      }
    };
    for (size_t k = 0; k < commands_.size(); ++k) {
      operations_until(commands_[k].first);
      steps.push_back({true, k + 1, "command", commands_[k].second});
    }
    operations_until(operations.size());
    return steps;
  }

private:
  // The command as it reads without its trailing blanks and its directory.
  void add_command(const char *command) {
    std::string text = command;
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) {
      text.pop_back();
    }
    if (text.starts_with("/usr/sbin/")) {
      text.erase(0, std::strlen("/usr/sbin/"));
    }
    commands_.emplace_back(operations().size(), text);
  }

  std::vector<std::pair<size_t, std::string>> commands_; // operations before it, the command
};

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
  SimDevice device;
  sim::SimPlatform &sim = device.sim;
  install_device(sim);
  sim.set_file(package_path, package);
  if (step != nullptr) {
    if (step->command) {
      sim.signal_during_command(step->number, signal);
    } else {
      sim.signal_after_flash_operation(step->number, signal);
    }
  }
  reset_option_parser(); // the default package: package_path
  Argv line("update", {"-u"});
  Ending ending;
  StepRecorder recorder(sim);
  {
    platform::ScopedPlatform guard(steps != nullptr ? static_cast<platform::Platform &>(recorder) : sim);
    try {
      cli::run_requests(line.argc(), line.argv());
    } catch (const sim::ProcessExit &e) {
      ending.exit_status = e.status;
    } catch (const sim::ProcessSignalled &e) {
      ending.signal = e.signal;
    }
  }
  if (steps != nullptr) {
    *steps = recorder.steps();
  }
  EXPECT_TRUE(sim.stop_signals_held());
  ending.out = sim.stdout_text();
  ending.err = sim.stderr_text();
  ending.log = sim.file_exists("/mnt/nand/upfw.log") ? sim.file("/mnt/nand/upfw.log").content : "";
  for (const std::string &path : sim.mtd_paths()) {
    ending.flash[path] = as_text(sim.mtd(path).contents());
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

  bool table_valid() const { return valid_table(table_); }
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
  // line says; each boot loader old or new, bld with its own device tree.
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
    return slot_ok && ((is_old(0) && is_old(4)) || (is_new(0) && is_new(4))) && (is_old(3) || is_new(3));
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
  bool record_is(int partition, const std::vector<uint8_t> &expected) const {
    return record_of(table_, partition) == expected;
  }
  std::vector<uint8_t> old_record(int partition) const { return record_of(old_table_, partition); }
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

TEST(SignalMatrix, SignalAtEachStepOfAnUpdate) {
  const std::vector<PackageSection> sections = full_sections();
  const std::string package = make_package(sections);

  std::vector<Step> steps;
  const Ending clean = run(package, nullptr, 0, &steps);
  ASSERT_EQ(clean.exit_status, 0);
  ASSERT_EQ(FlashState(clean, sections, package).outcome(), "new-slot");

  std::vector<std::vector<std::string>> rows = {{"signal", "step", "group", "operation", "outcome"}};
  std::map<std::string, int> term_outcomes;
  int hup_like_clean = 0;
  for (size_t k = 0; k < steps.size(); ++k) {
    const Step &step = steps[k];
    const auto row = [&](const char *signal, const std::string &outcome) {
      rows.push_back({signal, std::to_string(k + 1), step.group, step.operation, outcome});
    };
    {
      SCOPED_TRACE("SIGTERM at step " + std::to_string(k + 1) + " (" + step.operation + ")");
      const Ending ending = run(package, &step, SIGTERM);
      const FlashState state(ending, sections, package);
      EXPECT_NE(state.outcome(), "unbootable");
      check_stopped_or_complete(ending, state);
      // None lost: only a signal during the command-line store lets the update end as a success.
      EXPECT_EQ(ending.signal == 0, step.group == "cmdline");
      ++term_outcomes[state.outcome()];
      row("SIGTERM", state.outcome());
    }
    {
      SCOPED_TRACE("SIGHUP at step " + std::to_string(k + 1) + " (" + step.operation + ")");
      const Ending ending = run(package, &step, SIGHUP);
      const bool like_clean = ending.exit_status == 0 && ending.signal == 0 && ending.out == clean.out &&
                              ending.err == clean.err && ending.log == clean.log &&
                              ending.flash == clean.flash;
      EXPECT_TRUE(like_clean);
      hup_like_clean += like_clean ? 1 : 0;
      row("SIGHUP", like_clean ? "new-slot" : FlashState(ending, sections, package).outcome());
    }
  }
  EXPECT_TRUE(export_rows("SIGNAL_MATRIX_TSV", rows));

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
