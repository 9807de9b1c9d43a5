// A simulated device for tests: MTD devices backed by NandSim, an in-memory
// file system (/proc files, /mnt/nand, /dev/shm, packages), a command runner
// that knows exactly the commands the tool documents and performs their
// effect, a mount table, and a console that keeps stdout, stderr and their
// interleaving as exact bytes, and signals that arrive at set points of the
// run. Process exit throws ProcessExit, an end by a signal ProcessSignalled.
#pragma once

#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/sim/host_bytes.h"
#include "platform/sim/nand_sim.h"
#include "platform/sim/sim_console.h"
#include "platform/sim/sim_locks.h"

namespace sim {

// Thrown by SimPlatform::exit, so that a test sees the exit status.
struct ProcessExit {
  int status;
};

// Thrown when the process ends by a signal: SimPlatform::end_by_signal, or
// a signal arriving at its default action.
struct ProcessSignalled {
  int signal;
};

struct SimFile {
  enum class Kind { regular, fifo, socket };
  Kind kind = Kind::regular;
  std::string content;                   // the bytes, unless host holds them
  unsigned mode = 0644;                  // permission bits
  std::optional<std::string> link_to;    // a symbolic link to this path
  std::shared_ptr<const HostBytes> host; // set: the bytes are the host file's until changed
  uint64_t size() const { return host != nullptr ? host->size() : content.size(); }
};

// One row of the mount table.
struct SimMount {
  std::string fsname, dir, type;
  bool stuck = false;
};

class SimPlatform : public platform::Platform {
public:
  SimPlatform();
  ~SimPlatform() override;

  // --- Device setup and inspection ---
  // Adds an MTD character device (for example "/dev/mtd2") and returns its chip.
  NandSim &add_mtd(const std::string &path, Geometry geometry = {});
  NandSim &mtd(const std::string &path);
  void remove_mtd(const std::string &path);   // the device file vanishes
  std::vector<std::string> mtd_paths() const; // present devices, sorted
  PowerSupply &power() { return power_; }

  // Files; directories exist once created (parents are not implied).
  void add_dir(const std::string &path);
  bool dir_exists(const std::string &path) const;
  std::vector<std::string> dirs() const; // sorted
  // Creating or renaming files in the directory fails with the error.
  void fail_dir_writes(const std::string &path, int error = EACCES);
  // set_file and set_symlink also create the missing parent directories.
  // A new SimPlatform has /, /dev, /dev/shm, /proc, /proc/sys, /proc/sys/vm,
  // /proc/net, /mnt and /tmp, and the file /proc/sys/vm/drop_caches (mode
  // 0200). Files under /proc/sys keep their permission bits even for root:
  // opening one for reading without a read bit, or for writing without a
  // write bit, fails with EACCES.
  void set_file(const std::string &path, const std::string &content, unsigned mode = 0644);
  // A file whose bytes are read from the host file on demand; the first
  // change reads them into memory.
  void set_host_file(const std::string &path, std::shared_ptr<const HostBytes> bytes, unsigned mode = 0644);
  void set_symlink(const std::string &path, const std::string &target);
  // A FIFO that no process ever opens at its other end, or a socket, as the
  // kernel treats them: a socket never opens (ENXIO); a FIFO opens for
  // reading only with O_NONBLOCK (reads then give 0), for writing never
  // (ENXIO); an open that would block forever fails the test through
  // violations() and returns EINTR.
  void set_special(const std::string &path, SimFile::Kind kind, unsigned mode = 0644);
  bool file_exists(const std::string &path) const;
  const SimFile &file(const std::string &path) const;
  void remove_file(const std::string &path);
  std::vector<std::string> file_paths() const; // files and symbolic links, sorted
  // open() of the path fails with the error.
  void fail_open(const std::string &path, int error);
  unsigned umask() const { return umask_; }
  void set_umask(unsigned mask) { umask_ = mask; } // the file-creation mask of the process

  // Mount table (/proc/mounts). An entry marked stuck survives umount.
  void add_mount(const std::string &fsname, const std::string &dir, const std::string &type,
                 bool stuck = false);
  std::vector<std::string> mount_dirs() const;
  std::vector<SimMount> mounts() const;
  void fail_mount_table(int error = ENOENT);
  // open_pipe fails with the error (popen could not start the command).
  void fail_pipes(int error = EMFILE);

  // Commands: every command run or piped, in order. Unknown commands fail
  // the test through violations().
  const std::vector<std::string> &commands() const { return commands_; }
  // The erase command exits with the status for the device path.
  void fail_eraseall(const std::string &device, int status = 256);

  // Signals sent to the process: right after the Nth mutating flash
  // operation of the machine (counted as power() counts them, those of the
  // erase command included), or as the Kth command starts (1-based, in
  // commands() order). A signal at its default action ends the process
  // (ProcessSignalled; a command it arrives at does not run), an ignored one
  // is discarded, a held one becomes pending.
  void signal_after_flash_operation(uint64_t operation, int signal);
  // Runs the hook right after the Nth mutating flash operation, as a signal
  // would arrive there (another process acting at that moment).
  void run_after_flash_operation(uint64_t operation, std::function<void()> hook);
  void signal_during_command(size_t command, int signal);
  void send_signal(int signal);
  bool stop_signals_held() const;
  std::vector<int> pending_signals() const; // sorted

  std::vector<unsigned> sleeps() const { return sleeps_; }
  int syncs() const { return syncs_; }

  // Time. The machine's monotonic clock starts at 0 and moves only while the
  // process sleeps (sleep and sleep_milliseconds), so no test waits.
  int64_t clock_milliseconds() const;
  // Signals sent as a sleep carries the clock to the time or past it.
  void signal_at_time(int64_t milliseconds, int signal);

  // Locks (flock): another process holds an exclusive lock on the file (an
  // MTD device or a file) until the clock reaches `until` milliseconds,
  // for ever when negative. The process's own locks go when it ends (exit,
  // a signal), as their descriptions are closed; the other processes' stay.
  void hold_lock_elsewhere(const std::string &path, int64_t until = -1);
  // Whether the descriptor's description holds a lock.
  bool holds_lock(int fd) const;
  // The sandbox program: a lock on an MTD device is also taken on the host,
  // so that real processes on one sandbox meet each other's locks. `lock`
  // is handed the device path, the descriptor and the operation and answers
  // 0 or an errno; `closed` is told when a descriptor closes.
  struct HostLocks {
    std::function<int(const std::string &device, int fd, unsigned operation)> lock;
    std::function<void(int fd)> closed;
  };
  void set_host_locks(HostLocks locks);

  // Console capture: the bytes that reached each output.
  const std::string &stdout_text() const { return console_.out(); }
  const std::string &stderr_text() const { return console_.err(); }
  // stdout and stderr merged in the order written.
  std::string console_text() const;
  const std::vector<ConsoleChunk> &console() const { return console_.chunks(); }
  void clear_console();
  // The reader at the other end of an output (by default one that keeps up).
  void set_reader(platform::Stream stream, const SimReader &reader) { console_.set_reader(stream, reader); }
  // The console's clock (milliseconds), moved by waits for a stopped reader
  // and by the erase command's blocks.
  int64_t console_clock_ms() const { return console_.now(); }
  // Bytes of the commands' output the console dropped for a stalled reader.
  uint64_t dropped_command_output() const;
  // The erase command writes its progress as mtd-utils' does (a line on
  // standard error, one progress report a block on standard output), and
  // each erase block takes `block_ms` on the console's clock. Off by
  // default: the command then prints nothing and takes no time.
  void set_eraseall_progress(bool on, int64_t block_ms = 0);

  // The sandbox program ends the real process instead of throwing, and
  // passes the console through to the real stdout and stderr.
  void set_exit_handler(std::function<void(int status)> handler);
  void set_console_passthrough(bool on);

  // NAND rule violations of every device, and unknown commands.
  std::vector<std::string> violations() const;

  // --- platform::Platform ---
  int open(const char *path, unsigned flags, unsigned mode = 0) override;
  int close(int fd) override;
  ssize_t read(int fd, void *buffer, size_t count) override;
  ssize_t write(int fd, const void *buffer, size_t count) override;
  ssize_t pread(int fd, void *buffer, size_t count, int64_t offset) override;
  ssize_t pwrite(int fd, const void *buffer, size_t count, int64_t offset) override;
  int64_t lseek(int fd, int64_t offset, platform::Whence whence) override;
  int fstat(int fd, platform::FileStat *stat) override;
  int fchmod(int fd, unsigned mode) override;
  int rename(const char *from, const char *to) override;
  int unlink(const char *path) override;
  int access(const char *path) override;
  int flock(int fd, unsigned operation) override;
  int mtd_get_info(int fd, platform::MtdInfo *info) override;
  int mtd_get_bad_block(int fd, int64_t offset) override;
  int mtd_erase(int fd, uint32_t start, uint32_t length) override;
  int mtd_mark_bad_block(int fd, int64_t offset) override;
  int mtd_get_ecc_stats(int fd, platform::MtdEccStats *stats) override;
  ssize_t mtd_read_oob_raw(int fd, int64_t offset, uint8_t *oob, size_t length) override;
  int run_command(const char *command) override;
  std::unique_ptr<platform::Pipe> open_pipe(const char *command) override;
  std::unique_ptr<platform::MountTable> open_mount_table(const char *path, const char *mode) override;
  int umount(const char *dir) override;
  unsigned sleep(unsigned seconds) override;
  void sleep_milliseconds(unsigned milliseconds) override;
  int64_t monotonic_milliseconds() override;
  void sync() override;
  // The real unsetenv: getopt_long reads the process's own environment, also
  // on the simulated device.
  int unset_environment(const char *name) override;
  [[noreturn]] void exit(int status) override;
  void hold_stop_signals() override;
  int pending_stop_signal() override;
  [[noreturn]] void end_by_signal(int signal) override;
  void console_write(platform::Stream stream, const char *data, size_t size) override;
  void console_flush() override;
  void begin_output_hold() override;
  void end_output_hold() override;

private:
  void add_parent_dirs(const std::string &path);
  int erase_all(const std::string &device);
  int run_known_command(const char *command);
  void command_output(platform::Stream stream, const std::string &text);
  void finish_console(); // every hold ended, everything held written
  void deliver_signals_after_operations();
  void deliver_signals_at_command();
  void pass_time(int64_t milliseconds);
  void end_process();

  struct Impl;
  std::unique_ptr<Impl> impl_;
  PowerSupply power_;
  std::vector<std::string> commands_;
  std::vector<unsigned> sleeps_;
  int syncs_ = 0;
  unsigned umask_ = 022;
  SimConsole console_;
  bool eraseall_progress_ = false;
  int64_t erase_block_ms_ = 0;
};

} // namespace sim
