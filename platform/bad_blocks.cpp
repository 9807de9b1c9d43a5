/*
 * Judges erase blocks in two ways: block_state and find_good_block go by the kernel's answer,
 * read_marker by the spare bytes on the chip. The search ends at the first answer that is not bad,
 * so a failed query comes back with the offset it failed at. No result is kept between calls.
 */
#include "platform/bad_blocks.h"

#include "platform/console.h"
#include "platform/platform.h"

namespace platform {
namespace {

constexpr uint32_t marker_pages = 2;
constexpr uint32_t small_page = 512;
constexpr size_t marker_pos_large = 0;
constexpr size_t marker_pos_small = 5;
constexpr uint8_t erased = 0xFF;
constexpr size_t max_oob = 1024;

} // namespace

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
    // Checked after the callback, so the block is still reported as skipped; a step of 0 would ask
    // about the same offset forever.
    if (erasesize == 0) {
      break; // no step leads past a bad block
    }
  }
  return {BlockState::bad, end};
}

Marker read_marker(int fd, uint64_t offset, const MtdInfo &info) {
  const size_t pos = info.writesize > small_page ? marker_pos_large : marker_pos_small;
  // With 2048-byte pages and 64 spare bytes, pos is 0 and 64 bytes are read.
  const size_t length = info.oobsize < max_oob ? info.oobsize : max_oob;
  if (length <= pos) {
    return Marker::absent; // no spare byte holds a marker
  }
  uint8_t oob[max_oob];
  // The second condition keeps page 1 from reaching into the next block when a block is one page
  // long.
  for (uint32_t page = 0; page < marker_pages && uint64_t{page} * info.writesize < info.erasesize; ++page) {
    const uint64_t at = offset + uint64_t{page} * info.writesize;
    const ssize_t got = os().mtd_read_oob_raw(fd, static_cast<int64_t>(at), oob, length);
    if (got < 0 || static_cast<size_t>(got) <= pos) {
      report_transfer("ioctl(MEMREAD)", got);
      return Marker::error;
    }
    if (oob[pos] != erased) {
      return Marker::present;
    }
  }
  return Marker::absent;
}

} // namespace platform
