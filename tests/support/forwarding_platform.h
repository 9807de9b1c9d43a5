// A platform that hands every call to another one; tests derive from it to
// fail or observe single calls while the simulated device does the rest.
#pragma once

#include <cstdlib>

#include "platform/platform.h"

namespace testing_support {

// Adds nothing of its own to a call: arguments go to inner_ as given and its result comes back
// unchanged. A derived class overrides the calls it cares about and reaches the inner platform
// through inner_, as FlashOperationLog does. Descriptors, pipes and mount tables handed out are
// the inner platform's own. An override sees the calls made through this object; a call the inner
// platform makes on itself does not come back here.
class ForwardingPlatform : public platform::Platform {
public:
  // Keeps a reference and takes no ownership, so the inner platform must outlive this object.
  explicit ForwardingPlatform(platform::Platform &inner) : inner_(inner) {}

  // Later calls carry the descriptor alone, so an override that needs the path must note it here
  // under the returned number, as FlashOperationLog does.
  int open(const char *path, unsigned flags, unsigned mode) override {
    return inner_.open(path, flags, mode);
  }
  int close(int fd) override { return inner_.close(fd); }
  ssize_t read(int fd, void *buffer, size_t count) override { return inner_.read(fd, buffer, count); }
  ssize_t write(int fd, const void *buffer, size_t count) override { return inner_.write(fd, buffer, count); }
  ssize_t pread(int fd, void *buffer, size_t count, int64_t offset) override {
    return inner_.pread(fd, buffer, count, offset);
  }
  // A short count or an error from the inner platform reaches the caller as it is.
  ssize_t pwrite(int fd, const void *buffer, size_t count, int64_t offset) override {
    return inner_.pwrite(fd, buffer, count, offset);
  }
  int64_t lseek(int fd, int64_t offset, platform::Whence whence) override {
    return inner_.lseek(fd, offset, whence);
  }
  int fstat(int fd, platform::FileStat *stat) override { return inner_.fstat(fd, stat); }
  int fchmod(int fd, unsigned mode) override { return inner_.fchmod(fd, mode); }
  int rename(const char *from, const char *to) override { return inner_.rename(from, to); }
  int unlink(const char *path) override { return inner_.unlink(path); }
  int access(const char *path) override { return inner_.access(path); }
  int flock(int fd, unsigned operation) override { return inner_.flock(fd, operation); }
  int mtd_get_info(int fd, platform::MtdInfo *info) override { return inner_.mtd_get_info(fd, info); }
  int mtd_get_bad_block(int fd, int64_t offset) override { return inner_.mtd_get_bad_block(fd, offset); }
  int mtd_erase(int fd, uint32_t start, uint32_t length) override {
    return inner_.mtd_erase(fd, start, length);
  }
  int mtd_mark_bad_block(int fd, int64_t offset) override { return inner_.mtd_mark_bad_block(fd, offset); }
  int mtd_get_ecc_stats(int fd, platform::MtdEccStats *stats) override {
    return inner_.mtd_get_ecc_stats(fd, stats);
  }
  ssize_t mtd_read_oob_raw(int fd, int64_t offset, uint8_t *oob, size_t length) override {
    return inner_.mtd_read_oob_raw(fd, offset, oob, length);
  }
  // A command can change flash too, so an observer of flash has to override this as well as pwrite
  // and the mtd calls.
  int run_command(const char *command) override { return inner_.run_command(command); }
  // The caller owns the returned pipe and talks to it directly, so changing what it delivers takes
  // a Pipe of the test's own.
  std::unique_ptr<platform::Pipe> open_pipe(const char *command) override {
    return inner_.open_pipe(command);
  }
  std::unique_ptr<platform::MountTable> open_mount_table(const char *path, const char *mode) override {
    return inner_.open_mount_table(path, mode);
  }
  int umount(const char *dir) override { return inner_.umount(dir); }
  unsigned sleep(unsigned seconds) override { return inner_.sleep(seconds); }
  void sleep_milliseconds(unsigned milliseconds) override { inner_.sleep_milliseconds(milliseconds); }
  int64_t monotonic_milliseconds() override { return inner_.monotonic_milliseconds(); }
  void sync() override { inner_.sync(); }
  int unset_environment(const char *name) override { return inner_.unset_environment(name); }
  // Returning from a [[noreturn]] function is undefined behaviour, hence the abort behind the
  // forwarded call.
  [[noreturn]] void exit(int status) override {
    inner_.exit(status);
    std::abort(); // the inner platform's exit does not return
  }
  void hold_stop_signals() override { inner_.hold_stop_signals(); }
  int pending_stop_signal() override { return inner_.pending_stop_signal(); }
  [[noreturn]] void end_by_signal(int signal) override {
    inner_.end_by_signal(signal);
    std::abort(); // the inner platform's end does not return
  }
  void console_write(platform::Stream stream, const char *data, size_t size) override {
    inner_.console_write(stream, data, size);
  }
  void console_flush() override { inner_.console_flush(); }
  void begin_output_hold() override { inner_.begin_output_hold(); }
  void end_output_hold() override { inner_.end_output_hold(); }

protected:
  // Overrides should call inner_.open and the like; an unqualified open would call the override
  // itself again.
  platform::Platform &inner_;
};

} // namespace testing_support
