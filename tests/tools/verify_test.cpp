// mkupfw --verify: every section's digest and the device's rules, on the
// host; status 0 only for a sound package.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/package_builder.h"
#include "tests/support/sim_fixture.h"
#include "tests/tools/mkupfw_sim.h"
#include "tools/mkupfw/program.h"

namespace {

// Builds one small sealed package with mkupfw itself; the tests then hand changed copies of it to
// --verify. With a 2048-byte header, 6 bytes of kernel and 7 of root file system it is 2061 bytes
// long, which is what the offsets and limits in the tests come from.
class MkupfwVerify : public testing_support::MkupfwSimTest {
protected:
  void SetUp() override {
    sim.set_file("/r/ker", "kernel");
    sim.set_file("/r/fs", "rootfs!");
    ASSERT_EQ(
        run({"-o", "/r/pkg.bin", "--section", "ker=/r/ker", "--section", "fs_cv=/r/fs,version=31.7.0.81"}),
        0);
    package = sim.file("/r/pkg.bin").content;
    // Drops what the build printed, so the tests can compare the whole output of --verify.
    sim.clear_console();
  }
  // Replaces /r/check.bin on each call, so a test can verify many variations in a loop; it has to
  // clear the console itself between them.
  int verify(const std::string &bytes) {
    sim.set_file("/r/check.bin", bytes);
    return run({"--verify", "/r/check.bin"});
  }
  // The unchanged bytes; tests copy them before altering anything.
  std::string package;
};

// 0x800 is 2048, the end of the header, and the second section follows without a gap at 2048 + 6 =
// 0x806.
const std::string ker_ok = "ker: 6 bytes at 0x00000800: ok\n";
const std::string fs_ok = "fs_cv: 7 bytes at 0x00000806: ok\n";

// The note on stderr about the missing device file doesn't affect the verdict or the status.
TEST_F(MkupfwVerify, AcceptsASoundPackage) {
  EXPECT_EQ(verify(package), 0);
  EXPECT_EQ(sim.stdout_text(), "seal: ok\n" + ker_ok + fs_ok + "/r/check.bin: sound\n");
  EXPECT_EQ(sim.stderr_text(),
            "mkupfw: note: without --device, partition sizes and slots were not checked\n");
}

TEST_F(MkupfwVerify, RefusesOneFlippedByteInAnySection) {
  // Begins behind the header, so the loop covers the 13 section bytes, 2048 to 2060, one at a
  // time.
  for (size_t at = 2048; at < package.size(); ++at) {
    SCOPED_TRACE(at);
    sim.clear_console();
    std::string flipped = package;
    flipped[at] = static_cast<char>(flipped[at] ^ 0x01);
    EXPECT_EQ(verify(flipped), 1);
    // Bytes 2048 to 2053 belong to ker, the remaining seven to fs_cv.
    const bool in_ker = at < 2048 + 6;
    const std::string &out = sim.stdout_text();
    const std::string seal = "seal: differs\n";
    // The seal covers the section data too, so it differs whichever section was hit.
    EXPECT_TRUE(out.starts_with(seal));
    // Checks the place of the line as well as its text: directly after the seal's line for ker,
    // after ker's ok line for fs_cv. The text stops before the computed digest, which changes with
    // the flipped byte.
    EXPECT_EQ(out.find(in_ker ? "ker: 6 bytes at 0x00000800: digest differs (computed "
                              : "fs_cv: 7 bytes at 0x00000806: digest differs (computed "),
              seal.size() + (in_ker ? 0u : ker_ok.size()));
    // The undamaged section must still be reported as ok: one bad digest doesn't end the listing.
    EXPECT_NE(out.find(in_ker ? fs_ok : ker_ok), std::string::npos);
    EXPECT_TRUE(out.ends_with("/r/check.bin: refused\n"));
  }
}

// Without its last byte the file has 2060 bytes, but fs_cv needs 2054 + 7 = 2061. The section is
// reported as running past the end instead of getting a digest, and ker, which is complete, is
// still checked.
TEST_F(MkupfwVerify, RefusesATruncatedPackage) {
  EXPECT_EQ(verify(package.substr(0, package.size() - 1)), 1);
  EXPECT_EQ(sim.stdout_text(), "seal: differs\n" + ker_ok +
                                   "fs_cv: 7 bytes at 0x00000806: runs past the end of the file (2060 "
                                   "bytes)\n/r/check.bin: refused\n");
  EXPECT_EQ(sim.stderr_text(), "");
}

// Exactly 2048 bytes is long enough to be read as a header. All zero, it has no seal and no
// sections, so here the refusal comes from the rules, which write to stderr.
TEST_F(MkupfwVerify, RefusesAHeaderOnlyPackage) {
  EXPECT_EQ(verify(std::string(2048, '\0')), 1);
  EXPECT_EQ(sim.stdout_text(), "seal: not sealed\n/r/check.bin: refused\n");
  EXPECT_EQ(
      sim.stderr_text(),
      "mkupfw: the package has no section\n"
      "mkupfw: no kernel (ker): update -u refuses the package (--unpack-only for a package for -a alone)\n"
      "mkupfw: no root file system (fs_cv): update -u refuses the package (--unpack-only for a package for "
      "-a alone)\n");
}

// One byte below the header size: nothing can be read from the header, so no line about the seal
// appears, only the verdict.
TEST_F(MkupfwVerify, RefusesAFileShorterThanAHeader) {
  EXPECT_EQ(verify(package.substr(0, 2047)), 1);
  EXPECT_EQ(sim.stdout_text(), "/r/check.bin: refused\n");
  EXPECT_EQ(sim.stderr_text(), "mkupfw: /r/check.bin: 2047 bytes, shorter than the 2048-byte header\n");
}

// The seal's line for each kind of reserved area; only an unsealed
// package or a matching seal leaves the package sound.
TEST_F(MkupfwVerify, ReportsTheSeal) {
  // The same sections as in SetUp, so that apart from the seal the expected output is the same.
  ASSERT_EQ(run({"-o", "/r/unsealed.bin", "--no-seal", "--section", "ker=/r/ker", "--section",
                 "fs_cv=/r/fs,version=31.7.0.81"}),
            0);
  const std::string unsealed = sim.file("/r/unsealed.bin").content;
  std::string damaged = package, unknown = package;
  // Byte 1444 is the first of the seal's fields; changing one bit there gives a damaged seal, not
  // a missing one.
  damaged[1444] ^= 0x20;
  // Byte 1452 holds the seal's format number, which the message repeats. An unknown format is
  // refused, because the seal can't be checked.
  unknown[1452] = 3;
  struct Case {
    const char *name;
    std::string bytes;
    int status;
    std::string seal_line;
  };
  const std::vector<Case> cases = {
      {"unsealed", unsealed, 0, "seal: not sealed\n"},
      {"damaged", damaged, 1, "seal: damaged\n"},
      {"unknown format", unknown, 1, "seal: format 3 unknown\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sim.clear_console();
    EXPECT_EQ(verify(c.bytes), c.status);
    // The section lines stay ok in all three cases, since only header bytes differ; the verdict
    // therefore depends on the seal alone.
    EXPECT_EQ(sim.stdout_text(),
              c.seal_line + ker_ok + fs_ok + "/r/check.bin: " + (c.status == 0 ? "sound" : "refused") + "\n");
    EXPECT_EQ(sim.stderr_text(),
              c.status == 0 ? "mkupfw: note: without --device, partition sizes and slots were not checked\n"
                            : "");
  }
}

// A sample of single-bit flips over the whole sealed package, every bit of
// the seal's fields among them: each one refused.
TEST_F(MkupfwVerify, RefusesEverySampledBitFlip) {
  std::vector<size_t> bits;
  // Bytes 1444 to 1495 hold the seal, 52 bytes or 416 bits, and none of these is left to the
  // sampling.
  for (size_t bit = 1444 * 8; bit < 1496 * 8; ++bit) {
    bits.push_back(bit);
  }
  // 13 has no factor in common with 8, so the samples pass through all eight bit positions instead
  // of staying at one. Bits of the seal that this loop meets again are just tested twice.
  for (size_t bit = 0; bit < package.size() * 8; bit += 13) {
    bits.push_back(bit);
  }
  for (const size_t bit : bits) {
    SCOPED_TRACE("bit " + std::to_string(bit));
    sim.clear_console();
    std::string flipped = package;
    // Bits count from the lowest of each byte: bit 13 is byte 1 with mask 1 << 5.
    flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
    // Fatal, so the first flip that is accepted ends the test with its bit number in the trace,
    // rather than printing a failure for hundreds of others.
    ASSERT_EQ(verify(flipped), 1);
    ASSERT_TRUE(sim.stdout_text().ends_with("/r/check.bin: refused\n"));
  }
}

// The package satisfies the PoE rules and those for update -a alone. The console is cleared
// between the runs, so the empty stderr is that of --unpack-only, which prints no note about a
// missing device file.
TEST_F(MkupfwVerify, AppliesTheRulesToo) {
  sim.set_file("/r/check.bin", package);
  EXPECT_EQ(run({"--verify", "/r/check.bin", "--variant", "poe"}), 0);
  sim.clear_console();
  EXPECT_EQ(run({"--verify", "/r/check.bin", "--unpack-only"}), 0);
  EXPECT_EQ(sim.stderr_text(), "");
}

TEST_F(MkupfwVerify, ListsAsTheToolDoes) {
  sim.set_file("/r/check.bin", package);
  EXPECT_EQ(run({"--list", "/r/check.bin"}), 0);
  EXPECT_EQ(sim.stdout_text(),
            "Image info: \n"
            "ker: \noffset  = 0x00000800\nsize    = 0x00000006\naddr    = 0x00000000\n"
            "flag    = 0x00000000\ndate    = 0/0/0\nmd5     = f8910c2c93a0bc8fb8d68b5c83afa5d4\n"
            "version = 0.0.0.0\n"
            "fs_cv: \noffset  = 0x00000806\nsize    = 0x00000007\naddr    = 0x00000000\n"
            "flag    = 0x00000000\ndate    = 0/0/0\nmd5     = 50d1c3737e8f6fe7b6bb76daa090ae54\n"
            "version = 31.7.0.81\n");
}

// --verify --device judges the package as the device would for its use:
// the rules the device applies to this package refuse it, the others are
// only told.
struct DeviceCase {
  const char *name;
  testing_support::PackageBuilder package;
  // Added as one single word, so a case can give one more option at most; empty means none.
  std::string args; // besides --verify PACKAGE --device FILE
  std::string device;
  int status;
  std::string out, err;
};

// update -v's report of the default PTB's records that the rules read, a
// /proc/mtd with small ker2 and bld partitions, slot 1 running, PoE.
const std::string version_report = "Korvalune update version: 0.1.0.1\n"
                                   "bst:\n\tversion = 1.0.0.1\n\tsize    = 64 K\n\tdate    = 2021/1/5\n"
                                   "bld:\n\tversion = 2.1.0.3\n\tsize    = 256 K\n\tdate    = 2021/3/17\n"
                                   "fs2:\n\tversion = 31.7.0.79\n"
                                   "fs1:(current)\n\tversion = 31.7.0.80\n";
// Sizes are hexadecimal: bld and ker2 have 0x20000 = 131072 bytes, ker1 has 8 MiB. A section of
// 131073 bytes is thus one byte too long for the first two and fits the third.
const std::string proc_mtd = "dev:    size   erasesize  name\n"
                             "mtd0: 00100000 00020000 \"bst\"\n"
                             "mtd1: 00020000 00020000 \"bld\"\n"
                             "mtd5: 00800000 00020000 \"ker1\"\n"
                             "mtd7: 00020000 00020000 \"ker2\"\n"
                             "mtd8: 04000000 00020000 \"fs2\"\n"
                             "mtd9: 02000000 00020000 \"ai\"\n"
                             "mtd11: 04000000 00020000 \"fs1\"\n";
const std::string slot1 = "console=ttyS0 ubi.mtd=fs1 root=ubi0:rootfs\n";
// With slot 2 running, the kernel goes to ker1. The case that uses this line keeps the report that
// marks fs1 as current, so it also shows that the command line decides the running slot.
const std::string slot2 = "console=ttyS0 ubi.mtd=fs2 root=ubi0:rootfs\n";
const std::string device = version_report + proc_mtd + slot1 + "variant=poe\n";

testing_support::PackageBuilder update_package(std::string kernel = "kernel") {
  return std::move(testing_support::PackageBuilder()
                       .section(1, std::move(kernel), 0x1F07005A, "ker")
                       .section(2, "rootfs!", 0x1F070051, "fs_cv"));
}

// A flattened device tree of 72 bytes: header, empty reservation map, an
// empty root node.
std::string tree72() {
  const auto be32 = [](uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  // The 40-byte header, 16 bytes of map and 16 of structure add up to the stated total of 72,
  // without padding.
  return be32(0xD00DFEED) + be32(72) + be32(56) + be32(72) + be32(40) + be32(17) + be32(16) + be32(0) +
         be32(0) + be32(16) + std::string(16, '\0') + be32(1) + be32(0) + be32(2) + be32(9);
}

class MkupfwVerifyForTheDevice : public testing_support::MkupfwSimTest,
                                 public ::testing::WithParamInterface<DeviceCase> {};

// Takes packages from the builder instead of mkupfw, because several of them, such as one with an
// unnamed section, are ones that the rules refuse.
TEST_P(MkupfwVerifyForTheDevice, JudgesAsTheDeviceDoes) {
  const DeviceCase &c = GetParam();
  sim.set_file("/r/p.bin", c.package.build());
  sim.set_file("/r/device.txt", c.device);
  std::vector<std::string> args = {"--verify", "/r/p.bin", "--device", "/r/device.txt"};
  if (!c.args.empty()) {
    // Goes behind the device file as the last argument.
    args.push_back(c.args);
  }
  EXPECT_EQ(run(args), c.status);
  EXPECT_EQ(sim.stdout_text(), c.out);
  EXPECT_EQ(sim.stderr_text(), c.err);
}

// The builder adds no seal, so this line starts the output of every case; a missing seal alone
// doesn't make a package refused.
const std::string unsealed = "seal: not sealed\n";
const std::string ker6 = "ker: 6 bytes at 0x00000800: ok\n";
const std::string fs7 = "fs_cv: 7 bytes at 0x00000806: ok\n";
const std::string sound = "/r/p.bin: sound\n";
const std::string refused = "/r/p.bin: refused\n";
const std::string bld_not_newer =
    "mkupfw: warning: entry 0: bld version 2.1.0.3 is not newer than the device's "
    "2.1.0.3: neither bld nor the device tree will be written\n";

INSTANTIATE_TEST_SUITE_P(
    Tools, MkupfwVerifyForTheDevice,
    ::testing::Values(
        DeviceCase{"unnamed_kernel", update_package().name(1, ""), "", device, 1, unsealed + fs7 + refused,
                   "mkupfw: entry 1: a section without a name: update -u refuses to write it unverified\n"},
        DeviceCase{
            "unnamed_tree_with_a_newer_bld",
            update_package().section(0, "boot", 0x02010004, "bld").section(4, tree72(), 17, "").name(4, ""),
            "", device, 1, unsealed + "bld: 4 bytes at 0x0000080D: ok\n" + ker6 + fs7 + refused,
            "mkupfw: entry 4: a section without a name: update -u refuses to write it unverified\n"},
        DeviceCase{
            "unnamed_tree_with_a_bld_not_newer",
            update_package().section(0, "boot", 0x02010003, "bld").section(4, tree72(), 17, "").name(4, ""),
            "", device, 0, unsealed + "bld: 4 bytes at 0x0000080D: ok\n" + ker6 + fs7 + sound,
            "mkupfw: warning: entry 4: a section without a name (update -u does not write it to this "
            "device)\n" +
                bld_not_newer},
        DeviceCase{
            "broken_tree_never_installed",
            update_package()
                .section(0, "boot", 0x02010003, "bld")
                .section(4, std::string(100, 'x'), 17, "tool"),
            "", device, 0,
            unsealed + "bld: 4 bytes at 0x0000080D: ok\n" + ker6 + fs7 +
                "tool: 100 bytes at 0x00000811: ok\n" + sound,
            "mkupfw: warning: entry 4: not a valid flattened device tree (FDT_ERR_BADMAGIC) (not installed: "
            "bld is not newer)\n" +
                bld_not_newer},
        DeviceCase{
            "unpack_only_reads_the_family_of_an_empty_fs_cv",
            std::move(testing_support::PackageBuilder()
                          .section(5, "#!/bin/sh\n", 0, "cmd")
                          .version(2, 0x1E070051)
                          .name(2, "fs_cv")),
            "--unpack-only", device, 1, unsealed + "cmd: 10 bytes at 0x00000800: ok\n" + refused,
            "mkupfw: fs_cv version 30.7.0.81: processor family 30 matches neither fs1 (31.7.0.80) nor fs2 "
            "(31.7.0.79)\n"},
        DeviceCase{
            "unpack_only_reads_no_kernel",
            update_package().section(5, "#!/bin/sh\n", 0, "cmd").corrupt_digest(1), "--unpack-only", device,
            0,
            unsealed +
                "ker: 6 bytes at 0x00000800: digest differs (computed f8910c2c93a0bc8fb8d68b5c83afa5d4)\n" +
                fs7 + "cmd: 10 bytes at 0x0000080D: ok\n" + sound,
            "mkupfw: warning: entry 1: update -a does not read this section\n"},
        DeviceCase{
            "kernel_too_large_for_the_slot_written", update_package(std::string(131073, 'k')), "", device, 1,
            unsealed + "ker: 131073 bytes at 0x00000800: ok\nfs_cv: 7 bytes at 0x00020801: ok\n" + refused,
            "mkupfw: entry 1: 131073 bytes do not fit partition ker2 (131072 bytes)\n"},
        DeviceCase{"kernel_fits_the_slot_written", update_package(std::string(131073, 'k')), "",
                   version_report + proc_mtd + slot2 + "variant=poe\n", 0,
                   unsealed + "ker: 131073 bytes at 0x00000800: ok\nfs_cv: 7 bytes at 0x00020801: ok\n" +
                       sound,
                   ""},
        DeviceCase{
            "bld_too_large_and_not_newer",
            update_package().section(0, std::string(131073, 'b'), 0x02010003, "bld"), "", device,
            0, unsealed + "bld: 131073 bytes at 0x0000080D: ok\n" + ker6 + fs7 + sound,
            "mkupfw: warning: entry 0: 131073 bytes do not fit partition bld (131072 bytes) (not written: "
            "not newer)\n" +
                bld_not_newer},
        DeviceCase{
            "device_file_of_the_variant_alone", update_package(), "", "variant=poe\n",
            0, unsealed + ker6 + fs7 + sound,
            "mkupfw: warning: the device file has no report (update -v): the recorded versions are unknown, "
            "so the processor family is not checked and bld and bst are taken as newer\n"
            "mkupfw: warning: the device file has no /proc/mtd part: the partition sizes are not checked\n"
            "mkupfw: warning: the device file has no /proc/cmdline part: the running slot is unknown, ker "
            "and fs_cv are checked against both slots\n"},
        DeviceCase{"show_info_report_without_the_records_of_length_0", update_package(), "",
                   "bld: \n\tversion = 2.1.0.3 \n\tsize = 0x00040000 (256 K) \n"
                   "fs1:(current) \n\tversion = 31.7.0.80 \n\tsize = 0x02400000 (36864 K) \n" +
                       proc_mtd + slot1 + "variant=poe\n",
                   0, unsealed + ker6 + fs7 + sound,
                   "mkupfw: warning: the device file's report (update --show_info) leaves out the records of "
                   "length 0: the versions of bst, fs2 are unknown (give update -v's report instead)\n"}),
    [](const auto &p) { return std::string(p.param.name); });

} // namespace
