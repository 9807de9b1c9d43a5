#include "platform/input_file.h"

#include <cerrno>
#include <sys/stat.h>

#include "platform/descriptor.h"
#include "platform/platform.h"

namespace platform {

int open_input_file(const char *path) {
  Descriptor file(os().open(path, open_read | open_non_block));
  if (!file.is_open()) {
    return -1;
  }
  FileStat stat;
  // A failed query is left to the caller, which asks again and reports it.
  if (os().fstat(file.get(), &stat) == 0 && (S_ISFIFO(stat.mode) || S_ISSOCK(stat.mode))) {
    file.close();
    errno = ENXIO;
    return -1;
  }
  return file.release();
}

} // namespace platform
