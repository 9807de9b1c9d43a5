#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include "common/bytes.h"
#include "common/crc32.h"
#include "common/result.h"
#include "platform/bad_blocks.h"
#include "platform/console.h"
#include "platform/descriptor.h"
#include "platform/platform.h"
#include "ptb/layout.h"
#include "ptb/ptb.h"

namespace ptb {
namespace {

constexpr const char *ptb_device = "/dev/mtd2";
constexpr uint32_t min_erasesize = 4096;

// Opens /dev/mtd2, or ends the process with status 1.
int open_ptb_device(unsigned flags) {
  const int fd = platform::os().open(ptb_device, flags);
  if (fd < 0) {
    platform::report_errno("open PTB");
    platform::exit_process(common::exit_no_ptb_device);
  }
  return fd;
}

// Erase blocks the table occupies. With blocks smaller than the table it
// spans ceil(40960 / erasesize) consecutive blocks, all of which are read and
// written, so that no part of the checksummed table is left behind on flash.
uint32_t span_blocks(uint32_t erasesize) {
  if (erasesize == 0 || erasesize >= table_size) {
    return 1;
  }
  return static_cast<uint32_t>((table_size + erasesize - 1) / erasesize);
}

// Bytes the table occupies on flash: one erase block of 40960 bytes or more,
// otherwise the whole span (and 40960 for a device that reports no erase size).
size_t span_length(uint32_t erasesize) {
  if (erasesize == 0) {
    return table_size;
  }
  return size_t{span_blocks(erasesize)} * erasesize;
}

bool validate(const PtbBuffer &table) {
  const uint8_t *bytes = table.data();
  const uint32_t magic = common::get_le32(bytes + dev_magic);
  if (magic != PARTITION_MAGIC) {
    platform::err("Invalid dev magic: 0x%08x(0x%08x)\n", magic, PARTITION_MAGIC);
    return false;
  }
  // Records 17..31 have no name but are checked all the same.
  for (int i = 0; i < entry_count; ++i) {
    const uint32_t entry_magic_found = entry_get(bytes, i, entry_magic);
    if (entry_get(bytes, i, entry_img_len) != 0 && entry_magic_found != PARTITION_MAGIC) {
      platform::err("Invalid partition table magic(%d): 0x%08x(0x%08x)\n", i, entry_magic_found,
                    PARTITION_MAGIC);
      return false;
    }
  }
  return true;
}

enum class EraseOutcome { erased, skip, failed };

// Erases one block of the table. A block whose erase fails with EIO is worn:
// it is marked bad, so that the next good block really becomes the table's
// home for every later read (the boot loader's too), and the caller moves on.
// Any other erase error, or a block that cannot be marked, fails the store.
EraseOutcome erase_block(int fd, uint32_t offset, uint32_t erasesize) {
  if (platform::os().mtd_erase(fd, offset, erasesize) == 0) {
    return EraseOutcome::erased;
  }
  const int error = errno;
  platform::report_errno("PTB MEMERASE");
  if (error == EIO) {
    if (platform::os().mtd_mark_bad_block(fd, offset) == 0) {
      return EraseOutcome::skip;
    }
    platform::report_errno("PTB MEMSETBADBLOCK");
  }
  platform::err("PTB block erase failed and could not be marked bad.\n");
  return EraseOutcome::failed;
}

// The blocks after the first of a span must all be good: the table is read
// back from consecutive blocks. 0 when they are, -1 after a message.
int check_span(int fd, const platform::MtdInfo &info, uint32_t offset, uint32_t blocks) {
  if (uint64_t{offset} + uint64_t{blocks} * info.erasesize > info.size) {
    platform::err("PTB needs %u erase blocks from 0x%08x, past the end of the device.\n", blocks, offset);
    return -1;
  }
  for (uint32_t k = 1; k < blocks; ++k) {
    const uint32_t block = offset + k * info.erasesize;
    const platform::BlockState state = platform::block_state(fd, block);
    if (state == platform::BlockState::error) {
      return -1;
    }
    if (state == platform::BlockState::bad) {
      platform::err("PTB needs %u good erase blocks from 0x%08x, block 0x%08x is bad.\n", blocks, offset,
                    block);
      return -1;
    }
  }
  return 0;
}

// The table's home: the first good block from `from` on. Its offset, or -1
// after a message. A device reporting no erase size gives no step past a bad
// block 0: no other block can be probed, so there is no good block.
int64_t find_home(int fd, const platform::MtdInfo &info, uint64_t from) {
  const platform::GoodBlock home = platform::find_good_block(fd, from, info.erasesize, info.size);
  if (home.state == platform::BlockState::bad) {
    platform::err("Can't find good block in PTB.\n");
  }
  return home.state == platform::BlockState::good ? static_cast<int64_t>(home.offset) : -1;
}

// Finds the first good block, checks and erases the table's span there; a
// block whose erase wore it out sends the search on to the next good block.
// The offset of the erased span, or -1 after a message.
int64_t find_and_erase(int fd, const platform::MtdInfo &info) {
  const uint32_t blocks = span_blocks(info.erasesize);
  uint64_t from = 0;
  for (;;) {
    const int64_t home = find_home(fd, info, from);
    if (home < 0) {
      return -1;
    }
    const auto offset = static_cast<uint32_t>(home);
    if (check_span(fd, info, offset, blocks) != 0) {
      return -1;
    }
    EraseOutcome outcome = EraseOutcome::erased;
    for (uint32_t k = 0; k < blocks && outcome == EraseOutcome::erased; ++k) {
      outcome = erase_block(fd, offset + k * info.erasesize, info.erasesize);
      if (outcome == EraseOutcome::skip && k > 0) {
        // The first block stays the table's home but its span now holds a
        // bad block: the table cannot be stored. Blocks 0..k are erased by
        // now, so the device holds no valid table until a later set succeeds.
        platform::err("PTB needs %u good erase blocks from 0x%08x, block 0x%08x is bad.\n", blocks, offset,
                      offset + k * info.erasesize);
        return -1;
      }
    }
    if (outcome == EraseOutcome::erased) {
      return offset;
    }
    if (outcome == EraseOutcome::failed) {
      return -1;
    }
    from = uint64_t{offset} + info.erasesize;
  }
}

void stamp(uint8_t *table) {
  common::put_le32(table + header_magic, PTB_MAGIC);
  common::put_le32(table + header_version, PTB_VERSION);
  common::put_le32(table + header_crc32, common::crc32(table + crc_begin, table_size - crc_begin));
}

// Reads the stored span back: the store only counts when flash holds exactly
// what was written. 0, or -1 after a message.
int read_back(int fd, const uint8_t *written, size_t length, int64_t offset) {
  PtbBuffer back = PtbBuffer::allocate(length);
  if (!back) {
    errno = ENOMEM;
    platform::report_errno("pread PTB");
    return -1;
  }
  const ssize_t got = platform::os().pread(fd, back.data(), length, offset);
  if (got < 0 || static_cast<size_t>(got) != length) {
    platform::report_transfer("pread PTB", got);
    return -1;
  }
  if (std::memcmp(back.data(), written, length) != 0) {
    platform::err("PTB read back differs from what was written.\n");
    return -1;
  }
  return 0;
}

} // namespace

PtbBuffer PtbBuffer::allocate(size_t size) {
  PtbBuffer buffer;
  buffer.bytes_.reset(new (std::nothrow) uint8_t[size]);
  if (buffer.bytes_) {
    buffer.size_ = size;
  }
  return buffer;
}

int flprog_get_part_table(PtbBuffer &table) {
  const int fd = open_ptb_device(platform::open_read);
  const platform::Descriptor guard(fd);
  platform::MtdInfo info;
  if (platform::os().mtd_get_info(fd, &info) != 0) {
    platform::report_errno("PTB MEMGETINFO");
    return -1;
  }
  const int64_t offset = find_home(fd, info, 0);
  if (offset < 0) {
    return -1;
  }
  const size_t length = span_length(info.erasesize);
  PtbBuffer buffer = PtbBuffer::allocate(length);
  if (!buffer) {
    errno = ENOMEM;
    platform::report_errno("pread PTB");
    return -1;
  }
  const ssize_t got = platform::os().pread(fd, buffer.data(), length, offset);
  if (got < 0 || static_cast<size_t>(got) != length) {
    platform::report_transfer("pread PTB", got);
    return -1;
  }
  if (ptb_has_fdt(buffer.data())) {
    platform::out("fdt is in the PTB block \n");
  } else {
    platform::report_errno("No FDT behind PTB"); // errno is whatever it holds: nothing failed
  }
  table = std::move(buffer);
  return 0;
}

int flprog_set_part_table(PtbBuffer table) {
  const int fd = open_ptb_device(platform::open_read_write);
  const platform::Descriptor guard(fd); // the table's fate is decided by pwrite, not by close
  if (table.size() < table_size) {
    platform::err("PTB buffer holds %zu bytes, less than the table.\n", table.size());
    return -1;
  }
  if (!validate(table)) {
    return -1;
  }
  platform::MtdInfo info;
  if (platform::os().mtd_get_info(fd, &info) != 0) {
    platform::report_errno("PTB MEMGETINFO");
    return -1;
  }
  if (info.erasesize < min_erasesize) {
    platform::err("PTB can't fit into erasesize.\n");
    return -1;
  }
  const size_t length = span_length(info.erasesize);
  if (table.size() < length) {
    platform::err("PTB buffer holds %zu bytes, less than the %zu bytes of its blocks.\n", table.size(),
                  length);
    return -1;
  }
  const int64_t offset = find_and_erase(fd, info);
  if (offset < 0) {
    return -1;
  }
  stamp(table.data());
  platform::out("The header crc32 is 0x%08x \n", common::get_le32(table.data() + header_crc32));
  const ssize_t written = platform::os().pwrite(fd, table.data(), length, offset);
  if (written < 0 || static_cast<size_t>(written) != length) {
    platform::report_transfer("pwrite PTB", written);
    return -1;
  }
  return read_back(fd, table.data(), length, offset);
}

} // namespace ptb
