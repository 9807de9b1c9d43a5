#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/cli.h"
#include "tests/support/argv.h"
#include "tests/support/bytes.h"
#include "tests/support/option_parser.h"
#include "tests/support/ptb_builder.h"
#include "tests/support/sim_fixture.h"
#include "tests/support/usage_text.h"

namespace {

using testing_support::usage_text;

constexpr int returned = -1000; // parse_command_line returned instead of ending the process
constexpr size_t block_size = 128u << 10;
constexpr size_t table_size = 40960;

const std::string fdt_line = "fdt is in the PTB block \n";

using testing_support::stamped;
using testing_support::text_field;

// What the store of the stamped table prints.
std::string crc_line(const std::vector<uint8_t> &stamped_table) {
  return testing_support::crc_line(testing_support::le32(stamped_table, 4));
}

void put(std::vector<uint8_t> &table, size_t offset, const std::vector<uint8_t> &bytes) {
  std::copy(bytes.begin(), bytes.end(), table.begin() + static_cast<long>(offset));
}

class OptionsTest : public testing_support::SimTest {
protected:
  void SetUp() override { testing_support::reset_option_parser(); }

  void install(const testing_support::PtbBuilder &builder = testing_support::PtbBuilder()) {
    image = builder.build();
    nand = &testing_support::install_ptb(sim, image);
    before = nand->bytes(0, block_size);
  }

  // Runs the parse with argv[0] "update"; the exit status, or `returned`.
  int parse(const std::vector<std::string> &args) {
    testing_support::Argv line("update", args);
    int status = returned;
    testing::internal::CaptureStderr(); // getopt_long's own diagnostics
    try {
      EXPECT_EQ(cli::parse_command_line(line.argc(), line.argv()), 0);
    } catch (const sim::ProcessExit &exit) {
      status = exit.status;
    }
    diagnostics = testing::internal::GetCapturedStderr();
    return status;
  }

  // The PTB block holds the table, and behind it what it held before.
  void expect_flash_table(const std::vector<uint8_t> &table) {
    const std::vector<uint8_t> now = nand->bytes(0, block_size);
    EXPECT_TRUE(std::equal(table.begin(), table.end(), now.begin())) << "table differs";
    EXPECT_TRUE(std::equal(before.begin() + table_size, before.end(), now.begin() + table_size))
        << "bytes behind the table changed";
  }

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
void PrintTo(const PackageCase &c, std::ostream *os) { *os << c.name; }

class PackageRequestTest : public OptionsTest, public testing::WithParamInterface<PackageCase> {};

TEST_P(PackageRequestTest, SetsRequestsAndFile) {
  const PackageCase &c = GetParam();
  EXPECT_EQ(parse(c.args), returned);
  EXPECT_EQ(cli::upfw_requested, c.upfw);
  EXPECT_EQ(cli::analysis_requested, c.analysis);
  EXPECT_EQ(cli::list_requested, c.list);
  EXPECT_EQ(std::string(cli::upfw_file, strnlen(cli::upfw_file, 128)), c.file);
  EXPECT_EQ(sim.console_text(), "");
  EXPECT_EQ(diagnostics, "");
}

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

TEST_F(OptionsTest, NameOf127CharactersIsTerminated) {
  EXPECT_EQ(parse({std::string(127, 'p')}), returned);
  EXPECT_EQ(cli::upfw_file[126], 'p');
  EXPECT_EQ(cli::upfw_file[127], '\0');
}

TEST_F(OptionsTest, ShorterNameClearsTheRestOfTheBuffer) {
  EXPECT_EQ(parse({"a"}), returned);
  for (size_t i = 1; i < sizeof cli::upfw_file; ++i) {
    EXPECT_EQ(cli::upfw_file[i], '\0') << i;
  }
}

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
  struct Unset {
    ~Unset() { unsetenv("POSIXLY_CORRECT"); }
  } unset_at_the_end;
  ASSERT_EQ(setenv("POSIXLY_CORRECT", "1", 1), 0);
  EXPECT_EQ(parse({"x.bin", "-u", "-l"}), returned);
  EXPECT_TRUE(cli::upfw_requested);
  EXPECT_TRUE(cli::list_requested);
  EXPECT_STREQ(cli::upfw_file, "x.bin");
  EXPECT_EQ(sim.console_text(), "");

  ASSERT_EQ(setenv("POSIXLY_CORRECT", "1", 1), 0);
  SetUp();
  EXPECT_EQ(parse({"a.bin", "-u", "b.bin"}), 255);
  EXPECT_EQ(sim.stderr_text(), "Error: more than one upgrade file given\n");
  EXPECT_EQ(diagnostics, "");
}

// --- Unrecognised options ----------------------------------------------------

struct UnknownCase {
  const char *name;
  std::vector<std::string> args;
  std::string diagnostic; // getopt_long's own words on standard error
};
void PrintTo(const UnknownCase &c, std::ostream *os) { *os << c.name; }

class UnknownOptionTest : public OptionsTest, public testing::WithParamInterface<UnknownCase> {};

TEST_P(UnknownOptionTest, EndsWithUsageAnd255WithoutLaterOptions) {
  install();
  EXPECT_EQ(parse(GetParam().args), 255);
  EXPECT_EQ(diagnostics, GetParam().diagnostic);
  EXPECT_EQ(sim.stderr_text(), "Error: Unknow option\n");
  EXPECT_EQ(sim.stdout_text(), usage_text);
  EXPECT_FALSE(cli::upfw_requested);
  expect_flash_unchanged();
}

INSTANTIATE_TEST_SUITE_P(
    Options, UnknownOptionTest,
    testing::Values(
        UnknownCase{"UnrecognisedLong", {"--foo", "-C", "x", "-u"}, "update: unrecognized option '--foo'\n"},
        UnknownCase{"UnrecognisedShort", {"-x", "-C", "x", "-u"}, "update: invalid option -- 'x'\n"},
        UnknownCase{"QuestionMark", {"-?", "-C", "x", "-u"}, ""},
        UnknownCase{"MissingLongArgument", {"--sn"}, "update: option '--sn' requires an argument\n"},
        UnknownCase{"MissingShortArgument", {"-N"}, "update: option requires an argument -- 'N'\n"},
        UnknownCase{"AmbiguousPrefix",
                    {"--eth0_m", "1", "-C", "x", "-u"},
                    "update: option '--eth0_m' is ambiguous; possibilities: '--eth0_mac' '--eth0_mask'\n"},
        UnknownCase{"ArgumentToFlag",
                    {"--help=1", "-C", "x"},
                    "update: option '--help' doesn't allow an argument\n"}),
    [](const testing::TestParamInfo<UnknownCase> &param) { return param.param.name; });

TEST_F(OptionsTest, OptionsBeforeTheUnrecognisedOneHaveActed) {
  install();
  EXPECT_EQ(parse({"-D", "5", "--foo", "-C", "x"}), 255);

  std::vector<uint8_t> expected = image;
  put(expected, 3200, {0x05});
  expected = stamped(expected);
  expect_flash_table(expected);
  EXPECT_EQ(sim.stdout_text(), fdt_line + crc_line(expected) + usage_text);
  EXPECT_EQ(sim.stderr_text(), "Error: Unknow option\n");
  EXPECT_EQ(diagnostics, "update: unrecognized option '--foo'\n");
}

// --- Boot parameters: each option changes exactly its field ------------------

struct SetterCase {
  const char *name;
  std::vector<std::string> args;
  size_t offset; // table offset of the field
  std::vector<uint8_t> bytes;
};
void PrintTo(const SetterCase &c, std::ostream *os) { *os << c.name; }

class SetterOptionTest : public OptionsTest, public testing::WithParamInterface<SetterCase> {};

TEST_P(SetterOptionTest, WritesItsFieldOnly) {
  const SetterCase &c = GetParam();
  install();
  EXPECT_EQ(parse(c.args), returned);

  std::vector<uint8_t> expected = image;
  put(expected, c.offset, c.bytes);
  expected = stamped(expected);
  expect_flash_table(expected);
  EXPECT_EQ(sim.stdout_text(), fdt_line + crc_line(expected));
  EXPECT_EQ(sim.stderr_text(), "");
  EXPECT_EQ(diagnostics, "");
}

const std::string sn40 = "0123456789abcdefghijABCDEFGHIJ0123456789";
const std::string cmdline300 = std::string(150, 'c') + std::string(150, 'd');

INSTANTIATE_TEST_SUITE_P(
    Options, SetterOptionTest,
    testing::Values(
        SetterCase{"Sn", {"-N", "KV-NEW"}, 964, text_field("KV-NEW", 32)},
        SetterCase{"SnOf40CharactersKeepsFirst32", {"--sn", sn40}, 964, text_field(sn40, 32)},
        SetterCase{"SnEmpty", {"--sn="}, 964, std::vector<uint8_t>(32, 0)},
        SetterCase{"Cmdline",
                   {"-C", "console=ttyS0 ubi.mtd=fs2"},
                   3265,
                   text_field("console=ttyS0 ubi.mtd=fs2", 256)},
        SetterCase{"CmdlineOf300Characters", {"--cmdline", cmdline300}, 3265, text_field(cmdline300, 256)},
        SetterCase{"Delay", {"-D", "7"}, 3200, {0x07}}, SetterCase{"DelayAttached", {"-D9"}, 3200, {0x09}},
        SetterCase{"DelayWithEquals", {"--delay=0x1F"}, 3200, {0x1F}},
        SetterCase{"DelayOctal", {"-D", "010"}, 3200, {0x08}},
        SetterCase{"Delay300Keeps44", {"-D", "300"}, 3200, {0x2C}},
        SetterCase{"DelayMinusOneIs255", {"-D", "-1"}, 3200, {0xFF}},
        SetterCase{"DelayNotANumberIs0", {"-D", "abc"}, 3200, {0x00}},
        SetterCase{"DelayTrailingTextIgnored", {"-D", "12s"}, 3200, {0x0C}},
        SetterCase{"AutoBoot", {"--auto_boot", "0"}, 997, {0x00}},
        SetterCase{"AutoBoot257Is1", {"--auto_boot", "257"}, 997, {0x01}},
        SetterCase{"AutoDl", {"--auto_dl", "1"}, 2136, {0x01, 0x00, 0x00, 0x00}},
        SetterCase{"AutoDlLow8Bits", {"--auto_dl", "0x1FF"}, 2136, {0xFF, 0x00, 0x00, 0x00}},
        SetterCase{
            "PriAddr", {"--pri_addr", "0x80000000"}, 2144, {0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00}},
        SetterCase{
            "PriAddrMinusOne", {"--pri_addr", "-1"}, 2144, {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00}},
        SetterCase{"PriAddrAbove32Bits",
                   {"--pri_addr", "0x123456789"},
                   2144,
                   {0x89, 0x67, 0x45, 0x23, 0x00, 0x00, 0x00, 0x00}},
        SetterCase{"PriFile", {"--pri_file", "zImage"}, 2152, text_field("zImage", 32)},
        SetterCase{"PriFileOf40Characters", {"--pri_file", sn40}, 2152, text_field(sn40, 32)},
        SetterCase{"ServerIp", {"--serverip", "10.0.0.1"}, 2140, {0x0A, 0x00, 0x00, 0x01}},
        SetterCase{"Eth0Mac", {"-E", "00:11:22:aa:BB:cc"}, 2028, {0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC}},
        SetterCase{"Eth0Ip", {"--eth0_ip", "10.0.0.1"}, 2034, {0x0A, 0x00, 0x00, 0x01}},
        SetterCase{"Eth0Mask", {"--eth0_mask", "255.255.0.0"}, 2038, {0xFF, 0xFF, 0x00, 0x00}},
        SetterCase{"Eth0Gw", {"--eth0_gw", "10.0.0.254"}, 2042, {0x0A, 0x00, 0x00, 0xFE}},
        SetterCase{"Wifi0Mac", {"-W", "0:1:2:3:4:5"}, 2064, {0x00, 0x01, 0x02, 0x03, 0x04, 0x05}},
        SetterCase{"Wifi0Ip", {"--wifi0_ip", "192.168.1.10"}, 2070, {0xC0, 0xA8, 0x01, 0x0A}},
        SetterCase{"Wifi0Mask", {"--wifi0_mask", "255.0.0.0"}, 2074, {0xFF, 0x00, 0x00, 0x00}},
        SetterCase{"Wifi0Gw", {"--wifi0_gw", "172.16.0.1"}, 2078, {0xAC, 0x10, 0x00, 0x01}},
        SetterCase{"UniquePrefix", {"--wifi0_g", "1.2.3.4"}, 2078, {0x01, 0x02, 0x03, 0x04}}),
    [](const testing::TestParamInfo<SetterCase> &param) { return param.param.name; });

TEST_F(OptionsTest, OptionsActInCommandLineOrderEachWithItsOwnWrite) {
  install();
  EXPECT_EQ(parse({"-C", "first", "-D", "4", "--cmdline=second"}), returned);

  std::vector<uint8_t> step1 = image;
  put(step1, 3265, text_field("first", 256));
  step1 = stamped(step1);
  std::vector<uint8_t> step2 = step1;
  put(step2, 3200, {0x04});
  step2 = stamped(step2);
  std::vector<uint8_t> step3 = step2;
  put(step3, 3265, text_field("second", 256));
  step3 = stamped(step3);
  expect_flash_table(step3);
  EXPECT_EQ(sim.stdout_text(),
            fdt_line + crc_line(step1) + fdt_line + crc_line(step2) + fdt_line + crc_line(step3));
}

// --- Failing boot-parameter options --------------------------------------

TEST_F(OptionsTest, FailingOptionDoesNotStopLaterOnes) {
  install();
  EXPECT_EQ(parse({"--eth0_ip", "1.2.3", "-C", "ubi.mtd=fs2"}), 255);

  std::vector<uint8_t> expected = image;
  put(expected, 3265, text_field("ubi.mtd=fs2", 256));
  expected = stamped(expected);
  expect_flash_table(expected);
  EXPECT_EQ(sim.stderr_text(), "str_to_ipaddr error!\nupdate eth0 ip address faild.\n");
  EXPECT_EQ(sim.stdout_text(), fdt_line + crc_line(expected) + usage_text);
}

TEST_F(OptionsTest, FailedOptionSkipsPackageWords) {
  install();
  EXPECT_EQ(parse({"-u", "-W", "zz", "new.bin"}), 255);
  EXPECT_STREQ(cli::upfw_file, "/dev/shm/updateFW.bin");
  EXPECT_EQ(sim.stderr_text(), "str_to_hwaddr error!\nupdate wifi0 mac faild.\n");
}

struct FailureCase {
  const char *name;
  std::vector<std::string> args;
  std::string message; // the option's own line
};
void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.name; }

// Text that the setter's parser refuses: nothing is read or written.
class RejectedTextTest : public OptionsTest, public testing::WithParamInterface<FailureCase> {};

TEST_P(RejectedTextTest, PrintsParserAndOptionMessage) {
  install();
  EXPECT_EQ(parse(GetParam().args), 255);
  EXPECT_EQ(sim.stderr_text(), GetParam().message);
  EXPECT_EQ(sim.stdout_text(), usage_text);
  expect_flash_unchanged();
}

INSTANTIATE_TEST_SUITE_P(
    Options, RejectedTextTest,
    testing::Values(
        FailureCase{"ServerIp",
                    {"--serverip", "1.2.3.256"},
                    "str_to_ipaddr error!\nupdate tftpd ip address faild.\n"},
        FailureCase{"Eth0Mac", {"-E", "00-11-22-33-44-55"}, "str_to_hwaddr error!\nupdate eth0 mac faild.\n"},
        FailureCase{
            "Eth0Ip", {"--eth0_ip", ".1.2.3"}, "str_to_ipaddr error!\nupdate eth0 ip address faild.\n"},
        FailureCase{
            "Eth0Mask", {"--eth0_mask", "255.255.255"}, "str_to_ipaddr error!\nupdate eth0 netmask faild.\n"},
        FailureCase{"Eth0Gw", {"--eth0_gw", "1..2.3"}, "str_to_ipaddr error!\nupdate eth0 gateway faild.\n"},
        FailureCase{"Wifi0Mac", {"-W", "00:11:22:33:44"}, "str_to_hwaddr error!\nupdate wifi0 mac faild.\n"},
        FailureCase{
            "Wifi0Ip", {"--wifi0_ip", "1.2.3.4."}, "str_to_ipaddr error!\nupdate wifi0 ip address faild.\n"},
        FailureCase{"Wifi0Mask", {"--wifi0_mask", ""}, "str_to_ipaddr error!\nupdate wifi0 netmask faild.\n"},
        FailureCase{
            "Wifi0Gw", {"--wifi0_gw", "1.2.3.4.5"}, "str_to_ipaddr error!\nupdate wifi0 gateway faild.\n"}),
    [](const testing::TestParamInfo<FailureCase> &param) { return param.param.name; });

// A table that may not be written (wrong DeviceInfo magic): every setter
// reads it, is refused by the store and the option adds its message.
class RefusedStoreTest : public OptionsTest, public testing::WithParamInterface<FailureCase> {};

TEST_P(RefusedStoreTest, PrintsStoreSetterAndOptionMessage) {
  install(testing_support::PtbBuilder().dev_magic(0));
  EXPECT_EQ(parse(GetParam().args), 255);
  EXPECT_EQ(sim.stderr_text(), "Invalid dev magic: 0x00000000(0x8732dfe6)\nflprog_set_part_table failed!\n" +
                                   GetParam().message);
  EXPECT_EQ(sim.stdout_text(), fdt_line + usage_text);
  expect_flash_unchanged();
}

INSTANTIATE_TEST_SUITE_P(
    Options, RefusedStoreTest,
    testing::Values(FailureCase{"Sn", {"-N", "x"}, "update sn faild.\n"},
                    FailureCase{"Cmdline", {"-C", "x"}, "update cmdline faild.\n"},
                    FailureCase{"Delay", {"-D", "1"}, "update bootdelay faild.\n"},
                    FailureCase{"AutoBoot", {"--auto_boot", "1"}, "update auto_boot faild.\n"},
                    FailureCase{"AutoDl", {"--auto_dl", "1"}, "update auto_dl faild.\n"},
                    FailureCase{"PriAddr", {"--pri_addr", "1"}, "update pri_addr faild.\n"},
                    FailureCase{"PriFile", {"--pri_file", "x"}, "update pri_file faild.\n"},
                    FailureCase{"ServerIp", {"--serverip", "1.2.3.4"}, "update tftpd ip address faild.\n"},
                    FailureCase{"Eth0Mac", {"-E", "001122334455"}, "update eth0 mac faild.\n"},
                    FailureCase{"Eth0Ip", {"--eth0_ip", "1.2.3.4"}, "update eth0 ip address faild.\n"},
                    FailureCase{"Eth0Mask", {"--eth0_mask", "1.2.3.4"}, "update eth0 netmask faild.\n"},
                    FailureCase{"Eth0Gw", {"--eth0_gw", "1.2.3.4"}, "update eth0 gateway faild.\n"},
                    FailureCase{"Wifi0Mac", {"-W", "001122334455"}, "update wifi0 mac faild.\n"},
                    FailureCase{"Wifi0Ip", {"--wifi0_ip", "1.2.3.4"}, "update wifi0 ip address faild.\n"},
                    FailureCase{"Wifi0Mask", {"--wifi0_mask", "1.2.3.4"}, "update wifi0 netmask faild.\n"},
                    FailureCase{"Wifi0Gw", {"--wifi0_gw", "1.2.3.4"}, "update wifi0 gateway faild.\n"}),
    [](const testing::TestParamInfo<FailureCase> &param) { return param.param.name; });

TEST_F(OptionsTest, MissingPtbDeviceEndsWithStatus1AtOnce) {
  EXPECT_EQ(parse({"-D", "5", "-C", "x"}), 1);
  EXPECT_EQ(sim.stderr_text(), "open PTB: No such file or directory\n");
  EXPECT_EQ(sim.stdout_text(), "");
}

// --- Reports ---------------------------------------------------------------

TEST_F(OptionsTest, ReportsComeInCommandLineOrder) {
  install();
  sim.set_file("/proc/mtd", "dev:    size   erasesize  name\nmtd2: 00100000 00020000 \"ptb\"\n", 0444);
  EXPECT_EQ(parse({"-v", "--show_info"}), returned);
  const std::string forward = sim.stdout_text();
  EXPECT_EQ(forward.rfind("Korvalune update version: 0.1.0.1\n", 0), 0u);
  EXPECT_LT(forward.find("Korvalune update version"), forward.find("\nMore info: \n"));
  EXPECT_EQ(sim.stderr_text(), "");

  sim.clear_console();
  testing_support::reset_option_parser();
  EXPECT_EQ(parse({"--show_info", "--ver"}), returned);
  const std::string reverse = sim.stdout_text();
  EXPECT_GT(reverse.find("Korvalune update version: 0.1.0.1\n"), reverse.find("\nMore info: \n"));
  EXPECT_EQ(reverse.size(), forward.size());
}

TEST_F(OptionsTest, ReportOfUnreadableTableDoesNotFailTheParse) {
  sim.add_mtd("/dev/mtd2"); // erased: the first block holds no table, yet reads fine
  sim.mtd("/dev/mtd2").fail_read(0);
  EXPECT_EQ(parse({"--show_info"}), returned);
  EXPECT_EQ(sim.stderr_text(), "pread PTB: Input/output error\nflprog_get_part_table faild!\n");
}

} // namespace
