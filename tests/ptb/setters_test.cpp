/*
 * Calls the functions that change one field of the stored partition table and compares flash and
 * console with what is expected. One set of rows drives two suites: over a good table a call may
 * change its own field and the checksum, over a bad one it must fail and leave the flash alone.
 * Other rows hold inputs that are refused before the device is opened. The last tests cover a
 * failed read, a missing device and two setters in a row, where the second must keep the first
 * one's change.
 */
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ptb/ptb.h"
#include "tests/ptb/ptb_test_util.h"
#include "tests/support/bytes.h"
#include "tests/support/ptb_builder.h"
#include "tests/support/sim_fixture.h"

namespace {

using ::testing::Each;
using ::testing::IsEmpty;
using testing_support::install_ptb;
using testing_support::PtbBuilder;
using namespace ptb_test;

struct SetterCase {
  const char *name;
  std::function<int()> call;
  size_t offset; // table offset of the field
  // In flash order. The size also sets the end of the range that may change, so a row needs at
  // least one byte.
  std::vector<uint8_t> expected;
};

class PtbSetter : public testing_support::SimTest, public ::testing::WithParamInterface<SetterCase> {};

TEST_P(PtbSetter, ChangesExactlyItsFieldAndPrintsBothStorageLines) {
  sim::NandSim &nand = install_ptb(sim, PtbBuilder().build());
  const std::vector<uint8_t> before = nand.contents();
  ASSERT_EQ(GetParam().call(), 0);
  const std::vector<uint8_t> after = nand.contents();

  const size_t first = GetParam().offset;
  const size_t last = first + GetParam().expected.size() - 1;
  EXPECT_EQ(slice(after, first, GetParam().expected.size()), GetParam().expected);
  // Bytes 4 to 7 are the checksum, which has to follow the field. The comparison spans the whole
  // device, so a stray change behind the table fails as well.
  for (const size_t offset : differing_offsets(before, after)) {
    SCOPED_TRACE(offset);
    EXPECT_TRUE((offset >= 4 && offset <= 7) || (offset >= first && offset <= last));
  }
  // Starting at 8, the 40952 bytes reach the end of the table at 40960. The first eight, with the
  // checksum itself among them, are not covered.
  const uint32_t crc = testing_support::reference_crc32(after.data() + 8, 40952);
  EXPECT_EQ(le32(after, 4), crc);
  EXPECT_EQ(sim.stdout_text(), "fdt is in the PTB block \n" + crc_line(crc));
  EXPECT_EQ(sim.stderr_text(), "");
}

class PtbSetterOnBadTable : public testing_support::SimTest,
                            public ::testing::WithParamInterface<SetterCase> {};

TEST_P(PtbSetterOnBadTable, FailsWithoutTouchingTheFlash) {
  sim::NandSim &nand = install_ptb(sim, PtbBuilder().dev_magic(0).build());
  const std::vector<uint8_t> before = nand.contents();
  EXPECT_EQ(GetParam().call(), -1);
  EXPECT_EQ(sim.stderr_text(), "Invalid dev magic: 0x00000000(0x8732dfe6)\nflprog_set_part_table failed!\n");
  // This line comes from the read, which succeeds; the refusal follows at the store, before any
  // erase.
  EXPECT_EQ(sim.stdout_text(), "fdt is in the PTB block \n");
  EXPECT_EQ(nand.contents(), before);
  EXPECT_EQ(mutations(nand), 0);
}

// A table damaged without an ECC report (one bit of a record) is not stamped
// anew by any setter.
TEST_P(PtbSetterOnBadTable, OverATableFailingItsChecksumFailsWithoutTouchingTheFlash) {
  std::vector<uint8_t> image = PtbBuilder().build();
  // Flipped after build(), so the checksum in the image still belongs to the old bytes. Byte 100
  // lies in record 1, which spans 92 to 119.
  image[100] ^= 0x04;
  sim::NandSim &nand = install_ptb(sim, image);
  const std::vector<uint8_t> before = nand.contents();
  EXPECT_EQ(GetParam().call(), -1);
  EXPECT_EQ(
      sim.stderr_text(),
      "PTB checksum does not match its bytes, the table is not changed.\nflprog_set_part_table failed!\n");
  EXPECT_EQ(sim.stdout_text(), "fdt is in the PTB block \n");
  EXPECT_EQ(nand.contents(), before);
  EXPECT_EQ(mutations(nand), 0);
}

// The other network slots: the options reach slot 0 only. Every option's
// own field, and its refusal over a bad table, are rows of the shared tables
// of tests/support/program_cases.cpp, run by the whole program.
const auto setter_cases = ::testing::Values(
    SetterCase{
        "EthIpSlot1", [] { return ptb::ptb_set_eth_ip(1, "1.2.3.4"); }, 2052, {0x01, 0x02, 0x03, 0x04}},
    SetterCase{
        "EthGwSlot5", [] { return ptb::ptb_set_eth_gw(5, "1.2.3.4"); }, 2132, {0x01, 0x02, 0x03, 0x04}},
    SetterCase{"WifiMacSlot3",
               [] { return ptb::ptb_set_wifi_mac(1, "a1b2c3d4e5f6"); },
               2082,
               {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6}});

// Generic, because it names the rows of both SetterCase and BadInput.
const auto case_name = [](const auto &tested) { return std::string(tested.param.name); };

// The offsets of these rows follow from slots of 18 bytes starting at 2028, with the address at +6
// and the gateway at +14. Slot 1's address is at 2028 + 18 + 6 = 2052 and slot 5's gateway at 2028
// + 90 + 14 = 2132. Wi-Fi interface n uses slot n + 2, so the MAC of interface 1 is at 2028 + 54 =
// 2082.
INSTANTIATE_TEST_SUITE_P(Setters, PtbSetter, setter_cases, case_name);
INSTANTIATE_TEST_SUITE_P(Setters, PtbSetterOnBadTable, setter_cases, case_name);

struct BadInput {
  const char *name;
  std::function<int()> call;
  const char *message;
};

class PtbSetterBadInput : public testing_support::SimTest, public ::testing::WithParamInterface<BadInput> {};

// Parsing and the slot come first: the device is not even opened, so a
// missing /dev/mtd2 does not end the process. Each option's refused texts
// are rows of the shared table; here one text of each parser and the slots.
TEST_P(PtbSetterBadInput, FailsBeforeThePtbIsRead) {
  EXPECT_EQ(GetParam().call(), -1);
  EXPECT_EQ(sim.stderr_text(), GetParam().message);
  EXPECT_EQ(sim.stdout_text(), "");

  // The second round has a readable device, so the empty log shows that the refusal does not
  // depend on the device being missing. Clearing the console keeps the first message out of the
  // comparison.
  sim.clear_console();
  sim::NandSim &nand = install_ptb(sim, PtbBuilder().build());
  EXPECT_EQ(GetParam().call(), -1);
  EXPECT_EQ(sim.stderr_text(), GetParam().message);
  EXPECT_THAT(nand.log(), IsEmpty());
}

// Slots run from 0 to 5. Wi-Fi interface 4 would be slot 6 and interface -3 would be slot -1, so
// both are refused. The message gives the interface as passed, not the slot. The slot rows carry
// well-formed addresses, so that the slot alone causes the refusal.
INSTANTIATE_TEST_SUITE_P(
    Inputs, PtbSetterBadInput,
    ::testing::Values(BadInput{"EthIp256", [] { return ptb::ptb_set_eth_ip(0, "1.2.3.256"); },
                               "str_to_ipaddr error!\n"},
                      BadInput{"EthMacDashes", [] { return ptb::ptb_set_eth_mac(0, "00-11-22-33-44-55"); },
                               "str_to_hwaddr error!\n"},
                      BadInput{"EthIpSlot6", [] { return ptb::ptb_set_eth_ip(6, "1.2.3.4"); },
                               "Interface 6 has no network slot in the PTB.\n"},
                      BadInput{"EthMacNegative", [] { return ptb::ptb_set_eth_mac(-1, "00:11:22:33:44:55"); },
                               "Interface -1 has no network slot in the PTB.\n"},
                      BadInput{"WifiGwSlot6", [] { return ptb::ptb_set_wifi_gw(4, "1.2.3.4"); },
                               "Interface 4 has no network slot in the PTB.\n"},
                      BadInput{"WifiMaskBelowSlot0", [] { return ptb::ptb_set_wifi_mask(-3, "1.2.3.4"); },
                               "Interface -3 has no network slot in the PTB.\n"}),
    case_name);

class PtbSetterDevice : public testing_support::SimTest {};

TEST_F(PtbSetterDevice, FailedReadIsReported) {
  // Both blocks of this two-block device are bad, so the search for the table finds none and the
  // setter stops before its store.
  sim::NandSim &nand =
      install_ptb(sim, PtbBuilder().build(), testing_support::ptb_geometry(128u << 10, 2), {0, 1});
  EXPECT_EQ(ptb::ptb_set_bootdelay(1), -1);
  EXPECT_EQ(sim.stderr_text(), "Can't find good block in PTB.\nflprog_get_part_table failed!\n");
  EXPECT_EQ(sim.stdout_text(), "");
  EXPECT_EQ(mutations(nand), 0);
}

TEST_F(PtbSetterDevice, MissingDeviceEndsTheProcessWithStatus1) {
  EXPECT_PROCESS_EXIT((void)ptb::ptb_set_cmdline("x"), 1);
  EXPECT_EQ(sim.stderr_text(), "open PTB: No such file or directory\n");
}

TEST_F(PtbSetterDevice, TwoSettersMakeTwoReadModifyWrites) {
  sim::NandSim &nand = install_ptb(sim, PtbBuilder().build());
  ASSERT_EQ(ptb::ptb_set_eth_ip(0, "10.0.0.1"), 0);
  ASSERT_EQ(ptb::ptb_set_wifi_ip(0, "10.0.0.2"), 0);
  // 2034 is the address in slot 0 and 2070 the one in slot 2, the first Wi-Fi slot. Finding both
  // shows that the second setter started from the table the first had stored.
  EXPECT_EQ(nand.bytes(2034, 4), (std::vector<uint8_t>{0x0A, 0x00, 0x00, 0x01}));
  EXPECT_EQ(nand.bytes(2070, 4), (std::vector<uint8_t>{0x0A, 0x00, 0x00, 0x02}));
  // The table fits into one erase block here, so two stores make two erases.
  EXPECT_EQ(offsets_of(nand, sim::OpKind::erase).size(), 2u);
}

} // namespace
