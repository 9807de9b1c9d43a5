// Writes the seed corpora of the fuzz targets, made by the project's own
// package and PTB builders: fuzz_seeds DIR creates DIR/<target>/seed-N.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/fdt_cases.h"
#include "tests/support/package_builder.h"
#include "tests/support/ptb_builder.h"
#include "tests/support/update_device.h"

namespace {

namespace fs = std::filesystem;
using testing_support::PackageBuilder;
using testing_support::PtbBuilder;

// Builds inputs in the byte layout that the matching fuzz target decodes and writes each one to a
// numbered file of its own. main hands each seed function a fresh Corpus, which creates the
// target's directory and counts from 0, so the functions share no state and can run in any order.
// A layout change in a target, such as in the geometry or length bytes ahead of the data, has to
// be repeated here, or the seeds decode as other cases. A second run overwrites files of the same
// number and leaves others in place.
class Corpus {
public:
  Corpus(const fs::path &root, const std::string &target) : dir_(root / target) {
    fs::create_directories(dir_);
  }
  void add(const std::string &bytes) {
    std::ofstream out(dir_ / ("seed-" + std::to_string(count_++)), std::ios::binary);
    out << bytes;
  }

private:
  fs::path dir_;
  int count_ = 0;
};

std::string text_of(const std::vector<uint8_t> &bytes) { return std::string(bytes.begin(), bytes.end()); }

// NUL-separated words for the command-line target.
std::string words(const std::vector<std::string> &list) {
  std::string bytes;
  for (size_t i = 0; i < list.size(); ++i) {
    // The separator is built with an explicit length because a "\0" literal would convert to an
    // empty string. It goes only between words: the target would read a trailing NUL as one more,
    // empty word.
    bytes += (i ? std::string(1, '\0') : "") + list[i];
  }
  return bytes;
}

void package_seeds(Corpus corpus) {
  const std::vector<testing_support::PackageSection> full = testing_support::full_sections();
  corpus.add(testing_support::make_package(full));
  corpus.add(PackageBuilder().build());
  corpus.add(
      PackageBuilder().section(5, "#!/bin/sh\necho new\n").section(4, "\xD0\x0D\xFE\xED tree").build());
  corpus.add(PackageBuilder().section(2, std::string(2500, 'f'), 0x1F070051).corrupt_digest(2).build());
  // A 3000-byte section behind the 2048-byte header cannot end within 4000 bytes, so the file
  // stops inside the section.
  corpus.add(PackageBuilder().section(1, std::string(3000, 'k')).resize(4000).build());
  corpus.add(PackageBuilder().section(7, "extra", 1, "extra").name(7, "sixteen_chars_xx").build());
  corpus.add(PackageBuilder().section(5, "cmd").offset(5, 0x7FFFFFFF).size(6, 0xFFFFFFFF).build());
  corpus.add(PackageBuilder().section(3, "bst", 2).md5(3, std::string(33, 'A')).build());
  // One byte short of the 2048-byte header, so the header read has to fail.
  corpus.add(PackageBuilder().resize(2047).build());
}

void ptb_seeds(Corpus corpus) {
  const std::string table = text_of(PtbBuilder().build());
  // Geometry bytes: erase size index, block count, bad-block map.
  const std::string geometries[] = {
      std::string("\x07\x05\x00\x00\x00\x00", 6), // 128 KiB blocks, 6 blocks
      std::string("\x07\x05\x03\x00\x00\x00", 6), // first two blocks bad
      std::string("\x04\x07\x00\x00\x00\x00", 6), // 16 KiB blocks: a span of three
      std::string("\x04\x07\x04\x00\x00\x00", 6), // a bad block inside the span
      std::string("\x01\x0F\x00\x00\x00\x00", 6), // 4 KiB blocks
      std::string("\x00\x17\x00\x00\x00\x00", 6), // 2 KiB blocks: too small to store
      std::string("\x05\x00\x00\x00\x00\x00", 6), // a single 40960-byte block
  };
  // The target takes byte 0 as an index into its erase sizes and adds 1 to the reduced byte 1: 04
  // 07 gives 8 blocks of 16384 bytes, of which the 40960-byte table spans three. Map 04 then marks
  // block 2, the last of that span.
  for (const std::string &geometry : geometries) {
    corpus.add(geometry + table);
  }
  corpus.add(geometries[0] + text_of(PtbBuilder().dev_magic(0).fdt(0, 0).build()));
  corpus.add(geometries[0] +
             text_of(PtbBuilder().entry(20, 1, 1, 5, 0).cmdline(std::string(300, 'n')).build()));
  corpus.add(geometries[0] +
             text_of(PtbBuilder().fdt(0xD00DFEED, 16).chipinfo(std::string(64, 'c')).build()));
  // Only the first 20000 bytes of the table are loaded into the flash.
  corpus.add(geometries[0] + table.substr(0, 20000));
}

void address_seeds(Corpus corpus) {
  for (const char *text :
       {"192.168.1.1", "01.002.3.0004", "1.2.3", "", "1.2.3.", ".1.2.3", "1..2.3", "1.2.3.4 ", "1.2.3.256",
        "1.2.3.4.", "1.2.3.4.5", "00:11:22:aa:BB:cc", "0:1:2:3:4:5", "001122334455", "00:11:22:33:44",
        "00::11:22:33:44:55", "00-11-22-33-44-55", "00:11:22:33:44:55:", "00:11:22:33:44:5g"}) {
    corpus.add(text);
  }
}

void command_line_seeds(Corpus corpus) {
  const std::vector<std::vector<std::string>> lines = {
      {"-v"},
      {"--show_info", "-v"},
      {"-D", "300", "--auto_boot=7", "--auto_dl", "-1"},
      {"--pri_addr", "-1", "--pri_file", std::string(40, 'p')},
      {"-N", std::string(40, 's'), "-C", std::string(300, 'c')},
      {"--serverip", "10.0.0.1", "--eth0_ip", "1.2.3", "-C", "ubi.mtd=fs2"},
      {"-E", "00:11:22:aa:BB:cc", "-W001122334455", "--wifi0_mask", "255.255.0.0", "--wifi0_gw=1.1.1.1"},
      {"--eth0_mask", "255.255.255.0", "--eth0_gw", "192.168.1.1", "--wifi0_ip", "10.1.1.1"},
      {"-u", "new.bin"},
      {"-ual", "new.bin", "other.bin"},
      {"--ver", "--eth0_m", "x", "-C", "y"},
      {"-?", "-C", "x"},
      {"--help", "--", "-u"},
      {"-u", std::string(130, 'f')},
  };
  // The target supplies argv[0] itself, so each line starts at the first option.
  for (const std::vector<std::string> &line : lines) {
    corpus.add(words(line));
  }
}

void mtd_seeds(Corpus corpus) {
  const std::string standard = testing_support::proc_mtd_text(1u << 20);
  corpus.add(standard);
  // The "cfg2" row comes first and also contains cfg, so a lookup of cfg yields mtd15, not mtd12.
  corpus.add("dev:    size   erasesize  name\nmtd15: 00100000 00020000 \"cfg2\"\nmtd12: 00100000 00020000 "
             "\"cfg\"\n");
  // The long line is read in pieces of 1023 bytes. The second holds 477 x's and "mtd3" before the
  // colon, 481 characters against a limit of 26, so atf counts as not found despite the standard
  // rows that follow.
  corpus.add(std::string(1500, 'x') + "mtd3: 00100000 00020000 \"atf\"\n" + standard);
  corpus.add("mtd_device_name_longer_than_26: 00100000 00020000 \"ker1\"\n" + standard);
  // The ker1 row has no colon and so names no device; the sec row ends without a newline.
  corpus.add("mtd5\"ker1\"\nmtd6: \"sec\"");
}

void cmdline_switch_seeds(Corpus corpus) {
  const std::string base = "console=ttyS0 ubi.mtd=fs1 root=ubi0:rootfs rootfstype=ubifs";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {base, base + "\n"},
      {"console=ttyS0 ubi.mtd=fs2 root=ubi0:rootfs", "ubi.mtd=fs2\n"},
      {"rootfstype=ubifs ubi.mtd=fs1", "root=/dev/nfs ubi.mtd=fs1"},
      {"console=ttyS0 root=/dev/nfs", "ubi.mtd=fs1"},
      {std::string(245, 'a') + "ubi.mtd=fs1", std::string(1020, ' ') + "ubi.mtd=fs2"},
      {std::string(256, 'z'), "ubi.mtd=fs1 ubi.mtd=fs2"},
  };
  for (const auto &[field, proc] : cases) {
    const size_t length = field.size();
    // The length goes low byte first: 256 becomes 00 01. The target reduces it modulo 257, so
    // lengths up to 256 come back unchanged. In the 245-character case the selector ends on the
    // field's last byte, with no NUL after it, and the 1024-byte limit cuts the slot text to
    // "ubi.", so the update is refused.
    corpus.add(std::string(1, static_cast<char>(length & 0xFF)) +
               std::string(1, static_cast<char>(length >> 8)) + field + proc);
  }
}

// The device-tree case table and the trees the device-tree compiler wrote
// at build time.
void fdt_seeds(Corpus corpus) {
  for (const testing_support::FdtCase &c : testing_support::all_fdt_cases()) {
    corpus.add(c.tree.substr(0, c.section_size));
  }
  // Directory order is unspecified, so the seed numbers of these trees can differ between runs.
  for (const fs::directory_entry &entry : fs::directory_iterator(UPDATE_DTB_DIR)) {
    std::ifstream in(entry.path(), std::ios::binary);
    corpus.add(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
  }
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds DIR\n");
    return 2;
  }
  const fs::path root = argv[1];
  package_seeds(Corpus(root, "package_reader"));
  ptb_seeds(Corpus(root, "ptb_read"));
  address_seeds(Corpus(root, "address_parsers"));
  command_line_seeds(Corpus(root, "command_line"));
  mtd_seeds(Corpus(root, "mtd_lookup"));
  cmdline_switch_seeds(Corpus(root, "cmdline_switch"));
  fdt_seeds(Corpus(root, "fdt_check"));
  return 0;
}
