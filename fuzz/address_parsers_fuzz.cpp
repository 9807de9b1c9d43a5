// The network address parsers over fuzzed text, against plain restatements
// of their grammars: dotted IPv4 (four groups of decimal digits, each at
// most 255, separated by single dots) and MAC (six groups of one or two hex
// digits, optionally separated by single colons).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "ptb/ptb.h"

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// 0 with the four bytes, -1 for a bad character or value, -2 for fewer than
// four groups.
int reference_ipaddr(const char *text, uint8_t out[4]) {
  int groups = 0;
  bool has_digit = false;
  unsigned value = 0;
  uint8_t bytes[4] = {};
  for (const char *p = text; *p != '\0'; ++p) {
    if (is_digit(*p)) {
      value = value * 10 + static_cast<unsigned>(*p - '0');
      if (value > 255) {
        return -1;
      }
      if (!has_digit) {
        ++groups;
        has_digit = true;
      }
      bytes[groups - 1] = static_cast<uint8_t>(value);
    } else if (*p == '.' && has_digit && groups < 4) {
      has_digit = false;
      value = 0;
    } else {
      return -1;
    }
  }
  if (groups < 4) {
    return -2;
  }
  std::memcpy(out, bytes, 4);
  return 0;
}

// 0 with the six bytes; -1; or the code of the character after the sixth group.
int reference_hwaddr(const char *text, uint8_t out[6]) {
  const char *p = text;
  for (int group = 0; group < 6; ++group) {
    if (group > 0 && *p == ':') {
      ++p;
    }
    const int first = hex_value(*p);
    if (first < 0) {
      return -1;
    }
    ++p;
    const int second = hex_value(*p);
    if (second >= 0) {
      out[group] = static_cast<uint8_t>(first * 16 + second);
      ++p;
    } else if (*p == ':' || *p == '\0') {
      out[group] = static_cast<uint8_t>(first);
    } else {
      return -1;
    }
  }
  return static_cast<unsigned char>(*p);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text = fuzz::as_text(data, size); // c_str() ends at the first NUL

  uint32_t address = 0xA5A5A5A5;
  uint8_t expected_ip[4] = {};
  const int ip = ptb::str_to_ipaddr(text.c_str(), &address);
  const int expected_ip_result = reference_ipaddr(text.c_str(), expected_ip);
  fuzz::require(ip == expected_ip_result, "str_to_ipaddr's result");
  if (ip == 0) {
    uint8_t bytes[4];
    std::memcpy(bytes, &address, 4);
    fuzz::require(std::memcmp(bytes, expected_ip, 4) == 0, "str_to_ipaddr's bytes in text order");
  } else {
    fuzz::require(address == 0xA5A5A5A5, "a rejected address is not written");
  }

  uint8_t mac[6] = {};
  uint8_t expected_mac[6] = {};
  const int hw = ptb::str_to_hwaddr(text.c_str(), mac);
  fuzz::require(hw == reference_hwaddr(text.c_str(), expected_mac), "str_to_hwaddr's result");
  if (hw == 0) {
    fuzz::require(std::memcmp(mac, expected_mac, 6) == 0, "str_to_hwaddr's bytes in text order");
  }
  return 0;
}
