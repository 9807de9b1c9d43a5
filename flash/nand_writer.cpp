// NAND section writer: one package section into one raw NAND partition,
// page by page from the start of the partition, then recorded in the
// partition's PTB entry. Its steps, in the order it takes them: geometry,
// fit, erase, page loop with bad-block skipping, read-back, record; each
// returns 0, or -1 after its own report.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "common/crc64.h"
#include "common/records.h"
#include "common/text.h"
#include "flash/flash.h"
#include "flash/package_crc.h"
#include "platform/bad_blocks.h"
#include "platform/console.h"
#include "platform/descriptor.h"
#include "platform/input_file.h"
#include "platform/platform.h"
#include "ptb/ptb.h"

namespace flash {
namespace {

// The largest accepted page.
constexpr uint32_t max_page_size = 2048;

// Sections and partitions of 2^31 bytes or more do not fit the signed
// 32-bit counts and positions the writer works with.
constexpr uint64_t size_limit = uint64_t{1} << 31;

// The process-wide page buffer: the page taken from the package. Static, so
// there is no allocation that can fail.
uint8_t page_buffer[max_page_size];

// Accepted geometries: spare-area size and page size. The erase block must
// hold whole pages, so that the pages of a block can be counted.
bool is_normal_nand(const platform::MtdInfo &info) {
  struct Pair {
    uint32_t oobsize;
    uint32_t writesize;
  };
  constexpr Pair accepted[] = {{16, 512}, {8, 256}, {64, 2048}, {128, 2048}};
  for (const Pair &pair : accepted) {
    if (info.oobsize == pair.oobsize && info.writesize == pair.writesize) {
      return info.erasesize != 0 && info.erasesize % info.writesize == 0;
    }
  }
  return false;
}

// A section or partition of 2^31 bytes or more would overflow the signed
// positions of the page loop: refused with a message. 0, or -1 when refused.
int check_size_limits(const common::WriteRequest &request, const platform::MtdInfo &info) {
  if (request.size >= size_limit) {
    platform::err("Image %u bytes is too large (2 GiB or more), not written\n", request.size);
    return -1;
  }
  if (info.size >= size_limit) {
    platform::err("Device size %u bytes is too large (2 GiB or more), not written\n", info.size);
    return -1;
  }
  return 0;
}

// Geometry: the device's MEMGETINFO, which must describe normal NAND within
// the size limits. 0, or -1 after a message.
int check_geometry(int device, const common::WriteRequest &request, platform::MtdInfo &info) {
  if (platform::os().mtd_get_info(device, &info) != 0) {
    platform::report_errno("MEMGETINFO");
    return -1;
  }
  if (!is_normal_nand(info)) {
    platform::err("Unknown flash (not normal NAND)\n");
    return -1;
  }
  return check_size_limits(request, info);
}

// The one verdict of a section that did not reach the flash whole: -1, with
// its line when section bytes remain unwritten (a stop on an empty section
// has only its own report).
int unwritten(int32_t remaining) {
  if (remaining > 0) {
    platform::err("Data was only partially written due to error\n");
  }
  return -1;
}

void report_skipped(uint64_t start) {
  const auto at = static_cast<uint32_t>(start);
  platform::err("Bad block at %x, %u block(s) from %x will be skipped\n", at, 1u, at);
}

// Where a walk through the partition enters an erase block, moves its offset
// past bad blocks to the next good one, so that each block is asked about
// once and a run of bad blocks is skipped whole; with `report` each skipped
// block gets its line. The search is not bounded by the partition: a bad
// last block leads to a query at the partition's end, which the device
// refuses. 0, or -1 after the query's report.
int enter_block(int device, uint32_t erasesize, uint32_t &offset, bool report) {
  if (offset % erasesize != 0) {
    return 0;
  }
  const platform::GoodBlock good =
      platform::find_good_block(device, offset, erasesize, UINT64_MAX, report ? report_skipped : nullptr);
  offset = static_cast<uint32_t>(good.offset);
  return good.state == platform::BlockState::good ? 0 : -1;
}

// Where the section's bytes come from. From the package file with a
// verified hash, the bytes are read a hash piece at a time and each piece is
// checked before any of it is used, so that no byte another process put into
// the file after its verification reaches flash.
struct Feed {
  int input = -1;                  // the package file, positioned at the next byte
  const uint8_t *memory = nullptr; // or the section in memory, checked before the update's first write
  const common::SectionHash *verified = nullptr;
  const char *changed = nullptr; // the line when a piece differs ("%s": the device path)
  const char *path = nullptr;
  uint64_t taken = 0;
  uint64_t piece_start = 0; // the piece in piece_buffer: its section offset and length
  uint64_t piece_length = 0;
};

// The verified piece being taken from.
uint8_t piece_buffer[common::hash_chunk_size];

// Reports a read of the package file that returned `got` instead of the bytes asked for.
void report_short_read(ssize_t got) {
  if (got == 0) {
    platform::err("read file return 0 size!\n");
  } else {
    platform::report_transfer("File I/O error on input file", got);
  }
}

// Reads the next hash piece of the section (taken is at its start) and
// checks it against the verified hash. 0, or -1 after the message.
int read_piece(Feed &feed) {
  const uint64_t index = feed.taken / common::hash_chunk_size;
  const uint64_t left = feed.verified->length - feed.taken;
  const auto want = static_cast<size_t>(left < common::hash_chunk_size ? left : common::hash_chunk_size);
  if (const ssize_t got = platform::os().read(feed.input, piece_buffer, want);
      got != static_cast<ssize_t>(want)) {
    report_short_read(got);
    return -1;
  }
  if (index >= feed.verified->chunks.size() ||
      common::crc64_update(0, piece_buffer, want) != feed.verified->chunks[index]) {
    platform::err(feed.changed, feed.path);
    return -1;
  }
  feed.piece_start = feed.taken;
  feed.piece_length = want;
  return 0;
}

// Takes the next `length` bytes of verified pieces into `to`. 0 or -1.
int take_verified(Feed &feed, uint8_t *to, uint32_t length) {
  while (length != 0) {
    if (feed.taken == feed.piece_start + feed.piece_length && read_piece(feed) != 0) {
      return -1;
    }
    const uint64_t in_piece = feed.piece_start + feed.piece_length - feed.taken;
    const uint32_t n = length < in_piece ? length : static_cast<uint32_t>(in_piece);
    std::memcpy(to, piece_buffer + (feed.taken - feed.piece_start), n);
    to += n;
    length -= n;
    feed.taken += n;
  }
  return 0;
}

// Takes the next `length` section bytes into `to`. 0, or -1 after the
// message of a read that came up short or of a piece that differs.
int take(Feed &feed, uint8_t *to, uint32_t length) {
  if (feed.memory != nullptr) {
    std::memcpy(to, feed.memory + feed.taken, length);
  } else if (feed.verified != nullptr) {
    return take_verified(feed, to, length);
  } else if (const ssize_t got = platform::os().read(feed.input, to, length);
             got != static_cast<ssize_t>(length)) {
    report_short_read(got);
    return -1;
  }
  feed.taken += length;
  return 0;
}

// The section bytes of the next `span` bytes of flash: all of them, or,
// when `pad` is set, the remaining ones, the rest up to the span's end
// filled with 0xFF.
uint32_t section_bytes_of(const common::WriteRequest &request, int32_t remaining, uint32_t span) {
  if (request.pad != 0 && remaining < static_cast<int32_t>(span)) {
    return static_cast<uint32_t>(remaining);
  }
  return span;
}

// Takes the next page of the section into page_buffer, a partial last page
// filled with 0xFF when `pad` is set. The count taken, or -1 after its
// message.
int32_t take_page(Feed &feed, const common::WriteRequest &request, int32_t remaining, uint32_t page) {
  const uint32_t length = section_bytes_of(request, remaining, page);
  std::memset(page_buffer + length, 0xFF, page - length);
  if (take(feed, page_buffer, length) != 0) {
    return -1;
  }
  return static_cast<int32_t>(length);
}

// Pages the good erase blocks of the partition can take, one bad-block query
// per block. 0 and the count, or -1 after reporting a failed query.
int count_good_pages(int device, const platform::MtdInfo &info, uint64_t *pages) {
  *pages = 0;
  for (uint64_t start = 0; start < info.size; start += info.erasesize) {
    const platform::BlockState state = platform::block_state(device, start);
    if (state == platform::BlockState::error) {
      return -1;
    }
    if (state == platform::BlockState::good) {
      const uint64_t room = info.size - start < info.erasesize ? info.size - start : info.erasesize;
      *pages += room / info.writesize;
    }
  }
  return 0;
}

// Fit, before anything is erased: a section without padding must be whole
// pages, and the section's pages, a padded last page included, must fit into
// the good blocks of the partition. 0, or -1 after the size report.
int check_fit(int device, const common::WriteRequest &request, const platform::MtdInfo &info) {
  const auto whole = static_cast<int32_t>(request.size);
  if (request.pad == 0 && request.size % info.writesize != 0) {
    platform::err("Input file is not page aligned\n");
    return unwritten(whole);
  }
  uint64_t good_pages = 0;
  if (count_good_pages(device, info, &good_pages) != 0) {
    return unwritten(whole);
  }
  const uint64_t pages = (uint64_t{request.size} + info.writesize - 1) / info.writesize;
  if (pages <= good_pages) {
    return 0;
  }
  platform::err("Image %d bytes, NAND page %d bytes, OOB area %u bytes, device size %u bytes\n", whole,
                static_cast<int>(info.writesize), info.oobsize, info.size);
  // No call failed here: the report names the lack of room.
  errno = ENOSPC;
  platform::report_errno("Input file does not fit into device");
  return unwritten(whole);
}

// Erases the whole partition with the external command. 0 on its status 0,
// otherwise -1 after the message.
int erase_partition(const char *path) {
  char command[96];
  std::snprintf(command, sizeof command, "/usr/sbin/flash_eraseall %s ", path);
  if (platform::os().run_command(command) != 0) {
    platform::err("Fail on erase mtd device!\n");
    return -1;
  }
  return 0;
}

// The page loop: copies the section from the package file (positioned at its
// start) to the partition from offset 0, skipping bad blocks. 0 when the
// whole section is on flash, otherwise -1 after the messages.
int write_pages(int device, Feed &feed, const common::WriteRequest &request, const platform::MtdInfo &info) {
  int32_t remaining = static_cast<int32_t>(request.size);
  uint32_t offset = 0;
  while (remaining != 0 && offset < info.size) {
    if (enter_block(device, info.erasesize, offset, true) != 0) {
      break;
    }
    const int32_t taken = take_page(feed, request, remaining, info.writesize);
    if (taken < 0) {
      break;
    }
    const ssize_t put = platform::os().pwrite(device, page_buffer, info.writesize, offset);
    if (put != static_cast<ssize_t>(info.writesize)) {
      platform::report_transfer("pwrite", put);
      break;
    }
    remaining -= taken;
    offset += info.writesize;
  }
  return remaining == 0 ? 0 : unwritten(remaining);
}

// The character device hands back data even after an uncorrectable ECC
// error; only the failure count shows it. 0 when no failure was counted
// since `before`; otherwise -1 after the message.
int check_ecc(int device, const platform::MtdEccStats &before, const char *path) {
  platform::MtdEccStats now;
  if (platform::os().mtd_get_ecc_stats(device, &now) != 0) {
    platform::report_errno("ECCGETSTATS");
    platform::err("Read back of %s failed\n", path);
    return -1;
  }
  if (now.failed != before.failed) {
    platform::err("Read back of %s: uncorrectable ECC error\n", path);
    return -1;
  }
  return 0;
}

// Reports a read-back that could not be made: -1.
int read_back_failed(const char *path) {
  platform::err("Read back of %s failed\n", path);
  return -1;
}

// Compares the pages of one read-back span. 0, or -1 after naming the first
// page that differs (or the ECC failure that garbled it).
int compare_pages(int device, const uint8_t *flash, const uint8_t *image, uint32_t span, uint32_t page,
                  uint32_t offset, const platform::MtdEccStats &before, const char *path) {
  for (uint32_t at = 0; at < span; at += page) {
    if (std::memcmp(flash + at, image + at, page) != 0) {
      // A page that failed its ECC comes back garbled: name the cause.
      if (check_ecc(device, before, path) == 0) {
        platform::err("Read back of %s differs from the image at 0x%08x\n", path, offset + at);
      }
      return -1;
    }
  }
  return 0;
}

// One erase block of the read-back: the written pages of the good block at
// `offset` in one device read, compared page by page with the section bytes
// taken for them (0xFF padding included). The section bytes it took, or -1
// after a message.
int32_t read_back_block(int device, Feed &feed, const common::WriteRequest &request,
                        const platform::MtdInfo &info, int32_t remaining, uint32_t offset,
                        const platform::MtdEccStats &before, const char *path, std::vector<uint8_t> &flash,
                        std::vector<uint8_t> &image) {
  const uint32_t block_end = offset - offset % info.erasesize + info.erasesize;
  const uint32_t room = (block_end < info.size ? block_end : info.size) - offset;
  const uint64_t wanted_pages =
      (uint64_t{static_cast<uint32_t>(remaining)} + info.writesize - 1) / info.writesize;
  const uint32_t span =
      static_cast<uint32_t>(wanted_pages * info.writesize < room ? wanted_pages * info.writesize
                                                                 : room / info.writesize * info.writesize);
  const uint32_t length = section_bytes_of(request, remaining, span);
  std::memset(image.data() + length, 0xFF, span - length);
  if (take(feed, image.data(), length) != 0) {
    return read_back_failed(path);
  }
  const ssize_t got = platform::os().pread(device, flash.data(), span, offset);
  if (got != static_cast<ssize_t>(span)) {
    platform::report_transfer("pread", got);
    return read_back_failed(path);
  }
  if (compare_pages(device, flash.data(), image.data(), span, info.writesize, offset, before, path) != 0) {
    return -1;
  }
  return static_cast<int32_t>(length);
}

// Reads every written page back through the same bad-block skipping, one
// device read per erase block, and compares it with the section as written
// (0xFF padding included), taken again from its source (from the package
// file without a hash check). Neither the erase
// command's status nor a successful pwrite proves what the pages hold. 0, or
// -1 after a message.
int read_back(int device, Feed &feed, const common::WriteRequest &request, const platform::MtdInfo &info,
              const char *path) {
  platform::MtdEccStats before;
  if (platform::os().mtd_get_ecc_stats(device, &before) != 0) {
    platform::report_errno("ECCGETSTATS");
    return read_back_failed(path);
  }
  if (feed.memory == nullptr && platform::os().lseek(feed.input, request.offset, platform::Whence::set) < 0) {
    platform::report_errno("File I/O error on input file");
    return read_back_failed(path);
  }
  std::vector<uint8_t> flash(info.erasesize);
  std::vector<uint8_t> image(info.erasesize);
  int32_t remaining = static_cast<int32_t>(request.size);
  uint32_t offset = 0;
  while (remaining != 0) {
    if (offset >= info.size || enter_block(device, info.erasesize, offset, false) != 0 ||
        offset >= info.size) {
      return read_back_failed(path);
    }
    const int32_t taken =
        read_back_block(device, feed, request, info, remaining, offset, before, path, flash, image);
    if (taken < 0) {
      return -1;
    }
    remaining -= taken;
    offset += (static_cast<uint32_t>(taken) + info.writesize - 1) / info.writesize * info.writesize;
  }
  return check_ecc(device, before, path);
}

// The position of the name among the first 17 partition names, or -1.
int partition_index(const char (&name)[32]) {
  const std::string_view wanted(name, strnlen(name, sizeof name));
  for (int i = 0; i < ptb::known_partition_count; ++i) {
    if (wanted == ptb::partition_names[i]) {
      return i;
    }
  }
  return -1;
}

// Stores the section in the PTB entry at `index` by one read-modify-write;
// the ptb record itself is stored again unchanged. 0 or -1 after its message.
int store_entry(int index, const common::WriteRequest &request, uint32_t checksum) {
  ptb::PtbBuffer table;
  if (ptb::flprog_get_part_table(table) != 0) {
    platform::err("flprog_get_part_table faild!\n");
    return -1;
  }
  if (index != ptb::part_ptb) {
    uint8_t *entry = table.data() + ptb::entry_offset(index);
    common::put_le32(entry + ptb::entry_img_len, request.size);
    common::put_le32(entry + ptb::entry_crc32, checksum);
    common::put_le32(entry + ptb::entry_flag, request.flag);
    common::put_le32(entry + ptb::entry_mem_addr, request.addr);
    common::put_le32(entry + ptb::entry_ver_num, request.version);
    common::put_le32(entry + ptb::entry_ver_date, request.date);
  }
  if (ptb::flprog_set_part_table(std::move(table)) != 0) {
    platform::err("flprog_set_part_table faild!\n");
    return -1;
  }
  return 0;
}

// Record: prints the section's length and checksum (the source's, or the
// package file's CRC-32 computed now), stores them with the
// request's fields in the partition's PTB entry and flushes the buffers.
// 0, or -1 after a message.
int record_section(const char *package, const common::WriteRequest &request, const SectionSource *source) {
  // The checksum covers the whole package file, not the section: the boot
  // loader's records carry it that way.
  uint32_t checksum = 0xFFFFFFFFu;
  if (source != nullptr) {
    checksum = source->package_crc; // taken before the first write, in a pass the hashes cover
  } else {
    (void)package_crc32(package, &checksum); // it reports its own failure; the record keeps the preset
  }
  platform::out("image_length = 0x%08x\n", request.size);
  platform::out("image_crc = 0x%08x\n", checksum);

  const int index = partition_index(request.name);
  if (index < 0) {
    platform::err("Not valid image, exit without update ptb!\n");
    return -1;
  }
  if (store_entry(index, request, checksum) != 0) {
    return -1;
  }
  platform::os().sync();
  return 0;
}

// The request's device path, NUL-terminated.
struct DevicePath {
  char text[sizeof(common::WriteRequest::path) + 1] = {};
  explicit DevicePath(const common::WriteRequest &request) {
    std::memcpy(text, request.path, strnlen(request.path, sizeof request.path));
  }
};

// Opens the request's device read-write and checks its geometry: the open
// descriptor, or -1 after the report of the first check that failed.
int open_device(const char *path, const common::WriteRequest &request, platform::MtdInfo &info) {
  platform::Descriptor device(platform::os().open(path, platform::open_read_write));
  if (!device.is_open()) {
    platform::report_errno("open flash");
    return -1;
  }
  if (check_geometry(device.get(), request, info) != 0) {
    return -1;
  }
  return device.release();
}

} // namespace

int check_section_fits(const common::WriteRequest &request) {
  const DevicePath path(request);
  platform::MtdInfo info;
  const platform::Descriptor device(open_device(path.text, request, info));
  if (!device.is_open()) {
    return -1;
  }
  return check_fit(device.get(), request, info);
}

namespace {

// The writer's steps for a section from the package file or, with a source
// holding its bytes, from memory; with a source, the bytes taken are checked
// against its verified hash and its checksum is recorded.
int write_section(const char *package, const common::WriteRequest &request, const SectionSource *source) {
  std::memset(page_buffer, 0, sizeof page_buffer);
  const DevicePath device_path(request);
  const char *path = device_path.text;

  platform::MtdInfo info;
  platform::Descriptor device(open_device(path, request, info));
  if (!device.is_open()) {
    return -1;
  }
  Feed feed;
  feed.memory = source != nullptr ? source->bytes : nullptr;
  feed.verified = source != nullptr ? source->verified : nullptr;
  feed.path = path;
  platform::Descriptor input(-1);
  if (feed.memory == nullptr) {
    input = platform::Descriptor(platform::open_input_file(package));
    if (!input.is_open()) {
      platform::report_errno("open input file");
      return -1;
    }
    // Not checked: a position past the end shows as a read of 0 bytes.
    (void)platform::os().lseek(input.get(), request.offset, platform::Whence::set);
    feed.input = input.get();
  }
  feed.changed = "Package bytes for %s differ from the verified package, not written\n";
  // The read-back compares every page with the package bytes read again,
  // without hashing them again: the pages hold only pieces whose hash matched
  // the verified one, so bytes read again that equal the pages are the
  // verified bytes, and bytes another process changed since differ from the
  // pages and fail the compare.
  Feed again = feed;
  again.verified = nullptr;
  if (check_fit(device.get(), request, info) != 0) {
    return -1;
  }
  // From the erase to the record the partition holds no image: no reader of
  // the console may hold the work up, so what it does not take waits until
  // the section is recorded.
  const platform::OutputHold hold;
  if (erase_partition(path) != 0 || write_pages(device.get(), feed, request, info) != 0 ||
      read_back(device.get(), again, request, info, path) != 0) {
    return -1;
  }
  input.close();
  device.close();
  return record_section(package, request, source);
}

} // namespace

int nand_flash_write_file(const char *package, const common::WriteRequest &request) {
  return write_section(package, request, nullptr);
}

int nand_flash_write_verified(const char *package, const common::WriteRequest &request,
                              const SectionSource &source) {
  return write_section(package, request, &source);
}

} // namespace flash
