// The device-tree check over fuzzed sections: the input is the section's
// bytes.
//
// Besides the sanitizers (the section is an exact-size copy, so a read past
// it is caught): the check answers 0 or -16, prints nothing on success and
// exactly its one message on a refusal, and refuses whatever libfdt's
// fdt_check_full refuses.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "flash/flash.h"
#include "fuzz/fuzz_support.h"
#include "tools/mkupfw/fdt_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Device device;
  const std::vector<uint8_t> section(data, data + size);
  const int result = flash::check_device_tree_image(section.data(), section.size());
  fuzz::require(result == 0 || result == -16, "the check answers 0 or -16");
  const std::string err = device.sim.stderr_text();
  if (result == 0) {
    fuzz::require(err.empty(), "a tree taken prints nothing");
  } else if (size > 34752) {
    fuzz::require(err == "Device tree of " + std::to_string(size) +
                             " bytes does not fit the 34752-byte FDT area!\n",
                  "a section longer than the FDT area is refused with its own message");
  } else {
    fuzz::require(err == "Device tree section holds no valid device tree, nothing written!\n",
                  "a refused tree prints the one message");
  }
  fuzz::require(device.sim.stdout_text().empty(), "the check prints nothing on standard output");
  // Only a tree ours takes needs libfdt's word (it is then of version 17 or
  // later; libfdt 1.6.1's full check reads through a null pointer on some
  // trees of versions below 16), on a heap copy of its own: libfdt wants the
  // tree 8-byte aligned.
  if (result == 0) {
    const std::string copy(reinterpret_cast<const char *>(data), size);
    fuzz::require(mkupfw::device_tree_problem(copy).empty(), "whatever libfdt refuses is refused");
  }
  return 0;
}
