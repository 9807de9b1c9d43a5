// mkupfw: builds an upgrade package from section files, or prints the
// package digest of a file.
//
// A section file is read twice, once for its digest and once to copy it, and
// never past the size it had when the layout was made: a file that changes
// in between is refused, and a package cannot grow while it reads itself.
// The package goes into a new file created beside -o and is renamed over it
// once complete, so a failed run leaves -o as it was; -o may not name one of
// the section files.
#include "tools/mkupfw/program.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "package/package.h"
#include "platform/console.h"
#include "platform/new_file.h"
#include "platform/platform.h"
#include "tools/mkupfw/layout.h"

namespace mkupfw {
namespace {

constexpr const char *usage_text =
    "Usage: mkupfw -o PACKAGE --section ENTRY=FILE[,KEY=VALUE...] [--section ...]\n"
    "       mkupfw --digest FILE\n"
    "       mkupfw --help\n"
    "\n"
    "Builds an upgrade package: the 2048-byte header, then the sections in the\n"
    "order given, the first at byte 2048; each entry records its section's\n"
    "offset, size and package digest. At most 19 sections.\n"
    "\n"
    "ENTRY is an entry name (bld ker fs_cv bst tool cmd ai) or an index 0 to 18.\n"
    "KEY=VALUE pairs of a section:\n"
    "  version=A.B.C.D  version word, each part 0 to 255 (default 0.0.0.0)\n"
    "  date=Y/M/D       date word (default 0/0/0)\n"
    "  addr=N           load address, decimal or 0x hexadecimal (default 0)\n"
    "  flag=N           flag word, decimal or 0x hexadecimal (default 0)\n"
    "  name=TEXT        entry name, at most 15 characters (default: the name of\n"
    "                   the entry index; required for indexes 7 to 18)\n"
    "\n"
    "--digest FILE prints the package digest of the file: 32 hexadecimal digits.\n";

// An input file opened for reading, closed when it goes.
class InputFile {
public:
  explicit InputFile(const std::string &path)
      : path_(path), fd_(platform::os().open(path.c_str(), platform::open_read)) {}
  ~InputFile() {
    if (fd_ >= 0) {
      (void)platform::os().close(fd_); // read-only
    }
  }
  InputFile(const InputFile &) = delete;
  InputFile &operator=(const InputFile &) = delete;

  // False after a message when the file could not be opened.
  bool ok() const {
    if (fd_ < 0) {
      platform::err("mkupfw: cannot open %s: %s\n", path_.c_str(), std::strerror(open_error_));
    }
    return fd_ >= 0;
  }
  // Takes the file's size, device and inode; false after a message.
  bool take_stat() {
    if (platform::os().fstat(fd_, &stat_) != 0) {
      platform::err("mkupfw: cannot stat %s: %s\n", path_.c_str(), std::strerror(errno));
      return false;
    }
    return true;
  }
  // The size taken by take_stat.
  uint64_t size() const { return stat_.size; }
  // Whether the file is the one described (same device and inode).
  bool is(const platform::FileStat &other) const {
    return stat_.device == other.device && stat_.inode == other.inode;
  }
  // False after "<file> changed while it was read: <why>".
  bool changed(const char *why) const {
    platform::err("mkupfw: %s changed while it was read: %s\n", path_.c_str(), why);
    return false;
  }

  // Hands the file's first `expected` bytes to `use` in pieces, never
  // reading past them; false after a message when a read fails, `use`
  // refuses, or the file is now shorter or longer than `expected`.
  template <typename Use> bool each_piece(uint64_t expected, Use use) const {
    static char buffer[1 << 20];
    if (platform::os().lseek(fd_, 0, platform::Whence::set) != 0) {
      platform::err("mkupfw: cannot seek %s: %s\n", path_.c_str(), std::strerror(errno));
      return false;
    }
    for (uint64_t total = 0; total < expected;) {
      const size_t want =
          expected - total < sizeof buffer ? static_cast<size_t>(expected - total) : sizeof buffer;
      const ssize_t got = platform::os().read(fd_, buffer, want);
      if (got < 0) {
        return read_failed();
      }
      if (got == 0) {
        return changed("it is shorter than its recorded size");
      }
      total += static_cast<uint64_t>(got);
      if (!use(buffer, static_cast<size_t>(got))) {
        return false;
      }
    }
    // One byte more shows whether the file grew after its size was taken.
    const ssize_t more = platform::os().read(fd_, buffer, 1);
    if (more < 0) {
      return read_failed();
    }
    return more == 0 || changed("it is longer than its recorded size");
  }

private:
  bool read_failed() const {
    platform::err("mkupfw: cannot read %s: %s\n", path_.c_str(), std::strerror(errno));
    return false;
  }

  std::string path_;
  int fd_;
  int open_error_ = errno;
  platform::FileStat stat_;
};

// The package digest text of the file's first `size` bytes, each piece also
// handed to `use`; "" after a message.
template <typename Use> std::string digest_while(const InputFile &file, uint64_t size, Use use) {
  package::PackageDigestContext ctx;
  package::pkg_digest_init(&ctx);
  const bool ok = file.each_piece(size, [&](const char *bytes, size_t n) {
    package::pkg_digest_update(&ctx, reinterpret_cast<const uint8_t *>(bytes), static_cast<uint32_t>(n));
    return use(bytes, n);
  });
  uint8_t digest[16];
  package::pkg_digest_final(&ctx, digest);
  char text[package::md5_text_size];
  package::pkg_digest_text(digest, text);
  return ok ? text : "";
}

std::string file_digest(const InputFile &file, uint64_t size) {
  return digest_while(file, size, [](const char *, size_t) { return true; });
}

// The package being written: a new file created exclusively beside the
// output (a random suffix, no link followed), renamed over the output by
// commit() and removed when it is not committed. Messages name the output.
class PackageFile {
public:
  explicit PackageFile(const std::string &output) : output_(output), fd_(create_new_file()) {
    if (fd_ < 0) {
      platform::err("mkupfw: cannot create %s: %s\n", output_.c_str(), std::strerror(errno));
    }
  }
  ~PackageFile() {
    if (fd_ >= 0) {
      (void)platform::os().close(fd_); // only after a failure already reported
    }
    if (!name_.empty()) {
      (void)platform::os().unlink(name_.c_str()); // the unfinished package only
    }
  }
  PackageFile(const PackageFile &) = delete;
  PackageFile &operator=(const PackageFile &) = delete;

  bool ok() const { return fd_ >= 0; }
  // Writes all the bytes; false after a message.
  bool write(const char *bytes, size_t n) {
    for (size_t done = 0; done < n;) {
      const ssize_t put = platform::os().write(fd_, bytes + done, n - done);
      if (put <= 0) {
        platform::err("mkupfw: cannot write %s: %s\n", output_.c_str(), std::strerror(errno));
        return false;
      }
      done += static_cast<size_t>(put);
    }
    return true;
  }
  // Closes the new file and renames it over the output; false after a message.
  bool commit() {
    const int fd = fd_;
    fd_ = -1;
    if (platform::os().close(fd) != 0) {
      platform::err("mkupfw: cannot write %s: %s\n", output_.c_str(), std::strerror(errno));
      return false;
    }
    if (platform::os().rename(name_.c_str(), output_.c_str()) != 0) {
      platform::err("mkupfw: cannot rename %s to %s: %s\n", name_.c_str(), output_.c_str(),
                    std::strerror(errno));
      return false;
    }
    name_.clear();
    return true;
  }

private:
  // "<output>.tmp<16 hex digits>", created exclusively; the descriptor, or -1
  // with errno (EEXIST after every attempt met an existing name).
  int create_new_file() {
    std::string name;
    const int fd = platform::create_new_file(output_, ".tmp", 0644, &name);
    if (fd >= 0) {
      name_ = name;
    }
    return fd;
  }

  std::string output_;
  std::string name_; // the new file while it is not renamed
  int fd_;
};

// One "KEY=VALUE" of a section. False after a message.
bool apply_option(std::string_view option, SectionInfo *info) {
  const size_t equals = option.find('=');
  if (equals == std::string_view::npos) {
    platform::err("mkupfw: bad section option '%.*s' (KEY=VALUE expected)\n", static_cast<int>(option.size()),
                  option.data());
    return false;
  }
  const std::string_view key = option.substr(0, equals);
  const std::string_view value = option.substr(equals + 1);
  bool ok = false;
  if (key == "version") {
    ok = parse_version(value, &info->version);
  } else if (key == "date") {
    ok = parse_date(value, &info->date);
  } else if (key == "addr") {
    ok = parse_word(value, &info->addr);
  } else if (key == "flag") {
    ok = parse_word(value, &info->flag);
  } else if (key == "name") {
    info->name = value;
    ok = !value.empty();
  } else {
    platform::err("mkupfw: unknown section option '%.*s'\n", static_cast<int>(key.size()), key.data());
    return false;
  }
  if (!ok) {
    platform::err("mkupfw: bad value in '%.*s'\n", static_cast<int>(option.size()), option.data());
  }
  return ok;
}

// "ENTRY=FILE[,KEY=VALUE...]": the section and its file name. False after
// a message.
bool parse_section(std::string_view text, SectionLayout *section, std::string *file) {
  const size_t equals = text.find('=');
  if (equals == std::string_view::npos) {
    platform::err("mkupfw: bad section '%.*s' (ENTRY=FILE expected)\n", static_cast<int>(text.size()),
                  text.data());
    return false;
  }
  const std::string_view entry = text.substr(0, equals);
  section->index = entry_index(entry);
  if (section->index < 0) {
    platform::err("mkupfw: unknown entry '%.*s' (an entry name or an index 0 to 18)\n",
                  static_cast<int>(entry.size()), entry.data());
    return false;
  }
  std::string_view rest = text.substr(equals + 1);
  const size_t comma = rest.find(',');
  *file = rest.substr(0, comma);
  if (file->empty()) {
    platform::err("mkupfw: section '%.*s' names no file\n", static_cast<int>(entry.size()), entry.data());
    return false;
  }
  rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  while (!rest.empty()) {
    const size_t next = rest.find(',');
    if (!apply_option(rest.substr(0, next), &section->info)) {
      return false;
    }
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
  }
  return true;
}

int print_digest(const std::string &path) {
  InputFile file(path);
  if (!file.ok() || !file.take_stat()) {
    return 1;
  }
  const std::string text = file_digest(file, file.size());
  if (text.empty()) {
    return 1;
  }
  platform::out("%s\n", text.c_str());
  return 0;
}

// The position of the input that the output path names too (same device
// and inode), or -1. An output that cannot be opened for reading is no
// input: every input was opened for reading.
int input_at_output(const std::string &output, const std::vector<std::unique_ptr<InputFile>> &inputs) {
  const int fd = platform::os().open(output.c_str(), platform::open_read);
  if (fd < 0) {
    return -1;
  }
  platform::FileStat stat;
  const bool known = platform::os().fstat(fd, &stat) == 0;
  (void)platform::os().close(fd); // read-only
  for (size_t i = 0; known && i < inputs.size(); ++i) {
    if (inputs[i]->is(stat)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// Copies every section into the package, checking that each is still the
// file its digest was taken of; false after a message.
bool copy_sections(PackageFile &out, const std::vector<SectionLayout> &sections,
                   const std::vector<std::unique_ptr<InputFile>> &inputs) {
  for (size_t i = 0; i < sections.size(); ++i) {
    const std::string md5 = digest_while(*inputs[i], sections[i].size,
                                         [&](const char *bytes, size_t n) { return out.write(bytes, n); });
    if (md5.empty()) {
      return false;
    }
    if (md5 != sections[i].md5) {
      return inputs[i]->changed("its bytes differ from those digested");
    }
  }
  return true;
}

// Checks the layout on the files' sizes, digests every file, then writes the
// header and the files' bytes into a new file renamed over the output.
int make_package(const std::string &output, std::vector<SectionLayout> &sections,
                 const std::vector<std::string> &files) {
  std::vector<std::unique_ptr<InputFile>> inputs;
  for (size_t i = 0; i < sections.size(); ++i) {
    inputs.push_back(std::make_unique<InputFile>(files[i]));
    if (!inputs[i]->ok() || !inputs[i]->take_stat()) {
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
  std::string error;
  if (!lay_out(sections, &header, &error)) {
    platform::err("mkupfw: %s\n", error.c_str());
    return 1;
  }
  for (size_t i = 0; i < sections.size(); ++i) {
    sections[i].md5 = file_digest(*inputs[i], sections[i].size);
    if (sections[i].md5.empty()) {
      return 1;
    }
  }
  if (!lay_out(sections, &header, &error)) {
    platform::err("mkupfw: %s\n", error.c_str());
    return 1;
  }
  PackageFile out(output);
  if (!out.ok() || !out.write(reinterpret_cast<const char *>(header.bytes), package::header_size) ||
      !copy_sections(out, sections, inputs)) {
    return 1;
  }
  return out.commit() ? 0 : 1;
}

int usage_error(const char *what) {
  platform::err("mkupfw: %s\n", what);
  platform::err("Try 'mkupfw --help'.\n");
  return 2;
}

} // namespace

int run(int argc, char **argv) {
  std::string output;
  std::vector<SectionLayout> sections;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--help" || arg == "-h") {
      platform::out("%s", usage_text);
      return 0;
    }
    if (arg == "--digest") {
      return has_value && i + 2 == argc ? print_digest(argv[i + 1]) : usage_error("--digest takes one FILE");
    }
    if ((arg == "-o" || arg == "--output") && has_value) {
      output = argv[++i];
    } else if ((arg == "-s" || arg == "--section") && has_value) {
      SectionLayout section;
      std::string file;
      if (!parse_section(argv[++i], &section, &file)) {
        return 1;
      }
      sections.push_back(std::move(section));
      files.push_back(std::move(file));
    } else {
      const std::string what = "unexpected argument '" + std::string(arg) + "'";
      return usage_error(what.c_str());
    }
  }
  if (output.empty()) {
    return usage_error("no package named (-o PACKAGE)");
  }
  return make_package(output, sections, files);
}

} // namespace mkupfw
