/*
 * Formats packed version and date words as decimal text, returned by value in a WordText.
 */
#include "common/version_date.h"

#include <cstdio>

namespace common {

WordText version_text(uint32_t version) {
  WordText out;
  std::snprintf(out.text, sizeof out.text, "%u.%u.%u.%u", version_part(version, 0), version_part(version, 1),
                version_part(version, 2), version_part(version, 3));
  return out;
}

WordText date_text(uint32_t date) {
  WordText out;
  // Fields are not zero-padded: 0x07E80105 gives "2024/1/5".
  std::snprintf(out.text, sizeof out.text, "%u/%u/%u", date_year(date), date_month(date), date_day(date));
  return out;
}

} // namespace common
