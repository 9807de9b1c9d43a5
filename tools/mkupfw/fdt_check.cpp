#include "tools/mkupfw/fdt_check.h"

#include <libfdt.h>

namespace mkupfw {

std::string device_tree_problem(std::string_view tree) {
  // libfdt reads the header's fields before it checks the size against them.
  if (tree.size() < sizeof(struct fdt_header)) {
    return fdt_strerror(-FDT_ERR_TRUNCATED);
  }
  const int error = fdt_check_full(tree.data(), tree.size());
  return error == 0 ? "" : fdt_strerror(error);
}

} // namespace mkupfw
