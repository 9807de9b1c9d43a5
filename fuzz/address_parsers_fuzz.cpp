// The network address parsers over fuzzed text, against matchers written
// from the grammar of the accepted forms rather than from the parsers' scan:
//   dotted IPv4: exactly four groups of decimal digits separated by single
//     dots, each group's value at most 255 (leading zeros allowed, any
//     number of them), and nothing else;
//   MAC: six groups of one or two hex digits, each group after the first
//     optionally preceded by one colon; a one-digit group stands before a
//     colon or the end of the text. Whatever follows the sixth group is the
//     result: its character code, 0 at the end of the text.
// scripts/fuzz-planted shows that this target finds planted parser faults.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "ptb/ptb.h"

namespace {

std::vector<std::string> split_at_dots(const std::string &text) {
  std::vector<std::string> pieces(1);
  for (const char c : text) {
    if (c == '.') {
      pieces.emplace_back();
    } else {
      pieces.back() += c;
    }
  }
  return pieces;
}

// Decimal digits only, with a value from 0 to 255.
bool is_byte_number(const std::string &piece) {
  if (piece.empty() ||
      !std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  const size_t significant = std::min(piece.find_first_not_of('0'), piece.size() - 1);
  const std::string number = piece.substr(significant);
  return number.size() <= 3 && std::stoi(number) <= 255;
}

struct IpExpectation {
  int result; // 0 accepted; -2 a beginning the rest of an address could complete; -1 otherwise
  uint8_t bytes[4];
};

IpExpectation expected_ipaddr(const std::string &text) {
  const std::vector<std::string> pieces = split_at_dots(text);
  const bool leading_pieces_are_numbers = std::all_of(
      pieces.begin(), pieces.end() - 1, [](const std::string &piece) { return is_byte_number(piece); });
  const bool last_is_number = is_byte_number(pieces.back());
  IpExpectation expectation{-1, {}};
  if (pieces.size() == 4 && leading_pieces_are_numbers && last_is_number) {
    expectation.result = 0;
    for (size_t i = 0; i < 4; ++i) {
      expectation.bytes[i] = static_cast<uint8_t>(std::stoi(pieces[i]));
    }
  } else if (pieces.size() <= 4 && leading_pieces_are_numbers && (last_is_number || pieces.back().empty())) {
    expectation.result = -2;
  }
  return expectation;
}

struct MacExpectation {
  int result;
  uint8_t bytes[6];
};

// The six groups as a pattern, each group captured.
const std::regex &mac_groups() {
  static const std::string group = "([0-9a-fA-F]{2}|[0-9a-fA-F](?=:|$))";
  static const std::regex pattern("^" + group + ":?" + group + ":?" + group + ":?" + group + ":?" + group +
                                  ":?" + group);
  return pattern;
}

MacExpectation expected_hwaddr(const std::string &text) {
  MacExpectation expectation{-1, {}};
  std::smatch match;
  if (!std::regex_search(text, match, mac_groups())) {
    return expectation;
  }
  for (size_t i = 0; i < 6; ++i) {
    expectation.bytes[i] = static_cast<uint8_t>(std::stoi(match[i + 1].str(), nullptr, 16));
  }
  const std::string rest = match.suffix().str();
  expectation.result = rest.empty() ? 0 : static_cast<unsigned char>(rest[0]);
  return expectation;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string input = fuzz::as_text(data, size);
  const std::string text = input.c_str(); // what the parsers see: up to the first NUL

  uint32_t address = 0xA5A5A5A5;
  const int ip = ptb::str_to_ipaddr(text.c_str(), &address);
  const IpExpectation expected_ip = expected_ipaddr(text);
  fuzz::require(ip == expected_ip.result, "str_to_ipaddr's result");
  if (ip == 0) {
    uint8_t bytes[4];
    std::memcpy(bytes, &address, 4);
    fuzz::require(std::memcmp(bytes, expected_ip.bytes, 4) == 0, "str_to_ipaddr's bytes in text order");
  } else {
    fuzz::require(address == 0xA5A5A5A5, "a rejected address is not written");
  }

  uint8_t mac[6] = {};
  const int hw = ptb::str_to_hwaddr(text.c_str(), mac);
  const MacExpectation expected_mac = expected_hwaddr(text);
  fuzz::require(hw == expected_mac.result, "str_to_hwaddr's result");
  if (hw == 0) {
    fuzz::require(std::memcmp(mac, expected_mac.bytes, 6) == 0, "str_to_hwaddr's bytes in text order");
  }
  return 0;
}
