// Device-tree check: whether a package's device-tree section is a flattened
// device tree that the boot loader's parser can walk, decided on the bytes
// in memory before anything is written.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/bytes.h"
#include "common/result.h"
#include "flash/flash.h"
#include "platform/console.h"
#include "ptb/layout.h"
#include "ptb/ptb.h"

namespace flash {
namespace {

// The version-17 header: ten big-endian words.
constexpr uint32_t fdt_header_size = 40;
constexpr size_t totalsize_field = 4;
constexpr size_t off_dt_struct_field = 8;
constexpr size_t off_dt_strings_field = 12;
constexpr size_t off_mem_rsvmap_field = 16;
constexpr size_t last_comp_version_field = 24;
constexpr size_t size_dt_strings_field = 32;
constexpr size_t size_dt_struct_field = 36;
static_assert(size_dt_struct_field + 4 == fdt_header_size);

// A reserve-map entry: big-endian 64-bit address and size; the first entry
// whose size is 0 ends the map, as every reader of the map stops there.
constexpr uint32_t reserve_entry_size = 16;
constexpr uint32_t reserve_entry_size_field = 8;
constexpr uint32_t reserve_map_alignment = 8;

// Structure-block tokens, each a 4-byte-aligned big-endian word.
constexpr uint32_t FDT_BEGIN_NODE = 1;
constexpr uint32_t FDT_END_NODE = 2;
constexpr uint32_t FDT_PROP = 3;
constexpr uint32_t FDT_NOP = 4;
constexpr uint32_t FDT_END = 9;
constexpr uint32_t token_size = 4;

// Bytes [offset, offset + size) of the tree.
struct Block {
  uint32_t offset = 0;
  uint32_t size = 0;
};

// The tree as the header describes it; the reserve map's size runs to the
// end of its zero entry.
struct Layout {
  const uint8_t *bytes = nullptr;
  uint32_t totalsize = 0;
  Block reserve_map;
  Block structure;
  Block strings;
};

// Whether [offset, offset + size) lies behind the header and inside the
// first `totalsize` bytes, the sum taken without overflow.
bool inside_tree(uint32_t offset, uint32_t size, uint32_t totalsize) {
  return offset >= fdt_header_size && offset <= totalsize && size <= totalsize - offset;
}

uint32_t header_word(const uint8_t *tree, size_t field) { return common::get_be32(tree + field); }

// Whether the header of a section of `size` bytes is one the FDT area and a
// version-17 reader take, with the structure and strings blocks inside the
// tree and the structure block and reserve map aligned; fills `layout`
// (the reserve map's size is left 0).
bool header_sound(const uint8_t *tree, size_t size, Layout &layout) {
  if (size < fdt_header_size || !ptb::fdt_accepted(tree) ||
      header_word(tree, last_comp_version_field) > ptb::fdt_min_version) {
    return false;
  }
  layout = {tree,
            header_word(tree, totalsize_field),
            {header_word(tree, off_mem_rsvmap_field), 0},
            {header_word(tree, off_dt_struct_field), header_word(tree, size_dt_struct_field)},
            {header_word(tree, off_dt_strings_field), header_word(tree, size_dt_strings_field)}};
  return layout.totalsize >= fdt_header_size && layout.totalsize <= size &&
         layout.totalsize <= ptb::fdt_area_size &&
         inside_tree(layout.structure.offset, layout.structure.size, layout.totalsize) &&
         inside_tree(layout.strings.offset, layout.strings.size, layout.totalsize) &&
         inside_tree(layout.reserve_map.offset, 0, layout.totalsize) &&
         layout.structure.offset % token_size == 0 && layout.reserve_map.offset % reserve_map_alignment == 0;
}

// Whether the reserve map ends with its zero entry inside the tree; sets the
// map's size up to the end of that entry.
bool reserve_map_ends(Layout &layout) {
  for (uint32_t at = layout.reserve_map.offset; inside_tree(at, reserve_entry_size, layout.totalsize);
       at += reserve_entry_size) {
    const uint8_t *size_field = layout.bytes + at + reserve_entry_size_field;
    if (common::get_be32(size_field) == 0 && common::get_be32(size_field + 4) == 0) {
      layout.reserve_map.size = at + reserve_entry_size - layout.reserve_map.offset;
      return true;
    }
  }
  return false;
}

bool overlap(const Block &a, const Block &b) {
  return a.size != 0 && b.size != 0 && a.offset < b.offset + b.size && b.offset < a.offset + a.size;
}

// Whether no byte belongs to two blocks: a tree edited in place (a boot
// loader adding its command line under /chosen grows the structure block)
// would otherwise change one block through another.
bool blocks_apart(const Layout &layout) {
  return !overlap(layout.reserve_map, layout.structure) && !overlap(layout.reserve_map, layout.strings) &&
         !overlap(layout.structure, layout.strings);
}

// Walks the structure block token by token.
class StructureWalk {
public:
  explicit StructureWalk(const Layout &layout)
      : block_(layout.bytes + layout.structure.offset), size_(layout.structure.size),
        strings_(layout.bytes + layout.strings.offset), strings_size_(layout.strings.size) {}

  // Whether the block holds one root node, nodes and properties well
  // nested in it, FDT_NOP anywhere before the root node closes, and ends in
  // FDT_END behind the root node.
  bool sound() {
    for (;;) {
      uint32_t token = 0;
      // Behind the root node nothing but FDT_END, not even FDT_NOP: the
      // reference parser's full check takes no more.
      if (!next_word(token) || (root_closed_ && token != FDT_END)) {
        return false;
      }
      if (token == FDT_END) {
        return root_closed_;
      }
      if (!step(token)) {
        return false;
      }
    }
  }

private:
  // Whether `count` bytes from `at` lie inside the block.
  bool fits(uint32_t at, uint32_t count) const { return at <= size_ && count <= size_ - at; }

  // Reads the big-endian word at the cursor and moves past it.
  bool next_word(uint32_t &word) {
    if (!fits(at_, 4)) {
      return false;
    }
    word = common::get_be32(block_ + at_);
    at_ += 4;
    return true;
  }

  void align() { at_ = (at_ + token_size - 1) / token_size * token_size; }

  // Takes one token other than FDT_END.
  bool step(uint32_t token) {
    switch (token) {
    case FDT_NOP:
      return true;
    case FDT_BEGIN_NODE:
      return begin_node();
    case FDT_END_NODE:
      if (depth_ == 0) {
        return false;
      }
      root_closed_ = --depth_ == 0;
      return true;
    case FDT_PROP:
      return depth_ > 0 && property();
    default:
      return false;
    }
  }

  // A node's name, NUL-terminated inside the block; the root node's is
  // empty.
  bool begin_node() {
    const auto *end = static_cast<const uint8_t *>(std::memchr(block_ + at_, '\0', size_ - at_));
    if (end == nullptr || (depth_ == 0 && end != block_ + at_)) {
      return false;
    }
    at_ = static_cast<uint32_t>(end - block_) + 1;
    align();
    ++depth_;
    return true;
  }

  // A property inside a node: its value inside the block, its name a
  // NUL-terminated string inside the strings block.
  bool property() {
    uint32_t length = 0;
    uint32_t name_offset = 0;
    if (!next_word(length) || !next_word(name_offset) || !fits(at_, length) || name_offset >= strings_size_ ||
        std::memchr(strings_ + name_offset, '\0', strings_size_ - name_offset) == nullptr) {
      return false;
    }
    at_ += length;
    align();
    return true;
  }

  const uint8_t *block_;
  uint32_t size_;
  const uint8_t *strings_;
  uint32_t strings_size_;
  uint32_t at_ = 0;
  uint32_t depth_ = 0;
  bool root_closed_ = false;
};

// A section longer than the FDT area: refused with its own message.
bool refuse_oversized_section(size_t size) {
  if (size <= ptb::fdt_area_size) {
    return false;
  }
  platform::err("Device tree of %zu bytes does not fit the %u-byte FDT area!\n", size,
                static_cast<unsigned>(ptb::fdt_area_size));
  return true;
}

} // namespace

bool fdt_image_sound(const uint8_t *tree, size_t size) {
  Layout layout;
  return size <= ptb::fdt_area_size && header_sound(tree, size, layout) && reserve_map_ends(layout) &&
         blocks_apart(layout) && StructureWalk(layout).sound();
}

int check_device_tree_image(const uint8_t *tree, size_t size) {
  if (refuse_oversized_section(size)) {
    return common::update_fdt_failed;
  }
  if (!fdt_image_sound(tree, size)) {
    platform::err("Device tree section holds no valid device tree, nothing written!\n");
    return common::update_fdt_failed;
  }
  return common::ok;
}

} // namespace flash
