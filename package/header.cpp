// Access to the 2048-byte package header: 19 entries of 76 bytes, all
// integers little-endian, read and written byte by byte.
#include <cstring>

#include "common/bytes.h"
#include "package/package.h"

namespace package {

// The byte offsets of the layout, as the format fixes them.
static_assert(header_size == 2048);
static_assert(entry_size == 76 && entry_count == 19);
static_assert(entry_offset_field == 0 && entry_size_field == 4 && entry_version_field == 8);
static_assert(entry_addr_field == 12 && entry_flag_field == 16 && entry_date_field == 20);
static_assert(entry_name_field == 24 && name_size == 16);
static_assert(entry_md5_field == 40 && md5_text_size == 33);
// The digest text starts right where the 16-byte name ends, 24 + 16 = 40, so neither memcpy below
// reaches into the other's field.
static_assert(entry_name_field + name_size == entry_md5_field);
// The last entry, index 18, starts at 76 * 18 = 1368 and ends at 1444, where the seal's area
// begins.
static_assert(entry_size * (entry_count - 1) == 1368);

// The order must follow EntryIndex, whose values index this table: entry_fs is 2 and picks
// "fs_cv".
const char *const entry_names[7] = {"bld", "ker", "fs_cv", "bst", "tool", "cmd", "ai"};
static_assert(sizeof entry_names / sizeof entry_names[0] == entry_ai + 1);

namespace {
// The index is not checked here, so callers keep it within 0 to 18; index 2 gives byte 152 of the
// header.
const uint8_t *entry_bytes(const PackageHeader &header, int index) {
  return header.bytes + entry_size * static_cast<size_t>(index);
}
} // namespace

PackageEntry package_entry(const PackageHeader &header, int index) {
  const uint8_t *p = entry_bytes(header, index);
  PackageEntry entry{};
  entry.offset = common::get_le32(p + entry_offset_field);
  entry.size = common::get_le32(p + entry_size_field);
  entry.version = common::get_le32(p + entry_version_field);
  entry.addr = common::get_le32(p + entry_addr_field);
  entry.flag = common::get_le32(p + entry_flag_field);
  entry.date = common::get_le32(p + entry_date_field);
  std::memcpy(entry.name, p + entry_name_field, name_size);
  std::memcpy(entry.md5, p + entry_md5_field, md5_text_size);
  return entry;
}

// Mirrors package_entry field for field, so a decoded entry stored back leaves the header as it
// was. The fields end at 40 + 33 = 73; bytes 73 to 75 of the slot keep what they held.
void set_package_entry(PackageHeader &header, int index, const PackageEntry &entry) {
  uint8_t *p = header.bytes + entry_size * static_cast<size_t>(index);
  common::put_le32(p + entry_offset_field, entry.offset);
  common::put_le32(p + entry_size_field, entry.size);
  common::put_le32(p + entry_version_field, entry.version);
  common::put_le32(p + entry_addr_field, entry.addr);
  common::put_le32(p + entry_flag_field, entry.flag);
  common::put_le32(p + entry_date_field, entry.date);
  std::memcpy(p + entry_name_field, entry.name, name_size);
  std::memcpy(p + entry_md5_field, entry.md5, md5_text_size);
}

} // namespace package
