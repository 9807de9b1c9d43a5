// The device file of --device: the device's own report, its /proc/mtd and
// its variant, read into the facts the rules use.
#include <gtest/gtest.h>

#include <string>

#include "tools/mkupfw/device.h"

namespace {

TEST(MkupfwDevice, ReadsTheReportTheMtdTableAndTheVariant) {
  const std::string text = "fdt is in the PTB block \n"
                           "bld: \n\tversion = 2.1.0.3 \n\tsize = 0x00040000 (256 K) \n\tdate = 2021/3/17 \n"
                           "fs1:(current) \n\tversion = 31.7.0.80 \n\tsize = 0x02400000 (36864 K) \n"
                           "\nMore info: \n"
                           "cmdline\t= console=ttyS0 ubi.mtd=fs1\n"
                           "chipinfo = A53 quad\n"
                           "dev:    size   erasesize  name\n"
                           "mtd5: 00800000 00020000 \"ker1\"\n"
                           "mtd11: 04000000 00020000 \"fs1\"\n"
                           "variant=wireless\n";
  mkupfw::DeviceFacts facts;
  std::string error;
  ASSERT_TRUE(mkupfw::parse_device(text, &facts, &error)) << error;
  EXPECT_EQ(facts.variant, package::HardwareVariant::wireless);
  EXPECT_EQ(mkupfw::recorded_version(facts, "bld"), 0x02010003u);
  EXPECT_EQ(mkupfw::recorded_version(facts, "fs1"), 0x1F070050u);
  // --show_info leaves out the records of length 0: an unlisted one is unknown.
  EXPECT_EQ(mkupfw::recorded_version(facts, "fs2"), std::nullopt);
  EXPECT_EQ(facts.versions.size(), 2u);
  EXPECT_TRUE(facts.report);
  EXPECT_FALSE(facts.every_version);
  EXPECT_EQ(facts.running_slot, std::nullopt); // the PTB's command line is no running one
  EXPECT_EQ(facts.partition_sizes.at("ker1"), 0x00800000u);
  EXPECT_EQ(facts.partition_sizes.at("fs1"), 0x04000000u);
  EXPECT_EQ(facts.partition_sizes.size(), 2u);
}

// update -v lists every record with a version, so an unlisted one holds 0;
// a copy of /proc/cmdline tells the running slot as the device reads it.
TEST(MkupfwDevice, ReadsTheVersionReportAndTheRunningCommandLine) {
  const std::string text = "Korvalune update version: 0.1.0.1\n"
                           "bld:\n\tversion = 2.1.0.3\n\tsize    = 256 K\n\tdate    = 2021/3/17\n"
                           "fs2:(current)\n\tversion = 31.7.0.79\n"
                           "fs1:(nfs)\n\tversion = 31.7.0.80\n"
                           "mtdparts=nand0:1M(bst) console=ttyS0 ubi.mtd=fs2 root=ubi0:rootfs\n";
  mkupfw::DeviceFacts facts;
  std::string error;
  ASSERT_TRUE(mkupfw::parse_device(text, &facts, &error)) << error;
  EXPECT_EQ(mkupfw::recorded_version(facts, "bld"), 0x02010003u);
  EXPECT_EQ(mkupfw::recorded_version(facts, "fs2"), 0x1F07004Fu);
  EXPECT_EQ(mkupfw::recorded_version(facts, "fs1"), 0x1F070050u);
  EXPECT_EQ(mkupfw::recorded_version(facts, "bst"), 0u);
  EXPECT_TRUE(facts.every_version);
  EXPECT_EQ(facts.running_slot, 2);
  EXPECT_EQ(facts.variant, std::nullopt);
  EXPECT_TRUE(facts.partition_sizes.empty());
}

TEST(MkupfwDevice, ErrorsNameTheLine) {
  struct Case {
    std::string text, error;
  };
  for (const Case &c : {
           Case{"bld: \n\tversion = 2.1.0 \n", "2: not a version A.B.C.D"},
           Case{"\n\nvariant=PoE\n", "3: the variant is poe or wireless"},
           Case{"mtd5: 0080000g 00020000 \"ker1\"\n",
                "1: not a /proc/mtd line (mtdN: SIZE ERASESIZE \"NAME\")"},
           Case{"mtd5: 00800000 00020000 ker1\n", "1: not a /proc/mtd line (mtdN: SIZE ERASESIZE \"NAME\")"},
       }) {
    SCOPED_TRACE(c.text);
    mkupfw::DeviceFacts facts;
    std::string error;
    EXPECT_FALSE(mkupfw::parse_device(c.text, &facts, &error));
    EXPECT_EQ(error, c.error);
  }
}

} // namespace
