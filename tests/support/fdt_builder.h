// A builder of flattened device trees for the tests: it lays them out as the
// device-tree compiler does (header, reserve map, structure block, strings
// block, free space), written here from the format rather than with the
// tool's own code, so that each test states only what differs from a valid
// tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/bytes.h"

namespace testing_support {

// Offsets of the big-endian header words.
namespace fdt_field {
inline constexpr size_t magic = 0;
inline constexpr size_t totalsize = 4;
inline constexpr size_t off_dt_struct = 8;
inline constexpr size_t off_dt_strings = 12;
inline constexpr size_t off_mem_rsvmap = 16;
inline constexpr size_t version = 20;
inline constexpr size_t last_comp_version = 24;
inline constexpr size_t boot_cpuid_phys = 28;
inline constexpr size_t size_dt_strings = 32;
inline constexpr size_t size_dt_struct = 36;
} // namespace fdt_field

inline constexpr uint32_t fdt_begin_node = 1;
inline constexpr uint32_t fdt_end_node = 2;
inline constexpr uint32_t fdt_prop = 3;
inline constexpr uint32_t fdt_nop = 4;
inline constexpr uint32_t fdt_end = 9;

inline std::string be32_text(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}
inline std::string be64_text(uint64_t v) {
  return be32_text(static_cast<uint32_t>(v >> 32)) + be32_text(static_cast<uint32_t>(v));
}
inline uint32_t be32_at(const std::string &bytes, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) {
    v = v << 8 | static_cast<uint8_t>(bytes[at + i]);
  }
  return v;
}
// The bytes with the big-endian word at `at` replaced by `value`.
inline std::string with_be32(std::string bytes, size_t at, uint32_t value) {
  bytes.replace(at, 4, be32_text(value));
  return bytes;
}

class FdtBuilder {
public:
  FdtBuilder &reserve(uint64_t address, uint64_t size) {
    map_ += be64_text(address) + be64_text(size);
    return *this;
  }
  FdtBuilder &begin_node(const std::string &name) {
    structure_ += be32_text(fdt_begin_node) + name + std::string(1, '\0');
    align();
    return *this;
  }
  FdtBuilder &end_node() { return token(fdt_end_node); }
  FdtBuilder &nop() { return token(fdt_nop); }
  FdtBuilder &end() { return token(fdt_end); }
  // A property; its name is added to the strings block once.
  FdtBuilder &property(const std::string &name, const std::string &value) {
    return property_at(name_offset(name), value);
  }
  // A property whose name offset is `nameoff` as given.
  FdtBuilder &property_at(uint32_t nameoff, const std::string &value) {
    structure_ +=
        be32_text(fdt_prop) + be32_text(static_cast<uint32_t>(value.size())) + be32_text(nameoff) + value;
    align();
    return *this;
  }
  FdtBuilder &token(uint32_t word) {
    structure_ += be32_text(word);
    return *this;
  }
  // Raw bytes into the structure block.
  FdtBuilder &raw(const std::string &bytes) {
    structure_ += bytes;
    return *this;
  }
  FdtBuilder &strings(const std::string &bytes) {
    strings_ += bytes;
    return *this;
  }
  // Free bytes before the reserve map, before the structure block and before
  // the strings block.
  FdtBuilder &gaps(size_t map, size_t structure, size_t strings) {
    map_gap_ = map;
    structure_gap_ = structure;
    strings_gap_ = strings;
    return *this;
  }
  // The strings block before the structure block (then followed by free
  // bytes up to the next 4-byte word).
  FdtBuilder &strings_first() {
    strings_first_ = true;
    return *this;
  }

  // The tree: the 40-byte header (version 17, compatible with 16), the
  // reserve map at 40 with its zero entry, the structure block behind it,
  // the strings block behind that (or the other way round), each behind its
  // gap, and free space up to `totalsize` when that is larger.
  std::string build(size_t totalsize = 0) const {
    const std::string map = std::string(map_gap_, '\0') + map_ + std::string(16, '\0');
    const std::string first = strings_first_ ? std::string(strings_gap_, '\0') + strings_
                                             : std::string(structure_gap_, '\0') + structure_;
    // Behind the strings block the structure block starts at the next word.
    const size_t realign = strings_first_ ? (4 - (strings_gap_ + strings_.size()) % 4) % 4 : 0;
    const std::string second = strings_first_ ? std::string(realign + structure_gap_, '\0') + structure_
                                              : std::string(strings_gap_, '\0') + strings_;
    const size_t first_at =
        40 + map.size() + (first.size() - (strings_first_ ? strings_ : structure_).size());
    const size_t second_at =
        40 + map.size() + first.size() + (second.size() - (strings_first_ ? structure_ : strings_).size());
    const size_t structure_at = strings_first_ ? second_at : first_at;
    const size_t strings_at = strings_first_ ? first_at : second_at;
    const size_t end = 40 + map.size() + first.size() + second.size();
    const size_t total = totalsize > end ? totalsize : end;
    std::string tree = be32_text(0xD00DFEED) + be32_text(static_cast<uint32_t>(total)) +
                       be32_text(static_cast<uint32_t>(structure_at)) +
                       be32_text(static_cast<uint32_t>(strings_at)) +
                       be32_text(static_cast<uint32_t>(40 + map_gap_)) + be32_text(17) + be32_text(16) +
                       be32_text(0) + be32_text(static_cast<uint32_t>(strings_.size())) +
                       be32_text(static_cast<uint32_t>(structure_.size()));
    tree += map + first + second;
    tree.resize(total, '\0');
    return tree;
  }

  // Where `name` lies in the strings block, added when new.
  uint32_t name_offset(const std::string &name) {
    const std::string entry = name + std::string(1, '\0');
    for (size_t at = 0; at < strings_.size();) {
      const size_t nul = strings_.find('\0', at);
      if (nul == std::string::npos) {
        break;
      }
      if (strings_.compare(at, nul + 1 - at, entry) == 0) {
        return static_cast<uint32_t>(at);
      }
      at = nul + 1;
    }
    strings_ += entry;
    return static_cast<uint32_t>(strings_.size() - entry.size());
  }

private:
  void align() { structure_.resize((structure_.size() + 3) / 4 * 4, '\0'); }

  std::string map_;
  std::string structure_;
  std::string strings_;
  size_t map_gap_ = 0;
  size_t structure_gap_ = 0;
  size_t strings_gap_ = 0;
  bool strings_first_ = false;
};

// A device tree of exactly `size` bytes (at least 92): the root node with
// one property "pattern" whose value is pattern bytes of `seed`, filling the
// tree up to at most 3 bytes of free space at its end.
inline std::string device_tree(size_t size, uint8_t seed) {
  constexpr size_t overhead = 92; // header, map, the tokens of the root node and the property, "pattern"
  const size_t value = size >= overhead ? (size - overhead) / 4 * 4 : 0;
  return FdtBuilder().begin_node("").property("pattern", pattern(value, seed)).end_node().end().build(size);
}

} // namespace testing_support
