// The MTD device lookup over fuzzed /proc/mtd text.
//
// Besides the sanitizers, every row is checked against a reference lookup
// written here from these rules: the grep output of the partition's name (the lines of
// /proc/mtd that contain it), read in pieces of at most 1023 bytes; the
// first piece that contains the name gives the device name before its first
// colon; a piece without a colon names no device, and a device name longer
// than 26 characters, which the 32-byte path field cannot hold after
// "/dev/", counts as not found.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/records.h"
#include "flash/flash.h"
#include "fuzz/fuzz_support.h"

namespace {

const char *const names[17] = {"bst", "bld", "ptb", "atf", "pba", "ker1", "sec",  "ker2", "fs2",
                               "ai",  "dsp", "fs1", "cfg", "oem", "rsd",  "cfg2", "raw"};

// What `cat /proc/mtd | grep NAME` prints.
std::string grep(const std::string &text, const std::string &name) {
  std::string output;
  for (size_t begin = 0; begin < text.size();) {
    size_t end = text.find('\n', begin);
    end = end == std::string::npos ? text.size() : end + 1;
    std::string line = text.substr(begin, end - begin);
    if (line.find(name) != std::string::npos) {
      if (line.back() != '\n') {
        line += '\n';
      }
      output += line;
    }
    begin = end;
  }
  return output;
}

// The device path the row must get.
std::string expected_path(const std::string &proc_mtd, const std::string &name) {
  const std::string output = grep(proc_mtd, name);
  for (size_t begin = 0; begin < output.size();) {
    size_t end = output.find('\n', begin);
    end = end == std::string::npos ? output.size() : end + 1;
    end = end - begin > 1023 ? begin + 1023 : end; // one fgets of 1024 bytes
    const std::string piece = output.substr(begin, end - begin);
    const char *text = piece.c_str(); // the piece as C text: up to its first NUL
    if (std::strstr(text, name.c_str()) != nullptr) {
      const char *colon = std::strchr(text, ':');
      const size_t length = colon == nullptr ? 0 : static_cast<size_t>(colon - text);
      return colon == nullptr || length > 26 ? "/dev/" : "/dev/" + std::string(text, length);
    }
    begin = end;
  }
  return "/dev/";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string proc_mtd = fuzz::as_text(data, size);
  fuzz::Device device;
  device.sim.set_file("/proc/mtd", proc_mtd);

  common::MtdEntry table[common::mtd_table_rows];
  std::memset(table, 0x5A, sizeof table); // every call starts from a cleared table
  fuzz::require(flash::get_mtd_info(table) == 0, "the lookup succeeds");
  for (int i = 0; i < common::mtd_table_rows; ++i) {
    const common::MtdEntry &row = table[i];
    fuzz::require(strnlen(row.path, sizeof row.path) < sizeof row.path, "the device path is terminated");
    fuzz::require(strnlen(row.name, sizeof row.name) < sizeof row.name, "the name is terminated");
    fuzz::require(std::strcmp(row.name, names[i]) == 0, "the row's partition name");
    fuzz::require(row.size == 0, "the size stays 0");
    fuzz::require(row.path == expected_path(proc_mtd, names[i]), "the row's device path");
    fuzz::require(device.sim.commands()[static_cast<size_t>(i)] ==
                      std::string("cat /proc/mtd | grep ") + names[i] + " \n",
                  "the command text");
  }
  fuzz::require_no_violations(device.sim);
  return 0;
}
