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

// Opens /dev/mtd2, or ends the process with status 1. The process holds
// its lock first: this open takes none of its own.
int open_ptb_device(unsigned flags) {
  lock_ptb_device();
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

void stamp(uint8_t *table) {
  common::put_le32(table + header_magic, PTB_MAGIC);
  common::put_le32(table + header_version, PTB_VERSION);
  common::put_le32(table + header_crc32, common::crc32(table + crc_begin, table_size - crc_begin));
}

// The failed ECC count of the open device: 0 and the count, or -1 after the
// error printer's report. The character device hands back the bytes of an
// uncorrectable page without an error; only this count tells.
int ecc_failures(int fd, uint32_t *failed) {
  platform::MtdEccStats stats;
  if (platform::os().mtd_get_ecc_stats(fd, &stats) != 0) {
    platform::report_errno("PTB ECCGETSTATS");
    return -1;
  }
  *failed = stats.failed;
  return 0;
}

// Reads `length` bytes at `offset` and checks that no uncorrectable ECC
// error was counted meanwhile. 0, 1 when one was (no message), or -1 after
// the message of a failed read.
int read_checked(int fd, uint8_t *bytes, size_t length, int64_t offset) {
  uint32_t before = 0;
  uint32_t after = 0;
  if (ecc_failures(fd, &before) != 0) {
    return -1;
  }
  const ssize_t got = platform::os().pread(fd, bytes, length, offset);
  if (got < 0 || static_cast<size_t>(got) != length) {
    platform::report_transfer("pread PTB", got);
    return -1;
  }
  if (ecc_failures(fd, &after) != 0) {
    return -1;
  }
  return after == before ? 0 : 1;
}

// One store of the table. A block that fails its erase or program with EIO,
// or reads back other bytes than were written, is worn: it is marked bad, so
// that the next good block really becomes the table's home for every later
// read (the boot loader's too). One block at most is retired per store, so
// that a fault of the whole device cannot retire the whole partition.
struct Store {
  int fd;
  const platform::MtdInfo &info;
  uint32_t blocks; // the span: blocks of the table from its home on
  bool retired;
};

enum class Outcome { stored, moved_on, failed };

// Retires the worn `block` of the span that starts at `home`: moved_on when
// the home itself was retired (the whole span moves to the next good block),
// failed after a message otherwise.
Outcome retire(Store &store, uint32_t home, uint32_t block) {
  if (store.retired) {
    platform::err("PTB store failed in a second block, no further block is marked bad.\n");
    return Outcome::failed;
  }
  if (platform::os().mtd_mark_bad_block(store.fd, block) != 0) {
    platform::report_errno("PTB MEMSETBADBLOCK");
    platform::err("PTB block erase failed and could not be marked bad.\n");
    return Outcome::failed;
  }
  store.retired = true;
  platform::err("PTB block 0x%08x failed and is marked bad.\n", block);
  if (block != home) {
    // The home stays the first good block, but its span now holds a bad
    // block: the table cannot be stored.
    platform::err("PTB needs %u good erase blocks from 0x%08x, block 0x%08x is bad.\n", store.blocks, home,
                  block);
    return Outcome::failed;
  }
  return Outcome::moved_on;
}

uint32_t block_at(const Store &store, uint32_t home, uint32_t k) { return home + k * store.info.erasesize; }

// Erases the span; stored when every block erased. Any erase error but EIO
// fails the store: the request was refused, nothing says the block is worn.
Outcome erase_span(Store &store, uint32_t home) {
  for (uint32_t k = 0; k < store.blocks; ++k) {
    const uint32_t block = block_at(store, home, k);
    if (platform::os().mtd_erase(store.fd, block, store.info.erasesize) == 0) {
      continue;
    }
    const int error = errno;
    platform::report_errno("PTB MEMERASE");
    if (error != EIO) {
      platform::err("PTB block erase failed and could not be marked bad.\n");
      return Outcome::failed;
    }
    return retire(store, home, block);
  }
  return Outcome::stored;
}

// Programs the span block by block, so that a failure names its block; a
// short count is an EIO too. Any other error fails the store.
Outcome write_span(Store &store, const uint8_t *table, uint32_t home) {
  const uint32_t es = store.info.erasesize;
  for (uint32_t k = 0; k < store.blocks; ++k) {
    const uint32_t block = block_at(store, home, k);
    const ssize_t written = platform::os().pwrite(store.fd, table + size_t{k} * es, es, block);
    if (written == static_cast<ssize_t>(es)) {
      continue;
    }
    platform::report_transfer("pwrite PTB", written);
    return errno == EIO ? retire(store, home, block) : Outcome::failed;
  }
  return Outcome::stored;
}

// Reads the span back block by block: the store only counts when flash holds
// exactly what was written, with no uncorrectable ECC error on the way. A
// read that fails retires nothing.
Outcome verify_span(Store &store, const uint8_t *table, uint32_t home) {
  const uint32_t es = store.info.erasesize;
  PtbBuffer back = PtbBuffer::allocate(es);
  if (!back) {
    errno = ENOMEM;
    platform::report_errno("pread PTB");
    return Outcome::failed;
  }
  for (uint32_t k = 0; k < store.blocks; ++k) {
    const uint32_t block = block_at(store, home, k);
    const int read = read_checked(store.fd, back.data(), es, block);
    if (read < 0) {
      return Outcome::failed;
    }
    if (read > 0) {
      platform::err("PTB read back hit an uncorrectable ECC error.\n");
      return retire(store, home, block);
    }
    if (std::memcmp(back.data(), table + size_t{k} * es, es) != 0) {
      platform::err("PTB read back differs from what was written.\n");
      return retire(store, home, block);
    }
  }
  return Outcome::stored;
}

// Erases, stamps, writes and reads back the span at `home`, the header
// checksum printed before the write.
Outcome store_at(Store &store, uint8_t *table, uint32_t home) {
  if (const Outcome erased = erase_span(store, home); erased != Outcome::stored) {
    return erased;
  }
  stamp(table);
  platform::out("The header crc32 is 0x%08x \n", common::get_le32(table + header_crc32));
  if (const Outcome written = write_span(store, table, home); written != Outcome::stored) {
    return written;
  }
  return verify_span(store, table, home);
}

// Stores the table in the first good block whose span is good; a worn home
// sends the store on to the next good block. 0, or -1 after a message.
int store_table(int fd, const platform::MtdInfo &info, uint8_t *table) {
  Store store{fd, info, span_blocks(info.erasesize), false};
  uint64_t from = 0;
  for (;;) {
    const int64_t home = find_home(fd, info, from);
    if (home < 0) {
      return -1;
    }
    const auto offset = static_cast<uint32_t>(home);
    if (check_span(fd, info, offset, store.blocks) != 0) {
      return -1;
    }
    const Outcome outcome = store_at(store, table, offset);
    if (outcome != Outcome::moved_on) {
      return outcome == Outcome::stored ? 0 : -1;
    }
    from = uint64_t{offset} + info.erasesize;
  }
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
  // A table read with an uncorrectable page is garbled: it is never handed
  // over, so that no store can write the garbage back with a fresh checksum.
  const int read = read_checked(fd, buffer.data(), length, offset);
  if (read < 0) {
    return -1;
  }
  if (read > 0) {
    platform::err("PTB read hit an uncorrectable ECC error, the table is not used.\n");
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
  return store_table(fd, info, table.data());
}

} // namespace ptb
