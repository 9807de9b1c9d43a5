/*
 * Checks how flash::get_mtd_info fills a 17-row table with a /dev path per partition, working from
 * a simulated /proc/mtd. The fixture installs the list text, fills the table with stale bytes and
 * calls the lookup; the list cases then compare paths, names, zero padding and both console
 * streams. Table rows, the names array and the expected commands share one fixed order, so a
 * change to one has to be made in the others. The remaining tests pin the shell commands, a second
 * call on a used table, and what is left when a pipeline cannot be opened.
 */
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/records.h"
#include "flash/flash.h"
#include "tests/support/forwarding_platform.h"
#include "tests/support/proc_mtd.h"
#include "tests/support/sim_fixture.h"

namespace {

using ::testing::ElementsAreArray;
using testing_support::device_proc_mtd;

// The position here is the row number in the table: names[12] is cfg and names[15] is cfg2. Tests
// use the same index for both, so the order matters as much as the spelling.
const char *const names[17] = {"bst", "bld", "ptb", "atf", "pba", "ker1", "sec",  "ker2", "fs2",
                               "ai",  "dsp", "fs1", "cfg", "oem", "rsd",  "cfg2", "raw"};

// strnlen keeps the read inside the 32-byte field. The table starts out as 0xAB, so a field left
// unterminated gives a 32-character string and a failed comparison, not a read beyond it.
std::string path_of(const common::MtdEntry &row) { return std::string(row.path, strnlen(row.path, 32)); }
std::string name_of(const common::MtdEntry &row) { return std::string(row.name, strnlen(row.name, 32)); }

std::vector<std::string> paths(const common::MtdEntry (&table)[17]) {
  std::vector<std::string> result;
  for (const common::MtdEntry &row : table) {
    result.push_back(path_of(row));
  }
  return result;
}

// Every byte of the row after the text of its path and name is zero.
void expect_clean_row(const common::MtdEntry &row) {
  // Starting at the end of the text covers the terminator as well: a path of 31 characters leaves
  // index 31 to check.
  for (size_t i = strnlen(row.path, 32); i < 32; ++i) {
    EXPECT_EQ(row.path[i], '\0') << "path byte " << i;
  }
  for (size_t i = strnlen(row.name, 32); i < 32; ++i) {
    EXPECT_EQ(row.name[i], '\0') << "name byte " << i;
  }
  EXPECT_EQ(row.size, 0u);
}

class MtdLookupTest : public testing_support::SimTest {
protected:
  int lookup(const std::string &proc_mtd) {
    sim.set_file("/proc/mtd", proc_mtd, 0444);
    // 0xAB is not a terminator and not zero, so a byte that get_mtd_info leaves unwritten shows up
    // in the path, name, padding or size checks.
    std::memset(table, 0xAB, sizeof table); // stale rows of an earlier user
    return flash::get_mtd_info(table);
  }

  common::MtdEntry table[17];
};

// One /proc/mtd text: the device each row gets (the rows not named keep the
// bare "/dev/" prefix), every row keeps its name with nothing behind the
// texts, and the exact standard error.
struct LookupCase {
  const char *name;
  std::string proc_mtd;
  std::vector<std::pair<int, std::string>> paths; // row, its path
  std::string err;
};
// GoogleTest finds this overload by argument-dependent lookup and uses it in failure messages;
// without it the struct would be printed as raw bytes.
void PrintTo(const LookupCase &c, std::ostream *os) { *os << c.name; }

class MtdLookupListTest : public MtdLookupTest, public ::testing::WithParamInterface<LookupCase> {};

TEST_P(MtdLookupListTest, GivesEachRowItsDevice) {
  const LookupCase &c = GetParam();
  ASSERT_EQ(lookup(c.proc_mtd), 0);

  std::vector<std::string> expected(17, "/dev/");
  for (const auto &[row, path] : c.paths) {
    expected[static_cast<size_t>(row)] = path;
  }
  EXPECT_THAT(paths(table), ElementsAreArray(expected));
  for (int i = 0; i < 17; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(name_of(table[i]), names[i]);
    expect_clean_row(table[i]);
  }
  EXPECT_EQ(sim.stdout_text(), "");
  EXPECT_EQ(sim.stderr_text(), c.err);
}

const std::string header = "dev:    size   erasesize  name\n";
const std::string device26(26, 'd'); // "/dev/" + 26 + NUL = 32 bytes

// The length cases sit on both sides of the 32-byte path: 5 + 26 characters and the terminator
// just fit, while 27 need 33 bytes, so the row stays bare with a message and the lookup still goes
// on to bld and returns 0. In the last case the text up to and including the opening quote is 25
// characters, so 1023 - 25 = 998 x's complete the first piece and push "bst" into the second.
INSTANTIATE_TEST_SUITE_P(
    Lists, MtdLookupListTest,
    ::testing::Values(
        LookupCase{"EveryListedPartitionGetsItsDevice",
                   device_proc_mtd,
                   {{0, "/dev/mtd0"},
                    {1, "/dev/mtd1"},
                    {2, "/dev/mtd2"},
                    {3, "/dev/mtd3"},
                    {4, "/dev/mtd4"},
                    {5, "/dev/mtd5"},
                    {6, "/dev/mtd6"},
                    {7, "/dev/mtd7"},
                    {8, "/dev/mtd8"},
                    {9, "/dev/mtd9"},
                    {10, "/dev/mtd10"},
                    {11, "/dev/mtd11"},
                    {12, "/dev/mtd12"},
                    {13, "/dev/mtd13"},
                    {14, "/dev/mtd14"},
                    {15, "/dev/mtd15"},
                    {16, "/dev/mtd16"}},
                   ""},
        LookupCase{"UnlistedPartitionKeepsBarePrefixAndItsName",
                   header + "mtd0: 00100000 00020000 \"bst\"\nmtd5: 00800000 00020000 \"ker1\"\n",
                   {{0, "/dev/mtd0"}, {5, "/dev/mtd5"}},
                   ""},
        LookupCase{"EmptyListLeavesEveryRowBareAndSucceeds", "", {}, ""},
        // cfg takes the device of cfg2, the first line it is found in.
        LookupCase{"NameInsideLongerNameMatchesTheFirstLineListed",
                   header + "mtd15: 00100000 00020000 \"cfg2\"\nmtd12: 00100000 00020000 \"cfg\"\n",
                   {{12, "/dev/mtd15"}, {15, "/dev/mtd15"}},
                   ""},
        LookupCase{"ForeignPartitionsAreIgnored",
                   header + "mtd0: 00100000 00020000 \"spare\"\nmtd1: 00100000 00020000 \"bld\"\n",
                   {{1, "/dev/mtd1"}},
                   ""},
        LookupCase{"DeviceNameOfTwentySixCharactersFillsThePath",
                   device26 + ": 00100000 00020000 \"bst\"\n",
                   {{0, "/dev/" + device26}},
                   ""},
        LookupCase{"DeviceNameLongerThanThePathIsNotFound",
                   std::string(27, 'd') + ": 00100000 00020000 \"bst\"\nmtd1: 00200000 00020000 \"bld\"\n",
                   {{1, "/dev/mtd1"}},
                   "mtd device name of bst too long\n"},
        // The name lies in the first 1023 bytes; the rest of the line comes
        // as further pieces, none of which names another partition.
        LookupCase{"LineLongerThanTheBufferIsExaminedInPieces",
                   "mtd0: 00100000 00020000 \"bst\"" + std::string(3000, ' ') +
                       "\nmtd1: 00200000 00020000 \"bld\"\n",
                   {{0, "/dev/mtd0"}, {1, "/dev/mtd1"}},
                   ""},
        // The name lies in a later piece of a long line: the first 1023
        // bytes end in the x's, the second piece is ` "bst"\n`, with no
        // colon and so no device name.
        LookupCase{"NameInAPieceWithoutAColonIsNotFound",
                   "mtd0: 00100000 00020000 \"" + std::string(1023 - 25, 'x') +
                       " \"bst\"\nmtd1: 00200000 00020000 \"bld\"\n",
                   {{1, "/dev/mtd1"}},
                   "mtd line of bst has no device name\n"}),
    [](const ::testing::TestParamInfo<LookupCase> &param) { return std::string(param.param.name); });

// The commands are compared whole, with the blank and newline behind the name, and in row order.
// Plain grep is the reason for the substring matches in the list cases: grep cfg also selects a
// cfg2 line.
TEST_F(MtdLookupTest, RunsOnePipelinePerNameWithTheDocumentedText) {
  ASSERT_EQ(lookup(device_proc_mtd), 0);

  EXPECT_THAT(sim.commands(), ElementsAreArray({
                                  "cat /proc/mtd | grep bst \n",
                                  "cat /proc/mtd | grep bld \n",
                                  "cat /proc/mtd | grep ptb \n",
                                  "cat /proc/mtd | grep atf \n",
                                  "cat /proc/mtd | grep pba \n",
                                  "cat /proc/mtd | grep ker1 \n",
                                  "cat /proc/mtd | grep sec \n",
                                  "cat /proc/mtd | grep ker2 \n",
                                  "cat /proc/mtd | grep fs2 \n",
                                  "cat /proc/mtd | grep ai \n",
                                  "cat /proc/mtd | grep dsp \n",
                                  "cat /proc/mtd | grep fs1 \n",
                                  "cat /proc/mtd | grep cfg \n",
                                  "cat /proc/mtd | grep oem \n",
                                  "cat /proc/mtd | grep rsd \n",
                                  "cat /proc/mtd | grep cfg2 \n",
                                  "cat /proc/mtd | grep raw \n",
                              }));
}

TEST_F(MtdLookupTest, EveryCallStartsFromAClearedTable) {
  ASSERT_EQ(lookup(device_proc_mtd), 0);
  // Only the list changes; the table still holds the paths of the first call, which a lookup
  // without clearing would hand back. The second call does not go through lookup(), because that
  // would overwrite those rows with 0xAB.
  sim.set_file("/proc/mtd", "", 0444);

  ASSERT_EQ(flash::get_mtd_info(table), 0);

  for (int i = 0; i < 17; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(path_of(table[i]), "/dev/");
    expect_clean_row(table[i]);
  }
}

// Refuses to start the pipeline from the given call on (1-based).
class PipeRefusingPlatform : public testing_support::ForwardingPlatform {
public:
  PipeRefusingPlatform(platform::Platform &inner, int refuse_from)
      : ForwardingPlatform(inner), refuse_from_(refuse_from) {}

  std::unique_ptr<platform::Pipe> open_pipe(const char *command) override {
    // Counts before comparing, so the first call is number 1. With refuse_from 4, calls 1 to 3
    // reach the inner platform and the fourth gets a null pipe.
    if (++calls_ >= refuse_from_) {
      // The expected message ends in the text for this errno, "Too many open files".
      errno = EMFILE;
      return nullptr;
    }
    return inner_.open_pipe(command);
  }

private:
  int refuse_from_;
  int calls_ = 0;
};

TEST_F(MtdLookupTest, PipelineThatCannotStartStopsAtItsRow) {
  sim.set_file("/proc/mtd", device_proc_mtd, 0444);
  std::memset(table, 0xAB, sizeof table);
  PipeRefusingPlatform refusing(sim, 4); // the pipeline of atf, row 3
  platform::ScopedPlatform use_refusing(refusing);

  EXPECT_EQ(flash::get_mtd_info(table), -1);

  EXPECT_EQ(sim.stderr_text(), "popen /proc/mtd: Too many open files\n");
  EXPECT_EQ(path_of(table[0]), "/dev/mtd0");
  EXPECT_EQ(path_of(table[2]), "/dev/mtd2");
  // An empty path next to a filled name shows the order within a row: the name goes in before the
  // pipeline is opened, the "/dev/" prefix after it.
  EXPECT_EQ(path_of(table[3]), ""); // only its name
  EXPECT_EQ(name_of(table[3]), "atf");
  expect_clean_row(table[3]);
  // Rows behind the failure must be zero throughout, name included, although they started as 0xAB.
  // The table is thus cleared as a whole before rows are filled, not row by row.
  for (int i = 4; i < 17; ++i) {
    SCOPED_TRACE(names[i]);
    const auto *bytes = reinterpret_cast<const unsigned char *>(&table[i]);
    EXPECT_TRUE(std::all_of(bytes, bytes + sizeof table[i], [](unsigned char b) { return b == 0; }));
  }
}

} // namespace
