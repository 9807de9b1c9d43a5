/*
 * Checks how the tool's command line is parsed, and then how the whole program behaves, on a
 * simulated machine. OptionsTest::parse turns the simulator's ProcessExit exception into a plain
 * number, so a case can tell a parse that came back from one that ended the process. Requests and
 * the package name land in globals of cli, which is why both fixtures call reset_option_parser
 * before a run. The shared tables at the end run the real entry on one machine and compare it with
 * a second one that had the same setup and no run.
 */
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/cli.h"
#include "tests/support/argv.h"
#include "tests/support/option_parser.h"
#include "tests/support/program_cases.h"
#include "tests/support/ptb_builder.h"
#include "tests/support/sim_fixture.h"
#include "tests/support/usage_text.h"

namespace {

using testing_support::usage_text;

// Negative, so it cannot equal a status masked to 0..255, as ProgramCaseTest does it.
constexpr int returned = -1000; // parse_command_line returned instead of ending the process
constexpr size_t block_size = 128u << 10;

class OptionsTest : public testing_support::SimTest {
protected:
  void SetUp() override { testing_support::reset_option_parser(); }

  // Puts the table on the simulated flash and keeps a copy of its first 131072 bytes. A case must
  // call this before expect_flash_unchanged, because nand stays null until then.
  void install(const testing_support::PtbBuilder &builder = testing_support::PtbBuilder()) {
    image = builder.build();
    nand = &testing_support::install_ptb(sim, image);
    before = nand->bytes(0, block_size);
  }

  // Runs the parse with argv[0] "update"; the exit status, or `returned`.
  int parse(const std::vector<std::string> &args) {
    testing_support::Argv line("update", args);
    int status = returned;
    // The capture has to start before the try and end after the catch: that way both a normal
    // return and a ProcessExit stop it, and the next parse can start a new one.
    testing::internal::CaptureStderr(); // getopt_long's own diagnostics
    try {
      // The value 0 is checked only when the call comes back; a ProcessExit leaves the statement
      // before the comparison.
      EXPECT_EQ(cli::parse_command_line(line.argc(), line.argv()), 0);
    } catch (const sim::ProcessExit &exit) {
      status = exit.status;
    }
    diagnostics = testing::internal::GetCapturedStderr();
    return status;
  }

  // Compares the first block_size bytes with the copy from install(); a change further up the
  // device would not show here.
  void expect_flash_unchanged() { EXPECT_EQ(nand->bytes(0, block_size), before); }

  std::vector<uint8_t> image;
  std::vector<uint8_t> before;
  sim::NandSim *nand = nullptr;
  std::string diagnostics;
};

// --- Usage text and help ----------------------------------------------------

TEST_F(OptionsTest, UsageTextIsByteExact) {
  cli::show_usage();
  EXPECT_EQ(sim.stdout_text(), usage_text);
  EXPECT_EQ(sim.stderr_text(), "");
}

TEST_F(OptionsTest, NoArgumentsDoNothing) {
  install();
  EXPECT_EQ(parse({}), returned);
  EXPECT_EQ(sim.console_text(), "");
  EXPECT_EQ(diagnostics, "");
  EXPECT_THAT(sim.commands(), testing::IsEmpty());
  EXPECT_STREQ(cli::upfw_file, "/dev/shm/updateFW.bin");
  EXPECT_FALSE(cli::upfw_requested || cli::analysis_requested || cli::list_requested);
  expect_flash_unchanged();
}

TEST_F(OptionsTest, HelpPrintsUsageAndParsingGoesOn) {
  EXPECT_EQ(parse({"--help", "-u"}), returned);
  EXPECT_EQ(sim.stdout_text(), usage_text);
  EXPECT_EQ(sim.stderr_text(), "");
  EXPECT_TRUE(cli::upfw_requested);
}

TEST_F(OptionsTest, HelpGivenTwicePrintsTwice) {
  // getopt_long accepts a shortened long name as long as it is unambiguous, so --he counts as a
  // second --help.
  EXPECT_EQ(parse({"--help", "--he"}), returned);
  EXPECT_EQ(sim.stdout_text(), std::string(usage_text) + usage_text);
}

// --- Package requests and the package file ---------------------------------

struct PackageCase {
  const char *name;
  std::vector<std::string> args;
  bool upfw, analysis, list;
  std::string file;
};
// Found by googletest through the argument's namespace; a failure then shows the case name instead
// of a dump of the struct's bytes.
void PrintTo(const PackageCase &c, std::ostream *os) { *os << c.name; }

class PackageRequestTest : public OptionsTest, public testing::WithParamInterface<PackageCase> {};

TEST_P(PackageRequestTest, SetsRequestsAndFile) {
  const PackageCase &c = GetParam();
  EXPECT_EQ(parse(c.args), returned);
  EXPECT_EQ(cli::upfw_requested, c.upfw);
  EXPECT_EQ(cli::analysis_requested, c.analysis);
  EXPECT_EQ(cli::list_requested, c.list);
  // The length is bounded by 128, so a name that filled the buffer without a terminator would fail
  // the comparison rather than be read past the end.
  EXPECT_EQ(std::string(cli::upfw_file, strnlen(cli::upfw_file, 128)), c.file);
  EXPECT_EQ(sim.console_text(), "");
  EXPECT_EQ(diagnostics, "");
}

// Words and options may come in either order. Two words without a request are no error and leave
// the default name, while one word alone is taken. After "--" even "-u" is a word, so it becomes
// the file name and requests nothing.
INSTANTIATE_TEST_SUITE_P(
    Options, PackageRequestTest,
    testing::Values(
        PackageCase{"UpfwAlone", {"-u"}, true, false, false, "/dev/shm/updateFW.bin"},
        PackageCase{"FileAfterRequest", {"-u", "new.bin"}, true, false, false, "new.bin"},
        PackageCase{"FileBeforeRequest", {"/tmp/new.bin", "-u"}, true, false, false, "/tmp/new.bin"},
        PackageCase{"LongNames", {"--upfw", "--analysis", "--list", "p.bin"}, true, true, true, "p.bin"},
        PackageCase{"GroupedLetters", {"-ual", "p.bin"}, true, true, true, "p.bin"},
        PackageCase{"RequestTwice", {"-l", "-l"}, false, false, true, "/dev/shm/updateFW.bin"},
        PackageCase{"PrefixOfLongName", {"--ana", "x.bin"}, false, true, false, "x.bin"},
        PackageCase{"WordWithoutRequest", {"x.bin"}, false, false, false, "x.bin"},
        PackageCase{"TwoWordsWithoutRequestKeepDefault",
                    {"a.bin", "b.bin"},
                    false,
                    false,
                    false,
                    "/dev/shm/updateFW.bin"},
        PackageCase{"DoubleDashEndsOptions", {"--", "-u"}, false, false, false, "-u"},
        PackageCase{
            "NameOf127Characters", {"-u", std::string(127, 'p')}, true, false, false, std::string(127, 'p')}),
    [](const testing::TestParamInfo<PackageCase> &param) { return param.param.name; });

// The limit case: 127 characters in bytes 0 to 126, and the terminator in byte 127.
TEST_F(OptionsTest, NameOf127CharactersIsTerminated) {
  EXPECT_EQ(parse({std::string(127, 'p')}), returned);
  EXPECT_EQ(cli::upfw_file[126], 'p');
  EXPECT_EQ(cli::upfw_file[127], '\0');
}

TEST_F(OptionsTest, ShorterNameClearsTheRestOfTheBuffer) {
  EXPECT_EQ(parse({"a"}), returned);
  // The default name has 21 characters, so a copy that only added a terminator after "a" would
  // leave its old text in bytes 2 to 20.
  for (size_t i = 1; i < sizeof cli::upfw_file; ++i) {
    EXPECT_EQ(cli::upfw_file[i], '\0') << i;
  }
}

// One character over the limit. The name is refused whole, not cut short, and the buffer still
// holds the default afterwards.
TEST_F(OptionsTest, NameLongerThan127CharactersIsRefused) {
  EXPECT_EQ(parse({"-u", std::string(128, 'p')}), 255);
  EXPECT_EQ(sim.stderr_text(), "Error: upgrade file name longer than 127 characters\n");
  EXPECT_EQ(sim.stdout_text(), usage_text);
  EXPECT_STREQ(cli::upfw_file, "/dev/shm/updateFW.bin");
}

struct TwoWordsCase {
  const char *name;
  std::vector<std::string> args;
};
void PrintTo(const TwoWordsCase &c, std::ostream *os) { *os << c.name; }

class TwoPackageWordsTest : public OptionsTest, public testing::WithParamInterface<TwoWordsCase> {};

// The same two words that are harmless without a request end the process with 255 once -u, -a or
// -l is present, wherever the option stands between them.
TEST_P(TwoPackageWordsTest, PackageRequestWithTwoWordsIsRefused) {
  EXPECT_EQ(parse(GetParam().args), 255);
  EXPECT_EQ(sim.stderr_text(), "Error: more than one upgrade file given\n");
  EXPECT_EQ(sim.stdout_text(), usage_text);
  EXPECT_EQ(diagnostics, "");
  EXPECT_STREQ(cli::upfw_file, "/dev/shm/updateFW.bin");
}

INSTANTIATE_TEST_SUITE_P(Options, TwoPackageWordsTest,
                         testing::Values(TwoWordsCase{"Upfw", {"-u", "new.bin", "other.bin"}},
                                         TwoWordsCase{"Analysis", {"a.bin", "-a", "b.bin"}},
                                         TwoWordsCase{"ListThreeWords", {"-l", "a", "b", "c"}}),
                         [](const testing::TestParamInfo<TwoWordsCase> &param) { return param.param.name; });

// The tool reads no environment: getopt's POSIX mode, which would stop at
// the first word, stays off.
TEST_F(OptionsTest, PosixlyCorrectInTheEnvironmentChangesNothing) {
  // The destructor also runs when an ASSERT leaves the test early; otherwise the variable would
  // stay set for later tests in the same process.
  struct Unset {
    ~Unset() { unsetenv("POSIXLY_CORRECT"); }
  } unset_at_the_end;
  ASSERT_EQ(setenv("POSIXLY_CORRECT", "1", 1), 0);
  EXPECT_EQ(parse({"x.bin", "-u", "-l"}), returned);
  EXPECT_TRUE(cli::upfw_requested);
  EXPECT_TRUE(cli::list_requested);
  EXPECT_STREQ(cli::upfw_file, "x.bin");
  EXPECT_EQ(sim.console_text(), "");

  // Set again so that the second parse starts with the variable present, whatever the first one
  // did to the environment.
  ASSERT_EQ(setenv("POSIXLY_CORRECT", "1", 1), 0);
  // Clears the requests and the name left by the first parse, which would otherwise mix with the
  // second.
  SetUp();
  EXPECT_EQ(parse({"a.bin", "-u", "b.bin"}), 255);
  EXPECT_EQ(sim.stderr_text(), "Error: more than one upgrade file given\n");
  EXPECT_EQ(diagnostics, "");
}

// A failed boot-parameter option: the package words after it are not taken.
TEST_F(OptionsTest, FailedOptionSkipsPackageWords) {
  install();
  // "zz" is consumed as the argument of -W and is no hardware address. The process ends there, so
  // "new.bin" never replaces the default although -u came first.
  EXPECT_EQ(parse({"-u", "-W", "zz", "new.bin"}), 255);
  EXPECT_STREQ(cli::upfw_file, "/dev/shm/updateFW.bin");
  EXPECT_EQ(sim.stderr_text(), "str_to_hwaddr error!\nupdate wifi0 mac faild.\n");
}

// --- Reports ---------------------------------------------------------------

TEST_F(OptionsTest, ReportOfUnreadableTableDoesNotFailTheParse) {
  sim.add_mtd("/dev/mtd2"); // erased: the first block holds no table, yet reads fine
  sim.mtd("/dev/mtd2").fail_read(0);
  // The report prints its failure, yet the parse comes back instead of exiting.
  EXPECT_EQ(parse({"--show_info"}), returned);
  EXPECT_EQ(sim.stderr_text(), "pread PTB: Input/output error\nflprog_get_part_table faild!\n");
}

// --- The whole program on the device: the shared tables ---------------------

// Runs the program's entry in-process on the case's machine. getopt_long
// writes its own diagnostics to the process's standard error, which is
// captured and put before the simulated standard error.
class ProgramCaseTest : public testing_support::SimTest,
                        public testing::WithParamInterface<testing_support::ProgramCase> {
protected:
  void SetUp() override { testing_support::reset_option_parser(); }
};

TEST_P(ProgramCaseTest, Runs) {
  const testing_support::ProgramCase &c = GetParam();
  // Gets the same setup as sim but is never run, so it serves as the starting state for the
  // comparison at the end.
  sim::SimPlatform before;
  c.setup(before);
  c.setup(sim);
  testing_support::Argv line("update", c.args);
  int status = returned;
  testing::internal::CaptureStderr();
  try {
    // Expected to leave by ProcessExit. If it came back, status would keep the value of `returned`
    // and the comparison below would fail.
    cli::run_requests(line.argc(), line.argv());
  } catch (const sim::ProcessExit &exit) {
    // The system keeps the low 8 bits of an exit code, so -1 is seen as 255.
    status = exit.status & 0xFF;
  }
  const std::string diagnostics = testing::internal::GetCapturedStderr();
  EXPECT_EQ(sim.stdout_text(), c.out);
  EXPECT_EQ(diagnostics + sim.stderr_text(), c.err);
  EXPECT_EQ(status, c.status);
  testing_support::expect_machine_after(c, before, sim, sim.commands());
}

// The first argument becomes the prefix of the test names, so case names need to be unique only
// within one table.
INSTANTIATE_TEST_SUITE_P(Setters, ProgramCaseTest, testing::ValuesIn(testing_support::setter_cases()),
                         testing_support::program_case_name);
INSTANTIATE_TEST_SUITE_P(Sequences, ProgramCaseTest, testing::ValuesIn(testing_support::sequence_cases()),
                         testing_support::program_case_name);
INSTANTIATE_TEST_SUITE_P(RejectedTexts, ProgramCaseTest,
                         testing::ValuesIn(testing_support::rejected_text_cases()),
                         testing_support::program_case_name);
INSTANTIATE_TEST_SUITE_P(RefusedStores, ProgramCaseTest,
                         testing::ValuesIn(testing_support::refused_store_cases()),
                         testing_support::program_case_name);
INSTANTIATE_TEST_SUITE_P(Refusals, ProgramCaseTest, testing::ValuesIn(testing_support::refusal_cases()),
                         testing_support::program_case_name);
INSTANTIATE_TEST_SUITE_P(Reports, ProgramCaseTest, testing::ValuesIn(testing_support::report_cases()),
                         testing_support::program_case_name);

} // namespace
