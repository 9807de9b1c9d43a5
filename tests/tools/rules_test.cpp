// mkupfw refuses what the device would refuse, before it writes anything;
// and what it accepts, the device's own verification and compatibility
// check accept on the simulated device of the matching variant.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "package/package.h"
#include "ptb/ptb.h"
#include "tests/support/proc_mtd.h"
#include "tests/support/ptb_builder.h"
#include "tests/support/sim_fixture.h"
#include "tests/tools/mkupfw_sim.h"
#include "tools/mkupfw/program.h"

namespace {

// A flattened device tree written out by hand (an oracle apart from
// libfdt): header, empty reservation map, a root node with nothing in it,
// no strings, then zero padding up to `total` bytes.
std::string device_tree(uint32_t total, uint32_t version = 17) {
  // Device tree words are big-endian; building them by shifts makes the bytes the same on a host
  // of either byte order.
  const auto be32 = [](uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  // The ten header words: magic, total size, offsets of the structure block (56), the strings (72)
  // and the reservation map (40), version, last compatible version (16), boot CPU, then the sizes
  // of the strings (0) and of the structure block (16). The offsets follow from the layout: 40
  // bytes of header, 16 of map, 16 of structure, which ends at 72.
  std::string tree = be32(0xD00DFEED) + be32(total) + be32(56) + be32(72) + be32(40) + be32(version) +
                     be32(16) + be32(0) + be32(0) + be32(16);
  tree += std::string(16, '\0');                 // reservation map: its end entry
  // The root's empty name still takes a whole zero word, because tokens start on 4-byte
  // boundaries.
  tree += be32(1) + be32(0) + be32(2) + be32(9); // BEGIN_NODE "", END_NODE, END
  // `total` must be at least the 72 bytes built so far: the subtraction is unsigned, so a smaller
  // value would wrap to a huge length.
  return tree + std::string(total - tree.size(), '\0');
}

// A tree libfdt takes and the device refuses: its structure block holds
// FDT_END alone, no root node.
std::string rootless_tree(uint32_t total) {
  std::string tree = device_tree(total);
  // The explicit length 4 keeps the leading zero bytes, at which a plain C string would end.
  // Offset 36 is the tenth header word.
  tree.replace(36, 4, std::string("\0\0\0\4", 4)); // size_dt_struct 4
  // Offset 56 is the first token of the structure block: FDT_END (9) takes the place of the root's
  // BEGIN_NODE.
  tree.replace(56, 4, std::string("\0\0\0\x09", 4));
  // The strings offset moves from 72 to 60 (56 + 4), directly behind the shortened structure
  // block, so the header still describes blocks in order.
  tree.replace(12, 4, std::string("\0\0\0\x3C", 4)); // strings at 60
  return tree;
}

// The last test creates this entry to turn the simulated device into the wireless variant and
// removes it to get the PoE variant back.
constexpr const char *wireless_entry = "/proc/net/rtl8189fs/eth0";

// Puts the input files that the argument lines name under /r and runs mkupfw on the simulated
// system. The tables below rely on the exact sizes of these files, so a change to one of them also
// changes the expected messages and summaries.
class MkupfwRules : public testing_support::MkupfwSimTest {
protected:
  void SetUp() override {
    sim.set_file("/r/ker", std::string(1000, 'k'));
    sim.set_file("/r/fs", std::string(2000, 'f'));
    sim.set_file("/r/bld", std::string(300, 'b'));
    sim.set_file("/r/dtb", device_tree(3000));
    sim.set_file("/r/dtb16", device_tree(3000, 16));
    sim.set_file("/r/rootless", rootless_tree(3000));
    // As long as the valid tree but without its magic number, so the failure is about content and
    // not about size.
    sim.set_file("/r/notree", std::string(3000, 't'));
    // One byte more than the 34752-byte FDT area holds.
    sim.set_file("/r/bigtree", device_tree(34753));
    sim.set_file("/r/huge", std::string(0x00800001, 'h')); // one byte more than ker1 and ker2
    sim.set_file("/r/poe.txt", device_file("poe"));
    sim.set_file("/r/wireless.txt", device_file("wireless"));
    sim.clear_console();
  }
  // What a device with the default PTB tells about itself: its own report,
  // its /proc/mtd and its variant.
  std::string device_file(const char *variant) {
    testing_support::install_ptb(sim, testing_support::PtbBuilder().build());
    EXPECT_EQ(ptb::ptb_show_info(), 0);
    const std::string report = sim.stdout_text();
    // SetUp calls this twice; without clearing, the second device file would begin with the first
    // one's report as well.
    sim.clear_console();
    // ubi.mtd=fs1 makes slot 1 the running one, so a package is judged against the other slot: the
    // oversized kernel is refused for ker2.
    return report + testing_support::device_proc_mtd + "console=ttyS0 ubi.mtd=fs1 root=ubi0:rootfs\n" +
           "variant=" + variant + "\n";
  }
  // mkupfw's status for arguments written as one line, split at blanks.
  int run(const std::string &args) {
    std::vector<std::string> words;
    for (size_t at = 0; at < args.size();) {
      const size_t end = args.find(' ', at);
      // When no blank is left, `end` is npos and substr cuts the huge count down to the rest of
      // the line. Two blanks in a row would give an empty word, and a path or value can't contain
      // a blank.
      words.push_back(args.substr(at, end - at));
      at = end == std::string::npos ? args.size() : end + 1;
    }
    // The qualified name is needed: this run(const std::string &) hides the base class's overload
    // that takes the words.
    return MkupfwSimTest::run(words);
  }
};

// Each piece starts with a blank, so the cases can join pieces in a chosen order by plain
// concatenation.
const std::string ker = " --section ker=/r/ker,version=31.7.0.90";
const std::string fs = " --section fs_cv=/r/fs,version=";

// In this table, status 1 stands for a package the rules refuse and status 2 for arguments that
// are wrong in themselves, whose message ends with the hint to --help. The name becomes part of
// the test's name, so it must be unique and hold only letters, digits and underscores.
struct RefusalCase {
  const char *name;
  std::string args;
  int status;
  std::string err;
};

class MkupfwRefusals : public MkupfwRules, public ::testing::WithParamInterface<RefusalCase> {};

// Both streams are compared whole, so an additional line fails the case just as a missing one
// does.
TEST_P(MkupfwRefusals, OneLineEachAndNothingWritten) {
  EXPECT_EQ(run("-o /r/pkg.bin" + GetParam().args), GetParam().status);
  EXPECT_EQ(sim.stderr_text(), GetParam().err);
  EXPECT_EQ(sim.stdout_text(), "");
  // A refusal must come before the output is created; a partial file left behind would fail here.
  EXPECT_FALSE(sim.file_exists("/r/pkg.bin"));
}

INSTANTIATE_TEST_SUITE_P(
    Tools, MkupfwRefusals,
    ::testing::Values(
        RefusalCase{
            "no_section", "", 1,
            "mkupfw: the package has no section\n"
            "mkupfw: no kernel (ker): update -u refuses the package (--unpack-only for a package for -a "
            "alone)\n"
            "mkupfw: no root file system (fs_cv): update -u refuses the package (--unpack-only for a "
            "package for -a alone)\n"},
        RefusalCase{
            "no_kernel", fs + "31.7.0.90", 1,
            "mkupfw: no kernel (ker): update -u refuses the package (--unpack-only for a package for -a "
            "alone)\n"},
        RefusalCase{"no_root_file_system", ker, 1,
                    "mkupfw: no root file system (fs_cv): update -u refuses the package (--unpack-only for a "
                    "package for -a alone)\n"},
        RefusalCase{"root_file_system_misnamed", ker + fs + "31.7.0.90,name=rootfs", 1,
                    "mkupfw: entry 2 is not named \"fs_cv\": the device's compatibility check refuses the "
                    "package\n"},
        RefusalCase{"unpack_only_still_needs_fs_cv", " --unpack-only --section cmd=/r/bld", 1,
                    "mkupfw: entry 2 is not named \"fs_cv\": the device's compatibility check refuses the "
                    "package\n"},
        RefusalCase{
            "both_variants_refuse", ker + fs + "31.7.0.79", 1,
            "mkupfw: both hardware variants refuse fs_cv version 31.7.0.79 (minimum firmware versions "
            "31.7.0.80 PoE, 31.7.0.81 wireless)\n"},
        RefusalCase{
            "wireless_variant_refuses", ker + fs + "31.7.0.80 --variant wireless", 1,
            "mkupfw: the wireless variant refuses fs_cv version 31.7.0.80 (its minimum firmware version "
            "is 31.7.0.81)\n"},
        RefusalCase{
            "poe_variant_refuses", ker + fs + "31.8.0.50 --variant poe", 1,
            "mkupfw: the PoE variant refuses fs_cv version 31.8.0.50 (its minimum firmware version is "
            "31.7.0.80)\n"},
        RefusalCase{"tree_too_large", ker + fs + "31.7.0.90 --section bld=/r/bld --section tool=/r/bigtree",
                    1,
                    "mkupfw: entry 4: a device tree of 34753 bytes does not fit the 34752-byte FDT area\n"},
        RefusalCase{"not_a_tree", ker + fs + "31.7.0.90 --section bld=/r/bld --section tool=/r/notree", 1,
                    "mkupfw: entry 4: not a valid flattened device tree (FDT_ERR_BADMAGIC)\n"},
        RefusalCase{"tree_version_16", ker + fs + "31.7.0.90 --section bld=/r/bld --section tool=/r/dtb16", 1,
                    "mkupfw: entry 4: device tree version 16: the device takes version 17 or later\n"},
        RefusalCase{
            "tree_the_device_refuses", ker + fs + "31.7.0.90 --section bld=/r/bld --section tool=/r/rootless",
            1,
            "mkupfw: entry 4: the device refuses this device tree (a misaligned reserve map or structure "
            "block, blocks that share bytes, or no root node at the start of the structure block)\n"},
        RefusalCase{"octal_looking_address", ker + ",addr=010" + fs + "31.7.0.90", 2,
                    "mkupfw: bad value in 'addr=010'\nTry 'mkupfw --help'.\n"},
        RefusalCase{
            "device_processor_family", " --device /r/poe.txt" + ker + fs + "30.7.0.90", 1,
            "mkupfw: fs_cv version 30.7.0.90: processor family 30 matches neither fs1 (31.7.0.80) nor "
            "fs2 (31.7.0.79)\n"},
        RefusalCase{
            "device_variant_floor", " --device /r/wireless.txt" + ker + fs + "31.7.0.80", 1,
            "mkupfw: the wireless variant refuses fs_cv version 31.7.0.80 (its minimum firmware version "
            "is 31.7.0.81)\n"},
        RefusalCase{"device_partition_size", " --device /r/poe.txt --section ker=/r/huge" + fs + "31.7.0.90",
                    1, "mkupfw: entry 1: 8388609 bytes do not fit partition ker2 (8388608 bytes)\n"},
        RefusalCase{"device_variant_contradicted",
                    " --variant poe --device /r/wireless.txt" + ker + fs + "31.7.0.90", 2,
                    "mkupfw: --variant poe contradicts the device file\nTry 'mkupfw --help'.\n"}),
    [](const auto &p) { return std::string(p.param.name); });

// Here the status is not a field: a warning must leave it at 0.
struct WarningCase {
  const char *name;
  std::string args;
  std::string err;
  std::string out; // the summary
};

class MkupfwWarnings : public MkupfwRules, public ::testing::WithParamInterface<WarningCase> {};

// The counterpart of the refusals: the same kind of argument line, but the package has to exist
// afterwards and the summary goes to stdout, apart from the warnings.
TEST_P(MkupfwWarnings, AreToldAndThePackageIsWritten) {
  EXPECT_EQ(run("-o /r/pkg.bin" + GetParam().args), 0);
  EXPECT_EQ(sim.stderr_text(), GetParam().err);
  EXPECT_EQ(sim.stdout_text(), GetParam().out);
  EXPECT_TRUE(sim.file_exists("/r/pkg.bin"));
}

INSTANTIATE_TEST_SUITE_P(
    Tools, MkupfwWarnings,
    ::testing::Values(
        WarningCase{"one_variant_refuses", ker + fs + "31.7.0.80",
                    "mkupfw: warning: the wireless variant refuses fs_cv version 31.7.0.80 (its minimum "
                    "firmware version is 31.7.0.81)\n"
                    "mkupfw: note: without --device, partition sizes and slots were not checked\n",
                    "/r/pkg.bin: 2 sections, 5048 bytes, sealed; rules: update -u, both variants\n"},
        WarningCase{
            "tree_without_bld", ker + fs + "31.7.0.90 --section tool=/r/dtb",
            "mkupfw: warning: entry 4: a device tree without bld is never installed (the device installs "
            "it only together with a newer bld)\n"
            "mkupfw: note: without --device, partition sizes and slots were not checked\n",
            "/r/pkg.bin: 3 sections, 8048 bytes, sealed; rules: update -u, both variants\n"},
        WarningCase{"bld_not_newer_than_the_device",
                    " --device /r/poe.txt --section bld=/r/bld,version=2.1.0.3" + ker + fs +
                        "31.7.0.90 --section tool=/r/dtb",
                    "mkupfw: warning: entry 0: bld version 2.1.0.3 is not newer than the device's 2.1.0.3: "
                    "neither bld nor the device tree will be written\n",
                    "/r/pkg.bin: 4 sections, 8348 bytes, sealed; rules: update -u, the PoE variant, the "
                    "device's versions, partition sizes, running slot 1\n"},
        WarningCase{
            "unpack_only_installs_no_tree",
            " --unpack-only --section cmd=/r/bld --section tool=/r/notree" + fs + "31.7.0.90",
            "mkupfw: warning: entry 4: not a valid flattened device tree (FDT_ERR_BADMAGIC) (update -a "
            "does not install it)\n",
            "/r/pkg.bin: 3 sections, 7348 bytes, sealed; rules: update -a, both variants\n"},
        WarningCase{
            "unchecked_refusal", " --unchecked" + ker + fs + "31.7.0.79",
            "mkupfw: warning: both hardware variants refuse fs_cv version 31.7.0.79 (minimum firmware "
            "versions 31.7.0.80 PoE, 31.7.0.81 wireless)\n"
            "mkupfw: note: without --device, partition sizes and slots were not checked\n",
            "/r/pkg.bin: 2 sections, 5048 bytes, sealed; rules: update -u, both variants, refusals told as "
            "warnings\n"}),
    [](const auto &p) { return std::string(p.param.name); });

// Every package mkupfw accepts for a variant passes the device's own
// verification and compatibility check on a device of that variant.
TEST_F(MkupfwRules, AcceptedPackagesPassTheDevicesChecks) {
  struct Case {
    std::string args;
    bool wireless;
    // Empty for the cases with a device file and for --unpack-only, which print no note.
    std::string err = "";
  };
  const std::string tree = " --section bld=/r/bld,version=2.1.0.4 --section tool=/r/dtb";
  const std::string no_device =
      "mkupfw: note: without --device, partition sizes and slots were not checked\n";
  for (const Case &c :
       {Case{ker + fs + "31.7.0.81", false, no_device}, Case{ker + fs + "31.7.0.81", true, no_device},
        Case{ker + fs + "31.7.0.80 --variant poe", false, no_device},
        Case{ker + fs + "31.7.8.0 --device /r/wireless.txt" + tree, true},
        Case{ker + fs + "31.7.0.80 --device /r/poe.txt" + tree, false},
        Case{" --unpack-only --section cmd=/r/bld" + fs + "31.7.0.90", true}}) {
    SCOPED_TRACE(c.args);
    sim.remove_file("/r/pkg.bin");
    sim.clear_console();
    // Fatal, because the device's checks below need the package this run writes.
    ASSERT_EQ(run("-o /r/pkg.bin" + c.args), 0) << sim.stderr_text();
    EXPECT_EQ(sim.stderr_text(), c.err);
    // One simulated device serves all rounds and the variants alternate, so the entry has to be
    // set or removed each time. In the first round it doesn't exist yet, hence the test before
    // removing it.
    if (c.wireless) {
      sim.set_file(wireless_entry, "");
    } else if (sim.file_exists(wireless_entry)) {
      sim.remove_file(wireless_entry);
    }
    EXPECT_EQ(package::check_img_md5("/r/pkg.bin"), 0);
    // A marker text: if the compatibility check wrote a message for a package it accepts, the
    // comparison below would show it.
    char message[256] = "untouched";
    EXPECT_EQ(package::pkg_check_compat("/r/pkg.bin", message), 0);
    EXPECT_STREQ(message, "untouched");
  }
}

} // namespace
