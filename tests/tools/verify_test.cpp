// mkupfw --verify: every section's digest and the device's rules, on the
// host; status 0 only for a sound package.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/sim_fixture.h"
#include "tests/tools/mkupfw_sim.h"
#include "tools/mkupfw/program.h"

namespace {

class MkupfwVerify : public testing_support::MkupfwSimTest {
protected:
  void SetUp() override {
    sim.set_file("/r/ker", "kernel");
    sim.set_file("/r/fs", "rootfs!");
    ASSERT_EQ(
        run({"-o", "/r/pkg.bin", "--section", "ker=/r/ker", "--section", "fs_cv=/r/fs,version=31.7.0.81"}),
        0);
    package = sim.file("/r/pkg.bin").content;
    sim.clear_console();
  }
  int verify(const std::string &bytes) {
    sim.set_file("/r/check.bin", bytes);
    return run({"--verify", "/r/check.bin"});
  }
  std::string package;
};

const std::string ker_ok = "ker: 6 bytes at 0x00000800: ok\n";
const std::string fs_ok = "fs_cv: 7 bytes at 0x00000806: ok\n";

TEST_F(MkupfwVerify, AcceptsASoundPackage) {
  EXPECT_EQ(verify(package), 0);
  EXPECT_EQ(sim.stdout_text(), "seal: ok\n" + ker_ok + fs_ok + "/r/check.bin: sound\n");
  EXPECT_EQ(sim.stderr_text(),
            "mkupfw: note: without --device, partition sizes and slots were not checked\n");
}

TEST_F(MkupfwVerify, RefusesOneFlippedByteInAnySection) {
  for (size_t at = 2048; at < package.size(); ++at) {
    SCOPED_TRACE(at);
    sim.clear_console();
    std::string flipped = package;
    flipped[at] = static_cast<char>(flipped[at] ^ 0x01);
    EXPECT_EQ(verify(flipped), 1);
    const bool in_ker = at < 2048 + 6;
    const std::string &out = sim.stdout_text();
    const std::string seal = "seal: differs\n";
    EXPECT_TRUE(out.starts_with(seal));
    EXPECT_EQ(out.find(in_ker ? "ker: 6 bytes at 0x00000800: digest differs (computed "
                              : "fs_cv: 7 bytes at 0x00000806: digest differs (computed "),
              seal.size() + (in_ker ? 0u : ker_ok.size()));
    EXPECT_NE(out.find(in_ker ? fs_ok : ker_ok), std::string::npos);
    EXPECT_TRUE(out.ends_with("/r/check.bin: refused\n"));
  }
}

TEST_F(MkupfwVerify, RefusesATruncatedPackage) {
  EXPECT_EQ(verify(package.substr(0, package.size() - 1)), 1);
  EXPECT_EQ(sim.stdout_text(), "seal: differs\n" + ker_ok +
                                   "fs_cv: 7 bytes at 0x00000806: runs past the end of the file (2060 "
                                   "bytes)\n/r/check.bin: refused\n");
  EXPECT_EQ(sim.stderr_text(), "");
}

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

TEST_F(MkupfwVerify, RefusesAFileShorterThanAHeader) {
  EXPECT_EQ(verify(package.substr(0, 2047)), 1);
  EXPECT_EQ(sim.stdout_text(), "/r/check.bin: refused\n");
  EXPECT_EQ(sim.stderr_text(), "mkupfw: /r/check.bin: 2047 bytes, shorter than the 2048-byte header\n");
}

// The seal's line for each kind of reserved area; only an unsealed
// package or a matching seal leaves the package sound.
TEST_F(MkupfwVerify, ReportsTheSeal) {
  ASSERT_EQ(run({"-o", "/r/unsealed.bin", "--no-seal", "--section", "ker=/r/ker", "--section",
                 "fs_cv=/r/fs,version=31.7.0.81"}),
            0);
  const std::string unsealed = sim.file("/r/unsealed.bin").content;
  std::string damaged = package, unknown = package;
  damaged[1444] ^= 0x20;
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
  for (size_t bit = 1444 * 8; bit < 1496 * 8; ++bit) {
    bits.push_back(bit);
  }
  for (size_t bit = 0; bit < package.size() * 8; bit += 13) {
    bits.push_back(bit);
  }
  for (const size_t bit : bits) {
    SCOPED_TRACE("bit " + std::to_string(bit));
    sim.clear_console();
    std::string flipped = package;
    flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
    ASSERT_EQ(verify(flipped), 1);
    ASSERT_TRUE(sim.stdout_text().ends_with("/r/check.bin: refused\n"));
  }
}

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

} // namespace
