/*
 * Splits a KEY=VALUE option at its equals sign and hands the value to the parser for that key, or
 * resolves an entry's text to an index; failures go back to the caller as text, and nothing is
 * printed here.
 */
#include "tools/mkupfw/sections.h"

namespace mkupfw {

std::string apply_option(std::string_view option, SectionInfo *info) {
  const size_t equals = option.find('=');
  if (equals == std::string_view::npos) {
    return "bad section option '" + std::string(option) + "' (KEY=VALUE expected)";
  }
  // The first equals sign splits, so name=a=b gives the name a=b.
  const std::string_view key = option.substr(0, equals);
  const std::string_view value = option.substr(equals + 1);
  bool ok = false;
  const char *expected = "";
  if (key == "version") {
    ok = parse_version(value, &info->version);
    expected = " (expected A.B.C.D, each part 0 to 255)";
  } else if (key == "date") {
    ok = parse_date(value, &info->date);
    expected = " (expected Y/M/D, a real date such as 2024/3/15, or 0/0/0)";
  } else if (key == "addr") {
    ok = parse_word(value, &info->addr);
  } else if (key == "flag") {
    ok = parse_word(value, &info->flag);
  } else if (key == "name") {
    info->name = value;
    ok = !value.empty();
  } else {
    return "unknown section option '" + std::string(key) + "'";
  }
  return ok ? "" : "bad value in '" + std::string(option) + "'" + expected;
}

std::string take_entry(std::string_view entry, SectionLayout *section) {
  // The index is stored even when negative, so a caller must stop on a non-empty result.
  section->index = entry_index(entry);
  return section->index >= 0
             ? ""
             : "unknown entry '" + std::string(entry) + "' (an entry name or an index 0 to 18)";
}

} // namespace mkupfw
