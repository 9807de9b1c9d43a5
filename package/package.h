// The upgrade package: header layout, section digest, verification, listing,
// extraction and the compatibility check.
#pragma once

#include <cstddef>
#include <cstdint>

namespace common {
struct SectionHash;
}

namespace package {

class PackageHashes;

// --- Layout -----------------------------------------------------------------

inline constexpr size_t header_size = 2048;
inline constexpr int entry_count = 19;
inline constexpr size_t entry_size = 76;
inline constexpr size_t entry_offset_field = 0;
inline constexpr size_t entry_size_field = 4;
inline constexpr size_t entry_version_field = 8;
inline constexpr size_t entry_addr_field = 12;
inline constexpr size_t entry_flag_field = 16;
inline constexpr size_t entry_date_field = 20;
inline constexpr size_t entry_name_field = 24;
inline constexpr size_t name_size = 16;
inline constexpr size_t entry_md5_field = 40;
inline constexpr size_t md5_text_size = 33;
static_assert(entry_md5_field + md5_text_size + 3 == entry_size);
static_assert(entry_size * entry_count == 1444);

// Entry indexes of the package entry name table.
enum EntryIndex : int {
  entry_bld,
  entry_ker,
  entry_fs,
  entry_bst,
  entry_tool,
  entry_cmd,
  entry_ai,
};
extern const char *const entry_names[7];

// The 2048-byte header exactly as read.
struct PackageHeader {
  uint8_t bytes[header_size];
};

// One entry, decoded from the header.
struct PackageEntry {
  uint32_t offset;
  uint32_t size;
  uint32_t version;
  uint32_t addr;
  uint32_t flag;
  uint32_t date;
  uint8_t name[name_size];    // NUL-terminated unless all 16 bytes are used
  uint8_t md5[md5_text_size]; // digest text and its NUL, as stored
};

// Entry `index` (0 to 18) decoded from the header.
PackageEntry package_entry(const PackageHeader &header, int index);
// Stores every field of the entry at `index` (0 to 18), reserved bytes aside.
void set_package_entry(PackageHeader &header, int index, const PackageEntry &entry);
// Present: offset and size both non-zero.
constexpr bool entry_present(const PackageEntry &entry) { return entry.offset != 0 && entry.size != 0; }

// --- Digest -------------------------------------------------------------------

struct PackageDigestContext {
  uint64_t state[4];
  uint64_t count[2];
  uint8_t buffer[64];
};

void pkg_digest_init(PackageDigestContext *ctx);
void pkg_digest_update(PackageDigestContext *ctx, const uint8_t *bytes, uint32_t n);
void pkg_digest_final(PackageDigestContext *ctx, uint8_t out[16]);
void pkg_digest_transform(uint64_t state[4], const uint8_t block[64]);
// The 33-byte digest text of 16 digest bytes ("%02x" each, then NUL).
void pkg_digest_text(const uint8_t digest[16], char text[md5_text_size]);

// --- Reading ------------------------------------------------------------------

[[nodiscard]] int pkg_read_header(const char *path, PackageHeader *header);
[[nodiscard]] int check_img_md5(const char *path);
[[nodiscard]] int pkg_list(const char *path);
[[nodiscard]] int pkg_extract(const char *path);
// pkg_extract whose copies are also checked against the hashes a whole-file
// pass of the same run took (the seal pass; a section they hold whole), the
// sections taken from the header that pass read.
[[nodiscard]] int pkg_extract(const char *path, const PackageHashes *verified);
// Copies the entry's section of the open package into a new file beside
// the target, checks its digest on the way and, with `verified`, the hash a
// verification of the package took ("Section <name> differs from the
// verified package" when it differs), and renames it into place;
// `executable` gives it mode 0755, otherwise it keeps 0666 less the
// file-creation mask. 0 or -1 (the old target is then unchanged).
[[nodiscard]] int pkg_copy_section(int input, const char *target, const PackageEntry &entry,
                                   bool executable = false, const common::SectionHash *verified = nullptr);
// 0 when the package fits this device; else -1, -4, -14 or -15 and a message
// in the caller's 256-byte buffer.
[[nodiscard]] int pkg_check_compat(const char *path, char message[256]);

// --- Seal ---------------------------------------------------------------------
//
// The seal lies in the header's reserved bytes 1444 to 2047:
//   1444  8  magic "UPFWSEAL"
//   1452  4  format version, little-endian (1)
//   1456  8  length of the whole file in bytes, little-endian
//   1464 32  SHA-256 over every byte of the file, these 32 taken as zero
//   1496 552 zero in format 1; room for a later format's signature
// A package whose reserved area does not begin with the magic is unsealed.

inline constexpr size_t seal_field = 1444;
inline constexpr size_t seal_magic_size = 8;
inline constexpr char seal_magic[seal_magic_size + 1] = "UPFWSEAL";
inline constexpr size_t seal_format_field = 1452;
inline constexpr size_t seal_length_field = 1456;
inline constexpr size_t seal_digest_field = 1464;
inline constexpr size_t seal_digest_size = 32;
inline constexpr size_t seal_signature_field = 1496;
inline constexpr uint32_t seal_format = 1;
static_assert(seal_field == entry_size * entry_count);
static_assert(seal_signature_field == seal_digest_field + seal_digest_size);
static_assert(seal_signature_field < header_size);

// What the seal of a package says.
enum class SealState {
  unsealed,       // no magic: the package is handled as any unsealed one
  unreadable,     // not opened, shorter than the header, or a read failed
  ok,             // length and digest match the file
  differs,        // the file's length or digest is not the sealed one
  damaged,        // the reserved area begins within 8 bits of the magic
  unknown_format, // the magic, with a format version this reader does not know
};
struct SealVerdict {
  SealState state;
  uint32_t format; // the stored format version (ok, differs, unknown_format)
};

// The seal's state as the header alone tells it: unsealed, damaged,
// unknown_format, or ok when the header carries a format-1 seal whose
// length and digest are still to be checked.
[[nodiscard]] SealVerdict pkg_seal_of_header(const PackageHeader &header);
// Fills the seal of a format-1 package of `length` bytes, its digest and
// the signature area zero; the digest is then taken over the file.
void pkg_seal_prepare(PackageHeader &header, uint64_t length);
// The seal of the open package: its header read at offset 0 and the whole
// file read in large blocks to its end. Reads only; prints nothing.
[[nodiscard]] SealVerdict pkg_seal_check_file(int fd);
// The seal check of -u and -a: 0 when the package goes on to the
// compatibility check (a matching seal; unsealed, unless the build requires
// a seal; a file that cannot be opened or read, whose own checks follow);
// otherwise update_seal_failed with the refusal on standard error and in
// the caller's 256-byte buffer.
[[nodiscard]] int pkg_check_seal(const char *path, char message[256], bool seal_required);

// --- Compatibility rules (also applied by the package builder) ------------------

// The two hardware variants: PoE, and wireless (the RTL8189FS driver present).
enum class HardwareVariant { poe, wireless };
// The processor family of a root file-system version: its top byte, which
// must match the version installed in one of the two root file-system slots.
constexpr unsigned processor_family(uint32_t version) { return version >> 24; }
// Whether the variant's minimum firmware version refuses the root
// file-system version. Not an ordering: only c and d of a.b.c.d are tested,
// each as a plain number (31.7.8.0 passes, 31.8.0.50 does not).
bool below_version_floor(HardwareVariant variant, uint32_t version);
// The variant's minimum firmware version as the refusal names it:
// "31.7.0.80" (PoE) or "31.7.0.81" (wireless).
const char *version_floor_text(HardwareVariant variant);

} // namespace package
