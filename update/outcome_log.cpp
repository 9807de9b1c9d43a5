// The outcome log: a code record and a message record of 256 bytes each,
// written whole on every use.
#include "update/outcome_log.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/console.h"
#include "platform/descriptor.h"
#include "platform/platform.h"

namespace update {
namespace {

// Both records have this fixed size, so the message starts at offset 256 however many digits the
// code has.
constexpr size_t record_size = 256;

} // namespace

int write_upfw_log(int code, const char *message) {
  platform::Platform &os = platform::os();
  const platform::Descriptor log(os.open(outcome_log_path,
                                         platform::open_read_write | platform::open_create |
                                             platform::open_truncate | platform::open_no_follow,
                                         0666));
  if (!log.is_open()) {
    platform::report_errno((std::string("open ") + outcome_log_path).c_str());
    return -1;
  }

  // The zeroed buffer supplies the padding: code 255 gives three digits, a newline and 252 zero
  // bytes.
  char record[record_size] = {};
  std::snprintf(record, sizeof record, "%d\n", code);
  if (os.write(log.get(), record, sizeof record) <= 0) {
    platform::report_errno((std::string("write ") + outcome_log_path).c_str());
    return -1;
  }

  // Reached only once the code record is written, so a failed open or first write leaves the
  // message unprinted.
  platform::err("%s", message);

  // Clearing first keeps the code's digits from showing after an empty or very short message; at
  // most 255 bytes are copied, so the last one stays zero.
  std::memset(record, 0, sizeof record);
  std::memcpy(record, message, strnlen(message, record_size - 1));
  const ssize_t written = os.write(log.get(), record, sizeof record);
  if (written < 0) {
    platform::report_errno("write upfw.log");
    return -1;
  }
  return static_cast<int>(written);
}

} // namespace update
