// An open file or device descriptor, closed on every path.
#pragma once

#include <cerrno>

#include "platform/platform.h"

namespace platform {

// Owns a descriptor from os().open (a negative one owns nothing) and closes it
// through os().close when it goes out of scope or on close(), without
// changing errno, so a cleanup close never alters what the error printer
// shows afterwards. The result of that close is not looked at: every user has
// decided its outcome before it gives the descriptor up (files are read, a
// device's pages are written with pwrite and read back).
class Descriptor {
public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { close(); }
  Descriptor(Descriptor &&other) noexcept : fd_(other.release()) {}
  Descriptor &operator=(Descriptor &&other) noexcept {
    if (this != &other) {
      close();
      fd_ = other.release();
    }
    return *this;
  }
  Descriptor(const Descriptor &) = delete;
  Descriptor &operator=(const Descriptor &) = delete;

  // The descriptor, or a negative value when none is owned.
  int get() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it; the caller now owns it.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor now (nothing when none is owned); errno is kept.
  void close() {
    if (fd_ >= 0) {
      const int saved = errno;
      (void)os().close(fd_);
      errno = saved;
      fd_ = -1;
    }
  }

private:
  int fd_;
};

} // namespace platform
