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

// The table's home for a read: the first good block from `from` on. Its
// offset, or -1 after a message. A device reporting no erase size gives no
// step past a bad block 0: no other block can be probed, so there is no good
// block.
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
// or reads back other bytes than were written twice in a row, is worn: it is
// marked bad, so that the next good block really becomes the table's home
// for every later read (the boot loader's too). The table moves at most once
// per store: with erase blocks of 40960 bytes or more that retires one block
// per store; with smaller ones the whole span moves past the worn block (the
// blocks before it are retired too, since the boot loader reads the table
// from the first good block on), and one process retires at most one span's
// worth of blocks. So a fault of the whole device cannot retire the whole
// partition.
struct Store {
  int fd;
  const platform::MtdInfo &info;
  uint32_t blocks; // the span: blocks of the table from its home on
  bool moved;      // the table has moved once in this store
  uint64_t resume; // where the search goes on after the move
  // The blocks a move past a bad block retires, marked only once the span
  // behind it has proved good: a move that cannot end in a stored table
  // marks nothing and leaves the old table where the boot loader finds it.
  // (A worn block's move retires them at once: the erase has begun.)
  uint32_t retire_from = 0, retire_count = 0, moved_past = 0;
};

enum class Outcome { stored, moved_on, failed };

uint32_t block_at(const Store &store, uint32_t home, uint32_t k) { return home + k * store.info.erasesize; }

void report_no_marker(uint64_t block) {
  platform::err("PTB block 0x%08x is not marked bad on flash, the boot loader will find no table at the next "
                "boot.\n",
                static_cast<uint32_t>(block));
}

void report_unreadable_marker(uint64_t block) {
  platform::err("PTB block 0x%08x bad-block marker cannot be read, no further block is marked bad.\n",
                static_cast<uint32_t>(block));
}

// Marks `block` bad. true when its marker is on flash: a failed
// MEMSETBADBLOCK is answered by the marker read back raw, since the kernel
// holds the block bad in memory whatever reached the flash, while the boot
// loader goes by the marker alone. false after a message.
bool mark_bad(const Store &store, uint32_t block) {
  ++platform::os().blocks_marked_bad; // every attempt counts: the kernel holds the block bad from here on
  if (platform::os().mtd_mark_bad_block(store.fd, block) == 0) {
    return true;
  }
  platform::report_errno("PTB MEMSETBADBLOCK");
  switch (platform::read_marker(store.fd, block, store.info)) {
  case platform::Marker::present:
    return true;
  case platform::Marker::absent:
    report_no_marker(block);
    return false;
  case platform::Marker::error:
    report_unreadable_marker(block);
    return false;
  }
  return false;
}

// Whether the table may move once more, retiring `count` more blocks; a
// message when not.
bool may_move(const Store &store, uint32_t count) {
  if (store.moved) {
    platform::err(store.blocks == 1
                      ? "PTB store failed in a second block, no further block is marked bad.\n"
                      : "PTB store failed again after the table moved, no further block is marked bad.\n");
    return false;
  }
  if (store.blocks > 1 && platform::os().blocks_marked_bad + count > store.blocks) {
    platform::err(
        "PTB store would mark more than %u blocks bad in one run, no further block is marked bad.\n",
        store.blocks);
    return false;
  }
  return true;
}

// Moves the table past the bad block at index k of the span at `home`: the
// `k` blocks before it are to be retired, so that the first good block lies
// behind it. moved_on.
Outcome move_past(Store &store, uint32_t home, uint32_t k) {
  const uint32_t bad = block_at(store, home, k);
  store.retire_from = home;
  store.retire_count = k;
  store.moved_past = bad;
  store.moved = true;
  store.resume = uint64_t{bad} + store.info.erasesize;
  return Outcome::moved_on;
}

// Retires the blocks the move left to retire, now that the span behind the
// bad block is good: true, or false after a message.
bool retire_moved_blocks(Store &store) {
  const uint32_t count = store.retire_count;
  store.retire_count = 0;
  for (uint32_t j = 0; j < count; ++j) {
    const uint32_t block = block_at(store, store.retire_from, j);
    if (!mark_bad(store, block)) {
      return false;
    }
    platform::err("PTB block 0x%08x is marked bad to move the table past block 0x%08x.\n", block,
                  store.moved_past);
  }
  return true;
}

// Retires the worn block at index k of the span at `home`, and the blocks
// before it: moved_on, or failed after a message.
Outcome retire(Store &store, uint32_t home, uint32_t k) {
  if (!may_move(store, k + 1)) {
    return Outcome::failed;
  }
  const uint32_t block = block_at(store, home, k);
  if (!mark_bad(store, block)) {
    return Outcome::failed;
  }
  platform::err("PTB block 0x%08x failed and is marked bad.\n", block);
  // The span's first blocks are erased already: they hold no table to keep.
  (void)move_past(store, home, k);
  return retire_moved_blocks(store) ? Outcome::moved_on : Outcome::failed;
}

// How the boot loader will see the block at `offset`: good, bad (a marker
// on flash), or error after a message. A block the kernel calls bad but
// whose marker is not on flash is where the boot loader will look, and it
// cannot be written until the next boot: error. Once the table has moved, a
// failing query is answered by the marker too (a block without one is where
// the boot loader looks, so it is used).
platform::BlockState seen_at(const Store &store, uint64_t offset) {
  const int answer = platform::os().mtd_get_bad_block(store.fd, static_cast<int64_t>(offset));
  if (answer == 0) {
    return platform::BlockState::good;
  }
  if (answer < 0) {
    platform::report_errno("ioctl(MEMGETBADBLOCK)");
    if (!store.moved) {
      return platform::BlockState::error;
    }
  }
  switch (platform::read_marker(store.fd, offset, store.info)) {
  case platform::Marker::present:
    return platform::BlockState::bad;
  case platform::Marker::absent:
    if (answer < 0) {
      return platform::BlockState::good;
    }
    report_no_marker(offset);
    return platform::BlockState::error;
  case platform::Marker::error:
    report_unreadable_marker(offset);
    return platform::BlockState::error;
  }
  return platform::BlockState::error;
}

// The table's home for a store: the first good block from `from` on (the
// store has refused erase sizes below 4096, so there is a step). Its offset,
// or -1 after a message.
int64_t find_store_home(const Store &store, uint64_t from) {
  const uint32_t es = store.info.erasesize;
  for (uint64_t offset = from; offset < store.info.size; offset += es) {
    const platform::BlockState state = seen_at(store, offset);
    if (state == platform::BlockState::good) {
      return static_cast<int64_t>(offset);
    }
    if (state == platform::BlockState::error) {
      return -1;
    }
  }
  platform::err("Can't find good block in PTB.\n");
  return -1;
}

// The blocks after the first of a span must all be good: the table is read
// back from consecutive blocks. The index of the first bad one (0 when all
// are good), or -1 after a message.
int64_t check_span(const Store &store, uint32_t home) {
  const platform::MtdInfo &info = store.info;
  if (uint64_t{home} + uint64_t{store.blocks} * info.erasesize > info.size) {
    platform::err("PTB needs %u erase blocks from 0x%08x, past the end of the device.\n", store.blocks, home);
    return -1;
  }
  for (uint32_t k = 1; k < store.blocks; ++k) {
    const platform::BlockState state = seen_at(store, block_at(store, home, k));
    if (state == platform::BlockState::error) {
      return -1;
    }
    if (state == platform::BlockState::bad) {
      return k;
    }
  }
  return 0;
}

// Moves the span at `home` past its bad block at index k: moved_on, or
// failed after a message (the span refusal once the table has moved).
Outcome move_span(Store &store, uint32_t home, uint32_t k) {
  if (store.moved) {
    platform::err("PTB needs %u good erase blocks from 0x%08x, block 0x%08x is bad.\n", store.blocks, home,
                  block_at(store, home, k));
    return Outcome::failed;
  }
  return may_move(store, k) ? move_past(store, home, k) : Outcome::failed;
}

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
    return retire(store, home, k);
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
    return errno == EIO ? retire(store, home, k) : Outcome::failed;
  }
  return Outcome::stored;
}

// The read-back of a span: equal, a block (its index) that differs or hit
// an uncorrectable ECC error, or a read that failed (after its message).
struct ReadBack {
  enum { equal, differs, failed } result;
  uint32_t k;
};

// Reads the span back block by block: the store only counts when flash holds
// exactly what was written, with no uncorrectable ECC error on the way.
ReadBack verify_span(Store &store, const uint8_t *table, uint32_t home) {
  const uint32_t es = store.info.erasesize;
  PtbBuffer back = PtbBuffer::allocate(es);
  if (!back) {
    errno = ENOMEM;
    platform::report_errno("pread PTB");
    return {ReadBack::failed, 0};
  }
  for (uint32_t k = 0; k < store.blocks; ++k) {
    const int read = read_checked(store.fd, back.data(), es, block_at(store, home, k));
    if (read < 0) {
      return {ReadBack::failed, k};
    }
    if (read > 0) {
      platform::err("PTB read back hit an uncorrectable ECC error.\n");
      return {ReadBack::differs, k};
    }
    if (std::memcmp(back.data(), table + size_t{k} * es, es) != 0) {
      platform::err("PTB read back differs from what was written.\n");
      return {ReadBack::differs, k};
    }
  }
  return {ReadBack::equal, 0};
}

// Erases, stamps, writes and reads back the span at `home`, the header
// checksum printed before each write. A read-back difference is tried once
// more from the erase on (another writer of the device may have programmed
// or erased in between); only a second one retires the block.
Outcome store_at(Store &store, uint8_t *table, uint32_t home) {
  for (int attempt = 0;; ++attempt) {
    if (const Outcome erased = erase_span(store, home); erased != Outcome::stored) {
      return erased;
    }
    stamp(table);
    platform::out("The header crc32 is 0x%08x \n", common::get_le32(table + header_crc32));
    if (const Outcome written = write_span(store, table, home); written != Outcome::stored) {
      return written;
    }
    const ReadBack back = verify_span(store, table, home);
    if (back.result == ReadBack::equal) {
      return Outcome::stored;
    }
    if (back.result == ReadBack::failed) {
      return Outcome::failed;
    }
    if (attempt > 0) {
      return retire(store, home, back.k);
    }
  }
}

// Stores the table in the first good block whose span is good; a worn or
// bad block sends the store on, once, past it. 0, or -1 after a message.
int store_table(int fd, const platform::MtdInfo &info, uint8_t *table) {
  Store store{fd, info, span_blocks(info.erasesize), false, 0};
  for (;;) {
    const int64_t home = find_store_home(store, store.resume);
    if (home < 0) {
      return -1;
    }
    const auto offset = static_cast<uint32_t>(home);
    const int64_t bad = check_span(store, offset);
    if (bad < 0) {
      return -1;
    }
    if (bad == 0 && !retire_moved_blocks(store)) {
      return -1;
    }
    const Outcome outcome =
        bad > 0 ? move_span(store, offset, static_cast<uint32_t>(bad)) : store_at(store, table, offset);
    if (outcome != Outcome::moved_on) {
      return outcome == Outcome::stored ? 0 : -1;
    }
  }
}

bool checksum_matches(const uint8_t *table) {
  return common::get_le32(table + header_crc32) == common::crc32(table + crc_begin, table_size - crc_begin);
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
  buffer.set_checksum_matches(checksum_matches(buffer.data()));
  table = std::move(buffer);
  return 0;
}

bool checksum_sound(const PtbBuffer &table) {
  if (table.checksum_matches()) {
    return true;
  }
  platform::err("PTB checksum does not match its bytes, the table is not changed.\n");
  return false;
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
  // A table damaged without an ECC report (a cut program, another writer's
  // page) is not stamped anew: its garbage would become authoritative.
  if (!checksum_sound(table)) {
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
