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
#include <spawn.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
// an erase short), and SIGPIPE at its default action. With an output
// descriptor, that becomes the command's standard output. The process id,
// or -1 and errno. (glibc's system() ignores SIGINT and SIGQUIT while it
// waits, which would discard a held one.)
pid_t spawn_shell(const char *command, int output) {
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  (void)posix_spawnattr_init(&attributes);
  (void)posix_spawn_file_actions_init(&actions);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  (void)posix_spawnattr_setsigdefault(&attributes, &defaults);
  (void)posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  if (output >= 0) {
    (void)posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
  }
  char shell[] = "sh";
  char option[] = "-c";
  char *const argv[] = {shell, option, const_cast<char *>(command), nullptr};
  pid_t pid = -1;
  const int error = posix_spawn(&pid, "/bin/sh", &actions, &attributes, argv, environ);
  (void)posix_spawn_file_actions_destroy(&actions);
  (void)posix_spawnattr_destroy(&attributes);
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

  int run_command(const char *command) override {
    console_flush();
    const pid_t pid = spawn_shell(command, -1);
    return pid < 0 ? -1 : wait_for(pid);
  }

  std::unique_ptr<Pipe> open_pipe(const char *command) override {
    console_flush();
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      return nullptr;
    }
    const pid_t pid = spawn_shell(command, ends[1]);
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
    console_flush();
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
    console_flush();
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
  // the order the tool wrote them.
  void console_write(Stream stream, const char *data, size_t size) override {
    const int saved = errno;
    if (stream == Stream::err) {
      (void)std::fflush(stdout);
    }
    (void)std::fwrite(data, 1, size, stream == Stream::out ? stdout : stderr);
    errno = saved;
  }

  void console_flush() override {
    const int saved = errno;
    (void)std::fflush(stdout);
    (void)std::fflush(stderr);
    errno = saved;
  }
};

} // namespace

Platform &default_platform() {
  static LinuxPlatform linux_platform;
  return linux_platform;
}

} // namespace platform
