#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "flash/flash.h"
#include "tests/support/fdt_builder.h"
#include "tests/support/fdt_cases.h"
#include "tests/support/sim_fixture.h"
#include "tools/mkupfw/fdt_check.h"

namespace {

using testing_support::FdtCase;
using testing_support::FdtVerdict;
namespace field = testing_support::fdt_field;

const char *const no_valid_tree = "Device tree section holds no valid device tree, nothing written!\n";

// libfdt's fdt_check_full over the bytes ("" when it takes them), on a copy
// of its own: libfdt wants the tree 8-byte aligned.
std::string libfdt_problem(const std::string &bytes) {
  return mkupfw::device_tree_problem(std::string(bytes));
}

class FdtCheck : public testing_support::SimTest, public ::testing::WithParamInterface<FdtCase> {
protected:
  // The check over an exact-size copy of the section, so that the address
  // sanitizer sees any read past it.
  int check(const std::string &section) {
    const std::vector<uint8_t> bytes(section.begin(), section.end());
    return flash::check_device_tree_image(bytes.data(), bytes.size());
  }
};

// Ours refuses whatever libfdt refuses; where it is stricter the case says
// so (and why, in the table).
TEST_P(FdtCheck, TakesOrRefusesTheSection) {
  const FdtCase &c = GetParam();
  const std::string section = c.tree.substr(0, c.section_size);
  const int result = check(section);

  switch (c.ours) {
  case FdtVerdict::accepted:
    EXPECT_EQ(result, 0);
    EXPECT_EQ(sim.stderr_text(), "");
    break;
  case FdtVerdict::refused:
    EXPECT_EQ(result, -16);
    EXPECT_EQ(sim.stderr_text(), no_valid_tree);
    break;
  case FdtVerdict::too_long:
    EXPECT_EQ(result, -16);
    EXPECT_EQ(sim.stderr_text(), "Device tree of 34753 bytes does not fit the 34752-byte FDT area!\n");
    break;
  }
  EXPECT_EQ(sim.stdout_text(), "");
  const std::string problem = libfdt_problem(section);
  EXPECT_EQ(problem.empty(), c.libfdt_accepts) << "libfdt: " << problem;
  if (!problem.empty()) {
    EXPECT_NE(result, 0) << "libfdt refuses it: " << problem;
  }
}

INSTANTIATE_TEST_SUITE_P(Trees, FdtCheck, ::testing::ValuesIn(testing_support::all_fdt_cases()),
                         [](const auto &tested) { return std::string(tested.param.name); });

// --- Trees the device-tree compiler writes --------------------------------------------

std::string dtc_tree(const std::string &name) {
  std::ifstream in(std::string(UPDATE_DTB_DIR) + "/" + name + ".dtb", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct DtcCase {
  const char *name;
  bool accepted;
};

class DtcTree : public testing_support::SimTest, public ::testing::WithParamInterface<DtcCase> {};

TEST_P(DtcTree, IsCheckedAsLibfdtChecksIt) {
  const std::string tree = dtc_tree(GetParam().name);
  ASSERT_GE(tree.size(), 72u) << "dtc wrote " << GetParam().name;
  const std::vector<uint8_t> bytes(tree.begin(), tree.end());
  EXPECT_EQ(flash::check_device_tree_image(bytes.data(), bytes.size()), GetParam().accepted ? 0 : -16);
  EXPECT_EQ(sim.stderr_text(), GetParam().accepted ? "" : no_valid_tree);
  EXPECT_EQ(libfdt_problem(tree), "");
}

INSTANTIATE_TEST_SUITE_P(Options, DtcTree,
                         ::testing::Values(DtcCase{"plain", true}, DtcCase{"padded", true},
                                           DtcCase{"sized", true}, DtcCase{"reserved", true},
                                           DtcCase{"version17", true}, DtcCase{"combined", true},
                                           DtcCase{"version16", false}),
                         [](const auto &tested) { return std::string(tested.param.name); });

// The options did what they say, so the cases above test what they name.
TEST(DtcTrees, CarryWhatTheirOptionsAsk) {
  using testing_support::be32_at;
  const std::string plain = dtc_tree("plain");
  ASSERT_GE(plain.size(), 40u);
  EXPECT_EQ(be32_at(dtc_tree("padded"), field::totalsize), be32_at(plain, field::totalsize) + 1000);
  EXPECT_EQ(be32_at(dtc_tree("sized"), field::totalsize), 8192u);
  // Four more reserve-map entries move the structure block by 64 bytes.
  EXPECT_EQ(be32_at(dtc_tree("reserved"), field::off_dt_struct), be32_at(plain, field::off_dt_struct) + 64);
  EXPECT_EQ(be32_at(dtc_tree("version17"), field::version), 17u);
  EXPECT_EQ(be32_at(dtc_tree("version16"), field::version), 16u);
  EXPECT_EQ(dtc_tree("sized").substr(0, 4), "\xD0\x0D\xFE\xED");
}

// A section longer than the FDT area is refused before a byte of it is read.
class FdtArea : public testing_support::SimTest {};

TEST_F(FdtArea, LongerThanTheAreaIsRefusedUnread) {
  EXPECT_EQ(flash::check_device_tree_image(nullptr, 34753), -16);
  EXPECT_EQ(sim.stderr_text(), "Device tree of 34753 bytes does not fit the 34752-byte FDT area!\n");
}

} // namespace
