#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

namespace sim {

// The bytes of a file of the host, read on demand through a descriptor kept
// open (the sandbox's large files, such as a package).
class HostBytes {
public:
  // Opens the host file; throws std::system_error when it cannot.
  explicit HostBytes(std::string path);
  ~HostBytes();
  HostBytes(const HostBytes &) = delete;
  HostBytes &operator=(const HostBytes &) = delete;

  const std::string &path() const { return path_; }
  uint64_t size() const { return size_; }
  // pread on the host file: a byte count, or -1 with errno.
  ssize_t read_at(void *buffer, size_t count, uint64_t offset) const;
  // All of it; throws std::system_error when it cannot be read.
  std::string all() const;

private:
  std::string path_;
  int fd_ = -1;
  uint64_t size_ = 0;
};

} // namespace sim
