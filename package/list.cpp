// The listing of a package header (-l).
#include "package/package.h"
#include "package/reader.h"
#include "platform/console.h"

namespace package {

// Prints the named entries of a package header in index order. An entry without offset or size
// shows only its name and version, and no section digest is checked on the way.
int pkg_list(const char *path) {
  if (path == nullptr || path[0] == '\0') {
    platform::err("Please input datafile\n");
    return -1;
  }
  PackageHeader header;
  if (pkg_read_header(path, &header) != 0) {
    return -1;
  }
  platform::out("Image info: \n");
  for (int index = 0; index < entry_count; ++index) {
    const PackageEntry entry = package_entry(header, index);
    if (!detail::entry_name(entry).empty()) {
      detail::print_entry_block(entry, entry_present(entry));
    }
  }
  return 0;
}

} // namespace package
