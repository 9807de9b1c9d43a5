// make-ptb: writes a PTB image for the real-kernel tier, one 128 KiB erase
// block of the nandsim chip: the tests' default table (see
// tests/support/ptb_builder.h) with the record magic in all 32 records,
// changed by the arguments, followed by the pattern bytes up to the end of
// the block.
//
//   make-ptb OUT [cmdline=TEXT] [chipinfo=TEXT] [entry=INDEX,VER,DATE,LEN]
//            [clear=INDEX] [fdt=MAGIC,VERSION] [devmagic=MAGIC]
//
// Numbers are decimal or 0x hexadecimal. Exit status 0, or 2 with a message.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/ptb_builder.h"

namespace {

constexpr size_t block_size = 128 * 1024;

uint32_t number(const std::string &text) {
  return static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 0));
}

std::vector<uint32_t> numbers(const std::string &text) {
  std::vector<uint32_t> values;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t comma = text.find(',', start);
    const size_t end = comma == std::string::npos ? text.size() : comma;
    values.push_back(number(text.substr(start, end - start)));
    start = end + 1;
  }
  return values;
}

bool apply(testing_support::PtbBuilder &builder, const std::string &argument) {
  const size_t equals = argument.find('=');
  if (equals == std::string::npos) {
    return false;
  }
  const std::string key = argument.substr(0, equals);
  const std::string value = argument.substr(equals + 1);
  if (key == "cmdline") {
    builder.cmdline(value);
  } else if (key == "chipinfo") {
    builder.chipinfo(value);
  } else if (key == "entry") {
    const std::vector<uint32_t> v = numbers(value);
    if (v.size() != 4 || v[0] > 31) {
      return false;
    }
    builder.entry(static_cast<int>(v[0]), v[1], v[2], v[3]);
  } else if (key == "devmagic") {
    builder.dev_magic(number(value));
  } else if (key == "clear") {
    builder.clear_entry(static_cast<int>(number(value)));
  } else if (key == "fdt") {
    const std::vector<uint32_t> v = numbers(value);
    if (v.size() != 2) {
      return false;
    }
    builder.fdt(v[0], v[1]);
  } else {
    return false;
  }
  return true;
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fputs("usage: make-ptb OUT [cmdline=TEXT] [chipinfo=TEXT] [entry=INDEX,VER,DATE,LEN] [clear=INDEX] "
               "[fdt=MAGIC,VERSION] [devmagic=MAGIC]\n",
               stderr);
    return 2;
  }
  testing_support::PtbBuilder builder;
  // As the boot loader lays the table out, every record carries its magic,
  // also those without an image.
  for (size_t record = 0; record < 32; ++record) {
    builder.le32(64 + 28 * record + 24, 0x8732DFE6);
  }
  for (int i = 2; i < argc; ++i) {
    if (!apply(builder, argv[i])) {
      std::fprintf(stderr, "make-ptb: bad argument: %s\n", argv[i]);
      return 2;
    }
  }
  std::vector<uint8_t> image = builder.build();
  for (size_t offset = image.size(); offset < block_size; ++offset) {
    image.push_back(testing_support::filler(offset));
  }
  FILE *out = std::fopen(argv[1], "wb");
  if (out == nullptr || std::fwrite(image.data(), 1, image.size(), out) != image.size() ||
      std::fclose(out) != 0) {
    std::perror(argv[1]);
    return 2;
  }
  return 0;
}
