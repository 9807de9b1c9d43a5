// Console output of the tool: every line goes through the platform's sink.
#pragma once

namespace platform {

// printf-formatted text on standard output.
void out(const char *format, ...) __attribute__((format(printf, 1, 2)));
// printf-formatted text on standard error.
void err(const char *format, ...) __attribute__((format(printf, 1, 2)));
// perror: "words: <text of errno>\n" on standard error; errno is preserved.
void report_errno(const char *words);

} // namespace platform
