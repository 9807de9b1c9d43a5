// The bad-block query, read the one way every caller needs it.
#pragma once

#include <cstdint>

namespace platform {

enum class BlockState { good, bad, error };

// Asks MEMGETBADBLOCK about the erase block at `offset` on the open MTD
// device: 0 is good and any positive answer bad, as the kernel defines it.
// error after reporting "ioctl(MEMGETBADBLOCK)" through the error printer;
// errno keeps the query's error.
[[nodiscard]] BlockState block_state(int fd, uint64_t offset);

} // namespace platform
