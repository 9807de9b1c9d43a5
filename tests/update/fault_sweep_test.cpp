// Fault sweeps over a full update (bld, kernel, root file system, bst, device
// tree, ai, command line) with slot 1 running: on each device the update
// touches, "the Nth operation of kind K fails" for n = 1, 2, ... up to one past
// the operations of a clean run, each on a fresh device; and the silent
// failures (a page write that programs other bytes, a block that stays
// unerased although its erase reported success). Each run checks:
//   - the result is the code of the step whose operation failed: -5 bld,
//     -8 kernel, -9 root file system, -17 bst, -16 device tree, -1 ai, -4 the
//     PTB read before the writes, -10 the command-line switch; or 0, and then
//     the update is really complete;
//   - a failure is reported on standard error with the step's closing line;
//   - the PTB's command line is never switched after a failed or unverified
//     write, and a failed section is never recorded;
//   - the PTB's first good block holds a valid table, except in the runs
//     named in accepted_ptb_losses;
//   - no NAND rule is broken.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/bytes.h"
#include "tests/support/forwarding_platform.h"
#include "tests/support/sim_fixture.h"
#include "tests/support/update_device.h"
#include "update/update.h"

namespace {

using namespace testing_support;
using ::testing::HasSubstr;

constexpr const char *package_path = "/dev/shm/updateFW.bin";
constexpr uint32_t block_size = 128u << 10;
constexpr uint32_t small_block = 16u << 10; // small-page NAND: the table spans 3 blocks

const std::string old_cmdline = "console=ttyS0 ubi.mtd=fs1 root=ubi0:rootfs rootfstype=ubifs";
const std::string new_cmdline = "console=ttyS0 ubi.mtd=fs2 root=ubi0:rootfs rootfstype=ubifs";

std::string device_of(int partition) { return "/dev/mtd" + std::to_string(partition); }

// The NAND sections of the full update with slot 1 running, in write order:
// package entry, partition, and the update's code when writing it fails.
struct Target {
  int entry;
  int partition;
  const char *step; // the partition name in "Update %s partition:"
  int code;
};
const Target targets[] = {
    {0, 1, "bld", -5}, {1, 7, "ker2", -8}, {2, 8, "fs2", -9}, {3, 0, "bst", -17}, {6, 9, "ai", -1}};

// The step of the update an operation belongs to, as its console shows it:
// "prepare" before the first request, "room <name>" for the check of a
// section's room before the first request, the request's partition name
// (empty for the device tree) from its "Update %s partition:" line up to the
// cache drop after its writer, "cmdline" after the last writer, "report"
// from "Get new ptb information!".
std::map<std::string, int> step_codes() {
  return {{"prepare", -4},   {"bld", -5},      {"ker2", -8},      {"fs2", -9},    {"bst", -17},
          {"", -16},         {"ai", -1},       {"cmdline", -10},  {"report", 0},  {"room bld", -5},
          {"room ker2", -8}, {"room fs2", -9}, {"room bst", -17}, {"room ai", -1}};
}

enum class Fault { nth_operation, silent_write, stuck_erase, ecc_page };

// What else fails with an nth_operation fault: nothing, the bad-block
// marker of the block the store retires (lost: it never reaches the flash;
// weak: it is programmed, then its page reports a failure, as on nandsim),
// or the same kind's next operation (the store's try in the next good block).
enum class Also { nothing, lost_marker, weak_marker, next };

struct Kind {
  const char *name;
  Fault fault;
  sim::OpKind op; // for nth_operation
  int error;
  bool ptb_only = false;
  bool sections_only = false;
  Also also = Also::nothing;
};

const Kind kinds[] = {
    {"write", Fault::nth_operation, sim::OpKind::write, EIO},
    {"read", Fault::nth_operation, sim::OpKind::read, EIO},
    {"erase", Fault::nth_operation, sim::OpKind::erase, EIO},
    // A PTB block failing its program with a marker that cannot be written,
    // or whose marker page fails after programming it, or followed by a next
    // good block that fails too.
    {"write_unmarkable", Fault::nth_operation, sim::OpKind::write, EIO, true, false, Also::lost_marker},
    {"write_weak_marker", Fault::nth_operation, sim::OpKind::write, EIO, true, false, Also::weak_marker},
    {"write_twice", Fault::nth_operation, sim::OpKind::write, EIO, true, false, Also::next},
    // Only the PTB store tells a worn block (EIO) from other erase errors;
    // flash_eraseall treats every failed block alike.
    {"erase_einval", Fault::nth_operation, sim::OpKind::erase, EINVAL, true},
    {"bad_block_query", Fault::nth_operation, sim::OpKind::bad_block_query, EIO},
    {"silent_write", Fault::silent_write, sim::OpKind::write, 0},
    {"stuck_erase", Fault::stuck_erase, sim::OpKind::erase, 0},
    // An uncorrectable page read back from a section's partition. (On the
    // PTB every such page is in the table the update reads first, which then
    // refuses it: the storage tests cover that read.)
    {"ecc_error", Fault::ecc_page, sim::OpKind::read, 0, false, true},
};

// Follows the update's steps on the console and notes the step in which the
// injected fault fired. A silent write fault is made here: the Nth write to
// the device programs one bit less than it was given, and succeeds.
class StepTracker : public ForwardingPlatform {
public:
  StepTracker(sim::SimPlatform &inner, std::string device, std::function<bool()> fired)
      : ForwardingPlatform(inner), device_(std::move(device)), fired_(std::move(fired)) {}

  void corrupt_nth_write(uint64_t n) { corrupt_write_ = n; }
  const std::optional<std::string> &fired_step() const { return fired_step_; }
  // Whether the fault fired inside the erase command rather than in a call
  // of the tool's own.
  bool fired_in_command() const { return fired_in_command_; }

  int open(const char *path, unsigned flags, unsigned mode) override {
    const int fd = inner_.open(path, flags, mode);
    if (fd >= 0) {
      paths_[fd] = path;
    }
    if (std::strcmp(path, "/proc/sys/vm/drop_caches") == 0) {
      drops_.push_back(stdout_.size());
    }
    return fd;
  }
  void console_write(platform::Stream stream, const char *data, size_t size) override {
    if (stream == platform::Stream::out) {
      stdout_.append(data, size);
    }
    inner_.console_write(stream, data, size);
  }
  ssize_t pread(int fd, void *buffer, size_t count, int64_t offset) override {
    return checked(inner_.pread(fd, buffer, count, offset));
  }
  ssize_t pwrite(int fd, const void *buffer, size_t count, int64_t offset) override {
    if (paths_[fd] == device_ && ++writes_ == corrupt_write_) {
      std::vector<uint8_t> bytes(static_cast<const uint8_t *>(buffer),
                                 static_cast<const uint8_t *>(buffer) + count);
      // A quarter into the write: inside the page, and inside the table's
      // checksummed bytes for a PTB store.
      const auto set = std::find_if(bytes.begin() + static_cast<std::ptrdiff_t>(count / 4), bytes.end(),
                                    [](uint8_t b) { return b != 0; });
      if (set != bytes.end()) {
        *set = static_cast<uint8_t>(*set & (*set - 1)); // its lowest set bit is not programmed
      }
      fired_step_ = step();
      return inner_.pwrite(fd, bytes.data(), count, offset);
    }
    return checked(inner_.pwrite(fd, buffer, count, offset));
  }
  int mtd_get_bad_block(int fd, int64_t offset) override {
    return checked(inner_.mtd_get_bad_block(fd, offset));
  }
  int mtd_erase(int fd, uint32_t start, uint32_t length) override {
    return checked(inner_.mtd_erase(fd, start, length));
  }
  int mtd_mark_bad_block(int fd, int64_t offset) override {
    return checked(inner_.mtd_mark_bad_block(fd, offset));
  }
  int mtd_get_info(int fd, platform::MtdInfo *info) override {
    return checked(inner_.mtd_get_info(fd, info));
  }
  int mtd_get_ecc_stats(int fd, platform::MtdEccStats *stats) override {
    return checked(inner_.mtd_get_ecc_stats(fd, stats));
  }
  int run_command(const char *command) override {
    const int status = inner_.run_command(command);
    if (!fired_step_ && fired_()) {
      fired_in_command_ = true;
    }
    return checked(status);
  }

private:
  template <typename Result> Result checked(Result result) {
    if (!fired_step_ && fired_()) {
      fired_step_ = step();
    }
    return result;
  }
  std::string step() const {
    if (stdout_.find("Get new ptb information!\n") != std::string::npos) {
      return "report";
    }
    const size_t update = stdout_.rfind("Update ");
    if (update == std::string::npos) {
      // Before the first request a section's device is only asked about its
      // room.
      for (const Target &target : targets) {
        if (device_ == "/dev/mtd" + std::to_string(target.partition)) {
          return std::string("room ") + target.step;
        }
      }
      return "prepare";
    }
    const size_t drops = static_cast<size_t>(
        std::count_if(drops_.begin(), drops_.end(), [&](size_t at) { return at > update; }));
    if (drops >= 2) {
      return "cmdline";
    }
    const size_t begin = update + std::strlen("Update ");
    return stdout_.substr(begin, stdout_.find(" partition:\n", begin) - begin);
  }

  std::string device_;
  std::function<bool()> fired_;
  std::map<int, std::string> paths_;
  std::string stdout_;
  std::vector<size_t> drops_; // stdout length at each cache drop
  uint64_t writes_ = 0;
  uint64_t corrupt_write_ = 0;
  std::optional<std::string> fired_step_;
  bool fired_in_command_ = false;
};

uint64_t count_ops(const sim::NandSim &chip, sim::OpKind kind) {
  return static_cast<uint64_t>(std::count_if(chip.log().begin(), chip.log().end(),
                                             [&](const sim::Op &op) { return op.kind == kind; }));
}

// The blocks a run erased successfully.
std::vector<uint32_t> erased_blocks(const sim::NandSim &chip) {
  const uint32_t block_bytes = chip.geometry().erasesize;
  std::vector<uint32_t> blocks;
  for (const sim::Op &op : chip.log()) {
    if (op.kind == sim::OpKind::erase && op.result == 0) {
      for (uint64_t at = op.offset; at < op.offset + op.length; at += block_bytes) {
        blocks.push_back(static_cast<uint32_t>(at / block_bytes));
      }
    }
  }
  std::sort(blocks.begin(), blocks.end());
  blocks.erase(std::unique(blocks.begin(), blocks.end()), blocks.end());
  return blocks;
}

std::string last_line(const std::string &text, size_t back = 0) {
  size_t end = text.size();
  for (size_t k = 0; k <= back; ++k) {
    if (end == 0) {
      return "";
    }
    const size_t start = text.rfind('\n', end - 2);
    const size_t from = start == std::string::npos ? 0 : start + 1;
    if (k == back) {
      return text.substr(from, end - from);
    }
    end = from;
  }
  return "";
}

// The closing lines of the section writer and the device-tree installer.
bool writer_closing_line(const std::string &line) {
  return line == "Data was only partially written due to error\n" || line == "Fail on erase mtd device!\n" ||
         line == "flprog_get_part_table faild!\n" || line == "flprog_set_part_table faild!\n" ||
         line.starts_with("Read back of /dev/mtd");
}

// What one sweep produced.
struct Tally {
  std::map<int, int> codes;           // result code -> runs
  int absorbed = 0;                   // the fault fired and the update still completed
  std::vector<std::string> ptb_lost;  // failed runs that left no valid table in the PTB's first good block
  int hidden_erase_double = 0;        // pages programmed again after flash_eraseall hid a failed erase
  int switched_reported_failed = 0;   // -10, but the switched table was stored before its read-back failed
  std::map<std::string, int> closing; // the last line on standard error of each failed run
};

// Whether a store of the table was programmed in full after the last erase
// and before the first failed operation.
bool stored_before_fault(const sim::NandSim &chip) {
  bool stored = false;
  for (const sim::Op &op : chip.log()) {
    if (op.result < 0) {
      return stored;
    }
    if (op.kind == sim::OpKind::erase) {
      stored = false;
    } else if (op.kind == sim::OpKind::write && op.result > 0) {
      stored = true;
    }
  }
  return stored;
}

class FaultSweep {
public:
  FaultSweep(const std::vector<PackageSection> &sections, uint32_t ptb_erasesize)
      : ptb_erasesize_(ptb_erasesize), sections_(sections), package_(make_package(sections)),
        package_crc_(reference_crc32(reinterpret_cast<const uint8_t *>(package_.data()), package_.size())) {}

  // A fresh device with the package.
  void install(sim::SimPlatform &sim) {
    DeviceOptions options;
    options.ptb_erasesize = ptb_erasesize_;
    install_device(sim, options);
    sim.set_file(package_path, package_);
  }

  // The clean run, whose operation counts bound the sweeps.
  void run_clean(sim::SimPlatform &sim) {
    install(sim);
    ASSERT_EQ(update::update_firmware(package_path), 0);
    ASSERT_TRUE(sim.violations().empty());
  }

  // Checks one run of the sweep of `kind` on `partition`.
  void check(sim::SimPlatform &sim, const Kind &kind, int partition, uint64_t n, int result,
             const StepTracker &tracker, Tally &tally) {
    ++tally.codes[result];
    const std::vector<uint8_t> t = stored_table(sim);
    const std::string &err = sim.stderr_text();
    check_violations(sim, kind, partition, tally);
    if (!tracker.fired_step()) {
      EXPECT_EQ(result, 0) << "no fault fired";
      expect_complete(sim, t);
      return;
    }
    const std::string &step = *tracker.fired_step();
    SCOPED_TRACE("fired in step \"" + step + "\"");
    const std::map<std::string, int> codes = step_codes();
    ASSERT_TRUE(codes.count(step) != 0) << step;
    if (result == 0) {
      // Nothing may claim success for an update that did not happen.
      expect_complete(sim, t);
      if (step != "report") {
        ++tally.absorbed;
      }
      return;
    }
    EXPECT_EQ(result, codes.at(step));
    const auto text = [](std::string line) { return line.substr(0, line.size() - 1); };
    const bool ai = step == "ai" || step == "room ai";
    ++tally.closing[ai ? text(last_line(err, 1)) + " | " + text(last_line(err)) : text(last_line(err))];
    // The failure is told on standard error, closing with the step's line.
    EXPECT_FALSE(err.empty());
    if (step == "prepare") {
      EXPECT_EQ(last_line(err), "flprog_get_part_table faild!\n");
    } else if (step == "cmdline") {
      EXPECT_EQ(last_line(err), "update cmdline faild!\n");
    } else if (ai) {
      EXPECT_EQ(last_line(err), "nand_flash_write_file unkown parttition faild!\n");
      EXPECT_TRUE(writer_closing_line(last_line(err, 1))) << err;
    } else {
      EXPECT_TRUE(writer_closing_line(last_line(err))) << err;
    }
    // A failed call of the tool's own is reported with its error number.
    if (kind.fault == Fault::nth_operation && !tracker.fired_in_command()) {
      EXPECT_THAT(err, HasSubstr(std::string(": ") + std::strerror(kind.error) + "\n"));
    }
    // The command line still names the running slot, and nothing recorded the
    // section whose write failed.
    if (!valid_table(t)) {
      tally.ptb_lost.push_back("fault " + std::to_string(n) + " in step \"" + step + "\"");
      return;
    }
    if (partition != 2) {
      EXPECT_EQ(record_of(t, partition), record_of(ptb_before_, partition));
    }
    expect_earlier_steps(sim, t, step);
    if (cmdline_of(t) == new_cmdline && step == "cmdline" && stored_before_fault(sim.mtd("/dev/mtd2"))) {
      // The switch's store was programmed whole and only its read-back
      // failed: flash cannot take it back. The device is then updated
      // completely, although the result says -10.
      expect_complete(sim, t);
      ++tally.switched_reported_failed;
      return;
    }
    EXPECT_EQ(cmdline_of(t), old_cmdline);
  }

  std::vector<uint8_t> ptb_before_;

private:
  // Every section on flash and recorded, the device tree installed, the
  // command line switched.
  void expect_complete(sim::SimPlatform &sim, const std::vector<uint8_t> &t) {
    ASSERT_TRUE(valid_table(t));
    EXPECT_EQ(cmdline_of(t), new_cmdline);
    for (const Target &target : targets) {
      expect_written(sim, t, target);
    }
    expect_tree_installed(t);
  }

  // The section on flash, 0xFF-padded to the page, and its record: crc32 (the
  // whole package), ver_num, ver_date, img_len, mem_addr, flag, magic.
  void expect_written(sim::SimPlatform &sim, const std::vector<uint8_t> &t, const Target &target) {
    SCOPED_TRACE("partition " + std::to_string(target.partition));
    const PackageSection &s = section(target.entry);
    const std::string expected = padded(s.data);
    EXPECT_TRUE(flash_text(sim.mtd(device_of(target.partition)), 0, expected.size()) == expected);
    expect_record(t, target.partition, s, package_crc_);
  }

  void expect_tree_installed(const std::vector<uint8_t> &t) {
    const std::string &tree = section(4).data;
    EXPECT_TRUE(std::equal(tree.begin(), tree.end(), t.begin() + 6208,
                           [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; }));
  }

  // What the steps before the failed one left: before the first request
  // nothing is programmed anywhere; after it, every section written before
  // the failed step stays written and recorded (the device tree too).
  void expect_earlier_steps(sim::SimPlatform &sim, const std::vector<uint8_t> &t, const std::string &step) {
    const std::vector<std::string> order = {"bld", "ker2", "fs2", "bst", "", "ai", "cmdline"};
    const auto failed = std::find(order.begin(), order.end(), step);
    if (failed == order.end()) {
      for (const Target &target : targets) {
        EXPECT_TRUE(sim.mtd(device_of(target.partition)).programmed_pages().empty()) << target.step;
      }
      EXPECT_TRUE(sim.mtd("/dev/mtd2").programmed_pages().empty());
      return;
    }
    for (auto it = order.begin(); it != failed; ++it) {
      if (it->empty()) {
        expect_tree_installed(t);
      }
      for (const Target &target : targets) {
        if (*it == target.step) {
          expect_written(sim, t, target);
        }
      }
    }
  }

  // No NAND rule broken. One exception the tool cannot see: flash_eraseall
  // skips a block whose erase fails and still exits 0, so the page loop
  // programs pages that still hold the old image. The read-back then fails
  // the write; the double programs are counted and reported.
  void check_violations(sim::SimPlatform &sim, const Kind &kind, int partition, Tally &tally) {
    const std::vector<std::string> violations = sim.violations();
    if (violations.empty()) {
      return;
    }
    const bool hidden_erase =
        kind.fault == Fault::nth_operation && kind.op == sim::OpKind::erase && partition != 2;
    const uint32_t block_bytes = sim.mtd(device_of(partition)).geometry().erasesize;
    std::optional<uint32_t> failed_block;
    for (const sim::Op &op : sim.mtd(device_of(partition)).log()) {
      if (op.kind == sim::OpKind::erase && op.result < 0) {
        failed_block = static_cast<uint32_t>(op.offset / block_bytes);
      }
    }
    const std::string prefix = device_of(partition) + ": page ";
    for (const std::string &v : violations) {
      const bool explained = hidden_erase && failed_block &&
                             v.ends_with("programmed twice without an erase") && v.starts_with(prefix) &&
                             std::stoul(v.substr(prefix.size())) / (block_bytes / 2048) == *failed_block;
      EXPECT_TRUE(explained) << v;
    }
    ++tally.hidden_erase_double;
  }

  const PackageSection &section(int entry) const {
    for (const PackageSection &s : sections_) {
      if (s.index == entry) {
        return s;
      }
    }
    throw std::logic_error("no such section");
  }

  uint32_t ptb_erasesize_;
  std::vector<PackageSection> sections_;
  std::string package_;
  uint32_t package_crc_;
};

struct SweepCase {
  const Kind *kind;
  int partition;
  uint32_t ptb_erasesize = block_size;
};

std::string sweep_name(const SweepCase &c);

void PrintTo(const SweepCase &c, std::ostream *os) { *os << sweep_name(c); }

std::string sweep_name(const SweepCase &c) {
  const std::string where = c.partition != 2                ? partition_labels[c.partition]
                            : c.ptb_erasesize == block_size ? "ptb"
                                                            : "ptb16k";
  return std::string(c.kind->name) + "_" + where;
}

std::string case_name(const ::testing::TestParamInfo<SweepCase> &p) { return sweep_name(p.param); }

// The failed runs accepted to leave no valid table in the PTB's first good
// block, by sweep: a PTB store whose erase went through and whose program
// failed, when the failing block's marker never reaches the flash (the boot
// loader will look into the erased block) or the next good block fails too
// (the table moves once per store). A single failing operation never loses
// the table: the worn block is retired and the table stored in the next good
// block; a marker that lands although its page reported a failure retires
// the block as well. Each run is named by its fault number and
// the step the fault fired in ("" is the device tree).
//
// With 16 KiB blocks each store erases and programs three blocks, so each of
// those losses comes three times; and an erase refused with another error
// than EIO (which the kernel gives for a request's form, so never for one
// block of a well-formed series) after the span's first block was erased
// leaves it erased.
std::vector<std::string> accepted_ptb_losses(const std::string &sweep) {
  // The seven PTB stores of the update: one per written section, the device
  // tree included, then the command line's.
  const std::vector<std::string> steps = {"bld", "ker2", "fs2", "bst", "", "ai", "cmdline"};
  const auto runs = [&](int blocks, std::initializer_list<int> within) {
    std::vector<std::string> names;
    for (size_t store = 0; store < steps.size(); ++store) {
      for (const int k : within) {
        const size_t n = store * static_cast<size_t>(blocks) + static_cast<size_t>(k) + 1;
        names.push_back("fault " + std::to_string(n) + " in step \"" + steps[store] + "\"");
      }
    }
    return names;
  };
  if (sweep == "write_unmarkable_ptb" || sweep == "write_twice_ptb") {
    return runs(1, {0});
  }
  if (sweep == "write_unmarkable_ptb16k" || sweep == "write_twice_ptb16k") {
    return runs(3, {0, 1, 2});
  }
  if (sweep == "erase_einval_ptb16k") {
    return runs(3, {1, 2});
  }
  return {};
}

std::vector<SweepCase> all_cases() {
  std::vector<SweepCase> cases;
  for (const Kind &kind : kinds) {
    for (const int partition : {1, 7, 8, 0, 9, 2}) {
      if ((kind.ptb_only && partition != 2) || (kind.sections_only && partition == 2)) {
        continue;
      }
      cases.push_back({&kind, partition});
    }
    // The PTB on erase blocks of 16 KiB, a span of three.
    if (!kind.sections_only) {
      cases.push_back({&kind, 2, small_block});
    }
  }
  return cases;
}

class UpdateFaultSweep : public ::testing::TestWithParam<SweepCase> {};

TEST_P(UpdateFaultSweep, EveryOperationFailingInTurn) {
  const Kind &kind = *GetParam().kind;
  const int partition = GetParam().partition;
  const std::string device = device_of(partition);
  FaultSweep sweep(full_sections(), GetParam().ptb_erasesize);

  // The clean run bounds the sweep: one run per operation of the kind on the
  // device, and one more in which the fault never fires.
  uint64_t runs = 0;
  std::vector<uint32_t> units; // the blocks to stick or the pages to spoil
  {
    SimDevice machine;
    sim::SimPlatform &sim = machine.sim;
    sweep.run_clean(sim);
    if (HasFatalFailure()) {
      return;
    }
    sim::NandSim &chip = sim.mtd(device);
    if (kind.fault == Fault::stuck_erase) {
      units = erased_blocks(chip);
      runs = units.size() + 1;
    } else if (kind.fault == Fault::ecc_page) {
      units = chip.programmed_pages();
      runs = units.size() + 1;
    } else {
      runs = count_ops(chip, kind.op) + 1;
    }
  }

  Tally tally;
  for (uint64_t n = 1; n <= runs; ++n) {
    SCOPED_TRACE(std::string(kind.name) + " fault " + std::to_string(n) + " on " + device);
    SimDevice machine;
    sim::SimPlatform &sim = machine.sim;
    sweep.install(sim);
    sweep.ptb_before_ = stored_table(sim);
    sim::NandSim &chip = sim.mtd(device);
    std::function<bool()> fired;
    switch (kind.fault) {
    case Fault::nth_operation:
      chip.fail_nth(kind.op, n, kind.error);
      if (kind.also == Also::lost_marker) {
        for (uint32_t block = 0; block < chip.block_count(); ++block) {
          chip.lose_marker(block);
        }
      } else if (kind.also == Also::weak_marker) {
        chip.weaken_markers();
      } else if (kind.also == Also::next) {
        chip.fail_nth(kind.op, n + 1, kind.error);
      }
      fired = [&chip, &kind, n] { return count_ops(chip, kind.op) >= n; };
      break;
    case Fault::silent_write:
      fired = [] { return false; }; // the tracker notes the step itself
      break;
    case Fault::stuck_erase:
      if (n <= units.size()) {
        const uint32_t block = units[n - 1];
        chip.stick_erase(block);
        fired = [&chip, block] {
          const std::vector<uint32_t> erased = erased_blocks(chip);
          return std::binary_search(erased.begin(), erased.end(), block);
        };
      } else {
        fired = [] { return false; };
      }
      break;
    case Fault::ecc_page:
      if (n <= units.size()) {
        const uint64_t at = uint64_t{units[n - 1]} * 2048;
        chip.ecc_error(units[n - 1]);
        fired = [&chip, at] {
          return std::any_of(chip.log().begin(), chip.log().end(), [at](const sim::Op &op) {
            return op.kind == sim::OpKind::read && op.offset <= at && at < op.offset + op.length;
          });
        };
      } else {
        fired = [] { return false; };
      }
      break;
    }
    StepTracker tracker(sim, device, fired);
    if (kind.fault == Fault::silent_write) {
      tracker.corrupt_nth_write(n);
    }
    int result = 1;
    {
      platform::ScopedPlatform guard(tracker);
      try {
        result = update::update_firmware(package_path);
      } catch (const sim::ProcessExit &exit) {
        ADD_FAILURE() << "the process ended with status " << exit.status;
        continue;
      }
    }
    sweep.check(sim, kind, partition, n, result, tracker, tally);
    (void)machine.take_violations(); // judged by the check
  }

  std::cout << "sweep " << sweep_name(GetParam()) << ": " << runs << " runs:";
  for (const auto &[code, count] : tally.codes) {
    std::cout << " " << code << " x" << count;
  }
  std::cout << "; absorbed " << tally.absorbed << ", PTB lost " << tally.ptb_lost.size()
            << ", switched but reported failed " << tally.switched_reported_failed
            << ", double programs after a hidden erase failure " << tally.hidden_erase_double << "\n";
  for (const auto &[line, count] : tally.closing) {
    std::cout << "    x" << count << " " << line << "\n";
  }
  EXPECT_THAT(tally.ptb_lost, ::testing::ElementsAreArray(accepted_ptb_losses(sweep_name(GetParam()))));
}

INSTANTIATE_TEST_SUITE_P(Kinds, UpdateFaultSweep, ::testing::ValuesIn(all_cases()), case_name);

} // namespace
