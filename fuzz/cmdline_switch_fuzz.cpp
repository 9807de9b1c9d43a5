// The update's command-line switch over a fuzzed PTB `cmdline` field and a
// fuzzed /proc/cmdline, driven through the whole update of a small valid
// package (kernel and root file system) on a simulated device.
//
// Input: bytes 0 and 1 give the length L (0 to 256) of the PTB field's
// bytes, which follow (the field is NUL-padded to 256); the rest is
// /proc/cmdline.
//
// Besides the sanitizers: the running slot is the first of "ubi.mtd=fs1",
// "ubi.mtd=fs2" in the first 1024 bytes of /proc/cmdline (fs1 first); the
// selector is the first "ubi.mtd=fs1" or "ubi.mtd=fs2" in the field up to its
// first NUL. Without either the update ends with -4 and no flash changes;
// with both it succeeds and the field afterwards is the old text with the
// selector's digit naming the slot just written, and nothing else changed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/crc32.h"
#include "fuzz/fuzz_support.h"
#include "tests/support/update_device.h"
#include "update/update.h"

namespace {

constexpr const char *package_path = "/dev/shm/updateFW.bin";
constexpr size_t cmdline_offset = 3265;
constexpr size_t cmdline_bytes = 256;

const std::string &small_package() {
  static const std::string bytes = testing_support::make_package({
      {1, testing_support::pattern(600, 2), 0x1F070051, 0x07E60106, 0x80080000, 0x2, "ker"},
      {2, testing_support::pattern(900, 3), 0x1F070051, 0x07E60107, 0x00000000, 0x3, "fs_cv"},
  });
  return bytes;
}

// The device's PTB with the command-line field, stamped again.
std::vector<uint8_t> device_table(const std::vector<uint8_t> &field) {
  static const std::vector<uint8_t> base = testing_support::device_ptb().build();
  std::vector<uint8_t> table = base;
  std::memcpy(table.data() + cmdline_offset, field.data(), cmdline_bytes);
  const uint32_t crc = common::crc32(table.data() + 8, table.size() - 8);
  for (size_t i = 0; i < 4; ++i) {
    table[4 + i] = static_cast<uint8_t>(crc >> (8 * i));
  }
  return table;
}

// The slot partitions and the PTB of the update's device, small enough for
// many runs a second: /proc/mtd as on the device, four blocks of 16 KiB per
// slot partition.
void install_small_device(sim::SimPlatform &machine, const std::vector<uint8_t> &table) {
  machine.add_mtd("/dev/mtd2", testing_support::ptb_geometry(64u << 10, 1)).load(0, table);
  sim::Geometry geometry;
  geometry.erasesize = 16u << 10;
  geometry.size = 4 * geometry.erasesize;
  for (const int partition : {5, 7, 8, 11}) {
    machine.add_mtd("/dev/mtd" + std::to_string(partition), geometry);
  }
  static const std::string proc_mtd = testing_support::proc_mtd_text(geometry.size);
  machine.set_file("/proc/mtd", proc_mtd);
  machine.add_dir("/mnt/nand");
  machine.add_mount("/dev/root", "/", "ubifs");
}

int running_slot(const std::string &proc_cmdline) {
  const std::string text = proc_cmdline.substr(0, 1024);
  const char *c = text.c_str();
  if (std::strstr(c, "ubi.mtd=fs1") != nullptr) {
    return 1;
  }
  return std::strstr(c, "ubi.mtd=fs2") != nullptr ? 2 : -1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) {
    return -1;
  }
  const size_t length = std::min<size_t>((data[0] | size_t{data[1]} << 8) % (cmdline_bytes + 1), size - 2);
  std::vector<uint8_t> field(data + 2, data + 2 + length);
  field.resize(cmdline_bytes, 0);
  const std::string proc_cmdline = fuzz::as_text(data + 2 + length, size - 2 - length);

  fuzz::Device device;
  install_small_device(device.sim, device_table(field));
  device.sim.set_file("/proc/cmdline", proc_cmdline);
  device.sim.set_file(package_path, small_package());
  std::vector<std::vector<uint8_t>> before;
  for (const std::string &path : device.sim.mtd_paths()) {
    before.push_back(device.sim.mtd(path).contents());
  }

  const int slot = running_slot(proc_cmdline);
  const std::string line(reinterpret_cast<const char *>(field.data()),
                         strnlen(reinterpret_cast<const char *>(field.data()), cmdline_bytes));
  const size_t selector = std::min(line.find("ubi.mtd=fs1"), line.find("ubi.mtd=fs2"));

  int result = 0;
  const int status = fuzz::exit_status_of([&] { result = update::update_firmware(package_path); });
  fuzz::require(status == -1, "the update returns");
  if (slot == -1 || selector == std::string::npos) {
    fuzz::require(result == -4, "an unknown slot or a line without selector ends with -4");
    size_t i = 0;
    for (const std::string &path : device.sim.mtd_paths()) {
      fuzz::require(device.sim.mtd(path).contents() == before[i++], "a refused update writes nothing");
    }
  } else {
    fuzz::require(result == 0, "an update with a known slot and a selector succeeds");
    std::string expected = line;
    expected[selector + std::strlen("ubi.mtd=fs")] = slot == 1 ? '2' : '1';
    expected.resize(cmdline_bytes, '\0');
    const std::vector<uint8_t> after = device.sim.mtd("/dev/mtd2").bytes(cmdline_offset, cmdline_bytes);
    fuzz::require(std::string(after.begin(), after.end()) == expected,
                  "only the selector's digit of the line changes");
  }
  fuzz::require_no_violations(device.sim);
  return 0;
}
