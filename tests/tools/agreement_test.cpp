// mkupfw --verify --device agrees with the device: a fixed-seed set of
// generated packages, each judged by mkupfw and by the device program itself
// (update -u and update -a, run in-process) on simulated devices of both
// variants and both running slots, the device file made on each device as
// its manual says (update -v, /proc/mtd, /proc/cmdline, the variant).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "tests/support/argv.h"
#include "tests/support/bytes.h"
#include "tests/support/option_parser.h"
#include "tests/support/package_builder.h"
#include "tests/support/ptb_builder.h"
#include "tests/support/sim_fixture.h"
#include "tools/mkupfw/program.h"

namespace {

using testing_support::PackageBuilder;
using testing_support::PtbBuilder;

constexpr const char *package_path = "/dev/shm/updateFW.bin";
constexpr const char *device_path = "/r/device.txt";
constexpr uint32_t block = 0x20000;

// A small generator with a fixed, portable sequence.
class Random {
public:
  explicit Random(uint64_t seed) : state_(seed) {}
  uint32_t next() {
    state_ = state_ * 6364136223846793005u + 1442695040888963407u;
    return static_cast<uint32_t>(state_ >> 33);
  }
  uint32_t below(uint32_t n) { return next() % n; }
  bool chance(uint32_t percent) { return below(100) < percent; }
  template <typename T> const T &pick(const std::vector<T> &values) {
    return values[below(static_cast<uint32_t>(values.size()))];
  }

private:
  uint64_t state_;
};

std::string be32(uint32_t v) {
  return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
}

// A flattened device tree written out by hand: header, empty reservation
// map, a root node (with one property when `property`), its strings, zero
// padding up to `total`.
std::string sound_tree(uint32_t total, bool property) {
  std::string structure = be32(1) + be32(0); // BEGIN_NODE ""
  std::string strings;
  if (property) {
    structure += be32(3) + be32(4) + be32(0) + "abc" + std::string(1, '\0'); // PROP len 4, name 0
    strings = std::string("model") + '\0';
  }
  structure += be32(2) + be32(9); // END_NODE, END
  const uint32_t struct_at = 56;
  const auto strings_at = static_cast<uint32_t>(struct_at + structure.size());
  std::string tree = be32(0xD00DFEED) + be32(total) + be32(struct_at) + be32(strings_at) + be32(40) +
                     be32(17) + be32(16) + be32(0) + be32(static_cast<uint32_t>(strings.size())) +
                     be32(static_cast<uint32_t>(structure.size()));
  tree += std::string(16, '\0') + structure + strings;
  return tree + std::string(total > tree.size() ? total - tree.size() : 0, '\0');
}

// The device-tree sections the set draws from: sound ones, a sound header
// over garbage, a bad magic, version 16, one too short and one too large.
std::string some_tree(Random &random) {
  switch (random.below(7)) {
  case 0:
    return sound_tree(200 + random.below(800), false);
  case 1:
    return sound_tree(200 + random.below(800), true);
  case 2: {
    std::string tree = sound_tree(600, false);
    tree.replace(56, 40, testing_support::pattern(40, random.next()));
    return tree;
  }
  case 3: {
    std::string tree = sound_tree(400, true);
    tree[0] = 'X';
    return tree;
  }
  case 4: {
    std::string tree = sound_tree(400, false);
    tree.replace(20, 4, be32(16));
    return tree;
  }
  case 5:
    return sound_tree(200, false).substr(0, 30);
  default:
    return sound_tree(34753, false);
  }
}

// The facts of one simulated device.
struct Facts {
  bool wireless = false;
  int slot = 1;
  uint32_t sizes[17] = {}; // by partition index, the written ones only
  uint32_t bst = 0, bld = 0, fs1 = 0, fs2 = 0;
  bool fs1_len = true, fs2_len = true; // records with an image length
};

const std::vector<int> written_partitions = {0, 1, 5, 7, 8, 9, 11};
const char *const labels[17] = {"bst", "bld", "ptb", "atf", "pba", "ker1", "sec",  "ker2", "fs2",
                                "ai",  "dsp", "fs1", "cfg", "oem", "rsd",  "cfg2", "raw"};

Facts some_facts(Random &random) {
  Facts facts;
  for (const int partition : written_partitions) {
    facts.sizes[partition] = block * (1 + random.below(2));
  }
  facts.bst = random.pick<uint32_t>({0x01000001, 0x01000005, 0});
  facts.bld = random.pick<uint32_t>({0x02010003, 0x02010008, 0});
  facts.fs1 = random.chance(85) ? random.pick<uint32_t>({0x1F070050, 0x1F070051})
                                : random.pick<uint32_t>({0x1E070051, 0});
  facts.fs2 = random.chance(85) ? random.pick<uint32_t>({0x1F07004F, 0x1F070051})
                                : random.pick<uint32_t>({0x1E070051, 0});
  facts.fs1_len = random.chance(80);
  facts.fs2_len = random.chance(80);
  return facts;
}

// One package: a random choice of the sections, their names, versions and
// sizes around the devices' records and partitions, sometimes a wrong
// digest, a section past the end, a changed seal.
std::string some_package(Random &random) {
  PackageBuilder builder;
  std::vector<int> unnamed;
  const auto size = [&](uint32_t small) {
    switch (random.below(8)) {
    case 0:
      return block - 1;
    case 1:
      return block;
    case 2:
      return block + 1;
    case 3:
      return 2 * block + random.below(2);
    default:
      return small + random.below(small);
    }
  };
  const auto add = [&](int index, uint32_t length, uint32_t version, std::string name) {
    if (random.chance(5)) {
      unnamed.push_back(index);
    }
    builder.section(index, testing_support::pattern(length, random.next()), version, name);
  };
  // Mostly versions both variants take; then one or both floors, another
  // processor family, none.
  const std::vector<uint32_t> fs_versions = {0x1F070051, 0x1F070051, 0x1F070051, 0x1F070850, 0x1F070051,
                                             0x1F070051, 0x1F070851, 0x1F070051, 0x1F070051, 0x1F070052,
                                             0x1F070050, 0x1F07004F, 0x1E070051, 0x1F080032, 0x00000000};
  if (random.chance(85)) {
    add(0 + 1, size(3000), 0x1F070051, "ker"); // entry 1
  }
  const uint32_t fs_version = random.pick(fs_versions);
  if (random.chance(92)) {
    add(2, size(5000), fs_version, random.chance(4) ? "rootfs" : "fs_cv");
  }
  if (random.chance(40)) {
    add(0, size(2000), random.pick<uint32_t>({0x02010004, 0x02010003, 0x02010009}), "bld");
  }
  if (random.chance(35)) {
    add(3, size(1500), random.pick<uint32_t>({0x01000002, 0x01000001, 0x01000006}), "bst");
  }
  if (random.chance(40)) {
    builder.section(4, some_tree(random), 0x11, "tool");
    if (random.chance(10)) {
      unnamed.push_back(4);
    }
  }
  if (random.chance(30)) {
    add(5, 200 + random.below(500), 0, random.chance(80) ? "cmd" : "tool");
  }
  if (random.chance(30)) {
    add(6, size(1500), 0x00010001, random.chance(10) ? "cmd" : "ai");
  }
  if (random.chance(4)) {
    add(9, 100 + random.below(300), 0, random.pick<std::string>({"tool", "cmd", "extra"}));
  }
  for (const int index : unnamed) {
    builder.name(index, "");
  }
  // Entry 2's version and name as the compatibility check reads them, when
  // there is no root file-system section.
  if (random.chance(40)) {
    builder.version(2, fs_version);
    builder.name(2, "fs_cv");
  }
  const uint32_t damage = random.below(100);
  std::string bytes = builder.build();
  if (damage < 8 && bytes.size() > 2048) {
    const size_t at = 2048 + random.below(static_cast<uint32_t>(bytes.size() - 2048));
    bytes[at] = static_cast<char>(bytes[at] ^ (1 << random.below(8)));
  } else if (damage < 12 && bytes.size() > 2049) {
    bytes.resize(bytes.size() - 1 - random.below(100));
  }
  if (random.chance(50)) {
    bytes = testing_support::seal_package(bytes);
    if (random.chance(6)) {
      const size_t at = random.below(static_cast<uint32_t>(bytes.size()));
      bytes[at] = static_cast<char>(bytes[at] ^ (1 << random.below(8)));
    }
  }
  return bytes;
}

// The simulated device of the facts, every written partition erased.
void install(sim::SimPlatform &sim, const Facts &facts) {
  const std::string slot = facts.slot == 1 ? "fs1" : "fs2";
  PtbBuilder ptb;
  ptb.entry(0, facts.bst, 0x07E50105, 0x10000)
      .entry(1, facts.bld, 0x07E50311, 0x40000)
      .entry(11, facts.fs1, 0x07E5121F, facts.fs1_len ? 0x2000 : 0)
      .entry(8, facts.fs2, 0x07E5111E, facts.fs2_len ? 0x2000 : 0)
      .entry(9, 0, 0, 0)
      .cmdline("console=ttyS0 ubi.mtd=" + slot + " root=ubi0:rootfs rootfstype=ubifs");
  testing_support::install_ptb(sim, ptb.build());
  std::string proc_mtd = "dev:    size   erasesize  name\n";
  for (int i = 0; i < 17; ++i) {
    const uint32_t size = facts.sizes[i] != 0 ? facts.sizes[i] : 0x100000;
    if (facts.sizes[i] != 0) {
      sim::Geometry geometry;
      geometry.size = size;
      sim.add_mtd("/dev/mtd" + std::to_string(i), geometry);
    }
    char line[96];
    std::snprintf(line, sizeof line, "mtd%d: %08x %08x \"%s\"\n", i, size, block, labels[i]);
    proc_mtd += line;
  }
  sim.set_file("/proc/mtd", proc_mtd);
  sim.set_file("/proc/cmdline", "console=ttyS0 ubi.mtd=" + slot + " root=ubi0:rootfs rootfstype=ubifs\n");
  sim.add_dir("/mnt/nand");
  sim.add_dir("/r");
  sim.add_mount("/dev/root", "/", "ubifs");
  if (facts.wireless) {
    sim.set_file("/proc/net/rtl8189fs/eth0", "");
  }
}

// The device program's exit status for the words.
int run_device(sim::SimPlatform &sim, const std::vector<std::string> &words) {
  testing_support::reset_option_parser();
  testing_support::Argv line("update", words);
  try {
    cli::run_requests(line.argc(), line.argv());
  } catch (const sim::ProcessExit &e) {
    sim.clear_console();
    return e.status & 0xFF;
  }
  ADD_FAILURE() << "run_requests returned";
  return -1;
}

// The device file, made on the device: update -v's report, /proc/mtd,
// /proc/cmdline and the variant.
std::string device_file(sim::SimPlatform &sim) {
  sim.clear_console();
  testing_support::reset_option_parser();
  testing_support::Argv line("update", {"-v"});
  try {
    cli::run_requests(line.argc(), line.argv());
  } catch (const sim::ProcessExit &) {
  }
  const std::string report = sim.stdout_text();
  sim.clear_console();
  return report + sim.file("/proc/mtd").content + sim.file("/proc/cmdline").content +
         "variant=" + (sim.file_exists("/proc/net/rtl8189fs/eth0") ? "wireless" : "poe") + "\n";
}

struct Verdicts {
  int device = 0;
  int mkupfw = 0;
  std::string mkupfw_err;
};

// One package on one device for one use: the device's status and mkupfw's.
Verdicts judge(const Facts &facts, const std::string &package, bool unpack) {
  testing_support::SimDevice device;
  sim::SimPlatform &sim = device.sim;
  install(sim, facts);
  sim.set_file(device_path, device_file(sim));
  sim.set_file(package_path, package);
  Verdicts verdicts;
  std::vector<std::string> words = {"--verify", package_path, "--device", device_path};
  if (unpack) {
    words.push_back("--unpack-only");
  }
  testing_support::Argv line("mkupfw", words);
  verdicts.mkupfw = mkupfw::run(line.argc(), line.argv());
  verdicts.mkupfw_err = sim.stderr_text();
  sim.clear_console();
  verdicts.device = run_device(sim, {unpack ? "-a" : "-u", package_path});
  return verdicts;
}

TEST(MkupfwAgreement, VerifyDecidesAsTheDeviceDoes) {
  Random random(20261219);
  constexpr int packages = 300;
  int judged = 0, accepted = 0, disagreements = 0;
  for (int n = 0; n < packages; ++n) {
    const std::string package = some_package(random);
    Facts facts = some_facts(random);
    for (const bool wireless : {false, true}) {
      for (const int slot : {1, 2}) {
        facts.wireless = wireless;
        facts.slot = slot;
        for (const bool unpack : {false, true}) {
          const Verdicts v = judge(facts, package, unpack);
          ++judged;
          accepted += v.device == 0 ? 1 : 0;
          if ((v.device == 0) != (v.mkupfw == 0) && ++disagreements <= 20) {
            ADD_FAILURE() << "package " << n << (wireless ? " wireless" : " PoE") << " slot " << slot
                          << (unpack ? " -a" : " -u") << ": device " << v.device << ", mkupfw " << v.mkupfw
                          << "\n"
                          << v.mkupfw_err;
          }
        }
      }
    }
  }
  EXPECT_EQ(disagreements, 0) << "of " << judged << " verdicts";
  // The set reaches both verdicts in earnest.
  EXPECT_GT(accepted, judged / 5);
  EXPECT_LT(accepted, judged * 4 / 5);
  std::printf("%d verdicts, %d accepted by the device, %d disagreements\n", judged, accepted, disagreements);
}

} // namespace
