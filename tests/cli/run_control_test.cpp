/*
 * Runs the whole update tool on a simulated device and checks what an operator could see
 * afterwards: exit status or ending signal, both output streams, the outcome log and the flash. A
 * typical case installs the device, puts a package at the default path, arranges a failure and
 * calls RunControlTest::run, which turns the simulator's exceptions into numbers. Codes are
 * negative inside the tool and appear as 256 plus the code outside, so -2 ends as 254. Where a
 * fault must strike at an exact moment, a ForwardingPlatform subclass sits between the tool and
 * the simulator and acts on one chosen call. Parser state outlives a run, so a test that runs the
 * tool twice calls reset_option_parser in between.
 */
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "cli/cli.h"
#include "tests/support/argv.h"
#include "tests/support/forwarding_platform.h"
#include "tests/support/option_parser.h"
#include "tests/support/outcome_log.h"
#include "tests/support/sim_fixture.h"
#include "tests/support/update_device.h"
#include "tests/support/usage_text.h"

namespace {

using namespace testing_support;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

// Works on its own copy, so the caller's sections stay complete. Matching goes by the section's
// index field, not by its position in the vector.
std::vector<PackageSection> without(std::vector<PackageSection> sections,
                                    std::initializer_list<int> indexes) {
  std::erase_if(sections, [&](const PackageSection &s) {
    return std::find(indexes.begin(), indexes.end(), s.index) != indexes.end();
  });
  return sections;
}

class RunControlTest : public SimTest {
protected:
  void SetUp() override { reset_option_parser(); }
  void install(const DeviceOptions &options = {}) { install_device(sim, options); }
  // Uses the path the tool falls back to when no package name is given, so the cases can pass
  // options alone.
  void put_package(const std::vector<PackageSection> &sections) {
    sim.set_file("/dev/shm/updateFW.bin", make_package(sections));
  }

  // Runs the program with the words; the exit status as the system makes it
  // (the low 8 bits of the code handed to the process exit).
  int run(const std::vector<std::string> &words) {
    // There are three ways out: an exit gives 0 to 255, a signal gives -1 and sets ended_by, and a
    // plain return is reported as a failure. Since a masked status is never negative, -1 cannot be
    // confused with one.
    Argv line("update", words);
    try {
      cli::run_requests(line.argc(), line.argv());
    } catch (const sim::ProcessExit &e) {
      return e.status & 0xFF;
    } catch (const sim::ProcessSignalled &e) {
      ended_by = e.signal;
      return -1;
    }
    ADD_FAILURE() << "run_requests returned";
    return -1;
  }
  int ended_by = 0; // the signal that ended the last run (run gave -1)
  // Two characters of prefix, eight digits and the terminator take 11 of the 16 bytes.
  static std::string hex8(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
  }
  // The checksum of the whole package, as the section records carry it.
  std::string crc_text() const {
    const std::string &package = sim.file("/dev/shm/updateFW.bin").content;
    return hex8(reference_crc32(reinterpret_cast<const uint8_t *>(package.data()), package.size()));
  }
  // The checksum the table on flash must carry.
  std::string ptb_crc_text() {
    // The checksum leaves out the table's first 8 bytes and covers the 40952 bytes from 8 to
    // 40959. It is computed from the flash as it is now, so call this after the run whose output
    // is checked.
    const std::vector<uint8_t> table = sim.mtd("/dev/mtd2").bytes(0, 40960);
    return hex8(reference_crc32(table.data() + 8, table.size() - 8));
  }
  bool has_log() const { return sim.file_exists("/mnt/nand/upfw.log"); }
  std::string log() const { return sim.file("/mnt/nand/upfw.log").content; }
};

TEST_F(RunControlTest, ResultTexts) {
  // The spellings are the tool's exact output and must stay as they are. Codes -16 and -17 have no
  // text of their own, though they come from real steps: further down they appear as status 240
  // for the device tree and 239 for bst.
  const std::vector<std::pair<int, std::string>> table = {
      {0, "update success!"},
      {-1, "update faild!"},
      {-2, "verify update firmware faild!"},
      {-3, "analysis update firmware faild!"},
      {-4, "update ptb partition faild!"},
      {-5, "update bld partition faild!"},
      {-6, "update hal partition faild!"},
      {-7, "update dsp partition faild!"},
      {-8, "update kernel partition faild!"},
      {-9, "update filesys partition faild!"},
      {-10, "update cmdline faild!"},
      {-11, "kernel 1 version mismatch!"},
      {-12, "kernel 2 version mismatch!"},
      {-13, "unknow error!"},
      {-16, "unknow error!"},
      {-17, "unknow error!"},
      {1, "unknow error!"},
      {255, "unknow error!"},
  };
  for (const auto &[code, text] : table) {
    SCOPED_TRACE(code);
    EXPECT_EQ(cli::update_result_text(code), text);
  }
}

TEST_F(RunControlTest, NoOptionsPrintsNothing) {
  // With no words there is nothing to do, so neither a device nor a package has to be installed
  // for this run.
  EXPECT_EQ(run({}), 0);
  EXPECT_EQ(sim.console_text(), "");
  EXPECT_FALSE(has_log());
}

TEST_F(RunControlTest, SuccessfulUpdateIsLogged) {
  install();
  put_package(full_sections());
  EXPECT_EQ(run({"-u"}), 0);
  EXPECT_TRUE(sim.stdout_text().starts_with(
      "version = 31.7.0.81\nfdt is in the PTB block \nBegin update /dev/shm/updateFW.bin \n"
      "Verify image /dev/shm/updateFW.bin \n"));
  EXPECT_EQ(sim.stderr_text(), "update success!\n");
  // The log takes two records per outcome, first the number and then the text. Most cases below
  // compare the whole file, so an extra record would fail them too.
  EXPECT_EQ(log(), log_record("0\n") + log_record("update success!\n"));
}

TEST_F(RunControlTest, ExistingLogIsRemovedFirst) {
  install();
  put_package(full_sections());
  sim.set_file("/mnt/nand/upfw.log", "old outcome\n");
  EXPECT_EQ(run({"-u"}), 0);
  EXPECT_EQ(sim.stderr_text(), "Has update, update again!update success!\n");
  // The old log has to go before any other command runs; otherwise its text could be taken for the
  // outcome of this update.
  EXPECT_EQ(sim.commands().front(), "rm -f /mnt/nand/upfw.log");
  EXPECT_EQ(log(), log_record("0\n") + log_record("update success!\n"));
}

// --- Every failure of the update, logged, as exit status ---------------------

struct FailureCase {
  const char *name;
  // Called before the device is installed and the package is written, so it can alter the sections
  // and the device options as well as arm faults on the machine.
  std::function<void(sim::SimPlatform &, std::vector<PackageSection> &, DeviceOptions &)> arrange;
  // The 8-bit form the caller sees; the test derives the logged code from it.
  int status;
  std::string text;
  std::string stderr_tail; // before the echo of the text
};

class UpdateFailure : public RunControlTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(UpdateFailure, IsLoggedAndEndsWithTheCode) {
  const FailureCase &c = GetParam();
  std::vector<PackageSection> sections = full_sections();
  DeviceOptions options;
  // Must come before install and put_package, which use the options and sections it may have
  // changed.
  c.arrange(sim, sections, options);
  install(options);
  put_package(sections);
  EXPECT_EQ(run({"-u"}), c.status);
  // Undoes the 8-bit wrap: status 254 gives -2, and 239 gives -17. This holds only for failures,
  // whose codes are negative.
  const int code = c.status - 256;
  EXPECT_EQ(log(), log_record(std::to_string(code) + "\n") + log_record(c.text + "\n"));
  // Only the end of standard error is compared, because the lines before it depend on how far the
  // update got before the step failed.
  EXPECT_THAT(sim.stderr_text(), EndsWith(c.stderr_tail + c.text + "\n"));
  EXPECT_THAT(sim.stdout_text(), Not(HasSubstr("Get new ptb information!")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateFailure,
    ::testing::Values(FailureCase{"Verify",
                                  [](sim::SimPlatform &, std::vector<PackageSection> &s, DeviceOptions &) {
                                    // Spoils the digest of the kernel section, so the package
                                    // already fails verification and the update stops with -2.
                                    s[1].bad_digest = true;
                                  },
                                  254, "verify update firmware faild!",
                                  "check_img_md5 ker failed\nVerify update firmware faild!\n"},
                      FailureCase{"UnknownSlot",
                                  [](sim::SimPlatform &, std::vector<PackageSection> &, DeviceOptions &o) {
                                    // A root device on the network names neither slot, so the tool
                                    // cannot tell where to write and stops with -4.
                                    o.proc_cmdline = "root=/dev/nfs";
                                  },
                                  252, "update ptb partition faild!", "  unknow cmdline!\n"},
                      FailureCase{"MtdTable",
                                  [](sim::SimPlatform &sim, std::vector<PackageSection> &, DeviceOptions &) {
                                    // Without pipes the list of flash partitions cannot be read.
                                    // This shares code -4 with the unknown slot; only the line
                                    // before the text tells them apart.
                                    sim.fail_pipes();
                                  },
                                  252, "update ptb partition faild!", "get_mtd_info faild!\n"},
                      FailureCase{"NoKernel",
                                  [](sim::SimPlatform &, std::vector<PackageSection> &s, DeviceOptions &) {
                                    // A package without a kernel gives the same code, -8, as a
                                    // kernel that cannot be written.
                                    s = without(s, {1});
                                  },
                                  248, "update kernel partition faild!", "No kernel image!\n"},
                      FailureCase{"Bld",
                                  [](sim::SimPlatform &sim, std::vector<PackageSection> &, DeviceOptions &) {
                                    // A failed erase prints the same line for each partition, so
                                    // the code and text carry the difference: mtd1 here is bld and
                                    // gives -5.
                                    sim.fail_eraseall("/dev/mtd1");
                                  },
                                  251, "update bld partition faild!", "Fail on erase mtd device!\n"},
                      FailureCase{"Kernel",
                                  [](sim::SimPlatform &sim, std::vector<PackageSection> &, DeviceOptions &) {
                                    sim.fail_eraseall("/dev/mtd7");
                                  },
                                  248, "update kernel partition faild!", "Fail on erase mtd device!\n"},
                      FailureCase{"Filesys",
                                  [](sim::SimPlatform &sim, std::vector<PackageSection> &, DeviceOptions &) {
                                    sim.fail_eraseall("/dev/mtd8");
                                  },
                                  247, "update filesys partition faild!", "Fail on erase mtd device!\n"},
                      FailureCase{"Bst",
                                  [](sim::SimPlatform &sim, std::vector<PackageSection> &, DeviceOptions &) {
                                    sim.fail_eraseall("/dev/mtd0");
                                  },
                                  239, "unknow error!", "Fail on erase mtd device!\n"},
                      FailureCase{"DeviceTreeTooLong",
                                  [](sim::SimPlatform &, std::vector<PackageSection> &s, DeviceOptions &) {
                                    // One byte too many. The tree starts at byte 6208 of the
                                    // 40960-byte table, which leaves 40960 - 6208 = 34752 bytes
                                    // for it.
                                    s[4].data = device_tree(34753, 1);
                                  },
                                  240, "unknow error!",
                                  "Device tree of 34753 bytes does not fit the 34752-byte FDT area!\n"},
                      FailureCase{
                          "Ai",
                          [](sim::SimPlatform &sim, std::vector<PackageSection> &,
                             DeviceOptions &) { sim.fail_eraseall("/dev/mtd9"); },
                          255, "update faild!",
                          "Fail on erase mtd device!\nnand_flash_write_file unkown parttition faild!\n"}),
    [](const auto &p) { return std::string(p.param.name); });

// PTB writes of a full update: bld, kernel, root file system, bst, device
// tree, ai, command line. The Nth write refused (EROFS: no worn block to
// retire) fails that step.
struct PtbWriteCase {
  const char *name;
  // Counted from 1 over the writes to the PTB device, so 5 is the device tree and 7 the command
  // line.
  int write;
  int status;
  std::string text;
  // What the step prints itself before the result text is echoed. The device tree step adds
  // nothing here, while the command line step prints the same sentence, which therefore appears
  // twice.
  std::string own_line;
};

class PtbWriteFailure : public RunControlTest, public ::testing::WithParamInterface<PtbWriteCase> {};

TEST_P(PtbWriteFailure, FailsThatStep) {
  const PtbWriteCase &c = GetParam();
  install();
  put_package(full_sections());
  // The fault is armed after the device and the package are in place, just before the run it is
  // meant for.
  sim.mtd("/dev/mtd2").fail_nth(sim::OpKind::write, static_cast<uint64_t>(c.write), EROFS);
  EXPECT_EQ(run({"-u"}), c.status);
  EXPECT_EQ(log(), log_record(std::to_string(c.status - 256) + "\n") + log_record(c.text + "\n"));
  EXPECT_THAT(sim.stderr_text(), EndsWith(c.own_line + c.text + "\n"));
  EXPECT_THAT(sim.stdout_text(), Not(HasSubstr("Get new ptb information!")));
}

INSTANTIATE_TEST_SUITE_P(Cases, PtbWriteFailure,
                         ::testing::Values(PtbWriteCase{"DeviceTree", 5, 240, "unknow error!", ""},
                                           PtbWriteCase{"Cmdline", 7, 246, "update cmdline faild!",
                                                        "update cmdline faild!\n"}),
                         [](const auto &p) { return std::string(p.param.name); });

// --- Run control's own paths ---------------------------------------------------

TEST_F(RunControlTest, CompatibilityRefusalIsLoggedAndNothingRuns) {
  // Changes two entries of the table so that the compatibility check refuses the device. That
  // check runs once for the whole command line, ahead of the listing and the update.
  DeviceOptions options;
  options.ptb = device_ptb()
                    .entry(8, 0x1E07004F, 0x07E50B1E, 0x02000000)
                    .entry(11, 0x1E070050, 0x07E50C1F, 0x02400000)
                    .build();
  install(options);
  put_package(full_sections());
  // The listing is asked for first and still does not run, because the refusal with -14, seen as
  // 242, comes before any request is served.
  EXPECT_EQ(run({"-l", "-u"}), 242);
  EXPECT_EQ(log(), log_record("-14\n") + log_record("CPU not match firmware, update exit.\n"));
  EXPECT_THAT(sim.stderr_text(), EndsWith("CPU not match firmware, update exit.\n"));
  EXPECT_THAT(sim.stdout_text(), Not(HasSubstr("List upfw")));
  EXPECT_THAT(sim.stdout_text(), Not(HasSubstr("Begin update")));
  // mtd7 is where the kernel would have gone; no programmed page means the update never reached
  // it.
  EXPECT_TRUE(sim.mtd("/dev/mtd7").programmed_pages().empty());
}

TEST_F(RunControlTest, FailedListingEndsWithoutLog) {
  install();
  // The package does not exist. A failed listing ends with 255 like other failures, but the log is
  // kept for unpacking and updating, so none is written.
  EXPECT_EQ(run({"-l", "/dev/shm/missing.bin"}), 255);
  EXPECT_EQ(sim.stdout_text(), "List upfw /dev/shm/missing.bin infomation.\n");
  EXPECT_EQ(
      sim.stderr_text(),
      "open output imager: No such file or directory\nList upfw /dev/shm/missing.bin infomation failed!\n");
  EXPECT_FALSE(has_log());
}

TEST_F(RunControlTest, ListingAloneSkipsTheCheck) {
  install();
  put_package(full_sections());
  EXPECT_EQ(run({"-l"}), 0);
  // The output begins with the listing itself; the version line that the compatibility check
  // prints is absent.
  EXPECT_TRUE(sim.stdout_text().starts_with("List upfw /dev/shm/updateFW.bin infomation.\nImage info: \n"));
  EXPECT_FALSE(has_log());
}

TEST_F(RunControlTest, ListingWithUpdateRunsTheCheckFirst) {
  install();
  put_package(full_sections());
  EXPECT_EQ(run({"-l", "-u"}), 0);
  // Adding -u puts the lines of the compatibility check ahead of the listing, although -l stands
  // first on the command line.
  EXPECT_TRUE(sim.stdout_text().starts_with(
      "version = 31.7.0.81\nfdt is in the PTB block \nList upfw /dev/shm/updateFW.bin infomation.\n"));
  EXPECT_THAT(sim.stdout_text(), HasSubstr("infomation.\nImage info: \n"));
  EXPECT_EQ(log(), log_record("0\n") + log_record("update success!\n"));
}

TEST_F(RunControlTest, FailedUnpackingIsLoggedAndTheUpdateDoesNotRun) {
  install();
  put_package(full_sections());
  // Unpacking creates its files in this directory, so refusing writes there makes it fail after it
  // has announced itself.
  sim.fail_dir_writes("/dev/shm", EACCES);
  // -a is served before -u and its failure ends the process, so the update never announces itself
  // and the log carries only the unpacking's outcome.
  EXPECT_EQ(run({"-a", "-u"}), 255);
  EXPECT_EQ(log(), log_record("-1\n") + log_record("Analysis /dev/shm/updateFW.bin faild!\n"));
  EXPECT_THAT(sim.stdout_text(), HasSubstr("Analysis image /dev/shm/updateFW.bin \n"));
  EXPECT_THAT(sim.stderr_text(), EndsWith("Analysis /dev/shm/updateFW.bin faild!\n"));
  EXPECT_THAT(sim.stdout_text(), Not(HasSubstr("Begin update")));
}

// The longest package name the command line takes (127 characters) gives a
// 144-byte message: it reaches the log whole.
TEST_F(RunControlTest, AnalysisMessageOfTheLongestPackageNameIsLoggedWhole) {
  install();
  // 9 characters of directory and 118 of name make 127, the most the command line accepts.
  const std::string path = "/dev/shm/" + std::string(118, 'p');
  put_package(full_sections());
  // put_package knows only the default path, so the package is copied from there to the long one.
  sim.set_file(path, sim.file("/dev/shm/updateFW.bin").content);
  sim.fail_dir_writes("/dev/shm", EACCES);
  EXPECT_EQ(run({"-a", path}), 255);
  const std::string message = "Analysis " + path + " faild!\n";
  // 9 characters before the path, 127 of path and 8 after it, newline included. The assertion
  // guards the test itself: a shorter message would no longer probe the limit.
  ASSERT_EQ(message.size(), 144u);
  EXPECT_EQ(log(), log_record("-1\n") + log_record(message));
}

TEST_F(RunControlTest, AnalysisAloneSucceedsWithoutLog) {
  install();
  put_package(full_sections());
  EXPECT_EQ(run({"-a"}), 0);
  // Unpacking logs only when it fails; a success leaves no record.
  EXPECT_FALSE(has_log());
}

TEST_F(RunControlTest, HelpThenUpdate) {
  install();
  put_package(full_sections());
  EXPECT_EQ(run({"--help", "-u"}), 0);
  // The usage text comes out while the options are still being parsed, so it stands before the
  // first line of the compatibility check.
  EXPECT_TRUE(sim.stdout_text().starts_with(std::string(usage_text) + "version = 31.7.0.81\n"));
  EXPECT_EQ(log(), log_record("0\n") + log_record("update success!\n"));
}

TEST_F(RunControlTest, UnwritableLogKeepsTheStatus) {
  install();
  put_package(full_sections());
  // The log lives in this directory, so opening it fails. The run must still end with the code of
  // the update, not with one for the log.
  sim.fail_dir_writes("/mnt/nand", EACCES);
  std::vector<PackageSection> sections = full_sections();
  sections[1].bad_digest = true;
  put_package(sections);
  EXPECT_EQ(run({"-u"}), 254);
  // The complaint about the log is the last line here; the usual echo of the result text does not
  // follow it.
  EXPECT_THAT(sim.stderr_text(),
              EndsWith("Verify update firmware faild!\nopen /mnt/nand/upfw.log: Permission denied\n"));
}

// Removes /dev/mtd2 when the kernel partition is erased.
class VanishingPtb : public ForwardingPlatform {
public:
  // The same object is held twice: the base forwards platform calls to it, and sim_ gives access
  // to the simulator's own controls, such as removing a device.
  VanishingPtb(sim::SimPlatform &inner) : ForwardingPlatform(inner), sim_(inner) {}
  int run_command(const char *command) override {
    // The erase runs first and succeeds, so the failure shows up in the next step that opens the
    // PTB and not in the kernel's erase.
    const int status = inner_.run_command(command);
    // The comparison is exact, including the blank at the end of the command; without it the
    // device would never be removed.
    if (std::string(command) == "/usr/sbin/flash_eraseall /dev/mtd7 ") {
      sim_.remove_mtd("/dev/mtd2");
    }
    return status;
  }

private:
  sim::SimPlatform &sim_;
};

TEST_F(RunControlTest, PtbDeviceVanishingMidUpdateEndsWithStatus1) {
  install();
  put_package(full_sections());
  VanishingPtb vanishing(sim);
  // From here to the end of the test the tool's platform calls go through `vanishing`. The
  // installation above went straight to the simulator.
  platform::ScopedPlatform scoped(vanishing);
  // Status 1 and a missing log set this apart from a failed step, which logs its negative code
  // before it exits.
  EXPECT_EQ(run({"-u"}), 1);
  EXPECT_THAT(sim.stderr_text(), EndsWith("open PTB: No such file or directory\n"));
  EXPECT_FALSE(has_log());
}

// --- Signals: acted on between steps, the process ended by them ---------------

// Sends the signal as the command starts whose text holds `word`.
class SignalAtCommand : public ForwardingPlatform {
public:
  SignalAtCommand(sim::SimPlatform &inner, std::string word, int signal)
      : ForwardingPlatform(inner), sim_(inner), word_(std::move(word)), signal_(signal) {}
  int run_command(const char *command) override {
    // The signal is sent before the command is forwarded, so it is already pending while the
    // command does its work.
    if (std::string(command).find(word_) != std::string::npos) {
      sim_.send_signal(signal_);
    }
    return inner_.run_command(command);
  }

private:
  sim::SimPlatform &sim_;
  std::string word_;
  int signal_;
};

// Once bld is begun, a held signal waits until the device tree is installed:
// the kernel, root file system and bst in between are written too, the
// update stops before ai, and the slot is not switched.
TEST_F(RunControlTest, SignalAfterBldIsBegunWaitsForTheDeviceTree) {
  // Two ways to hit the critical stretch: by counting flash operations in the simulator, or by
  // recognising a command's text as it starts.
  struct Moment {
    const char *name;
    uint64_t after_operation; // or 0: at the command holding `command`
    const char *command;
  };
  for (const Moment &moment : {Moment{"the first block erase of bld", 1, ""},
                               Moment{"the kernel's erase command", 0, "flash_eraseall /dev/mtd7 "}}) {
    SCOPED_TRACE(moment.name);
    // A new machine for each moment, so that flash, log and console of the first run cannot
    // satisfy the checks of the second. The fixture's own sim is not used.
    SimDevice device;
    sim::SimPlatform &machine = device.sim;
    install_device(machine);
    const std::vector<PackageSection> sections = full_sections();
    machine.set_file("/dev/shm/updateFW.bin", make_package(sections));
    reset_option_parser();
    SignalAtCommand signalling(machine, moment.command, SIGTERM);
    if (moment.after_operation != 0) {
      machine.signal_after_flash_operation(moment.after_operation, SIGTERM);
    }
    // The counted moment needs no forwarding, because the simulator raises that signal itself; the
    // other one has to pass through SignalAtCommand.
    platform::ScopedPlatform scoped(moment.after_operation != 0 ? static_cast<platform::Platform &>(machine)
                                                                : signalling);
    Argv line("update", {"-u"});
    // Stays 0 if the process exits normally, which then fails the comparison below as well as the
    // check in the handler.
    int signal = 0;
    try {
      cli::run_requests(line.argc(), line.argv());
    } catch (const sim::ProcessSignalled &e) {
      signal = e.signal;
    } catch (const sim::ProcessExit &e) {
      ADD_FAILURE() << "exit " << e.status;
    }
    EXPECT_EQ(signal, SIGTERM);
    // No step failed, so the stop is reported by its signal and then logged as -1 with the general
    // failure text.
    EXPECT_EQ(machine.stderr_text(), "update stopped by SIGTERM\nupdate faild!\n");
    const std::string &out = machine.stdout_text();
    EXPECT_THAT(out, HasSubstr("Update bst partition:\n"));
    // The output must end with the device tree's report, which shows that nothing was started
    // after it. The printed size 0x4b0 is 1200 bytes, the length read back from the table below.
    EXPECT_THAT(out, EndsWith("Update  partition:\n"
                              "dev \t= \n"
                              "offset\t= 0x00009888\n"
                              "size\t= 0x000004b0\n"
                              "addr\t= 0x00000000\n"
                              "flag\t= 0x00000005\n"
                              "date\t= 2022/1/9\n"
                              "version = 0.0.0.17\n"
                              "fdt is in the PTB block \n"
                              "The header crc32 is " +
                              hex8(reference_crc32(machine.mtd("/dev/mtd2").bytes(8, 40952).data(), 40952)) +
                              " \n"));
    // ai comes right after the device tree, so its missing headline marks the point where the
    // update stopped.
    EXPECT_EQ(out.find("Update ai partition:"), std::string::npos);
    const std::vector<uint8_t> table = machine.mtd("/dev/mtd2").bytes(0, 40960);
    EXPECT_EQ(std::string(table.begin() + 6208, table.begin() + 6208 + 1200), sections[4].data);
    EXPECT_EQ(table[3289], '1'); // the command line still names slot 1
    // The new bld and kernel are complete on flash, while mtd9, the ai partition, still holds the
    // image from the installation.
    EXPECT_EQ(flash_text(machine.mtd("/dev/mtd1"), 0, 5000), sections[0].data);
    EXPECT_EQ(flash_text(machine.mtd("/dev/mtd7"), 0, 9000), sections[1].data);
    EXPECT_EQ(flash_text(machine.mtd("/dev/mtd9"), 0, 6144), old_image(9));
    EXPECT_EQ(machine.file("/mnt/nand/upfw.log").content, log_record("-1\n") + log_record("update faild!\n"));
  }
}

TEST_F(RunControlTest, FailedUpdateEndsByTheSignalThatArrivedMeanwhile) {
  install();
  put_package(full_sections());
  sim.fail_eraseall("/dev/mtd1");
  // Commands are counted from 1 here and from 0 in commands(), so the 20th is at(19). The check
  // after the run proves the signal hit bld's erase; if the tool runs more or fewer commands
  // before it, both numbers have to change.
  sim.signal_during_command(20, SIGTERM);
  EXPECT_EQ(run({"-u"}), -1);
  EXPECT_EQ(sim.commands().at(19), "/usr/sbin/flash_eraseall /dev/mtd1 ");
  EXPECT_EQ(ended_by, SIGTERM);
  // The step's own failure decides what is printed and logged, with -5 for bld and no line about
  // being stopped. The signal only decides how the process ends.
  EXPECT_EQ(sim.stderr_text(), "Fail on erase mtd device!\nupdate bld partition faild!\n");
  EXPECT_EQ(log(), log_record("-5\n") + log_record("update bld partition faild!\n"));
}

TEST_F(RunControlTest, SetterStoreCompletesAndLaterOptionsDoNotRun) {
  install();
  sim.signal_after_flash_operation(1, SIGTERM); // the erase of the first store
  // The signal arrives inside the store of -N, which is finished first. Neither -D nor -u is then
  // carried out, although both were on the same command line.
  EXPECT_EQ(run({"-N", "SN-0042", "-D", "9", "-u"}), -1);
  EXPECT_EQ(ended_by, SIGTERM);
  // Exactly one checksum line means exactly one store. The value is calculated from the flash, so
  // it also shows that the table was left consistent.
  EXPECT_EQ(sim.stdout_text(), "fdt is in the PTB block \nThe header crc32 is " + ptb_crc_text() + " \n");
  EXPECT_EQ(sim.stderr_text(), "update stopped by SIGTERM\n");
  const std::vector<uint8_t> table = sim.mtd("/dev/mtd2").bytes(0, 40960);
  // The serial number starts at byte 964. The length 8 is given explicitly so that the terminator
  // after the seven characters is compared too.
  EXPECT_EQ(std::string(table.begin() + 964, table.begin() + 972), std::string("SN-0042\0", 8));
  EXPECT_EQ(table[3200], DeviceOptions().ptb[3200]); // bootdelay as before
  EXPECT_FALSE(has_log());
}

// Sends the signal as the unpacking opens its last output.
class SignalAtUnpacking : public ForwardingPlatform {
public:
  SignalAtUnpacking(sim::SimPlatform &inner, int signal)
      : ForwardingPlatform(inner), sim_(inner), signal_(signal) {}
  int open(const char *path, unsigned flags, unsigned mode) override {
    // The signal goes out just before the file is opened, and the open is still forwarded, so the
    // unpacking can finish its last file.
    if (std::string(path).starts_with("/dev/shm/tools")) {
      sim_.send_signal(signal_);
    }
    return inner_.open(path, flags, mode);
  }

private:
  sim::SimPlatform &sim_;
  int signal_;
};

TEST_F(RunControlTest, SignalDuringUnpackingEndsBeforeTheUpdate) {
  install();
  put_package(full_sections());
  SignalAtUnpacking signalling(sim, SIGQUIT);
  platform::ScopedPlatform scoped(signalling);
  EXPECT_EQ(run({"-a", "-u"}), -1);
  EXPECT_EQ(ended_by, SIGQUIT);
  EXPECT_EQ(sim.stderr_text(), "update stopped by SIGQUIT\n");
  // The file exists although the signal came before its creation: the unpacking is completed, and
  // only the update after it is given up.
  EXPECT_TRUE(sim.file_exists("/dev/shm/tools"));
  EXPECT_THAT(sim.stdout_text(),
              EndsWith("Analysis image /dev/shm/updateFW.bin \nCreate file: /dev/shm/tools \n"));
  EXPECT_FALSE(has_log());
}

// --- The package seal, checked before the compatibility check ----------------

// The slot and boot-loader partitions as install() leaves them: unchanged
// after a refused package.
void expect_flash_unchanged(sim::SimPlatform &sim) {
  for (const int partition : {0, 1, 5, 7, 8, 9, 11}) {
    SCOPED_TRACE(partition);
    const std::string image = old_image(partition);
    // Compares as many bytes as the old image has. The PTB partition, mtd2, is not in this list.
    EXPECT_EQ(sim.mtd("/dev/mtd" + std::to_string(partition)).bytes(0, image.size()), as_bytes(image));
  }
}

struct SealCase {
  const char *name;
  std::function<void(std::string &)> spoil; // applied to the sealed package
  std::string message;
};

// Each damage is combined with each option, so six kinds of damage and two options give twelve
// cases.
class SealRefusal : public RunControlTest,
                    public ::testing::WithParamInterface<std::tuple<SealCase, const char *>> {};

// Refused with -19 (status 237) before the compatibility check: the message
// on standard error and, echoed, in the log; nothing written or unpacked.
TEST_P(SealRefusal, RefusesBeforeTheCompatibilityCheck) {
  const auto &[seal_case, option] = GetParam();
  install();
  // Seal first, then damage. The other way round the seal would be made over the damaged bytes and
  // would match them.
  std::string package = seal_package(make_package(full_sections()));
  seal_case.spoil(package);
  sim.set_file("/dev/shm/updateFW.bin", package);
  EXPECT_EQ(run({option}), 237);
  // Nothing at all on standard output: even the version line of the compatibility check is
  // missing, which proves the order of the two checks.
  EXPECT_EQ(sim.stdout_text(), "");
  // The sentence appears twice because it is printed once as the error and once as the echo of the
  // log record.
  EXPECT_EQ(sim.stderr_text(), seal_case.message + seal_case.message);
  EXPECT_EQ(log(), log_record("-19\n") + log_record(seal_case.message));
  EXPECT_FALSE(sim.file_exists("/dev/shm/tools"));
  expect_flash_unchanged(sim);
}

// The seal sits in the header with its 8-byte magic at 1444, the format at 1452 and the length
// from 1456. A magic that is 8 bits off still counts as a seal, but a damaged one; other damage
// gives a mismatch or an unknown format. An appended byte touches neither header nor sections and
// is still refused.
INSTANTIATE_TEST_SUITE_P(
    Seal, SealRefusal,
    ::testing::Combine(
        ::testing::Values(
            SealCase{"section_byte_changed", [](std::string &p) { p[2048 + 100] ^= 0x40; },
                     "Package seal does not match the package, update exit.\n"},
            SealCase{"entry_address_changed", [](std::string &p) { p[76 + 12] ^= 0x01; },
                     "Package seal does not match the package, update exit.\n"},
            SealCase{"sealed_length_changed", [](std::string &p) { p[1456] ^= 0x01; },
                     "Package seal does not match the package, update exit.\n"},
            SealCase{"byte_appended", [](std::string &p) { p += '\0'; },
                     "Package seal does not match the package, update exit.\n"},
            SealCase{"magic_eight_bits_off", [](std::string &p) { p[1444] ^= 0x0F; p[1451] = static_cast<char>(p[1451] ^ 0xF0); },
                     "Package seal is damaged, update exit.\n"},
            SealCase{"format_two", [](std::string &p) { p[1452] = 2; },
                     "Package seal format 2 is unknown, update exit.\n"}),
        ::testing::Values("-u", "-a")),
    [](const auto &param) {
      // Test names may not contain a dash, so the letter after it selects the suffix, giving names
      // such as format_two_u.
      return std::string(std::get<0>(param.param).name) + (std::get<1>(param.param)[1] == 'u' ? "_u" : "_a");
    });

// A matching seal adds no line: the run begins and ends as the unsealed
// package's does; and a reserved area nine bits from the magic is no seal
// at all.
class SealAccepted : public RunControlTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(SealAccepted, RunsAsTheUnsealedPackage) {
  std::string package = make_package(full_sections());
  // The parameter is a plain character pointer; comparing with a std::string compares the text and
  // not the addresses. "unsealed" matches neither branch and leaves the package as it was made.
  if (GetParam() == std::string("sealed")) {
    package = seal_package(package);
  } else if (GetParam() == std::string("nine_bits_from_magic")) {
    package.replace(1444, 8, "UPFWSEAL");
    package[1444] ^= 0x1F; // five bits
    package[1445] ^= 0x0F; // and four more
  }
  install();
  sim.set_file("/dev/shm/updateFW.bin", package);
  // Both requests in one run, so the unpacking as well as the update has to accept the package.
  EXPECT_EQ(run({"-a", "-u"}), 0);
  EXPECT_TRUE(sim.stdout_text().starts_with(
      "version = 31.7.0.81\nfdt is in the PTB block \nAnalysis image /dev/shm/updateFW.bin \n"
      "Create file: /dev/shm/tools \nBegin update /dev/shm/updateFW.bin \nVerify image /dev/shm/updateFW.bin "
      "\n"));
  EXPECT_EQ(sim.stderr_text(), "update success!\n");
  EXPECT_EQ(log(), log_record("0\n") + log_record("update success!\n"));
}

// One bit more than the damaged magic in SealRefusal: 8 wrong bits are refused as a damaged seal,
// and 9 count as ordinary content, so the package runs unsealed.
INSTANTIATE_TEST_SUITE_P(Seal, SealAccepted, ::testing::Values("unsealed", "sealed", "nine_bits_from_magic"));

// Renames another valid, unsealed package over the path once the console
// shows `line`.
class ReplaceAtLine : public ForwardingPlatform {
public:
  ReplaceAtLine(sim::SimPlatform &inner, std::string line, std::string replacement)
      : ForwardingPlatform(inner), sim_(inner), line_(std::move(line)), replacement_(std::move(replacement)) {
  }
  void console_write(platform::Stream stream, const char *data, size_t size) override {
    // Written through first, so the line is already on the console when the file changes
    // underneath the tool.
    inner_.console_write(stream, data, size);
    // Collects the output because a line may arrive in several pieces. The match is made on the
    // end of everything seen so far, whichever stream it came from.
    seen_.append(data, size);
    if (armed_ && seen_.ends_with(line_)) {
      // Disarmed before the exchange, so the package is replaced at most once even if the line is
      // printed again.
      armed_ = false;
      // The new package is written under another name and then renamed, so the path goes from one
      // complete package to the other in a single step.
      sim_.set_file("/dev/shm/updateFW.bin.new", replacement_);
      (void)sim_.rename("/dev/shm/updateFW.bin.new", "/dev/shm/updateFW.bin");
    }
  }

private:
  sim::SimPlatform &sim_;
  std::string line_;
  std::string replacement_;
  std::string seen_;
  bool armed_ = true;
};

// -a and -u of a sealed package work from what its seal pass took: a valid
// package of other bytes renamed over the path after that pass is not
// unpacked, and the update refuses it from the header the seal covered.
TEST_F(RunControlTest, SealedPackageIsWorkedFromItsSealPass) {
  std::vector<PackageSection> other = full_sections();
  for (PackageSection &section : other) {
    // Changes one bit in the first byte of each section. make_package is called afterwards, so the
    // replacement is valid in itself and differs only in content.
    section.data[0] ^= 0x20;
  }
  struct Case {
    const char *option;
    const char *line;
    int status;
    std::string err;
    std::string logged;
  };
  // Each line is printed after the seal has been checked, which places the exchange between the
  // check and the use. The update then fails with -2 on the changed header, and the unpacking with
  // -1 on the changed section.
  const Case cases[] = {
      {"-u", "Begin update /dev/shm/updateFW.bin \n", 254,
       "Package header changed after its verification, nothing written!\nVerify update firmware faild!\n"
       "verify update firmware faild!\n",
       log_record("-2\n") + log_record("verify update firmware faild!\n")},
      {"-a", "Analysis image /dev/shm/updateFW.bin \n", 255,
       "Section tool differs from the verified package\nwrite /dev/shm/tools faild\n"
       "Analysis /dev/shm/updateFW.bin faild!\n",
       log_record("-1\n") + log_record("Analysis /dev/shm/updateFW.bin faild!\n")}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.option);
    // The loop makes two runs within one test, so the parser state of the first has to be cleared
    // by hand.
    SetUp();
    sim.clear_console();
    install();
    sim.set_file("/dev/shm/updateFW.bin", seal_package(make_package(full_sections())));
    const std::vector<uint8_t> ptb_before = sim.mtd("/dev/mtd2").bytes(0, 40960);
    // Declared inside the loop, so the original platform is back in place before the next round
    // installs its device.
    ReplaceAtLine replacing(sim, c.line, make_package(other));
    platform::ScopedPlatform scoped(replacing);
    EXPECT_EQ(run({c.option}), c.status);
    EXPECT_EQ(sim.stderr_text(), c.err);
    EXPECT_EQ(log(), c.logged);
    // The refusal has to come before anything is stored: the table is unchanged and the kernel
    // partition has no programmed page.
    EXPECT_EQ(sim.mtd("/dev/mtd2").bytes(0, 40960), ptb_before);
    EXPECT_TRUE(sim.mtd("/dev/mtd7").programmed_pages().empty());
  }
}

// Every bit of the header's entries and seal fields, and a sample of the
// sections, flipped in a sealed package: refused each time by the seal.
TEST_F(RunControlTest, EverySampledBitFlipOfASealedPackageIsRefused) {
  install();
  const std::string sealed = seal_package(make_package(full_sections()));
  std::vector<size_t> bits;
  // A step of 7 bits against 8-bit bytes moves through all bit positions: bit 7 of byte 0, bit 6
  // of byte 1, bit 5 of byte 2 and so on.
  for (size_t bit = 0; bit < 1496 * 8; bit += 7) {
    bits.push_back(bit); // entries and seal fields, every seventh bit
  }
  // Bytes 1444 to 1495 are 52 bytes, so this adds 416 bits. Some were already taken by the loop
  // above; flipping one twice in separate runs does no harm.
  for (size_t bit = 1444 * 8; bit < 1496 * 8; ++bit) {
    bits.push_back(bit); // every bit of magic, format, length and digest
  }
  // A fixed seed, so each execution of the test samples the same bits and a failure can be
  // repeated.
  std::mt19937 generator(37);
  for (int i = 0; i < 150; ++i) {
    bits.push_back(generator() % (sealed.size() * 8));
  }
  for (const size_t bit : bits) {
    SCOPED_TRACE("bit " + std::to_string(bit));
    std::string flipped = sealed;
    // The upper part of the bit number selects the byte and the rest the bit in it: 11552 is byte
    // 1444, bit 0. Each round starts from the intact package, so exactly one bit is wrong.
    flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
    sim.set_file("/dev/shm/updateFW.bin", flipped);
    sim.clear_console();
    reset_option_parser();
    // Stops at the first bit that gets through; with more than two thousand rounds, carrying on
    // would bury the useful trace.
    ASSERT_EQ(run({"-u"}), 237);
    ASSERT_EQ(sim.stdout_text(), "");
    // Only the record with the code is fixed. The message after it depends on whether the flip hit
    // the magic, the format or something else.
    ASSERT_THAT(log(), ::testing::StartsWith(log_record("-19\n")));
  }
  // One check after the loop is enough, because the device was installed once and a write by any
  // round would still be there.
  expect_flash_unchanged(sim);
}

// --- The lock of the tool's processes ------------------------------------------

const std::string lock_waiting = "update: waiting for another update process\n";
// Follows lock_waiting on standard error when the wait runs out; a run that gets the lock in time
// prints only the first line.
const std::string lock_refused = "update: another update process is using the PTB, nothing written.\n";

struct LockedCase {
  const char *name;
  std::vector<std::string> words;
  std::string out; // standard output, exact
};

// Another process holds the lock for the whole run: whatever would touch the
// PTB waits 10 s and ends with -18 before anything is read or written, the
// outcome log (the other process's) left as it is.
class LockHeldElsewhere : public RunControlTest, public ::testing::WithParamInterface<LockedCase> {};

TEST_P(LockHeldElsewhere, EndsWithMinus18AndTouchesNothing) {
  install();
  put_package(full_sections());
  // Stands for the log of the process that holds the lock. An update normally removes an existing
  // log first, so finding it intact shows the lock is taken before that.
  sim.set_file("/mnt/nand/upfw.log", "the other process's outcome\n");
  sim.hold_lock_elsewhere("/dev/mtd2");
  const std::vector<uint8_t> ptb_before = sim.mtd("/dev/mtd2").contents();
  // -18 leaves the process as 256 - 18 = 238.
  EXPECT_EQ(run(GetParam().words), 238);
  EXPECT_EQ(sim.stdout_text(), GetParam().out);
  EXPECT_EQ(sim.stderr_text(), lock_waiting + lock_refused);
  // This is the simulator's clock, so the ten seconds cost the test no real time.
  EXPECT_EQ(sim.clock_milliseconds(), 10'000);
  EXPECT_EQ(log(), "the other process's outcome\n");
  // Not even the command that removes the old log has run.
  EXPECT_THAT(sim.commands(), ::testing::IsEmpty());
  EXPECT_EQ(sim.mtd("/dev/mtd2").contents(), ptb_before);
  EXPECT_TRUE(sim.mtd("/dev/mtd1").programmed_pages().empty());
  EXPECT_FALSE(sim.file_exists("/dev/shm/update"));
}

// Requests that only read, such as the reports and the unpacking, wait for the lock too. Version
// and help print their text before the lock is tried, which is why those two cases have output.
INSTANTIATE_TEST_SUITE_P(
    Cases, LockHeldElsewhere,
    ::testing::Values(LockedCase{"Delay", {"-D", "5"}, ""}, LockedCase{"SerialNumber", {"-N", "SN-1"}, ""},
                      LockedCase{"SetterBeforeUpdate", {"-D", "5", "-u"}, ""},
                      LockedCase{"Update", {"-u"}, ""}, LockedCase{"Analysis", {"-a"}, ""},
                      LockedCase{"ListThenUpdate", {"-l", "-u"}, ""},
                      LockedCase{"ShowInfo", {"--show_info"}, ""},
                      LockedCase{"Version", {"-v"}, "Korvalune update version: 0.1.0.1\n"},
                      LockedCase{"HelpThenDelay", {"--help", "-D", "5"}, usage_text}),
    [](const testing::TestParamInfo<LockedCase> &param) { return std::string(param.param.name); });

TEST_F(RunControlTest, RunsThatTouchNoPtbTakeNoLock) {
  install();
  put_package(full_sections());
  // Held for good, so a run that did try to take the lock would show the waiting line and move the
  // clock.
  sim.hold_lock_elsewhere("/dev/mtd2");
  EXPECT_EQ(run({}), 0);
  EXPECT_EQ(sim.console_text(), "");
  reset_option_parser();
  EXPECT_EQ(run({"--help"}), 0);
  EXPECT_EQ(sim.console_text(), usage_text);
  sim.clear_console();
  reset_option_parser();
  EXPECT_EQ(run({"-l"}), 0);
  EXPECT_TRUE(sim.stdout_text().starts_with("List upfw /dev/shm/updateFW.bin infomation.\nImage info: \n"));
  EXPECT_EQ(sim.stderr_text(), "");
  // Read after all three runs, so it covers the empty command line, the help and the listing
  // together.
  EXPECT_EQ(sim.clock_milliseconds(), 0);
}

TEST_F(RunControlTest, UpdateWaitsForTheLockThenRunsWhole) {
  install();
  put_package(full_sections());
  // The lock comes free after 4 seconds, well within the 10 seconds the tool is willing to wait.
  sim.hold_lock_elsewhere("/dev/mtd2", 4'000);
  EXPECT_EQ(run({"-u"}), 0);
  EXPECT_TRUE(sim.stdout_text().starts_with("version = 31.7.0.81\nfdt is in the PTB block \n"));
  // The waiting line is the only trace of the delay; output, log and status are those of an
  // undisturbed update.
  EXPECT_EQ(sim.stderr_text(), lock_waiting + "update success!\n");
  EXPECT_EQ(log(), log_record("0\n") + log_record("update success!\n"));
}

TEST_F(RunControlTest, SettersOfOneProcessWaitOnceAndStoreInTurn) {
  install();
  sim.hold_lock_elsewhere("/dev/mtd2", 2'000);
  EXPECT_EQ(run({"-D", "7", "-N", "SN-7"}), 0);
  // Two stores, but one waiting line and a clock at 2000: the second setter finds nothing to wait
  // for.
  EXPECT_EQ(sim.stderr_text(), lock_waiting);
  EXPECT_EQ(sim.clock_milliseconds(), 2'000);
  const std::vector<uint8_t> table = sim.mtd("/dev/mtd2").bytes(0, 40960);
  // The delay is stored as the number 7 in byte 3200, not as the character.
  EXPECT_EQ(table[3200], 7);
  EXPECT_EQ(std::string(table.begin() + 964, table.begin() + 969), std::string("SN-7\0", 5));
}

TEST_F(RunControlTest, StopSignalWhileWaitingEndsWithoutLog) {
  install();
  put_package(full_sections());
  sim.set_file("/mnt/nand/upfw.log", "the other process's outcome\n");
  sim.hold_lock_elsewhere("/dev/mtd2");
  // One second into the wait, long before its limit, so the process must react while it is
  // waiting.
  sim.signal_at_time(1'000, SIGTERM);
  EXPECT_EQ(run({"-u"}), -1);
  EXPECT_EQ(ended_by, SIGTERM);
  EXPECT_EQ(sim.stdout_text(), "");
  EXPECT_EQ(sim.stderr_text(), lock_waiting + "update stopped by SIGTERM\n");
  // The update never began and the log belongs to the other process, so the stop is reported on
  // standard error alone.
  EXPECT_EQ(log(), "the other process's outcome\n");
}

TEST_F(RunControlTest, OneProcessEndingFreesTheLockForTheNext) {
  install();
  EXPECT_EQ(run({"-D", "3"}), 0);
  sim.clear_console();
  reset_option_parser();
  // Runs on the same machine as the first. Had the first process left its lock behind, this one
  // would print the waiting line and move the clock.
  EXPECT_EQ(run({"-N", "SN-3"}), 0);
  EXPECT_EQ(sim.stderr_text(), "");
  EXPECT_EQ(sim.clock_milliseconds(), 0);
  const std::vector<uint8_t> table = sim.mtd("/dev/mtd2").bytes(0, 40960);
  // The second store has to keep what the first one wrote: the delay 3 and the new serial number
  // are both in the table.
  EXPECT_EQ(table[3200], 3);
  EXPECT_EQ(std::string(table.begin() + 964, table.begin() + 969), std::string("SN-3\0", 5));
}

// --- Readers of the output that go away or stop reading ---------------------

// Records the console's clock at each erase of the PTB device: one erase
// opens every store.
class PtbStoreClock : public ForwardingPlatform {
public:
  explicit PtbStoreClock(sim::SimPlatform &inner) : ForwardingPlatform(inner), sim_(inner) {}
  int open(const char *path, unsigned flags, unsigned mode) override {
    const int fd = inner_.open(path, flags, mode);
    // An erase call carries only a descriptor, so the ones opened on the PTB are remembered here.
    // Failed opens are left out.
    if (fd >= 0 && std::string(path) == "/dev/mtd2") {
      ptb_fds_.push_back(fd);
    }
    return fd;
  }
  int close(int fd) override {
    // Forgotten before the close is forwarded, because the number can be given to another device
    // afterwards and its erases would be counted as stores.
    std::erase(ptb_fds_, fd);
    return inner_.close(fd);
  }
  int mtd_erase(int fd, uint32_t start, uint32_t length) override {
    if (std::find(ptb_fds_.begin(), ptb_fds_.end(), fd) != ptb_fds_.end()) {
      // Taken before the erase is forwarded, so it is the time at which the store began.
      stores.push_back(sim_.console_clock_ms());
    }
    return inner_.mtd_erase(fd, start, length);
  }
  std::vector<int64_t> stores; // the clock as each PTB store began

private:
  sim::SimPlatform &sim_;
  std::vector<int> ptb_fds_;
};

struct ReaderRun {
  // Keeps -1 unless the run ends by an exit, so a call that simply returned would fail the
  // comparison with 0.
  int status = -1;
  std::string out, err;
  std::vector<std::string> flash;
  uint64_t dropped = 0;
  int64_t ended_ms = 0;
  std::vector<int64_t> stores;
};

// A whole `update -u` of the full sections, with a bad block in fs2, the
// erase command's progress on (each block taking `block_ms`) and the
// reader of standard output given.
ReaderRun run_with_reader(const sim::SimReader &reader, int64_t block_ms = 0, bool progress = true) {
  SimDevice device;
  sim::SimPlatform &machine = device.sim;
  install_device(machine);
  // The first block of fs2 is bad, which adds the skipping note to the erase output and the
  // bad-block line to the tool's own output.
  machine.mtd("/dev/mtd8").set_bad(0);
  machine.set_file("/dev/shm/updateFW.bin", make_package(full_sections()));
  machine.set_eraseall_progress(progress, block_ms);
  machine.set_reader(platform::Stream::out, reader);
  reset_option_parser();
  PtbStoreClock clock(machine);
  ReaderRun run;
  {
    // The inner block limits the redirection to the run itself; the results are collected after
    // the normal platform is back.
    platform::ScopedPlatform scoped(clock);
    Argv line("update", {"-u"});
    try {
      cli::run_requests(line.argc(), line.argv());
    } catch (const sim::ProcessExit &e) {
      run.status = e.status;
    }
  }
  run.out = machine.stdout_text();
  run.err = machine.stderr_text();
  for (const std::string &path : machine.mtd_paths()) {
    // Keeps the full contents of each partition in the order of mtd_paths, so two runs can be
    // compared with one equality.
    run.flash.push_back(as_text(machine.mtd(path).contents()));
  }
  run.dropped = machine.dropped_command_output();
  run.ended_ms = machine.console_clock_ms();
  run.stores = clock.stores;
  return run;
}

const std::string eraseall_line =
    "flash_eraseall has been replaced by `flash_erase <mtddev> 0 0`; please use it\n";

// The text without the erase command's progress reports ("\rErasing ..."
// up to " % complete " or " % complete\n") and bad-block notes.
std::string without_progress(std::string text) {
  const std::string skipping = "\nflash_erase: Skipping bad block at 00000000\n";
  // The notes are removed as a whole together with the newline in front of them, so the text
  // before and after closes up again.
  for (size_t at = text.find(skipping); at != std::string::npos; at = text.find(skipping)) {
    text.erase(at, skipping.size());
  }
  // The search continues at the place of the last removal, as everything before it is already
  // clear of reports. Each report must have its " % complete" behind it, since the end of the cut
  // is measured from there.
  for (size_t at = text.find("\rErasing "); at != std::string::npos; at = text.find("\rErasing ", at)) {
    const size_t end = text.find(" % complete", at) + std::strlen(" % complete");
    text.erase(at, end + 1 - at); // with the blank or newline behind
  }
  return text;
}

// The lines of `expected` appear in `text` in their order.
bool holds_in_order(const std::string &text, const std::string &expected) {
  size_t at = 0;
  for (size_t begin = 0; begin < expected.size();) {
    // Points just past the newline, so lines are compared with their ending. `expected` therefore
    // has to end in a newline.
    const size_t end = expected.find('\n', begin) + 1;
    // Each search starts where the previous line was found, so other text may lie between the
    // lines but they cannot change places.
    at = text.find(expected.substr(begin, end - begin), at);
    if (at == std::string::npos) {
      return false;
    }
    begin = end;
  }
  return true;
}

class OutputReaders : public ::testing::Test {
protected:
  // The two reference runs are full updates and are only read afterwards, so they are made once
  // for all tests of the suite.
  static void SetUpTestSuite() {
    plain_ = new ReaderRun(run_with_reader({}, 0, false));
    keeping_up_ = new ReaderRun(run_with_reader({}));
  }
  static void TearDownTestSuite() {
    delete plain_;
    delete keeping_up_;
  }
  static ReaderRun *plain_;      // the erase command printing nothing
  static ReaderRun *keeping_up_; // its progress on, the reader keeping up
};
ReaderRun *OutputReaders::plain_ = nullptr;
ReaderRun *OutputReaders::keeping_up_ = nullptr;

// The command's output passes through the tool unchanged, at its place.
TEST_F(OutputReaders, AReaderThatKeepsUpSeesEverythingAsItCame) {
  const ReaderRun &run = *keeping_up_;
  EXPECT_EQ(run.status, 0);
  // The addresses are hexadecimal: 20000 is 131072, exactly one block of 128 Kibyte after the
  // first. The reports must follow directly on the tool's line about the partition being erased.
  EXPECT_THAT(run.out, HasSubstr("version = 2.1.0.4\n\rErasing 128 Kibyte @ 0 --  0 % complete "
                                 "\rErasing 128 Kibyte @ 20000 -- 12 % complete "));
  EXPECT_EQ(without_progress(run.out), plain_->out);
  // Five erase commands print their notice, for bld, ker2, fs2, bst and ai. The bad-block line
  // stands after the third, which is fs2; the device tree and the command line live in the PTB and
  // run no such command.
  EXPECT_EQ(run.err, eraseall_line + eraseall_line + eraseall_line +
                         "Bad block at 0, 1 block(s) from 0 will be skipped\n" + eraseall_line +
                         eraseall_line + "update success!\n");
  EXPECT_EQ(run.flash, plain_->flash);
  EXPECT_EQ(run.dropped, 0u);
}

// A reader that exits at any byte ends nothing: the update completes, and
// the reader got exactly the first bytes.
TEST_F(OutputReaders, AReaderThatGoesAwayEndsNothing) {
  const std::string &all = keeping_up_->out;
  const size_t bld_erase = all.find("\rErasing");
  const size_t fs2 = all.find("Update fs2 partition:\n");
  ASSERT_NE(bld_erase, std::string::npos);
  ASSERT_NE(fs2, std::string::npos);
  // The reader leaves before the first byte, inside an erase report, inside fs2's write, or with a
  // single byte outstanding.
  for (const size_t count : {size_t{0}, bld_erase + 10, fs2 + 50, all.size() - 1}) {
    SCOPED_TRACE(count);
    const ReaderRun run = run_with_reader({count, true, -1, 0});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, all.substr(0, count));
    // Only standard output has lost its reader, so standard error must still be complete.
    EXPECT_EQ(run.err, keeping_up_->err);
    EXPECT_EQ(run.flash, keeping_up_->flash);
  }
}

// A reader that stops inside fs2's write for 10 s: the work up to the
// device tree's install goes on without it (the tree's store begins long
// before it reads on); then it gets everything, nothing dropped.
TEST_F(OutputReaders, AReaderThatStopsHoldsNothingUpBeforeTheTree) {
  const size_t fs2 = keeping_up_->out.find("Update fs2 partition:\n");
  // The pause is 10 seconds and an erase takes 100 ms a block, so the update can reach the device
  // tree while the reader is still stopped.
  const ReaderRun run = run_with_reader({fs2 + 100, false, 10000, 0}, 100);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, keeping_up_->out);
  EXPECT_EQ(run.err, keeping_up_->err);
  EXPECT_EQ(run.flash, keeping_up_->flash);
  EXPECT_EQ(run.dropped, 0u);
  // The number is asserted because the next two lines index the list: 4 is the device tree and 5
  // is ai.
  ASSERT_EQ(run.stores.size(), 7u); // bld, ker2, fs2, bst, the tree, ai, the command line
  EXPECT_LT(run.stores[4], 10000);  // the erases took 100 ms a block
  EXPECT_GE(run.stores[5], 10000);  // ai waited for the reader
}

// A reader that stops for a minute while the erases take a second a block:
// the command's progress is dropped once the output has taken nothing for
// 5 s; the tool's own lines, the bad-block line included, all come, in order.
TEST_F(OutputReaders, AStalledReaderLosesOnlyTheCommandOutput) {
  const size_t fs2 = keeping_up_->out.find("Update fs2 partition:\n");
  // The erases now take ten times as long and the pause lasts a minute, so the output is blocked
  // well beyond the 5 seconds after which command output is given up.
  const ReaderRun run = run_with_reader({fs2 + 100, false, 60000, 0}, 1000);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.flash, keeping_up_->flash);
  EXPECT_GT(run.dropped, 0u);
  EXPECT_LT(run.out.size(), keeping_up_->out.size());
  // The quiet reference run contains no command output, so its lines are exactly those that must
  // not get lost.
  EXPECT_TRUE(holds_in_order(run.out, plain_->out));
  // The erase commands' notices on standard error may be dropped as well, so the stream is
  // searched for the tool's own lines instead of being compared whole.
  EXPECT_TRUE(
      holds_in_order(run.err, "Bad block at 0, 1 block(s) from 0 will be skipped\nupdate success!\n"));
  EXPECT_THAT(run.err, EndsWith("update success!\n"));
}

} // namespace
