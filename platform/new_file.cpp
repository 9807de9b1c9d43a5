/*
 * Opens a randomly named file exclusively and draws again only when the name exists; success,
 * another error or a sixteenth collision ends the loop with errno as open left it.
 */
#include "platform/new_file.h"

#include <cerrno>
#include <cstdio>
#include <random>

#include "platform/platform.h"

namespace platform {
namespace {

constexpr int new_file_attempts = 16;

} // namespace

int create_new_file(const std::string &target, const char *infix, unsigned mode, std::string *name) {
  std::random_device random;
  int fd = -1;
  for (int attempt = 0; attempt < new_file_attempts; ++attempt) {
    const unsigned high = random(), low = random();
    char digits[17];
    // Zero padding keeps the suffix at 16 digits.
    std::snprintf(digits, sizeof digits, "%08x%08x", high, low);
    *name = target + infix + digits;
    fd = os().open(name->c_str(), open_write | open_create | open_exclusive | open_no_follow, mode);
    if (fd >= 0 || errno != EEXIST) {
      break;
    }
  }
  return fd;
}

} // namespace platform
