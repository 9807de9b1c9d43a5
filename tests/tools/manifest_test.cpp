// mkupfw -m: a release as one reviewed text file; errors name the line; the
// same inputs give the same bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/package_builder.h"
#include "tests/support/sim_fixture.h"
#include "tests/tools/mkupfw_sim.h"
#include "tools/mkupfw/program.h"

namespace {

// Builds packages from a manifest file and compares status, console text and package bytes with
// exact expectations. The fixture puts the section files on the simulated platform, each test adds
// its manifest text and calls run(), and the results are read back from the same sim. Console text
// gathers over several runs within a test, so a test either expects the whole sequence or clears
// it in between.
class MkupfwManifest : public testing_support::MkupfwSimTest {
protected:
  void SetUp() override {
    sim.set_file("/rel/images/ker.bin", "kernel bytes");
    sim.set_file("/rel/images/fs.bin", "root file system bytes");
    sim.set_file("/rel/bld.bin", "boot loader");
    sim.set_file("/out/.keep", "");
  }
};

// The lines mix spaces and a tab, comments on their own and after a section, a blank line,
// relative and absolute files, and an entry given by index. Relative files are found from the
// manifest's directory: bld.bin is /rel/bld.bin.
const std::string manifest =
    "# release 31.7.0.90\n"
    "\n"
    "bld    bld.bin         version=2.1.0.4 date=2022/6/1 addr=0x81000000 flag=0x11\n"
    "ker    images/ker.bin  version=31.7.0.90 date=2022/6/2  # the kernel\n"
    "fs_cv\t/rel/images/fs.bin\tversion=31.7.0.90 date=2022/6/3 flag=19\n"
    "9      bld.bin         name=extra\n";

TEST_F(MkupfwManifest, BuildsWhatTheSectionOptionsBuildByteForByte) {
  sim.set_file("/rel/release.txt", manifest);
  ASSERT_EQ(run({"-m", "/rel/release.txt", "-o", "/out/a.bin"}), 0) << sim.stderr_text();
  // The options are swapped here, so their order must not matter either.
  ASSERT_EQ(run({"-o", "/out/b.bin", "-m", "/rel/release.txt"}), 0);
  ASSERT_EQ(run({"-o", "/out/c.bin", "--section",
                 "bld=/rel/bld.bin,version=2.1.0.4,date=2022/6/1,addr=0x81000000,flag=0x11", "--section",
                 "ker=/rel/images/ker.bin,version=31.7.0.90,date=2022/6/2", "--section",
                 "fs_cv=/rel/images/fs.bin,version=31.7.0.90,date=2022/6/3,flag=19", "--section",
                 "9=/rel/bld.bin,name=extra"}),
            0);
  // Each build ends with its summary and the note that no device was told.
  const auto built = [](const std::string &path) {
    return path + ": 4 sections, 2104 bytes, sealed; rules: update -u, both variants\n" +
           "mkupfw: note: without --device, partition sizes and slots were not checked\n";
  };
  // Console text holds both streams in the order written, so this also fixes that each summary
  // comes before its note.
  EXPECT_EQ(sim.console_text(), built("/out/a.bin") + built("/out/b.bin") + built("/out/c.bin"));
  // The same bytes from the manifest twice and from the section options.
  const std::string a = sim.file("/out/a.bin").content;
  // The 2048-byte header is followed by sections of 11, 12, 22 and 11 bytes, which makes the 2104
  // bytes of the summary.
  EXPECT_EQ(a.size(), 2048u + 11 + 12 + 22 + 11);
  EXPECT_EQ(a, sim.file("/out/b.bin").content);
  EXPECT_EQ(a, sim.file("/out/c.bin").content);
  // Sections are packed without padding in manifest order. Entries bld and 9 name the same file,
  // and its bytes are stored twice.
  EXPECT_EQ(a.substr(2048), "boot loaderkernel bytesroot file system bytesboot loader");
}

// The seal is the only difference from a --no-seal package, whose reserved
// bytes stay zero as before; it is the one the tests' own writer makes.
TEST_F(MkupfwManifest, SealsByDefaultAndNoSealWritesTheReservedBytesZero) {
  sim.set_file("/rel/release.txt", manifest);
  ASSERT_EQ(run({"-m", "/rel/release.txt", "-o", "/out/sealed.bin"}), 0);
  ASSERT_EQ(run({"-m", "/rel/release.txt", "--no-seal", "-o", "/out/unsealed.bin"}), 0);
  EXPECT_EQ(sim.console_text(),
            "/out/sealed.bin: 4 sections, 2104 bytes, sealed; rules: update -u, both variants\n"
            "mkupfw: note: without --device, partition sizes and slots were not checked\n"
            "/out/unsealed.bin: 4 sections, 2104 bytes, not sealed; rules: update -u, both variants\n"
            "mkupfw: note: without --device, partition sizes and slots were not checked\n");
  const std::string sealed = sim.file("/out/sealed.bin").content;
  const std::string unsealed = sim.file("/out/unsealed.bin").content;
  // The table of 19 entries of 76 bytes ends at 1444, and the other 604 bytes up to 2048 are the
  // reserved ones.
  EXPECT_EQ(unsealed.substr(1444, 604), std::string(604, '\0'));
  EXPECT_EQ(sealed.substr(0, 1444), unsealed.substr(0, 1444));
  EXPECT_EQ(sealed.substr(2048), unsealed.substr(2048));
  // The length is given because the literal holds zero bytes, which would otherwise end the string
  // early. The package size is stored little-endian: 2104 is 0x838, so 38 08.
  EXPECT_EQ(sealed.substr(1444, 20), std::string("UPFWSEAL\x01\0\0\0\x38\x08\0\0\0\0\0\0", 20)); // 2104 bytes
  EXPECT_EQ(sealed, testing_support::seal_package(unsealed));
}

TEST_F(MkupfwManifest, ErrorsNameTheLine) {
  struct Case {
    std::string text, err;
  };
  for (const Case &c : {
           Case{"ker images/ker.bin\nfs_cv images/nofile.bin\n",
                "mkupfw: /rel/m.txt:2: no file /rel/images/nofile.bin\n"},
           Case{"# one\n\nker images/ker.bin crc=1\n",
                "mkupfw: /rel/m.txt:3: unknown section option 'crc'\n"},
           Case{
               "ker images/ker.bin version=1.2.3\n",
               "mkupfw: /rel/m.txt:1: bad value in 'version=1.2.3' (expected A.B.C.D, each part 0 to 255)\n"},
           Case{"kernel images/ker.bin\n",
                "mkupfw: /rel/m.txt:1: unknown entry 'kernel' (an entry name or an index 0 to 18)\n"},
           Case{"ker\n", "mkupfw: /rel/m.txt:1: a section line is ENTRY FILE [KEY=VALUE...]\n"},
           Case{"ker images/ker.bin flag\n",
                "mkupfw: /rel/m.txt:1: bad section option 'flag' (KEY=VALUE expected)\n"},
       }) {
    SCOPED_TRACE(c.text);
    // All cases share one sim, so without this the messages of earlier cases would still be in
    // stderr_text().
    sim.clear_console();
    sim.set_file("/rel/m.txt", c.text);
    // Bad words in a manifest give status 1 and no hint about --help, unlike the same mistakes in
    // a --section option, which give 2.
    EXPECT_EQ(run({"-o", "/out/p.bin", "-m", "/rel/m.txt"}), 1);
    EXPECT_EQ(sim.stderr_text(), c.err);
    EXPECT_FALSE(sim.file_exists("/out/p.bin"));
  }
}

TEST_F(MkupfwManifest, ARefusedPackageFromAManifestIsNotWritten) {
  sim.set_file("/rel/m.txt", "ker images/ker.bin\n");
  EXPECT_EQ(run({"-o", "/out/p.bin", "-m", "/rel/m.txt"}), 1);
  // The message names no manifest line, because the fault lies in the package as a whole and not
  // in one section.
  EXPECT_EQ(sim.stderr_text(),
            "mkupfw: no root file system (fs_cv): update -u refuses the package (--unpack-only "
            "for a package for -a alone)\n");
  EXPECT_FALSE(sim.file_exists("/out/p.bin"));
}

} // namespace
