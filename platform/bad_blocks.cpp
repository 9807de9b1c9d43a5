#include "platform/bad_blocks.h"

#include "platform/console.h"
#include "platform/platform.h"

namespace platform {

BlockState block_state(int fd, uint64_t offset) {
  const int answer = os().mtd_get_bad_block(fd, static_cast<int64_t>(offset));
  if (answer < 0) {
    report_errno("ioctl(MEMGETBADBLOCK)");
    return BlockState::error;
  }
  return answer == 0 ? BlockState::good : BlockState::bad;
}

} // namespace platform
