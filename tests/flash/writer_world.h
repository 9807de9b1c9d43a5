// A simulated machine for the section writer and the device-tree installer:
// a valid PTB on /dev/mtd2, the ker2 partition on /dev/mtd7 holding an old
// image, and a package file at /dev/shm/updateFW.bin.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/records.h"
#include "flash/package_crc.h"
#include "platform/platform.h"
#include "platform/sim/sim_platform.h"
#include "tests/support/bytes.h"
#include "tests/support/crc32_oracle.h"
#include "tests/support/ptb_builder.h"
#include "tests/support/sim_fixture.h"

namespace writer_testing {

inline constexpr const char *package_path = "/dev/shm/updateFW.bin";
inline constexpr const char *ker2_device = "/dev/mtd7";
inline constexpr size_t package_length = 2048 + 300000;

// 16 erase blocks of 16 KiB (8 pages of 2048 bytes, 64 spare bytes): 256 KiB.
inline sim::Geometry small_chip(uint32_t blocks = 16) { return {blocks * 16384u, 16384u, 2048u, 64u, 0u}; }

using testing_support::zlib_crc;

inline std::string hex8(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%08x", value);
  return text;
}

using testing_support::le32;

// A request as the update sequence fills it, with recognisable fields.
inline common::WriteRequest make_request(const char *path, const char *name, uint32_t offset, uint32_t size,
                                         uint32_t pad = 1) {
  common::WriteRequest request{};
  std::snprintf(request.path, sizeof request.path, "%s", path);
  std::snprintf(request.name, sizeof request.name, "%s", name);
  request.offset = offset;
  request.size = size;
  request.flag = 0x00000005;
  request.addr = 0x80008000;
  request.version = 0x1F070051; // 31.7.0.81
  request.date = 0x07E6030E;    // 2022/3/14
  request.pad = pad;
  return request;
}

struct WorldSetup {
  sim::Geometry geometry = small_chip();
  std::vector<uint32_t> bad_blocks;
  std::vector<uint8_t> ptb_image = testing_support::PtbBuilder().build();
};

inline WorldSetup with_bad_blocks(std::vector<uint32_t> bad) {
  WorldSetup setup;
  setup.bad_blocks = std::move(bad);
  return setup;
}
inline WorldSetup with_geometry(sim::Geometry geometry) {
  WorldSetup setup;
  setup.geometry = geometry;
  return setup;
}
inline WorldSetup with_ptb(std::vector<uint8_t> image) {
  WorldSetup setup;
  setup.ptb_image = std::move(image);
  return setup;
}

class WriterWorld {
public:
  explicit WriterWorld(const WorldSetup &setup = {})
      : ptb(testing_support::install_ptb(sim, setup.ptb_image)),
        part(sim.add_mtd(ker2_device, setup.geometry)) {
    package = testing_support::pattern(package_length, 7);
    sim.set_file(package_path, package);
    part.load(0,
              testing_support::as_bytes(testing_support::pattern(setup.geometry.size, 99))); // the old image
    for (const uint32_t block : setup.bad_blocks) {
      part.set_bad(block);
    }
    ptb_before = ptb.contents();
    part_before = part.contents();
    flash::forget_package_crc();
  }

  std::string section(uint32_t offset, uint32_t size) const {
    return offset >= package.size() ? std::string() : package.substr(offset, size);
  }
  std::string part_bytes(uint64_t offset, uint64_t length) const {
    const std::vector<uint8_t> bytes = part.bytes(offset, length);
    return {bytes.begin(), bytes.end()};
  }
  // What the partition holds, read page after page skipping bad blocks.
  std::string read_skipping_bad(uint64_t length) const {
    const sim::Geometry &g = part.geometry();
    std::string bytes;
    for (uint64_t offset = 0; bytes.size() < length && offset < g.size; offset += g.writesize) {
      if (!part.is_bad(static_cast<uint32_t>(offset / g.erasesize))) {
        bytes += part_bytes(offset, g.writesize);
      }
    }
    return bytes.substr(0, length);
  }
  bool page_in_bad_block() const {
    const sim::Geometry &g = part.geometry();
    return std::any_of(part.programmed_pages().begin(), part.programmed_pages().end(), [&](uint32_t page) {
      return part.is_bad(static_cast<uint32_t>(uint64_t{page} * g.writesize / g.erasesize));
    });
  }

  // The table in the first good block of /dev/mtd2, where every reader looks.
  std::vector<uint8_t> table() const { return testing_support::stored_table(sim); }
  // Nothing on /dev/mtd2 was erased or written, and every byte is as it was.
  bool ptb_untouched() const {
    const bool changed = std::any_of(ptb.log().begin(), ptb.log().end(), [](const sim::Op &op) {
      return op.kind == sim::OpKind::erase || op.kind == sim::OpKind::write;
    });
    return !changed && ptb.contents() == ptb_before;
  }
  bool part_untouched() const {
    const bool changed = std::any_of(part.log().begin(), part.log().end(), [](const sim::Op &op) {
      return op.kind == sim::OpKind::erase || op.kind == sim::OpKind::write;
    });
    return !changed && part.contents() == part_before;
  }

  // The checksum the stored table must carry: the reference CRC-32 of its
  // bytes 8..40959, computed here, not read from the header.
  uint32_t expected_header_crc() const {
    const std::vector<uint8_t> stored = table();
    return testing_support::reference_crc32(stored.data() + 8, 40960 - 8);
  }

  // Standard output of a successful write: the writer's two lines, then the
  // lines of the PTB read and of its store.
  std::string success_stdout(uint32_t size) const {
    return "image_length = 0x" + hex8(size) + "\nimage_crc = 0x" + hex8(zlib_crc(package)) +
           "\nfdt is in the PTB block \nThe header crc32 is 0x" + hex8(expected_header_crc()) + " \n";
  }

  testing_support::SimDevice device;
  sim::SimPlatform &sim = device.sim;
  sim::NandSim &ptb;
  sim::NandSim &part;
  std::string package;
  std::vector<uint8_t> ptb_before, part_before;
};

// Every test owns a fresh world; NAND rule violations and unknown commands
// fail it when the world ends.
class WriterTest : public ::testing::Test {
protected:
  void SetUp() override { world = std::make_unique<WriterWorld>(); }
  void rebuild(const WorldSetup &setup) {
    world.reset();
    world = std::make_unique<WriterWorld>(setup);
  }
  WriterWorld &w() { return *world; }

  std::unique_ptr<WriterWorld> world;
};

} // namespace writer_testing
