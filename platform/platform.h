// The one seam through which the tool reaches the operating system.
//
// Every call keeps its POSIX contract: -1 (or nullptr) with errno set on
// failure, byte counts for I/O, and 0 / positive / negative for the bad-block
// query. The domain code reaches the current platform through os(); the
// executable links the real one (platform/linux), tests install a simulated
// device with ScopedPlatform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <sys/types.h>

namespace platform {

// Flags for Platform::open, translated to O_* by the real platform.
enum OpenFlags : unsigned {
  open_read = 0,                // O_RDONLY
  open_write = 1u << 0,         // O_WRONLY
  open_read_write = 1u << 1,    // O_RDWR
  open_create = 1u << 2,        // O_CREAT
  open_truncate = 1u << 3,      // O_TRUNC
  open_exclusive = 1u << 4,     // O_EXCL
  open_no_follow = 1u << 5,     // O_NOFOLLOW
  open_non_block = 1u << 6,     // O_NONBLOCK
  open_close_on_exec = 1u << 7, // O_CLOEXEC
};

// Operations for Platform::flock, translated to LOCK_* by the real platform.
enum LockOperation : unsigned {
  lock_shared = 1u << 0,    // LOCK_SH
  lock_exclusive = 1u << 1, // LOCK_EX
  lock_unlock = 1u << 2,    // LOCK_UN
  lock_no_wait = 1u << 3,   // LOCK_NB
};

enum class Whence { set, current, end };

struct FileStat {
  uint64_t size = 0;
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t mtime_ns = 0;
  uint32_t mode = 0; // st_mode: type and permission bits
};

// The fields of the kernel's mtd_info_user that the tool uses.
struct MtdInfo {
  uint8_t type = 0;
  uint32_t flags = 0;
  uint32_t size = 0;
  uint32_t erasesize = 0;
  uint32_t writesize = 0;
  uint32_t oobsize = 0;
};

// The kernel's mtd_ecc_stats.
struct MtdEccStats {
  uint32_t corrected = 0;
  uint32_t failed = 0;
  uint32_t badblocks = 0;
  uint32_t bbtblocks = 0;
};

enum class Stream { out, err };

// Output of a command started for reading (popen "r"); closing it waits for
// the command (pclose).
class Pipe {
public:
  virtual ~Pipe() = default;
  // fgets: the next line (at most size - 1 bytes and a NUL) or nullptr at end.
  virtual char *read_line(char *buffer, int size) = 0;
};

struct MountEntry {
  const char *fsname;
  const char *dir;
  const char *type;
};

// A mount table opened with setmntent; closing it is endmntent.
class MountTable {
public:
  virtual ~MountTable() = default;
  // getmntent: the next entry, valid until the next call, or nullptr at end.
  virtual const MountEntry *next() = 0;
};

class Platform {
public:
  virtual ~Platform() = default;

  // Files and devices.
  virtual int open(const char *path, unsigned flags, unsigned mode = 0) = 0;
  virtual int close(int fd) = 0;
  virtual ssize_t read(int fd, void *buffer, size_t count) = 0;
  virtual ssize_t write(int fd, const void *buffer, size_t count) = 0;
  virtual ssize_t pread(int fd, void *buffer, size_t count, int64_t offset) = 0;
  virtual ssize_t pwrite(int fd, const void *buffer, size_t count, int64_t offset) = 0;
  virtual int64_t lseek(int fd, int64_t offset, Whence whence) = 0;
  virtual int fstat(int fd, FileStat *stat) = 0;
  virtual int fchmod(int fd, unsigned mode) = 0;
  virtual int rename(const char *from, const char *to) = 0;
  virtual int unlink(const char *path) = 0;
  // access(path, F_OK): 0 when the path exists, -1 otherwise.
  virtual int access(const char *path) = 0;
  // flock: 0, or -1 with errno (EWOULDBLOCK for a held lock with
  // lock_no_wait). The lock belongs to the open file description: it is
  // released when its last descriptor closes, at the latest when the
  // process ends.
  virtual int flock(int fd, unsigned operation) = 0;

  // MTD requests on an open /dev/mtdN.
  virtual int mtd_get_info(int fd, MtdInfo *info) = 0;                // MEMGETINFO: 0 or -1
  virtual int mtd_get_bad_block(int fd, int64_t offset) = 0;          // MEMGETBADBLOCK: 0 good, >0 bad, -1
  virtual int mtd_erase(int fd, uint32_t start, uint32_t length) = 0; // MEMERASE: 0 or -1
  virtual int mtd_mark_bad_block(int fd, int64_t offset) = 0;         // MEMSETBADBLOCK: 0 or -1
  virtual int mtd_get_ecc_stats(int fd, MtdEccStats *stats) = 0;      // ECCGETSTATS: 0 or -1
  // MEMREAD with MTD_OPS_RAW: the out-of-band bytes of the page at `offset`
  // as the chip holds them (no data bytes), `length` at most oobsize. The
  // count read, or -1.
  virtual ssize_t mtd_read_oob_raw(int fd, int64_t offset, uint8_t *oob, size_t length) = 0;

  // Commands through "/bin/sh -c". Both flush the console first, so that a
  // command's output never overtakes lines printed before it. A command
  // starts with the tool's signal mask (held signals stay held in it) and
  // SIGPIPE ignored as the tool ignores it, so that no reader that goes away
  // ends one. run_command reads the command's standard output and standard
  // error itself while it runs and passes them on to the console under an
  // output hold, so that no reader that stops reading stalls one either.
  virtual int run_command(const char *command) = 0;                 // system(): the wait status, or -1
  virtual std::unique_ptr<Pipe> open_pipe(const char *command) = 0; // popen: nullptr and errno

  // The mount table (setmntent with the given mode); nullptr and errno.
  virtual std::unique_ptr<MountTable> open_mount_table(const char *path, const char *mode) = 0;
  virtual int umount(const char *dir) = 0;

  virtual unsigned sleep(unsigned seconds) = 0;
  // nanosleep for the milliseconds; a signal the tool holds does not cut it.
  virtual void sleep_milliseconds(unsigned milliseconds) = 0;
  // CLOCK_MONOTONIC in milliseconds: only differences mean anything.
  virtual int64_t monotonic_milliseconds() = 0;
  virtual void sync() = 0;
  // unsetenv: removes the variable from the process's environment; 0 or -1.
  virtual int unset_environment(const char *name) = 0;
  // Flushes the console and ends the process with the status.
  [[noreturn]] virtual void exit(int status) = 0;

  // Signals. From hold_stop_signals on, SIGHUP and SIGPIPE are ignored, and
  // SIGINT, SIGTERM and SIGQUIT are set to their default action and blocked,
  // so that one sent stays pending until the tool looks.
  virtual void hold_stop_signals() = 0;
  // The held signal that is pending (sigpending): its number, or 0.
  virtual int pending_stop_signal() = 0;
  // Flushes the console and ends the process by the signal: its default
  // action restored, raised and unblocked.
  [[noreturn]] virtual void end_by_signal(int signal) = 0;

  // The console: bytes to standard output or standard error, in order.
  virtual void console_write(Stream stream, const char *data, size_t size) = 0;
  // Writes what is buffered; under an output hold only what the outputs
  // take without blocking.
  virtual void console_flush() = 0;
  // Output holds, nested (platform/held_output.h): from the outermost begin
  // to its end the console writes only what its outputs take without
  // blocking and holds the rest in order; the end of the outermost writes
  // everything held, waiting as long as the output needs, and so does the
  // end of the process. The outermost begin first writes what is buffered.
  virtual void begin_output_hold() = 0;
  virtual void end_output_hold() = 0;

  // Erase blocks this process has marked bad. A platform lives as long as
  // its process, so the count starts at 0 with each one.
  uint32_t blocks_marked_bad = 0;
};

// An output hold for the lifetime of the guard: the work inside it never
// waits for a reader.
class OutputHold {
public:
  OutputHold();
  ~OutputHold();
  OutputHold(const OutputHold &) = delete;
  OutputHold &operator=(const OutputHold &) = delete;
};

// The platform in use: the installed one, or the executable's default.
Platform &os();

// Ends the process through os().exit with the status (the system keeps its
// low 8 bits). Every exit of the tool goes through here; it never returns.
[[noreturn]] void exit_process(int status);

// The name of a signal the tool holds or ignores ("SIGTERM").
const char *signal_name(int signal);

// Provided by the platform library linked into the executable.
Platform &default_platform();

// Which process the tool is: changes whenever a process ends on the
// simulated device or another platform is installed, so that what the tool
// keeps for its process (its lock) is taken afresh by the next one.
uint64_t process_generation();
void start_new_process();

// Installs a platform for the lifetime of the guard (tests); a new process
// begins with it and when it ends.
class ScopedPlatform {
public:
  explicit ScopedPlatform(Platform &platform);
  ~ScopedPlatform();
  ScopedPlatform(const ScopedPlatform &) = delete;
  ScopedPlatform &operator=(const ScopedPlatform &) = delete;

private:
  Platform *previous_;
};

} // namespace platform
