/*
 * Feeds tables of texts to two address parsers and compares the result code and the stored bytes
 * with what each row expects. One parameterized body per parser runs once for each row, and the
 * row's name becomes the test's name. The output starts out filled with 0xA5, so that a parser
 * reporting success without storing its bytes shows up. After a refusal the IPv4 body also demands
 * that the output is as it was, while the hardware address body checks the output on success
 * alone.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ptb/ptb.h"

namespace {

struct IpCase {
  const char *name;
  const char *text;
  int result;
  std::vector<uint8_t> bytes; // the stored address, in memory order, when accepted
};

class StrToIpaddr : public ::testing::TestWithParam<IpCase> {};

TEST_P(StrToIpaddr, ParsesTheDottedForm) {
  const uint32_t untouched = 0xA5A5A5A5;
  uint32_t out = untouched;
  EXPECT_EQ(ptb::str_to_ipaddr(GetParam().text, &out), GetParam().result);
  if (GetParam().result == 0) {
    const std::vector<uint8_t> stored = {static_cast<uint8_t>(out), static_cast<uint8_t>(out >> 8),
                                         static_cast<uint8_t>(out >> 16), static_cast<uint8_t>(out >> 24)};
    EXPECT_EQ(stored, GetParam().bytes);
  } else {
    EXPECT_EQ(out, untouched);
  }
}

// A result of -2 is for text that ends before a fourth group starts, such as "1.2.3." or the empty
// text. A result of -1 is for an empty group before a dot, a wrong character, a value above 255 or
// anything after the fourth group. Leading zeros are decimal and without limit: "0000255" is 255.
INSTANTIATE_TEST_SUITE_P(
    Cases, StrToIpaddr,
    ::testing::Values(IpCase{"Plain", "192.168.1.1", 0, {0xC0, 0xA8, 0x01, 0x01}},
                      IpCase{"Documented", "192.168.1.10", 0, {0xC0, 0xA8, 0x01, 0x0A}},
                      IpCase{"LeadingZeros", "01.002.3.0004", 0, {0x01, 0x02, 0x03, 0x04}},
                      IpCase{"ManyZeros", "0000255.0.00.255", 0, {0xFF, 0x00, 0x00, 0xFF}},
                      IpCase{"AllZero", "0.0.0.0", 0, {0x00, 0x00, 0x00, 0x00}},
                      IpCase{"ThreeGroups", "1.2.3", -2, {}}, IpCase{"Empty", "", -2, {}},
                      IpCase{"TrailingDotAfterThree", "1.2.3.", -2, {}},
                      IpCase{"LeadingDot", ".1.2.3", -1, {}}, IpCase{"DoubleDot", "1..2.3", -1, {}},
                      IpCase{"TrailingBlank", "1.2.3.4 ", -1, {}}, IpCase{"Above255", "1.2.3.256", -1, {}},
                      IpCase{"FiveGroups", "1.2.3.4.5", -1, {}},
                      IpCase{"TrailingDotAfterFour", "1.2.3.4.", -1, {}}, IpCase{"Letter", "1.2.x.4", -1, {}},
                      IpCase{"Minus", "-1.2.3.4", -1, {}},
                      IpCase{"LongGroup", "1.2.3.99999999999999999999", -1, {}}),
    [](const auto &tested) { return std::string(tested.param.name); });

struct MacCase {
  const char *name;
  const char *text;
  int result;
  std::vector<uint8_t> bytes; // when accepted
};

class StrToHwaddr : public ::testing::TestWithParam<MacCase> {};

TEST_P(StrToHwaddr, ParsesSixGroups) {
  uint8_t out[6] = {0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5};
  EXPECT_EQ(ptb::str_to_hwaddr(GetParam().text, out), GetParam().result);
  if (GetParam().result == 0) {
    EXPECT_EQ(std::vector<uint8_t>(out, out + 6), GetParam().bytes);
  }
}

// Colons between groups are optional, and a group has one or two digits. When six groups were read
// and text is left over, the result is the first character left over, taken as unsigned: 0xE9
// gives 233, not a negative number. Callers therefore have to compare with 0 and not just look for
// negative results.
INSTANTIATE_TEST_SUITE_P(
    Cases, StrToHwaddr,
    ::testing::Values(MacCase{"MixedCase", "00:11:22:aa:BB:cc", 0, {0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC}},
                      MacCase{"OneDigitGroups", "0:1:2:3:4:5", 0, {0x00, 0x01, 0x02, 0x03, 0x04, 0x05}},
                      MacCase{"NoColons", "001122334455", 0, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}},
                      MacCase{"SomeColons", "0011:22:33445f", 0, {0x00, 0x11, 0x22, 0x33, 0x44, 0x5F}},
                      MacCase{"FiveGroups", "00:11:22:33:44", -1, {}},
                      MacCase{"DoubleColon", "00::11:22:33:44:55", -1, {}},
                      MacCase{"Dashes", "00-11-22-33-44-55", -1, {}},
                      MacCase{"TrailingColon", "00:11:22:33:44:55:", ':', {}},
                      MacCase{"TrailingBlank", "00:11:22:33:44:55 ", ' ', {}},
                      MacCase{"SeventhGroup", "00:11:22:33:44:55:66", ':', {}},
                      MacCase{"TrailingHighByte", "001122334455\xE9", 0xE9, {}},
                      MacCase{"BadHexDigit", "00:11:22:33:44:5g", -1, {}},
                      MacCase{"LeadingColon", ":00:11:22:33:44:55", -1, {}}, MacCase{"Empty", "", -1, {}}),
    [](const auto &tested) { return std::string(tested.param.name); });

} // namespace
