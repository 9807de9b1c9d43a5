#include <cerrno>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "flash/flash.h"
#include "ptb/ptb.h"
#include "tests/support/proc_mtd.h"
#include "tests/support/ptb_builder.h"
#include "tests/support/sim_fixture.h"

namespace {

using testing_support::install_ptb;
using testing_support::PtbBuilder;

class PtbReports : public testing_support::SimTest {
protected:
  void install(const PtbBuilder &builder) {
    install_ptb(sim, builder.build());
    sim.set_file("/proc/mtd", testing_support::device_proc_mtd);
  }
};

TEST_F(PtbReports, ShowInfoListsUsedRecordsAndTheDeviceRecord) {
  install(PtbBuilder());
  EXPECT_EQ(ptb::ptb_show_info(), 0);
  EXPECT_EQ(sim.stdout_text(), "fdt is in the PTB block \n" + testing_support::default_records_report +
                                   "\nMore info: \n"
                                   "cmdline\t= console=ttyS0 ubi.mtd=fs1 root=ubi0:rootfs rootfstype=ubifs\n"
                                   "chipinfo = A53 quad 1.2GHz NAND 256MiB\n");
  EXPECT_EQ(sim.stderr_text(), "");
  EXPECT_THAT(sim.commands(), ::testing::IsEmpty());
}

// A table failing its own checksum is reported as it is, with one more line
// on standard error, so that an inventory can tell.
TEST_F(PtbReports, BothReportsOfATableFailingItsChecksumAddTheLine) {
  std::vector<uint8_t> image = PtbBuilder().build();
  image[5000] ^= 0x10;
  install_ptb(sim, image);
  sim.set_file("/proc/mtd", testing_support::device_proc_mtd);
  EXPECT_EQ(ptb::ptb_show_info(), 0);
  EXPECT_EQ(sim.stdout_text(), "fdt is in the PTB block \n" + testing_support::default_records_report +
                                   "\nMore info: \n"
                                   "cmdline\t= console=ttyS0 ubi.mtd=fs1 root=ubi0:rootfs rootfstype=ubifs\n"
                                   "chipinfo = A53 quad 1.2GHz NAND 256MiB\n");
  EXPECT_EQ(sim.stderr_text(), "PTB checksum does not match its bytes, the table is not changed.\n");
  sim.clear_console();
  ptb::ptb_show_version(flash::get_mtd_info);
  EXPECT_EQ(sim.stdout_text(),
            "Korvalune update version: 0.1.0.1\nfdt is in the PTB block \n"
            "bst:\n\tversion = 1.0.0.1\n\tsize    = 64 K\n\tdate    = 2021/1/5\n"
            "bld:\n\tversion = 2.1.0.3\n\tsize    = 256 K\n\tdate    = 2021/3/17\n"
            "ker1:\n\tversion = 31.7.0.80\n\tsize    = 1165 K\n\tdate    = 2021/12/31\n"
            "ker2:\n\tversion = 31.7.0.79\n\tsize    = 1152 K\n\tdate    = 2021/11/30\n"
            "fs2:\n\tversion = 31.7.0.79\n\tsize    = 32768 K\n\tdate    = 2021/11/30\n"
            "fs1:(current)\n\tversion = 31.7.0.80\n\tsize    = 36864 K\n\tdate    = 2021/12/31\n");
  EXPECT_EQ(sim.stderr_text(), "PTB checksum does not match its bytes, the table is not changed.\n");
}

TEST_F(PtbReports, ShowInfoMarksByPlainSubstringAndNeverListsRecords17To31) {
  PtbBuilder builder;
  for (const int i : {0, 1, 5, 7, 8, 11}) {
    builder.clear_entry(i);
  }
  builder.cmdline("root=/dev/mmcblk0p2 rootwait sec=1")
      .entry(6, 0x01000000, 0x07E40101, 2048)  // sec
      .entry(9, 0x01000000, 0x07E40101, 1023)  // ai
      .entry(10, 0x01000000, 0x07E40101, 4096) // dsp
      .entry(12, 0, 0x07E40101, 1024)          // cfg: no version, listed all the same
      .entry(15, 0x01000000, 0x07E40101, 0)    // cfg2: no length, not listed
      .entry(17, 0x01000000, 0x07E40101, 4096)
      .entry(31, 0x01000000, 0x07E40101, 4096);
  install(builder);
  EXPECT_EQ(ptb::ptb_show_info(), 0);
  EXPECT_EQ(sim.stdout_text(),
            "fdt is in the PTB block \n"
            "sec:(current) \n\tversion = 1.0.0.0 \n\tsize = 0x00000800 (2 K) \n\tdate = 2020/1/1 \n"
            "ai:(current) \n\tversion = 1.0.0.0 \n\tsize = 0x000003ff (0 K) \n\tdate = 2020/1/1 \n"
            "dsp: \n\tversion = 1.0.0.0 \n\tsize = 0x00001000 (4 K) \n\tdate = 2020/1/1 \n"
            "cfg: \n\tversion = 0.0.0.0 \n\tsize = 0x00000400 (1 K) \n\tdate = 2020/1/1 \n"
            "\nMore info: \n"
            "cmdline\t= root=/dev/mmcblk0p2 rootwait sec=1\n"
            "chipinfo = A53 quad 1.2GHz NAND 256MiB\n");
}

TEST_F(PtbReports, ShowInfoReadsTextFieldsNoFurtherThanTheirSize) {
  const std::string chip(64, 'C');
  const std::string cmdline = std::string(255, 'x') + "y";
  // chipinfo runs into cmdline, and cmdline into the byte after it.
  install(PtbBuilder().chipinfo(chip).cmdline(cmdline).bytes(3521, {'Z', 0}));
  EXPECT_EQ(ptb::ptb_show_info(), 0);
  const std::string &out = sim.stdout_text();
  EXPECT_THAT(out,
              ::testing::EndsWith("\nMore info: \ncmdline\t= " + cmdline + "\nchipinfo = " + chip + "\n"));
}

TEST_F(PtbReports, ShowInfoWhenThePtbCannotBeRead) {
  install_ptb(sim, PtbBuilder().build(), testing_support::ptb_geometry(128u << 10, 1), {0});
  EXPECT_EQ(ptb::ptb_show_info(), -1);
  EXPECT_EQ(sim.stdout_text(), "");
  EXPECT_EQ(sim.stderr_text(), "Can't find good block in PTB.\nflprog_get_part_table faild!\n");
}

TEST_F(PtbReports, ShowInfoWithoutTheDeviceEndsTheProcess) {
  EXPECT_PROCESS_EXIT((void)ptb::ptb_show_info(), 1);
  EXPECT_EQ(sim.stderr_text(), "open PTB: No such file or directory\n");
}

TEST_F(PtbReports, ShowVersionListsRecordsWithAVersion) {
  install(PtbBuilder().clear_entry(0).entry(9, 0x00000001, 0x07E6020F, 0).entry(20, 0x01000000, 1, 1));
  ptb::ptb_show_version(flash::get_mtd_info);
  EXPECT_EQ(sim.stdout_text(),
            "Korvalune update version: 0.1.0.1\n"
            "fdt is in the PTB block \n"
            "bld:\n\tversion = 2.1.0.3\n\tsize    = 256 K\n\tdate    = 2021/3/17\n"
            "ker1:\n\tversion = 31.7.0.80\n\tsize    = 1165 K\n\tdate    = 2021/12/31\n"
            "ker2:\n\tversion = 31.7.0.79\n\tsize    = 1152 K\n\tdate    = 2021/11/30\n"
            "fs2:\n\tversion = 31.7.0.79\n\tsize    = 32768 K\n\tdate    = 2021/11/30\n"
            "ai:\n\tversion = 0.0.0.1\n\tsize    = 0 K\n\tdate    = 2022/2/15\n"
            "fs1:(current)\n\tversion = 31.7.0.80\n\tsize    = 36864 K\n\tdate    = 2021/12/31\n");
  EXPECT_EQ(sim.stderr_text(), "");
  ASSERT_EQ(sim.commands().size(), 17u);
  EXPECT_EQ(sim.commands()[0], "cat /proc/mtd | grep bst \n");
  EXPECT_EQ(sim.commands()[16], "cat /proc/mtd | grep raw \n");
}

TEST_F(PtbReports, ShowVersionMarksBothRootSlotsWhenTheRootIsOnNfs) {
  install(PtbBuilder().cmdline("console=ttyS0 ubi.mtd=fs1 root=/dev/nfs ker2"));
  ptb::ptb_show_version(flash::get_mtd_info);
  const std::string &out = sim.stdout_text();
  EXPECT_THAT(out, ::testing::HasSubstr("\nfs2:(nfs)\n\tversion = 31.7.0.79\n"));
  EXPECT_THAT(out, ::testing::HasSubstr("\nfs1:(nfs)\n\tversion = 31.7.0.80\n"));
  EXPECT_THAT(out, ::testing::HasSubstr("\nker2:(current)\n"));
  EXPECT_THAT(out, ::testing::HasSubstr("\nker1:\n"));

  sim.clear_console();
  EXPECT_EQ(ptb::ptb_show_info(), 0);
  EXPECT_THAT(sim.stdout_text(), ::testing::HasSubstr("\nfs1:(current) \n"));
  EXPECT_THAT(sim.stdout_text(), ::testing::HasSubstr("\nfs2: \n"));
}

TEST_F(PtbReports, ShowVersionStopsWhenThePtbCannotBeRead) {
  install_ptb(sim, PtbBuilder().build(), testing_support::ptb_geometry(128u << 10, 1), {0});
  ptb::ptb_show_version(flash::get_mtd_info);
  EXPECT_EQ(sim.stdout_text(), "Korvalune update version: 0.1.0.1\n");
  EXPECT_EQ(sim.stderr_text(), "Can't find good block in PTB.\nflprog_get_part_table faild!\n");
  EXPECT_THAT(sim.commands(), ::testing::IsEmpty());
}

TEST_F(PtbReports, ShowVersionStopsWhenTheDeviceTableCannotBeBuilt) {
  install(PtbBuilder());
  sim.fail_pipes(EMFILE);
  ptb::ptb_show_version(flash::get_mtd_info);
  EXPECT_EQ(sim.stdout_text(), "Korvalune update version: 0.1.0.1\nfdt is in the PTB block \n");
  EXPECT_EQ(sim.stderr_text(), "popen /proc/mtd: Too many open files\nget_mtd_info faild!\n");
}

TEST_F(PtbReports, ShowVersionWithoutTheDevicePrintsTheVersionFirst) {
  EXPECT_PROCESS_EXIT(ptb::ptb_show_version(flash::get_mtd_info), 1);
  EXPECT_EQ(sim.console_text(), "Korvalune update version: 0.1.0.1\nopen PTB: No such file or directory\n");
  EXPECT_EQ(sim.stdout_text(), "Korvalune update version: 0.1.0.1\n");
}

} // namespace
