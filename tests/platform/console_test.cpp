/*
 * Checks how report_transfer turns the result of a read or write into one line on standard error
 * and an errno for the caller.
 */
#include "platform/console.h"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/sim_fixture.h"

namespace {

struct TransferCase {
  const char *name;
  ssize_t got;
  int error_before;
  const char *message;
  int error_after;
};

class ReportTransfer : public testing_support::SimTest, public ::testing::WithParamInterface<TransferCase> {};

// A short count is an I/O error; a failed call keeps its own error number.
TEST_P(ReportTransfer, NamesTheError) {
  const TransferCase &c = GetParam();
  // Plays the errno found when the transfer returned. After a short count it means nothing: with
  // 4096 bytes moved, the ENOENT here must give way to EIO, while the ENOSPC of the failed call
  // must stay.
  errno = c.error_before;
  platform::report_transfer("pread PTB", c.got);
  EXPECT_EQ(sim.stderr_text(), c.message);
  EXPECT_EQ(sim.stdout_text(), "");
  EXPECT_EQ(errno, c.error_after);
}

INSTANTIATE_TEST_SUITE_P(
    Counts, ReportTransfer,
    ::testing::Values(TransferCase{"NothingMoved", 0, 0, "pread PTB: Input/output error\n", EIO},
                      TransferCase{"ShortCountWithAStaleError", 4096, ENOENT,
                                   "pread PTB: Input/output error\n", EIO},
                      TransferCase{"FailedCall", -1, ENOSPC, "pread PTB: No space left on device\n", ENOSPC}),
    [](const auto &p) { return std::string(p.param.name); });

} // namespace
