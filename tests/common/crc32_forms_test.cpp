/*
 * Compares the register-level CRC-32 implementations with known vectors, with the table-driven one
 * and with zlib, then checks which of them the public functions pick. The parameterised fixture
 * asks for a form's update function in SetUp and skips the test when it gets null, so the bodies
 * can call it directly. The dispatch fixture drives a process-wide switch that forces the table
 * and releases it after its tests.
 */
#include "common/crc32_forms.h"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/crc32.h"
#include "tests/support/bytes.h"
#include "tests/support/crc32_oracle.h"

namespace {

using common::Crc32Form;

// The result also becomes part of the test names, where GoogleTest accepts letters, digits and
// underscores, so a new form needs its own case here: the "?" fallback would not be a valid name.
std::string name_of(Crc32Form form) {
  switch (form) {
  case Crc32Form::table:
    return "table";
  case Crc32Form::clmul:
    return "clmul";
  case Crc32Form::arm:
    return "arm";
  }
  return "?";
}

using testing_support::zlib_crc;

// Every form, on each machine where it runs.
class Crc32Forms : public ::testing::TestWithParam<Crc32Form> {
protected:
  void SetUp() override {
    update = common::crc32_form_register(GetParam());
    if (update == nullptr) {
      GTEST_SKIP() << name_of(GetParam()) << ": not in this build or not on this processor";
    }
  }
  // The complemented CRC-32 through the form's register update.
  uint32_t crc(uint32_t start, const uint8_t *data, size_t size) const { return ~update(~start, data, size); }

  // Set in SetUp before a body runs. It works on the raw register, the complement of the value
  // zlib takes and returns, hence the two complements in crc().
  common::Crc32Register update = nullptr;
};

TEST_P(Crc32Forms, KnownVectors) {
  for (const testing_support::Crc32Vector &v : testing_support::crc32_vectors()) {
    SCOPED_TRACE(v.name);
    EXPECT_EQ(crc(0, reinterpret_cast<const uint8_t *>(v.bytes.data()), v.bytes.size()), v.crc);
  }
}

// Every length up to a few folding blocks from every alignment within a
// 16-byte vector, then random long lengths, alignments and starting values;
// each against the table-driven form and zlib.
TEST_P(Crc32Forms, AgreesWithTheTableAndZlibOnAnyLengthAndAlignment) {
  // The 64 spare bytes cover the largest random start: 63 + 299999 = 300062, inside the 300064
  // bytes.
  const auto bytes = testing_support::as_bytes(testing_support::pattern(300000 + 64, 7));
  const common::Crc32Register table = common::crc32_form_register(Crc32Form::table);
  for (size_t start = 0; start < 16; ++start) {
    for (size_t length = 0; length <= 300; ++length) {
      SCOPED_TRACE("start " + std::to_string(start) + " length " + std::to_string(length));
      const uint8_t *p = bytes.data() + start;
      // The raw registers are compared from a nonzero start, so a form that ignored its starting
      // value would fail here even where the zlib comparison from 0 passes.
      ASSERT_EQ(update(0x9E3779B9, p, length), table(0x9E3779B9, p, length));
      ASSERT_EQ(crc(0, p, length), zlib_crc(0, p, length));
    }
  }
  // A constant seed repeats the same ranges on each run, so a failure can be reproduced.
  std::mt19937 generator(8);
  for (int i = 0; i < 200; ++i) {
    const size_t start = generator() % 64;
    const size_t length = generator() % 300000;
    const uint32_t initial = static_cast<uint32_t>(generator());
    SCOPED_TRACE("start " + std::to_string(start) + " length " + std::to_string(length));
    const uint8_t *p = bytes.data() + start;
    ASSERT_EQ(update(initial, p, length), table(initial, p, length));
    ASSERT_EQ(crc(initial, p, length), zlib_crc(initial, p, length));
  }
}

INSTANTIATE_TEST_SUITE_P(EachForm, Crc32Forms,
                         ::testing::Values(Crc32Form::table, Crc32Form::clmul, Crc32Form::arm),
                         [](const auto &form) { return name_of(form.param); });

// The memory form runs the fastest form present, or the table-driven one
// when the tests force it; both give zlib's results.
class Crc32Dispatch : public ::testing::Test {
protected:
  void TearDown() override { common::crc32_force_table(false); }
};

TEST_F(Crc32Dispatch, UsesTheHardwareFormWhenThereIsOne) {
  Crc32Form expected = Crc32Form::table;
  // The last form found wins, and the table stays expected when neither is present.
  for (const Crc32Form form : {Crc32Form::arm, Crc32Form::clmul}) {
    if (common::crc32_form_register(form) != nullptr) {
      expected = form;
    }
  }
  RecordProperty("crc32_form", name_of(expected));
  EXPECT_EQ(name_of(common::crc32_active_form()), name_of(expected));
}

TEST_F(Crc32Dispatch, ForcedFallbackAndDispatchGiveTheSameResults) {
  const auto bytes = testing_support::as_bytes(testing_support::pattern(100000, 9));
  for (const bool forced : {true, false}) {
    SCOPED_TRACE(forced ? "forced to the table" : "dispatched");
    common::crc32_force_table(forced);
    if (forced) {
      // Checked in the forced pass alone, because the dispatched form depends on the machine.
      EXPECT_EQ(common::crc32_active_form(), Crc32Form::table);
    }
    for (const testing_support::Crc32Vector &v : testing_support::crc32_vectors()) {
      EXPECT_EQ(common::crc32(v.bytes.data(), v.bytes.size()), v.crc);
    }
    // Lengths on both sides of 64, plus 99999, the longest range that still fits when it starts at
    // the second byte.
    for (const size_t length :
         {size_t{0}, size_t{15}, size_t{63}, size_t{64}, size_t{65}, size_t{4097}, bytes.size() - 1}) {
      SCOPED_TRACE(length);
      EXPECT_EQ(common::crc32(bytes.data() + 1, length), zlib_crc(0, bytes.data() + 1, length));
      EXPECT_EQ(common::crc32_update(0xDEADBEEF, bytes.data(), length),
                zlib_crc(0xDEADBEEF, bytes.data(), length));
    }
  }
}

} // namespace
