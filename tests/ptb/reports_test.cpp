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

// The report cases as the program prints them are the shared table of
// tests/support/program_cases.cpp, run in-process and in the sandbox. Here
// only what the report functions alone show: the result of an unreadable
// table, a lookup failing inside the version report, and the order of the
// two streams when the device is missing.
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

TEST_F(PtbReports, ShowInfoWhenThePtbCannotBeRead) {
  install_ptb(sim, PtbBuilder().build(), testing_support::ptb_geometry(128u << 10, 1), {0});
  EXPECT_EQ(ptb::ptb_show_info(), -1);
  EXPECT_EQ(sim.stdout_text(), "");
  EXPECT_EQ(sim.stderr_text(), "Can't find good block in PTB.\nflprog_get_part_table faild!\n");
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
