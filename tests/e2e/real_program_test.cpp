// The real `update` program on this machine, which has no MTD devices: only
// what needs no flash (the usage text, refused options) and the version
// report's first line before the missing PTB device ends it.
#include <cstdio>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/process.h"
#include "tests/support/argv.h"
#include "tests/support/usage_text.h"

#ifndef UPDATE_BINARY
#error "UPDATE_BINARY names the update program under test"
#endif

namespace {

using testing_support::usage_text;

struct RealCase {
  const char *name;
  std::vector<std::string> args;
  std::string out;
  std::string err;
  int status;
  std::vector<std::string> environment = {}; // besides PATH
};

void PrintTo(const RealCase &c, std::ostream *os) { *os << c.name; }

const std::string unknow = "Error: Unknow option\n";

class RealProgramTest : public testing::TestWithParam<RealCase> {};

TEST_P(RealProgramTest, PrintsAndEndsAsDocumented) {
  // On a machine with a PTB device the program would read (and, were the
  // parser wrong, write) real flash.
  if (::access("/dev/mtd2", F_OK) == 0) {
    GTEST_SKIP() << "this machine has /dev/mtd2";
  }
  const RealCase &c = GetParam();
  std::vector<std::string> environment = {"PATH=/usr/bin:/bin"};
  environment.insert(environment.end(), c.environment.begin(), c.environment.end());
  const e2e::RunResult result = e2e::run_program({UPDATE_BINARY, "update", c.args, environment});
  EXPECT_EQ(result.out, c.out);
  EXPECT_EQ(result.err, c.err);
  EXPECT_EQ(result.status, c.status);
  EXPECT_FALSE(result.signaled);
}

INSTANTIATE_TEST_SUITE_P(
    Update, RealProgramTest,
    testing::Values(
        RealCase{"NoArguments", {}, "", "", 0}, RealCase{"Help", {"--help"}, usage_text, "", 0},
        RealCase{"HelpPrefix", {"--he"}, usage_text, "", 0},
        RealCase{"HelpTwice", {"--help", "--help"}, std::string(usage_text) + usage_text, "", 0},
        RealCase{"UnrecognisedOption",
                 {"--foo", "-C", "x"},
                 usage_text,
                 "update: unrecognized option '--foo'\n" + unknow,
                 255},
        RealCase{
            "UnrecognisedLetter", {"-x", "-v"}, usage_text, "update: invalid option -- 'x'\n" + unknow, 255},
        RealCase{"QuestionMark", {"-?", "-v"}, usage_text, unknow, 255},
        RealCase{"MissingArgument",
                 {"--help", "-D"},
                 std::string(usage_text) + usage_text,
                 "update: option requires an argument -- 'D'\n" + unknow,
                 255},
        RealCase{"MissingLongArgument",
                 {"--cmdline"},
                 usage_text,
                 "update: option '--cmdline' requires an argument\n" + unknow,
                 255},
        RealCase{"AmbiguousPrefix",
                 {"--eth0_m", "00:11:22:33:44:55", "-v"},
                 usage_text,
                 "update: option '--eth0_m' is ambiguous; possibilities: '--eth0_mac' '--eth0_mask'\n" +
                     unknow,
                 255},
        RealCase{"TwoPackagesForUpdate",
                 {"-u", "new.bin", "other.bin"},
                 usage_text,
                 "Error: more than one upgrade file given\n",
                 255},
        RealCase{"PackageNameTooLong",
                 {"-l", std::string(128, 'p')},
                 usage_text,
                 "Error: upgrade file name longer than 127 characters\n",
                 255},
        RealCase{"VersionWithoutPtbDevice",
                 {"-v"},
                 "Korvalune update version: 0.1.0.1\n",
                 "open PTB: No such file or directory\n",
                 1},
        // The tool reads no environment: getopt's POSIX mode would stop at
        // "x.bin" and leave -v unseen.
        RealCase{"PosixlyCorrectIsIgnored",
                 {"x.bin", "-v"},
                 "Korvalune update version: 0.1.0.1\n",
                 "open PTB: No such file or directory\n",
                 1,
                 {"POSIXLY_CORRECT=1"}},
        RealCase{"VersionPrefix",
                 {"--ver"},
                 "Korvalune update version: 0.1.0.1\n",
                 "open PTB: No such file or directory\n",
                 1},
        RealCase{"SetterWithoutPtbDevice",
                 {"-D", "5", "-C", "x"},
                 "",
                 "open PTB: No such file or directory\n",
                 1}),
    [](const testing::TestParamInfo<RealCase> &param) { return param.param.name; });

// Standard output and standard error into one pipe: the usage text of
// --help comes before the parser's diagnostic for the option after it.
TEST(RealProgramOrder, MergedOutputKeepsItsOrder) {
  e2e::RunSpec spec{UPDATE_BINARY, "update", {"--help", "--bogus"}, {"PATH=/usr/bin:/bin"}};
  spec.merged = true;
  const e2e::RunResult result = e2e::run_program(spec);
  EXPECT_EQ(result.out,
            std::string(usage_text) + "update: unrecognized option '--bogus'\n" + unknow + usage_text);
  EXPECT_EQ(result.status, 255);
  EXPECT_FALSE(result.signaled);
}

// Listing package paths that are not regular files on the real kernel: a
// FIFO no one writes is refused at once (never waited on), a socket fails
// to open, the other kinds keep their outcome.
TEST(RealProgramFiles, PackagesThatAreNotRegularFiles) {
  char dir_template[] = "/tmp/update-kinds-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string fifo = dir + "/fifo", socket_path = dir + "/socket";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  struct Case {
    std::string path, err;
  };
  for (const Case &c : {Case{fifo, "open output imager: No such device or address\n"},
                        Case{socket_path, "open output imager: No such device or address\n"},
                        Case{dir, "read output imager: Is a directory\n"},
                        Case{"/dev/null", "Bad size: \"/dev/null\" is no valid image\n"}}) {
    SCOPED_TRACE(c.path);
    const e2e::RunResult result =
        e2e::run_program({UPDATE_BINARY, "update", {"-l", c.path}, {"PATH=/usr/bin:/bin"}});
    EXPECT_EQ(result.out, "List upfw " + c.path + " infomation.\n");
    EXPECT_EQ(result.err, c.err + "List upfw " + c.path + " infomation failed!\n");
    EXPECT_EQ(result.status, 255);
    EXPECT_FALSE(result.signaled);
  }
  EXPECT_EQ(::close(listener), 0);
  EXPECT_EQ(::unlink(socket_path.c_str()), 0);
  EXPECT_EQ(::unlink(fifo.c_str()), 0);
  EXPECT_EQ(::rmdir(dir.c_str()), 0);
}

// Standard output is a pipe whose reader is gone before the program writes:
// SIGPIPE is ignored, the output that cannot be written is dropped, and the
// program ends as it would have.
TEST(RealProgramSignals, ClosedOutputEndsNothing) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  ASSERT_EQ(::close(ends[0]), 0);
  std::vector<std::string> words = e2e::emulator_prefix();
  words.insert(words.end(), {UPDATE_BINARY, "--help"});
  testing_support::Argv line(words);
  char path[] = "PATH=/usr/bin:/bin";
  char *environment[] = {path, nullptr};
  posix_spawn_file_actions_t actions;
  ASSERT_EQ(posix_spawn_file_actions_init(&actions), 0);
  ASSERT_EQ(posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO), 0);
  ASSERT_EQ(posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0), 0);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, line.argv()[0], &actions, nullptr, line.argv(), environment);
  (void)posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(::close(ends[1]), 0);
  ASSERT_EQ(spawned, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

} // namespace
