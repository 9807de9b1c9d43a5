// Laying out an upgrade package: the 2048-byte header, then each section's
// bytes one after the other, each entry carrying its section's digest text.
// Pure code (no file access), shared by the mkupfw program and the tests'
// package builder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "package/package.h"

namespace mkupfw {

// What the header records about a section besides where it lies.
struct SectionInfo {
  uint32_t version = 0; // version word a.b.c.d
  uint32_t date = 0;    // date word year/month/day
  uint32_t addr = 0;
  uint32_t flag = 0;
  std::string name; // empty: the entry name table's name for the index
};

// A section held in memory.
struct Section {
  int index = 0;    // entry index 0 to 18
  std::string data; // the section's bytes
  SectionInfo info;
};

// A section known by its size and digest text only.
struct SectionLayout {
  int index = 0;
  uint64_t size = 0;
  SectionInfo info;
  std::string md5; // 32 digits; may stay empty while the layout is checked
};

// The entry index of an entry name ("bld" .. "ai") or of a decimal index
// ("0" .. "18"); -1 when it is neither.
int entry_index(std::string_view text);

// The header for the sections laid out in the order given, the first at
// byte 2048, one after the other. Returns false with a one-line reason in
// *error when there are more than 19 sections, or a section has an index
// outside 0..18 or given twice, no name (indexes 7 to 18 have none in the
// table), a name longer than 15 characters, size 0, or would end past the
// 32-bit offsets (2^32 - 1).
bool lay_out(const std::vector<SectionLayout> &sections, package::PackageHeader *header, std::string *error);

// The whole package of in-memory sections, laid out as lay_out does.
bool build_package(const std::vector<Section> &sections, std::string *package, std::string *error);

// The package digest text (32 lower-case hexadecimal digits) of the bytes.
std::string digest_text(std::string_view bytes);

// Parsers for the command line: "a.b.c.d" (each 0..255), "year/month/day"
// (a day of the Gregorian calendar from 1/1/1 to 65535/12/31, or 0/0/0 for
// none), and a number below 2^32, decimal without leading zeros or 0x
// hexadecimal. False on bad text.
bool parse_version(std::string_view text, uint32_t *out);
bool parse_date(std::string_view text, uint32_t *out);
bool parse_word(std::string_view text, uint32_t *out);

} // namespace mkupfw
