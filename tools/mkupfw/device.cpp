#include "tools/mkupfw/device.h"

#include <charconv>

#include "tools/mkupfw/layout.h"

namespace mkupfw {
namespace {

constexpr std::string_view version_prefix = "\tversion = ";

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// "NAME:", "NAME:(current)" or "NAME:(nfs)", a blank behind it or not: the
// partition name, or "" for another line.
std::string_view record_name(std::string_view line) {
  if (!line.empty() && line.back() == ' ') {
    line.remove_suffix(1);
  }
  for (const std::string_view end :
       {std::string_view(":"), std::string_view(":(current)"), std::string_view(":(nfs)")}) {
    if (line.size() > end.size() && line.substr(line.size() - end.size()) == end &&
        line.find_first_of(" :\t") == line.size() - end.size()) {
      return line.substr(0, line.size() - end.size());
    }
  }
  return {};
}

// The slot a running command line selects, as the device reads it: 1 when it
// holds "ubi.mtd=fs1", else 2 when it holds "ubi.mtd=fs2", else none.
std::optional<int> slot_of(std::string_view line) {
  if (line.find("ubi.mtd=fs1") != std::string_view::npos) {
    return 1;
  }
  if (line.find("ubi.mtd=fs2") != std::string_view::npos) {
    return 2;
  }
  return std::nullopt;
}

// "mtdN: SIZE ERASESIZE \"NAME\"" into the sizes; false when the line starts
// like one and is not.
bool read_mtd_line(std::string_view line, DeviceFacts *facts) {
  const size_t colon = line.find(": ");
  const size_t quote = line.find('"');
  if (colon == std::string_view::npos || quote == std::string_view::npos || line.back() != '"' ||
      quote + 1 >= line.size()) {
    return false;
  }
  const std::string_view size_text = line.substr(colon + 2, line.find(' ', colon + 2) - (colon + 2));
  uint64_t size = 0;
  const auto [end, ec] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16);
  if (ec != std::errc() || end != size_text.data() + size_text.size()) {
    return false;
  }
  facts->partition_sizes[std::string(line.substr(quote + 1, line.size() - quote - 2))] = size;
  return true;
}

bool read_variant(std::string_view value, DeviceFacts *facts) {
  if (value == "poe") {
    facts->variant = package::HardwareVariant::poe;
  } else if (value == "wireless") {
    facts->variant = package::HardwareVariant::wireless;
  } else {
    return false;
  }
  return true;
}

// "\tversion = A.B.C.D" (a blank behind it or not) of the record into the
// versions; false when it is no version.
bool read_record_version(std::string_view line, const std::string &record, DeviceFacts *facts) {
  line.remove_prefix(version_prefix.size());
  if (!line.empty() && line.back() == ' ') {
    line.remove_suffix(1);
  }
  uint32_t version = 0;
  if (!parse_version(line, &version)) {
    return false;
  }
  facts->versions[record] = version;
  facts->report = true;
  return true;
}

// One line of the device file into the facts; `record` is the report's
// record whose lines follow. nullptr, or why the line cannot be read.
const char *read_line(std::string_view line, std::string &record, DeviceFacts *facts) {
  if (line.find(" update version: ") != std::string_view::npos) {
    facts->report = facts->every_version = true; // update -v's first line
  } else if (starts_with(line, "variant=")) {
    return read_variant(line.substr(8), facts) ? nullptr : "the variant is poe or wireless";
  } else if (starts_with(line, "cmdline")) {
    record.clear(); // the PTB's command line in --show_info's report, no running one
  } else if (const std::optional<int> slot = slot_of(line); slot && !starts_with(line, "\t")) {
    facts->running_slot = slot; // the copy of /proc/cmdline
    record.clear();
  } else if (starts_with(line, "mtd")) {
    return read_mtd_line(line, facts) ? nullptr : "not a /proc/mtd line (mtdN: SIZE ERASESIZE \"NAME\")";
  } else if (starts_with(line, version_prefix)) {
    return record.empty() || read_record_version(line, record, facts) ? nullptr : "not a version A.B.C.D";
  } else if (!starts_with(line, "\t")) {
    record = record_name(line);
  }
  return nullptr;
}

} // namespace

bool parse_device(std::string_view text, DeviceFacts *facts, std::string *error) {
  std::string record; // the report's record whose lines follow
  for (int number = 1; !text.empty(); ++number) {
    const size_t newline = text.find('\n');
    const std::string_view line = text.substr(0, newline);
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    if (const char *why = read_line(line, record, facts)) {
      *error = std::to_string(number) + ": " + why;
      return false;
    }
  }
  return true;
}

std::optional<uint32_t> recorded_version(const DeviceFacts &facts, std::string_view partition) {
  const auto found = facts.versions.find(partition);
  if (found != facts.versions.end()) {
    return found->second;
  }
  return facts.every_version ? std::optional<uint32_t>(0) : std::nullopt;
}

} // namespace mkupfw
