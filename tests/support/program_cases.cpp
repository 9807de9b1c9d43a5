/*
 * Lists command-line runs on a simulated board together with what each must print, its exit
 * status, the commands it runs and the partition table it leaves in flash. A row's setup prepares
 * the machine, and for rows that change the table PtbWrites works out the expected image and
 * output by applying the same field changes in the same order. A row with an empty table expects
 * flash to stay as it was. expect_machine_after checks the flash and the commands against the row,
 * taking a machine in the starting state as its reference.
 */
#include "tests/support/program_cases.h"

#include <algorithm>
#include <utility>

#include <gmock/gmock.h>

#include "tests/support/bytes.h"
#include "tests/support/ptb_builder.h"
#include "tests/support/update_device.h"
#include "tests/support/usage_text.h"

namespace testing_support {

namespace {

const std::string usage = usage_text;
// Goes into the expected output as it stands, including the blank before the line end.
const std::string fdt_line = "fdt is in the PTB block \n";
const std::string unknow = "Error: Unknow option\n";
// 131072 bytes, 0x20000, the erase size that the device's /proc/mtd lists. It also serves as the
// table's offset when the table lies in block 1.
constexpr size_t block_size = 128u << 10;

// --- The device ---------------------------------------------------------------

// The board of the update tests (17 partitions in /proc/mtd, the PTB on
// /dev/mtd2, /proc/cmdline, /mnt/nand, the AI partition mounted) with the table.
MachineSetup device_with(std::vector<uint8_t> ptb) {
  // The lambda holds its own copy of the table, so the setup can outlive this call and prepare
  // several machines with the same starting state.
  return [ptb](sim::SimPlatform &machine) {
    DeviceOptions options;
    options.ptb = ptb;
    install_device(machine, options);
  };
}

// Built on first use and then shared. Callers that want a damaged or changed table copy it first.
const std::vector<uint8_t> &standard_ptb() {
  static const std::vector<uint8_t> image = PtbBuilder().build();
  return image;
}

// The board without /dev/mtd2.
void device_without_ptb(sim::SimPlatform &machine) {
  // The whole board is installed first and the device taken away afterwards, so everything else
  // matches the ordinary board.
  install_device(machine);
  machine.remove_mtd("/dev/mtd2");
}

// The board whose PTB device is one bad block: no table can be read.
void device_with_no_good_ptb_block(sim::SimPlatform &machine) {
  install_device(machine);
  machine.remove_mtd("/dev/mtd2");
  // With a geometry of one block and block 0 in the bad list there is no later block to fall back
  // on, unlike in TableBehindBadFirstBlock.
  install_ptb(machine, standard_ptb(), ptb_geometry(block_size, 1), {0});
}

// --- Expected PTB writes ----------------------------------------------------

// The table through a sequence of writes, each one changing bytes at a
// table offset: what each write prints and what the flash holds at the end.
class PtbWrites {
public:
  explicit PtbWrites(std::vector<uint8_t> image = standard_ptb()) : table_(std::move(image)) {}

  // Overwrites bytes in place and never grows the table, so offset plus length must stay within
  // it. Returning *this lets a run of options be written as one chain, each link starting from the
  // table the previous one left.
  PtbWrites &write(size_t offset, const std::vector<uint8_t> &bytes) {
    std::copy(bytes.begin(), bytes.end(), table_.begin() + static_cast<long>(offset));
    // Stamping comes before the output line, because that line quotes the 32-bit word at byte 4 of
    // the stamped table. Swapped, a write would print the value belonging to the table before it.
    table_ = stamped(table_);
    // Every write adds its own pair of lines, so three options give three pairs even if two of
    // them set the same field.
    out_ += fdt_line + crc_line(le32(table_, 4));
    return *this;
  }

  const std::string &out() const { return out_; }
  const std::vector<uint8_t> &table() const { return table_; }

private:
  std::vector<uint8_t> table_;
  std::string out_;
};

// One option that writes its field of the standard table.
ProgramCase setter(const std::string &name, std::vector<std::string> args, size_t offset,
                   const std::vector<uint8_t> &bytes) {
  // The expected image and the machine both start from the standard table, so the two differ by
  // this one field and the new stamp.
  PtbWrites writes;
  writes.write(offset, bytes);
  return {name, std::move(args), device_with(standard_ptb()), writes.out(), "", 0, writes.table()};
}

// One option whose text its parser refuses, with the parser's and the option's lines.
ProgramCase rejected(const std::string &name, std::vector<std::string> args, const std::string &err) {
  // Leaves the table empty, so flash must stay unchanged. The expected output is the usage text
  // without fdt_line, which is how a refused text differs from a refused store.
  return {name, std::move(args), device_with(standard_ptb()), usage, err, 255};
}

// 40 characters for 32-byte fields: what remains is "0123456789abcdefghijABCDEFGHIJ01", with no
// room for a terminator.
const std::string sn40 = "0123456789abcdefghijABCDEFGHIJ0123456789";
// Two different halves show where the cut falls: a 256-byte field keeps the 150 c's and the first
// 106 d's.
const std::string cmdline300 = std::string(150, 'c') + std::string(150, 'd');

// --- Reports ----------------------------------------------------------------

// One partition of the -v report.
std::string version_entry(const std::string &head, const std::string &version, const std::string &kib,
                          const std::string &date) {
  // The caller gives the size already in KiB, rounded down: 0x00123456 is 1193046 bytes, which is
  // 1165 K. There is no blank before the line ends here, while info_entry has one before each.
  return head + "\n\tversion = " + version + "\n\tsize    = " + kib + " K\n\tdate    = " + date + "\n";
}

// One partition of the --show_info report.
std::string info_entry(const std::string &head, const std::string &version, const std::string &hex,
                       const std::string &kib, const std::string &date) {
  // Takes the length twice, as hex bytes and as KiB, so the two must be kept in step by hand:
  // 0x02400000 goes with 36864.
  return head + " \n\tversion = " + version + " \n\tsize = " + hex + " (" + kib + " K) \n\tdate = " + date +
         " \n";
}

// The default chipinfo is the one the standard table is expected to show; only a row that sets
// another passes it. A tab stands before the first equals sign and a blank before the second.
std::string info_tail(const std::string &cmdline,
                      const std::string &chipinfo = "A53 quad 1.2GHz NAND 256MiB") {
  return "\nMore info: \ncmdline\t= " + cmdline + "\nchipinfo = " + chipinfo + "\n";
}

const std::string version_line = "Korvalune update version: 0.1.0.1\n";
// Of the partitions the standard reports list, only fs1 is named in this text ("rootfs" and
// "ubifs" match neither fs1 nor fs2), which is why fs1 alone carries "(current)".
const std::string standard_cmdline = "console=ttyS0 ubi.mtd=fs1 root=ubi0:rootfs rootfstype=ubifs";
const std::string checksum_line = "PTB checksum does not match its bytes, the table is not changed.\n";

// Joined at start-up from the strings above. Objects at namespace scope in one source file are
// initialised in the order they are defined, so version_line and fdt_line must stay above this
// one. Entries follow the partition numbers, which puts fs2 (8) before fs1 (11).
const std::string standard_version_report =
    version_line + fdt_line + version_entry("bst:", "1.0.0.1", "64", "2021/1/5") +
    version_entry("bld:", "2.1.0.3", "256", "2021/3/17") +
    version_entry("ker1:", "31.7.0.80", "1165", "2021/12/31") +
    version_entry("ker2:", "31.7.0.79", "1152", "2021/11/30") +
    version_entry("fs2:", "31.7.0.79", "32768", "2021/11/30") +
    version_entry("fs1:(current)", "31.7.0.80", "36864", "2021/12/31");

// Kept apart from its first line and its tail so that standard_info_report can add them. The
// partitions are those of the version report, since each of these records has both a version and a
// length.
const std::string standard_info_records =
    info_entry("bst:", "1.0.0.1", "0x00010000", "64", "2021/1/5") +
    info_entry("bld:", "2.1.0.3", "0x00040000", "256", "2021/3/17") +
    info_entry("ker1:", "31.7.0.80", "0x00123456", "1165", "2021/12/31") +
    info_entry("ker2:", "31.7.0.79", "0x00120000", "1152", "2021/11/30") +
    info_entry("fs2:", "31.7.0.79", "0x02000000", "32768", "2021/11/30") +
    info_entry("fs1:(current)", "31.7.0.80", "0x02400000", "36864", "2021/12/31");

const std::string standard_info_report = fdt_line + standard_info_records + info_tail(standard_cmdline);

// The version report looks every partition up in /proc/mtd, one pipeline each.
const std::vector<std::string> lookups = {
    "cat /proc/mtd | grep bst \n",  "cat /proc/mtd | grep bld \n",  "cat /proc/mtd | grep ptb \n",
    "cat /proc/mtd | grep atf \n",  "cat /proc/mtd | grep pba \n",  "cat /proc/mtd | grep ker1 \n",
    "cat /proc/mtd | grep sec \n",  "cat /proc/mtd | grep ker2 \n", "cat /proc/mtd | grep fs2 \n",
    "cat /proc/mtd | grep ai \n",   "cat /proc/mtd | grep dsp \n",  "cat /proc/mtd | grep fs1 \n",
    "cat /proc/mtd | grep cfg \n",  "cat /proc/mtd | grep oem \n",  "cat /proc/mtd | grep rsd \n",
    "cat /proc/mtd | grep cfg2 \n", "cat /proc/mtd | grep raw \n"};

// A report row: nothing written.
ProgramCase report(const std::string &name, std::vector<std::string> args, MachineSetup setup,
                   std::string out, std::string err = "", std::vector<std::string> commands = {}) {
  // The empty braces are the table: a report must leave flash alone. Status stays 0 even when a
  // row expects text on standard error. Commands default to none, so a row with a working -v has
  // to pass lookups.
  return {name, std::move(args),    std::move(setup), std::move(out), std::move(err), 0, {},
          0,    std::move(commands)};
}

} // namespace

// GoogleTest finds this through the argument's namespace and prints the case name when a row
// fails, instead of the bytes of the struct.
void PrintTo(const ProgramCase &c, std::ostream *os) { *os << c.name; }

// GoogleTest builds the test's name from this, so the names in one list must be unique and hold
// only letters and digits.
std::string program_case_name(const ::testing::TestParamInfo<ProgramCase> &info) { return info.param.name; }

// One row for each option and for the edge cases of its value. Numbers are read in the base their
// prefix gives ("010" is 8, "0x10" is 16), stop at the first character that does not fit ("12s" is
// 12) and are 0 without digits. They are then cut to what the field keeps: 300 is 0x12C, so the
// delay byte holds 0x2C, and 257 leaves 1.
std::vector<ProgramCase> setter_cases() {
  return {
      setter("Sn", {"-N", "KV-NEW"}, 964, text_field("KV-NEW", 32)),
      setter("SnOf40CharactersKeepsFirst32", {"--sn", sn40}, 964, text_field(sn40, 32)),
      setter("SnEmpty", {"--sn="}, 964, std::vector<uint8_t>(32, 0)),
      setter("Cmdline", {"-C", "console=ttyS0 ubi.mtd=fs2"}, 3265,
             text_field("console=ttyS0 ubi.mtd=fs2", 256)),
      setter("CmdlineOf300Characters", {"--cmdline", cmdline300}, 3265, text_field(cmdline300, 256)),
      setter("Delay", {"-D", "7"}, 3200, {0x07}),
      setter("DelayLongForm", {"--delay", "5"}, 3200, {0x05}),
      setter("DelayAttached", {"-D9"}, 3200, {0x09}),
      setter("DelayHexAttached", {"-D0x10"}, 3200, {0x10}),
      setter("DelayWithEquals", {"--delay=0x1F"}, 3200, {0x1F}),
      setter("DelayOctal", {"-D", "010"}, 3200, {0x08}),
      setter("Delay300Keeps44", {"-D", "300"}, 3200, {0x2C}),
      setter("DelayMinusOneIs255", {"-D", "-1"}, 3200, {0xFF}),
      setter("DelayNotANumberIs0", {"-D", "abc"}, 3200, {0x00}),
      setter("DelayTrailingTextIgnored", {"-D", "12s"}, 3200, {0x0C}),
      setter("AutoBoot", {"--auto_boot", "0"}, 997, {0x00}),
      setter("AutoBoot257Is1", {"--auto_boot", "257"}, 997, {0x01}),
      setter("AutoBoot300Is44", {"--auto_boot=300"}, 997, {0x2C}),
      setter("AutoDl", {"--auto_dl", "1"}, 2136, {0x01, 0x00, 0x00, 0x00}),
      setter("AutoDl255", {"--auto_dl", "255"}, 2136, {0xFF, 0x00, 0x00, 0x00}),
      setter("AutoDlLow8Bits", {"--auto_dl", "0x1FF"}, 2136, {0xFF, 0x00, 0x00, 0x00}),
      setter("AutoDlMinusOne", {"--auto_dl", "-1"}, 2136, {0xFF, 0x00, 0x00, 0x00}),
      setter("PriAddr", {"--pri_addr", "0x80000000"}, 2144, {0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00}),
      setter("PriAddrAllOnes", {"--pri_addr", "0xFFFFFFFF"}, 2144,
             {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00}),
      setter("PriAddrMinusOneUpperHalfZero", {"--pri_addr", "-1"}, 2144,
             {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00}),
      setter("PriAddrAbove32Bits", {"--pri_addr", "0x123456789"}, 2144,
             {0x89, 0x67, 0x45, 0x23, 0x00, 0x00, 0x00, 0x00}),
      setter("PriAddrNotANumber", {"--pri_addr", "none"}, 2144,
             {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}),
      setter("PriFile", {"--pri_file", "zImage"}, 2152, text_field("zImage", 32)),
      setter("PriFileOf40Characters", {"--pri_file", sn40}, 2152, text_field(sn40, 32)),
      setter("ServerIp", {"--serverip", "10.0.0.1"}, 2140, {0x0A, 0x00, 0x00, 0x01}),
      setter("Eth0Mac", {"-E", "00:11:22:aa:BB:cc"}, 2028, {0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC}),
      setter("Eth0Ip", {"--eth0_ip", "10.0.0.1"}, 2034, {0x0A, 0x00, 0x00, 0x01}),
      setter("Eth0Mask", {"--eth0_mask", "255.255.0.0"}, 2038, {0xFF, 0xFF, 0x00, 0x00}),
      setter("Eth0Gw", {"--eth0_gw", "10.0.0.254"}, 2042, {0x0A, 0x00, 0x00, 0xFE}),
      setter("Wifi0Mac", {"-W", "0:1:2:3:4:5"}, 2064, {0x00, 0x01, 0x02, 0x03, 0x04, 0x05}),
      setter("Wifi0Ip", {"--wifi0_ip", "192.168.1.10"}, 2070, {0xC0, 0xA8, 0x01, 0x0A}),
      setter("Wifi0Mask", {"--wifi0_mask", "255.255.255.128"}, 2074, {0xFF, 0xFF, 0xFF, 0x80}),
      setter("Wifi0Gw", {"--wifi0_gw", "172.16.0.1"}, 2078, {0xAC, 0x10, 0x00, 0x01}),
      setter("UniquePrefix", {"--wifi0_g", "1.2.3.4"}, 2078, {0x01, 0x02, 0x03, 0x04}),
  };
}

// Runs with more than one option, or with the table in another block. They fix the order in which
// options act, what a failure does to the options after it, and where the table is written.
std::vector<ProgramCase> sequence_cases() {
  std::vector<ProgramCase> cases;
  {
    PtbWrites w;
    // The links follow the order of the arguments below. Swapping two would still end in the same
    // fields but could change the checksum printed after each step, so a new option has to go into
    // both lists at the same place.
    w.write(964, text_field("SN-2", 32))
        .write(3265, text_field("ubi.mtd=fs2", 256))
        .write(3200, {0x09})
        .write(997, {0x00})
        .write(2136, {0x01, 0x00, 0x00, 0x00})
        .write(2144, {0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00})
        .write(2152, text_field("boot.img", 32))
        .write(2140, {0x0A, 0x00, 0x00, 0x02})
        .write(2028, {0x02, 0x11, 0x22, 0x33, 0x44, 0x55})
        .write(2034, {0x0A, 0x00, 0x00, 0x03})
        .write(2038, {0xFF, 0x00, 0x00, 0x00})
        .write(2042, {0x0A, 0x00, 0x00, 0x01})
        .write(2064, {0x02, 0x66, 0x77, 0x88, 0x99, 0xAA})
        .write(2070, {0xC0, 0xA8, 0x00, 0x02})
        .write(2074, {0xFF, 0xFF, 0xFF, 0x00})
        .write(2078, {0xC0, 0xA8, 0x00, 0x01});
    // Sixteen options, sixteen writes. The values differ from those of setter_cases in places, so
    // byte order shows here too: 0x80001000 is expected as 00 10 00 80 and four zeros.
    cases.push_back({"EverySetterInCommandLineOrder",
                     {"-N",           "SN-2",
                      "-C",           "ubi.mtd=fs2",
                      "-D",           "9",
                      "--auto_boot",  "0",
                      "--auto_dl",    "1",
                      "--pri_addr",   "0x80001000",
                      "--pri_file",   "boot.img",
                      "--serverip",   "10.0.0.2",
                      "-E",           "02:11:22:33:44:55",
                      "--eth0_ip",    "10.0.0.3",
                      "--eth0_mask",  "255.0.0.0",
                      "--eth0_gw",    "10.0.0.1",
                      "-W",           "02:66:77:88:99:aa",
                      "--wifi0_ip",   "192.168.0.2",
                      "--wifi0_mask", "255.255.255.0",
                      "--wifi0_gw",   "192.168.0.1"},
                     device_with(standard_ptb()),
                     w.out(),
                     "",
                     0,
                     w.table()});
  }
  {
    // The same option twice writes twice, the last one wins.
    PtbWrites w;
    // The middle write keeps the two command lines apart, so the expected output shows a program
    // that writes at once instead of gathering the changes. The field is padded to 256 bytes each
    // time, so nothing of an older, longer text could remain.
    w.write(3265, text_field("first", 256)).write(3200, {0x04}).write(3265, text_field("second", 256));
    cases.push_back({"OptionsActInCommandLineOrderEachWithItsOwnWrite",
                     {"-C", "first", "-D", "4", "--cmdline=second"},
                     device_with(standard_ptb()),
                     w.out(),
                     "",
                     0,
                     w.table()});
  }
  {
    PtbWrites w;
    // The refused address adds no write and no output lines of its own; only the command line
    // reaches the table.
    w.write(3265, text_field("ubi.mtd=fs2", 256));
    // The usage text comes once, after the output of the later option, and the status is 255
    // although that option succeeded.
    cases.push_back({"FailingOptionDoesNotStopLaterOnes",
                     {"--eth0_ip", "1.2.3", "-C", "ubi.mtd=fs2"},
                     device_with(standard_ptb()),
                     w.out() + usage,
                     "str_to_ipaddr error!\nupdate eth0 ip address faild.\n",
                     255,
                     w.table()});
  }
  {
    PtbWrites w;
    // Only the delay is expected in the table: "-C x" stands behind the unrecognised option and
    // must not act. That is the difference from a refused value, after which the parse goes on.
    w.write(3200, {0x05});
    cases.push_back({"OptionsBeforeTheUnrecognisedOneHaveActed",
                     {"-D", "5", "--foo", "-C", "x"},
                     device_with(standard_ptb()),
                     w.out() + usage,
                     "update: unrecognized option '--foo'\n" + unknow,
                     255,
                     w.table()});
  }
  {
    // Block 0 of /dev/mtd2 is bad: the table lives in block 1.
    PtbWrites w;
    w.write(3200, {0x07});
    // The last member, block_size, tells expect_machine_after to look for the table at byte 131072
    // instead of 0.
    cases.push_back({"TableBehindBadFirstBlock",
                     {"-D", "7"},
                     [](sim::SimPlatform &machine) {
                       // The standard PTB device has to go before another can take its place under
                       // the same path. The closing {0} lists block 0 as bad.
                       install_device(machine);
                       machine.remove_mtd("/dev/mtd2");
                       install_ptb(machine, standard_ptb(), ptb_geometry(), {0});
                     },
                     w.out(),
                     "",
                     0,
                     w.table(),
                     block_size});
  }
  return cases;
}

std::vector<ProgramCase> rejected_text_cases() {
  // The parser's line comes first on standard error and the option's line follows, so each row
  // adds its own ending to one of these two.
  const std::string ip = "str_to_ipaddr error!\n";
  const std::string mac = "str_to_hwaddr error!\n";
  return {
      rejected("ServerIp", {"--serverip", "1.2.3.256"}, ip + "update tftpd ip address faild.\n"),
      rejected("ServerIpThreeGroups", {"--serverip", "1.2.3"}, ip + "update tftpd ip address faild.\n"),
      rejected("Eth0Mac", {"-E", "00-11-22-33-44-55"}, mac + "update eth0 mac faild.\n"),
      rejected("Eth0Ip", {"--eth0_ip", ".1.2.3"}, ip + "update eth0 ip address faild.\n"),
      rejected("Eth0Ip256", {"--eth0_ip", "1.2.3.256"}, ip + "update eth0 ip address faild.\n"),
      rejected("Eth0Mask", {"--eth0_mask", "255.255.255"}, ip + "update eth0 netmask faild.\n"),
      rejected("Eth0MaskEmpty", {"--eth0_mask", ""}, ip + "update eth0 netmask faild.\n"),
      rejected("Eth0Gw", {"--eth0_gw", "1..2.3"}, ip + "update eth0 gateway faild.\n"),
      rejected("Eth0GwTrailingBlank", {"--eth0_gw", "1.2.3.4 "}, ip + "update eth0 gateway faild.\n"),
      rejected("Wifi0Mac", {"-W", "00:11:22:33:44"}, mac + "update wifi0 mac faild.\n"),
      rejected("Wifi0MacDashes", {"-W", "00-11-22-33-44-55"}, mac + "update wifi0 mac faild.\n"),
      rejected("Wifi0MacTrailingColon", {"-W", "00:11:22:33:44:55:"}, mac + "update wifi0 mac faild.\n"),
      rejected("Wifi0Ip", {"--wifi0_ip", "1.2.3.4."}, ip + "update wifi0 ip address faild.\n"),
      rejected("Wifi0IpFiveGroups", {"--wifi0_ip", "1.2.3.4.5"}, ip + "update wifi0 ip address faild.\n"),
      rejected("Wifi0Mask", {"--wifi0_mask", ""}, ip + "update wifi0 netmask faild.\n"),
      rejected("Wifi0MaskLeadingDot", {"--wifi0_mask", ".1.2.3"}, ip + "update wifi0 netmask faild.\n"),
      rejected("Wifi0Gw", {"--wifi0_gw", "1.2.3.4.5"}, ip + "update wifi0 gateway faild.\n"),
      rejected("Wifi0GwDoubleDot", {"--wifi0_gw", "1..2.3"}, ip + "update wifi0 gateway faild.\n"),
  };
}

// Each of the sixteen options is tried on two tables that must not be written back, giving 32
// rows. No row names an expected table, so flash has to stay byte for byte the same.
std::vector<ProgramCase> refused_store_cases() {
  // The texts here must pass their parsers, or the run would end before the store. For the
  // hardware addresses that includes "001122334455": it is accepted without separators, while the
  // same form with dashes is refused in rejected_text_cases.
  const std::vector<std::pair<std::vector<std::string>, std::string>> options = {
      {{"-N", "x"}, "update sn faild.\n"},
      {{"-C", "x"}, "update cmdline faild.\n"},
      {{"-D", "1"}, "update bootdelay faild.\n"},
      {{"--auto_boot", "1"}, "update auto_boot faild.\n"},
      {{"--auto_dl", "1"}, "update auto_dl faild.\n"},
      {{"--pri_addr", "1"}, "update pri_addr faild.\n"},
      {{"--pri_file", "x"}, "update pri_file faild.\n"},
      {{"--serverip", "1.2.3.4"}, "update tftpd ip address faild.\n"},
      {{"-E", "001122334455"}, "update eth0 mac faild.\n"},
      {{"--eth0_ip", "1.2.3.4"}, "update eth0 ip address faild.\n"},
      {{"--eth0_mask", "1.2.3.4"}, "update eth0 netmask faild.\n"},
      {{"--eth0_gw", "1.2.3.4"}, "update eth0 gateway faild.\n"},
      {{"-W", "001122334455"}, "update wifi0 mac faild.\n"},
      {{"--wifi0_ip", "1.2.3.4"}, "update wifi0 ip address faild.\n"},
      {{"--wifi0_mask", "1.2.3.4"}, "update wifi0 netmask faild.\n"},
      {{"--wifi0_gw", "1.2.3.4"}, "update wifi0 gateway faild.\n"},
  };
  // Runs parallel to options: names[i] labels options[i]. The loops index it without a check, so
  // an option added above needs its name at the same position here.
  const std::vector<std::string> names = {
      "Sn",      "Cmdline", "Delay",    "AutoBoot", "AutoDl",   "PriAddr", "PriFile",   "ServerIp",
      "Eth0Mac", "Eth0Ip",  "Eth0Mask", "Eth0Gw",   "Wifi0Mac", "Wifi0Ip", "Wifi0Mask", "Wifi0Gw"};
  // A table damaged without an ECC report (one bit of a record) is not
  // stamped anew by any option.
  std::vector<uint8_t> one_bit_off = standard_ptb();
  // Flipped after the table was built and stamped, so the stored checksum no longer fits the
  // bytes.
  one_bit_off[100] ^= 0x04;
  std::vector<ProgramCase> cases;
  for (size_t i = 0; i < options.size(); ++i) {
    // Standard error gets three lines, from the inside out: the magic found with the expected one
    // in brackets, the failed store, then the option's own line. fdt_line is still expected on
    // standard output, ahead of the usage text.
    cases.push_back(
        {"DevMagic" + names[i], options[i].first, device_with(PtbBuilder().dev_magic(0).build()),
         fdt_line + usage,
         "Invalid dev magic: 0x00000000(0x8732dfe6)\nflprog_set_part_table failed!\n" + options[i].second,
         255});
  }
  for (size_t i = 0; i < options.size(); ++i) {
    // The prefixes "DevMagic" and "Checksum" keep the names unique, since both loops use the same
    // sixteen endings.
    cases.push_back({"Checksum" + names[i], options[i].first, device_with(one_bit_off), fdt_line + usage,
                     checksum_line + "flprog_set_part_table failed!\n" + options[i].second, 255});
  }
  return cases;
}

// Command lines that fail before any option has changed the table, with the two quiet runs (no
// arguments, and --help) beside them for contrast: --help prints the same usage text but ends with
// 0 instead of 255.
std::vector<ProgramCase> refusal_cases() {
  // Most rows put "-C x", and often "-u", behind the faulty option. If the parse went on, the
  // command line in flash would change and the comparison with the starting state would fail.
  const auto refused = [](const std::string &name, std::vector<std::string> args, const std::string &getopt) {
    // The getopt line comes before the program's own. It is empty for "-?", where only the
    // program's line is expected.
    return ProgramCase{name, std::move(args), device_with(standard_ptb()), usage, getopt + unknow, 255};
  };
  // The getopt texts are glibc's, which begin with the program name from argv[0], here "update".
  // "--eth0_m" fits both --eth0_mac and --eth0_mask and is refused, whereas setter_cases has a
  // prefix that fits one option. Without a PTB device the run ends at the first option with status
  // 1, so the error line appears once although two options were given.
  return {
      {"NoArgumentsPrintNothing", {}, device_with(standard_ptb()), "", "", 0},
      {"Help", {"--help"}, device_with(standard_ptb()), usage, "", 0},
      refused("UnrecognisedLong", {"--foo", "-C", "x", "-u"}, "update: unrecognized option '--foo'\n"),
      refused("UnrecognisedShort", {"-x", "-C", "x", "-u"}, "update: invalid option -- 'x'\n"),
      refused("QuestionMark", {"-?", "-C", "x", "-u"}, ""),
      refused("MissingLongArgument", {"--sn"}, "update: option '--sn' requires an argument\n"),
      refused("MissingShortArgument", {"-N"}, "update: option requires an argument -- 'N'\n"),
      refused("AmbiguousPrefix", {"--eth0_m", "1", "-C", "x", "-u"},
              "update: option '--eth0_m' is ambiguous; possibilities: '--eth0_mac' '--eth0_mask'\n"),
      refused("ArgumentToFlag", {"--help=1", "-C", "x"},
              "update: option '--help' doesn't allow an argument\n"),
      {"NoPtbDeviceEndsWithStatus1",
       {"-D", "5", "-C", "x"},
       device_without_ptb,
       "",
       "open PTB: No such file or directory\n",
       1},
  };
}

// Runs of -v and --show_info on tables that bring out where the two differ: -v lists records with
// a version other than 0, --show_info those with a length other than 0, and the records from 17 on
// show up in neither.
std::vector<ProgramCase> report_cases() {
  // Names no partition, so --show_info marks nothing, while -v puts "(nfs)" on both root file
  // systems.
  const std::string nfs_cmdline = "console=ttyS0 root=/dev/nfs nfsroot=10.0.0.2:/srv/root ip=dhcp";
  // Names fs1 and ker2 as well. ker2 is "(current)" in both reports, but fs1 is "(nfs)" in -v and
  // "(current)" in --show_info.
  const std::string nfs_ker2_cmdline = "console=ttyS0 ubi.mtd=fs1 root=/dev/nfs ker2";
  // Holds "sec" inside "secure" and "ai" inside "rootwait", so both partitions count as current
  // although neither is meant by name.
  const std::string marks_cmdline = "console=ttyS0 ubi.mtd=fs2 rootwait secure=1";
  // The year is in the upper 16 bits, then a byte each for month and day: 0x07E6 is 2022. In the
  // same way 0x07E6020F is 2022/2/15.
  const uint32_t day = 0x07E60202; // 2022/2/2
  std::vector<uint8_t> one_bit_off = standard_ptb();
  // Damages a byte that neither report prints, so the expected reports stay the standard ones and
  // only the checksum line is added.
  one_bit_off[5000] ^= 0x10;
  PtbBuilder sparse;
  // These are the six records the standard reports show. Clearing them leaves only what the calls
  // below fill in.
  for (const int i : {0, 1, 5, 7, 8, 11}) {
    sparse.clear_entry(i);
  }
  // Each entry takes index, version, date and length. The ai length of 1023 is one byte short of a
  // KiB and must show as 0 K, though it is still listed as 0x000003ff. cfg appears only in
  // --show_info and cfg2 only in -v.
  sparse.cmdline("root=/dev/mmcblk0p2 rootwait sec=1")
      .entry(6, 0x01000000, 0x07E40101, 2048)  // sec
      .entry(9, 0x01000000, 0x07E40101, 1023)  // ai
      .entry(10, 0x01000000, 0x07E40101, 4096) // dsp
      .entry(12, 0, 0x07E40101, 1024)          // cfg: no version, listed all the same
      .entry(15, 0x01000000, 0x07E40101, 0)    // cfg2: no length, not listed
      .entry(17, 0x01000000, 0x07E40101, 4096)
      .entry(31, 0x01000000, 0x07E40101, 4096);
  // Long enough to leave no terminator, so the text in flash runs straight on into the command
  // line.
  const std::string chip64(64, 'C');
  // Fills all 256 bytes. The final y shows that the last character is printed, and the Z put at
  // 3521, which is 3265 + 256, must not appear.
  const std::string cmdline256 = std::string(255, 'x') + "y";
  // Reports come in the order of the options, each starting with its own fdt_line. lookups is
  // expected once per run with -v, except where no table can be read: there the version line is
  // printed and no command runs. A missing PTB device ends the run with status 1, so the option
  // behind the first one leaves no trace.
  return {
      report("Version", {"-v"}, device_with(standard_ptb()), standard_version_report, "", lookups),
      report("VersionPrefix", {"--ver"}, device_with(standard_ptb()), standard_version_report, "", lookups),
      report("ShowInfo", {"--show_info"}, device_with(standard_ptb()), standard_info_report),
      report("VersionThenShowInfo", {"-v", "--show_info"}, device_with(standard_ptb()),
             standard_version_report + standard_info_report, "", lookups),
      report("ShowInfoThenVersion", {"--show_info", "-v"}, device_with(standard_ptb()),
             standard_info_report + standard_version_report, "", lookups),
      report("NfsMarksBothRootFileSystemsInVersionOnly", {"-v", "--show_info"},
             device_with(PtbBuilder().cmdline(nfs_cmdline).build()),
             version_line + fdt_line + version_entry("bst:", "1.0.0.1", "64", "2021/1/5") +
                 version_entry("bld:", "2.1.0.3", "256", "2021/3/17") +
                 version_entry("ker1:", "31.7.0.80", "1165", "2021/12/31") +
                 version_entry("ker2:", "31.7.0.79", "1152", "2021/11/30") +
                 version_entry("fs2:(nfs)", "31.7.0.79", "32768", "2021/11/30") +
                 version_entry("fs1:(nfs)", "31.7.0.80", "36864", "2021/12/31") + fdt_line +
                 info_entry("bst:", "1.0.0.1", "0x00010000", "64", "2021/1/5") +
                 info_entry("bld:", "2.1.0.3", "0x00040000", "256", "2021/3/17") +
                 info_entry("ker1:", "31.7.0.80", "0x00123456", "1165", "2021/12/31") +
                 info_entry("ker2:", "31.7.0.79", "0x00120000", "1152", "2021/11/30") +
                 info_entry("fs2:", "31.7.0.79", "0x02000000", "32768", "2021/11/30") +
                 info_entry("fs1:", "31.7.0.80", "0x02400000", "36864", "2021/12/31") +
                 info_tail(nfs_cmdline),
             "", lookups),
      report("NfsWithAKernelNamedMarksThatKernel", {"-v", "--show_info"},
             device_with(PtbBuilder().cmdline(nfs_ker2_cmdline).build()),
             version_line + fdt_line + version_entry("bst:", "1.0.0.1", "64", "2021/1/5") +
                 version_entry("bld:", "2.1.0.3", "256", "2021/3/17") +
                 version_entry("ker1:", "31.7.0.80", "1165", "2021/12/31") +
                 version_entry("ker2:(current)", "31.7.0.79", "1152", "2021/11/30") +
                 version_entry("fs2:(nfs)", "31.7.0.79", "32768", "2021/11/30") +
                 version_entry("fs1:(nfs)", "31.7.0.80", "36864", "2021/12/31") + fdt_line +
                 info_entry("bst:", "1.0.0.1", "0x00010000", "64", "2021/1/5") +
                 info_entry("bld:", "2.1.0.3", "0x00040000", "256", "2021/3/17") +
                 info_entry("ker1:", "31.7.0.80", "0x00123456", "1165", "2021/12/31") +
                 info_entry("ker2:(current)", "31.7.0.79", "0x00120000", "1152", "2021/11/30") +
                 info_entry("fs2:", "31.7.0.79", "0x02000000", "32768", "2021/11/30") +
                 info_entry("fs1:(current)", "31.7.0.80", "0x02400000", "36864", "2021/12/31") +
                 info_tail(nfs_ker2_cmdline),
             "", lookups),
      report("CurrentIsAPlainSubstringTest", {"-v", "--show_info"},
             device_with(PtbBuilder()
                             .cmdline(marks_cmdline)
                             .entry(6, 0x00000001, day, 0x00000400)  // sec: in "secure"
                             .entry(9, 0x00010001, day, 0x00100000)  // ai: in "rootwait"
                             .entry(13, 0x00000002, day, 0x00000800) // oem: nowhere
                             .build()),
             version_line + fdt_line + version_entry("bst:", "1.0.0.1", "64", "2021/1/5") +
                 version_entry("bld:", "2.1.0.3", "256", "2021/3/17") +
                 version_entry("ker1:", "31.7.0.80", "1165", "2021/12/31") +
                 version_entry("sec:(current)", "0.0.0.1", "1", "2022/2/2") +
                 version_entry("ker2:", "31.7.0.79", "1152", "2021/11/30") +
                 version_entry("fs2:(current)", "31.7.0.79", "32768", "2021/11/30") +
                 version_entry("ai:(current)", "0.1.0.1", "1024", "2022/2/2") +
                 version_entry("fs1:", "31.7.0.80", "36864", "2021/12/31") +
                 version_entry("oem:", "0.0.0.2", "2", "2022/2/2") + fdt_line +
                 info_entry("bst:", "1.0.0.1", "0x00010000", "64", "2021/1/5") +
                 info_entry("bld:", "2.1.0.3", "0x00040000", "256", "2021/3/17") +
                 info_entry("ker1:", "31.7.0.80", "0x00123456", "1165", "2021/12/31") +
                 info_entry("sec:(current)", "0.0.0.1", "0x00000400", "1", "2022/2/2") +
                 info_entry("ker2:", "31.7.0.79", "0x00120000", "1152", "2021/11/30") +
                 info_entry("fs2:(current)", "31.7.0.79", "0x02000000", "32768", "2021/11/30") +
                 info_entry("ai:(current)", "0.1.0.1", "0x00100000", "1024", "2022/2/2") +
                 info_entry("fs1:", "31.7.0.80", "0x02400000", "36864", "2021/12/31") +
                 info_entry("oem:", "0.0.0.2", "0x00000800", "2", "2022/2/2") + info_tail(marks_cmdline),
             "", lookups),
      report("ListsDifferAndRecords17To31NeverShow", {"-v", "--show_info"},
             device_with(PtbBuilder()
                             .entry(3, 0x01020304, day, 0)       // atf: version only
                             .entry(4, 0, day, 0x00000800)       // pba: length only
                             .entry(17, 0x01010101, day, 0x1000) // the record of "all"
                             .entry(20, 0x02020202, day, 0x2000) // records without a name
                             .entry(31, 0x03030303, day, 0x3000)
                             .build()),
             version_line + fdt_line + version_entry("bst:", "1.0.0.1", "64", "2021/1/5") +
                 version_entry("bld:", "2.1.0.3", "256", "2021/3/17") +
                 version_entry("atf:", "1.2.3.4", "0", "2022/2/2") +
                 version_entry("ker1:", "31.7.0.80", "1165", "2021/12/31") +
                 version_entry("ker2:", "31.7.0.79", "1152", "2021/11/30") +
                 version_entry("fs2:", "31.7.0.79", "32768", "2021/11/30") +
                 version_entry("fs1:(current)", "31.7.0.80", "36864", "2021/12/31") + fdt_line +
                 info_entry("bst:", "1.0.0.1", "0x00010000", "64", "2021/1/5") +
                 info_entry("bld:", "2.1.0.3", "0x00040000", "256", "2021/3/17") +
                 info_entry("pba:", "0.0.0.0", "0x00000800", "2", "2022/2/2") +
                 info_entry("ker1:", "31.7.0.80", "0x00123456", "1165", "2021/12/31") +
                 info_entry("ker2:", "31.7.0.79", "0x00120000", "1152", "2021/11/30") +
                 info_entry("fs2:", "31.7.0.79", "0x02000000", "32768", "2021/11/30") +
                 info_entry("fs1:(current)", "31.7.0.80", "0x02400000", "36864", "2021/12/31") +
                 info_tail(standard_cmdline),
             "", lookups),
      report("VersionListsRecordsWithAVersion", {"-v"},
             device_with(PtbBuilder()
                             .clear_entry(0)
                             .entry(9, 0x00000001, 0x07E6020F, 0)
                             .entry(20, 0x01000000, 1, 1)
                             .build()),
             version_line + fdt_line + version_entry("bld:", "2.1.0.3", "256", "2021/3/17") +
                 version_entry("ker1:", "31.7.0.80", "1165", "2021/12/31") +
                 version_entry("ker2:", "31.7.0.79", "1152", "2021/11/30") +
                 version_entry("fs2:", "31.7.0.79", "32768", "2021/11/30") +
                 version_entry("ai:", "0.0.0.1", "0", "2022/2/15") +
                 version_entry("fs1:(current)", "31.7.0.80", "36864", "2021/12/31"),
             "", lookups),
      report("SparseTableWithoutVersionAndWithoutLength", {"-v", "--show_info"}, device_with(sparse.build()),
             version_line + fdt_line + version_entry("sec:(current)", "1.0.0.0", "2", "2020/1/1") +
                 version_entry("ai:(current)", "1.0.0.0", "0", "2020/1/1") +
                 version_entry("dsp:", "1.0.0.0", "4", "2020/1/1") +
                 version_entry("cfg2:", "1.0.0.0", "0", "2020/1/1") + fdt_line +
                 info_entry("sec:(current)", "1.0.0.0", "0x00000800", "2", "2020/1/1") +
                 info_entry("ai:(current)", "1.0.0.0", "0x000003ff", "0", "2020/1/1") +
                 info_entry("dsp:", "1.0.0.0", "0x00001000", "4", "2020/1/1") +
                 info_entry("cfg:", "0.0.0.0", "0x00000400", "1", "2020/1/1") +
                 info_tail("root=/dev/mmcblk0p2 rootwait sec=1"),
             "", lookups),
      report("TextFieldsReadNoFurtherThanTheirSize", {"--show_info"},
             // chipinfo runs into cmdline, and cmdline into the byte after it.
             device_with(PtbBuilder().chipinfo(chip64).cmdline(cmdline256).bytes(3521, {'Z', 0}).build()),
             fdt_line + info_entry("bst:", "1.0.0.1", "0x00010000", "64", "2021/1/5") +
                 info_entry("bld:", "2.1.0.3", "0x00040000", "256", "2021/3/17") +
                 info_entry("ker1:", "31.7.0.80", "0x00123456", "1165", "2021/12/31") +
                 info_entry("ker2:", "31.7.0.79", "0x00120000", "1152", "2021/11/30") +
                 info_entry("fs2:", "31.7.0.79", "0x02000000", "32768", "2021/11/30") +
                 info_entry("fs1:", "31.7.0.80", "0x02400000", "36864", "2021/12/31") +
                 info_tail(cmdline256, chip64)),
      // A table failing its own checksum is reported as it is, with one more
      // line on standard error, so that an inventory can tell.
      report("TableFailingItsChecksumAddsTheLine", {"--show_info", "-v"}, device_with(one_bit_off),
             standard_info_report + standard_version_report, checksum_line + checksum_line, lookups),
      report("NoGoodPtbBlock", {"-v", "--show_info"}, device_with_no_good_ptb_block, version_line,
             "Can't find good block in PTB.\nflprog_get_part_table faild!\n"
             "Can't find good block in PTB.\nflprog_get_part_table faild!\n"),
      {"VersionWithoutPtbDevice",
       {"-v", "-D", "1"},
       device_without_ptb,
       version_line,
       "open PTB: No such file or directory\n",
       1},
      {"ShowInfoWithoutPtbDevice",
       {"--show_info", "-v"},
       device_without_ptb,
       "",
       "open PTB: No such file or directory\n",
       1},
  };
}

// Compares the machine after a run with one in the starting state, which must have been prepared
// by the same setup. The checks are non-fatal, so one call reports every kind of difference it
// meets.
void expect_machine_after(const ProgramCase &c, sim::SimPlatform &before, sim::SimPlatform &after,
                          const std::vector<std::string> &commands) {
  // The loop below walks the devices of the starting state only, so this is what catches one that
  // was added.
  EXPECT_EQ(after.mtd_paths(), before.mtd_paths());
  for (const std::string &path : before.mtd_paths()) {
    SCOPED_TRACE(path);
    std::vector<uint8_t> want = before.mtd(path).contents();
    // Only the PTB device may change, and only in rows that name a table. Everything around the
    // table, other blocks included, must still equal the starting state.
    if (path == "/dev/mtd2" && !c.table.empty()) {
      // Nothing here checks the range, so the table at its offset has to fit into the device. For
      // TableBehindBadFirstBlock the copy starts at byte 131072.
      std::copy(c.table.begin(), c.table.end(), want.begin() + static_cast<long>(c.table_offset));
    }
    const std::vector<uint8_t> got = after.mtd(path).contents();
    // Stops after eight differing bytes per device, since a misplaced table would otherwise report
    // thousands.
    int reported = 0;
    for (size_t i = 0; i < want.size() && i < got.size() && reported < 8; ++i) {
      if (got[i] != want[i]) {
        // The braces turn the byte into an int; a uint8_t would be printed as a character.
        ADD_FAILURE() << "byte " << i << " is " << int{got[i]} << ", expected " << int{want[i]};
        ++reported;
      }
    }
    // The byte loop ends at the shorter of the two, so a difference in length has to be checked
    // separately.
    EXPECT_EQ(got.size(), want.size());
    for (uint32_t block = 0; block < before.mtd(path).block_count(); ++block) {
      // Bad-block marks are compared on their own, in both directions: a mark newly set and one
      // that has gone both fail.
      EXPECT_EQ(before.mtd(path).is_bad(block), after.mtd(path).is_bad(block)) << block;
    }
  }
  // Order and repetition count too. A row without commands demands that none was run.
  EXPECT_EQ(commands, c.commands);
}

} // namespace testing_support
