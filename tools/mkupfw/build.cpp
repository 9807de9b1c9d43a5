// A section file is read twice, once for its digest and once to copy it, and
// never past the size it had when the layout was made: a file that changes
// in between is refused, and a package cannot grow while it reads itself.
// The package goes into a new file created beside the output and is renamed
// over it once complete, so a failed run leaves the output as it was; the
// output may not name one of the section files.
#include "tools/mkupfw/build.h"

#include <memory>

#include "common/sha256.h"

#include "package/package.h"
#include "platform/console.h"
#include "platform/descriptor.h"
#include "platform/platform.h"
#include "ptb/ptb.h"
#include "tools/mkupfw/files.h"

namespace mkupfw {
namespace {

using Inputs = std::vector<std::unique_ptr<InputFile>>;

// The position of the input that the output path names too (same device
// and inode), or -1. An output that cannot be opened for reading is no
// input: every input was opened for reading.
int input_at_output(const std::string &output, const Inputs &inputs) {
  const platform::Descriptor file(platform::os().open(output.c_str(), platform::open_read));
  platform::FileStat stat;
  if (!file.is_open() || platform::os().fstat(file.get(), &stat) != 0) {
    return -1;
  }
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (inputs[i]->is(stat)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// Copies every section into the package, adding its bytes to the seal's
// digest, and checks that each is still the file its digest was taken of;
// false after a message.
bool copy_sections(PackageFile &out, const std::vector<SectionLayout> &sections, const Inputs &inputs,
                   common::Sha256 *seal) {
  for (size_t i = 0; i < sections.size(); ++i) {
    const std::string md5 = digest_while(*inputs[i], sections[i].size, [&](const char *bytes, size_t n) {
      common::sha256_update(seal, bytes, n);
      return out.write(bytes, n);
    });
    if (md5.empty()) {
      return false;
    }
    if (md5 != sections[i].md5) {
      return inputs[i]->report_changed("its bytes differ from those digested");
    }
  }
  return true;
}

// The device tree's bytes (entry 4) when it is given and fits the FDT area,
// else "" (the rules then judge its size alone); false after a message.
bool read_device_tree(const std::vector<SectionLayout> &sections, const Inputs &inputs, std::string *tree) {
  for (size_t i = 0; i < sections.size(); ++i) {
    if (sections[i].index == package::entry_tool && sections[i].size <= ptb::fdt_area_size) {
      return inputs[i]->each_piece(sections[i].size, [&](const char *bytes, size_t n) {
        tree->append(bytes, n);
        return true;
      });
    }
  }
  return true;
}

bool lay_out_or_say(const std::vector<SectionLayout> &sections, package::PackageHeader *header) {
  std::string error;
  if (!lay_out(sections, header, &error)) {
    platform::err("mkupfw: %s\n", error.c_str());
    return false;
  }
  return true;
}

// The length of the package: its header and the sections laid out after it
// without gaps.
uint64_t package_length(const std::vector<SectionLayout> &sections) {
  uint64_t length = package::header_size;
  for (const SectionLayout &section : sections) {
    length += section.size;
  }
  return length;
}

// Writes the header, the sections and, with `seal`, the seal's digest,
// taken over the file as written with the digest field zero; false after a
// message.
bool write_package(PackageFile &out, package::PackageHeader &header,
                   const std::vector<SectionLayout> &sections, const Inputs &inputs, bool seal) {
  if (seal) {
    package::pkg_seal_prepare(header, package_length(sections));
  }
  common::Sha256 digest;
  common::sha256_init(&digest);
  common::sha256_update(&digest, header.bytes, package::header_size);
  if (!out.write(reinterpret_cast<const char *>(header.bytes), package::header_size) ||
      !copy_sections(out, sections, inputs, &digest)) {
    return false;
  }
  uint8_t sealed[common::sha256_size];
  common::sha256_final(&digest, sealed);
  return !seal || out.write_at(sealed, sizeof sealed, package::seal_digest_field);
}

} // namespace

int make_package(const std::string &output, PackageInput input, const Rules &rules, bool seal) {
  std::vector<SectionLayout> &sections = input.sections;
  Inputs inputs;
  for (size_t i = 0; i < sections.size(); ++i) {
    inputs.push_back(std::make_unique<InputFile>(input.files[i]));
    if (!inputs[i]->open()) {
      return 1;
    }
    sections[i].size = inputs[i]->size();
  }
  if (const int same = input_at_output(output, inputs); same >= 0) {
    platform::err("mkupfw: refusing to write %s: it is the section file of entry %d\n", output.c_str(),
                  sections[static_cast<size_t>(same)].index);
    return 1;
  }
  package::PackageHeader header;
  std::string tree;
  if (!lay_out_or_say(sections, &header) || !read_device_tree(sections, inputs, &tree) ||
      !report_findings(check_rules(header, tree, rules), rules.unchecked)) {
    return 1;
  }
  for (size_t i = 0; i < sections.size(); ++i) {
    sections[i].md5 = file_digest(*inputs[i], sections[i].size);
    if (sections[i].md5.empty()) {
      return 1;
    }
  }
  if (!lay_out_or_say(sections, &header)) {
    return 1;
  }
  PackageFile out(output);
  if (!out.ok() || !write_package(out, header, sections, inputs, seal)) {
    return 1;
  }
  if (!out.commit()) {
    return 1;
  }
  platform::out("%s: %zu section%s, %llu bytes, %s; rules: %s\n", output.c_str(), sections.size(),
                sections.size() == 1 ? "" : "s", static_cast<unsigned long long>(package_length(sections)),
                seal ? "sealed" : "not sealed", rules_applied(rules).c_str());
  note_unchecked_device(rules);
  return 0;
}

} // namespace mkupfw
