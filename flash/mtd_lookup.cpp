// MTD device lookup: which /dev/mtdN carries each named partition.
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/records.h"
#include "flash/flash.h"
#include "platform/console.h"
#include "platform/platform.h"
#include "ptb/ptb.h"

namespace flash {
namespace {

constexpr const char *proc_mtd = "/proc/mtd";
constexpr const char device_prefix[] = "/dev/";
constexpr int line_buffer_size = 1024;

// The longest kernel device name the path field holds after "/dev/" with
// its terminator: 32 - 5 - 1 = 26 characters.
constexpr size_t max_device_name = sizeof(common::MtdEntry::path) - (sizeof device_prefix - 1) - 1;
static_assert(max_device_name == 26);

// Copies the first piece of output that names the partition into `line`;
// false when the output ends first. A line longer than the buffer is
// examined in pieces, each piece on its own.
bool find_line(platform::Pipe &pipe, const char *name, char (&line)[line_buffer_size]) {
  while (pipe.read_line(line, line_buffer_size) != nullptr) {
    if (std::strstr(line, name) != nullptr) {
      return true;
    }
  }
  return false;
}

// Sets the row's device path from the matching line: "/dev/" and the text
// before its first colon. A device name that does not fit the path field is
// treated as not found, so the row reads "/dev/" alone; so is a matching
// piece without a colon (a later piece of a line longer than the buffer),
// which holds no device name, only the rest of that line.
void set_device_path(common::MtdEntry &row, const char *line) {
  const size_t length = line != nullptr ? std::strcspn(line, ":") : 0;
  if (line != nullptr && line[length] == '\0') {
    platform::err("mtd line of %s has no device name\n", row.name);
    std::snprintf(row.path, sizeof row.path, "%s", device_prefix);
    return;
  }
  if (length > max_device_name) {
    platform::err("mtd device name of %s too long\n", row.name);
    std::snprintf(row.path, sizeof row.path, "%s", device_prefix);
    return;
  }
  std::snprintf(row.path, sizeof row.path, "%s%.*s", device_prefix, static_cast<int>(length),
                line != nullptr ? line : "");
}

} // namespace

int get_mtd_info(common::MtdEntry table[common::mtd_table_rows]) {
  std::memset(table, 0, sizeof(common::MtdEntry) * common::mtd_table_rows);
  for (int i = 0; i < common::mtd_table_rows; ++i) {
    common::MtdEntry &row = table[i];
    std::snprintf(row.name, sizeof row.name, "%s", ptb::partition_names[i]);

    char command[128];
    std::snprintf(command, sizeof command, "cat %s | grep %s \n", proc_mtd, row.name);
    std::unique_ptr<platform::Pipe> pipe = platform::os().open_pipe(command);
    if (pipe == nullptr) {
      platform::report_errno("popen /proc/mtd");
      return -1;
    }
    char line[line_buffer_size];
    const bool found = find_line(*pipe, row.name, line);
    pipe.reset(); // pclose; grep finding nothing is no error
    set_device_path(row, found ? line : nullptr);
  }
  return 0;
}

} // namespace flash
