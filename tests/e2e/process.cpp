/*
 * Launches a child with a given argument list and environment, reads its two output streams
 * through pipes, and reduces its ending to one status number. run_program builds the command line,
 * with the emulator words in front when there are some, and spawns it. drain then reads until both
 * pipes reach end of file, and only after that is the child reaped. Failures to create a pipe,
 * poll or spawn are thrown as std::runtime_error.
 */
#include "tests/e2e/process.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

#ifndef UPDATE_TEST_EMULATOR
#define UPDATE_TEST_EMULATOR ""
#endif

namespace e2e {
namespace {

struct PipeFds {
  int read = -1;
  int write = -1;
};

PipeFds make_pipe() {
  int fds[2];
  // The copies that dup2 puts on 1 and 2 do not inherit close-on-exec, so the child keeps those
  // and loses the original pipe descriptors.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
  return {fds[0], fds[1]};
}

void close_fd(int &fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// The pointers refer into the given strings, which must outlive the result and stay unmodified;
// the closing null is the end marker that spawn expects.
std::vector<char *> c_strings(std::vector<std::string> &strings) {
  std::vector<char *> pointers;
  for (std::string &s : strings) {
    pointers.push_back(s.data());
  }
  pointers.push_back(nullptr);
  return pointers;
}

// Drains both outputs until the child closes them.
void drain(int out_fd, int err_fd, RunResult &result) {
  int fds_open[2] = {out_fd, err_fd};
  std::string *sinks[2] = {&result.out, &result.err};
  while (fds_open[0] >= 0 || fds_open[1] >= 0) {
    // poll skips negative descriptors, so a stream already closed and set to -1 drops out while
    // the other is still read.
    pollfd fds[2] = {{fds_open[0], POLLIN, 0}, {fds_open[1], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, not just POLLIN: a hang-up without data shows up as POLLHUP,
      // and the read returning 0 is what closes the stream.
      if (fds[i].revents == 0) {
        continue;
      }
      char buffer[65536];
      const ssize_t n = ::read(fds_open[i], buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close_fd(fds_open[i]);
      }
    }
  }
}

} // namespace

std::vector<std::string> emulator_prefix() {
  // The emulator and its own arguments, separated by '|'.
  std::vector<std::string> prefix;
  std::string list = UPDATE_TEST_EMULATOR;
  size_t start = 0;
  while (start <= list.size() && !list.empty()) {
    // With no further separator, find gives npos and min cuts it to the size, so the next start
    // passes the end and stops the loop. "a||b" has ends 1, 2 and 4 and yields "a" and "b"; the
    // empty piece is skipped.
    const size_t end = std::min(list.find('|', start), list.size());
    if (end > start) {
      prefix.push_back(list.substr(start, end - start));
    }
    start = end + 1;
  }
  return prefix;
}

RunResult run_program(const RunSpec &spec) {
  std::vector<std::string> argv = emulator_prefix();
  std::vector<std::string> environment = spec.environment;
  if (argv.empty()) {
    argv.push_back(spec.argv0);
  } else {
    argv.push_back(spec.program);
    environment.push_back("QEMU_ARGV0=" + spec.argv0); // qemu-user's name for the guest's argv[0]
  }
  argv.insert(argv.end(), spec.args.begin(), spec.args.end());
  // Without an emulator argv.front() is only the name shown to the program, so the file to execute
  // has to come from spec.program.
  const std::string path = emulator_prefix().empty() ? spec.program : argv.front();

  PipeFds out = make_pipe(), err = make_pipe();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write, 1);
  posix_spawn_file_actions_adddup2(&actions, spec.merged ? out.write : err.write, 2);

  std::vector<char *> c_argv = c_strings(argv);
  std::vector<char *> c_env = c_strings(environment);
  pid_t pid = -1;
  const int spawn_error = ::posix_spawnp(&pid, path.c_str(), &actions, nullptr, c_argv.data(), c_env.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write ends before draining, or the pipes would never reach end of
  // file. When merged, the err pipe then has no writer and ends at once.
  close_fd(out.write);
  close_fd(err.write);
  if (spawn_error != 0) {
    close_fd(out.read);
    close_fd(err.read);
    throw std::runtime_error("cannot start " + path + ": " + std::strerror(spawn_error));
  }

  RunResult result;
  // Draining comes before waitpid because a child blocked on a full pipe would never exit.
  drain(out.read, err.read, result);
  int wait_status = 0;
  while (::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(wait_status)) {
    result.signaled = true;
    // A child killed by SIGKILL, signal 9, gives 137.
    result.status = 128 + WTERMSIG(wait_status);
  } else {
    result.status = WEXITSTATUS(wait_status);
  }
  return result;
}

} // namespace e2e
