/*
 * Reads a file in pieces through one shared buffer and hands each piece to a callback. open()
 * comes first, as it sets the descriptor that the reads use. each_piece() runs each_piece_at()
 * from offset 0 and insists that the file ends exactly at the expected size, while digest_while()
 * digests each piece before passing it on. A failure travels up as false, Range::failed or an
 * empty string.
 */
#include "tools/mkupfw/files.h"

namespace mkupfw {
namespace {

// The one buffer every input file is read through (mkupfw reads one file at
// a time).
char piece_buffer[1 << 20];

} // namespace

bool InputFile::open() {
  fd_ = platform::Descriptor(platform::os().open(path_.c_str(), platform::open_read));
  if (!fd_.is_open()) {
    platform::err("mkupfw: cannot open %s: %s\n", path_.c_str(), std::strerror(errno));
    return false;
  }
  if (platform::os().fstat(fd_.get(), &stat_) != 0) {
    platform::err("mkupfw: cannot stat %s: %s\n", path_.c_str(), std::strerror(errno));
    return false;
  }
  return true;
}

bool InputFile::report_changed(const char *why) const {
  platform::err("mkupfw: %s changed while it was read: %s\n", path_.c_str(), why);
  return false;
}

bool InputFile::report_read_failure() const {
  platform::err("mkupfw: cannot read %s: %s\n", path_.c_str(), std::strerror(errno));
  return false;
}

bool InputFile::each_piece(uint64_t expected, const PieceUse &use) const {
  const Range read = each_piece_at(0, expected, use);
  if (read == Range::ended_early) {
    return report_changed("it is shorter than its recorded size");
  }
  // Prints nothing: each_piece_at() has reported its own failure, and a `use` that returns false
  // must give its own message.
  if (read == Range::failed) {
    return false;
  }
  // One byte more shows whether the file grew after its size was taken.
  char more;
  const ssize_t got = platform::os().read(fd_.get(), &more, 1);
  if (got < 0) {
    return report_read_failure();
  }
  return got == 0 || report_changed("it is longer than its recorded size");
}

InputFile::Range InputFile::each_piece_at(uint64_t offset, uint64_t size, const PieceUse &use) const {
  // Seeking first lets the same descriptor serve a second pass, since the previous one left it at
  // the end.
  if (platform::os().lseek(fd_.get(), static_cast<int64_t>(offset), platform::Whence::set) !=
      static_cast<int64_t>(offset)) {
    platform::err("mkupfw: cannot seek %s: %s\n", path_.c_str(), std::strerror(errno));
    return Range::failed;
  }
  for (uint64_t total = 0; total < size;) {
    // A range of 2.5 MiB asks for 1 MiB, 1 MiB and 0.5 MiB; a short read just adds a turn, as
    // total grows by what arrived.
    const size_t want =
        size - total < sizeof piece_buffer ? static_cast<size_t>(size - total) : sizeof piece_buffer;
    const ssize_t got = platform::os().read(fd_.get(), piece_buffer, want);
    if (got < 0) {
      (void)report_read_failure(); // the message is what counts here
      return Range::failed;
    }
    if (got == 0) {
      return Range::ended_early;
    }
    total += static_cast<uint64_t>(got);
    if (!use(piece_buffer, static_cast<size_t>(got))) {
      return Range::failed;
    }
  }
  return Range::whole;
}

std::string digest_while(const InputFile &file, uint64_t size, const PieceUse &use) {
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
  // The digest of an incomplete pass is dropped, so an empty string means failure, even for a file
  // of size 0.
  return ok ? text : "";
}

} // namespace mkupfw
