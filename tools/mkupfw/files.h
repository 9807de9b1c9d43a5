// The files of mkupfw: section files read no further than their recorded
// size, and the new package file renamed over the output once complete.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "package/package.h"
#include "platform/console.h"
#include "platform/descriptor.h"
#include "platform/new_file.h"
#include "platform/platform.h"

namespace mkupfw {

// An input file opened for reading, closed when it goes.
class InputFile {
public:
  explicit InputFile(const std::string &path)
      : path_(path), fd_(platform::os().open(path.c_str(), platform::open_read)) {}

  // False after a message when the file could not be opened.
  bool ok() const {
    if (!fd_.is_open()) {
      platform::err("mkupfw: cannot open %s: %s\n", path_.c_str(), std::strerror(open_error_));
    }
    return fd_.is_open();
  }
  // Takes the file's size, device and inode; false after a message.
  bool take_stat() {
    if (platform::os().fstat(fd_.get(), &stat_) != 0) {
      platform::err("mkupfw: cannot stat %s: %s\n", path_.c_str(), std::strerror(errno));
      return false;
    }
    return true;
  }
  // The size taken by take_stat.
  uint64_t size() const { return stat_.size; }
  // Whether the file is the one described (same device and inode).
  bool is(const platform::FileStat &other) const {
    return stat_.device == other.device && stat_.inode == other.inode;
  }
  // False after "<file> changed while it was read: <why>".
  bool changed(const char *why) const {
    platform::err("mkupfw: %s changed while it was read: %s\n", path_.c_str(), why);
    return false;
  }

  // Hands the file's first `expected` bytes to `use` in pieces, never
  // reading past them; false after a message when a read fails, `use`
  // refuses, or the file is now shorter or longer than `expected`.
  template <typename Use> bool each_piece(uint64_t expected, Use use) const {
    const Range read = each_piece_at(0, expected, use);
    if (read == Range::ended_early) {
      return changed("it is shorter than its recorded size");
    }
    if (read == Range::failed) {
      return false;
    }
    // One byte more shows whether the file grew after its size was taken.
    char more;
    const ssize_t got = platform::os().read(fd_.get(), &more, 1);
    if (got < 0) {
      return read_failed();
    }
    return got == 0 || changed("it is longer than its recorded size");
  }

  // How a range was read: whole, cut short by the end of the file, or failed
  // (after a message, or `use` refused).
  enum class Range { whole, ended_early, failed };
  // Hands the bytes [offset, offset + size) to `use` in pieces.
  template <typename Use> Range each_piece_at(uint64_t offset, uint64_t size, Use use) const {
    static char buffer[1 << 20];
    if (platform::os().lseek(fd_.get(), static_cast<int64_t>(offset), platform::Whence::set) !=
        static_cast<int64_t>(offset)) {
      platform::err("mkupfw: cannot seek %s: %s\n", path_.c_str(), std::strerror(errno));
      return Range::failed;
    }
    for (uint64_t total = 0; total < size;) {
      const size_t want = size - total < sizeof buffer ? static_cast<size_t>(size - total) : sizeof buffer;
      const ssize_t got = platform::os().read(fd_.get(), buffer, want);
      if (got < 0) {
        (void)read_failed(); // always false: the message is what counts here
        return Range::failed;
      }
      if (got == 0) {
        return Range::ended_early;
      }
      total += static_cast<uint64_t>(got);
      if (!use(buffer, static_cast<size_t>(got))) {
        return Range::failed;
      }
    }
    return Range::whole;
  }

private:
  bool read_failed() const {
    platform::err("mkupfw: cannot read %s: %s\n", path_.c_str(), std::strerror(errno));
    return false;
  }

  std::string path_;
  platform::Descriptor fd_;
  int open_error_ = errno;
  platform::FileStat stat_;
};

// The whole file into *text; false after a message.
inline bool read_whole_file(const std::string &path, std::string *text) {
  InputFile file(path);
  return file.ok() && file.take_stat() && file.each_piece(file.size(), [&](const char *bytes, size_t n) {
    text->append(bytes, n);
    return true;
  });
}

// The package digest text of the file's first `size` bytes, each piece also
// handed to `use`; "" after a message.
template <typename Use> std::string digest_while(const InputFile &file, uint64_t size, Use use) {
  package::PackageDigestContext ctx;
  package::pkg_digest_init(&ctx);
  const bool ok = file.each_piece(size, [&](const char *bytes, size_t n) {
    package::pkg_digest_update(&ctx, reinterpret_cast<const uint8_t *>(bytes), static_cast<uint32_t>(n));
    return use(bytes, n);
  });
  uint8_t digest[16];
  package::pkg_digest_final(&ctx, digest);
  char text[package::md5_text_size];
  package::pkg_digest_text(digest, text);
  return ok ? text : "";
}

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
