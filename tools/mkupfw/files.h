// The files of mkupfw: section files read no further than their recorded
// size, and the new package file renamed over the output once complete.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>

#include "package/package.h"
#include "platform/console.h"
#include "platform/descriptor.h"
#include "platform/new_file.h"
#include "platform/platform.h"

namespace mkupfw {

// The bytes of a file as they are read, piece by piece: true to go on.
using PieceUse = std::function<bool(const char *bytes, size_t n)>;

// An input file, opened for reading by open() and closed when it goes. Its
// queries print nothing; the reads and open() print what fails.
class InputFile {
public:
  explicit InputFile(std::string path) : path_(std::move(path)) {}

  // Opens the file and takes its size, device and inode; false after
  // "cannot open" or "cannot stat" with the reason.
  bool open();
  // The size taken by open.
  uint64_t size() const { return stat_.size; }
  // Whether the file is the one described (same device and inode).
  bool is(const platform::FileStat &other) const {
    return stat_.device == other.device && stat_.inode == other.inode;
  }
  // Prints "<file> changed while it was read: <why>"; false always, so that
  // a check can end with it.
  bool report_changed(const char *why) const;

  // Hands the file's first `expected` bytes to `use` in pieces, never
  // reading past them; false after a message when a read fails, `use`
  // refuses, or the file is now shorter or longer than `expected`.
  bool each_piece(uint64_t expected, const PieceUse &use) const;

  // How a range was read: whole, cut short by the end of the file, or failed
  // (after a message, or `use` refused).
  enum class Range { whole, ended_early, failed };
  // Hands the bytes [offset, offset + size) to `use` in pieces.
  Range each_piece_at(uint64_t offset, uint64_t size, const PieceUse &use) const;

private:
  // Prints "cannot read" with errno's reason; false always.
  bool report_read_failure() const;

  std::string path_;
  platform::Descriptor fd_{-1};
  platform::FileStat stat_{};
};

// The whole file into *text; false after a message.
inline bool read_whole_file(const std::string &path, std::string *text) {
  InputFile file(path);
  return file.open() && file.each_piece(file.size(), [&](const char *bytes, size_t n) {
    text->append(bytes, n);
    return true;
  });
}

// The package digest text of the file's first `size` bytes, each piece also
// handed to `use`; "" after a message.
std::string digest_while(const InputFile &file, uint64_t size, const PieceUse &use);

// The package digest text of the file's first `size` bytes; "" after a message.
inline std::string file_digest(const InputFile &file, uint64_t size) {
  return digest_while(file, size, [](const char *, size_t) { return true; });
}

// The package being written: a new file created exclusively beside the
// output (a random suffix, no link followed), renamed over the output by
// commit() and removed when it is not committed. Messages name the output.
class PackageFile {
public:
  explicit PackageFile(const std::string &output) : output_(output), fd_(create_new_file()) {
    if (!fd_.is_open()) {
      platform::err("mkupfw: cannot create %s: %s\n", output_.c_str(), std::strerror(errno));
    }
  }
  ~PackageFile() {
    fd_.close(); // only after a failure already reported
    if (!name_.empty()) {
      (void)platform::os().unlink(name_.c_str()); // the unfinished package only
    }
  }
  PackageFile(const PackageFile &) = delete;
  PackageFile &operator=(const PackageFile &) = delete;

  bool ok() const { return fd_.is_open(); }
  // Writes all the bytes; false after a message.
  bool write(const char *bytes, size_t n) {
    for (size_t done = 0; done < n;) {
      const ssize_t put = platform::os().write(fd_.get(), bytes + done, n - done);
      if (put <= 0) {
        platform::err("mkupfw: cannot write %s: %s\n", output_.c_str(), std::strerror(errno));
        return false;
      }
      done += static_cast<size_t>(put);
    }
    return true;
  }
  // Writes all the bytes at `offset`, the file position unchanged; false
  // after a message.
  bool write_at(const uint8_t *bytes, size_t n, uint64_t offset) {
    for (size_t done = 0; done < n;) {
      const ssize_t put =
          platform::os().pwrite(fd_.get(), bytes + done, n - done, static_cast<int64_t>(offset + done));
      if (put <= 0) {
        platform::err("mkupfw: cannot write %s: %s\n", output_.c_str(), std::strerror(errno));
        return false;
      }
      done += static_cast<size_t>(put);
    }
    return true;
  }
  // Closes the new file and renames it over the output; false after a message.
  bool commit() {
    // Closed here, not by the guard: a failed close can lose written bytes.
    if (platform::os().close(fd_.release()) != 0) {
      platform::err("mkupfw: cannot write %s: %s\n", output_.c_str(), std::strerror(errno));
      return false;
    }
    if (platform::os().rename(name_.c_str(), output_.c_str()) != 0) {
      platform::err("mkupfw: cannot rename %s to %s: %s\n", name_.c_str(), output_.c_str(),
                    std::strerror(errno));
      return false;
    }
    name_.clear();
    return true;
  }

private:
  // "<output>.tmp<16 hex digits>", created exclusively; the descriptor, or -1
  // with errno (EEXIST after every attempt met an existing name).
  int create_new_file() {
    std::string name;
    const int fd = platform::create_new_file(output_, ".tmp", 0644, &name);
    if (fd >= 0) {
      name_ = name;
    }
    return fd;
  }

  std::string output_;
  std::string name_; // the new file while it is not renamed
  platform::Descriptor fd_;
};

} // namespace mkupfw
