#include "platform/bad_blocks.h"

#include <cerrno>
#include <climits>
#include <string>

#include <gtest/gtest.h>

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
    errno = error_;
    return answer_;
  }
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
  platform::ScopedPlatform use_it(driver);
  EXPECT_EQ(platform::block_state(3, 0x1C0000), c.state);
  EXPECT_EQ(driver.asked, 0x1C0000);
  EXPECT_EQ(sim.stderr_text(), c.message);
  EXPECT_EQ(sim.stdout_text(), "");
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

} // namespace
