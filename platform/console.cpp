/*
 * Formats the tool's messages and hands each to console_write in a single call. Both error reports
 * end in err, report_transfer by way of report_errno. Text that cannot be formatted is dropped
 * silently.
 */
#include "platform/console.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/platform.h"

namespace platform {
namespace {

void write_formatted(Stream stream, const char *format, va_list args) {
  char small[512];
  // Measuring uses up the copy, which leaves args unread for the second pass.
  va_list copy;
  va_copy(copy, args);
  const int length = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (length < 0) {
    return;
  }
  // A length of 511 still fits with its terminator; 512 takes the 513-byte string.
  if (static_cast<size_t>(length) < sizeof small) {
    os().console_write(stream, small, static_cast<size_t>(length));
    return;
  }
  std::string large(static_cast<size_t>(length) + 1, '\0');
  std::vsnprintf(large.data(), large.size(), format, args);
  os().console_write(stream, large.data(), static_cast<size_t>(length));
}

} // namespace

void out(const char *format, ...) {
  va_list args;
  va_start(args, format);
  write_formatted(Stream::out, format, args);
  va_end(args);
}

void err(const char *format, ...) {
  va_list args;
  va_start(args, format);
  write_formatted(Stream::err, format, args);
  va_end(args);
}

void report_errno(const char *words) {
  // Taken before err, whose formatting and writing may change errno.
  const int saved = errno;
  err("%s: %s\n", words, std::strerror(saved));
  errno = saved;
}

void report_transfer(const char *words, ssize_t got) {
  if (got >= 0) {
    errno = EIO;
  }
  report_errno(words);
}

} // namespace platform
