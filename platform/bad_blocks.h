// The bad-block query and the good-block search, read the one way every
// caller needs them.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace platform {

enum class BlockState { good, bad, error };

// Asks MEMGETBADBLOCK about the erase block at `offset` on the open MTD
// device: 0 is good and any positive answer bad, as the kernel defines it.
// error after reporting "ioctl(MEMGETBADBLOCK)" through the error printer;
// errno keeps the query's error.
[[nodiscard]] BlockState block_state(int fd, uint64_t offset);

// The outcome of a good-block search: good with the good block's offset; bad
// when no block below the search's end is good; error after the query's report.
struct GoodBlock {
  BlockState state;
  uint64_t offset;
};

// Searches for the first good erase block from the block at `from` on, in
// steps of `erasesize`, asking about each block once and only about blocks
// that start below `end`. `skipped`, when given, is called with each bad
// block passed over. With an erase size of 0 only the block at `from` can be
// asked about.
[[nodiscard]] GoodBlock find_good_block(int fd, uint64_t from, uint32_t erasesize, uint64_t end,
                                        void (*skipped)(uint64_t offset) = nullptr);

enum class Marker { present, absent, error };

// Reads the bad-block marker of the erase block at `offset` from flash, as
// the boot loader and the kernel's scan at boot read it: the raw spare bytes
// of the block's first two pages (MEMREAD, MTD_OPS_RAW), the marker byte
// being byte 0 of a large page's spare area and byte 5 of a 512-byte page's.
// present when either page's marker byte is not 0xFF. The kernel's answer to
// MEMGETBADBLOCK comes from its in-memory table, which holds a block bad
// from a failed marking on until the next boot; only this tells what the
// next boot will see. error after reporting "ioctl(MEMREAD)" through the
// error printer.
[[nodiscard]] Marker read_marker(int fd, uint64_t offset, const MtdInfo &info);

} // namespace platform
