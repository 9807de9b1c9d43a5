// Fixed-size text fields: NUL-terminated when shorter than the field, with
// no terminator when the text fills it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace common {

// Copies the first `size` bytes of text into the field, NUL-padding the rest.
inline void put_text_field(uint8_t *field, size_t size, const char *text) {
  const size_t length = strnlen(text, size);
  std::memcpy(field, text, length);
  std::memset(field + length, 0, size - length);
}

// The text of a field, read no further than its size.
inline std::string_view text_field(const uint8_t *field, size_t size) {
  const char *chars = reinterpret_cast<const char *>(field);
  return {chars, strnlen(chars, size)};
}

} // namespace common
