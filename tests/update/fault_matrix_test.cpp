// Power cut after each flash operation of a full update (bld, kernel, root
// file system, bst, device tree, ai, command line), one run per cut point.
// After the cut the device is bootable when the PTB's first good block holds
// a table with the right magic and checksum whose command line names slot N,
// kerN and fsN hold exactly their old images (slot 1, not yet switched) or
// exactly the new sections (slot 2, switched), and each boot loader holds
// exactly its old image or exactly its new section.
#include <iostream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/bytes.h"
#include "tests/support/forwarding_platform.h"
#include "tests/support/sim_fixture.h"
#include "tests/support/update_device.h"
#include "update/update.h"

namespace {

using namespace testing_support;

constexpr const char *package_path = "/dev/shm/updateFW.bin";

// Names every mutating flash operation by what the tool was doing.
class OperationLabels : public ForwardingPlatform {
public:
  explicit OperationLabels(sim::SimPlatform &inner) : ForwardingPlatform(inner), sim_(inner) {}
  int open(const char *path, unsigned flags, unsigned mode) override {
    const int fd = inner_.open(path, flags, mode);
    if (fd >= 0) {
      paths_[fd] = path;
    }
    return fd;
  }
  int run_command(const char *command) override {
    const std::string text = command;
    const std::string device = text.substr(text.find("/dev/") == std::string::npos ? 0 : text.find("/dev/"));
    return labelled(partition_of(device) + " erase", [&] { return inner_.run_command(command); });
  }
  ssize_t pwrite(int fd, const void *buffer, size_t count, int64_t offset) override {
    return labelled(partition_of(paths_[fd]) + " write",
                    [&] { return inner_.pwrite(fd, buffer, count, offset); });
  }
  int mtd_erase(int fd, uint32_t start, uint32_t length) override {
    return labelled(partition_of(paths_[fd]) + " erase", [&] { return inner_.mtd_erase(fd, start, length); });
  }
  int mtd_mark_bad_block(int fd, int64_t offset) override {
    return labelled(partition_of(paths_[fd]) + " mark bad",
                    [&] { return inner_.mtd_mark_bad_block(fd, offset); });
  }
  const std::vector<std::string> &labels() const { return labels_; }

private:
  static std::string partition_of(const std::string &device) {
    for (int i = 0; i < 17; ++i) {
      if (device.starts_with("/dev/mtd" + std::to_string(i) + " ") ||
          device == "/dev/mtd" + std::to_string(i)) {
        return i == 2 ? "PTB" : partition_labels[i];
      }
    }
    return device;
  }
  template <typename Call> auto labelled(const std::string &label, Call call) -> decltype(call()) {
    const uint64_t before = sim_.power().mutations();
    auto result = call();
    for (uint64_t n = before; n < sim_.power().mutations(); ++n) {
      labels_.push_back(label);
    }
    return result;
  }

  sim::SimPlatform &sim_;
  std::map<int, std::string> paths_;
  std::vector<std::string> labels_;
};

std::string erased_to(std::string bytes, size_t size) {
  bytes.resize(size, '\xFF');
  return bytes;
}

bool holds(sim::SimPlatform &sim, int partition, const std::string &image) {
  const std::string expected = erased_to(image, 16384);
  return flash_text(sim.mtd("/dev/mtd" + std::to_string(partition)), 0, expected.size()) == expected;
}

bool bootable(sim::SimPlatform &sim, const std::vector<PackageSection> &sections) {
  const std::vector<uint8_t> table = sim.mtd("/dev/mtd2").bytes(0, 40960);
  if (le32(table, 0) != 0x524F4E47 || le32(table, 4) != reference_crc32(table.data() + 8, 40952)) {
    return false;
  }
  const std::string cmdline(reinterpret_cast<const char *>(table.data()) + 3265, 256);
  const size_t fs1 = cmdline.find("ubi.mtd=fs1");
  const size_t fs2 = cmdline.find("ubi.mtd=fs2");
  bool slot_ok = false;
  if (fs1 != std::string::npos && fs1 < fs2) {
    slot_ok = holds(sim, 5, old_image(5)) && holds(sim, 11, old_image(11));
  } else if (fs2 != std::string::npos) {
    slot_ok = holds(sim, 7, padded(sections[1].data)) && holds(sim, 8, padded(sections[2].data));
  }
  const auto loader_ok = [&](int partition, const std::string &data) {
    return holds(sim, partition, old_image(partition)) || holds(sim, partition, padded(data));
  };
  return slot_ok && loader_ok(1, sections[0].data) && loader_ok(0, sections[3].data);
}

TEST(FaultMatrix, PowerCutAfterEachFlashOperation) {
  const std::vector<PackageSection> sections = full_sections();
  const std::string package = make_package(sections);

  std::vector<std::string> labels;
  {
    SimDevice device;
    sim::SimPlatform &sim = device.sim;
    install_device(sim);
    sim.set_file(package_path, package);
    OperationLabels labelling(sim);
    platform::ScopedPlatform guard(labelling);
    ASSERT_EQ(update::update_firmware(package_path), 0);
    labels = labelling.labels();
    ASSERT_EQ(labels.size(), sim.power().mutations());
    ASSERT_TRUE(bootable(sim, sections));
  }

  std::map<std::string, int> unbootable_after;
  int bootable_count = 0;
  for (size_t k = 1; k <= labels.size(); ++k) {
    SCOPED_TRACE("cut after operation " + std::to_string(k) + " (" + labels[k - 1] + ")");
    SimDevice device; // a cut may break no NAND rule either
    sim::SimPlatform &sim = device.sim;
    install_device(sim);
    sim.set_file(package_path, package);
    sim.power().cut_after(k);
    try {
      (void)update::update_firmware(package_path);
    } catch (const sim::ProcessExit &) {
      // A PTB access may end the process; the flash is what counts.
    }
    if (bootable(sim, sections)) {
      ++bootable_count;
      continue;
    }
    ++unbootable_after[labels[k - 1]];
    // Only an erased PTB block not yet rewritten, or a boot loader caught
    // between its erase and its last page, leaves the device unbootable.
    const std::string &label = labels[k - 1];
    const bool ptb_window = label == "PTB erase" && k < labels.size() && labels[k] == "PTB write";
    const bool loader_write = label.starts_with("bld ") || label.starts_with("bst ");
    EXPECT_TRUE(ptb_window || loader_write) << label;
  }

  std::cout << "fault matrix: " << labels.size() << " cut points, " << bootable_count << " bootable, "
            << labels.size() - static_cast<size_t>(bootable_count) << " unbootable\n";
  for (const auto &[label, count] : unbootable_after) {
    std::cout << "  unbootable after " << label << ": " << count << "\n";
  }
  std::map<std::string, int> all;
  for (const std::string &label : labels) {
    ++all[label];
  }
  for (const auto &[label, count] : all) {
    std::cout << "  operations " << label << ": " << count << "\n";
  }
}

} // namespace
