/*
 * Runs package::pkg_check_compat on a simulated device and pins its return code, the message
 * buffer and the console text. The table of cases shows the order of the checks: the CPU first,
 * then the name of entry 2, then a version floor that depends on whether the wireless proc entry
 * exists. The fixture tests after it cover an unreadable package, the header length limit and a
 * PTB that is bad or absent. The PTB, the package and the proc entry have to be in the simulator
 * before the call.
 */
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "package/package.h"
#include "tests/support/package_builder.h"
#include "tests/support/ptb_builder.h"
#include "tests/support/sim_fixture.h"

namespace {

using testing_support::PackageBuilder;

constexpr const char *package_path = "/dev/shm/updateFW.bin";
constexpr const char *wireless_entry = "/proc/net/rtl8189fs/eth0";

constexpr uint32_t version(unsigned a, unsigned b, unsigned c, unsigned d) {
  return a << 24 | b << 16 | c << 8 | d;
}

enum class Variant { poe, wireless };

// One row of the table. The first three data fields shape the device and the package, variant
// decides whether the proc entry exists, and the rest is what the call must return and report.
struct Case {
  const char *name;
  uint32_t package_version; // entry 2's version
  std::string fs_name;      // entry 2's 16 name bytes (NUL-padded)
  uint32_t fs1, fs2;        // ver_num of PTB records 11 and 8
  Variant variant;
  int result;
  std::string message; // left in the buffer; "" when accepted
  std::string error;   // the error text the report appends
};

const std::string cpu = "CPU not match firmware, update exit.\n";
const std::string no_pq560 = "Do not match firmware(no pq560), update exit.\n";
const std::string no_entry = "No such file or directory"; // errno left by the variant test
// The text for errno 0. It shows that nothing set errno between the reset in the test and the
// report.
const std::string success = "Success";

std::vector<Case> cases() {
  const uint32_t fs80 = version(31, 7, 0, 80), fs79 = version(31, 7, 0, 79);
  const auto v = version;
  return {
      {"cpu_matches_fs1", v(31, 7, 0, 81), "fs_cv", v(31, 0, 0, 0), v(30, 7, 0, 81), Variant::poe, 0, "", ""},
      {"cpu_matches_fs2", v(31, 7, 0, 81), "fs_cv", v(30, 7, 0, 81), v(31, 0, 0, 0), Variant::poe, 0, "", ""},
      {"cpu_matches_neither", v(31, 7, 0, 81), "fs_cv", v(30, 7, 0, 81), v(32, 7, 0, 81), Variant::poe, -14,
       cpu, success},
      {"cpu_before_name", v(31, 7, 0, 81), "rootfs", v(30, 7, 0, 81), v(30, 7, 0, 81), Variant::wireless, -14,
       cpu, success},
      {"name_upper_case", v(31, 7, 0, 81), "FS_CV", fs80, fs79, Variant::poe, -15, no_pq560, success},
      {"name_with_blank", v(31, 7, 0, 81), "fs_cv ", fs80, fs79, Variant::poe, -15, no_pq560, success},
      {"name_of_16_characters", v(31, 7, 0, 81), "fs_cvfs_cvfs_cvX", fs80, fs79, Variant::wireless, -15,
       no_pq560, success},
      {"v79_poe", v(31, 7, 0, 79), "fs_cv", fs80, fs79, Variant::poe, -15,
       "PQ560-poe FW_version = 31.7.0.79 less than 31.7.0.80\n", no_entry},
      {"v79_wireless", v(31, 7, 0, 79), "fs_cv", fs80, fs79, Variant::wireless, -15,
       "PQ560 FW_version = 31.7.0.79 less than 31.7.0.81\n", success},
      {"v80_poe", v(31, 7, 0, 80), "fs_cv", fs80, fs79, Variant::poe, 0, "", ""},
      {"v80_wireless", v(31, 7, 0, 80), "fs_cv", fs80, fs79, Variant::wireless, -15,
       "PQ560 FW_version = 31.7.0.80 less than 31.7.0.81\n", success},
      {"v81_poe", v(31, 7, 0, 81), "fs_cv", fs80, fs79, Variant::poe, 0, "", ""},
      {"v81_wireless", v(31, 7, 0, 81), "fs_cv", fs80, fs79, Variant::wireless, 0, "", ""},
      {"v31_8_0_50_poe", v(31, 8, 0, 50), "fs_cv", fs80, fs79, Variant::poe, -15,
       "PQ560-poe FW_version = 31.8.0.50 less than 31.7.0.80\n", no_entry},
      {"v31_8_0_50_wireless", v(31, 8, 0, 50), "fs_cv", fs80, fs79, Variant::wireless, -15,
       "PQ560 FW_version = 31.8.0.50 less than 31.7.0.81\n", success},
      {"v31_7_8_0_poe", v(31, 7, 8, 0), "fs_cv", fs80, fs79, Variant::poe, 0, "", ""},
      {"v31_7_8_0_wireless", v(31, 7, 8, 0), "fs_cv", fs80, fs79, Variant::wireless, 0, "", ""},
      // The floor looks at c and d alone: a and b play no part.
      {"poe_floor_ignores_a_and_b", v(31, 0, 7, 79), "fs_cv", fs80, fs79, Variant::poe, -15,
       "PQ560-poe FW_version = 31.0.7.79 less than 31.7.0.80\n", no_entry},
      {"poe_floor_c_7_d_80", v(31, 0, 7, 80), "fs_cv", fs80, fs79, Variant::poe, 0, "", ""},
      {"wireless_floor_c_7_d_80", v(31, 0, 7, 80), "fs_cv", fs80, fs79, Variant::wireless, -15,
       "PQ560 FW_version = 31.0.7.80 less than 31.7.0.81\n", success},
      {"wireless_floor_c_7_d_81", v(31, 0, 7, 81), "fs_cv", fs80, fs79, Variant::wireless, 0, "", ""},
      {"wireless_floor_c_above_7", v(31, 0, 8, 0), "fs_cv", fs80, fs79, Variant::wireless, 0, "", ""},
      {"poe_floor_d_at_255", v(31, 255, 7, 255), "fs_cv", fs80, fs79, Variant::poe, 0, "", ""},
  };
}

class CompatibilityCheck : public testing_support::SimTest, public ::testing::WithParamInterface<Case> {};

TEST_P(CompatibilityCheck, DecidesAndReports) {
  const Case &c = GetParam();
  // The two records are the ones the CPU check compares with the package; a match with either is
  // enough.
  const auto image = testing_support::PtbBuilder()
                         .entry(11, c.fs1, 0x07E50C1F, 0x02400000)
                         .entry(8, c.fs2, 0x07E50B1E, 0x02000000)
                         .build();
  sim::NandSim &nand = testing_support::install_ptb(sim, image);
  // Taken after the PTB is installed, so the comparison at the end covers what the check itself
  // did to the flash.
  const std::vector<uint8_t> flash_before = nand.contents();
  sim.set_file(package_path,
               PackageBuilder().section(2, "rootfs image", c.package_version).name(2, c.fs_name).build());
  // An empty file will do, since its presence alone selects the variant. Without it the lookup
  // fails and leaves ENOENT, which is why the poe floor rows expect no_entry.
  if (c.variant == Variant::wireless) {
    sim.set_file(wireless_entry, "");
  }
  char message[256];
  // The fill leaves a string of 255 Z characters with its NUL in the last byte, so an accepted
  // package can be shown to leave the buffer as it was.
  std::memset(message, 'Z', sizeof message);
  message[255] = '\0';
  // The report appends the text of errno, so a value left by the setup would change the expected
  // line.
  errno = 0;
  EXPECT_EQ(package::pkg_check_compat(package_path, message), c.result);

  // Takes the version apart again, the reverse of version(): 0x1F070051 gives 31, 7, 0 and 81.
  const unsigned a = c.package_version >> 24, b = (c.package_version >> 16) & 255,
                 cc = (c.package_version >> 8) & 255, d = c.package_version & 255;
  // The version and the PTB line are expected for refused packages too, because both are printed
  // before the first check decides.
  EXPECT_EQ(sim.stdout_text(), "version = " + std::to_string(a) + "." + std::to_string(b) + "." +
                                   std::to_string(cc) + "." + std::to_string(d) +
                                   "\nfdt is in the PTB block \n");
  if (c.result == 0) {
    EXPECT_EQ(std::string(message), std::string(255, 'Z')); // untouched
    EXPECT_EQ(sim.stderr_text(), "");
  } else {
    EXPECT_EQ(std::string(message), c.message);
    // The message already ends in a newline, so the colon and the error text land on a line of
    // their own.
    EXPECT_EQ(sim.stderr_text(), c.message + ": " + c.error + "\n");
  }
  EXPECT_EQ(nand.contents(), flash_before);
}

// The row name becomes the end of the test name, so it has to be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Package, CompatibilityCheck, ::testing::ValuesIn(cases()),
                         [](const auto &p) { return std::string(p.param.name); });

class CompatibilityFailures : public testing_support::SimTest {
protected:
  // A known start value, so a test can tell a buffer that was written from one left alone.
  char message[256] = "unchanged";
};

TEST_F(CompatibilityFailures, PackageCannotBeOpened) {
  testing_support::install_ptb(sim, testing_support::PtbBuilder().build());
  EXPECT_EQ(package::pkg_check_compat("/dev/shm/none.bin", message), -1);
  EXPECT_STREQ(message, "open output imager!\n");
  EXPECT_EQ(sim.stderr_text(), "open output imager!\n: No such file or directory\n");
  EXPECT_EQ(sim.stdout_text(), "");
}

TEST_F(CompatibilityFailures, ShortHeaderIsAnInputOutputErrorAndPrintsNoVersion) {
  testing_support::install_ptb(sim, testing_support::PtbBuilder().build());
  // Cuts the file one byte short of the 2048-byte header.
  sim.set_file(package_path, PackageBuilder().section(2, "x", version(31, 7, 0, 81)).build().substr(0, 2047));
  // With errno at 0 beforehand, the Input/output error expected below has to arise inside the
  // call; it cannot be left over from the setup.
  errno = 0;
  EXPECT_EQ(package::pkg_check_compat(package_path, message), -1);
  EXPECT_STREQ(message, "read output imager\n");
  EXPECT_EQ(sim.stderr_text(), "read output imager\n: Input/output error\n");
  EXPECT_EQ(sim.stdout_text(), "");
}

TEST_F(CompatibilityFailures, HeaderOfExactly2048BytesIsEnough) {
  testing_support::install_ptb(sim, testing_support::PtbBuilder().build());
  // Only header fields are set and no section is added, so the file ends with the header. The
  // check needs no section data.
  sim.set_file(package_path, PackageBuilder().name(2, "fs_cv").version(2, version(31, 7, 0, 81)).build());
  EXPECT_EQ(package::pkg_check_compat(package_path, message), 0);
  EXPECT_EQ(sim.stdout_text(), "version = 31.7.0.81\nfdt is in the PTB block \n");
  EXPECT_STREQ(message, "unchanged");
}

TEST_F(CompatibilityFailures, PtbCannotBeRead) {
  // Marks each of the eight blocks listed as bad, so the search finds no copy of the table to
  // read.
  const std::vector<uint32_t> all_bad = {0, 1, 2, 3, 4, 5, 6, 7};
  testing_support::install_ptb(sim, testing_support::PtbBuilder().build(), testing_support::ptb_geometry(),
                               all_bad);
  sim.set_file(package_path, PackageBuilder().section(2, "x", version(31, 7, 0, 81)).build());
  errno = 0;
  EXPECT_EQ(package::pkg_check_compat(package_path, message), -4);
  EXPECT_STREQ(message, "flprog_get_part_table faild!\n\n");
  // The version is out before the PTB is read, and the line about the fdt is missing because that
  // read failed.
  EXPECT_EQ(sim.stdout_text(), "version = 31.7.0.81\n");
  EXPECT_EQ(sim.stderr_text(), "Can't find good block in PTB.\nflprog_get_part_table faild!\n\n: Success\n");
}

TEST_F(CompatibilityFailures, NoPtbDeviceEndsTheProcess) {
  sim.set_file(package_path, PackageBuilder().section(2, "x", version(31, 7, 0, 79)).build());
  // With no PTB installed the call does not return an error but ends the process with status 1.
  // The message buffer plays no part; the reason goes to stderr.
  EXPECT_PROCESS_EXIT((void)package::pkg_check_compat(package_path, message), 1);
  EXPECT_EQ(sim.stdout_text(), "version = 31.7.0.79\n");
  EXPECT_EQ(sim.stderr_text(), "open PTB: No such file or directory\n");
}

} // namespace
