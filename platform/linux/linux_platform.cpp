// The real platform: Linux system calls, the kernel's MTD character device
// requests, the shell, the mount-table reader, signals and stdio. Linked only
// into the device program.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <mntent.h>
#include <mtd/mtd-user.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "platform/held_output.h"
#include "platform/platform.h"

namespace platform {
namespace {

int to_open_flags(unsigned flags) {
  int result = O_RDONLY;
  if ((flags & open_read_write) != 0) {
    result = O_RDWR;
  } else if ((flags & open_write) != 0) {
    result = O_WRONLY;
  }
  if ((flags & open_create) != 0) {
    result |= O_CREAT;
  }
  if ((flags & open_truncate) != 0) {
    result |= O_TRUNC;
  }
  if ((flags & open_exclusive) != 0) {
    result |= O_EXCL;
  }
  if ((flags & open_no_follow) != 0) {
    result |= O_NOFOLLOW;
  }
  if ((flags & open_non_block) != 0) {
    result |= O_NONBLOCK;
  }
  if ((flags & open_close_on_exec) != 0) {
    result |= O_CLOEXEC;
  }
  return result;
}

int to_lock_operation(unsigned operation) {
  int result = 0;
  if ((operation & lock_shared) != 0) {
    result = LOCK_SH;
  } else if ((operation & lock_exclusive) != 0) {
    result = LOCK_EX;
  } else if ((operation & lock_unlock) != 0) {
    result = LOCK_UN;
  }
  if ((operation & lock_no_wait) != 0) {
    result |= LOCK_NB;
  }
  return result;
}

int to_whence(Whence whence) {
  switch (whence) {
  case Whence::current:
    return SEEK_CUR;
  case Whence::end:
    return SEEK_END;
  case Whence::set:
    break;
  }
  return SEEK_SET;
}

// The signals the tool holds.
sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : {SIGINT, SIGTERM, SIGQUIT}) {
    sigaddset(&set, signal);
  }
  return set;
}

void set_action(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  (void)sigaction(signal, &action, nullptr); // fails only for an invalid signal
}

// Starts "/bin/sh -c command" with the tool's signal mask, which posix_spawn
// keeps (held signals stay held in the command, so that a Ctrl-C never cuts
// an erase short), and its ignored SIGPIPE, which exec keeps (a reader that
// goes away makes the command's writes fail instead of ending it). A
// descriptor of 0 or more becomes the command's standard output or standard
// error. The process id, or -1 and errno. (glibc's system() ignores SIGINT
// and SIGQUIT while it waits, which would discard a held one.)
pid_t spawn_shell(const char *command, int output, int error_output) {
  posix_spawn_file_actions_t actions;
  (void)posix_spawn_file_actions_init(&actions);
  if (output >= 0) {
    (void)posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
  }
  if (error_output >= 0) {
    (void)posix_spawn_file_actions_adddup2(&actions, error_output, STDERR_FILENO);
  }
  char shell[] = "sh";
  char option[] = "-c";
  char *const argv[] = {shell, option, const_cast<char *>(command), nullptr};
  pid_t pid = -1;
  const int error = posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, environ);
  (void)posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    errno = error;
    return -1;
  }
  return pid;
}

// The wait status of the command, or -1 and errno.
int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return -1;
    }
  }
  return status;
}

// The output of a command started for reading (popen "r"); dropping it
// closes the output and waits for the command (pclose).
class LinuxPipe : public Pipe {
public:
  LinuxPipe(FILE *stream, pid_t pid) : stream_(stream), pid_(pid) {}
  ~LinuxPipe() override {
    const int saved = errno;
    (void)std::fclose(stream_);
    (void)wait_for(pid_); // the command's status is not looked at
    errno = saved;
  }
  LinuxPipe(const LinuxPipe &) = delete;
  LinuxPipe &operator=(const LinuxPipe &) = delete;

  char *read_line(char *buffer, int size) override { return std::fgets(buffer, size, stream_); }

private:
  FILE *stream_;
  pid_t pid_;
};

// setmntent; endmntent when dropped.
class LinuxMountTable : public MountTable {
public:
  explicit LinuxMountTable(FILE *stream) : stream_(stream) {}
  ~LinuxMountTable() override {
    const int saved = errno;
    (void)endmntent(stream_); // always returns 1
    errno = saved;
  }
  LinuxMountTable(const LinuxMountTable &) = delete;
  LinuxMountTable &operator=(const LinuxMountTable &) = delete;

  const MountEntry *next() override {
    const struct mntent *entry = getmntent(stream_);
    if (entry == nullptr) {
      return nullptr;
    }
    entry_ = {entry->mnt_fsname, entry->mnt_dir, entry->mnt_type};
    return &entry_;
  }

private:
  FILE *stream_;
  MountEntry entry_{};
};

// A blocking write is bounded by a timer: a terminal can say it takes bytes
// and still block a write of a whole pipe buffer (a held serial line).
constexpr long write_bound_us = 100'000;
// Never more per write than a pipe buffer, which POLLOUT promises.
constexpr size_t pipe_buffer = 4096;

void timer_ends_write(int) {} // its only work: the write returns EINTR or short

void arm_write_timer(long us) {
  itimerval timer{};
  timer.it_value.tv_usec = us;
  (void)setitimer(ITIMER_REAL, &timer, nullptr); // fails only for invalid values
}

// Standard output and standard error written as the held console needs it,
// on the descriptors as inherited: never switched to O_NONBLOCK, which the
// caller's shell shares.
class LinuxOutput : public OutputPort {
public:
  LinuxOutput() { set_action(SIGALRM, timer_ends_write); }

  ssize_t write_now(Stream stream, const char *data, size_t size) override {
    pollfd ready{fd(stream), POLLOUT, 0};
    if (::poll(&ready, 1, 0) <= 0) {
      return 0; // nothing taken now (or interrupted: the next attempt tells)
    }
    arm_write_timer(write_bound_us);
    const ssize_t n = ::write(fd(stream), data, std::min(size, pipe_buffer));
    const int error = errno;
    arm_write_timer(0);
    if (n >= 0) {
      return n;
    }
    return error == EINTR || error == EAGAIN ? 0 : -1;
  }

  bool wait_writable(Stream stream, int64_t ms) override {
    pollfd ready{fd(stream), POLLOUT, 0};
    return ::poll(&ready, 1, static_cast<int>(std::min<int64_t>(ms, INT32_MAX))) != 0;
  }

  int64_t now_ms() override {
    timespec now{};
    (void)clock_gettime(CLOCK_MONOTONIC, &now); // cannot fail for this clock
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
  }

  static int fd(Stream stream) { return stream == Stream::out ? STDOUT_FILENO : STDERR_FILENO; }
};

// Standard output and standard error are one file (2>&1, one terminal): the
// command then gets one pipe for both, so that their order stays its own.
bool outputs_are_one() {
  struct stat out {};
  struct stat err {};
  return ::fstat(STDOUT_FILENO, &out) == 0 && ::fstat(STDERR_FILENO, &err) == 0 && out.st_dev == err.st_dev &&
         out.st_ino == err.st_ino;
}

// One read end of a command's output pipes.
struct CommandOutput {
  int fd;
  Stream stream;
};

// Reads what is there on a command's pipe into the held console; false when
// the pipe is at its end (or failed) and is closed.
bool take_output(HeldOutput &held, OutputPort &port, CommandOutput &pipe) {
  char buffer[pipe_buffer];
  const ssize_t n = ::read(pipe.fd, buffer, sizeof buffer);
  if (n > 0) {
    held.put(port, pipe.stream, buffer, static_cast<size_t>(n), true);
    return true;
  }
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
    return true;
  }
  (void)::close(pipe.fd);
  pipe.fd = -1;
  return false;
}

// Reads the command's pipes until both are at their end, passing what comes
// to the held console and writing what the outputs take as they take it.
void drain_command(HeldOutput &held, OutputPort &port, CommandOutput *pipes, int count) {
  for (;;) {
    pollfd fds[3];
    int n = 0;
    const bool take = held.take_command_output(port);
    for (int i = 0; i < count; ++i) {
      if (pipes[i].fd >= 0 && take) {
        fds[n++] = {pipes[i].fd, POLLIN, 0};
      }
    }
    const int readers = n;
    if (readers == 0 && take) {
      return;
    }
    if (!held.empty()) {
      fds[n++] = {LinuxOutput::fd(held.first_stream()), POLLOUT, 0};
    }
    if (::poll(fds, static_cast<nfds_t>(n), take ? -1 : 0) <= 0) {
      continue;
    }
    for (int i = 0, f = 0; i < count; ++i) {
      if (pipes[i].fd >= 0 && take && (fds[f++].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        (void)take_output(held, port, pipes[i]);
      }
    }
    if (n > readers && fds[readers].revents != 0) {
      held.pump(port);
    }
  }
}

class LinuxPlatform : public Platform {
public:
  int open(const char *path, unsigned flags, unsigned mode) override {
    return ::open(path, to_open_flags(flags), static_cast<mode_t>(mode));
  }
  int close(int fd) override { return ::close(fd); }
  ssize_t read(int fd, void *buffer, size_t count) override { return ::read(fd, buffer, count); }
  ssize_t write(int fd, const void *buffer, size_t count) override { return ::write(fd, buffer, count); }
  ssize_t pread(int fd, void *buffer, size_t count, int64_t offset) override {
    return ::pread(fd, buffer, count, static_cast<off_t>(offset));
  }
  ssize_t pwrite(int fd, const void *buffer, size_t count, int64_t offset) override {
    return ::pwrite(fd, buffer, count, static_cast<off_t>(offset));
  }
  int64_t lseek(int fd, int64_t offset, Whence whence) override {
    return ::lseek(fd, static_cast<off_t>(offset), to_whence(whence));
  }

  int fstat(int fd, FileStat *result) override {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      return -1;
    }
    result->size = static_cast<uint64_t>(st.st_size);
    result->device = st.st_dev;
    result->inode = st.st_ino;
    result->mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    result->mode = st.st_mode;
    return 0;
  }

  int fchmod(int fd, unsigned mode) override { return ::fchmod(fd, static_cast<mode_t>(mode)); }
  int rename(const char *from, const char *to) override { return std::rename(from, to); }
  int unlink(const char *path) override { return ::unlink(path); }
  int access(const char *path) override { return ::access(path, F_OK); }
  int flock(int fd, unsigned operation) override { return ::flock(fd, to_lock_operation(operation)); }

  int mtd_get_info(int fd, MtdInfo *info) override {
    mtd_info_user kernel{};
    if (::ioctl(fd, MEMGETINFO, &kernel) != 0) {
      return -1;
    }
    info->type = kernel.type;
    info->flags = kernel.flags;
    info->size = kernel.size;
    info->erasesize = kernel.erasesize;
    info->writesize = kernel.writesize;
    info->oobsize = kernel.oobsize;
    return 0;
  }

  int mtd_get_bad_block(int fd, int64_t offset) override {
    loff_t where = offset;
    return ::ioctl(fd, MEMGETBADBLOCK, &where);
  }

  int mtd_erase(int fd, uint32_t start, uint32_t length) override {
    erase_info_user erase{};
    erase.start = start;
    erase.length = length;
    return ::ioctl(fd, MEMERASE, &erase);
  }

  int mtd_mark_bad_block(int fd, int64_t offset) override {
    loff_t where = offset;
    return ::ioctl(fd, MEMSETBADBLOCK, &where);
  }

  int mtd_get_ecc_stats(int fd, MtdEccStats *stats) override {
    mtd_ecc_stats kernel{};
    if (::ioctl(fd, ECCGETSTATS, &kernel) != 0) {
      return -1;
    }
    stats->corrected = kernel.corrected;
    stats->failed = kernel.failed;
    stats->badblocks = kernel.badblocks;
    stats->bbtblocks = kernel.bbtblocks;
    return 0;
  }

  ssize_t mtd_read_oob_raw(int fd, int64_t offset, uint8_t *oob, size_t length) override {
#ifdef MEMREAD
    mtd_read_req request{};
    request.start = static_cast<uint64_t>(offset);
    request.ooblen = length;
    request.usr_oob = reinterpret_cast<uintptr_t>(oob);
    request.mode = MTD_OPS_RAW;
    if (::ioctl(fd, MEMREAD, &request) == 0) {
      return static_cast<ssize_t>(length);
    }
    if (errno != ENOTTY) {
      return -1;
    }
#endif
    // A kernel without MEMREAD: MEMREADOOB64 places the spare bytes as the
    // chip holds them, which is all the marker needs.
    mtd_oob_buf64 legacy{};
    legacy.start = static_cast<uint64_t>(offset);
    legacy.length = static_cast<uint32_t>(length);
    legacy.usr_ptr = reinterpret_cast<uintptr_t>(oob);
    if (::ioctl(fd, MEMREADOOB64, &legacy) != 0) {
      return -1;
    }
    return static_cast<ssize_t>(legacy.length);
  }

  int run_command(const char *command) override {
    console_flush();
    begin_output_hold();
    const int status = run_drained(command);
    const int saved = errno;
    end_output_hold();
    errno = saved;
    return status;
  }

  std::unique_ptr<Pipe> open_pipe(const char *command) override {
    console_flush();
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      return nullptr;
    }
    const pid_t pid = spawn_shell(command, ends[1], -1);
    const int saved = errno;
    (void)::close(ends[1]);
    if (pid < 0) {
      (void)::close(ends[0]);
      errno = saved;
      return nullptr;
    }
    FILE *stream = ::fdopen(ends[0], "r");
    if (stream == nullptr) {
      const int error = errno;
      (void)::close(ends[0]);
      (void)wait_for(pid);
      errno = error;
      return nullptr;
    }
    return std::make_unique<LinuxPipe>(stream, pid);
  }

  // The command with its output through pipes that the tool reads: the wait
  // status, or -1 and errno.
  int run_drained(const char *command) {
    CommandOutput pipes[2] = {{-1, Stream::out}, {-1, Stream::err}};
    const int count = outputs_are_one() ? 1 : 2;
    int write_ends[2] = {-1, -1};
    for (int i = 0; i < count; ++i) {
      int ends[2];
      if (::pipe2(ends, O_CLOEXEC) != 0) {
        close_all(pipes, write_ends);
        return -1;
      }
      pipes[i].fd = ends[0];
      write_ends[i] = ends[1];
      (void)::fcntl(ends[0], F_SETFL, O_NONBLOCK); // the tool's own end of its own pipe
    }
    const pid_t pid = spawn_shell(command, write_ends[0], count == 2 ? write_ends[1] : write_ends[0]);
    const int saved = errno;
    for (int &end : write_ends) {
      if (end >= 0) {
        (void)::close(end);
        end = -1;
      }
    }
    if (pid < 0) {
      close_all(pipes, write_ends);
      errno = saved;
      return -1;
    }
    drain_command(held_, output_, pipes, count);
    return wait_for(pid);
  }

  static void close_all(CommandOutput *pipes, int *write_ends) {
    const int saved = errno;
    for (int i = 0; i < 2; ++i) {
      if (pipes[i].fd >= 0) {
        (void)::close(pipes[i].fd);
      }
      if (write_ends[i] >= 0) {
        (void)::close(write_ends[i]);
      }
    }
    errno = saved;
  }

  std::unique_ptr<MountTable> open_mount_table(const char *path, const char *mode) override {
    FILE *stream = ::setmntent(path, mode);
    if (stream == nullptr) {
      return nullptr;
    }
    return std::make_unique<LinuxMountTable>(stream);
  }

  int umount(const char *dir) override { return ::umount(dir); }
  unsigned sleep(unsigned seconds) override { return ::sleep(seconds); }

  void sleep_milliseconds(unsigned milliseconds) override {
    timespec left{static_cast<time_t>(milliseconds / 1000),
                  static_cast<long>(milliseconds % 1000) * 1'000'000};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
  }

  int64_t monotonic_milliseconds() override {
    timespec now{};
    (void)::clock_gettime(CLOCK_MONOTONIC, &now); // cannot fail for CLOCK_MONOTONIC
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
  }
  void sync() override { ::sync(); }
  int unset_environment(const char *name) override { return ::unsetenv(name); }

  [[noreturn]] void exit(int status) override {
    finish_console();
    std::exit(status);
  }

  // Blocked before their action is set, so that none slips through between
  // the two; the action is set to the default also where the tool was
  // started with them ignored (a shell's background job), since an ignored
  // signal is discarded and could never be acted on.
  void hold_stop_signals() override {
    const sigset_t held = stop_signals();
    (void)sigprocmask(SIG_BLOCK, &held, nullptr);
    for (const int signal : {SIGINT, SIGTERM, SIGQUIT}) {
      set_action(signal, SIG_DFL);
    }
    set_action(SIGHUP, SIG_IGN);
    set_action(SIGPIPE, SIG_IGN); // a write to a closed output fails with EPIPE instead
  }

  int pending_stop_signal() override {
    sigset_t pending;
    if (sigpending(&pending) != 0) {
      return 0;
    }
    for (const int signal : {SIGINT, SIGTERM, SIGQUIT}) {
      if (sigismember(&pending, signal) == 1) {
        return signal;
      }
    }
    return 0;
  }

  [[noreturn]] void end_by_signal(int signal) override {
    finish_console();
    set_action(signal, SIG_DFL);
    (void)raise(signal); // stays pending while blocked
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    (void)sigprocmask(SIG_UNBLOCK, &set, nullptr);
    // Only a signal whose default action does not end a process gets here.
    _exit(128 + signal);
  }

  // Standard output stays buffered, but never behind a later line on
  // standard error: where both go to one file or console they come out in
  // the order the tool wrote them. Under an output hold the held console
  // takes both.
  void console_write(Stream stream, const char *data, size_t size) override {
    const int saved = errno;
    if (held_.holding()) {
      held_.put(output_, stream, data, size, false);
      errno = saved;
      return;
    }
    if (stream == Stream::err) {
      (void)std::fflush(stdout);
    }
    (void)std::fwrite(data, 1, size, stream == Stream::out ? stdout : stderr);
    errno = saved;
  }

  void console_flush() override {
    const int saved = errno;
    if (held_.holding()) {
      held_.pump(output_);
    } else {
      (void)std::fflush(stdout);
      (void)std::fflush(stderr);
    }
    errno = saved;
  }

  void begin_output_hold() override {
    if (!held_.holding()) {
      console_flush(); // before the work that must not wait: it may wait here
    }
    held_.begin();
  }

  void end_output_hold() override {
    if (held_.end()) {
      const int saved = errno;
      held_.drain(output_);
      errno = saved;
    }
  }

private:
  // The process ends: every hold is over and everything held is written.
  void finish_console() {
    held_.end_all();
    const int saved = errno;
    held_.drain(output_);
    errno = saved;
    console_flush();
  }

  LinuxOutput output_;
  HeldOutput held_;
};

} // namespace

Platform &default_platform() {
  static LinuxPlatform linux_platform;
  return linux_platform;
}

} // namespace platform
