#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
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

const char *const names[17] = {"bst", "bld", "ptb", "atf", "pba", "ker1", "sec",  "ker2", "fs2",
                               "ai",  "dsp", "fs1", "cfg", "oem", "rsd",  "cfg2", "raw"};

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
    std::memset(table, 0xAB, sizeof table); // stale rows of an earlier user
    return flash::get_mtd_info(table);
  }

  common::MtdEntry table[17];
};

TEST_F(MtdLookupTest, EveryListedPartitionGetsItsDevice) {
  ASSERT_EQ(lookup(device_proc_mtd), 0);

  EXPECT_THAT(paths(table), ElementsAreArray({"/dev/mtd0", "/dev/mtd1", "/dev/mtd2", "/dev/mtd3", "/dev/mtd4",
                                              "/dev/mtd5", "/dev/mtd6", "/dev/mtd7", "/dev/mtd8", "/dev/mtd9",
                                              "/dev/mtd10", "/dev/mtd11", "/dev/mtd12", "/dev/mtd13",
                                              "/dev/mtd14", "/dev/mtd15", "/dev/mtd16"}));
  for (int i = 0; i < 17; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(name_of(table[i]), names[i]);
    expect_clean_row(table[i]);
  }
  EXPECT_EQ(sim.stdout_text(), "");
  EXPECT_EQ(sim.stderr_text(), "");
}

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

TEST_F(MtdLookupTest, UnlistedPartitionKeepsBarePrefixAndItsName) {
  ASSERT_EQ(lookup("dev:    size   erasesize  name\n"
                   "mtd0: 00100000 00020000 \"bst\"\n"
                   "mtd5: 00800000 00020000 \"ker1\"\n"),
            0);

  EXPECT_EQ(path_of(table[0]), "/dev/mtd0");
  EXPECT_EQ(path_of(table[5]), "/dev/mtd5");
  for (int i : {1, 2, 3, 4, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(path_of(table[i]), "/dev/");
    EXPECT_EQ(name_of(table[i]), names[i]);
    expect_clean_row(table[i]);
  }
  EXPECT_EQ(sim.stderr_text(), "");
}

TEST_F(MtdLookupTest, EmptyListLeavesEveryRowBareAndSucceeds) {
  ASSERT_EQ(lookup(""), 0);

  for (int i = 0; i < 17; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(path_of(table[i]), "/dev/");
    EXPECT_EQ(name_of(table[i]), names[i]);
    expect_clean_row(table[i]);
  }
}

TEST_F(MtdLookupTest, NameInsideLongerNameMatchesTheFirstLineListed) {
  ASSERT_EQ(lookup("dev:    size   erasesize  name\n"
                   "mtd15: 00100000 00020000 \"cfg2\"\n"
                   "mtd12: 00100000 00020000 \"cfg\"\n"),
            0);

  EXPECT_EQ(path_of(table[12]), "/dev/mtd15"); // cfg takes the device of cfg2
  EXPECT_EQ(path_of(table[15]), "/dev/mtd15");
}

TEST_F(MtdLookupTest, ForeignPartitionsAreIgnored) {
  ASSERT_EQ(lookup("dev:    size   erasesize  name\n"
                   "mtd0: 00100000 00020000 \"spare\"\n"
                   "mtd1: 00100000 00020000 \"bld\"\n"),
            0);

  EXPECT_EQ(path_of(table[1]), "/dev/mtd1");
  EXPECT_EQ(path_of(table[0]), "/dev/");
}

TEST_F(MtdLookupTest, DeviceNameOfTwentySixCharactersFillsThePath) {
  const std::string device(26, 'd'); // "/dev/" + 26 + NUL = 32 bytes
  ASSERT_EQ(lookup(device + ": 00100000 00020000 \"bst\"\n"), 0);

  EXPECT_EQ(path_of(table[0]), "/dev/" + device);
  EXPECT_EQ(table[0].path[31], '\0');
  EXPECT_EQ(sim.stderr_text(), "");
}

TEST_F(MtdLookupTest, DeviceNameLongerThanThePathIsNotFound) {
  const std::string device(27, 'd');
  ASSERT_EQ(lookup(device + ": 00100000 00020000 \"bst\"\n"
                            "mtd1: 00200000 00020000 \"bld\"\n"),
            0);

  EXPECT_EQ(path_of(table[0]), "/dev/");
  EXPECT_EQ(name_of(table[0]), "bst"); // the neighbouring field is intact
  expect_clean_row(table[0]);
  EXPECT_EQ(path_of(table[1]), "/dev/mtd1");
  EXPECT_EQ(sim.stderr_text(), "mtd device name of bst too long\n");
  EXPECT_EQ(sim.stdout_text(), "");
}

TEST_F(MtdLookupTest, LineLongerThanTheBufferIsExaminedInPieces) {
  // The name lies in the first 1023 bytes; the rest of the line comes as
  // further pieces, none of which names another partition.
  ASSERT_EQ(lookup("mtd0: 00100000 00020000 \"bst\"" + std::string(3000, ' ') +
                   "\n"
                   "mtd1: 00200000 00020000 \"bld\"\n"),
            0);

  EXPECT_EQ(path_of(table[0]), "/dev/mtd0");
  EXPECT_EQ(path_of(table[1]), "/dev/mtd1");
}

// The name lies in a later piece of a long line: the first 1023 bytes end
// in the x's, the second piece is ` "bst"\n`, with no colon and so no
// device name.
TEST_F(MtdLookupTest, NameInAPieceWithoutAColonIsNotFound) {
  ASSERT_EQ(lookup("mtd0: 00100000 00020000 \"" + std::string(1023 - 25, 'x') +
                   " \"bst\"\n"
                   "mtd1: 00200000 00020000 \"bld\"\n"),
            0);

  EXPECT_EQ(path_of(table[0]), "/dev/");
  EXPECT_EQ(name_of(table[0]), "bst");
  expect_clean_row(table[0]);
  EXPECT_EQ(path_of(table[1]), "/dev/mtd1");
  EXPECT_EQ(sim.stderr_text(), "mtd line of bst has no device name\n");
  EXPECT_EQ(sim.stdout_text(), "");
}

TEST_F(MtdLookupTest, EveryCallStartsFromAClearedTable) {
  ASSERT_EQ(lookup(device_proc_mtd), 0);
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
    if (++calls_ >= refuse_from_) {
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
  EXPECT_EQ(path_of(table[3]), ""); // only its name
  EXPECT_EQ(name_of(table[3]), "atf");
  expect_clean_row(table[3]);
  for (int i = 4; i < 17; ++i) {
    SCOPED_TRACE(names[i]);
    const auto *bytes = reinterpret_cast<const unsigned char *>(&table[i]);
    EXPECT_TRUE(std::all_of(bytes, bytes + sizeof table[i], [](unsigned char b) { return b == 0; }));
  }
}

} // namespace
