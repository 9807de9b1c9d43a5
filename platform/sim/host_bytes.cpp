/*
 * Serves positioned reads from one descriptor held for the object's lifetime, bounded by the size
 * taken at open. Reading the whole file loops over the same bounded read, so bytes appended later
 * stay out of sight.
 */
#include "platform/sim/host_bytes.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace sim {
namespace {

[[noreturn]] void fail(const std::string &what, const std::string &path) {
  throw std::system_error(errno, std::generic_category(), what + " " + path);
}

} // namespace

HostBytes::HostBytes(std::string path) : path_(std::move(path)) {
  fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) {
    fail("cannot open", path_);
  }
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    // The destructor does not run when a constructor throws, so the descriptor is closed here;
    // close may change errno, which fail reads.
    const int error = errno;
    ::close(fd_);
    errno = error;
    fail("cannot stat", path_);
  }
  size_ = static_cast<uint64_t>(st.st_size);
}

HostBytes::~HostBytes() { ::close(fd_); }

ssize_t HostBytes::read_at(void *buffer, size_t count, uint64_t offset) const {
  if (offset >= size_) {
    return 0; // the size the machine saw at load stays the file's size
  }
  if (count > size_ - offset) {
    count = static_cast<size_t>(size_ - offset);
  }
  return ::pread(fd_, buffer, count, static_cast<off_t>(offset));
}

std::string HostBytes::all() const {
  std::string bytes(size_, '\0');
  for (uint64_t done = 0; done < size_;) {
    const ssize_t got = read_at(bytes.data() + done, size_ - done, done);
    if (got <= 0) {
      // A zero count here means the file shrank, and pread sets no errno for that.
      if (got == 0) {
        errno = EIO;
      }
      fail("cannot read", path_);
    }
    done += static_cast<uint64_t>(got);
  }
  return bytes;
}

} // namespace sim
