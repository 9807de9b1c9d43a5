// Console output of the tool: every line goes through the platform's sink.
#pragma once

#include <sys/types.h>

namespace platform {

// printf-formatted text on standard output.
void out(const char *format, ...) __attribute__((format(printf, 1, 2)));
// printf-formatted text on standard error.
void err(const char *format, ...) __attribute__((format(printf, 1, 2)));
// perror: "words: <text of errno>\n" on standard error; errno is preserved.
void report_errno(const char *words);
// perror for a read or write that returned `got` instead of the whole count:
// a short count has no error number of its own, so it is reported as EIO
// (and errno is EIO afterwards); a failed call (-1) keeps its errno.
void report_transfer(const char *words, ssize_t got);

} // namespace platform
