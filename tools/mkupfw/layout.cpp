/*
 * Places sections in a package header, joins them into a whole package, and turns command-line
 * text into the index, version, date and word values that an entry holds. build_package digests
 * each section, lets lay_out check and place them one by one, then appends the bytes in that same
 * order, which is what makes the recorded offsets true. lay_out itself works from sizes and digest
 * texts, without the section bytes. The parsers report bad text by their result and then leave
 * *out as it was.
 */
#include "tools/mkupfw/layout.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "common/version_date.h"
#include "package/package.h"

namespace mkupfw {
namespace {

constexpr size_t max_name_length = package::name_size - 1;

// Digits only, in the given base, the whole text, below `limit`.
bool parse_number(std::string_view text, int base, uint64_t limit, uint64_t *out) {
  if (text.empty()) {
    return false;
  }
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // std::from_chars accepts no sign, leading blank or 0x prefix for an unsigned value and stops at
  // the first foreign character, so "12a" leaves end short of the text. A number too large for 64
  // bits shows in ec.
  if (ec != std::errc() || end != text.data() + text.size() || value >= limit) {
    return false;
  }
  *out = value;
  return true;
}

// Splits "p0 SEP p1 SEP ..." into exactly `count` numbers below their limits.
bool parse_parts(std::string_view text, char separator, const uint64_t *limits, size_t count,
                 uint64_t *parts) {
  for (size_t i = 0; i < count; ++i) {
    // The last part takes all the text left: "1.2.3.4.5" read as four parts ends with "4.5", which
    // parse_number refuses at the dot, while "1.2.3" fails on its third part for want of a
    // separator.
    const size_t end = i + 1 < count ? text.find(separator) : text.size();
    if (end == std::string_view::npos || !parse_number(text.substr(0, end), 10, limits[i], &parts[i])) {
      return false;
    }
    text.remove_prefix(i + 1 < count ? end + 1 : end);
  }
  return true;
}

std::string section_name(const SectionLayout &section) {
  if (!section.info.name.empty()) {
    return section.info.name;
  }
  // The index must not be negative here; check_section tests the range before it asks for the
  // name.
  return section.index <= package::entry_ai ? package::entry_names[section.index] : "";
}

// The reason a section cannot go into the package, or "" when it can.
std::string check_section(const SectionLayout &section, const std::vector<bool> &used, uint64_t offset) {
  const std::string where = "entry " + std::to_string(section.index);
  // This test comes first because both used and the name table are indexed with section.index
  // further down.
  if (section.index < 0 || section.index >= package::entry_count) {
    return where + ": no such entry (indexes are 0 to 18)";
  }
  if (used[section.index]) {
    return where + ": given twice";
  }
  const std::string name = section_name(section);
  if (name.empty()) {
    return where + ": has no name in the entry table; give one with name=";
  }
  if (name.size() > max_name_length) {
    return where + ": name \"" + name + "\" is longer than 15 characters";
  }
  if (section.size == 0) {
    return where + ": the section is empty (an entry of size 0 carries no section)";
  }
  // The sum is taken in 64 bits so that an end past 32 bits shows: from offset 2048 a size of
  // 4294965247 ends at 4294967295 and passes, one byte more is refused.
  if (offset + section.size > UINT32_MAX) {
    return where + ": the section would end at byte " + std::to_string(offset + section.size) +
           ", past the 32-bit offsets";
  }
  return "";
}

} // namespace

int entry_index(std::string_view text) {
  for (int index = 0; index <= package::entry_ai; ++index) {
    if (text == package::entry_names[index]) {
      return index;
    }
  }
  uint64_t index = 0;
  // Leading zeros pass here, unlike in parse_word: "07" is index 7.
  return parse_number(text, 10, package::entry_count, &index) ? static_cast<int>(index) : -1;
}

std::string digest_text(std::string_view bytes) {
  package::PackageDigestContext ctx;
  package::pkg_digest_init(&ctx);
  // Pieces well below 2^29 bytes, so the length block is the one the
  // tool's verification computes.
  constexpr size_t piece = 1u << 20;
  // A text of 2.5 MiB goes in as pieces of 1, 1 and 0.5 MiB; an empty one skips the loop and gets
  // the digest of no bytes.
  for (size_t done = 0; done < bytes.size(); done += piece) {
    const size_t n = bytes.size() - done < piece ? bytes.size() - done : piece;
    package::pkg_digest_update(&ctx, reinterpret_cast<const uint8_t *>(bytes.data()) + done,
                               static_cast<uint32_t>(n));
  }
  uint8_t digest[16];
  package::pkg_digest_final(&ctx, digest);
  char text[package::md5_text_size];
  package::pkg_digest_text(digest, text);
  return text;
}

bool lay_out(const std::vector<SectionLayout> &sections, package::PackageHeader *header, std::string *error) {
  if (sections.size() > static_cast<size_t>(package::entry_count)) {
    *error = std::to_string(sections.size()) + " sections: a package holds at most 19";
    return false;
  }
  *header = {};
  std::vector<bool> used(package::entry_count, false);
  uint64_t offset = package::header_size;
  // Sections follow each other without padding: sizes 100 and 50 get offsets 2048 and 2148. When
  // one is refused, the entries placed before it stay in *header, so the header is meaningful only
  // after true.
  for (const SectionLayout &section : sections) {
    *error = check_section(section, used, offset);
    if (!error->empty()) {
      return false;
    }
    used[section.index] = true;
    package::PackageEntry entry{};
    // check_section has bounded offset + size by 2^32 - 1, so neither cast loses bits.
    entry.offset = static_cast<uint32_t>(offset);
    entry.size = static_cast<uint32_t>(section.size);
    entry.version = section.info.version;
    entry.addr = section.info.addr;
    entry.flag = section.info.flag;
    entry.date = section.info.date;
    const std::string name = section_name(section);
    // The name has at most 15 bytes and the entry starts zeroed, so a NUL follows it in the field.
    std::memcpy(entry.name, name.data(), name.size());
    // An empty digest text copies nothing and leaves the field zero, which lets a layout be
    // checked before the digests are known.
    std::memcpy(entry.md5, section.md5.data(), std::min(section.md5.size(), package::md5_text_size - 1));
    package::set_package_entry(*header, section.index, entry);
    offset += section.size;
  }
  return true;
}

bool build_package(const std::vector<Section> &sections, std::string *package, std::string *error) {
  std::vector<SectionLayout> layouts;
  for (const Section &section : sections) {
    layouts.push_back({section.index, section.data.size(), section.info, digest_text(section.data)});
  }
  package::PackageHeader header;
  // *package is not touched until the layout has passed, so a refusal leaves its old contents.
  if (!lay_out(layouts, &header, error)) {
    return false;
  }
  package->assign(reinterpret_cast<const char *>(header.bytes), package::header_size);
  for (const Section &section : sections) {
    package->append(section.data);
  }
  return true;
}

bool parse_version(std::string_view text, uint32_t *out) {
  static constexpr uint64_t limits[4] = {256, 256, 256, 256};
  uint64_t parts[4];
  if (!parse_parts(text, '.', limits, 4, parts)) {
    return false;
  }
  *out = common::make_version(static_cast<unsigned>(parts[0]), static_cast<unsigned>(parts[1]),
                              static_cast<unsigned>(parts[2]), static_cast<unsigned>(parts[3]));
  return true;
}

namespace {

// Whether year/month/day is a day of the Gregorian calendar (year 1 on).
bool real_date(uint64_t year, uint64_t month, uint64_t day) {
  static constexpr uint64_t days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year == 0 || month < 1 || month > 12 || day < 1) {
    return false;
  }
  // 2000 and 2024 are leap years, 1900 is not.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day <= days[month - 1] + (month == 2 && leap ? 1 : 0);
}

} // namespace

bool parse_date(std::string_view text, uint32_t *out) {
  static constexpr uint64_t limits[3] = {65536, 13, 32};
  uint64_t parts[3];
  if (!parse_parts(text, '/', limits, 3, parts)) {
    return false;
  }
  // All three parts must be zero to mean no date; 2024/0/0 goes on to real_date and is refused.
  const bool none = parts[0] == 0 && parts[1] == 0 && parts[2] == 0;
  if (!none && !real_date(parts[0], parts[1], parts[2])) {
    return false;
  }
  *out = common::make_date(static_cast<unsigned>(parts[0]), static_cast<unsigned>(parts[1]),
                           static_cast<unsigned>(parts[2]));
  return true;
}

bool parse_word(std::string_view text, uint32_t *out) {
  uint64_t value = 0;
  bool ok = false;
  // A bare "0x" fails this test for its length and the next for its leading zero, so it is
  // refused. The prefix is cut off because parse_number would stop at the x.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    ok = parse_number(text.substr(2), 16, uint64_t{1} << 32, &value);
  } else if (text.size() == 1 || (!text.empty() && text[0] != '0')) {
    // No leading zero: "010" would read as octal in C and is refused.
    ok = parse_number(text, 10, uint64_t{1} << 32, &value);
  }
  if (ok) {
    *out = static_cast<uint32_t>(value);
  }
  return ok;
}

} // namespace mkupfw
