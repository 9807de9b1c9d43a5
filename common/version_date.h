// Version words (a.b.c.d, a in bits 31..24) and date words (year in bits
// 31..16, month in 15..8, day in 7..0).
#pragma once

#include <cstdint>

namespace common {

constexpr unsigned version_part(uint32_t version, int index) { // index 0 is a
  return (version >> (24 - 8 * index)) & 0xFFu;
}
constexpr unsigned date_year(uint32_t date) { return date >> 16; }
constexpr unsigned date_month(uint32_t date) { return (date >> 8) & 0xFFu; }
constexpr unsigned date_day(uint32_t date) { return date & 0xFFu; }

// The printed forms of the words: "a.b.c.d" (most significant byte first)
// and "year/month/day". The longest are "255.255.255.255" and
// "65535/255/255".
struct WordText {
  char text[16];
};
WordText version_text(uint32_t version);
WordText date_text(uint32_t date);

constexpr uint32_t make_version(unsigned a, unsigned b, unsigned c, unsigned d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}
constexpr uint32_t make_date(unsigned year, unsigned month, unsigned day) {
  return (year << 16) | (month << 8) | day;
}

} // namespace common
