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

GoodBlock find_good_block(int fd, uint64_t from, uint32_t erasesize, uint64_t end,
                          void (*skipped)(uint64_t offset)) {
  for (uint64_t offset = from; offset < end; offset += erasesize) {
    const BlockState state = block_state(fd, offset);
    if (state != BlockState::bad) {
      return {state, offset};
    }
    if (skipped != nullptr) {
      skipped(offset);
    }
    if (erasesize == 0) {
      break; // no step leads past a bad block
    }
  }
  return {BlockState::bad, end};
}

} // namespace platform
