// Another process changes the package file while an update runs: rewrites it
// in place, truncates it, appends to it, or renames a new file over its
// path, before the first write or during a section's write or read-back.
// Whatever it does, every page programmed holds the verified bytes, a
// section whose bytes changed is not recorded and the slot is not switched;
// bld, bst and the device tree are written from memory.
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "package/package.h"
#include "package/package_hashes.h"
#include "tests/support/bytes.h"
#include "tests/support/forwarding_platform.h"
#include "tests/support/package_builder.h"
#include "tests/support/sim_fixture.h"
#include "tests/support/update_device.h"
#include "update/update.h"

namespace {

using namespace testing_support;

constexpr const char *package_path = "/dev/shm/updateFW.bin";
constexpr uint32_t page_size = 2048;

const std::string old_cmdline = "console=ttyS0 ubi.mtd=fs1 root=ubi0:rootfs rootfstype=ubifs";
const std::string new_cmdline = "console=ttyS0 ubi.mtd=fs2 root=ubi0:rootfs rootfstype=ubifs";

// The NAND sections of the full update from slot 1: entry and partition.
struct Target {
  int entry;
  int partition;
};
const Target targets[] = {{0, 1}, {1, 7}, {2, 8}, {3, 0}, {6, 9}};

// Runs `change` once, when the console shows `line` (after it is written)
// or, with `operations` > 0, that many mutating flash operations after it.
class ChangeAt : public ForwardingPlatform {
public:
  ChangeAt(sim::SimPlatform &sim, std::string line, uint64_t operations, std::function<void()> change)
      : ForwardingPlatform(sim), sim_(sim), line_(std::move(line)), operations_(operations),
        change_(std::move(change)) {}

  void console_write(platform::Stream stream, const char *data, size_t size) override {
    inner_.console_write(stream, data, size);
    seen_.append(data, size);
    if (armed_ && seen_.ends_with(line_)) {
      armed_ = false;
      if (operations_ == 0) {
        change_();
      } else {
        sim_.run_after_flash_operation(sim_.power().mutations() + operations_, change_);
      }
    }
  }

private:
  sim::SimPlatform &sim_;
  std::string line_;
  uint64_t operations_;
  std::function<void()> change_;
  std::string seen_;
  bool armed_ = true;
};

// `replace` renames over the path a valid package of other kernel bytes.
enum class Change { rewrite, truncate, append, rename, replace };

struct ChangeCase {
  const char *name;
  const char *line;    // the console line the change comes after
  uint64_t operations; // and the mutating flash operations after that line
  Change change;
  int entry; // the section whose first bytes a rewrite or rename replaces
  int code;
  std::string err;                  // the whole standard error
  bool recorded_as_changed = false; // the records carry the CRC-32 of the file as changed
  bool sealed = false;              // the package is sealed and its seal pass runs first
};

class ChangedPackage : public SimTest, public ::testing::WithParamInterface<ChangeCase> {
protected:
  void SetUp() override {
    install_device(sim);
    sections_ = full_sections();
    package_ = make_package(sections_);
    if (GetParam().sealed) {
      package_ = seal_package(package_);
    }
    sim.set_file(package_path, package_);
    ptb_before_ = table();
  }

  std::vector<uint8_t> table() { return sim.mtd("/dev/mtd2").bytes(0, 40960); }

  uint32_t section_offset(int entry) const {
    uint32_t offset = 2048;
    for (const PackageSection &s : sections_) {
      if (s.index == entry) {
        return offset;
      }
      offset += static_cast<uint32_t>(s.data.size());
    }
    return 0;
  }

  // What another process does to the package.
  void apply(const ChangeCase &c) {
    const uint32_t at = section_offset(c.entry);
    switch (c.change) {
    case Change::rewrite: {
      const int fd = sim.open(package_path, platform::open_write);
      ASSERT_EQ(sim.pwrite(fd, "EVILEVIL", 8, at), 8);
      sim.close(fd);
      break;
    }
    case Change::truncate: {
      const int fd = sim.open(package_path, platform::open_write | platform::open_truncate);
      ASSERT_EQ(sim.write(fd, package_.data(), at + 100), at + 100);
      sim.close(fd);
      break;
    }
    case Change::append: {
      const int fd = sim.open(package_path, platform::open_write);
      ASSERT_EQ(sim.pwrite(fd, "more", 4, package_.size()), 4);
      sim.close(fd);
      break;
    }
    case Change::rename: {
      std::string evil = package_;
      std::memcpy(evil.data() + at, "EVILEVIL", 8);
      sim.set_file("/dev/shm/updateFW.bin.new", evil);
      ASSERT_EQ(sim.rename("/dev/shm/updateFW.bin.new", package_path), 0);
      break;
    }
    case Change::replace: {
      std::vector<PackageSection> other = sections_;
      for (PackageSection &s : other) {
        if (s.index == c.entry) {
          std::memcpy(s.data.data(), "EVILEVIL", 8);
        }
      }
      sim.set_file("/dev/shm/updateFW.bin.new", seal_package(make_package(other)));
      ASSERT_EQ(sim.rename("/dev/shm/updateFW.bin.new", package_path), 0);
      break;
    }
    }
  }

  const PackageSection &section(int entry) const {
    for (const PackageSection &s : sections_) {
      if (s.index == entry) {
        return s;
      }
    }
    throw std::logic_error("no such section");
  }

  // Every page programmed in a section's partition holds that section's
  // verified bytes (0xFF-padded).
  void expect_only_verified_pages() {
    for (const Target &target : targets) {
      SCOPED_TRACE("partition " + std::to_string(target.partition));
      sim::NandSim &chip = sim.mtd("/dev/mtd" + std::to_string(target.partition));
      const std::string image = padded(section(target.entry).data);
      for (const uint32_t page : chip.programmed_pages()) {
        ASSERT_LT(uint64_t{page} * page_size, image.size());
        EXPECT_TRUE(flash_text(chip, uint64_t{page} * page_size, page_size) ==
                    image.substr(uint64_t{page} * page_size, page_size))
            << "page " << page;
      }
    }
  }

  std::vector<PackageSection> sections_;
  std::string package_;
  std::vector<uint8_t> ptb_before_;
};

TEST_P(ChangedPackage, NothingUnverifiedReachesFlash) {
  const ChangeCase &c = GetParam();
  ChangeAt changer(sim, c.line, c.operations, [&] { apply(c); });
  platform::ScopedPlatform guard(changer);
  std::optional<package::PackageHashes> sealed;
  if (c.sealed) {
    char message[256] = {};
    ASSERT_EQ(package::pkg_check_seal(package_path, message, false, &sealed), 0);
    ASSERT_TRUE(sealed.has_value());
  }
  EXPECT_EQ(update::update_firmware(package_path, sealed ? &*sealed : nullptr), c.code);
  EXPECT_EQ(sim.stderr_text(), c.err);
  expect_only_verified_pages();
  const std::vector<uint8_t> t = table();
  ASSERT_TRUE(valid_table(t));
  if (c.code == 0) {
    EXPECT_EQ(cmdline_of(t), new_cmdline);
    const std::string recorded = c.recorded_as_changed ? sim.file(package_path).content : package_;
    const uint32_t crc = reference_crc32(reinterpret_cast<const uint8_t *>(recorded.data()), recorded.size());
    for (const Target &target : targets) {
      expect_record(t, target.partition, section(target.entry), crc);
    }
    const std::string &tree = section(4).data;
    EXPECT_EQ(std::string(t.begin() + 6208, t.begin() + 6208 + static_cast<long>(tree.size())), tree);
  } else {
    EXPECT_EQ(cmdline_of(t), old_cmdline);
    for (const Target &target : targets) {
      if (target.entry >= c.entry) { // the failed section and those after it
        EXPECT_EQ(record_of(t, target.partition), record_of(ptb_before_, target.partition))
            << "partition " << target.partition;
      }
    }
  }
  EXPECT_TRUE(sim.violations().empty());
}

const std::string changed_before_writing =
    "Package changed after its verification, nothing written!\nVerify update firmware faild!\n";
const std::string kernel_changed =
    "Package bytes for /dev/mtd7 differ from the verified package, not written\n"
    "Data was only partially written due to error\n";

// ker2's erase is 8 block erases, its 9000 bytes 5 page programs.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChangedPackage,
    ::testing::Values(
        ChangeCase{"HeaderRewrittenAfterVerification", "version = 0.1.0.1\n", 0, Change::rewrite, -1, -2,
                   "Package header changed after its verification, nothing written!\n"
                   "Verify update firmware faild!\n"},
        // The pass before the first write reads the header, bld, bst and the
        // tree; the kernel's writer finds its changed piece.
        ChangeCase{"KernelRewrittenBeforeTheFirstWrite", "Get mtd device information!\n", 0, Change::rewrite,
                   1, -8, kernel_changed},
        ChangeCase{"BstRewrittenBeforeTheFirstWrite", "Get mtd device information!\n", 0, Change::rewrite, 3,
                   -2, changed_before_writing},
        ChangeCase{"TruncatedBeforeTheFirstWrite", "Get mtd device information!\n", 0, Change::truncate, 1,
                   -2, changed_before_writing},
        // Appending changes neither the header nor a section: the update
        // goes on and records the CRC-32 of the file as verified.
        ChangeCase{"AppendedBeforeTheFirstWrite", "Get mtd device information!\n", 0, Change::append, 1, 0,
                   ""},
        ChangeCase{"RenamedOverBeforeTheFirstWrite", "Get mtd device information!\n", 0, Change::rename, 1,
                   -8, kernel_changed},
        ChangeCase{"TreeRenamedOverBeforeTheFirstWrite", "Get mtd device information!\n", 0, Change::rename,
                   4, -2, changed_before_writing},
        ChangeCase{"KernelRewrittenDuringItsErase", "Update ker2 partition:\n", 1, Change::rewrite, 1, -8,
                   kernel_changed},
        // The kernel's writer has the verified file open; the root file
        // system's opens the new one.
        ChangeCase{"RenamedOverDuringTheKernelErase", "Update ker2 partition:\n", 1, Change::rename, 2, -9,
                   "Package bytes for /dev/mtd8 differ from the verified package, not written\n"
                   "Data was only partially written due to error\n"},
        ChangeCase{"TruncatedDuringTheKernelErase", "Update ker2 partition:\n", 1, Change::truncate, 1, -8,
                   "File I/O error on input file: Input/output error\nData was only partially written due to "
                   "error\n"},
        // The read-back compares the pages with the bytes read again.
        ChangeCase{"KernelRewrittenBeforeItsReadBack", "Update ker2 partition:\n", 13, Change::rewrite, 1, -8,
                   "Read back of /dev/mtd7 differs from the image at 0x00000000\n"},
        // Appending changes no section: the update completes and records
        // the CRC-32 of the file as it was verified.
        ChangeCase{"AppendedDuringTheKernelErase", "Update ker2 partition:\n", 1, Change::append, 1, 0, ""},
        // bld, bst and the tree come from memory.
        ChangeCase{"BldRewrittenDuringItsErase", "Update bld partition:\n", 1, Change::rewrite, 0, 0, ""},
        ChangeCase{"TreeRewrittenBeforeItsInstall", "Update bst partition:\n", 1, Change::rewrite, 4, 0, ""},
        ChangeCase{"AiRewrittenDuringItsErase", "Update ai partition:\n", 1, Change::rewrite, 6, -1,
                   "Package bytes for /dev/mtd9 differ from the verified package, not written\n"
                   "Data was only partially written due to error\n"
                   "nand_flash_write_file unkown parttition faild!\n"},
        // Sealed: the hashes, the header decided from and the CRC-32
        // recorded come from the seal pass, made before the update.
        ChangeCase{"SealedKernelRewrittenBeforeVerification", "Verify image /dev/shm/updateFW.bin \n", 0,
                   Change::rewrite, 1, -2, "check_img_md5 ker failed\nVerify update firmware faild!\n", false,
                   true},
        ChangeCase{"SealedReplacedBeforeVerification", "Verify image /dev/shm/updateFW.bin \n", 0,
                   Change::replace, 1, -2,
                   "Package header changed after its verification, nothing written!\n"
                   "Verify update firmware faild!\n",
                   false, true},
        ChangeCase{"SealedReplacedBeforeTheFirstWrite", "Get mtd device information!\n", 0, Change::replace,
                   1, -2, changed_before_writing, false, true},
        ChangeCase{"SealedBldRewrittenBeforeTheFirstWrite", "Get mtd device information!\n", 0,
                   Change::rewrite, 0, -2, changed_before_writing, false, true},
        ChangeCase{"SealedAppendedBeforeTheFirstWrite", "Get mtd device information!\n", 0, Change::append, 1,
                   0, "", false, true},
        ChangeCase{"SealedKernelRewrittenDuringItsErase", "Update ker2 partition:\n", 1, Change::rewrite, 1,
                   -8, kernel_changed, false, true},
        ChangeCase{"SealedKernelRewrittenBeforeItsReadBack", "Update ker2 partition:\n", 13, Change::rewrite,
                   1, -8, "Read back of /dev/mtd7 differs from the image at 0x00000000\n", false, true},
        ChangeCase{"SealedFsRenamedOverDuringTheKernelErase", "Update ker2 partition:\n", 1, Change::rename,
                   2, -9,
                   "Package bytes for /dev/mtd8 differ from the verified package, not written\n"
                   "Data was only partially written due to error\n",
                   false, true},
        ChangeCase{"SealedTreeRewrittenBeforeItsInstall", "Update bst partition:\n", 1, Change::rewrite, 4, 0,
                   "", false, true}),
    [](const auto &p) { return std::string(p.param.name); });

} // namespace
