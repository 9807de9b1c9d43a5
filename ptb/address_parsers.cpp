#include "ptb/ptb.h"

namespace ptb {
namespace {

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

} // namespace

int str_to_ipaddr(const char *text, uint32_t *out) {
  unsigned values[4] = {};
  int groups = 0;         // groups begun
  bool has_digit = false; // the current group has a digit
  unsigned value = 0;     // the current group's value
  for (const char *p = text; *p != '\0'; ++p) {
    if (*p >= '0' && *p <= '9') {
      value = value * 10 + static_cast<unsigned>(*p - '0');
      if (value > 255) {
        return -1;
      }
      if (!has_digit) {
        has_digit = true;
        ++groups;
      }
      values[groups - 1] = value;
    } else if (*p == '.' && has_digit) {
      if (groups == 4) {
        return -1;
      }
      has_digit = false;
      value = 0;
    } else {
      return -1;
    }
  }
  if (groups < 4) {
    return -2;
  }
  // The numbers in text order at increasing addresses: little-endian.
  *out = values[0] | values[1] << 8 | values[2] << 16 | values[3] << 24;
  return 0;
}

int str_to_hwaddr(const char *text, uint8_t out[6]) {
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
      out[group] = static_cast<uint8_t>(first); // the ':' is left for the next group
    } else {
      return -1;
    }
  }
  // The character after the sixth group: 0 at the end of the text. Taken as
  // unsigned so that a leftover byte above 0x7F is positive on every target.
  return static_cast<unsigned char>(*p);
}

} // namespace ptb
