/*
 * Simulates a NAND chip in memory: a block without storage reads as 0xFF, and programming only
 * clears bits until an erase. Device calls start in injected_failure, which counts them and
 * applies the power cut and the Nth-operation faults; they then look up faults tied to a block,
 * page or offset and leave through finish, which logs the outcome and sets errno. Misuse such as
 * programming a unit twice is recorded in violations_ without failing the write. Bad blocks live
 * in two sets, the in-memory table bad_ and the on-chip markers marked_, and a reload rebuilds the
 * first from the second.
 */
#include "platform/sim/nand_sim.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace sim {
namespace {

constexpr uint8_t erased = 0xFF;
// mtd_info_user as the kernel reports a NAND chip: MTD_NANDFLASH, MTD_CAP_NANDFLASH.
constexpr uint8_t mtd_nand_flash = 4;
constexpr uint32_t mtd_writeable = 0x400;
// Software Hamming ECC covers 256 bytes per step; an uncorrectable page fails
// every step, and the data handed back is not what was stored.
constexpr uint32_t ecc_step = 256;
constexpr uint8_t ecc_garble = 0xA5;
// The bad-block marker goes into the first and the second page of a block
// (the SLC chips of the real-kernel tier mark both).
constexpr uint32_t marker_pages = 2;
constexpr uint8_t marker_byte = 0x00;
// Where the kernel puts the marker in the spare area (NAND_BBM_POS_LARGE,
// NAND_BBM_POS_SMALL).
constexpr uint32_t small_page = 512;
constexpr size_t marker_pos_large = 0;
constexpr size_t marker_pos_small = 5;

// Only these kinds use up the power budget; reads and queries do not.
bool mutating(OpKind kind) {
  return kind == OpKind::erase || kind == OpKind::write || kind == OpKind::mark_bad;
}

// The first entry for a key wins, so adding a second fault for the same key changes nothing. The
// pointer refers into the vector and holds only until that grows.
template <typename Key> const int *find_fault(const std::vector<std::pair<Key, int>> &faults, Key key) {
  for (const auto &fault : faults) {
    if (fault.first == key) {
      return &fault.second;
    }
  }
  return nullptr;
}

} // namespace

// A 2048-byte page is programmed in four units of 512 bytes; other page sizes are programmed
// whole.
uint32_t default_min_write(uint32_t writesize) { return writesize == 2048 ? writesize / 4 : writesize; }

bool PowerSupply::allow(bool is_mutating) {
  if (cut_) {
    return false;
  }
  // The cut comes with the first call after the budget is spent, whatever its kind. With a budget
  // of 3, three mutations pass and the next call is refused even if it is a read; from then on
  // cut_ refuses everything.
  if (budget_ && mutations_ >= *budget_) {
    cut_ = true;
    return false;
  }
  if (is_mutating) {
    ++mutations_;
  }
  return true;
}

NandSim::NandSim(Geometry geometry, PowerSupply *power) : geometry_(geometry), power_(power) {
  if (geometry_.min_write == 0) {
    geometry_.min_write = default_min_write(geometry_.writesize);
  }
  blocks_.resize(block_count());
  // One entry for each min_write unit, not for each page: a 2048-byte page with 512-byte units has
  // four.
  page_programmed_.assign(geometry_.size / geometry_.min_write, false);
}

uint8_t *NandSim::writable_block(uint32_t block) {
  std::unique_ptr<uint8_t[]> &bytes = blocks_[block];
  if (bytes == nullptr) {
    bytes = std::make_unique<uint8_t[]>(geometry_.erasesize);
    // Programming ANDs into these bytes, so they must start with every bit set; zeroed storage
    // could never take data.
    std::fill_n(bytes.get(), geometry_.erasesize, erased);
  }
  return bytes.get();
}

// Does no range check of its own, so callers clamp first. A range is split at block borders: with
// 131072-byte blocks, 5000 bytes from 130000 are 1072 from block 0 and 3928 from block 1.
void NandSim::copy_out(uint8_t *target, uint64_t offset, uint64_t length) const {
  const uint64_t es = geometry_.erasesize;
  while (length != 0) {
    const auto block = static_cast<uint32_t>(offset / es);
    const uint64_t within = offset % es;
    const uint64_t n = std::min(length, es - within);
    if (const uint8_t *bytes = block_bytes(block)) {
      std::memcpy(target, bytes + within, n);
    } else {
      std::memset(target, erased, n);
    }
    target += n;
    offset += n;
    length -= n;
  }
}

std::vector<uint8_t> NandSim::contents() const { return bytes(0, geometry_.size); }

std::vector<uint8_t> NandSim::bytes(uint64_t offset, uint64_t length) const {
  if (offset >= geometry_.size) {
    return {};
  }
  // The clamp subtracts instead of adding offset and length, so a huge length cannot wrap around.
  length = std::min<uint64_t>(length, geometry_.size - offset);
  std::vector<uint8_t> result(length);
  copy_out(result.data(), offset, length);
  return result;
}

void NandSim::load(uint64_t offset, const std::vector<uint8_t> &bytes) {
  load(offset, bytes.data(), bytes.size());
}

// A loaded unit counts as programmed unless it reads as erased; bytes of
// 0xFF placed into an erased block leave it erased (and costing nothing).
void NandSim::load(uint64_t offset, const uint8_t *bytes, size_t length) {
  const uint64_t end = std::min<uint64_t>(offset + length, geometry_.size);
  const uint64_t es = geometry_.erasesize;
  for (uint64_t at = offset; at < end;) {
    const auto block = static_cast<uint32_t>(at / es);
    const uint64_t n = std::min(end - at, es - at % es);
    const uint8_t *source = bytes + (at - offset);
    // A block that already has storage takes 0xFF bytes too, because a load replaces the old
    // contents where a write could only clear bits.
    if (block_bytes(block) != nullptr ||
        std::any_of(source, source + n, [](uint8_t b) { return b != erased; })) {
      std::memcpy(writable_block(block) + at % es, source, n);
    }
    at += n;
  }
  const uint64_t unit = geometry_.min_write;
  // Starts at the unit holding the offset and judges whole units from the stored bytes: with
  // 512-byte units, a load at 700 looks again at the unit from 512.
  for (uint64_t first = offset / unit * unit; first < end; first += unit) {
    const uint8_t *stored = block_bytes(static_cast<uint32_t>(first / es));
    page_programmed_[first / unit] =
        stored != nullptr &&
        std::any_of(stored + first % es, stored + first % es + unit, [](uint8_t b) { return b != erased; });
  }
}

void NandSim::set_bad(uint32_t block, bool bad) {
  if (bad) {
    bad_.insert(block);
    marked_.insert(block);
  } else {
    bad_.erase(block);
    marked_.erase(block);
  }
}

// The block is bad only until the next reload, which finds no marker for it.
void NandSim::set_bad_unmarked(uint32_t block) {
  bad_.insert(block);
  marked_.erase(block);
}

// Acts like a driver starting afresh: a block that was bad without a marker turns good again, and
// marked blocks all count in the statistics.
void NandSim::reload() {
  bad_ = marked_;
  uncounted_bad_ = 0;
}

void NandSim::clear_log() { log_.clear(); }

// These calls only record a fault. Using one does not remove it, so a retry on the same block,
// page or offset meets it again.
void NandSim::fail_erase(uint32_t block, int error) { erase_faults_.emplace_back(block, error); }
void NandSim::stick_erase(uint32_t block) { sticky_blocks_.insert(block); }
void NandSim::fail_write(uint32_t page, int error) { write_faults_.emplace_back(page, error); }
void NandSim::short_write(uint32_t page) { short_pages_.insert(page); }
void NandSim::corrupt_write(uint32_t page) { corrupt_pages_.insert(page); }
void NandSim::fail_read(uint64_t offset, int error) { read_faults_.emplace_back(offset, error); }
void NandSim::ecc_error(uint32_t page) { ecc_pages_.insert(page); }
void NandSim::fail_bad_block_query(uint32_t block, int error) { query_faults_.emplace_back(block, error); }
void NandSim::lose_marker(uint32_t block) { lost_markers_.insert(block); }
void NandSim::fail_oob_read(uint32_t block, int error) { oob_faults_.emplace_back(block, error); }

// n is compared with the running count for the kind, which starts at 1 and not at this call: after
// two erases, n = 3 fails the next one. An n already passed has no effect unless keep_failing is
// set.
void NandSim::fail_nth(OpKind kind, uint64_t n, int error, bool keep_failing) {
  nth_faults_.push_back({kind, n, error, keep_failing});
}

// Counts the operation and applies the power supply and the "Nth operation"
// faults; on a failure errno is set and the caller fails the operation.
bool NandSim::injected_failure(OpKind kind, uint64_t offset, uint64_t length) {
  (void)offset;
  (void)length;
  // Counted before the power check, so refused operations advance the count as well.
  const uint64_t count = ++op_counts_[static_cast<int>(kind)];
  if (power_ != nullptr && !power_->allow(mutating(kind))) {
    errno = EIO;
    return true;
  }
  for (const auto &fault : nth_faults_) {
    if (fault.kind == kind && (count == fault.n || (fault.keep_failing && count > fault.n))) {
      errno = fault.error;
      return true;
    }
  }
  return false;
}

int NandSim::finish(OpKind kind, uint64_t offset, uint64_t length, int result, int error) {
  // The error comes in as an argument and errno is set after the logging, since growing the log
  // may change errno. A success leaves errno alone.
  log_.push_back({kind, offset, length, result, result < 0 ? error : 0});
  if (result < 0) {
    errno = error;
  }
  return result;
}

int NandSim::get_info(platform::MtdInfo *info) {
  if (injected_failure(OpKind::get_info, 0, 0)) {
    return finish(OpKind::get_info, 0, 0, -1, errno);
  }
  info->type = mtd_nand_flash;
  info->flags = mtd_writeable;
  info->size = geometry_.size;
  info->erasesize = geometry_.erasesize;
  info->writesize = geometry_.writesize;
  info->oobsize = geometry_.oobsize;
  return finish(OpKind::get_info, 0, 0, 0, 0);
}

int NandSim::get_bad_block(int64_t offset) {
  const auto where = static_cast<uint64_t>(offset);
  if (injected_failure(OpKind::bad_block_query, where, 0)) {
    return finish(OpKind::bad_block_query, where, 0, -1, errno);
  }
  if (offset < 0 || where >= geometry_.size) {
    return finish(OpKind::bad_block_query, where, 0, -1, EINVAL);
  }
  const auto block = static_cast<uint32_t>(where / geometry_.erasesize);
  if (const int *error = find_fault(query_faults_, block)) {
    return finish(OpKind::bad_block_query, where, 0, -1, *error);
  }
  return finish(OpKind::bad_block_query, where, 0, is_bad(block) ? 1 : 0, 0);
}

int NandSim::erase(uint64_t start, uint64_t length) {
  if (injected_failure(OpKind::erase, start, length)) {
    return finish(OpKind::erase, start, length, -1, errno);
  }
  const uint64_t es = geometry_.erasesize;
  // Comparing length with the space left avoids overflow in start + length. A zero length passes
  // and erases nothing.
  if (start % es != 0 || length % es != 0 || start > geometry_.size || length > geometry_.size - start) {
    return finish(OpKind::erase, start, length, -1, EINVAL);
  }
  // Block by block like nand_erase_nand: blocks before a failing one stay erased.
  for (uint64_t at = start; at < start + length; at += es) {
    const auto block = static_cast<uint32_t>(at / es);
    // Ends the whole request: for blocks 4 to 6 with 5 bad, block 4 is erased, 5 and 6 are
    // untouched and the call fails.
    if (is_bad(block)) {
      return finish(OpKind::erase, start, length, -1, EIO);
    }
    erase_block(block);
    // A worn block is erased all the same; only its status says it failed.
    if (const int *error = find_fault(erase_faults_, block)) {
      return finish(OpKind::erase, start, length, -1, *error);
    }
  }
  return finish(OpKind::erase, start, length, 0, 0);
}

// A stuck block keeps its bytes, but the tool cannot know: its pages count as
// erased, so programming them is no violation of the tool's.
void NandSim::erase_block(uint32_t block) {
  const uint64_t start = uint64_t{block} * geometry_.erasesize;
  if (sticky_blocks_.count(block) == 0) {
    // Dropping the storage is the erase, as a block without any reads as 0xFF.
    blocks_[block].reset();
  }
  std::fill_n(page_programmed_.begin() + static_cast<std::ptrdiff_t>(start / geometry_.min_write),
              geometry_.erasesize / geometry_.min_write, false);
}

int NandSim::mark_bad(int64_t offset) {
  const auto where = static_cast<uint64_t>(offset);
  if (injected_failure(OpKind::mark_bad, where, 0)) {
    return finish(OpKind::mark_bad, where, 0, -1, errno);
  }
  if (offset < 0 || where >= geometry_.size) {
    return finish(OpKind::mark_bad, where, 0, -1, EINVAL);
  }
  // Like nand_block_markbad_lowlevel: the block is erased (whatever the
  // erase's status), the marker is programmed into the spare area of its
  // first two pages (a failing page programs before it fails, as on
  // nandsim), and the block is bad in the kernel's in-memory table even when
  // a marker program fails; only the failure's status and the uncounted bad
  // block tell. A lost marker never reaches the chip.
  const auto block = static_cast<uint32_t>(where / geometry_.erasesize);
  erase_block(block);
  bad_.insert(block);
  // The block is in bad_ but not in marked_, so it is good again after a reload.
  if (lost_markers_.count(block) != 0) {
    ++uncounted_bad_;
    return finish(OpKind::mark_bad, where, 0, -1, EIO);
  }
  marked_.insert(block);
  // Here the marker does reach marked_ and outlasts a reload, although the call reports failure.
  if (weak_markers_) {
    ++uncounted_bad_;
    return finish(OpKind::mark_bad, where, 0, -1, EIO);
  }
  const uint32_t pages = geometry_.erasesize / geometry_.writesize;
  const uint32_t first_page = block * pages;
  // With 64 pages to a block, marking block 3 programs pages 192 and 193; the minimum keeps a
  // one-page block from reaching into the next.
  for (uint32_t page = first_page; page < first_page + std::min(marker_pages, pages); ++page) {
    if (const int *error = find_fault(write_faults_, page)) {
      ++uncounted_bad_;
      return finish(OpKind::mark_bad, where, 0, -1, *error);
    }
  }
  return finish(OpKind::mark_bad, where, 0, 0, 0);
}

int NandSim::get_ecc_stats(platform::MtdEccStats *stats) {
  if (injected_failure(OpKind::ecc_stats, 0, 0)) {
    return finish(OpKind::ecc_stats, 0, 0, -1, errno);
  }
  *stats = ecc_;
  // Blocks whose marking failed are in bad_ but left out of this figure: four good marks and one
  // failed one give 4.
  stats->badblocks = static_cast<uint32_t>(bad_.size()) - uncounted_bad_;
  return finish(OpKind::ecc_stats, 0, 0, 0, 0);
}

ssize_t NandSim::read_oob_raw(int64_t offset, uint8_t *oob, size_t length) {
  const auto where = static_cast<uint64_t>(offset);
  if (injected_failure(OpKind::read_oob, where, length)) {
    return finish(OpKind::read_oob, where, length, -1, errno);
  }
  if (offset < 0 || where >= geometry_.size || length > geometry_.oobsize) {
    return finish(OpKind::read_oob, where, length, -1, EINVAL);
  }
  const auto block = static_cast<uint32_t>(where / geometry_.erasesize);
  if (const int *error = find_fault(oob_faults_, block)) {
    return finish(OpKind::read_oob, where, length, -1, *error);
  }
  // Spare bytes are not stored; the answer is built from 0xFF and the marker alone.
  std::fill_n(oob, length, erased);
  const uint64_t page_in_block = where % geometry_.erasesize / geometry_.writesize;
  const size_t pos = geometry_.writesize > small_page ? marker_pos_large : marker_pos_small;
  // A read too short to reach the marker does not show it: with 512-byte pages it sits at index 5,
  // so at least 6 bytes are needed.
  if (has_marker(block) && page_in_block < marker_pages && pos < length) {
    oob[pos] = marker_byte;
  }
  return finish(OpKind::read_oob, where, length, static_cast<int>(length), 0);
}

ssize_t NandSim::read(void *buffer, size_t count, uint64_t offset) {
  if (injected_failure(OpKind::read, offset, count)) {
    return finish(OpKind::read, offset, count, -1, errno);
  }
  if (offset >= geometry_.size || count == 0) {
    return finish(OpKind::read, offset, count, 0, 0);
  }
  const uint64_t length = std::min<uint64_t>(count, geometry_.size - offset);
  // One faulty offset anywhere in the range fails the whole read before a byte is copied: a fault
  // at 5000 fails a 2048-byte read from 4096.
  for (const auto &fault : read_faults_) {
    if (fault.first >= offset && fault.first < offset + length) {
      return finish(OpKind::read, offset, count, -1, fault.second);
    }
  }
  copy_out(static_cast<uint8_t *>(buffer), offset, length);
  // Like the MTD character device, an uncorrectable page is still handed back
  // (garbled); only the ECC statistics tell.
  const uint64_t ws = geometry_.writesize;
  auto *target = static_cast<uint8_t *>(buffer);
  for (uint64_t page = offset / ws; page * ws < offset + length; ++page) {
    if (ecc_pages_.count(static_cast<uint32_t>(page)) == 0) {
      continue;
    }
    // The page counts in full even when the read touches only part of it: 8 failures for 2048
    // bytes, 2 for 512.
    ecc_.failed += std::max<uint32_t>(1, geometry_.writesize / ecc_step);
    const uint64_t first = std::max(page * ws, offset);
    const uint64_t end = std::min((page + 1) * ws, offset + length);
    for (uint64_t at = first; at < end; ++at) {
      // XOR with a nonzero value changes every byte, for instance 0xFF to 0x5A. Only the caller's
      // copy is altered, so repeated reads give the same garbled data.
      target[at - offset] ^= ecc_garble;
    }
  }
  return finish(OpKind::read, offset, count, static_cast<int>(length), 0);
}

ssize_t NandSim::write(const void *buffer, size_t count, uint64_t offset) {
  if (injected_failure(OpKind::write, offset, count)) {
    return finish(OpKind::write, offset, count, -1, errno);
  }
  if (offset >= geometry_.size) {
    return finish(OpKind::write, offset, count, -1, ENOSPC);
  }
  const uint64_t length = std::min<uint64_t>(count, geometry_.size - offset);
  if (length == 0) {
    return finish(OpKind::write, offset, count, 0, 0);
  }
  const uint64_t unit = geometry_.min_write;
  if (offset % unit != 0 || length % unit != 0) {
    return finish(OpKind::write, offset, count, -1, EINVAL);
  }
  const auto *source = static_cast<const uint8_t *>(buffer);
  const uint64_t ws = geometry_.writesize;
  uint64_t limit = length; // bytes really programmed
  uint64_t result = length;
  // Settles how much is programmed before any byte is stored; the first page with a fault decides.
  // Three 2048-byte pages from offset 0 with a write fault on page 1 give a limit of 4096: pages 0
  // and 1 are stored, page 2 is not, and the call fails.
  for (uint64_t page = offset / ws; page * ws < offset + length; ++page) {
    const auto index = static_cast<uint32_t>(page);
    if (const int *error = find_fault(write_faults_, index)) {
      // The worn page is programmed before its status reports the failure.
      limit = std::min((page + 1) * ws, offset + length) - offset;
      result = static_cast<uint64_t>(-1);
      errno = *error;
      break;
    }
    // Half of the whole request is reported, wherever the short page lies, and only whole units of
    // that are programmed: 1536 bytes in 512-byte units report 768 and store 512.
    if (short_pages_.count(index) != 0) {
      result = length / 2;
      limit = result / unit * unit;
      break;
    }
  }
  // Saved because the string and vector work below may change errno; it is used only when the
  // result is a failure.
  const int error = errno;
  uint32_t last_page = UINT32_MAX;
  uint32_t reported_page = UINT32_MAX; // one violation per page and write
  for (uint64_t at = offset; at < offset + limit; at += unit) {
    const auto index = static_cast<uint32_t>(at / unit);
    const auto page = static_cast<uint32_t>(at / ws);
    const auto block = static_cast<uint32_t>(at / geometry_.erasesize);
    // The check runs for each unit, so filling a page in separate 512-byte writes is fine as long
    // as no unit repeats.
    if (page_programmed_[index] && page != reported_page) {
      violations_.push_back("page " + std::to_string(page) + " (offset " + std::to_string(at) +
                            ") programmed twice without an erase");
      reported_page = page;
    }
    if (is_bad(block) && page != last_page) {
      violations_.push_back("page " + std::to_string(page) + " written into bad block " +
                            std::to_string(block));
    }
    // Set even when the data is all 0xFF, unlike in load: the unit has had its one program until
    // the next erase.
    page_programmed_[index] = true;
    uint8_t *stored = writable_block(block) + at % geometry_.erasesize;
    for (uint64_t i = 0; i < unit; ++i) {
      // Bits only go from 1 to 0: 0x3C written over 0xF0 leaves 0x30.
      stored[i] &= source[at - offset + i];
    }
    if (page != last_page) {
      programmed_log_.push_back(page);
      last_page = page;
      // Flips one bit in the first unit this write puts into the page, after it was stored. The
      // call still succeeds, so only reading back reveals it.
      if (corrupt_pages_.count(page) != 0) {
        stored[0] ^= 0x01;
      }
    }
  }
  if (result == static_cast<uint64_t>(-1)) {
    return finish(OpKind::write, offset, count, -1, error);
  }
  return finish(OpKind::write, offset, count, static_cast<int>(result), 0);
}

} // namespace sim
