// The device-tree cases: trees built in code that the device-tree check must
// take or refuse, each with what libfdt's full check says of it. The unit
// tests run the table; the fuzz target of the check starts from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/bytes.h"
#include "tests/support/fdt_builder.h"

namespace testing_support {

enum class FdtVerdict {
  accepted,
  refused,  // "Device tree section holds no valid device tree, nothing written!"
  too_long, // "Device tree of N bytes does not fit the 34752-byte FDT area!"
};

struct FdtCase {
  const char *name;
  std::string tree;
  size_t section_size; // the bytes handed to the check: the tree, cut or with more behind it
  FdtVerdict ours;
  bool libfdt_accepts; // what fdt_check_full says of the first section_size bytes
};

inline void PrintTo(const FdtCase &c, std::ostream *os) { *os << c.name; }

// A board's tree as a board build writes it: one reservation, properties on
// the root node, a /chosen node, a memory node and nested nodes, values of
// lengths that need padding and an empty one.
inline FdtBuilder board_builder() {
  FdtBuilder b;
  b.reserve(0x8F000000, 0x100000).begin_node("");
  b.property("compatible", std::string("example,board\0", 14)).property("#address-cells", be32_text(1));
  b.property("model", std::string("x\0", 2)).begin_node("chosen");
  b.property("bootargs", std::string("console=ttyS0\0", 14)).end_node();
  b.begin_node("memory@80000000").property("reg", be32_text(0x80000000) + be32_text(0x10000000)).end_node();
  b.begin_node("soc").property("ranges", "").begin_node("serial@e8000000");
  b.property("status", std::string("okay\0", 5)).end_node().end_node();
  return b;
}
inline std::string board_tree() { return FdtBuilder(board_builder()).end_node().end().build(); }

// The board's tree with one word of its structure block, `index` words in,
// replaced.
inline std::string board_with_structure_word(size_t index, uint32_t value) {
  const std::string tree = board_tree();
  return with_be32(tree, be32_at(tree, fdt_field::off_dt_struct) + 4 * index, value);
}

// The board's tree with a header word replaced.
inline std::string board_with(size_t field, uint32_t value) { return with_be32(board_tree(), field, value); }

// The smallest tree: an empty root node, no reservation, no strings (72 bytes).
inline std::string smallest_tree() { return FdtBuilder().begin_node("").end_node().end().build(); }

// A tree whose root node has the given tokens after its first property.
inline std::string root_with(void (*add)(FdtBuilder &)) {
  FdtBuilder b;
  b.begin_node("").property("a", "1");
  add(b);
  return b.build();
}

inline std::string nested(int depth) {
  FdtBuilder b;
  b.begin_node("");
  for (int i = 0; i < depth; ++i) {
    b.begin_node("n").property("d", be32_text(static_cast<uint32_t>(i)));
  }
  for (int i = 0; i <= depth; ++i) {
    b.end_node();
  }
  return b.end().build();
}

inline FdtCase fdt_case(const char *name, std::string tree, FdtVerdict ours, bool libfdt_accepts) {
  const size_t size = tree.size();
  return {name, std::move(tree), size, ours, libfdt_accepts};
}

inline std::vector<FdtCase> header_cases() {
  using V = FdtVerdict;
  const std::string board = board_tree();
  const uint32_t total = static_cast<uint32_t>(board.size());
  const uint32_t structure_at = be32_at(board, fdt_field::off_dt_struct);
  const uint32_t strings_at = be32_at(board, fdt_field::off_dt_strings);
  return {
      fdt_case("Board", board, V::accepted, true),
      {"SectionLongerThanTheTree", board + pattern(3000, 1), board.size() + 3000, V::accepted, true},
      fdt_case("TreeFillingTheArea", device_tree(34752, 5), V::accepted, true),
      fdt_case("SmallestTree", smallest_tree(), V::accepted, true),
      fdt_case("FreeSpaceAtTheEnd", FdtBuilder(board_builder()).end_node().end().build(4096), V::accepted,
               true),
      fdt_case("Version18", board_with(fdt_field::version, 18), V::accepted, true),
      // An empty block holds no byte, wherever it starts.
      fdt_case("EmptyStringsBlockAnywhere", with_be32(smallest_tree(), fdt_field::off_dt_strings, 60),
               V::accepted, true),
      // Stricter than libfdt: the FDT area and the version the PTB reader takes.
      fdt_case("SectionLongerThanTheArea", device_tree(34753, 5), V::too_long, true),
      fdt_case("Version16", board_with(fdt_field::version, 16), V::refused, true),
      fdt_case("LittleEndianMagic", board_with(fdt_field::magic, 0xEDFE0DD0), V::refused, false),
      fdt_case("AllZero", std::string(board.size(), '\0'), V::refused, false),
      {"SectionShorterThanTheHeader", board, 39, V::refused, false},
      {"TreeCutShort", board, board.size() - 1, V::refused, false},
      fdt_case("TotalSizeBelowTheHeader", board_with(fdt_field::totalsize, 39), V::refused, false),
      fdt_case("TotalSizePastTheSection", board_with(fdt_field::totalsize, total + 1), V::refused, false),
      fdt_case("NeedsAVersion18Reader", board_with(fdt_field::last_comp_version, 18), V::refused, false),
      fdt_case("StructureSizeFFFFFF00", board_with(fdt_field::size_dt_struct, 0xFFFFFF00), V::refused, false),
      fdt_case("StructurePastTheTotalSize", board_with(fdt_field::size_dt_struct, total - structure_at + 4),
               V::refused, false),
      fdt_case("StructureAtTheEnd",
               with_be32(board_with(fdt_field::off_dt_struct, total), fdt_field::size_dt_struct, 0),
               V::refused, false),
      fdt_case("StructureAtOffset0", board_with(fdt_field::off_dt_struct, 0), V::refused, false),
      fdt_case("StructureInsideTheHeader", board_with(fdt_field::off_dt_struct, 36), V::refused, false),
      fdt_case("StringsPastTheTotalSize", board_with(fdt_field::size_dt_strings, total - strings_at + 1),
               V::refused, false),
      fdt_case("StringsStartPastTheTotalSize",
               with_be32(board_with(fdt_field::off_dt_strings, total + 1), fdt_field::size_dt_strings, 0),
               V::refused, false),
      fdt_case("StringsSizeOverflowing", board_with(fdt_field::size_dt_strings, 0xFFFFFFFF - strings_at + 2),
               V::refused, false),
      fdt_case("StringsAtOffset0", board_with(fdt_field::off_dt_strings, 0), V::refused, false),
      fdt_case("ReserveMapAtOffset0", board_with(fdt_field::off_mem_rsvmap, 0), V::refused, false),
      fdt_case("ReserveMapAtTheEnd", board_with(fdt_field::off_mem_rsvmap, total), V::refused, false),
      fdt_case("ReserveMapPastTheEnd", board_with(fdt_field::off_mem_rsvmap, 0xFFFFFFF8), V::refused, false),
      // Stricter than libfdt: a boot loader may read the reserve map in
      // 64-bit and the structure block in 32-bit words.
      fdt_case("ReserveMapMisaligned", FdtBuilder(board_builder()).gaps(4, 4, 0).end_node().end().build(),
               V::refused, true),
      fdt_case("StructureMisaligned", FdtBuilder(board_builder()).gaps(0, 2, 0).end_node().end().build(),
               V::refused, true),
      fdt_case("StringsUnaligned", FdtBuilder(board_builder()).gaps(0, 0, 1).end_node().end().build(),
               V::accepted, true),
      fdt_case("StringsBeforeTheStructure",
               FdtBuilder(board_builder()).strings_first().end_node().end().build(), V::accepted, true),
      fdt_case("GapsBetweenTheBlocks", FdtBuilder(board_builder()).gaps(8, 12, 3).end_node().end().build(),
               V::accepted, true),
  };
}

inline std::vector<FdtCase> reserve_map_cases() {
  using V = FdtVerdict;
  const std::string board = board_tree();
  // The smallest tree with its reserve map's one entry made of the
  // structure block's own tokens (BEGIN_NODE "", END_NODE, END): libfdt
  // takes that reservation, a boot loader would reserve memory that
  // nobody asked for.
  std::string shared = FdtBuilder().reserve(0x0000000100000000, 0x0000000200000009).build();
  shared = with_be32(with_be32(shared, fdt_field::off_dt_struct, 40), fdt_field::size_dt_struct, 16);
  const std::string strings_on_map =
      with_be32(with_be32(smallest_tree(), fdt_field::off_dt_strings, 40), fdt_field::size_dt_strings, 16);
  return {
      fdt_case("ManyReservations",
               FdtBuilder()
                   .reserve(1, 2)
                   .reserve(0x80000000, 0x1000)
                   .reserve(0, 1)
                   .begin_node("")
                   .end_node()
                   .end()
                   .build(),
               V::accepted, true),
      // Every reader stops at the first entry of size 0, whatever its address.
      fdt_case("ZeroEntryWithAnAddress", with_be32(board, 40 + 16, 0x12345678), V::accepted, true),
      fdt_case("ReserveMapWithoutZeroEntry", with_be32(board, 40 + 16 + 12, 1), V::refused, false),
      fdt_case("ZeroEntryPastTheTotalSize",
               with_be32(with_be32(board, fdt_field::off_mem_rsvmap, static_cast<uint32_t>(board.size()) - 8),
                         fdt_field::totalsize, static_cast<uint32_t>(board.size())),
               V::refused, false),
      // Stricter than libfdt: blocks that share bytes (the reason is in
      // the check).
      fdt_case("StructureInsideTheReserveMap", shared, V::refused, true),
      fdt_case("StringsOverTheReserveMap", strings_on_map, V::refused, true),
      fdt_case("StructureOverTheStrings",
               board_with(fdt_field::size_dt_struct, be32_at(board, fdt_field::size_dt_struct) +
                                                         be32_at(board, fdt_field::size_dt_strings)),
               V::refused, true),
  };
}

inline std::vector<FdtCase> structure_cases() {
  using V = FdtVerdict;
  const std::string board = board_tree();
  const uint32_t structure_size = be32_at(board, fdt_field::size_dt_struct);
  const uint32_t strings_size = be32_at(board, fdt_field::size_dt_strings);
  FdtBuilder unterminated;
  unterminated.begin_node("").begin_node("name-without-nul").end_node();
  std::string no_nul = unterminated.build();
  // "name-without-nul" ends where the structure block ends: 4 + 4 + 4 + 16 bytes.
  no_nul = with_be32(no_nul, fdt_field::size_dt_struct, 4 + 4 + 4 + 16);
  return {
      fdt_case(
          "NopsAnywhereInsideTheRoot", root_with([](FdtBuilder &b) {
            b.nop().begin_node("c").nop().property("p", "").nop().end_node().nop().nop().end_node().end();
          }),
          V::accepted, true),
      fdt_case("NopBeforeTheRoot", FdtBuilder().nop().nop().begin_node("").end_node().end().build(),
               V::accepted, true),
      // libfdt takes nothing but FDT_END once the root node has closed.
      fdt_case("NopAfterTheRoot", root_with([](FdtBuilder &b) { b.end_node().nop().end(); }), V::refused,
               false),
      fdt_case("NestedHundredDeep", nested(100), V::accepted, true),
      fdt_case("PropertyAfterASubnode", root_with([](FdtBuilder &b) {
                 b.begin_node("c").end_node().property("late", "x").end_node().end();
               }),
               V::accepted, true),
      fdt_case("BytesBehindFdtEnd", FdtBuilder(board_builder()).end_node().end().raw(pattern(64, 3)).build(),
               V::accepted, true),
      fdt_case(
          "SoundHeaderGarbageStructure",
          [&] {
            std::string tree = board;
            const uint32_t at = be32_at(board, fdt_field::off_dt_struct);
            tree.replace(at, structure_size, pattern(structure_size, 7));
            return tree;
          }(),
          V::refused, false),
      fdt_case("RootNodeNamed", FdtBuilder().begin_node("root").end_node().end().build(), V::refused, false),
      // Stricter than libfdt: the boot loader looks the root node up at the
      // start of the structure block.
      fdt_case("NoRootNode", FdtBuilder().end().build(), V::refused, true),
      fdt_case(
          "PropertyBeforeTheRoot",
          [] {
            FdtBuilder b;
            b.property("early", "x").begin_node("").end_node().end();
            return b.build();
          }(),
          V::refused, true),
      fdt_case("TwoRootNodes", FdtBuilder().begin_node("").end_node().begin_node("").end_node().end().build(),
               V::refused, false),
      fdt_case("EndNodeOutsideTheRoot", root_with([](FdtBuilder &b) { b.end_node().end_node().end(); }),
               V::refused, false),
      fdt_case("NodeLeftOpen", root_with([](FdtBuilder &b) { b.begin_node("c").end_node().end(); }),
               V::refused, false),
      fdt_case("NoFdtEnd", root_with([](FdtBuilder &b) { b.end_node(); }), V::refused, false),
      fdt_case("FdtEndOutsideTheBlock", board_with(fdt_field::size_dt_struct, structure_size - 4), V::refused,
               false),
      fdt_case("UnknownToken", board_with_structure_word(2, 5), V::refused, false),
      fdt_case("TokenZero", board_with_structure_word(2, 0), V::refused, false),
      fdt_case("NodeNameWithoutNul", no_nul, V::refused, false),
      // Word 2 is the first property's FDT_PROP, word 3 its length, word 4
      // its name offset.
      fdt_case("PropertyValuePastTheBlock", board_with_structure_word(3, structure_size), V::refused, false),
      fdt_case("PropertyLengthFFFFFFFF", board_with_structure_word(3, 0xFFFFFFFF), V::refused, false),
      fdt_case("PropertyLengthOverflowing", board_with_structure_word(3, 0xFFFFFFF0), V::refused, false),
      fdt_case("PropertyNameOffsetPastTheStrings", board_with_structure_word(4, strings_size), V::refused,
               false),
      fdt_case("PropertyNameOffsetNegative", board_with_structure_word(4, 0x80000000), V::refused, false),
      fdt_case("PropertyNameWithoutNul", board_with(fdt_field::size_dt_strings, strings_size - 1), V::refused,
               false),
      fdt_case("PropertyHeaderCut",
               with_be32(FdtBuilder().begin_node("").token(fdt_prop).build(), fdt_field::size_dt_struct, 12),
               V::refused, false),
  };
}

inline std::vector<FdtCase> all_fdt_cases() {
  std::vector<FdtCase> all = header_cases();
  for (auto *more : {&reserve_map_cases, &structure_cases}) {
    for (FdtCase &c : more()) {
      all.push_back(std::move(c));
    }
  }
  return all;
}

} // namespace testing_support
