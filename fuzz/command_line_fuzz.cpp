// The command-line parse over fuzzed argument vectors (the words of the
// input, separated by NUL bytes, behind argv[0] "update") against a
// simulated device with a valid PTB.
//
// Besides the sanitizers: the parse returns or ends with status 255; the
// package name is one of the words, whole and terminated, or the default;
// and whatever the options did, the table on flash stays a stamped table
// with a correct checksum in which nothing but the fields the options edit
// has changed. getopt's own diagnostics go to the real standard error.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "common/crc32.h"
#include "fuzz/fuzz_support.h"
#include "tests/support/argv.h"
#include "tests/support/bytes.h"
#include "tests/support/option_parser.h"
#include "tests/support/ptb_builder.h"
#include "tests/support/update_device.h"

namespace {

constexpr size_t max_words = 24;
constexpr size_t table_bytes = 40960;

// The table bytes the boot-parameter options may change (offsets of the
// boot loader's layout), as [begin, end): the header stamp, sn, auto_boot,
// net[0], net[2], auto_dl, tftpd, pri_addr, pri_file, bootdelay and cmdline.
struct Range {
  size_t begin, end;
};
constexpr Range editable[] = {{0, 12},      {964, 996},   {997, 998},   {2028, 2046},
                              {2064, 2082}, {2136, 2184}, {3200, 3201}, {3265, 3521}};

// The table as installed, built once.
const std::vector<uint8_t> &default_table() {
  static const std::vector<uint8_t> table = testing_support::PtbBuilder().build();
  return table;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<std::string> words;
  const std::string input = fuzz::as_text(data, size);
  for (size_t begin = 0; begin <= input.size() && words.size() < max_words;) {
    size_t end = input.find('\0', begin);
    end = end == std::string::npos ? input.size() : end;
    words.push_back(input.substr(begin, end - begin));
    begin = end + 1;
  }
  testing_support::Argv line("update", words);

  fuzz::Device device;
  sim::NandSim &nand = device.sim.add_mtd("/dev/mtd2", testing_support::ptb_geometry(64u << 10, 1));
  nand.load(0, default_table());
  static const std::string proc_mtd = testing_support::proc_mtd_text(1u << 20);
  device.sim.set_file("/proc/mtd", proc_mtd);
  const std::vector<uint8_t> before = nand.contents();

  testing_support::reset_option_parser();
  const int status = fuzz::exit_status_of(
      [&] { fuzz::require(cli::parse_command_line(line.argc(), line.argv()) == 0, "0"); });
  fuzz::require(status == -1 || status == 255, "the parse returns 0 or ends with status 255");

  const size_t name_length = strnlen(cli::upfw_file, sizeof cli::upfw_file);
  fuzz::require(name_length < sizeof cli::upfw_file, "the package name is terminated");
  bool known = std::strcmp(cli::upfw_file, "/dev/shm/updateFW.bin") == 0;
  for (size_t i = 0; i < words.size() && !known; ++i) {
    known = words[i] == cli::upfw_file;
  }
  fuzz::require(known, "the package name is the default or one whole word");

  const std::vector<uint8_t> &after = nand.contents();
  fuzz::require(testing_support::le32(after, 0) == 0x524F4E47, "the table keeps its magic");
  fuzz::require(testing_support::le32(after, 4) == common::crc32(after.data() + 8, table_bytes - 8),
                "the table's checksum is right");
  size_t unchanged_from = 0;
  for (const Range &range : editable) {
    fuzz::require(std::memcmp(after.data() + unchanged_from, before.data() + unchanged_from,
                              range.begin - unchanged_from) == 0,
                  "only the edited fields change");
    unchanged_from = range.end;
  }
  fuzz::require(std::memcmp(after.data() + unchanged_from, before.data() + unchanged_from,
                            after.size() - unchanged_from) == 0,
                "nothing after the table's fields changes");
  // 8-bit and 32-bit values go in zero-extended: the upper bytes of auto_dl
  // and pri_addr are either as before or zero.
  for (const Range &upper : {Range{2137, 2140}, Range{2148, 2152}}) {
    const size_t length = upper.end - upper.begin;
    const std::vector<uint8_t> zeros(length, 0);
    fuzz::require(std::memcmp(after.data() + upper.begin, before.data() + upper.begin, length) == 0 ||
                      std::memcmp(after.data() + upper.begin, zeros.data(), length) == 0,
                  "auto_dl and pri_addr are zero-extended");
  }
  fuzz::require_no_violations(device.sim);
  return 0;
}
