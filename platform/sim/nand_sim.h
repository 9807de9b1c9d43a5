// A raw NAND chip behind the kernel's MTD character device, as nandsim shows
// it: erase sets a block to 0xFF and fails with EIO on a bad block,
// programming ANDs the new bits into the old ones, writes must be whole
// aligned sub-pages. A chip-level failure happens after the chip acted: a
// failing erase has erased the block, a failing program has programmed the
// page, an uncorrectable read hands back other bytes. What the kernel allows
// but real NAND punishes (programming a page twice, writing into a bad block)
// is done and recorded as a violation.
#pragma once

#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

#include "platform/platform.h"

namespace sim {

struct Geometry {
  uint32_t size = 4u << 20;
  uint32_t erasesize = 128u << 10;
  uint32_t writesize = 2048;
  uint32_t oobsize = 64;
  // The smallest write the device accepts; 0 means default_min_write().
  uint32_t min_write = 0;
};

// The sub-page the kernel accepts by default: 512 bytes on a 2048-byte page
// (four software ECC steps of 256 bytes share the page's spare area), the
// whole page on other geometries.
uint32_t default_min_write(uint32_t writesize);

enum class OpKind { get_info, bad_block_query, erase, mark_bad, read, write, ecc_stats, read_oob };

struct Op {
  OpKind kind;
  uint64_t offset;
  uint64_t length;
  int result; // 0 / count on success, -1 on failure
  int error;  // errno of a failure
};

// Counts flash operations across every device of a simulated machine and
// cuts the power after a set number of them.
class PowerSupply {
public:
  // The first `operations` mutating operations (erase, write, mark bad)
  // succeed; every later operation of any kind fails with EIO and changes
  // nothing.
  void cut_after(uint64_t operations) { budget_ = operations; }
  bool is_cut() const { return cut_; }
  uint64_t mutations() const { return mutations_; }
  // Called by a device before an operation; false when the power is off.
  bool allow(bool mutating);

private:
  std::optional<uint64_t> budget_;
  uint64_t mutations_ = 0;
  bool cut_ = false;
};

class NandSim {
public:
  explicit NandSim(Geometry geometry, PowerSupply *power = nullptr);

  const Geometry &geometry() const { return geometry_; }
  uint32_t block_count() const { return geometry_.size / geometry_.erasesize; }

  // --- State, for test setup and inspection (no rules, no log) ---
  // The whole chip's bytes (made on demand: the chip keeps only the erase
  // blocks that hold anything but 0xFF).
  std::vector<uint8_t> contents() const;
  std::vector<uint8_t> bytes(uint64_t offset, uint64_t length) const;
  // The bytes of one erase block, or nullptr when it is erased (no memory).
  const uint8_t *block_bytes(uint32_t block) const { return blocks_[block].get(); }
  // Places bytes as if programmed on an erased chip (setup only).
  void load(uint64_t offset, const std::vector<uint8_t> &bytes);
  void load(uint64_t offset, const uint8_t *bytes, size_t length);
  // A bad block as the factory leaves it: bad in the kernel's in-memory
  // table and its marker on flash (or neither, with bad = false).
  void set_bad(uint32_t block, bool bad = true);
  // Bad in the kernel's in-memory table only, with no marker on flash: what a
  // marking whose marker never reached the chip leaves until the next boot.
  void set_bad_unmarked(uint32_t block);
  // The kernel's answer (its in-memory table, MEMGETBADBLOCK).
  bool is_bad(uint32_t block) const { return bad_.count(block) != 0; }
  // The marker on flash, which the boot loader and the next boot's scan read.
  bool has_marker(uint32_t block) const { return marked_.count(block) != 0; }
  // The chip after a reboot (the persistent device reloaded): the kernel's
  // in-memory table is scanned again from the markers on flash.
  void reload();
  // Pages programmed since the start, in order (page index = offset / writesize).
  const std::vector<uint32_t> &programmed_pages() const { return programmed_log_; }
  const std::vector<Op> &log() const { return log_; }
  void clear_log();
  const std::vector<std::string> &violations() const { return violations_; }

  // --- Faults ---
  // A worn block: MEMERASE erases it, then fails with the error.
  void fail_erase(uint32_t block, int error = EIO);
  void stick_erase(uint32_t block); // erase reports success, block keeps its bytes
  // A worn page: a pwrite covering it programs the pages before it and the
  // page itself, then fails with the error; later pages stay as they were.
  // In a block's first two pages it also fails the bad-block marker.
  void fail_write(uint32_t page, int error = EIO);
  void short_write(uint32_t page);                  // pwrite of the page returns half the count
  void corrupt_write(uint32_t page);                // pwrite succeeds, the page holds other bytes
  void fail_read(uint64_t offset, int error = EIO); // a pread covering the offset fails
  // An uncorrectable page: a read covering it succeeds, hands back the page's
  // bytes altered (each XORed with 0xA5; the stored bytes stay) and adds one
  // ECC failure per 256-byte ECC step of the page to the statistics.
  void ecc_error(uint32_t page);
  void fail_bad_block_query(uint32_t block, int error = EIO);
  // A block whose marker pages program nothing: MEMSETBADBLOCK erases it and
  // holds it bad in memory, but no marker reaches the flash and it fails
  // with EIO. (nandsim's weak pages program before they fail, as fail_write
  // does: there the marker lands.)
  void lose_marker(uint32_t block);
  // Every marking's marker program reports a failure after it programmed
  // (nandsim's weak marker page): the marker is on flash, MEMSETBADBLOCK
  // fails with EIO.
  void weaken_markers() { weak_markers_ = true; }
  void fail_oob_read(uint32_t block, int error = EIO); // a raw OOB read in the block fails
  // The Nth operation of a kind (1-based) fails with the error, and every
  // later one too when `keep_failing`; it changes nothing, like a request
  // the kernel refuses before the chip is touched.
  void fail_nth(OpKind kind, uint64_t n, int error = EIO, bool keep_failing = false);

  // --- The MTD character device (POSIX contracts) ---
  int get_info(platform::MtdInfo *info);
  int get_bad_block(int64_t offset);
  int erase(uint64_t start, uint64_t length);
  int mark_bad(int64_t offset);
  int get_ecc_stats(platform::MtdEccStats *stats);
  // MEMREAD with MTD_OPS_RAW of a page's spare bytes: 0xFF but the
  // bad-block marker byte (0 in a marked block's first two pages; byte 0 of
  // a large page's spare area, byte 5 of a 512-byte page's). The ECC bytes
  // of programmed pages are not modelled.
  ssize_t read_oob_raw(int64_t offset, uint8_t *oob, size_t length);
  ssize_t read(void *buffer, size_t count, uint64_t offset);
  ssize_t write(const void *buffer, size_t count, uint64_t offset);

private:
  bool injected_failure(OpKind kind, uint64_t offset, uint64_t length);
  int finish(OpKind kind, uint64_t offset, uint64_t length, int result, int error);
  void erase_block(uint32_t block);
  uint8_t *writable_block(uint32_t block);
  // Copies length bytes from the chip at offset (erased blocks read 0xFF).
  void copy_out(uint8_t *target, uint64_t offset, uint64_t length) const;

  Geometry geometry_;
  PowerSupply *power_;
  std::vector<std::unique_ptr<uint8_t[]>> blocks_; // nullptr: erased
  std::vector<bool> page_programmed_;              // per min_write unit
  std::set<uint32_t> bad_;                         // the kernel's in-memory table
  std::set<uint32_t> marked_;                      // markers on flash
  std::vector<uint32_t> programmed_log_;
  std::vector<Op> log_;
  std::vector<std::string> violations_;
  platform::MtdEccStats ecc_{};
  bool weak_markers_ = false;
  uint32_t uncounted_bad_ = 0; // marked bad by a marking that failed: not counted
  struct NthFault {
    OpKind kind;
    uint64_t n;
    int error;
    bool keep_failing;
  };
  std::vector<NthFault> nth_faults_;
  uint64_t op_counts_[8] = {};
  // Faults by block, page or offset, with their errno.
  std::vector<std::pair<uint32_t, int>> erase_faults_, write_faults_, query_faults_, oob_faults_;
  std::vector<std::pair<uint64_t, int>> read_faults_;
  std::set<uint32_t> sticky_blocks_, short_pages_, corrupt_pages_, ecc_pages_, lost_markers_;
};

} // namespace sim
