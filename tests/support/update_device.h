// A whole simulated device for update tests: the 17 partitions of the
// default layout in /proc/mtd (mtdN carries partition index N), MTD devices
// for the PTB and every partition an update writes, the running kernel's
// command line, /mnt/nand, and the AI partition mounted at /mnt/nand4; and
// the sections of a full update.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sim/sim_platform.h"
#include "tests/support/bytes.h"
#include "tests/support/fdt_builder.h"
#include "tests/support/package_builder.h"
#include "tests/support/ptb_builder.h"

namespace testing_support {

struct PackageSection {
  PackageSection(int index_, std::string data_, uint32_t version_ = 0, uint32_t date_ = 0, uint32_t addr_ = 0,
                 uint32_t flag_ = 0, std::string name_ = "")
      : index(index_), data(std::move(data_)), version(version_), date(date_), addr(addr_), flag(flag_),
        name(std::move(name_)) {}
  int index;
  std::string data;
  uint32_t version = 0;
  uint32_t date = 0;
  uint32_t addr = 0;
  uint32_t flag = 0;
  std::string name;               // the entry's name; empty leaves the name field all zero
  bool bad_digest = false;        // store a digest text that does not match
  std::optional<uint32_t> offset; // the entry's offset field instead of the real one
  std::optional<uint32_t> size;   // the entry's size field instead of the real one
};

// A package of the sections, laid out by the package builder; the fields a
// section overrides are edited into the finished header.
inline std::string make_package(const std::vector<PackageSection> &sections) {
  PackageBuilder builder;
  for (const PackageSection &s : sections) {
    builder.section(s.index, s.data, s.version, s.name.empty() ? "x" : s.name);
    builder.addr(s.index, s.addr).flag(s.index, s.flag).date(s.index, s.date);
  }
  for (const PackageSection &s : sections) {
    if (s.name.empty()) {
      builder.name(s.index, "");
    }
    if (s.bad_digest) {
      builder.corrupt_digest(s.index);
    }
    if (s.offset) {
      builder.offset(s.index, *s.offset);
    }
    if (s.size) {
      builder.size(s.index, *s.size);
    }
  }
  return builder.build();
}

inline const char *const partition_labels[17] = {"bst", "bld",  "ptb", "atf",  "pba", "ker1",
                                                 "sec", "ker2", "fs2", "ai",   "dsp", "fs1",
                                                 "cfg", "oem",  "rsd", "cfg2", "raw"};

// The package sections of a full update, every one newer than the default
// PTB: bld 2.1.0.4 over 2.1.0.3, bst 1.0.0.2 over 1.0.0.1, root file system
// 31.7.0.81 (passes the compatibility check on both variants).
inline std::vector<PackageSection> full_sections() {
  return {
      {0, pattern(5000, 1), 0x02010004, 0x07E60105, 0x00100000, 0x1, "bld"},
      {1, pattern(9000, 2), 0x1F070051, 0x07E60106, 0x80080000, 0x2, "ker"},
      {2, pattern(20000, 3), 0x1F070051, 0x07E60107, 0x00000000, 0x3, "fs_cv"},
      {3, pattern(3000, 4), 0x01000002, 0x07E60108, 0x00200000, 0x4, "bst"},
      {4, device_tree(1200, 5), 0x00000011, 0x07E60109, 0x00000000, 0x5, "tool"},
      {6, pattern(4100, 6), 0x00010001, 0x07E6010A, 0x00000000, 0x6, "ai"},
  };
}

// The default PTB with the ai record's magic in place (img_len 0), so that
// an update may record the AI partition.
inline PtbBuilder device_ptb() { return PtbBuilder().entry(9, 0, 0, 0); }

struct DeviceOptions {
  std::string proc_cmdline = "console=ttyS0 ubi.mtd=fs1 root=ubi0:rootfs rootfstype=ubifs";
  std::vector<uint8_t> ptb = device_ptb().build();
  bool ai_mounted = true;
  uint32_t partition_size = 1u << 20;  // 8 blocks of 128 KiB
  uint32_t ptb_erasesize = 128u << 10; // /dev/mtd2's blocks (1 MiB in all)
};

// What the device's slot partitions hold before an update.
inline std::string old_image(int partition) { return pattern(6144, static_cast<uint32_t>(100 + partition)); }

inline std::string proc_mtd_text(uint32_t partition_size) {
  std::string text = "dev:    size   erasesize  name\n";
  for (int i = 0; i < 17; ++i) {
    char line[96];
    std::snprintf(line, sizeof line, "mtd%d: %08x 00020000 \"%s\"\n", i, partition_size, partition_labels[i]);
    text += line;
  }
  return text;
}

inline void install_device(sim::SimPlatform &sim, const DeviceOptions &options = {}) {
  install_ptb(sim, options.ptb, ptb_geometry(options.ptb_erasesize, (1u << 20) / options.ptb_erasesize));
  sim::Geometry geometry;
  geometry.size = options.partition_size;
  for (const int partition : {0, 1, 5, 7, 8, 9, 11}) {
    sim::NandSim &nand = sim.add_mtd("/dev/mtd" + std::to_string(partition), geometry);
    const std::string image = old_image(partition);
    nand.load(0, std::vector<uint8_t>(image.begin(), image.end()));
  }
  sim.set_file("/proc/mtd", proc_mtd_text(options.partition_size));
  sim.set_file("/proc/cmdline", options.proc_cmdline + "\n");
  sim.add_dir("/mnt/nand");
  sim.add_mount("/dev/root", "/", "ubifs");
  if (options.ai_mounted) {
    sim.add_dir("/mnt/nand4");
    sim.add_mount("ubi1:ai", "/mnt/nand4", "ubifs");
  }
}

// The bytes of a partition's start, as long as the data.
inline std::string flash_text(sim::NandSim &nand, uint64_t offset, size_t length) {
  const std::vector<uint8_t> bytes = nand.bytes(offset, length);
  return std::string(bytes.begin(), bytes.end());
}

// The partition's PTB record (28 bytes at 64 + 28 * partition) holds the
// section: crc32 (the whole package), ver_num, ver_date, img_len, mem_addr,
// flag and the magic.
inline void expect_record(const std::vector<uint8_t> &ptb, int partition, const PackageSection &s,
                          uint32_t package_crc) {
  const size_t at = 64 + 28 * static_cast<size_t>(partition);
  EXPECT_EQ(le32(ptb, at + 0), package_crc);
  EXPECT_EQ(le32(ptb, at + 4), s.version);
  EXPECT_EQ(le32(ptb, at + 8), s.date);
  EXPECT_EQ(le32(ptb, at + 12), s.data.size());
  EXPECT_EQ(le32(ptb, at + 16), s.addr);
  EXPECT_EQ(le32(ptb, at + 20), s.flag);
  EXPECT_EQ(le32(ptb, at + 24), 0x8732DFE6u);
}

} // namespace testing_support
