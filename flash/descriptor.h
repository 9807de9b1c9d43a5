// An open file or device descriptor of the flash writers.
#pragma once

#include <cerrno>

#include "platform/platform.h"

namespace flash {

// Closes the descriptor when it goes out of scope (or on close()), without
// changing errno, so a cleanup close never alters what the error printer
// shows afterwards.
class Descriptor {
public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { close(); }
  Descriptor(const Descriptor &) = delete;
  Descriptor &operator=(const Descriptor &) = delete;

  int get() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  void close() {
    if (fd_ >= 0) {
      const int saved = errno;
      // The writers' results never depend on close: every page is written
      // with pwrite and read back before the descriptor is given up.
      (void)platform::os().close(fd_);
      errno = saved;
      fd_ = -1;
    }
  }

private:
  int fd_;
};

} // namespace flash
