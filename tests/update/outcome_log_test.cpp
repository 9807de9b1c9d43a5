/*
 * Checks the update log writer against a simulated device: what lands in the log file, what is
 * echoed to standard error, and what is returned. A successful call leaves two 256-byte records,
 * the code as decimal text and then the message, and returns 256, not the 512 bytes of the whole
 * file. The parameterized suites run one body over a table of cases, while the single tests cover
 * truncation, replacement, file mode and a failed open. Write errors come from a wrapper placed
 * between the writer and the simulator.
 */
#include <cerrno>
#include <string>

#include "tests/support/forwarding_platform.h"
#include "tests/support/outcome_log.h"
#include "tests/support/sim_fixture.h"
#include "update/outcome_log.h"

namespace {

using std::string_literals::operator""s;
using testing_support::log_record;

class OutcomeLogTest : public testing_support::SimTest {
protected:
  void SetUp() override { sim.add_dir("/mnt/nand"); }
  std::string log() const { return sim.file("/mnt/nand/upfw.log").content; }
};

// The two record fields differ from the inputs because only the log is cut: a 300-character
// message is logged as 255 characters but echoed in full.
struct LogCase {
  const char *name;
  int code;
  std::string message;
  std::string code_record;
  std::string message_record;
};

class OutcomeLogRecords : public OutcomeLogTest, public ::testing::WithParamInterface<LogCase> {};

TEST_P(OutcomeLogRecords, WritesTwoRecordsAndEchoesTheMessage) {
  const LogCase &c = GetParam();
  EXPECT_EQ(update::write_upfw_log(c.code, c.message.c_str()), 256);
  EXPECT_EQ(log(), log_record(c.code_record) + log_record(c.message_record));
  EXPECT_EQ(sim.stderr_text(), c.message);
  EXPECT_EQ(sim.stdout_text(), "");
}

// The lowest int is written as -2147483647 - 1 because 2147483648 does not fit an int, so negating
// that literal would not give an int expression.
INSTANTIATE_TEST_SUITE_P(
    Cases, OutcomeLogRecords,
    ::testing::Values(LogCase{"Success", 0, "update success!\n", "0\n", "update success!\n"},
                      LogCase{"GiveUpWithoutNewline", 255, "Umount ai part more than 30.", "255\n",
                              "Umount ai part more than 30."},
                      LogCase{"Negative", -9, "update filesys partition faild!\n", "-9\n",
                              "update filesys partition faild!\n"},
                      LogCase{"MostNegative", -2147483647 - 1, "x", "-2147483648\n", "x"},
                      LogCase{"LongMessageCutAt255", -1, std::string(300, 'm'), "-1\n",
                              std::string(255, 'm')},
                      LogCase{"EmptyMessage", 0, "", "0\n", ""}),
    [](const auto &p) { return std::string(p.param.name); });

// The second record spans bytes 256 to 511, so 255 characters end at byte 510 and leave byte 511
// for the terminator.
TEST_F(OutcomeLogTest, LongMessageKeepsOneZeroByteAtTheEnd) {
  ASSERT_EQ(update::write_upfw_log(-1, std::string(300, 'm').c_str()), 256);
  const std::string bytes = log();
  ASSERT_EQ(bytes.size(), 512u);
  EXPECT_EQ(bytes.substr(256, 255), std::string(255, 'm'));
  EXPECT_EQ(bytes[511], '\0');
}

// The old content is longer than the 512 new bytes; without truncation, bytes 512 to 4999 would
// survive.
TEST_F(OutcomeLogTest, ReplacesAnExistingLogOfAnyLength) {
  sim.set_file("/mnt/nand/upfw.log", std::string(5000, 'o'));
  ASSERT_EQ(update::write_upfw_log(0, "update success!\n"), 256);
  EXPECT_EQ(log(), log_record("0\n") + log_record("update success!\n"));
}

TEST_F(OutcomeLogTest, CreatesTheLogWithMode0666LessTheMask) {
  ASSERT_EQ(update::write_upfw_log(0, "update success!\n"), 256);
  EXPECT_EQ(sim.file("/mnt/nand/upfw.log").mode, 0666u & ~sim.umask());
}

TEST_F(OutcomeLogTest, OpenFailureReportsAndDoesNotEcho) {
  sim.fail_dir_writes("/mnt/nand", EACCES);
  EXPECT_EQ(update::write_upfw_log(0, "update success!\n"), -1);
  EXPECT_EQ(sim.stderr_text(), "open /mnt/nand/upfw.log: Permission denied\n");
  EXPECT_FALSE(sim.file_exists("/mnt/nand/upfw.log"));
}

// Fails the Nth plain-file write with an error (or a count of 0).
class FailingWrite : public testing_support::ForwardingPlatform {
public:
  FailingWrite(platform::Platform &inner, int n, ssize_t result)
      : ForwardingPlatform(inner), n_(n), result_(result) {}
  ssize_t write(int fd, const void *buffer, size_t count) override {
    // Calls count from 1, so 1 hits the code record and 2 the message record. Setting errno even
    // for a result of 0 gives the reported error a known text.
    if (++calls_ == n_) {
      errno = ENOSPC;
      return result_;
    }
    return inner_.write(fd, buffer, count);
  }

private:
  int n_;
  ssize_t result_;
  int calls_ = 0;
};

struct WriteFailureCase {
  const char *name;
  int failing_write;
  ssize_t result;
  std::string stderr_text;
};

class OutcomeLogWriteFailure : public OutcomeLogTest,
                               public ::testing::WithParamInterface<WriteFailureCase> {};

TEST_P(OutcomeLogWriteFailure, ReportsAndFails) {
  const WriteFailureCase &c = GetParam();
  FailingWrite failing(sim, c.failing_write, c.result);
  // Declared after the wrapper, so it is destroyed first and never outlives the platform it refers
  // to.
  platform::ScopedPlatform scoped(failing);
  EXPECT_EQ(update::write_upfw_log(-8, "update kernel partition faild!\n"), -1);
  EXPECT_EQ(sim.stderr_text(), c.stderr_text);
}

// The echo comes between the two writes: a failure on the first leaves only the error text, one on
// the second follows the echoed message.
INSTANTIATE_TEST_SUITE_P(
    Cases, OutcomeLogWriteFailure,
    ::testing::Values(
        WriteFailureCase{"FirstRecordError", 1, -1, "write /mnt/nand/upfw.log: No space left on device\n"},
        WriteFailureCase{"FirstRecordNothingWritten", 1, 0,
                         "write /mnt/nand/upfw.log: No space left on device\n"},
        WriteFailureCase{"SecondRecordError", 2, -1,
                         "update kernel partition faild!\nwrite upfw.log: No space left on device\n"}),
    [](const auto &p) { return std::string(p.param.name); });

} // namespace
