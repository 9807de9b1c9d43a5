/*
 * Checks the bad-block helpers of the platform layer with two tables of cases. The first puts a
 * driver with one fixed answer in front of the simulator and checks which BlockState, errno and
 * line on standard error come out. The second searches a simulated chip and compares the block
 * found, the blocks reported as skipped and the number of queries in the chip's log. The search
 * reports skipped blocks through a plain function, so they are collected in a vector shared by the
 * cases.
 */
#include "platform/bad_blocks.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sim/nand_sim.h"
#include "tests/support/forwarding_platform.h"
#include "tests/support/sim_fixture.h"

namespace {

using platform::BlockState;

// A driver that gives one fixed answer to every bad-block query.
class FixedAnswer : public testing_support::ForwardingPlatform {
public:
  FixedAnswer(platform::Platform &inner, int answer, int error)
      : ForwardingPlatform(inner), answer_(answer), error_(error) {}
  int mtd_get_bad_block(int, int64_t offset) override {
    asked = offset;
    // Set on successful answers too, so the test knows what errno must be afterwards in every
    // case, not only after a failure.
    errno = error_;
    return answer_;
  }
  // Stays -1 until a query arrives, which no case asks for, so a query that was never made cannot
  // pass for one.
  int64_t asked = -1;

private:
  int answer_;
  int error_;
};

struct AnswerCase {
  const char *name;
  int answer;
  int error;
  BlockState state;
  const char *message;
};

class BlockStateTest : public testing_support::SimTest, public ::testing::WithParamInterface<AnswerCase> {};

// 0 good, any positive answer bad, a negative one an error with its errno.
TEST_P(BlockStateTest, ReadsTheAnswerAsTheKernelDefinesIt) {
  const AnswerCase &c = GetParam();
  FixedAnswer driver(sim, c.answer, c.error);
  // Declared after the driver, so it is destroyed first, while the driver still exists.
  platform::ScopedPlatform use_it(driver);
  EXPECT_EQ(platform::block_state(3, 0x1C0000), c.state);
  EXPECT_EQ(driver.asked, 0x1C0000);
  EXPECT_EQ(sim.stderr_text(), c.message);
  EXPECT_EQ(sim.stdout_text(), "");
  // The error number has to survive the printing of the message, so that a caller can still read
  // it.
  EXPECT_EQ(errno, c.error);
}

INSTANTIATE_TEST_SUITE_P(Answers, BlockStateTest,
                         ::testing::Values(AnswerCase{"Zero", 0, 0, BlockState::good, ""},
                                           AnswerCase{"One", 1, 0, BlockState::bad, ""},
                                           AnswerCase{"Two", 2, 0, BlockState::bad, ""},
                                           AnswerCase{"Largest", INT_MAX, 0, BlockState::bad, ""},
                                           AnswerCase{"Failed", -1, EIO, BlockState::error,
                                                      "ioctl(MEMGETBADBLOCK): Input/output error\n"},
                                           AnswerCase{"OutsideTheDevice", -1, EINVAL, BlockState::error,
                                                      "ioctl(MEMGETBADBLOCK): Invalid argument\n"}),
                         [](const auto &p) { return std::string(p.param.name); });

std::vector<uint64_t> skipped_blocks;
void note_skipped(uint64_t offset) { skipped_blocks.push_back(offset); }

struct SearchCase {
  const char *name;
  std::vector<uint32_t> bad;
  uint64_t from;
  uint32_t erasesize; // as the caller takes it from MEMGETINFO
  uint64_t end;
  BlockState state;
  // Not compared when the state is error; PastTheDevice holds a 0 here only to fill the field.
  uint64_t offset;
  std::vector<uint64_t> skipped;
  int queries;
  const char *message;
};

class GoodBlockSearch : public testing_support::SimTest, public ::testing::WithParamInterface<SearchCase> {};

// A chip of 8 blocks of 2048 bytes.
TEST_P(GoodBlockSearch, AsksEachBlockOnceUpToItsEnd) {
  const SearchCase &c = GetParam();
  sim::NandSim &chip = sim.add_mtd("/dev/mtd5", {8 * 2048, 2048, 512, 16, 0});
  for (const uint32_t block : c.bad) {
    chip.set_bad(block);
  }
  const int fd = sim.open("/dev/mtd5", platform::open_read);
  // The vector outlives a single case, so offsets left by the case before would otherwise be
  // compared as well.
  skipped_blocks.clear();
  const platform::GoodBlock found = platform::find_good_block(fd, c.from, c.erasesize, c.end, note_skipped);
  EXPECT_EQ(found.state, c.state);
  if (c.state != BlockState::error) {
    EXPECT_EQ(found.offset, c.offset);
  }
  EXPECT_EQ(skipped_blocks, c.skipped);
  EXPECT_EQ(std::count_if(chip.log().begin(), chip.log().end(),
                          [](const sim::Op &op) { return op.kind == sim::OpKind::bad_block_query; }),
            c.queries);
  EXPECT_EQ(sim.stderr_text(), c.message);
  EXPECT_EQ(sim.close(fd), 0);
}

// RunOfBadBlocks asks at 2048, 4096, 6144 and 8192: three bad, then a good one, 4 queries.
// AllBadUpToTheEnd stops at 7 * 2048 = 14336 without asking about block 7, since the end is
// exclusive. An erase size of 0 gives no step to the next block, so the search ends after one
// query with the end as its offset. In PastTheDevice the second query is at 16384, the size of the
// chip; it fails but still counts.
INSTANTIATE_TEST_SUITE_P(
    Searches, GoodBlockSearch,
    ::testing::Values(
        SearchCase{"GoodAtTheStart", {}, 0, 2048, 16384, BlockState::good, 0, {}, 1, ""},
        SearchCase{"RunOfBadBlocks",
                   {1, 2, 3},
                   2048,
                   2048,
                   16384,
                   BlockState::good,
                   8192,
                   {2048, 4096, 6144},
                   4,
                   ""},
        SearchCase{"AllBadUpToTheEnd",
                   {5, 6},
                   5 * 2048,
                   2048,
                   7 * 2048,
                   BlockState::bad,
                   7 * 2048,
                   {10240, 12288},
                   2,
                   ""},
        SearchCase{"NothingBelowTheEnd", {}, 16384, 2048, 16384, BlockState::bad, 16384, {}, 0, ""},
        SearchCase{"NoEraseSizeProbesOneBlock", {0}, 0, 0, 16384, BlockState::bad, 16384, {0}, 1, ""},
        // Unbounded: the query past the chip's last block is refused.
        SearchCase{"PastTheDevice",
                   {7},
                   7 * 2048,
                   2048,
                   UINT64_MAX,
                   BlockState::error,
                   0,
                   {14336},
                   2,
                   "ioctl(MEMGETBADBLOCK): Invalid argument\n"}),
    [](const auto &p) { return std::string(p.param.name); });

} // namespace
