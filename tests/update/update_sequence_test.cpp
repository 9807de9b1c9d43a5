/*
 * Runs update_firmware on a simulated device, from the package file to the finished flash, and
 * checks the order of its stages, the code of each refusal and what is left on flash. A test
 * installs a device, stores a package built from a list of sections and then calls run; install
 * comes first because it also takes the copy of the PTB that later comparisons use. A successful
 * run writes the slot that is not running, records the images in the PTB and switches the stored
 * command line last. Refusals are mostly checked for leaving partitions and table as they were.
 */
#include <cerrno>
#include <string>
#include <vector>

#include "tests/support/bytes.h"
#include "tests/support/forwarding_platform.h"
#include "tests/support/sim_fixture.h"
#include "tests/support/update_device.h"
#include "update/update.h"

namespace {

using namespace testing_support;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr const char *package_path = "/dev/shm/updateFW.bin";

// Takes the list by value, so the caller's sections stay whole. The numbers are section indexes,
// not positions: bld is 0, the kernel 1, the filesystem 2, bst 3, the device tree 4 and ai 6.
std::vector<PackageSection> without(std::vector<PackageSection> sections,
                                    std::initializer_list<int> indexes) {
  std::erase_if(sections, [&](const PackageSection &s) {
    return std::find(indexes.begin(), indexes.end(), s.index) != indexes.end();
  });
  return sections;
}

// Returns a reference into the vector, valid until sections are added or erased. An index that is
// not there throws, which fails the test at once instead of letting it run on an unchanged
// package.
PackageSection &section(std::vector<PackageSection> &sections, int index) {
  for (PackageSection &s : sections) {
    if (s.index == index) {
      return s;
    }
  }
  throw std::logic_error("no such section");
}

class UpdateSequenceTest : public SimTest {
protected:
  void install(const DeviceOptions &options = {}) {
    install_device(sim, options);
    // The copy that expect_nothing_written and the slot tests compare with. A change to the PTB's
    // bytes therefore has to go in through options; one made after this read would look like a
    // write by the update.
    ptb_before_ = table();
  }
  void put_package(const std::vector<PackageSection> &sections) {
    // Kept because the PTB records hold a CRC of the whole package, which the tests recompute from
    // these bytes.
    package_ = make_package(sections);
    sim.set_file(package_path, package_);
  }
  int run() { return update::update_firmware(package_path); }

  // The PTB's 40960 bytes in the first block of /dev/mtd2.
  std::vector<uint8_t> table() { return sim.mtd("/dev/mtd2").bytes(0, 40960); }
  std::string cmdline() {
    const std::vector<uint8_t> t = table();
    // Takes the whole 256-byte field, NULs included, so that leftover bytes behind the text show
    // up in a comparison. cmdline_text pads the expected text to the same length.
    return std::string(t.begin() + 3265, t.begin() + 3265 + 256);
  }
  std::string part(int partition, size_t length) {
    return flash_text(sim.mtd("/dev/mtd" + std::to_string(partition)), 0, length);
  }
  bool untouched(int partition) {
    // Both tests are needed: an erase alone programs no page but changes the old content, while
    // programming the same bytes again leaves the content equal. The 6144 bytes compared are three
    // pages of 2048.
    return sim.mtd("/dev/mtd" + std::to_string(partition)).programmed_pages().empty() &&
           part(partition, 6144) == old_image(partition);
  }
  size_t erase_commands() const {
    size_t n = 0;
    for (const std::string &c : sim.commands()) {
      n += c.starts_with("/usr/sbin/flash_eraseall ") ? 1 : 0;
    }
    return n;
  }
  // Nothing was erased or programmed anywhere, the PTB included.
  void expect_nothing_written() {
    EXPECT_EQ(erase_commands(), 0u);
    for (const int p : {0, 1, 5, 7, 8, 9, 11}) {
      EXPECT_TRUE(untouched(p)) << "partition " << p;
    }
    // The PTB is compared with its own copy rather than with an old image. The page check adds
    // what that comparison cannot see, a rewrite with identical bytes.
    EXPECT_TRUE(sim.mtd("/dev/mtd2").programmed_pages().empty());
    EXPECT_EQ(table(), ptb_before_);
  }
  std::string cmdline_text(const std::string &text) {
    std::string field = text;
    field.resize(256, '\0');
    return field;
  }

  std::string package_;
  std::vector<uint8_t> ptb_before_;
};

// --- Slots -------------------------------------------------------------------

struct SlotCase {
  const char *name;
  // What the kernel reports for the running system. It decides the slot, but the line that gets
  // changed is the one stored in the PTB, whose expected result is new_cmdline.
  const char *proc_cmdline;
  int kernel_partition, fs_partition, other_kernel, other_fs;
  const char *current_line;
  const char *new_cmdline;
};

class UpdateSlots : public UpdateSequenceTest, public ::testing::WithParamInterface<SlotCase> {};

TEST_P(UpdateSlots, WritesTheOtherSlotAndSwitchesTheCommandLine) {
  const SlotCase &c = GetParam();
  DeviceOptions options;
  options.proc_cmdline = c.proc_cmdline;
  install(options);
  // Leaves the kernel and the filesystem, in that order, which the positions 0 and 1 below rely
  // on.
  std::vector<PackageSection> sections = without(full_sections(), {0, 3, 4, 6});
  put_package(sections);

  ASSERT_EQ(run(), 0);
  EXPECT_EQ(part(c.kernel_partition, padded(sections[0].data).size()), padded(sections[0].data));
  EXPECT_EQ(part(c.fs_partition, padded(sections[1].data).size()), padded(sections[1].data));
  EXPECT_TRUE(untouched(c.other_kernel));
  EXPECT_TRUE(untouched(c.other_fs));
  EXPECT_EQ(cmdline(), cmdline_text(c.new_cmdline));
  EXPECT_THAT(sim.stdout_text(), HasSubstr(c.current_line));

  // The records: crc32 (the whole package), ver_num, ver_date, img_len, mem_addr, flag, magic.
  const std::vector<uint8_t> t = table();
  const uint32_t package_crc =
      reference_crc32(reinterpret_cast<const uint8_t *>(package_.data()), package_.size());
  // Records are 28 bytes each, start at byte 64 and are indexed by mtd number: for partition 7 the
  // record begins at 64 + 28 * 7 = 260 and its length field at 272.
  const size_t ker = 64 + 28 * static_cast<size_t>(c.kernel_partition);
  EXPECT_EQ(le32(t, ker + 0), package_crc);
  // One byte per version part: 0x1F, 0x07, 0x00, 0x51 is 31.7.0.81. The date below has the year in
  // its upper half, 0x07E6 = 2022, then month 1 and day 6.
  EXPECT_EQ(le32(t, ker + 4), 0x1F070051u);
  EXPECT_EQ(le32(t, ker + 8), 0x07E60106u);
  EXPECT_EQ(le32(t, ker + 12), 9000u);
  EXPECT_EQ(le32(t, ker + 16), 0x80080000u);
  EXPECT_EQ(le32(t, ker + 20), 2u);
  EXPECT_EQ(le32(t, ker + 24), 0x8732DFE6u);
  const size_t fs = 64 + 28 * static_cast<size_t>(c.fs_partition);
  EXPECT_EQ(le32(t, fs + 12), 20000u);
  EXPECT_EQ(le32(t, fs + 4), 0x1F070051u);
  // The running slot's records stay as they were.
  const size_t other = 64 + 28 * static_cast<size_t>(c.other_kernel);
  EXPECT_TRUE(std::equal(t.begin() + other, t.begin() + other + 28, ptb_before_.begin() + other));
}

// In the last case the kernel's line names fs2 first and fs1 second, and slot 1 still wins, so
// position does not decide. The rootfstype part of the results is not in any proc_cmdline here; it
// comes from the stored line, which is edited and not replaced by the kernel's.
INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateSlots,
    ::testing::Values(
        SlotCase{"Slot1", "console=ttyS0 ubi.mtd=fs1 root=ubi0:rootfs", 7, 8, 5, 11, "  current is fs1 \n",
                 "console=ttyS0 ubi.mtd=fs2 root=ubi0:rootfs rootfstype=ubifs"},
        SlotCase{"Slot2", "console=ttyS0 ubi.mtd=fs2 root=ubi0:rootfs", 5, 11, 7, 8, "  current is fs2 \n",
                 "console=ttyS0 ubi.mtd=fs1 root=ubi0:rootfs rootfstype=ubifs"},
        SlotCase{"BothNamedCountsAsSlot1", "ubi.mtd=fs2 ubi.mtd=fs1", 7, 8, 5, 11, "  current is fs1 \n",
                 "console=ttyS0 ubi.mtd=fs2 root=ubi0:rootfs rootfstype=ubifs"}),
    [](const auto &p) { return std::string(p.param.name); });

TEST_F(UpdateSequenceTest, UnknownRunningSlotWritesNothing) {
  DeviceOptions options;
  options.proc_cmdline = "console=ttyS0 root=/dev/nfs";
  install(options);
  put_package(full_sections());
  // The refusal comes after the device information is read but before the AI partition is
  // quiesced, which is why no mnt_dir line may appear.
  EXPECT_EQ(run(), -4);
  EXPECT_THAT(sim.stderr_text(), EndsWith("  unknow cmdline!\n"));
  EXPECT_THAT(sim.stdout_text(), HasSubstr("Get mtd device information!\n"));
  EXPECT_THAT(sim.stdout_text(), Not(HasSubstr("mnt_dir")));
  expect_nothing_written();
}

TEST_F(UpdateSequenceTest, UnreadableProcCmdlineIsReportedBeforeVerification) {
  install();
  sim.fail_open("/proc/cmdline", ENOENT);
  put_package(full_sections());
  EXPECT_EQ(run(), -4);
  const std::string console = sim.console_text();
  // The console holds both streams in order: the file is read before the package is verified, yet
  // the refusal itself follows only when the slot is needed, after verification.
  EXPECT_TRUE(console.starts_with(
      "open /proc/cmdline: No such file or directory\nVerify image /dev/shm/updateFW.bin \n"))
      << console;
  EXPECT_THAT(sim.stderr_text(), EndsWith("  unknow cmdline!\n"));
  expect_nothing_written();
}

TEST_F(UpdateSequenceTest, SlotIsReadFromTheFirst1024Bytes) {
  install();
  // The selector is 11 characters long. After 1014 others its digit is byte 1025 and is cut off;
  // after 1013 it is byte 1024 and still counts.
  sim.set_file("/proc/cmdline", std::string(1014, 'x') + "ubi.mtd=fs1");
  EXPECT_EQ(update::get_running_slot(), -1);
  sim.set_file("/proc/cmdline", std::string(1013, 'x') + "ubi.mtd=fs2");
  EXPECT_EQ(update::get_running_slot(), 2);
}

// --- Boot loaders and device tree ------------------------------------------

struct VersionCase {
  const char *name;
  uint32_t recorded;
  uint32_t package;
  bool written;
};

class BootLoaderVersions : public UpdateSequenceTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(BootLoaderVersions, BldAndDeviceTreeOnlyWhenStrictlyNewer) {
  const VersionCase &c = GetParam();
  DeviceOptions options;
  options.ptb = device_ptb().entry(1, c.recorded, 0x07E50311, 0x00040000).build();
  install(options);
  std::vector<PackageSection> sections = without(full_sections(), {3, 6});
  section(sections, 0).version = c.package;
  put_package(sections);

  ASSERT_EQ(run(), 0);
  const std::string &tree = section(sections, 4).data;
  const std::vector<uint8_t> t = table();
  EXPECT_EQ(!untouched(1), c.written);
  // The tree's version is the same in all cases and does not matter: whether the tree is installed
  // depends on bld being written.
  EXPECT_EQ(std::string(t.begin() + 6208, t.begin() + 6208 + static_cast<long>(tree.size())) == tree,
            c.written);
  EXPECT_EQ(le32(t, 64 + 28 + 4), c.written ? c.package : c.recorded);
  EXPECT_EQ(sim.stdout_text().find("Update bld partition:\n") != std::string::npos, c.written);
  // The tree goes into the PTB and not into an mtd partition of its own, so its request prints an
  // empty name, hence the two spaces, and an empty device.
  EXPECT_EQ(sim.stdout_text().find("Update  partition:\ndev \t= \n") != std::string::npos, c.written);
}

TEST_P(BootLoaderVersions, BstOnlyWhenStrictlyNewer) {
  const VersionCase &c = GetParam();
  DeviceOptions options;
  // bst is section 3 of the package but record 0 of the table, and its image goes to /dev/mtd0.
  options.ptb = device_ptb().entry(0, c.recorded, 0x07E50105, 0x00010000).build();
  install(options);
  std::vector<PackageSection> sections = without(full_sections(), {0, 4, 6});
  section(sections, 3).version = c.package;
  put_package(sections);

  ASSERT_EQ(run(), 0);
  EXPECT_EQ(!untouched(0), c.written);
  EXPECT_EQ(le32(table(), 64 + 4), c.written ? c.package : c.recorded);
  // Without bld no device tree is installed.
  const std::vector<uint8_t> t = table();
  EXPECT_EQ(std::vector<uint8_t>(t.begin() + 6208, t.end()),
            std::vector<uint8_t>(ptb_before_.begin() + 6208, ptb_before_.end()));
}

// The last two cases pin an unsigned comparison: as signed numbers 0x80000000 lies below
// 0x7FFFFFFF, and both results would be reversed. Equal versions do not count as newer.
INSTANTIATE_TEST_SUITE_P(Cases, BootLoaderVersions,
                         ::testing::Values(VersionCase{"Equal", 0x02010003, 0x02010003, false},
                                           VersionCase{"Older", 0x02010004, 0x02010003, false},
                                           VersionCase{"Newer", 0x02010003, 0x02010004, true},
                                           VersionCase{"UnsignedHighBit", 0x7FFFFFFF, 0x80000000, true},
                                           VersionCase{"UnsignedHighBitRecorded", 0x80000000, 0x7FFFFFFF,
                                                       false}),
                         [](const auto &p) { return std::string(p.param.name); });

TEST_F(UpdateSequenceTest, BstOfSizeZeroIsNotWrittenWhateverItsVersion) {
  install();
  std::vector<PackageSection> sections = without(full_sections(), {0, 4, 6});
  // With the highest 32-bit version the version test cannot be what holds bst back, so the size of
  // zero has to be. The run still succeeds.
  section(sections, 3).version = 0xFFFFFFFF;
  section(sections, 3).size = 0;
  put_package(sections);
  ASSERT_EQ(run(), 0);
  EXPECT_TRUE(untouched(0));
}

TEST_F(UpdateSequenceTest, Entry3LineShowsTheAtfRecord) {
  DeviceOptions options;
  options.ptb = device_ptb().entry(3, 0x0A0B0C0D, 0x07E50101, 0x1000).build();
  install(options);
  put_package(without(full_sections(), {6}));
  ASSERT_EQ(run(), 0);
  EXPECT_THAT(sim.stdout_text(),
              HasSubstr("  current is fs1 \n[3] ver1:0x1000002 ver2:0xa0b0c0d len:0xbb8\n\n"));
}

// --- AI partition -------------------------------------------------------------

TEST_F(UpdateSequenceTest, AiIsWrittenWhenPresent) {
  install();
  const std::vector<PackageSection> sections = without(full_sections(), {0, 3, 4});
  put_package(sections);
  ASSERT_EQ(run(), 0) << sim.stderr_text();
  EXPECT_EQ(part(9, padded(sections.back().data).size()), padded(sections.back().data));
  EXPECT_THAT(sim.commands(), ::testing::Contains("ubidetach -d 1 /dev/ubi_ctrl"));
}

TEST_F(UpdateSequenceTest, WithoutAiThePartitionIsStillQuiesced) {
  install();
  put_package(without(full_sections(), {0, 3, 4, 6}));
  ASSERT_EQ(run(), 0);
  EXPECT_TRUE(untouched(9));
  EXPECT_THAT(sim.commands(), ::testing::Contains("ubidetach -d 1 /dev/ubi_ctrl"));
  // The installed device starts with /mnt/nand4 mounted, as the full console below shows. It is
  // unmounted here although nothing is written to partition 9.
  EXPECT_THAT(sim.mount_dirs(), ::testing::ElementsAre("/"));
}

TEST_F(UpdateSequenceTest, NoFilesystemAndNoKernelIsMinus9AndNotQuiesced) {
  install();
  put_package(without(full_sections(), {1, 2}));
  // With both sections absent the filesystem's code is returned, so its test comes before the
  // kernel's.
  EXPECT_EQ(run(), -9);
  EXPECT_THAT(sim.stderr_text(), EndsWith("No filesys image!\n"));
  EXPECT_THAT(sim.stdout_text(), Not(HasSubstr("mnt_dir")));
  expect_nothing_written();
}

TEST_F(UpdateSequenceTest, NoKernelIsMinus8) {
  install();
  put_package(without(full_sections(), {1}));
  EXPECT_EQ(run(), -8);
  EXPECT_THAT(sim.stderr_text(), EndsWith("No kernel image!\n"));
  expect_nothing_written();
}

TEST_F(UpdateSequenceTest, FailingKernelAfterBldKeepsBldAndTheCommandLine) {
  install();
  // bld is written before the kernel, so this failure comes after the first write and bld's new
  // record stays. The stored command line still names fs1, the running slot, because the switch is
  // made after the images.
  sim.fail_eraseall("/dev/mtd7");
  put_package(full_sections());
  EXPECT_EQ(run(), -8);
  EXPECT_FALSE(untouched(1));
  EXPECT_EQ(le32(table(), 64 + 28 + 4), 0x02010004u);
  EXPECT_EQ(cmdline(), cmdline_text("console=ttyS0 ubi.mtd=fs1 root=ubi0:rootfs rootfstype=ubifs"));
}

// --- Checks before the first write -----------------------------------------

// A kernel that fits ker2 but not its good blocks, with a newer bld: refused
// before bld is written, with the writer's fit lines before any request line,
// and the AI partition not yet quiesced.
TEST_F(UpdateSequenceTest, KernelWithoutRoomInTheGoodBlocksIsRefusedBeforeBldIsWritten) {
  install();
  // ker2 has 8 blocks of 131072 bytes. With one of them bad 7 * 131072 = 917504 bytes are left,
  // one fewer than the image below; without the bad block the same image would fit.
  sim.mtd("/dev/mtd7").set_bad(3);
  std::vector<PackageSection> sections = full_sections();
  section(sections, 1).data = pattern(7 * 131072 + 1, 3);
  put_package(sections);
  EXPECT_EQ(run(), -8);
  EXPECT_EQ(sim.stderr_text(),
            "Image 917505 bytes, NAND page 2048 bytes, OOB area 64 bytes, device size 1048576 bytes\n"
            "Input file does not fit into device: No space left on device\n"
            "Data was only partially written due to error\n");
  EXPECT_THAT(sim.stdout_text(), EndsWith("  current is fs1 \n[3] ver1:0x1000002 ver2:0x0 len:0xbb8\n\n"));
  EXPECT_THAT(sim.stdout_text(), Not(HasSubstr("mnt_dir")));
  expect_nothing_written();
}

// The documented presence tests come first, then the room of each section,
// then the device-tree check: each case's package has a newer bld, and some
// an invalid tree or a kernel larger than ker2; an earlier refusal masks the
// later ones.
struct OrderCase {
  const char *name;
  int absent; // a section the package lacks, or -1
  bool tree_invalid;
  bool kernel_too_big; // a kernel larger than ker2
  int code;
  const char *last_line;
};

class CheckOrder : public UpdateSequenceTest, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(CheckOrder, DocumentedCodesFirst) {
  const OrderCase &c = GetParam();
  install();
  std::vector<PackageSection> sections = full_sections();
  std::erase_if(sections, [&](const PackageSection &s) { return s.index == c.absent; });
  if (c.tree_invalid) {
    // The version word is bytes 20 to 23 of the tree's header, big-endian. The explicit length
    // matters: read as a C string the literal would end at its first NUL, and replace would cut
    // four bytes out of the tree.
    section(sections, 4).data.replace(20, 4, std::string("\0\0\0\x10", 4)); // version 16
  }
  if (c.kernel_too_big) {
    // 8 * 131072 bytes is the whole of ker2, so one byte more is too large even without a bad
    // block.
    section(sections, 1).data = pattern(8 * 131072 + 1, 3);
  }
  put_package(sections);
  EXPECT_EQ(run(), c.code);
  EXPECT_THAT(sim.stderr_text(), EndsWith(c.last_line));
  // The request printed for a write begins with "Update ", so its absence shows that no write was
  // even started.
  EXPECT_THAT(sim.stdout_text(), Not(HasSubstr("Update ")));
  expect_nothing_written();
}

// Most cases combine a refusal with a later one that would also apply. RoomBeforeTree, for one,
// has both a kernel that is too large and an invalid tree, and has to return -8 and not -16.
// TreeLast and RoomAlone show that each of the two is refused by itself as well.
INSTANTIATE_TEST_SUITE_P(
    Cases, CheckOrder,
    ::testing::Values(
        OrderCase{"NoKernelBeforeTree", 1, true, false, -8, "No kernel image!\n"},
        OrderCase{"NoFilesysBeforeTree", 2, true, false, -9, "No filesys image!\n"},
        OrderCase{"NoFilesysBeforeRoom", 2, false, true, -9, "No filesys image!\n"},
        OrderCase{"RoomBeforeTree", -1, true, true, -8, "Data was only partially written due to error\n"},
        OrderCase{"TreeLast", -1, true, false, -16,
                  "Device tree section holds no valid device tree, nothing written!\n"},
        OrderCase{"RoomAlone", -1, false, true, -8, "Data was only partially written due to error\n"}),
    [](const auto &p) { return std::string(p.param.name); });

// --- The whole console of a successful update ------------------------------

// Replaces the checksum digits of the PTB write lines, which are checked on
// flash instead.
std::string without_header_crcs(std::string text) {
  const std::string mark = "The header crc32 is 0x";
  // Eight digits give way to eight marks, so the text keeps its length and the search can go on
  // one character further, past the match just handled. This relies on the checksum being printed
  // with all eight digits.
  for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
    text.replace(at + mark.size(), 8, "########");
  }
  return text;
}

TEST_F(UpdateSequenceTest, ConsoleOfAFullUpdate) {
  install();
  put_package(full_sections());
  ASSERT_EQ(run(), 0);
  char crc_line[40];
  std::snprintf(crc_line, sizeof crc_line, "image_crc = 0x%08x\n",
                reference_crc32(reinterpret_cast<const uint8_t *>(package_.data()), package_.size()));
  const std::string fdt = "fdt is in the PTB block \n";
  const std::string set = "The header crc32 is 0x######## \n";
  // Follows each image written to an mtd partition: the package's CRC, then the PTB read again and
  // stored with a new header checksum.
  const std::string written = std::string(crc_line) + fdt + set;
  // The writes run bld, kernel, filesystem, bst, device tree, ai. Sections lie back to back in the
  // package: bld starts at 0x800 and takes 0x1388 bytes, so the kernel starts at 0x1B88. The extra
  // PTB read and write after ai is the switch of the command line, and the table printed at the
  // end already calls fs2 current. Sizes in K are cut, not rounded: 5000 bytes are shown as 4 K.
  // In full_sections() ai is at position 5 although its index is 6.
  const std::string expected =
      "Verify image /dev/shm/updateFW.bin \n"
      // Verification: every named, present entry in index order.
      "bld: \noffset  = 0x00000800\nsize    = 0x00001388\naddr    = 0x00100000\nflag    = 0x00000001\n"
      "date    = 2022/1/5\nmd5     = " +
      package_digest(full_sections()[0].data) +
      "\nversion = 2.1.0.4\n"
      "ker: \noffset  = 0x00001B88\nsize    = 0x00002328\naddr    = 0x80080000\nflag    = 0x00000002\n"
      "date    = 2022/1/6\nmd5     = " +
      package_digest(full_sections()[1].data) +
      "\nversion = 31.7.0.81\n"
      "fs_cv: \noffset  = 0x00003EB0\nsize    = 0x00004E20\naddr    = 0x00000000\nflag    = 0x00000003\n"
      "date    = 2022/1/7\nmd5     = " +
      package_digest(full_sections()[2].data) +
      "\nversion = 31.7.0.81\n"
      "bst: \noffset  = 0x00008CD0\nsize    = 0x00000BB8\naddr    = 0x00200000\nflag    = 0x00000004\n"
      "date    = 2022/1/8\nmd5     = " +
      package_digest(full_sections()[3].data) +
      "\nversion = 1.0.0.2\n"
      "tool: \noffset  = 0x00009888\nsize    = 0x000004B0\naddr    = 0x00000000\nflag    = 0x00000005\n"
      "date    = 2022/1/9\nmd5     = " +
      package_digest(full_sections()[4].data) +
      "\nversion = 0.0.0.17\n"
      "ai: \noffset  = 0x00009D38\nsize    = 0x00001004\naddr    = 0x00000000\nflag    = 0x00000006\n"
      "date    = 2022/1/10\nmd5     = " +
      package_digest(full_sections()[5].data) +
      "\nversion = 0.1.0.1\n"
      "Get old ptb information!\n" +
      fdt +
      "Get mtd device information!\n"
      "  current is fs1 \n"
      "[3] ver1:0x1000002 ver2:0x0 len:0xbb8\n\n"
      "====== mnt_dir:[/] ======= \n====== mnt_dir:[/mnt/nand4] ======= \n====== mnt_dir:[/] ======= \n"
      "Update bld partition:\ndev \t= /dev/mtd1\noffset\t= 0x00000800\nsize\t= 0x00001388\naddr\t= "
      "0x00100000\n"
      "flag\t= 0x00000001\ndate\t= 2022/1/5\nversion = 2.1.0.4\nimage_length = 0x00001388\n" +
      written +
      "Update ker2 partition:\ndev \t= /dev/mtd7\noffset\t= 0x00001b88\nsize\t= 0x00002328\naddr\t= "
      "0x80080000\n"
      "flag\t= 0x00000002\ndate\t= 2022/1/6\nversion = 31.7.0.81\nimage_length = 0x00002328\n" +
      written +
      "Update fs2 partition:\ndev \t= /dev/mtd8\noffset\t= 0x00003eb0\nsize\t= 0x00004e20\naddr\t= "
      "0x00000000\n"
      "flag\t= 0x00000003\ndate\t= 2022/1/7\nversion = 31.7.0.81\nimage_length = 0x00004e20\n" +
      written +
      "Update bst partition:\ndev \t= /dev/mtd0\noffset\t= 0x00008cd0\nsize\t= 0x00000bb8\naddr\t= "
      "0x00200000\n"
      "flag\t= 0x00000004\ndate\t= 2022/1/8\nversion = 1.0.0.2\nimage_length = 0x00000bb8\n" +
      written +
      "Update  partition:\ndev \t= \noffset\t= 0x00009888\nsize\t= 0x000004b0\naddr\t= 0x00000000\n"
      "flag\t= 0x00000005\ndate\t= 2022/1/9\nversion = 0.0.0.17\n" +
      fdt + set +
      "Update ai partition:\ndev \t= /dev/mtd9\noffset\t= 0x00009d38\nsize\t= 0x00001004\naddr\t= "
      "0x00000000\n"
      "flag\t= 0x00000006\ndate\t= 2022/1/10\nversion = 0.1.0.1\nimage_length = 0x00001004\n" +
      written + fdt + set + "Get new ptb information!\n" + fdt +
      "bst: \n\tversion = 1.0.0.2 \n\tsize = 0x00000bb8 (2 K) \n\tdate = 2022/1/8 \n"
      "bld: \n\tversion = 2.1.0.4 \n\tsize = 0x00001388 (4 K) \n\tdate = 2022/1/5 \n"
      "ker1: \n\tversion = 31.7.0.80 \n\tsize = 0x00123456 (1165 K) \n\tdate = 2021/12/31 \n"
      "ker2: \n\tversion = 31.7.0.81 \n\tsize = 0x00002328 (8 K) \n\tdate = 2022/1/6 \n"
      "fs2:(current) \n\tversion = 31.7.0.81 \n\tsize = 0x00004e20 (19 K) \n\tdate = 2022/1/7 \n"
      "ai: \n\tversion = 0.1.0.1 \n\tsize = 0x00001004 (4 K) \n\tdate = 2022/1/10 \n"
      "fs1: \n\tversion = 31.7.0.80 \n\tsize = 0x02400000 (36864 K) \n\tdate = 2021/12/31 \n"
      "\nMore info: \n"
      "cmdline\t= console=ttyS0 ubi.mtd=fs2 root=ubi0:rootfs rootfstype=ubifs\n"
      "chipinfo = A53 quad 1.2GHz NAND 256MiB\n";
  EXPECT_EQ(without_header_crcs(sim.stdout_text()), expected);
  EXPECT_EQ(sim.stderr_text(), "");

  // The stored table carries its own checksum.
  const std::vector<uint8_t> t = table();
  // The checksum sits in bytes 4 to 7 and covers what lies behind it, 40960 - 8 = 40952 bytes, so
  // it is not part of its own input.
  EXPECT_EQ(le32(t, 4), reference_crc32(t.data() + 8, 40952));
  EXPECT_EQ(le32(t, 0), 0x524F4E47u);
}

// --- Mends ---------------------------------------------------------------------

TEST_F(UpdateSequenceTest, AbsentDeviceTreeIsInstalledAsEmpty) {
  install();
  std::vector<PackageSection> sections = without(full_sections(), {3, 6});
  section(sections, 4).offset = 0; // size stays: not present, never verified
  put_package(sections);
  ASSERT_EQ(run(), 0);
  // Offset 0 marks the section as absent, and the request then prints size 0 although the entry
  // keeps its old size. With nothing to copy, the FDT area has to keep the tree it had.
  EXPECT_THAT(sim.stdout_text(),
              HasSubstr("Update  partition:\ndev \t= \noffset\t= 0x00000000\nsize\t= 0x00000000\n"));
  const std::vector<uint8_t> t = table();
  EXPECT_EQ(std::vector<uint8_t>(t.begin() + 6208, t.end()),
            std::vector<uint8_t>(ptb_before_.begin() + 6208, ptb_before_.end()));
}

struct TreeSizeCase {
  const char *name;
  size_t size;
  int code;
};

class DeviceTreeSize : public UpdateSequenceTest, public ::testing::WithParamInterface<TreeSizeCase> {};

TEST_P(DeviceTreeSize, LongerThanTheFdtAreaIsRefusedBeforeAnyWrite) {
  const TreeSizeCase &c = GetParam();
  install();
  std::vector<PackageSection> sections = without(full_sections(), {3, 6});
  section(sections, 4).data = device_tree(c.size, 9);
  put_package(sections);
  EXPECT_EQ(run(), c.code);
  // The FDT area runs from byte 6208 to the end of the table, 40960 - 6208 = 34752 bytes, so a
  // tree of just that size has to be stored up to the last byte.
  if (c.code == 0) {
    const std::vector<uint8_t> t = table();
    EXPECT_EQ(std::string(t.begin() + 6208, t.begin() + 40960), section(sections, 4).data);
  } else {
    EXPECT_THAT(sim.stderr_text(),
                EndsWith("Device tree of 34753 bytes does not fit the 34752-byte FDT area!\n"));
    expect_nothing_written();
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DeviceTreeSize,
                         ::testing::Values(TreeSizeCase{"Fills", 34752, 0},
                                           TreeSizeCase{"OneTooMany", 34753, -16}),
                         [](const auto &p) { return std::string(p.param.name); });

// A tree whose header the FDT area cannot take: its version word says 16.
TEST_F(UpdateSequenceTest, DeviceTreeWithAnInvalidHeaderIsRefusedBeforeAnyWrite) {
  install();
  std::vector<PackageSection> sections = full_sections();
  section(sections, 4).data.replace(20, 4, std::string("\0\0\0\x10", 4));
  put_package(sections);
  EXPECT_EQ(run(), -16);
  EXPECT_THAT(sim.stderr_text(),
              EndsWith("Device tree section holds no valid device tree, nothing written!\n"));
  expect_nothing_written();
}

// The kernel hands back an uncorrectable page garbled, without an error: the
// update stops at its PTB read instead of writing the garbage back.
TEST_F(UpdateSequenceTest, PtbPageWithAnUncorrectableEccErrorStopsTheUpdateBeforeAnyWrite) {
  install();
  put_package(full_sections());
  sim.mtd("/dev/mtd2").ecc_error(3); // inside the FDT area
  // The same code as for an unknown slot; the message is what tells the two apart.
  EXPECT_EQ(run(), -4);
  EXPECT_THAT(sim.stderr_text(), EndsWith("PTB read hit an uncorrectable ECC error, the table is not used.\n"
                                          "flprog_get_part_table faild!\n"));
  expect_nothing_written();
}

// A table damaged without an ECC report: every record the update stored
// would stamp its garbage with a fresh checksum. The update's own PTB read
// refuses it before the first write.
TEST_F(UpdateSequenceTest, PtbFailingItsChecksumStopsTheUpdateBeforeAnyWrite) {
  DeviceOptions options;
  // Flipped after the table was built, so the stored checksum no longer matches. Byte 5000 is part
  // of the checksummed range but lies behind the command line field, which ends at 3521, and ahead
  // of the FDT area at 6208, so no other check would notice it here.
  options.ptb[5000] ^= 0x10;
  install(options);
  put_package(full_sections());
  EXPECT_EQ(run(), -4);
  EXPECT_EQ(sim.stderr_text(), "PTB checksum does not match its bytes, the table is not changed.\n"
                               "flprog_get_part_table faild!\n");
  EXPECT_THAT(sim.stdout_text(), EndsWith("Get old ptb information!\nfdt is in the PTB block \n"));
  expect_nothing_written();
}

struct UnnamedCase {
  const char *name;
  int index;
};

class UnnamedSection : public UpdateSequenceTest, public ::testing::WithParamInterface<UnnamedCase> {};

TEST_P(UnnamedSection, SelectedPresentSectionWithoutNameFailsVerification) {
  install();
  std::vector<PackageSection> sections = full_sections();
  // The section keeps its data and loses its name. That refuses the whole package during
  // verification, before the mount table is read, whichever of the listed sections it is.
  section(sections, GetParam().index).name = "";
  put_package(sections);
  EXPECT_EQ(run(), -2);
  EXPECT_THAT(sim.stderr_text(), EndsWith("Verify update firmware faild!\n"));
  EXPECT_THAT(sim.stdout_text(), Not(HasSubstr("mnt_dir")));
  expect_nothing_written();
}

INSTANTIATE_TEST_SUITE_P(Cases, UnnamedSection,
                         ::testing::Values(UnnamedCase{"Bld", 0}, UnnamedCase{"Kernel", 1},
                                           UnnamedCase{"Filesys", 2}, UnnamedCase{"Bst", 3},
                                           UnnamedCase{"DeviceTree", 4}, UnnamedCase{"Ai", 6}),
                         [](const auto &p) { return std::string(p.param.name); });

TEST_F(UpdateSequenceTest, UnnamedSectionThatIsNotSelectedIsNoReason) {
  DeviceOptions options;
  // No 32-bit version is above 0xFFFFFFFF, so bld is not selected, and the device tree goes with
  // it. Their empty names are therefore no reason to refuse, unlike in the cases above, where both
  // would be written.
  options.ptb = device_ptb().entry(1, 0xFFFFFFFF, 0x07E50311, 0x00040000).build(); // bld never newer
  install(options);
  std::vector<PackageSection> sections = without(full_sections(), {3, 6});
  section(sections, 0).name = "";
  section(sections, 4).name = "";
  put_package(sections);
  EXPECT_EQ(run(), 0);
  EXPECT_TRUE(untouched(1));
}

// Fails the Nth open of the package file.
class FailingPackageOpen : public ForwardingPlatform {
public:
  FailingPackageOpen(platform::Platform &inner, int n) : ForwardingPlatform(inner), n_(n) {}
  int open(const char *path, unsigned flags, unsigned mode) override {
    // The path is tested first, so && counts openings of the package alone and other files pass
    // through uncounted. Counting starts at 1: n = 2 lets the first opening succeed.
    if (std::string(path) == package_path && ++opens_ == n_) {
      // The printed reason is taken from errno, so it has to be set before returning: EMFILE gives
      // the "Too many open files" expected below.
      errno = EMFILE;
      return -1;
    }
    return inner_.open(path, flags, mode);
  }

private:
  int n_;
  int opens_ = 0;
};

TEST_F(UpdateSequenceTest, HeaderReadFailingAfterVerificationIsMinus2) {
  install();
  put_package(full_sections());
  // The first opening belongs to verification and succeeds; the second is the header read. It
  // returns the code and closing line of a failed verification, preceded by its own open message.
  FailingPackageOpen failing(sim, 2);
  platform::ScopedPlatform scoped(failing);
  EXPECT_EQ(run(), -2);
  EXPECT_EQ(sim.stderr_text(), "open output imager: Too many open files\nVerify update firmware faild!\n");
  EXPECT_THAT(sim.stdout_text(), Not(HasSubstr("Get old ptb information!")));
  expect_nothing_written();
}

TEST_F(UpdateSequenceTest, AiStillMountedAfterGivingUpStopsBeforeTheFirstWrite) {
  DeviceOptions options;
  // Leaves out the default AI mount, which goes away when unmounted, so that the stuck one added
  // below is the sole AI mount.
  options.ai_mounted = false;
  install(options);
  sim.add_dir("/mnt/nand4");
  sim.add_mount("ubi1:ai", "/mnt/nand4", "ubifs", /*stuck=*/true);
  put_package(full_sections());
  EXPECT_EQ(run(), -1);
  EXPECT_THAT(sim.stderr_text(), EndsWith("Umount ai part more than 30.Umount ai partition more than 30."
                                          "ai partition is still mounted, update stopped!\n"));
  EXPECT_EQ(erase_commands(), 0u);
  for (const int p : {0, 1, 5, 7, 8, 9, 11}) {
    EXPECT_TRUE(untouched(p)) << p;
  }
  EXPECT_EQ(table(), ptb_before_);
}

TEST_F(UpdateSequenceTest, AiStillMountedWithoutAiSectionGoesOn) {
  DeviceOptions options;
  options.ai_mounted = false;
  install(options);
  sim.add_dir("/mnt/nand4");
  sim.add_mount("ubi1:ai", "/mnt/nand4", "ubifs", /*stuck=*/true);
  // Without an ai section nothing is to be written to partition 9, so giving up on its mount does
  // not stop the run: the kernel and filesystem are still updated.
  put_package(without(full_sections(), {0, 3, 4, 6}));
  EXPECT_EQ(run(), 0);
  EXPECT_TRUE(untouched(9));
  EXPECT_FALSE(untouched(7));
}

TEST_F(UpdateSequenceTest, UnreadableMountTableWithAiSectionStops) {
  install();
  sim.fail_mount_table(ENOENT);
  put_package(full_sections());
  // With an ai image to write, a mount table that cannot be read is treated like a partition that
  // is still mounted, since nothing shows that it is free.
  EXPECT_EQ(run(), -1);
  EXPECT_THAT(sim.stderr_text(),
              EndsWith("Open /proc/mounts failed.ai partition is still mounted, update stopped!\n"));
  expect_nothing_written();
}

TEST_F(UpdateSequenceTest, UnreadableMountTableWithoutAiSectionGoesOn) {
  install();
  sim.fail_mount_table(ENOENT);
  put_package(without(full_sections(), {6}));
  EXPECT_EQ(run(), 0);
  EXPECT_THAT(sim.stderr_text(), "Open /proc/mounts failed.");
}

struct CmdlineCase {
  const char *name;
  int slot;
  std::string before;
  std::string after; // empty: refused with -4
};

class CmdlineSwitch : public UpdateSequenceTest, public ::testing::WithParamInterface<CmdlineCase> {};

TEST_P(CmdlineSwitch, ChangesOnlyTheSelectorDigit) {
  const CmdlineCase &c = GetParam();
  DeviceOptions options;
  // The running slot is set apart from the stored line, so a case can make them disagree. The
  // digit written depends on the slot, not on the digit found, as SetNotToggled shows.
  options.proc_cmdline = c.slot == 1 ? "ubi.mtd=fs1" : "ubi.mtd=fs2";
  PtbBuilder builder = device_ptb();
  std::vector<uint8_t> field(c.before.begin(), c.before.end());
  field.resize(256, 0);
  builder.bytes(3265, field);
  options.ptb = builder.build();
  install(options);
  put_package(without(full_sections(), {0, 3, 4, 6}));
  if (c.after.empty()) {
    EXPECT_EQ(run(), -4);
    EXPECT_THAT(sim.stderr_text(), EndsWith("  unknow cmdline!\n"));
    expect_nothing_written();
  } else {
    EXPECT_EQ(run(), 0);
    std::string expected = c.after;
    expected.resize(256, '\0');
    EXPECT_EQ(cmdline(), expected);
  }
}

// rootfstype=ubifs contains "fs" twice, so with that text in front a search for fs alone would
// change the wrong place. 245 + 11 = 256 characters fill the field to its last byte and are
// accepted without a terminator; 246 + 10 leave no room for the digit and are refused. In the last
// case the NUL after "abc" ends the line, so the selector behind it does not count; the length 15
// is what keeps that part in the string.
INSTANTIATE_TEST_SUITE_P(
    Cases, CmdlineSwitch,
    ::testing::Values(
        CmdlineCase{"SelectorFirst", 1, "ubi.mtd=fs1 rootfstype=ubifs", "ubi.mtd=fs2 rootfstype=ubifs"},
        CmdlineCase{"OtherFsFirstSlot1", 1, "rootfstype=ubifs ubi.mtd=fs1", "rootfstype=ubifs ubi.mtd=fs2"},
        CmdlineCase{"OtherFsFirstSlot2", 2, "rootfstype=ubifs ubi.mtd=fs2 quiet",
                    "rootfstype=ubifs ubi.mtd=fs1 quiet"},
        CmdlineCase{"SetNotToggled", 1, "ubi.mtd=fs2", "ubi.mtd=fs2"},
        CmdlineCase{"FirstSelectorOnly", 2, "ubi.mtd=fs2 ubi.mtd=fs2", "ubi.mtd=fs1 ubi.mtd=fs2"},
        CmdlineCase{"FullFieldWithoutTerminator", 1, std::string(245, 'a') + "ubi.mtd=fs1",
                    std::string(245, 'a') + "ubi.mtd=fs2"},
        CmdlineCase{"NoSelector", 1, "root=/dev/mtdblock3 rootfstype=ubifs", ""},
        CmdlineCase{"OtherDigit", 1, "ubi.mtd=fs3", ""},
        CmdlineCase{"SelectorCutAtTheFieldEnd", 1, std::string(246, 'a') + "ubi.mtd=fs", ""},
        CmdlineCase{"SelectorBehindTheTerminator", 1, std::string("abc\0ubi.mtd=fs1", 15), ""}),
    [](const auto &p) { return std::string(p.param.name); });

} // namespace
