// Small helpers shared by the partition table tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/sim/nand_sim.h"
#include "tests/support/bytes.h"
#include "tests/support/ptb_builder.h"

namespace ptb_test {

using testing_support::crc_line;
using testing_support::le32;

// Offsets at which two images differ.
inline std::vector<size_t> differing_offsets(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) {
  // Stops at the end of the shorter image; a longer tail in the other one is not reported, so
  // callers should pass images of equal size.
  std::vector<size_t> offsets;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (a[i] != b[i]) {
      offsets.push_back(i);
    }
  }
  return offsets;
}

// For example, range(0, 11) gives twelve offsets; a last below first gives none.
inline std::vector<size_t> range(size_t first, size_t last) { // [first, last]
  std::vector<size_t> offsets;
  for (size_t i = first; i <= last; ++i) {
    offsets.push_back(i);
  }
  return offsets;
}

// The caller must keep offset + length within bytes.size(), since nothing here checks it.
inline std::vector<uint8_t> slice(const std::vector<uint8_t> &bytes, size_t offset, size_t length) {
  return {bytes.begin() + static_cast<std::ptrdiff_t>(offset),
          bytes.begin() + static_cast<std::ptrdiff_t>(offset + length)};
}

// Erases, writes and bad-block marks the chip has seen.
inline int mutations(const sim::NandSim &nand) {
  // Reads and queries are left out, so 0 means that the log holds no request to change the flash.
  int count = 0;
  for (const auto &op : nand.log()) {
    if (op.kind == sim::OpKind::erase || op.kind == sim::OpKind::write || op.kind == sim::OpKind::mark_bad) {
      ++count;
    }
  }
  return count;
}

// Log order and repeats are kept: a block erased twice appears twice, which lets tests check
// sequences and retries.
inline std::vector<uint64_t> offsets_of(const sim::NandSim &nand, sim::OpKind kind) {
  std::vector<uint64_t> offsets;
  for (const auto &op : nand.log()) {
    if (op.kind == kind) {
      offsets.push_back(op.offset);
    }
  }
  return offsets;
}

} // namespace ptb_test
