// Power cut after each flash operation of a full update (bld, kernel, root
// file system, bst, device tree, ai, command line), one run per cut point.
// After the cut the device is bootable when the PTB's first good block holds
// a table with the right magic and checksum whose command line names slot N,
// kerN and fsN hold exactly their old images (slot 1, not yet switched) or
// exactly the new sections (slot 2, switched), and each boot loader holds
// exactly its old image or exactly its new section. When FAULT_MATRIX_TSV
// names a file, the matrix is written to it for scripts/figures: a header,
// then "step group operation outcome" per cut point.
#include <iostream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/bytes.h"
#include "tests/support/flash_operations.h"
#include "tests/support/sim_fixture.h"
#include "tests/support/update_device.h"
#include "update/update.h"

namespace {

using namespace testing_support;

constexpr const char *package_path = "/dev/shm/updateFW.bin";

std::string erased_to(std::string bytes, size_t size) {
  bytes.resize(size, '\xFF');
  return bytes;
}

bool holds(sim::SimPlatform &sim, int partition, const std::string &image) {
  const std::string expected = erased_to(image, 16384);
  return flash_text(sim.mtd("/dev/mtd" + std::to_string(partition)), 0, expected.size()) == expected;
}

// "old-slot" or "new-slot" for a device that boots that slot, "unbootable"
// otherwise.
std::string outcome(sim::SimPlatform &sim, const std::vector<PackageSection> &sections) {
  const std::vector<uint8_t> table = stored_table(sim); // the boot loader's first good block
  if (!valid_table(table)) {
    return "unbootable";
  }
  const std::string cmdline(reinterpret_cast<const char *>(table.data()) + 3265, 256);
  const size_t fs1 = cmdline.find("ubi.mtd=fs1");
  const size_t fs2 = cmdline.find("ubi.mtd=fs2");
  std::string slot = "unbootable";
  if (fs1 != std::string::npos && fs1 < fs2) {
    slot = holds(sim, 5, old_image(5)) && holds(sim, 11, old_image(11)) ? "old-slot" : "unbootable";
  } else if (fs2 != std::string::npos) {
    slot = holds(sim, 7, padded(sections[1].data)) && holds(sim, 8, padded(sections[2].data)) ? "new-slot"
                                                                                              : "unbootable";
  }
  const auto loader_ok = [&](int partition, const std::string &data) {
    return holds(sim, partition, old_image(partition)) || holds(sim, partition, padded(data));
  };
  return loader_ok(1, sections[0].data) && loader_ok(0, sections[3].data) ? slot : "unbootable";
}

// Runs the matrix with /dev/mtd2 on erase blocks of `ptb_erasesize`; the
// rows go to FAULT_MATRIX_TSV when `export_name` is given.
void power_cut_matrix(uint32_t ptb_erasesize, const char *export_name) {
  const std::vector<PackageSection> sections = full_sections();
  const std::string package = make_package(sections);
  DeviceOptions options;
  options.ptb_erasesize = ptb_erasesize;

  std::vector<FlashOperation> operations;
  {
    SimDevice device;
    sim::SimPlatform &sim = device.sim;
    install_device(sim, options);
    sim.set_file(package_path, package);
    FlashOperationLog log(sim);
    platform::ScopedPlatform guard(log);
    ASSERT_EQ(update::update_firmware(package_path), 0);
    operations = log.operations();
    ASSERT_EQ(operations.size(), sim.power().mutations());
    ASSERT_EQ(outcome(sim, sections), "new-slot");
  }

  std::vector<std::vector<std::string>> rows = {{"step", "group", "operation", "outcome"}};
  std::map<std::string, int> unbootable_after;
  int bootable_count = 0;
  for (size_t k = 1; k <= operations.size(); ++k) {
    const FlashOperation &op = operations[k - 1];
    SCOPED_TRACE("cut after operation " + std::to_string(k) + " (" + op.group + ": " + op.label() + ")");
    SimDevice device; // a cut may break no NAND rule either
    sim::SimPlatform &sim = device.sim;
    install_device(sim, options);
    sim.set_file(package_path, package);
    sim.power().cut_after(k);
    try {
      (void)update::update_firmware(package_path);
    } catch (const sim::ProcessExit &) {
      // A PTB access may end the process; the flash is what counts.
    }
    const std::string result = outcome(sim, sections);
    rows.push_back({std::to_string(k), op.group, op.label(), result});
    if (result != "unbootable") {
      ++bootable_count;
      continue;
    }
    ++unbootable_after[op.group + " " + op.kind];
    // Only a PTB store caught between its first erase and its last program,
    // or a boot loader caught between its erase and its last page, leaves
    // the device unbootable.
    const bool ptb_window = op.device == "/dev/mtd2" && k < operations.size() &&
                            operations[k].device == "/dev/mtd2" &&
                            (operations[k].kind == "program" || operations[k].kind == "erase");
    const bool loader_write = op.group == "bld" || op.group == "bst";
    EXPECT_TRUE(ptb_window || loader_write) << op.label();
  }
  if (export_name != nullptr) {
    EXPECT_TRUE(export_rows(export_name, rows));
  }

  std::cout << "fault matrix (PTB blocks of " << ptb_erasesize / 1024 << " KiB): " << operations.size()
            << " cut points, " << bootable_count << " bootable, "
            << operations.size() - static_cast<size_t>(bootable_count) << " unbootable\n";
  for (const auto &[label, count] : unbootable_after) {
    std::cout << "  unbootable after " << label << ": " << count << "\n";
  }
  std::map<std::string, int> all;
  for (const FlashOperation &op : operations) {
    ++all[op.group + " " + op.kind];
  }
  for (const auto &[label, count] : all) {
    std::cout << "  operations " << label << ": " << count << "\n";
  }
}

TEST(FaultMatrix, PowerCutAfterEachFlashOperation) { power_cut_matrix(128u << 10, "FAULT_MATRIX_TSV"); }

// Small-page NAND: the table spans three blocks of 16 KiB.
TEST(FaultMatrix, PowerCutAfterEachFlashOperationWithSmallPtbBlocks) { power_cut_matrix(16u << 10, nullptr); }

} // namespace
