// The whole program on a simulated device: boot-parameter options on the
// PTB's flash bytes, refused options, and the two partition-table reports.
#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/sandbox_device.h"
#include "tests/support/bytes.h"
#include "tests/support/ptb_builder.h"
#include "tests/support/update_device.h"
#include "tests/support/usage_text.h"

namespace {

using e2e::SandboxCase;
using e2e::SandboxDevice;
using testing_support::PtbBuilder;
using testing_support::text_field;

const std::string usage = testing_support::usage_text;
const std::string fdt_line = "fdt is in the PTB block ";
const std::string unknow = "Error: Unknow option\n";
constexpr size_t block_size = 128u << 10;

// --- The device ---------------------------------------------------------------

// The board of the update tests: 17 partitions in /proc/mtd, the PTB on
// /dev/mtd2, /proc/cmdline, /mnt/nand, the AI partition mounted.
e2e::DeviceSetup device_with(std::vector<uint8_t> ptb) {
  return [ptb](sim::SimPlatform &machine) {
    testing_support::DeviceOptions options;
    options.ptb = ptb;
    testing_support::install_device(machine, options);
  };
}

const std::vector<uint8_t> &standard_ptb() {
  static const std::vector<uint8_t> image = PtbBuilder().build();
  return image;
}

// --- Expected PTB writes ----------------------------------------------------

// The table through a sequence of writes, each one changing bytes at a
// table offset: what each write prints and what the flash holds at the end.
class PtbWrites {
public:
  explicit PtbWrites(std::vector<uint8_t> image = standard_ptb()) : table_(std::move(image)) {}

  PtbWrites &write(size_t offset, const std::vector<uint8_t> &bytes) {
    std::copy(bytes.begin(), bytes.end(), table_.begin() + static_cast<long>(offset));
    table_ = testing_support::stamped(table_);
    out_ += fdt_line + "\n" + testing_support::crc_line(testing_support::le32(table_, 4));
    return *this;
  }

  const std::string &out() const { return out_; }
  const std::vector<uint8_t> &table() const { return table_; }

  // The PTB's first block holds the table, every other byte of every device
  // is as before, and no command ran.
  e2e::DeviceCheck check(uint64_t table_offset = 0) const {
    const std::vector<uint8_t> expected = table_;
    return [expected, table_offset](SandboxDevice &device) {
      const uint64_t size = device.before().mtd("/dev/mtd2").geometry().size;
      std::vector<uint8_t> want = device.bytes_before("/dev/mtd2", 0, size);
      std::copy(expected.begin(), expected.end(), want.begin() + static_cast<long>(table_offset));
      const std::vector<uint8_t> got = device.bytes_after("/dev/mtd2", 0, size);
      int reported = 0;
      for (size_t i = 0; i < size && reported < 8; ++i) {
        if (got[i] != want[i]) {
          ADD_FAILURE() << "/dev/mtd2 byte " << i << " is " << int{got[i]} << ", expected " << int{want[i]};
          ++reported;
        }
      }
      e2e::expect_mtds_unchanged(device, {"/dev/mtd2"});
      EXPECT_THAT(device.commands(), testing::IsEmpty());
    };
  }

private:
  std::vector<uint8_t> table_;
  std::string out_;
};

// Nothing on any device changed and no command ran.
void nothing_written(SandboxDevice &device) {
  e2e::expect_mtds_unchanged(device);
  EXPECT_THAT(device.commands(), testing::IsEmpty());
}

// One option that writes its field.
SandboxCase setter(const std::string &name, std::vector<std::string> args, size_t offset,
                   const std::vector<uint8_t> &bytes) {
  PtbWrites writes;
  writes.write(offset, bytes);
  return {name, std::move(args), device_with(standard_ptb()), writes.out(), "", 0, writes.check()};
}

const std::string sn40 = "0123456789abcdefghijABCDEFGHIJ0123456789";

std::vector<SandboxCase> setter_cases() {
  return {
      setter("Sn", {"-N", "KV-NEW-0001"}, 964, text_field("KV-NEW-0001", 32)),
      setter("SnOf40CharactersKeeps32WithoutTerminator", {"-N", sn40}, 964, text_field(sn40, 32)),
      setter("Cmdline", {"-C", "console=ttyS0 ubi.mtd=fs2"}, 3265,
             text_field("console=ttyS0 ubi.mtd=fs2", 256)),
      setter("CmdlineOf300Characters", {"--cmdline", std::string(300, 'q')}, 3265,
             text_field(std::string(300, 'q'), 256)),
      setter("Delay", {"--delay", "5"}, 3200, {0x05}),
      setter("Delay300Stores44", {"-D", "300"}, 3200, {0x2C}),
      setter("DelayMinusOneStores255", {"-D", "-1"}, 3200, {0xFF}),
      setter("DelayNotANumberStores0", {"-D", "soon"}, 3200, {0x00}),
      setter("DelayHex", {"-D0x10"}, 3200, {0x10}),
      setter("AutoBoot", {"--auto_boot", "0"}, 997, {0x00}),
      setter("AutoBoot300Stores44", {"--auto_boot=300"}, 997, {0x2C}),
      setter("AutoDl", {"--auto_dl", "1"}, 2136, {0x01, 0x00, 0x00, 0x00}),
      setter("AutoDlMinusOne", {"--auto_dl", "-1"}, 2136, {0xFF, 0x00, 0x00, 0x00}),
      setter("PriAddr", {"--pri_addr", "0x80000000"}, 2144, {0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00}),
      setter("PriAddrMinusOneUpperHalfZero", {"--pri_addr", "-1"}, 2144,
             {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00}),
      setter("PriAddrNotANumber", {"--pri_addr", "none"}, 2144,
             {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}),
      setter("PriFile", {"--pri_file", "uImage-test"}, 2152, text_field("uImage-test", 32)),
      setter("ServerIp", {"--serverip", "192.168.1.2"}, 2140, {0xC0, 0xA8, 0x01, 0x02}),
      setter("Eth0Mac", {"-E", "00:11:22:aa:BB:cc"}, 2028, {0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC}),
      setter("Eth0Ip", {"--eth0_ip", "10.0.0.1"}, 2034, {0x0A, 0x00, 0x00, 0x01}),
      setter("Eth0Mask", {"--eth0_mask", "255.255.0.0"}, 2038, {0xFF, 0xFF, 0x00, 0x00}),
      setter("Eth0Gw", {"--eth0_gw", "10.0.0.254"}, 2042, {0x0A, 0x00, 0x00, 0xFE}),
      setter("Wifi0Mac", {"-W", "0:1:2:3:4:5"}, 2064, {0x00, 0x01, 0x02, 0x03, 0x04, 0x05}),
      setter("Wifi0Ip", {"--wifi0_ip", "172.16.0.9"}, 2070, {0xAC, 0x10, 0x00, 0x09}),
      setter("Wifi0Mask", {"--wifi0_mask", "255.255.255.128"}, 2074, {0xFF, 0xFF, 0xFF, 0x80}),
      setter("Wifi0Gw", {"--wifi0_gw", "172.16.0.1"}, 2078, {0xAC, 0x10, 0x00, 0x01}),
  };
}

std::vector<SandboxCase> sequence_cases() {
  std::vector<SandboxCase> cases;
  {
    PtbWrites w;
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
                     w.check()});
  }
  {
    PtbWrites w;
    w.write(3265, text_field("first", 256)).write(3265, text_field("second", 256));
    cases.push_back({"SameOptionTwiceWritesTwiceLastWins",
                     {"-C", "first", "--cmdline=second"},
                     device_with(standard_ptb()),
                     w.out(),
                     "",
                     0,
                     w.check()});
  }
  {
    PtbWrites w;
    w.write(3265, text_field("ubi.mtd=fs2", 256));
    cases.push_back({"FailingOptionDoesNotStopLaterOnes",
                     {"--eth0_ip", "1.2.3", "-C", "ubi.mtd=fs2"},
                     device_with(standard_ptb()),
                     w.out() + usage,
                     "str_to_ipaddr error!\nupdate eth0 ip address faild.\n",
                     255,
                     w.check()});
  }
  {
    PtbWrites w;
    w.write(3200, {0x05});
    cases.push_back({"OptionsBeforeUnrecognisedOneAct",
                     {"-D", "5", "--bogus", "-C", "x"},
                     device_with(standard_ptb()),
                     w.out() + usage,
                     "update: unrecognized option '--bogus'\n" + unknow,
                     255,
                     w.check()});
  }
  {
    // Block 0 of /dev/mtd2 is bad: the table lives in block 1.
    const std::vector<uint8_t> image = standard_ptb();
    PtbWrites w(image);
    w.write(3200, {0x07});
    cases.push_back({"TableBehindBadFirstBlock",
                     {"-D", "7"},
                     [image](sim::SimPlatform &machine) {
                       testing_support::install_device(machine);
                       machine.remove_mtd("/dev/mtd2");
                       testing_support::install_ptb(machine, image, testing_support::ptb_geometry(), {0});
                     },
                     w.out(),
                     "",
                     0,
                     w.check(block_size)});
  }
  return cases;
}

std::vector<SandboxCase> refusal_cases() {
  return {
      {"NoArgumentsPrintNothing", {}, device_with(standard_ptb()), "", "", 0, nothing_written},
      {"Help", {"--help"}, device_with(standard_ptb()), usage, "", 0, nothing_written},
      {"UnrecognisedOptionStopsAtOnce",
       {"--bogus", "-C", "ubi.mtd=fs2"},
       device_with(standard_ptb()),
       usage,
       "update: unrecognized option '--bogus'\n" + unknow,
       255,
       nothing_written},
      {"QuestionMark", {"-?", "-D", "1"}, device_with(standard_ptb()), usage, unknow, 255, nothing_written},
      {"MissingArgument",
       {"-D"},
       device_with(standard_ptb()),
       usage,
       "update: option requires an argument -- 'D'\n" + unknow,
       255,
       nothing_written},
      {"AmbiguousPrefix",
       {"--eth0_m", "00:11:22:33:44:55", "-D", "1"},
       device_with(standard_ptb()),
       usage,
       "update: option '--eth0_m' is ambiguous; possibilities: '--eth0_mac' '--eth0_mask'\n" + unknow,
       255,
       nothing_written},
      {"RejectedMacTouchesNothing",
       {"-W", "00-11-22-33-44-55"},
       device_with(standard_ptb()),
       usage,
       "str_to_hwaddr error!\nupdate wifi0 mac faild.\n",
       255,
       nothing_written},
      {"TableWithBadDevMagicIsNotWritten",
       {"-N", "x"},
       device_with(PtbBuilder().dev_magic(0).build()),
       fdt_line + "\n" + usage,
       "Invalid dev magic: 0x00000000(0x8732dfe6)\nflprog_set_part_table failed!\nupdate sn faild.\n",
       255,
       nothing_written},
      {"NoPtbDeviceEndsWithStatus1",
       {"-C", "x", "-D", "1"},
       [](sim::SimPlatform &machine) {
         testing_support::install_device(machine);
         machine.remove_mtd("/dev/mtd2");
       },
       "",
       "open PTB: No such file or directory\n",
       1,
       nothing_written},
  };
}

// --- Reports ----------------------------------------------------------------

// One partition of the -v report.
std::string version_entry(const std::string &head, const std::string &version, const std::string &kib,
                          const std::string &date) {
  return head + "\n\tversion = " + version + "\n\tsize    = " + kib + " K\n\tdate    = " + date + "\n";
}

// One partition of the --show_info report.
std::string info_entry(const std::string &head, const std::string &version, const std::string &hex,
                       const std::string &kib, const std::string &date) {
  return head + " \n\tversion = " + version + " \n\tsize = " + hex + " (" + kib + " K) \n\tdate = " + date +
         " \n";
}

std::string info_tail(const std::string &cmdline) {
  return "\nMore info: \ncmdline\t= " + cmdline + "\nchipinfo = A53 quad 1.2GHz NAND 256MiB\n";
}

const std::string version_line = "Korvalune update version: 0.1.0.1\n";
const std::string standard_cmdline = "console=ttyS0 ubi.mtd=fs1 root=ubi0:rootfs rootfstype=ubifs";

const std::string standard_version_report =
    version_line + fdt_line + "\n" + version_entry("bst:", "1.0.0.1", "64", "2021/1/5") +
    version_entry("bld:", "2.1.0.3", "256", "2021/3/17") +
    version_entry("ker1:", "31.7.0.80", "1165", "2021/12/31") +
    version_entry("ker2:", "31.7.0.79", "1152", "2021/11/30") +
    version_entry("fs2:", "31.7.0.79", "32768", "2021/11/30") +
    version_entry("fs1:(current)", "31.7.0.80", "36864", "2021/12/31");

const std::string standard_info_report =
    fdt_line + "\n" + info_entry("bst:", "1.0.0.1", "0x00010000", "64", "2021/1/5") +
    info_entry("bld:", "2.1.0.3", "0x00040000", "256", "2021/3/17") +
    info_entry("ker1:", "31.7.0.80", "0x00123456", "1165", "2021/12/31") +
    info_entry("ker2:", "31.7.0.79", "0x00120000", "1152", "2021/11/30") +
    info_entry("fs2:", "31.7.0.79", "0x02000000", "32768", "2021/11/30") +
    info_entry("fs1:(current)", "31.7.0.80", "0x02400000", "36864", "2021/12/31") +
    info_tail(standard_cmdline);

// The version report looks every partition up in /proc/mtd, one pipeline each.
void looked_up_and_wrote_nothing(SandboxDevice &device) {
  e2e::expect_mtds_unchanged(device);
  EXPECT_THAT(
      device.commands(),
      testing::ElementsAreArray(
          {"cat /proc/mtd | grep bst \n", "cat /proc/mtd | grep bld \n", "cat /proc/mtd | grep ptb \n",
           "cat /proc/mtd | grep atf \n", "cat /proc/mtd | grep pba \n", "cat /proc/mtd | grep ker1 \n",
           "cat /proc/mtd | grep sec \n", "cat /proc/mtd | grep ker2 \n", "cat /proc/mtd | grep fs2 \n",
           "cat /proc/mtd | grep ai \n", "cat /proc/mtd | grep dsp \n", "cat /proc/mtd | grep fs1 \n",
           "cat /proc/mtd | grep cfg \n", "cat /proc/mtd | grep oem \n", "cat /proc/mtd | grep rsd \n",
           "cat /proc/mtd | grep cfg2 \n", "cat /proc/mtd | grep raw \n"}));
}

std::vector<SandboxCase> report_cases() {
  const std::string nfs_cmdline = "console=ttyS0 root=/dev/nfs nfsroot=10.0.0.2:/srv/root ip=dhcp";
  const std::string marks_cmdline = "console=ttyS0 ubi.mtd=fs2 rootwait secure=1";
  const uint32_t day = 0x07E60202; // 2022/2/2
  return {
      {"Version",
       {"-v"},
       device_with(standard_ptb()),
       standard_version_report,
       "",
       0,
       looked_up_and_wrote_nothing},
      {"VersionPrefix",
       {"--ver"},
       device_with(standard_ptb()),
       standard_version_report,
       "",
       0,
       looked_up_and_wrote_nothing},
      {"ShowInfo",
       {"--show_info"},
       device_with(standard_ptb()),
       standard_info_report,
       "",
       0,
       nothing_written},
      {"VersionThenShowInfo",
       {"-v", "--show_info"},
       device_with(standard_ptb()),
       standard_version_report + standard_info_report,
       "",
       0,
       looked_up_and_wrote_nothing},
      {"ShowInfoThenVersion",
       {"--show_info", "-v"},
       device_with(standard_ptb()),
       standard_info_report + standard_version_report,
       "",
       0,
       looked_up_and_wrote_nothing},
      {"NfsMarksBothRootFileSystemsInVersionOnly",
       {"-v", "--show_info"},
       device_with(PtbBuilder().cmdline(nfs_cmdline).build()),
       version_line + fdt_line + "\n" + version_entry("bst:", "1.0.0.1", "64", "2021/1/5") +
           version_entry("bld:", "2.1.0.3", "256", "2021/3/17") +
           version_entry("ker1:", "31.7.0.80", "1165", "2021/12/31") +
           version_entry("ker2:", "31.7.0.79", "1152", "2021/11/30") +
           version_entry("fs2:(nfs)", "31.7.0.79", "32768", "2021/11/30") +
           version_entry("fs1:(nfs)", "31.7.0.80", "36864", "2021/12/31") + fdt_line + "\n" +
           info_entry("bst:", "1.0.0.1", "0x00010000", "64", "2021/1/5") +
           info_entry("bld:", "2.1.0.3", "0x00040000", "256", "2021/3/17") +
           info_entry("ker1:", "31.7.0.80", "0x00123456", "1165", "2021/12/31") +
           info_entry("ker2:", "31.7.0.79", "0x00120000", "1152", "2021/11/30") +
           info_entry("fs2:", "31.7.0.79", "0x02000000", "32768", "2021/11/30") +
           info_entry("fs1:", "31.7.0.80", "0x02400000", "36864", "2021/12/31") + info_tail(nfs_cmdline),
       "",
       0,
       looked_up_and_wrote_nothing},
      {"CurrentIsAPlainSubstringTest",
       {"-v", "--show_info"},
       device_with(PtbBuilder()
                       .cmdline(marks_cmdline)
                       .entry(6, 0x00000001, day, 0x00000400)  // sec: in "secure"
                       .entry(9, 0x00010001, day, 0x00100000)  // ai: in "rootwait"
                       .entry(13, 0x00000002, day, 0x00000800) // oem: nowhere
                       .build()),
       version_line + fdt_line + "\n" + version_entry("bst:", "1.0.0.1", "64", "2021/1/5") +
           version_entry("bld:", "2.1.0.3", "256", "2021/3/17") +
           version_entry("ker1:", "31.7.0.80", "1165", "2021/12/31") +
           version_entry("sec:(current)", "0.0.0.1", "1", "2022/2/2") +
           version_entry("ker2:", "31.7.0.79", "1152", "2021/11/30") +
           version_entry("fs2:(current)", "31.7.0.79", "32768", "2021/11/30") +
           version_entry("ai:(current)", "0.1.0.1", "1024", "2022/2/2") +
           version_entry("fs1:", "31.7.0.80", "36864", "2021/12/31") +
           version_entry("oem:", "0.0.0.2", "2", "2022/2/2") + fdt_line + "\n" +
           info_entry("bst:", "1.0.0.1", "0x00010000", "64", "2021/1/5") +
           info_entry("bld:", "2.1.0.3", "0x00040000", "256", "2021/3/17") +
           info_entry("ker1:", "31.7.0.80", "0x00123456", "1165", "2021/12/31") +
           info_entry("sec:(current)", "0.0.0.1", "0x00000400", "1", "2022/2/2") +
           info_entry("ker2:", "31.7.0.79", "0x00120000", "1152", "2021/11/30") +
           info_entry("fs2:(current)", "31.7.0.79", "0x02000000", "32768", "2021/11/30") +
           info_entry("ai:(current)", "0.1.0.1", "0x00100000", "1024", "2022/2/2") +
           info_entry("fs1:", "31.7.0.80", "0x02400000", "36864", "2021/12/31") +
           info_entry("oem:", "0.0.0.2", "0x00000800", "2", "2022/2/2") + info_tail(marks_cmdline),
       "",
       0,
       looked_up_and_wrote_nothing},
      {"ListsDifferAndRecords17To31NeverShow",
       {"-v", "--show_info"},
       device_with(PtbBuilder()
                       .entry(3, 0x01020304, day, 0)       // atf: version only
                       .entry(4, 0, day, 0x00000800)       // pba: length only
                       .entry(17, 0x01010101, day, 0x1000) // the record of "all"
                       .entry(20, 0x02020202, day, 0x2000) // records without a name
                       .entry(31, 0x03030303, day, 0x3000)
                       .build()),
       version_line + fdt_line + "\n" + version_entry("bst:", "1.0.0.1", "64", "2021/1/5") +
           version_entry("bld:", "2.1.0.3", "256", "2021/3/17") +
           version_entry("atf:", "1.2.3.4", "0", "2022/2/2") +
           version_entry("ker1:", "31.7.0.80", "1165", "2021/12/31") +
           version_entry("ker2:", "31.7.0.79", "1152", "2021/11/30") +
           version_entry("fs2:", "31.7.0.79", "32768", "2021/11/30") +
           version_entry("fs1:(current)", "31.7.0.80", "36864", "2021/12/31") + fdt_line + "\n" +
           info_entry("bst:", "1.0.0.1", "0x00010000", "64", "2021/1/5") +
           info_entry("bld:", "2.1.0.3", "0x00040000", "256", "2021/3/17") +
           info_entry("pba:", "0.0.0.0", "0x00000800", "2", "2022/2/2") +
           info_entry("ker1:", "31.7.0.80", "0x00123456", "1165", "2021/12/31") +
           info_entry("ker2:", "31.7.0.79", "0x00120000", "1152", "2021/11/30") +
           info_entry("fs2:", "31.7.0.79", "0x02000000", "32768", "2021/11/30") +
           info_entry("fs1:(current)", "31.7.0.80", "0x02400000", "36864", "2021/12/31") +
           info_tail(standard_cmdline),
       "",
       0,
       looked_up_and_wrote_nothing},
      {"VersionWithoutPtbDevice",
       {"-v", "-D", "1"},
       [](sim::SimPlatform &machine) {
         testing_support::install_device(machine);
         machine.remove_mtd("/dev/mtd2");
       },
       version_line,
       "open PTB: No such file or directory\n",
       1,
       nothing_written},
  };
}

class SandboxOptionsTest : public testing::TestWithParam<SandboxCase> {};

TEST_P(SandboxOptionsTest, Runs) { e2e::run_case(GetParam()); }

std::string case_name(const testing::TestParamInfo<SandboxCase> &param) { return param.param.name; }

INSTANTIATE_TEST_SUITE_P(Setters, SandboxOptionsTest, testing::ValuesIn(setter_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(Sequences, SandboxOptionsTest, testing::ValuesIn(sequence_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(Refusals, SandboxOptionsTest, testing::ValuesIn(refusal_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(Reports, SandboxOptionsTest, testing::ValuesIn(report_cases()), case_name);

} // namespace
